// LessonModel: opening a lesson folder. The logs are the record of truth and the snapshot a cache:
// the opening decides who may write the folder, upgrades an old snapshot, lays on what the snapshot
// missed, repairs recording entries a crash left open and turns sentences no card covers into a
// raw card. A lesson that cannot be written is loaded without touching a single file.
#include "session/lesson_model.h"
#include "session/lesson_names.h"

#include "assistant/background.h"
#include "audio/decoded_copy.h"
#include "audio/playback_file.h"
#include "records/codec.h"
#include "records/diag.h"
#include "records/migration.h"
#include "session/error_text.h"

#include <QDir>
#include <QFileInfo>

#include <limits>

namespace pelmor {

namespace {
using namespace lesson_names;
const QString kUnreadableRefusal =
    QStringLiteral("这节课的文件暂时读不出，可能还在 iCloud 下载或权限有误；已只读打开，没有改动任何文件");

// Lets the store's readability check judge the board log as well.
bool boardOpDecodes(QByteArrayView line) { return decodeLine<BoardOp>(line).has_value(); }

// The folder as the file system names it: absolute, standardised, symbolic links resolved.
QString resolvedFolder(const QString& folder) {
    const QFileInfo info(folder);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// Index of the first sentence no card covers. A sentence is covered when a card cites it or ends
// no earlier than it (0.01 s grace), and so is every sentence before a covered one.
int firstUncovered(const std::vector<Chunk>& chunks, const std::vector<const NoteCard*>& cards) {
    QSet<QUuid> cited;
    double lastEnd = -std::numeric_limits<double>::infinity();
    for (const NoteCard* card : cards) {
        for (const AudioSpan& span : card->allSpans())
            if (span.chunkID) cited.insert(*span.chunkID);
        if (card->endSec > lastEnd) lastEnd = card->endSec; // a NaN end never counts
    }
    const double threshold = cards.empty() ? -0.99 : lastEnd + 0.01;

    qsizetype lastCited = -1;
    for (qsizetype i = qsizetype(chunks.size()) - 1; i >= 0; --i)
        if (cited.contains(chunks[std::size_t(i)].id)) {
            lastCited = i;
            break;
        }
    qsizetype lastCovered = -1;
    for (qsizetype i = qsizetype(chunks.size()) - 1; i >= 0; --i)
        if (chunks[std::size_t(i)].endSec <= threshold) {
            lastCovered = i;
            break;
        }
    return int(std::max(lastCited, lastCovered) + 1);
}
} // namespace

void LessonModel::openLesson(const QString& folder) {
    if (running_ || operations_.busy()) return;
    // Buffers still queued for the old lesson are dropped and no skip notice is published.
    if (playback_->isPlaying()) playback_->stop();
    try {
        openStore(folder, false);
    } catch (const std::exception& e) {
        setStatus(QStringLiteral("打开失败：") + errorText(e));
        return;
    }
    QString text = QStringLiteral("已打开：") + folderName_ + QStringLiteral("（") + QString::number(chunks_.size()) +
                   QStringLiteral(" 句，") + QString::number(canvas_.cards.size()) + QStringLiteral(" 张卡");
    if (readOnly_) text += QStringLiteral("，只读：") + readOnlyReason_;
    setStatus(text + QStringLiteral("）"));
}

void LessonModel::openStore(const QString& folder, bool fresh) {
    // The folder already open: its lock must be given back before the new store asks for it.
    if (store_ && resolvedFolder(store_->folder()) == resolvedFolder(folder)) replaceStore(nullptr);

    auto opened = std::make_unique<LessonStore>(folder, &boardOpDecodes);
    const QString name = QFileInfo(opened->folder()).fileName();
    if (fresh) {
        if (!opened->holdsLock())
            throw Error(QStringLiteral("LessonStore"), 2, QStringLiteral("课程目录正被另一个窗口或进程使用：") + name);
        if (!opened->unreadable().isEmpty()) throw Error(QStringLiteral("LessonStore"), 2, kUnreadableRefusal);
    }

    replaceStore(std::move(opened));
    LessonStore& store = *store_;
    publish(folderName_, name, &LessonModel::folderNameChanged);
    resetLessonWarnings();
    publish(chunks_, store.loadChunks(), &LessonModel::chunksChanged);

    if (store.holdsLock() && store.unreadable().isEmpty()) {
        try {
            const auto outcome = Migration::migrate(store.folder(), chunks_);
            if (outcome.kind == Migration::Outcome::Kind::migrated) {
                const auto& r = outcome.report;
                diag("migrate", name + QStringLiteral("：") + QString::number(r.cards) + QStringLiteral(" 卡 ") +
                                    QString::number(r.points) + QStringLiteral(" 点 → sentence ") +
                                    QString::number(r.sentence) + QStringLiteral(" cardRange ") +
                                    QString::number(r.cardRange) + QStringLiteral("，原件已存 canvas.v1.json"));
            }
        } catch (const std::exception& e) {
            store.setReadOnly(true, QStringLiteral("存档迁移失败"));
            diag("migrate", name + QStringLiteral(" 失败，只读打开：") + errorText(e));
        }
    }

    std::optional<LessonCanvas> snapshot = store.loadCanvas();
    publish(marks_, store.loadMarks(), &LessonModel::marksChanged);
    publish(edits_, store.loadLog<CardEdit>(kEdits), &LessonModel::editsChanged);
    publish(recording_, store.loadRecording(), &LessonModel::recordingChanged);
    publish(boardOps_, store.loadLog<BoardOp>(kBoard), &LessonModel::boardOpsChanged);
    publish(tags_, store.loadLog<ChunkTag>(kTags), &LessonModel::tagsChanged);
    publish(questionIDs_, ChunkTag::resolve(tags_), &LessonModel::questionIDsChanged);
    publish(insights_, InsightRecord::latest(store.loadLog<InsightRecord>(kInsights)), &LessonModel::insightsChanged);
    publish(sessionEvents_, store.loadLog<SessionEvent>(kSessions), &LessonModel::sessionEventsChanged);

    publish(readOnly_, store.readOnly(), &LessonModel::readOnlyChanged);
    publish(readOnlyReason_, store.readOnlyReason(), &LessonModel::readOnlyReasonChanged);
    publish(lessonUnreadable_, !store.unreadable().isEmpty(), &LessonModel::lessonUnreadableChanged);
    if (lessonUnreadable_)
        diag("open", name + QStringLiteral(" 只读打开（文件读不出：") + store.unreadable().join(QStringLiteral("；")) +
                         QStringLiteral("），不迁移、不补卡、不写任何文件"));

    setCanvas(snapshot ? std::move(*snapshot) : LessonCanvas::fresh(title_));
    if (fresh) {
        LessonCanvas titled = canvas_;
        titled.lessonTitle = title_;
        setCanvas(std::move(titled));
    } else {
        publish(title_, canvas_.lessonTitle.isEmpty() ? name : canvas_.lessonTitle, &LessonModel::titleChanged);
    }
    publish(sessionState_, SessionState::idle, &LessonModel::sessionStateChanged);

    if (!fresh && store.holdsLock() && !lessonUnreadable_) repairRecordingIndex(store);
    if (!fresh) prepareDecodedCopies();

    resetLessonClock(LessonTimeline::resumeBase(sessionEvents_, chunks_, recording_, marks_), &LessonClock::systemUptime);

    input_.reset();
    publish(partial_, QString(), &LessonModel::partialChanged);
    clearReorganizeProposal();
    publish(engineName_, QString(), &LessonModel::engineNameChanged);
    cardOrganizer_->reset(int(chunks_.size()), int(canvas_.cards.size()));
    publish(lastEn_, chunks_.empty() ? QString() : chunks_.back().en, &LessonModel::lastEnChanged);
    publish(lastZh_, chunks_.empty() ? QString() : chunks_.back().zh, &LessonModel::lastZhChanged);
    transcriptPipeline_->lessonOpened();

    if (!fresh && !readOnly_) {
        // Only to learn which cards the board log has put in the trash.
        const LessonBoard trashed = LessonBoard::replay(boardOps_, canvas_.cards).board;
        IdSet trashedIDs;
        for (const auto& [id, entry] : trashed.trash) trashedIDs.insert(id);
        replayUnappliedEdits(trashedIDs);

        // A card in the trash still covers its sentences.
        std::vector<const NoteCard*> covering;
        for (const NoteCard& card : canvas_.cards) covering.push_back(&card);
        for (const auto& [id, entry] : trashed.trash) covering.push_back(&entry.card);
        cardOrganizer_->reset(firstUncovered(chunks_, covering), cardOrganizer_->cardCount());
        cardOrganizer_->flushCard(QStringLiteral("恢复"));
    }

    replayBoard();
}

void LessonModel::prepareDecodedCopies() {
    QSet<QString> sources;
    for (const RecordingSegment& segment : recording_)
        if (segment.external && QFileInfo(segment.fileName).isFile()) sources.insert(segment.fileName);
    for (const QString& source : sources) {
        if (DecodedCopy::readsDirectly(source) || DecodedCopy::existing(source)) continue;
        // Off the GUI thread; until the copy is there, playback finds no audio for the lesson.
        auto work = [source](const CancelToken& token) {
            try {
                DecodedCopy::make(source, [token] { return token.isCancelled(); });
            } catch (const Error& e) {
                diag("recording", QStringLiteral("外部录音解码失败：") + QFileInfo(source).fileName() +
                                      QStringLiteral("（") + e.description() + QStringLiteral("）"));
            }
        };
        [[maybe_unused]] auto running = runInBackground(requests_, std::move(work));
    }
}

void LessonModel::repairRecordingIndex(LessonStore& store) {
    for (std::size_t i = 0; i < recording_.size(); ++i) {
        const RecordingSegment segment = recording_[i];
        if (segment.external || segment.durationSec > 0) continue;
        // Only a plain file name inside the folder is ever opened.
        const auto path = LessonStore::segmentFile(store.folder(), segment);
        if (!path) continue;
        const auto file = PlaybackFile::open(*path);
        if (!file) continue;
        const double rate = file->format().sampleRate;
        if (!(rate > 0)) continue;
        const double duration = double(file->length()) / rate;
        if (!(duration > 0)) continue;

        RecordingSegment repaired = segment;
        repaired.durationSec = duration;
        // A lesson put read-only by a failed upgrade writes nothing, not even this line.
        if (!readOnly_) {
            try {
                store.appendLog(repaired, kRecording);
                recording_[i] = repaired;
                Q_EMIT recordingChanged();
            } catch (const std::exception&) {
                // The segment keeps its entry; the next opening tries again.
            }
        }
        diag("recording", QStringLiteral("恢复 ") + segment.fileName + QLatin1Char(' ') +
                              QString::number(duration, 'f', 1) + QStringLiteral("s（上次未正常结束）"));
    }
}

} // namespace pelmor
