#pragma once
// The one owner of an open lesson folder: the folder's single-writer lock, the read-only fallback,
// the append-only JSON Lines logs synchronised line by line, the Markdown transcript and the
// snapshot write. Used by one thread at a time (an opening may make and read it on a thread of its own
// and hand it to the main thread), except that a snapshot or Markdown write begun on that thread may
// run on another (CanvasWrite, MarkdownWrite, on the lesson writer, whose job holds the store and may
// be the one to let it go); one instance per opened lesson.
#include "canvas_records.h"
#include "chunk.h"
#include "codec.h"
#include "error.h"
#include "file_io.h"
#include "timeline.h"
#include "transcript_markdown.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace pelmor {

class Settings;

class LessonStore final {
public:
    // Whether one log line decodes as its record. Records that live outside this library
    // (board operations) reach the readability check through such a function.
    using LineDecodes = bool (*)(QByteArrayView line);

    // The write gate's refusal: the lesson is not open for writing.
    class Failure : public Error {
    public:
        explicit Failure(const QString& reason);
        const QString& reason() const { return reason_; }

    private:
        QString reason_;
    };

    // A lesson file exists but cannot be read.
    class ReadError : public Error {
    public:
        ReadError(const QString& name, const QString& why, bool tooLarge = false);
        const QString& name() const { return name_; }
        const QString& why() const { return why_; }
        // The file is larger than the cap of its name (limitOf) and was not read.
        bool tooLarge() const { return tooLarge_; }

    private:
        QString name_;
        QString why_;
        bool tooLarge_;
    };

    struct FileStatus {
        bool exists = false;
        std::optional<QString> error;
        bool operator==(const FileStatus&) const = default;
    };

    // The files the readability check examines, in order.
    static const std::array<QLatin1StringView, 9> lessonFiles;

    // The largest lesson file that is read, and the largest snapshot. A file is read whole and what the
    // windows build from it takes several times its size, so these caps bound the memory of an opening
    // (a lesson at the caps stays under 200 MB above an idle window) besides what a lesson holds. Speech
    // is the largest part: a sentence's line with its word timings is about 1.2 KiB (18 words), and
    // each sentence is written twice (heard, then translated), so the transcript of the most sentences a
    // lesson holds (record_bounds::sentences) is about 47 MiB; its cap leaves room for sentences a third
    // longer. The other logs grow with what a person does by hand, far slower. The snapshot holds each
    // sentence once, as a point of about 630 bytes (18 words, translated), without its word timings:
    // about 12 MiB for the most sentences; with the points made by hand (record_bounds::handPoints) and
    // the most cards, about 16 MiB, or 18 MiB for sentences of 25 words. Its cap leaves room above that,
    // and the snapshot writer never writes past it. Anything larger was not written by this program
    // and is refused without being read.
    static constexpr qint64 fileLimit = qint64(32) << 20;
    static constexpr qint64 transcriptFileLimit = qint64(64) << 20;
    static constexpr qint64 canvasFileLimit = qint64(24) << 20;
    // The cap of the lesson file of this name: canvasFileLimit for "canvas.json", transcriptFileLimit
    // for "transcript.jsonl", else fileLimit.
    static qint64 limitOf(QStringView fileName);
    // The longest line of the log of this name that is parsed: record_bounds::boardLogLine for
    // "board.jsonl", record_bounds::editLogLine for "edits.jsonl", else record_bounds::logLine.
    static qsizetype lineLimitOf(QStringView fileName);
    // The bytes the check at opening keeps for the loads that follow, over all files of a lesson. A
    // lesson's logs together are a few MiB and are read once; past this, a file's bytes are let go
    // after the check and read again by its load, so that one lesson never holds every file at once.
    static constexpr qint64 openingBudget = qint64(32) << 20;

    // Names the program writes that are links: symbolic links (never followed) and regular files with
    // a second name elsewhere (a hard link, which a write would carry to that other name).
    struct LinkedNames {
        QStringList symbolic;
        QStringList hard;
        QStringList special; // FIFOs, sockets and devices: reading one may wait for ever, writing reaches whatever it is
        bool isEmpty() const { return symbolic.isEmpty() && hard.isEmpty() && special.isEmpty(); }
        bool operator==(const LinkedNames&) const = default;
    };

    // ---- library root and new folders

