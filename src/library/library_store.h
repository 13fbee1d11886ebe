#pragma once
// The one reader and writer of the library-wide logs "folders.jsonl" and "vocab.jsonl" in the library
// root. Every append, from any store of any process, holds the blocking lock on ".library.lock" while
// it fences a half line, writes one line and synchronises it; the store then takes in what was
// appended. A vocabulary append is announced to every store of the process on the same root.
// Both logs are read in pieces, with the lesson logs' bounds on one record and a size bound of their
// own; a log not read, or read without some of its lines, keeps its reason. Each log is read whole once
// (on a thread of its own for a window's store); after that a re-read takes in only the lines appended
// since, unless the file was replaced, shrank or grew by much, when it is read whole again.
// Main thread only; holds no file or lock between calls.
#include "library/library_records.h"
#include "library/vocab_sections.h"
#include "library/word_result.h"
#include "records/chunk.h"
#include "records/error.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace pelmor {

// The process-wide "PelmorVocabularyChanged" notification: its argument is the root of the store
// that appended.
class VocabularyNotifier : public QObject {
    Q_OBJECT
public:
    static VocabularyNotifier& instance();

Q_SIGNALS:
    void vocabularyChanged(const QString& root);

private:
    VocabularyNotifier();
};

class LibraryStore : public QObject {
    Q_OBJECT
public:
    static constexpr QLatin1StringView foldersLogName{"folders.jsonl"};
    static constexpr QLatin1StringView vocabLogName{"vocab.jsonl"};
    static constexpr QLatin1StringView lockFileName{".library.lock"};
    static constexpr QLatin1StringView vocabularyChangedName{"PelmorVocabularyChanged"};

    // The failures of the history operations; the description is the text shown to the user.
    class HistoryFailure : public Error {
    public:
        enum class Kind { emptyName, folderGone, lessonGone };
        explicit HistoryFailure(Kind kind);
        Kind kind() const { return kind_; }

    private:
        Kind kind_;
    };

    // The largest library log that is read. Both logs grow only by hand: a line per word added to or
    // removed from the book, per folder made, renamed or deleted and per lesson filed. A word's line
    // holds a lecture sentence and a definition of at most 300 characters, usually under 500 bytes:
    // 64 MiB is over 130,000 of them, every word of an educated native speaker's vocabulary (about
    // 30,000) added and removed twice over. What the store builds from a log is about three times its
    // bytes, so that a log at the bound stays within 200 MB.
    static constexpr qint64 logLimit = qint64(64) << 20;

    // How each log is read the first time: before the constructor returns, or on a thread of its own
    // while state() and vocab() stay empty until it lands (stateChanged and vocabChanged then say so).
    enum class FirstRead { now, background };

    // Reads the logs and follows vocabulary changes of stores on the same root.
    explicit LibraryStore(const QString& root, QObject* parent = nullptr) : LibraryStore(root, FirstRead::now, parent) {}
    LibraryStore(const QString& root, FirstRead firstRead, QObject* parent = nullptr);

    const QString& root() const { return root_; }
    const LibraryState& state() const { return folderLog_.replay.state(); }
    const std::vector<VocabEntry>& vocab() const { return vocabLog_.live; }
    // Both orders of the book over vocab(), as positions into it; changes together with vocab().
    const VocabOrdering& vocabOrdering() const { return vocabLog_.ordering; }
    // The normalised word and lemma of every live entry; changes together with vocab().
    const QSet<QString>& vocabularyWords() const { return vocabLog_.wordSet; }

    // Takes in what changed in both logs since they were read; a missing or unreadable log reads as
    // empty. Never fails.
    void reload();
    // False while a whole read of the log runs in the background.
    bool vocabularyLoaded() const { return !vocabLoading_; }
    bool foldersLoaded() const { return !foldersLoading_; }
    // Why a log was not read, or read without some of its lines ("vocab.jsonl（…）"), as of the last read.
    const std::optional<QString>& vocabularyProblem() const { return vocabLog_.reading.problem; }
    const std::optional<QString>& foldersProblem() const { return folderLog_.reading.problem; }
    // Both, folders first.
    QStringList logProblems() const;
    // Whether folders can be made: the folder log was not refused for its size.
    bool foldersWritable() const { return !folderLog_.reading.tooLarge; }

    // Appends one record under the library lock and takes in what was appended. Throws the append's
    // Error (also for a log too large to read, or one the line would make so); the published state
    // stays as it was on failure.
    void append(const FolderOp& op);
    // The same for the vocabulary, which then announces the change to every store of the process.
    void append(const VocabEntry& entry);

    // ---- history operations

