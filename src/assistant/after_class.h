#pragma once
// One after-class insights run as the lesson controller drives it: rule todos over the whole
// transcript, one language-model request when a key is set, and the three records to append
// (todos, summary, quiz), named after the lesson content the run started from. When the model is
// not used or fails, the rule todos are the only todos and summary and quiz are stored empty, all
// made by "rule".
#include "records/cancel.h"
#include "insights_request.h"
#include "records/status_message.h"

#include <QDateTime>
#include <QString>

#include <vector>

namespace pelmor::InsightsEngine {

struct AfterClassRun {
    QString fingerprint;                // of the content the run started from
    std::vector<InsightRecord> records; // todos, summary, quiz: append in this order
    StatusMessage outcome;              // the insight status line after the records are written
    bool modelAnswered = false;
};

// Blocks while the model answers: call it off the GUI thread. Cancellation throws Cancelled; every
// other failure of the model call is folded into the outcome. `at` stamps the records.
AfterClassRun afterClass(const std::vector<Chunk>& chunks, const std::vector<NoteCard>& cards, const QString& apiKey,
                         const QDateTime& at, const CancelToken& cancel = CancelToken());

// "课后洞察：总结 s 条，复习题 q 道", then the count of notes and the too-few-questions remark.
StatusMessage outcomeText(const Output& output);
// "仅保留规则待办；总结和复习题未生成：" + the failure's text.
StatusMessage ruleOnlyText(const QString& failure);

} // namespace pelmor::InsightsEngine