    // The library root, resolved on the first call from PELMOR_DATA_ROOT and the setting "dataRoot",
    // then kept for the life of the process (later calls ignore their argument).
    static QString root(const Settings& settings);
    // The environment value first, the setting second: the first that is not blank after trimming,
    // with a leading "~" or "~user" expanded, made absolute and standardised; else the default root.
    static QString resolveRoot(const std::optional<QString>& env, const std::optional<QString>& setting);
    // The desktop's documents folder (QStandardPaths, e.g. "~/文档") joined with "Pelmora".
    static QString defaultRoot();
    // Creates a new, empty lesson folder directly under `under` and returns its path.
    static QString newFolder(const QString& title, const QString& under,
                             const QDateTime& now = QDateTime::currentDateTime());
    // Removes a lesson folder that holds nothing but what opening a new lesson writes (its lock and
    // snapshot, each a plain file). Anything else there, a link anywhere, or the lock held by another
    // store (close the folder's own first) keeps it. True when the folder is gone.
    static bool removeUnused(const QString& folder);

    // ---- opening

    // Opens the lesson folder, creating it if needed. Throws only when the folder cannot be created;
    // a lock held elsewhere or an unreadable file makes the store read-only instead.
    // `boardOpDecodes` lets the readability check judge "board.jsonl"; without it that log is not judged.
    explicit LessonStore(const QString& folder, LineDecodes boardOpDecodes = nullptr);
    ~LessonStore();
    LessonStore(const LessonStore&) = delete;
    LessonStore& operator=(const LessonStore&) = delete;

    const QString& folder() const { return folder_; }
    bool readOnly() const { return readOnly_; }
    const QString& readOnlyReason() const { return readOnlyReason_; }
    bool holdsLock() const { return holdsLock_; }
    // The lock is held by another window or process (rather than the lock file failing to open).
    bool lockedElsewhere() const { return lockedElsewhere_; }
    int lockFD() const { return lockFD_; }
    const QStringList& unreadable() const { return unreadable_; }
    std::optional<QUuid> journalCursor() const;
    // The owner may put the lesson read-only with its own reason: from then on log, transcript and
    // Markdown writes are refused with that reason, and snapshot writes are skipped quietly.
    void setReadOnly(bool readOnly, const QString& reason);

    // The problem messages of a folder; empty when every lesson file is readable. A lesson file that
    // is a symbolic link is not read and counts as unreadable, and so does a link (symbolic or hard) at
    // any other name the program writes in the folder, and a file larger than its cap (limitOf).
    static QStringList readProblems(const QString& folder, LineDecodes boardOpDecodes = nullptr);
    // Whether `name` is the temporary file of a replacement of a lesson file the store writes whole
    // ("canvas.json", "transcript.md", a snapshot backup, and "board.jsonl" or "edits.jsonl" cut to what
    // keeps their meaning at their cap), which a write cut short leaves behind.
    static bool staleTemporary(QStringView name);
    // Whether the program writes an entry of this name in a lesson folder: the lock, the logs and the
    // snapshot, the Markdown transcript, recording segments, snapshot backups, the deck, its import
    // staging and the temporary files of replacements.
    static bool writtenName(QStringView name);
    // The entries of the folder, and of its page-image folder ("deck-thumbs/<name>"), that are links
    // at a name the program writes, each list sorted.
    static LinkedNames linkedNames(const QString& folder);
    // The problem message of a lesson file holding records past record_bounds.
    static QString oversizedMessage(const QString& name);
    // Status of a path without following a final symbolic link.
    static FileStatus fileExists(const QString& path);
    // The whole file, or nothing when it does not exist. A file larger than the cap of its name
    // (limitOf) is not read. Throws ReadError.
    static std::optional<QByteArray> readIfExists(const QString& path);
    // Why a lesson file's bytes are too many to build anything from (record_bounds::sentences for
    // "transcript.jsonl": more lines than its sentences written twice), in words for the user; nothing
    // when within the bounds.
    static std::optional<QString> pastBounds(const QString& fileName, QByteArrayView bytes);
    // The complete (line-feed terminated), non-blank lines of file bytes.
    static QList<QByteArray> completeLines(QByteArrayView bytes);
    // A lesson file replaced from outside the store (the snapshot upgrade): its next load reads it anew
    // instead of handing out what the check at opening read.
    void fileReplaced(const QString& name);
    // The snapshot's schema version as read at opening; none when there was no decodable snapshot
    // then (or it was replaced since).
    std::optional<std::int64_t> openedSchemaVersion() const;
    // Records one problem and puts the lesson read-only.
    void markUnreadable(const QString& message);
    // Records that a lesson file holds records past record_bounds, and puts the lesson read-only.
    void markOversized(const QString& name);
    // The lesson files that hold records past record_bounds.
    const QStringList& oversized() const { return oversized_; }
    // The lesson files not read for holding more than record_bounds allows, each as name + "：" + how much.
    const QStringList& overfull() const { return overfull_; }

    // ---- logs

