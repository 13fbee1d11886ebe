// LessonModel: what the transcript pipeline's sentences do to the lesson. A committed sentence is written
// at once and tagged; its translated line is written again, and fills the raw cards that cite it.
#include "session/lesson_model.h"

#include "assistant/live_insights.h"
#include "records/diag.h"
#include "session/error_text.h"

#include <QHash>

namespace pelmor {

namespace {
bool citesChunk(const NotePoint& point, const QUuid& chunkID) {
    for (const AudioSpan& span : point.spans)
        if (span.chunkID == chunkID) return true;
    return false;
}
} // namespace

// ---- a committed sentence and its translated line

void LessonModel::storeAppend(const Chunk& chunk, bool translation) {
    if (!store_) return;
    try {
        store_->append(chunk);
    } catch (const std::exception& e) {
        const QString text = errorText(e);
        setStatus(QStringLiteral("逐字稿未能写入：") + text);
        diag("store", QStringLiteral("transcript.jsonl 写入失败：") + text);
        if (!translation) {
            unsavedChunkIDs_.insert(chunk.id);
            publish(unsavedChunkCount_, int(unsavedChunkIDs_.size()), &LessonModel::unsavedChunkCountChanged);
        }
        const QString message = unsavedChunkCount_ == 0
                                    ? QString(QStringLiteral("逐字稿的译文写不进去（") + text + QStringLiteral("）"))
                                    : QString(QStringLiteral("逐字稿写不进去（") + text + QStringLiteral("），已有 ") +
                                              QString::number(unsavedChunkCount_) + QStringLiteral(" 句没保存"));
        reportUnsaved(message);
        return;
    }
    // A sentence whose first line failed is saved by its translated line.
    if (unsavedChunkIDs_.remove(chunk.id))
        publish(unsavedChunkCount_, int(unsavedChunkIDs_.size()), &LessonModel::unsavedChunkCountChanged);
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
    const auto record = InsightsEngine::liveTodosRecord(insights_, chunk, QDateTime::currentDateTimeUtc());
    if (!record) return;
    try {
        recordInsight(*record);
    } catch (const std::exception& e) {
        const QString text = errorText(e);
        diag("insights", QStringLiteral("写入失败：") + text);
        reportUnsaved(QStringLiteral("待办写不进去（") + text + QStringLiteral("）"));
    }
}

// ---- Chinese texts into raw cards

void LessonModel::backfillRawCard(const Chunk& chunk) {
    if (chunk.zh.isEmpty()) return;
    for (NoteCard& card : canvas_.cards) {
        if (!card.isRaw) continue;
        for (NotePoint& point : card.points) {
            if (!point.zh.isEmpty() || point.edited || !citesChunk(point, chunk.id)) continue;
            point.zh = chunk.zh;
            Q_EMIT canvasChanged(); // saved by the autosave
            return;
        }
    }
}

void LessonModel::backfillTranslations() {
    QHash<QUuid, QString> translated;
    for (const Chunk& chunk : chunks_)
        if (!chunk.zh.isEmpty()) translated.insert(chunk.id, chunk.zh);
    bool changed = false;
    for (NoteCard& card : canvas_.cards) {
        if (!card.isRaw) continue;
        for (NotePoint& point : card.points) {
            if (!point.zh.isEmpty() || point.edited || point.spans.empty() || !point.spans.front().chunkID) continue;
            const auto found = translated.constFind(*point.spans.front().chunkID);
            if (found == translated.cend()) continue;
            point.zh = *found;
            changed = true;
        }
    }
    if (changed) Q_EMIT canvasChanged();
}

// ---- question tags proposed by the organiser

int LessonModel::recordAIQuestionTags(const std::vector<ChunkTag>& tags) {
    if (readOnly_ || tags.empty()) return 0;
    QSet<QUuid> userDecided;
    for (const ChunkTag& tag : tags_)
        if (tag.by == ChunkTag::By::user) userDecided.insert(tag.chunkID);
    QSet<QUuid> known;
    for (const Chunk& chunk : chunks_) known.insert(chunk.id);

    int written = 0;
    for (const ChunkTag& tag : tags) {
        if (!known.contains(tag.chunkID) || userDecided.contains(tag.chunkID) || questionIDs_.contains(tag.chunkID))
            continue;
        try {
            setQuestion(tag.chunkID, tag.on, ChunkTag::By::ai);
            ++written;
        } catch (const std::exception& e) {
            const QString text = errorText(e);
            diag("tags", QStringLiteral("AI 提问标签写入失败：") + text);
            reportUnsaved(QStringLiteral("提问标记写不进去（") + text + QStringLiteral("）"));
        }
    }
    const int proposed = int(tags.size());
    QString line = QStringLiteral("整理返回 %1 条 AI 提问标签：写入 %2").arg(proposed).arg(written);
    if (proposed - written >= 1)
        line += QStringLiteral("，跳过 %1（用户已改判 / 已是提问）").arg(proposed - written);
    diag("tags", line);
    return written;
}

} // namespace pelmor
