// LessonDocument: the small per-lesson logs (question tags, marks, insight records, recording segments,
// session events). Each writes one line, synchronised, and only then changes what the windows show.
#include "session/lesson_document.h"
#include "session/lesson_names.h"

#include "records/diag.h"
#include "records/lesson_writer.h"
#include "records/numbers.h"
#include "session/error_text.h"
#include "session/failure_text.h"

#include <QPointer>

#include <algorithm>
#include <limits>

namespace pelmor {

namespace {
using namespace lesson_names;

// User wording for the unsaved notice in logSession; the diagnostic line there takes its text from
// sessionEventKindTexts instead.
QString sessionLabel(SessionEvent::Kind kind) {
    switch (kind) {
    case SessionEvent::Kind::start: return QStringLiteral("开课");
    case SessionEvent::Kind::pause: return QStringLiteral("暂停");
    case SessionEvent::Kind::resume: return QStringLiteral("继续");
    case SessionEvent::Kind::end: return QStringLiteral("结束");
    }
    // A value outside the four cases above gives an empty label.
    return {};
}
} // namespace

// A lesson without a store refuses in the same way as a read-only one, so callers below can use
// store_ unchecked once this has returned.
void LessonDocument::requireWritable() const {
    if (!store_ || readOnly_) throw EditFailure::readOnly(readOnlyReason_);
}

// Switching off adds a line too: tags_ keeps the whole history, and questionIDs_ is worked out
// from it afresh after each tag. If the append throws, neither has changed.
void LessonDocument::setQuestion(const QUuid& chunkID, bool on, ChunkTag::By by) {
    requireWritable();
    const ChunkTag tag{chunkID, ChunkTag::Kind::question, on, by, QDateTime::currentDateTimeUtc()};
    store_->appendLog(tag, kTags);
    tags_.push_back(tag);
    Q_EMIT tagsChanged();
    // After the append, so that a user's last word on a sentence beats any automatic tag.
    publish(questionIDs_, ChunkTag::resolve(tags_), &LessonDocument::questionIDsChanged);
}

// Writes the automatic tags one by one through setQuestion and returns how many landed. A tag is
// passed over when its chunk is not in the lesson, when the user has ever tagged that chunk, or
// when the chunk already counts as a question.
int LessonDocument::recordAIQuestionTags(const std::vector<ChunkTag>& tags) {
    if (readOnly_ || tags.empty()) return 0;
    // Taken from the history and not from questionIDs_, because a chunk the user switched off is
    // missing there and would look undecided.
    QSet<QUuid> userDecided;
    for (const ChunkTag& tag : tags_)
        if (tag.by == ChunkTag::By::user) userDecided.insert(tag.chunkID);
    QSet<QUuid> known;
    for (const Chunk& chunk : chunks_) known.insert(chunk.id);

    int written = 0;
    for (const ChunkTag& tag : tags) {
        // questionIDs_ is read anew for each tag, so a chunk switched on earlier in this batch is
        // not written twice. The test ignores tag.on, so an automatic tag cannot switch off an
        // existing question either.
        if (!known.contains(tag.chunkID) || userDecided.contains(tag.chunkID) || questionIDs_.contains(tag.chunkID))
            continue;
        // Caught per tag, so one failed line does not keep the rest of the batch from being tried.
        try {
            setQuestion(tag.chunkID, tag.on, ChunkTag::By::ai);
            ++written;
        } catch (const std::exception& e) {
            const QString text = errorText(e);
            diag("tags", QStringLiteral("AI 提问标签写入失败：") + text);
            host_.reportUnsaved(QStringLiteral("提问标记写不进去（") + text + QStringLiteral("）"));
        }
    }
    const int proposed = int(tags.size());
    QString line = QStringLiteral("整理返回 %1 条 AI 提问标签：写入 %2").arg(proposed).arg(written);
    // The difference takes in each tag that was not written: 5 proposed and 3 written gives 2.
    if (proposed - written >= 1)
        line += QStringLiteral("，跳过 %1（用户已改判 / 已是提问）").arg(proposed - written);
    diag("tags", line);
    return written;
}

// Does not throw on a failed append: the user gets a status message and an unsaved notice, and the
// empty result tells the caller that no mark was added. Without a store it returns empty with no
// message.
std::optional<LessonMark> LessonDocument::addMark(LessonMark::Kind kind, double atSec, double backSec) {
    if (!store_) return std::nullopt;
    const LessonMark mark = LessonMark::make(kind, atSec, backSec);
    try {
        store_->appendLog(mark, kMarks);
    } catch (const std::exception& e) {
        const QString text = errorText(e);
        host_.showStatus(StatusMessage(QStringLiteral("标记未能写入")).reason(text, QStringLiteral("：")));
        host_.reportUnsaved(QStringLiteral("标记写不进去（") + text + QStringLiteral("）"));
        return std::nullopt;
    }
    marks_.push_back(mark);
    Q_EMIT marksChanged();
    // Only the status text is cut to whole seconds, towards zero: 7.9 shows as 7. The mark was
    // made from the uncut value.
    const auto whole = clampToInt64(std::trunc(backSec), std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max());
    host_.showStatus(StatusMessage(QStringLiteral("已标记")).detail(QStringLiteral("往回 ") + QString::number(whole) + QStringLiteral(" 秒"), QStringLiteral(" · ")));
    return mark;
}

// Throws when the lesson is not writable or the append fails; insights_ then still holds the
// earlier record of that kind.
void LessonDocument::recordInsight(const InsightRecord& record) {
    requireWritable();
    store_->appendLog(record, kInsights);
    insights_[record.kind] = record; // the log keeps every line; memory keeps the newest per kind
    Q_EMIT insightsChanged();
}

// Segments are matched by file name. A second report for the same file adds another log line but
// replaces the entry in recording_, so memory holds the latest accepted state per file.
void LessonDocument::recordSegment(const RecordingSegment& segment) {
    if (!store_) return;
    const auto found = std::find_if(recording_.begin(), recording_.end(),
                                    [&](const RecordingSegment& s) { return s.fileName == segment.fileName; });
    const bool known = found != recording_.end();
    // A late "opened" report never shortens a closed segment.
    if (known && !(segment.durationSec > 0) && found->durationSec > 0) return;
    const auto index = found - recording_.begin();
    // No read-only test here: the store's own refusal is what the caller reports.
    store_->appendLog(segment, kRecording);
    if (known)
        recording_[std::size_t(index)] = segment;
    else
        recording_.push_back(segment);
    Q_EMIT recordingChanged();
}

// Writes on the calling thread and throws to the caller; storeSession hands the line to the writer
// and answers through its callback.
void LessonDocument::recordSession(const SessionEvent& event) {
    requireWritable();
    store_->appendLog(event, kSessions);
    sessionEvents_.push_back(event);
    Q_EMIT sessionEventsChanged();
}

// Prepares the append here, runs it as a writer job, and finishes in sessionStored. If the
// preparation fails, done runs before this function returns, so callers must be ready for an
// immediate answer.
void LessonDocument::storeSession(const SessionEvent& event, std::function<void(std::exception_ptr)> done) {
    std::optional<LessonStore::LogAppend> append;
    try {
        requireWritable();
        append = store_->beginLogAppend(event, kSessions);
    } catch (...) {
        done(std::current_exception());
        return;
    }
    // The ticket ties the job to its waiting entry, which is registered before the job is queued
    // so that sessionStored can find it. The generation records which opened lesson the event
    // belongs to.
    const quint64 ticket = ++sessionTickets_;
    storingSessions_.emplace(ticket, StoringSession{event, storeGeneration_, std::move(done)});
    // The job holds the store (and with it the lesson's lock) until the line landed; the caller's
    // callback stays here, so that it only ever runs or goes on this thread.
    LessonWriter::shared().enqueueLog(store_->folder(), [guard = QPointer<QObject>(this), document = this,
                                                         store = store_, append = std::move(*append), ticket]() mutable {
        // The exception is carried back as a value, since nobody on the writer's side could act on
        // it.
        std::exception_ptr failure;
        try {
            append.run();
        } catch (...) {
            failure = std::current_exception();
        }
        // Dropped before the result is posted, so that this job no longer keeps the store and its
        // lock by the time done runs.
        store.reset();
        LessonWriter::postToMain(guard, [document, ticket, failure] { document->sessionStored(ticket, failure); });
    });
}

// Second half of storeSession. The event joins sessionEvents_ only if the line landed, and before
// done runs, so the callback already sees it.
void LessonDocument::sessionStored(quint64 ticket, std::exception_ptr failure) {
    const auto found = storingSessions_.find(ticket);
    if (found == storingSessions_.end()) return;
    // Moved out and erased first, because done may start another storeSession, which inserts into
    // the same map.
    StoringSession storing = std::move(found->second);
    storingSessions_.erase(found);
    // The callback is dropped along with the entry: a caller gets no answer once the store
    // generation has moved on.
    if (storing.generation != storeGeneration_) return; // another lesson is open: nothing here to change
    if (!failure) {
        sessionEvents_.push_back(storing.event);
        Q_EMIT sessionEventsChanged();
    }
    storing.done(failure);
}

// For callers that cannot handle a throw: a failed recordSegment becomes a diagnostic line and an
// unsaved notice.
void LessonDocument::recordSegmentReporting(const RecordingSegment& segment) {
    try {
        recordSegment(segment);
    } catch (const std::exception& e) {
        const QString text = errorText(e);
        diag("recorder", QStringLiteral("索引写入失败 ") + segment.fileName + QStringLiteral("：") + text);
        host_.reportUnsaved(QStringLiteral("录音索引写不进去（") + text + QStringLiteral("），") + segment.fileName +
                      QStringLiteral(" 重开后可能找不到"));
    }
}

// Wraps storeSession and reduces the outcome to a bool after reporting a failure. As there, done
// can run at once on a refusal, and not at all if the store generation changes while the line is
// being written.
void LessonDocument::logSession(SessionEvent::Kind kind, double atSec, const QDateTime& wall,
                                std::function<void(bool stored)> done) {
    storeSession({kind, atSec, wall}, [this, kind, done = std::move(done)](std::exception_ptr failure) {
        if (failure) {
            const QString text = failureText(failure);
            diag("session", sessionEventKindTexts.text(kind) + QStringLiteral(" 未能写入 sessions.jsonl：") + text);
            // A read-only lesson already says so; only a writable one gets the bar.
            if (store_ && store_->holdsLock() && !readOnly_)
                host_.reportUnsaved(QStringLiteral("听课记录（") + sessionLabel(kind) + QStringLiteral("）写不进去（") + text +
                                    QStringLiteral("）"));
        }
        if (done) done(!failure);
    });
}

} // namespace pelmor