    // Appends one record to a log with sorted keys, synchronised before returning.
    template <typename T>
    void appendLog(const T& record, const QString& name) {
        requireLogWriter();
        QByteArray line = encodeLogLine(record);
        line.append('\n');
        appendLine(name, line);
    }
    // One record's line that passed the write gate, appended and synchronised by run() on a thread of the
    // owner's while the store lives: it opens the log itself and touches nothing of the store, so the
    // window's thread never waits for the disk on it. One run at a time per log, in the order they were
    // begun.
    class LogAppend {
    public:
        // Throws the file's write error; the log keeps no part of the line.
        void run() const;

    private:
        friend class LessonStore;
        LogAppend(QString path, QString name, QByteArray line)
            : path_(std::move(path)), name_(std::move(name)), line_(std::move(line)) {}
        QString path_;
        QString name_;
        QByteArray line_;
    };
    // The gate of appendLog, on the store's own thread: throws Failure, or Error for a line its reader
    // would not read back.
    template <typename T>
    LogAppend beginLogAppend(const T& record, const QString& name) {
        requireLogWriter();
        QByteArray line = encodeLogLine(record);
        line.append('\n');
        return beginLineAppend(name, std::move(line));
    }
    // A log that passed the write gate, appended to or replaced whole by a thread of the owner's while
    // the store lives, as LogAppend: it opens the log itself and touches nothing of the store. The owner
    // tells the store of a replacement once it landed (logReplaced), and writes the log no other way
    // meanwhile.
    class LogWrite {
    public:
        // Appends one line, encoded and ending in its line feed, synchronised, unless the log would grow
        // past `limit` with it: then nothing is written and false comes back. Throws Error for a line its
        // reader would not read back, or the file's write error (the log keeps no part of the line).
        bool appendWithin(QByteArrayView line, qint64 limit) const;
        // Replaces the log whole with `bytes`, whole lines (a reader sees the old file or the new one). A
        // log past its cap (limitOf) is not written: throws Error, and the log stays as it was.
        void replace(QByteArrayView bytes) const;

    private:
        friend class LessonStore;
        LogWrite(QString path, QString name) : path_(std::move(path)), name_(std::move(name)) {}
        QString path_;
        QString name_;
    };
    // The write gate of a LogWrite, on the store's own thread: throws Failure.
    LogWrite beginLogWrite(const QString& name);
    // A LogWrite replaced the log: the next append opens the new file.
    void logReplaced(const QString& name);
    // Appends one transcript sentence to "transcript.jsonl".
    void append(const Chunk& chunk);
    // The cached append descriptor of a log, opened (and fenced) on first use.
    int writeHandle(const QString& name);
    // Opens a log for appending, creating it 0644, and ends a trailing half line with a line feed.
    static fileio::FileHandle openAppend(const QString& path);

    // Every decodable record of a log, in file order. Never throws.
    // A record past record_bounds is left out and puts the lesson read-only.
    template <typename T>
    std::vector<T> loadLog(const QString& name) {
        const auto bytes = readOrMark(name);
        if (!bytes) return {};
        qsizetype oversized = 0;
        std::vector<T> records = decodeLines<T>(*bytes, &oversized);
        if (oversized) markOversized(name);
        return records;
    }
    // The transcript sentences, folded by start second and English text. Never throws.
    std::vector<Chunk> loadChunks();
    // The fold of transcript lines: one sentence per start second and English text, at the place of
    // its first line with the content of its last.
    static std::vector<Chunk> foldChunks(std::vector<Chunk> lines);
    // The marks folded by id (first place, last content), deleted ones left out. Never throws.
    std::vector<LessonMark> loadMarks();
    // The recording segments folded by file name (first place, last content). Never throws.
    std::vector<RecordingSegment> loadRecording();
    // The canvas snapshot, or nothing when there is none or it does not decode. Never throws.
    std::optional<LessonCanvas> loadCanvas();

    // A rewrite of "transcript.md" that passed the write gate. run() builds the text and replaces the
    // file whole (a reader sees the old file or the new one), touching nothing of the store, so it may
    // run on the lesson writer while the store lives.
    class MarkdownWrite {
    public:
        // Throws the file's write error.
        void run(const TranscriptMarkdown::Snapshot& markdown) const;

    private:
        friend class LessonStore;
        explicit MarkdownWrite(QString path) : path_(std::move(path)) {}
        QString path_;
    };
    // The gate of every write but the snapshot's, on the store's own thread: throws Failure.
    MarkdownWrite beginMarkdownWrite() const;

    // Writes the snapshot with the store's journal cursor, which a given cursor replaces first.
    // Refused by the write gate; skipped quietly while the owner keeps the lesson read-only.
    void writeCanvasOrThrow(const LessonCanvas& canvas, const std::optional<QUuid>& cursor = std::nullopt);

