// LessonModel: the live transcript path. A committed sentence is appended and written at once, tagged,
// and put on the translation chain; its translation lands here, in commit order.
#include "session/lesson_model.h"

#include "assistant/live_insights.h"
#include "records/diag.h"
#include "session/error_text.h"

#include <QHash>

namespace pelmor {

// ---- one committed sentence

void LessonModel::commitSentence(const Chunk& chunk) {
    const int index = document_->appendChunk(chunk);
    publish(lastEn_, chunk.en, &LessonModel::lastEnChanged);
    publish(lastZh_, QString(), &LessonModel::lastZhChanged);
    tagCommitted(chunk);
    translationChain_->push({chunk, index, lastPartialWall_});
}

void LessonModel::tagCommitted(const Chunk& chunk) {
    if (QuestionTagger::isAudienceQuestion(chunk.en)) {
        try {
            setQuestion(chunk.id, true, ChunkTag::By::rule);
        } catch (const std::exception& e) {
            const QString text = errorText(e);
            diag("tags", QStringLiteral("写入失败：") + text);
            reportUnsaved(QStringLiteral("提问标记写不进去（") + text + QStringLiteral("）"));
        }
    }
    // A list the language model made is not carried over: the rule list starts again.
    const auto record = InsightsEngine::liveTodosRecord(insights(), chunk, QDateTime::currentDateTimeUtc());
    if (!record) return;
    try {
        recordInsight(*record);
    } catch (const std::exception& e) {
        const QString text = errorText(e);
        diag("insights", QStringLiteral("写入失败：") + text);
        reportUnsaved(QStringLiteral("待办写不进去（") + text + QStringLiteral("）"));
    }
}

// ---- a translation landed

void LessonModel::finishLink(const TranslationChain::Link& link, const QString& translation) {
    // The transcript was replaced meanwhile (another lesson): the sentence at this index, if any, is
    // not this one. Its id tells, where equal English text at the same index would not.
    const auto index = std::size_t(link.index);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (!document_->setTranslation(index, link.chunk.id, translation)) return;
    if (index + 1 == chunks().size())
        publish(lastZh_, translation.isEmpty() ? QStringLiteral("（未翻译）") : translation, &LessonModel::lastZhChanged);
    if (!translation.isEmpty()) {
        latencyLog_.push_back(double(link.commitMark.msecsTo(now)) / 1000.0);
        Q_EMIT latencyLogChanged();
    }

    const double latency = latencyLog_.empty() ? -1.0 : latencyLog_.back();
    const double e2e = clock_->seconds() - link.chunk.endSec;
    if (!translation.isEmpty() && speed_ == 1.0) {
        e2eLog_.push_back(e2e);
        Q_EMIT e2eLogChanged();
    }
    diagRaw(QStringLiteral("[chunk %1]").arg(link.index),
            QString::asprintf("%.1f–%.1fs latency %.2fs e2e %.2fs | ", link.chunk.startSec, link.chunk.endSec,
                              latency, e2e) +
                link.chunk.en + QStringLiteral(" | ") + translation);
}

} // namespace pelmor
