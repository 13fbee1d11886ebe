#include "after_class.h"

#include "claude_failure.h"
#include "insight_ids.h"
#include "records/error.h"
#include "rule_todos.h"

namespace pelmor::InsightsEngine {

StatusMessage outcomeText(const Output& output) {
    StatusMessage text(QStringLiteral("课后洞察：总结 %1 条，复习题 %2 道").arg(output.summary.size()).arg(output.quiz.size()));
    if (!output.notes.empty())
        text.detail(QStringLiteral("%1 项未通过出处校验或超过上限").arg(output.notes.size()), QStringLiteral("；"));
    // Four questions bring the remark, five do not.
    if (output.quiz.size() < 5)
        text.add(StatusMessage::Part::detail, QStringLiteral("依据不足，不补题"), QStringLiteral("（"), QStringLiteral("）"));
    return text;
}

StatusMessage ruleOnlyText(const QString& failure) {
    // What was not made, and why, matter more than what was kept.
    return StatusMessage()
        .detail(QStringLiteral("仅保留规则待办"))
        .happened(QStringLiteral("总结和复习题未生成"), QStringLiteral("；"))
        .reason(failure, QStringLiteral("："));
}

AfterClassRun afterClass(const std::vector<Chunk>& chunks, const std::vector<NoteCard>& cards, const QString& apiKey,
                         const QDateTime& at, const CancelToken& cancel) {
    AfterClassRun run;
    run.fingerprint = fingerprint(chunks, cards);
    const std::vector<TodoItem> rule = ruleTodos(chunks);

    Output output;
    try {
        output = generate(chunks, cards, apiKey, cancel);
        run.modelAnswered = true;
        run.outcome = outcomeText(output);
    } catch (const Cancelled&) {
        // Caught ahead of the other handlers so that a cancelled run ends here and is not reported
        // as a model failure.
        throw;
    } catch (const Error& e) {
        run.outcome = ruleOnlyText(e.description());
    } catch (const std::exception& e) {
        run.outcome = ruleOnlyText(QString::fromUtf8(e.what()));
    }
    // Catches a cancellation that came while the model call was finishing or failing, so a
    // cancelled run returns no records.
    cancel.throwIfCancelled();

    const QString by = run.modelAnswered ? kModel : QStringLiteral("rule");
    const auto make = [&](InsightRecord::Kind kind) {
        InsightRecord r;
        // All three ids come from the same fingerprint and are told apart by the kind.
        r.id = recordID(kind, run.fingerprint);
        r.kind = kind;
        r.at = at;
        r.by = by;
        return r;
    };
    InsightRecord todos = make(InsightRecord::Kind::todos);
    todos.todos = mergeTodos(rule, {}, run.modelAnswered ? output.todos : std::vector<TodoItem>{});
    InsightRecord summary = make(InsightRecord::Kind::summary);
    summary.summary = run.modelAnswered ? output.summary : std::vector<SummaryPoint>{};
    InsightRecord quiz = make(InsightRecord::Kind::quiz);
    quiz.quiz = run.modelAnswered ? output.quiz : std::vector<QuizItem>{};
    run.records = {std::move(todos), std::move(summary), std::move(quiz)};
    return run;
}

} // namespace pelmor::InsightsEngine