    // What a snapshot write checks before it writes, so that no opening refuses what was written: the
    // canvas within record_bounds, its file within canvasFileLimit. Each throws Error "LessonStore" 4
    // saying why nothing was written.
    static void checkSnapshotRecords(const LessonCanvas& canvas);
    static void checkSnapshotSize(qint64 bytes);

    // A snapshot write that passed the write gate. run() checks, encodes and writes the file, and
    // touches nothing of the store but its journal cursor, so it may run on a thread of the owner's
    // while the store lives: one write at a time, in the order they were begun.
    class CanvasWrite {
    public:
        // Throws what writeCanvasOrThrow throws past the gate.
        void run(const LessonCanvas& canvas) const;

    private:
        friend class LessonStore;
        CanvasWrite(LessonStore& store, const std::optional<QUuid>& cursor) : store_(&store), cursor_(cursor) {}
        LessonStore* store_;
        std::optional<QUuid> cursor_;
    };
    // The write gate of writeCanvasOrThrow, on the store's own thread: throws Failure; none while the
    // owner keeps the lesson read-only.
    std::optional<CanvasWrite> beginCanvasWrite(const std::optional<QUuid>& cursor = std::nullopt);

    // Where a recording segment's audio lives: an external segment at its own path, any other one
    // inside the folder, but only when its name is a plain file name.
    static std::optional<QString> segmentFile(const QString& folder, const QString& fileName, bool external);
    static std::optional<QString> segmentFile(const QString& folder, const RecordingSegment& segment) {
        return segmentFile(folder, segment.fileName, segment.external);
    }

private:
    // Removes the temporary files a write cut short left (staleTemporary), at a writable opening: the
    // store holds the lock, so no write of this program is under way in the folder.
    void removeStaleTemporaries();
    // The write gate: the lock is held and every file is readable.
    void requireWriter() const;
    // The gate of every write but the snapshot's: also refused while the owner keeps it read-only.
    void requireLogWriter() const;
    QString filePath(QLatin1StringView name) const { return filePath(QString(name)); }
    QString filePath(const QString& name) const { return folder_ + QLatin1Char('/') + name; }
    void appendLine(const QString& name, QByteArrayView line);
    // What appendLine checks and forgets before its write.
    void checkLine(const QString& name, QByteArrayView line);
    LogAppend beginLineAppend(const QString& name, QByteArray line);
    // The file's bytes; an unreadable file is marked and gives nothing, like a missing one. A lesson
    // file read by the check at opening is handed out from then, not read again.
    std::optional<QByteArray> readOrMark(const QString& name);
    // The check at opening: the problems of the folder, the files it read by name, and the names of
    // the files too large to read.
    struct Examined {
        QStringList problems;
        std::map<QString, QByteArray> contents; // within openingBudget; a decoded snapshot's is left empty
        QStringList tooLarge;
        QStringList oversized; // files with lines past record_bounds::logLine or a snapshot past its bounds
        QStringList overfull;  // as overfull()
        QStringList undecodable; // whole lines or a snapshot that can never decode: damage, not a write under way
        // The snapshot decoded by the check, and its journal cursor: the file is parsed once.
        std::optional<LessonCanvas> canvas;
        std::optional<QUuid> journalCursor;
        std::vector<QUuid> repeatedCards; // cards the snapshot names again, left out of `canvas`
    };
    static Examined examine(const QString& folder, LineDecodes boardOpDecodes);
    // The problems of one log's bytes: every line undecodable (`undecodable` says so), lines past
    // record_bounds::logLine (which are not parsed; `oversized` says so).
    static QStringList logProblems(QLatin1StringView name, QByteArrayView bytes, LineDecodes decodes, bool* oversized,
                                   bool* undecodable = nullptr);

    const QString folder_;
    bool readOnly_ = false;
    QString readOnlyReason_;
    bool holdsLock_ = false;
    bool lockedElsewhere_ = false;
    int lockFD_ = -1;
    QStringList unreadable_;
    LinkedNames linked_;  // names the program writes that were links at opening
    bool folderLinked_ = false; // the folder itself is a symbolic link: nothing in it is read or written
    QStringList tooLarge_; // the lesson files too large to read
    QStringList oversized_; // the lesson files holding records past record_bounds
    QStringList overfull_;  // the lesson files holding more than record_bounds allows: not read
    QStringList undecodable_; // the lesson files whose content can never decode (damaged)
    LineDecodes boardOpDecodes_ = nullptr;
    std::map<QString, QByteArray> opened_; // lesson files read at opening and not yet loaded
    std::optional<LessonCanvas> openedCanvas_; // the snapshot decoded at opening and not yet loaded
    std::map<QString, fileio::FileHandle> logHandles_;
    mutable std::mutex cursorMutex_; // the journal cursor is also set by a CanvasWrite on another thread
    std::optional<QUuid> journalCursor_;
};

} // namespace pelmor
