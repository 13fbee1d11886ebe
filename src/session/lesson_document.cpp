// LessonDocument: opening a lesson folder, and the transcript. The logs are the
// record of truth and the snapshot a cache: the opening decides who may write the folder, upgrades an
// old snapshot, lays on what the snapshot missed and repairs recording entries a crash left open. A
// lesson that cannot be written is loaded without touching a single file.
#include "session/lesson_document.h"
#include "session/lesson_names.h"
#include "session/published.h"
#include "session/recording_repair.h"

#include "records/background.h"
#include "records/cancel.h"
#include "audio/decoded_copy.h"
#include "records/codec.h"
#include "records/diag.h"
#include "records/entry_name.h"
#include "records/file_io.h"
#include "records/lesson_writer.h"
#include "records/migration.h"
#include "session/error_text.h"
#include "session/failure_text.h"

#include <QDir>
#include <QPointer>
#include <QScopeGuard>
#include <QFileInfo>

#include <cerrno>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <optional>
#include <utility>

namespace pelmor {

namespace {
using namespace lesson_names;

// Lets the store's readability check judge the board log as well.
bool boardOpDecodes(QByteArrayView line) { return decodeLine<BoardOp>(line).has_value(); }

// An external entry names the lecture's own audio file anywhere on disk, so a shared lesson could
// point it at any file: one that is there must be a file the decoders take. A missing one is kept
// (there is nothing to open), so that the lesson still counts as made from that recording.
std::vector<RecordingSegment> playableRecording(std::vector<RecordingSegment> segments) {
    std::erase_if(segments, [](const RecordingSegment& s) {
        if (!s.external || fileio::lstatError(s.fileName) == ENOENT || DecodedCopy::recognisedAudio(s.fileName))
            return false;
        diag("recording", QStringLiteral("跳过外部录音条目，不是能解码的音频文件：") + s.fileName);
        return true;
    });
    return segments;
}

} // namespace

QString LessonDocument::resolvedFolder(const QString& folder) {
    const QFileInfo info(folder);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

LessonDocument::LessonDocument(Host& host, QObject* parent) : QObject(parent), host_(host) {
    markdownRetry_.setSingleShot(true);
    connect(&markdownRetry_, &QTimer::timeout, this, [this] {
        if (!markdownFailure_.isEmpty()) saveMarkdown();
    });
}

struct LessonDocument::MarkdownSave {
    std::mutex mutex;
    bool begun = false;
    TranscriptMarkdown::Snapshot markdown;
};

LessonDocument::~LessonDocument() {
    requests_.cancel();
    cards_.flushCanvasSave();
    // Its jobs hold what they write; nothing of this lesson is still being written once its owner is
    // gone (a test reads or removes the folder next).
    if (markdownInFlight_->load() > 0) LessonWriter::shared().drain();
}

// ---- opening and closing

void LessonDocument::open(const QString& folder, bool fresh) {
    release(folder);
    install(read(folder, fresh), fresh);
    if (!fresh && !readOnly_) cards_.replayEdits();
    if (const std::optional<QString> past = cards_.replayBoard(); past && !readOnly_) setReadOnly(true, *past);
}

void LessonDocument::release(const QString& folder) {
    if (store_ && resolvedFolder(store_->folder()) == resolvedFolder(folder)) replaceStore(nullptr);
}

LessonDocument::Loaded LessonDocument::read(const QString& folder, bool fresh, const CancelToken& cancel) {
    // A name read from the disk that is not UTF-8 reaches here changed (replacement characters): the
    // folder under that changed name is not there, and must not be made in its place.
    if (!fresh && fileio::hasUndecodedBytes(folder))
        throw Error(QStringLiteral("LessonStore"), 3,
                    QStringLiteral("课程文件夹的名字不是 UTF-8 编码，无法打开：") + fileio::shownName(QFileInfo(folder).fileName()));
    if (!fresh && folder.contains(QChar::ReplacementCharacter)) {
        struct stat st {};
        if (::stat(fileio::nativePath(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw Error(QStringLiteral("LessonStore"), 3,
                        QStringLiteral("课程文件夹的名字不是 UTF-8 编码，无法打开：") + QFileInfo(folder).fileName());
    }
    // A store of this folder left behind still holds its lock while its writes land; what they write is
    // what this opening reads.
    LessonWriter::shared().awaitFolder(folder);
    Loaded out;
    out.store = std::make_unique<LessonStore>(folder, &boardOpDecodes);
    LessonStore& store = *out.store;
    if (fresh) {
        const QString name = QFileInfo(store.folder()).fileName();
        if (store.lockedElsewhere())
            throw Error(QStringLiteral("LessonStore"), 2, QStringLiteral("课程目录正被另一个窗口或进程使用：") + name);
        if (!store.holdsLock())
            throw Error(QStringLiteral("LessonStore"), 2,
                        QStringLiteral("课程目录无法写入：") + name + QStringLiteral("（") + store.readOnlyReason() +
                            QStringLiteral("）"));
        if (!store.unreadable().isEmpty()) throw Error(QStringLiteral("LessonStore"), 2, store.readOnlyReason());
    }
    cancel.throwIfCancelled();
    out.chunks = store.loadChunks();
    out.markdown = TranscriptMarkdown(out.chunks);
    if (store.holdsLock() && store.unreadable().isEmpty()) migrate(store, out.chunks);
    cancel.throwIfCancelled();
    out.snapshot = store.loadCanvas();
    out.marks = store.loadMarks();
    out.edits = store.loadLog<CardEdit>(kEdits);
    out.boardOps = store.loadLog<BoardOp>(kBoard);
    cancel.throwIfCancelled();
    out.recording = playableRecording(store.loadRecording());
    out.tags = store.loadLog<ChunkTag>(kTags);
    out.insights = InsightRecord::latest(store.loadLog<InsightRecord>(kInsights));
    out.sessionEvents = store.loadLog<SessionEvent>(kSessions);
    return out;
}

namespace {

// What the lesson left held, freed off the GUI thread: thousands of sentences and cards take tens of
// milliseconds to free, which would grow the switch with the lesson left.
struct LeftLesson {
    std::vector<Chunk> chunks;
    TranscriptMarkdown markdown;
    LessonCanvas canvas;
    std::vector<LessonMark> marks;
};

// Puts `value` in `field`, announcing a change; the value no longer shown (the old one, or the new one
// when equal) goes to `left`.
template <typename Owner, typename T>
void replaceLeaving(Owner& owner, T& field, T&& value, T& left, void (Owner::*changed)()) {
    if (field == value) {
        left = std::move(value);
        return;
    }
    left = std::exchange(field, std::move(value));
    Q_EMIT(owner.*changed)();
}

} // namespace

void LessonDocument::install(Loaded loaded, bool fresh) {
    auto left = std::make_shared<LeftLesson>();
    // Freed on a worker once the new lesson is in; nothing of it is shown any more.
    const auto free = qScopeGuard([&] {
        [[maybe_unused]] auto freed = runInBackground(CancelToken{}, [left = std::move(left)](const CancelToken&) mutable { left.reset(); });
    });
    const QString name = QFileInfo(loaded.store->folder()).fileName();
    replaceStore(std::move(loaded.store));
    publish(folderName_, name, &LessonDocument::folderNameChanged);
    if (!unsavedChunkIDs_.isEmpty()) {
        unsavedChunkIDs_.clear();
        Q_EMIT unsavedChunkCountChanged();
    }

    LessonStore& store = *store_;
    replaceLeaving(*this, chunks_, std::move(loaded.chunks), left->chunks, &LessonDocument::chunksChanged);
    left->markdown = std::exchange(markdown_, std::move(loaded.markdown));
    replaceLeaving(*this, marks_, std::move(loaded.marks), left->marks, &LessonDocument::marksChanged);
    cards_.loadLogs(std::move(loaded.edits), std::move(loaded.boardOps));
    publish(recording_, std::move(loaded.recording), &LessonDocument::recordingChanged);
    publish(tags_, std::move(loaded.tags), &LessonDocument::tagsChanged);
    publish(questionIDs_, ChunkTag::resolve(tags_), &LessonDocument::questionIDsChanged);
    publish(insights_, std::move(loaded.insights), &LessonDocument::insightsChanged);
    publish(sessionEvents_, std::move(loaded.sessionEvents), &LessonDocument::sessionEventsChanged);

    publish(readOnly_, store.readOnly(), &LessonDocument::readOnlyChanged);
    publish(readOnlyReason_, store.readOnlyReason(), &LessonDocument::readOnlyReasonChanged);
    publish(lessonUnreadable_, !store.unreadable().isEmpty(), &LessonDocument::lessonUnreadableChanged);
    if (lessonUnreadable_)
        diag("open", folderName_ + QStringLiteral(" 只读打开（文件读不出：") +
                         store.unreadable().join(QStringLiteral("；")) +
                         QStringLiteral("），不迁移、不补卡、不写任何文件"));

    std::optional<LessonCanvas>& snapshot = loaded.snapshot;
    if (snapshot && !fresh)
        cards_.setReadCanvas(std::move(*snapshot), &left->canvas);
    else
        cards_.setCanvas(snapshot ? std::move(*snapshot) : LessonCanvas::fresh(title_));
    if (fresh) {
        LessonCanvas titled = cards_.canvas();
        titled.lessonTitle = title_;
        cards_.setCanvas(std::move(titled));
    } else {
        const QString& stored = cards_.canvas().lessonTitle;
        setTitle(stored.isEmpty() ? folderName_ : stored);
    }

    if (!fresh && store.holdsLock() && !lessonUnreadable_) repairRecordingIndex();
    if (!fresh) prepareDecodedCopies();
}

void LessonDocument::migrate(LessonStore& store, const std::vector<Chunk>& chunks) {
    // A snapshot read at opening that is already up to date (or none at all) needs no upgrade.
    const std::optional<std::int64_t> version = store.openedSchemaVersion();
    if (version ? !Migration::needsBackfill(*version)
                : fileio::lstatError(store.folder() + QStringLiteral("/canvas.json")) == ENOENT)
        return;
    const QString name = QFileInfo(store.folder()).fileName();
    try {
        // By the lesson writer, in order with every other write of the folder; this thread waits for it.
        auto migrated = std::make_shared<std::promise<Migration::Outcome>>();
        std::future<Migration::Outcome> outcomeOf = migrated->get_future();
        LessonWriter::shared().enqueue(store.folder(), [migrated, folder = store.folder(), &chunks] {
            try {
                migrated->set_value(Migration::migrate(folder, chunks));
            } catch (...) {
                migrated->set_exception(std::current_exception());
            }
        });
        const Migration::Outcome outcome = outcomeOf.get();
        store.fileReplaced(QStringLiteral("canvas.json"));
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

void LessonDocument::close() {
    replaceStore(nullptr);
    publish(folderName_, QString(), &LessonDocument::folderNameChanged);
}

void LessonDocument::setReadOnly(bool readOnly, const QString& reason) {
    if (store_) {
        if (!readOnly && (!store_->holdsLock() || !store_->unreadable().isEmpty())) return;
        store_->setReadOnly(readOnly, reason);
    }
    publish(readOnly_, readOnly, &LessonDocument::readOnlyChanged);
    publish(readOnlyReason_, reason, &LessonDocument::readOnlyReasonChanged);
}

void LessonDocument::replaceStore(std::shared_ptr<LessonStore> store) {
    cards_.flushCanvasSave();
    store_ = std::move(store);
    ++storeGeneration_;
    transcriptFailure_.clear();
    markdownFailure_.clear();
    markdownRetry_.stop();
    markdownRetryMs_ = 0;
    // The session events still on their way belong to the lesson that went: their callers are let go
    // on a later turn, not in the middle of this change.
    if (!storingSessions_.empty())
        QMetaObject::invokeMethod(this, [dropped = std::make_shared<std::map<quint64, StoringSession>>(
                                             std::exchange(storingSessions_, {}))] {}, Qt::QueuedConnection);
    Q_EMIT storeChanged();
}

// ---- the title

void LessonDocument::setTitle(const QString& title) { publish(title_, title, &LessonDocument::titleChanged); }

// ---- the transcript

int LessonDocument::appendChunk(const Chunk& chunk) {
    const int index = int(chunks_.size());
    chunks_.push_back(chunk);
    markdown_.append(chunk);
    Q_EMIT chunksChanged();
    storeAppend(chunk, false);
    return index;
}

bool LessonDocument::setTranslation(std::size_t index, const QUuid& id, const QString& zh) {
    if (index >= chunks_.size() || chunks_[index].id != id) return false;
    chunks_[index].zh = zh;
    markdown_.setTranslation(index, zh);
    Q_EMIT chunksChanged();
    if (!zh.isEmpty()) storeAppend(chunks_[index], true); // the later line wins on reading
    saveMarkdown();
    cards_.backfillRawCard(chunks_[index]);
    return true;
}

bool LessonDocument::markdownOutstanding() const { return *markdownInFlight_ > 0 || !markdownFailure_.isEmpty(); }

void LessonDocument::saveMarkdownAgain() {
    if (markdownFailure_.isEmpty()) return;
    markdownRetry_.stop();
    saveMarkdown();
}

void LessonDocument::saveMarkdown() {
    if (!store_) return;
    std::optional<LessonStore::MarkdownWrite> write;
    try {
        write = store_->beginMarkdownWrite();
    } catch (const std::exception& e) {
        // Refused by the gate, like the transcript's own line: the lesson says elsewhere why it is not written.
        reportMarkdownFailure(errorText(e), storeGeneration_, folderName_, false);
        return;
    }
    // Nothing else writes "transcript.md" and it depends on no other file: a newer text may take the
    // place of one still waiting even where other writes of the lesson were given after it, so that a
    // slow disk rewrites the file once, not once a sentence.
    if (markdownSave_ && markdownGeneration_ == storeGeneration_) {
        std::lock_guard lock(markdownSave_->mutex);
        if (!markdownSave_->begun) {
            markdownSave_->markdown = markdown_.snapshot(title_);
            return;
        }
    }
    auto save = std::make_shared<MarkdownSave>();
    save->markdown = markdown_.snapshot(title_);
    markdownSave_ = save;
    markdownGeneration_ = storeGeneration_;
    ++*markdownInFlight_;
    // The job holds the store (and with it the lesson's lock) until the file is replaced.
    LessonWriter::shared().enqueue(
        store_->folder(), [guard = QPointer<QObject>(this), document = this, store = store_, write = *write,
                           save = std::move(save), inFlight = markdownInFlight_, failing = markdownFailing_,
                           generation = storeGeneration_, lesson = folderName_]() mutable {
            TranscriptMarkdown::Snapshot markdown;
            {
                std::lock_guard lock(save->mutex);
                save->begun = true;
                markdown = std::move(save->markdown);
            }
            std::optional<QString> failure;
            try {
                write.run(markdown);
            } catch (...) {
                failure = failureText(std::current_exception());
            }
            --*inFlight;
            if (failure) {
                failing->store(true);
                LessonWriter::postToMain(guard, [document, text = *failure, generation, lesson] {
                    document->reportMarkdownFailure(text, generation, lesson, true);
                });
            } else if (failing->exchange(false)) {
                LessonWriter::postToMain(guard, [document, generation] { document->markdownSaved(generation); });
            }
        });
}

void LessonDocument::reportMarkdownFailure(const QString& text, quint64 generation, const QString& lesson, bool unsaved) {
    const bool open = generation == storeGeneration_;
    // Rewritten after every translation: one report per cause, not one a sentence.
    const bool again = open && std::exchange(markdownFailure_, text) == text;
    if (!again) diag("store", QStringLiteral("transcript.md 写入失败：") + text);
    if (!unsaved) return;
    QString message = QStringLiteral("Markdown 逐字稿写不进去（") + text + QStringLiteral("）");
    if (!open) {
        // A lesson left before its rewrite ran is named; nothing of it is tried again.
        host_.reportUnsaved(QStringLiteral("上一节课「") + lesson + QStringLiteral("」：") + message);
        return;
    }
    if (!again) host_.reportUnsaved(message, UnsavedContent::markdown);
    // Given again after a while (a rewrite after the next translation may come first), longer each time
    // the try itself fails.
    if (markdownRetry_.isActive()) return;
    markdownRetryMs_ = markdownRetryMs_ == 0 ? 3000 : std::min(2 * markdownRetryMs_, 60000);
    markdownRetry_.start(markdownRetryMs_);
}

void LessonDocument::markdownSaved(quint64 generation) {
    if (generation != storeGeneration_ || markdownFailure_.isEmpty()) return;
    markdownFailure_.clear();
    markdownRetry_.stop();
    markdownRetryMs_ = 0;
    diag("store", QStringLiteral("transcript.md 已写入"));
    host_.unsavedSaved(UnsavedContent::markdown);
}

void LessonDocument::storeAppend(const Chunk& chunk, bool translation) {
    if (!store_) return;
    try {
        store_->append(chunk);
    } catch (const std::exception& e) {
        const QString text = errorText(e);
        host_.showStatus(StatusMessage(QStringLiteral("逐字稿未能写入")).reason(text, QStringLiteral("：")));
        if (std::exchange(transcriptFailure_, text) != text) diag("store", QStringLiteral("transcript.jsonl 写入失败：") + text);
        if (!translation) setUnsavedChunk(chunk.id, true);
        const int unsaved = unsavedChunkCount();
        const QString message = unsaved == 0
                                    ? QString(QStringLiteral("逐字稿的译文写不进去（") + text + QStringLiteral("）"))
                                    : QString(QStringLiteral("逐字稿写不进去（") + text + QStringLiteral("），已有 ") +
                                              QString::number(unsaved) + QStringLiteral(" 句没保存"));
        host_.reportUnsaved(message);
        return;
    }
    // A sentence whose first line failed is saved by its translated line.
    setUnsavedChunk(chunk.id, false);
}

void LessonDocument::setUnsavedChunk(const QUuid& id, bool unsaved) {
    const qsizetype before = unsavedChunkIDs_.size();
    if (unsaved)
        unsavedChunkIDs_.insert(id);
    else
        unsavedChunkIDs_.remove(id);
    if (unsavedChunkIDs_.size() != before) Q_EMIT unsavedChunkCountChanged();
}

void LessonDocument::prepareDecodedCopies() {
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

void LessonDocument::repairRecordingIndex() {
    LessonStore& store = *store_;
    // `index` < 0: a segment no line names yet.
    auto repair = [&](std::ptrdiff_t index, const RecordingSegment& repaired) {
        // A lesson put read-only by a failed upgrade writes nothing, not even this line.
        if (!readOnly_) {
            try {
                store.appendLog(repaired, kRecording);
                if (index < 0)
                    recording_.push_back(repaired);
                else
                    recording_[std::size_t(index)] = repaired;
                Q_EMIT recordingChanged();
            } catch (const std::exception&) {
                // The segment stays as it was; the next opening tries again.
            }
        }
        diag("recording", QStringLiteral("恢复 ") + repaired.fileName + QLatin1Char(' ') +
                              QString::number(repaired.durationSec, 'f', 1) + QStringLiteral("s（上次未正常结束）"));
    };
    for (const OpenSegmentRepair& r : openSegmentRepairs(store.folder(), recording_))
        repair(std::ptrdiff_t(r.index), r.segment);
    // After the open segments: a successor follows only a predecessor whose length is now known.
    for (const RecordingSegment& found : unindexedSuccessors(store.folder(), recording_)) repair(-1, found);
}

} // namespace pelmor