    // The lesson folders directly under the root (not hidden, not symbolic links), newest name first.
    // A name that is not UTF-8 is listed too, its undecodable bytes as lone surrogates
    // (fileio::entryName): shown with replacement characters, it is never taken for a real folder
    // whose name holds them, and opening it says why it cannot be opened instead of the lesson
    // silently missing from the list.
    QStringList historyLessons() const;
    // Appends a "create" record for the trimmed name and returns the new folder's id. Refused once
    // FolderReplay::maxFolders folders are there.
    QUuid createHistoryFolder(const QString& name);
    // Appends a "rename" record after checking that the folder still exists.
    void renameHistoryFolder(const QUuid& folderID, const QString& name);
    // Files the lesson (by folder name) into the folder, or takes it out of every folder without one.
    void assignHistoryLesson(const QString& lesson, const std::optional<QUuid>& folderID);

    // ---- vocabulary

    // Adds the looked-up word for this sentence of this lesson, or returns the entry that already
    // holds the same word, lesson and sentence. Throws the "VocabBook" error without a lesson, and
    // while the vocabulary is being read whole (the entry may be there already).
    VocabEntry addVocabulary(const WordLookupResult& result, const QString& lesson, const Chunk& chunk);
    // Appends the entry again as deleted; an entry no longer live is left alone.
    void removeVocabulary(const VocabEntry& entry);

    // How vocabulary words are compared: lower-cased, "’" as "'", trimmed of white space, line
    // breaks and punctuation at both ends.
    static QString normalizedWord(const QString& word);
    // The standardised form of a root path, as roots are compared.
    static QString standardizedRoot(const QString& root);

Q_SIGNALS:
    // The folder state or its problem changed, or a whole read of the folder log landed.
    void stateChanged();
    // The vocabulary or its problem changed, or a whole read of the vocabulary log landed.
    void vocabChanged();

private:
    // How far a log was read and what the reading found, as one read from its start would have.
    struct LogReading {
        qint64 consumed = 0; // bytes up to the last complete line taken in
        qint64 seen = 0;     // bytes read, a half line after the last complete one included
        quint64 device = 0, inode = 0;
        qint64 lines = 0;     // complete lines that are not blank
        qint64 records = 0;   // of them, the lines that decoded
        qint64 oversized = 0; // lines and records past the record bounds, left out
        qint64 leftOut = 0;   // records decoded but left out for another bound (folders past maxFolders)
        std::optional<QString> failure; // why the log was not read at all
        bool tooLarge = false;
        std::optional<QString> problem; // what the user is told, from the above
        void judge(QLatin1StringView name);
    };
    struct FolderLog {
        LogReading reading;
        FolderReplay replay;
        bool take(QByteArrayView line, bool complete); // whether the state changed
    };
    // The vocabulary as read so far: one record per id, at its first line with its last line's content;
    // and what is published of it: the live records in that order, their orders and their words.
    struct VocabLog {
        LogReading reading;
        // Each id at its first line, and whether its last line deletes it; the content of its last line
        // is in `live` (or, during a whole read, in lastContent_ until resolve()).
        struct Record {
            bool deleted = false;
        };
        std::vector<Record> records;
        std::vector<std::array<QString, 2>> words; // each record's normalised word and lemma
        QHash<QUuid, std::size_t> position;

        std::vector<VocabEntry> live;
        VocabOrdering ordering;
        QHash<QString, int> wordCounts; // of the live records' normalised words and lemmas
        QSet<QString> wordSet;          // its keys
        QSet<QString> shared;           // the lessons' and sources' texts, each held once

        // Takes in one line. Without `published`, only the records change (resolve() follows); with it,
        // the published part follows, and the answer is whether it changed.
        bool take(QByteArrayView line, bool complete, bool published);
        void resolve(); // the published part, from the records
    private:
        std::vector<VocabEntry> lastContent_; // parallel to records during a whole read
        void share(VocabEntry& entry);
        void countWords(std::size_t record, int by);
    };
    // A whole log read from its start.
    static FolderLog readFolderLog(const QString& path);
    static VocabLog readVocabLog(const QString& path);

    QString logPath(QLatin1StringView name) const;
    // The append protocol. `stillWanted`, when given, runs while the lock is held and before anything is
    // written; returning false appends nothing. Returns whether the line was appended.
    bool appendLine(const QByteArray& line, QLatin1StringView logName,
                    const std::function<bool()>& stillWanted = {});
    // Appends a vocabulary line (see appendLine), takes it in and announces the change.
    bool appendVocab(const VocabEntry& entry, const std::function<bool()>& stillWanted);
    // Publishes a whole read; `landed` announces it even when nothing changed (a background read ended).
    void setFolderLog(FolderLog log, bool landed = false);
    void setVocabLog(VocabLog log, bool landed = false);
    // What changed in a log since it was read: the lines appended, here when they are few, else the whole
    // log again (on the logs' thread for a window's store).
    void refreshFolders();
    void refreshVocab();
    void startFolderRead();
    void startVocabRead();
    void vocabularyChangedOn(const QString& root);

    const QString root_;
    const QString standardRoot_;
    const bool background_;
    FolderLog folderLog_;
    VocabLog vocabLog_;
    bool foldersLoading_ = false, vocabLoading_ = false;
    quint64 foldersGeneration_ = 0, vocabGeneration_ = 0;
};

} // namespace pelmor
