#pragma once
// The one reader and writer of the library-wide logs "folders.jsonl" and "vocab.jsonl" in the library
// root. Every append, from any store of any process, holds the blocking lock on ".library.lock" while
// it fences a half line, writes one line and synchronises it; the store then re-reads the log it
// changed. A vocabulary append is announced to every store of the process on the same root.
// Both logs are read with the lesson logs' size bound: a larger one is not read and its reason is kept.
// The vocabulary log is read whole once (on a thread of its own for a window's store); after that a
// re-read takes in only the lines appended since, unless the file was replaced or shrank.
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

    // How the vocabulary log is read the first time: before the constructor returns, or on a thread
    // of its own while vocab() stays empty until it lands (vocabChanged then says so).
    enum class FirstRead { now, background };

    // Reads the logs and follows vocabulary changes of stores on the same root.
    explicit LibraryStore(const QString& root, QObject* parent = nullptr) : LibraryStore(root, FirstRead::now, parent) {}
    LibraryStore(const QString& root, FirstRead firstRead, QObject* parent = nullptr);

    const QString& root() const { return root_; }
    const LibraryState& state() const { return state_; }
    const std::vector<VocabEntry>& vocab() const { return vocabLog_.live; }
    // Both orders of the book over vocab(), as positions into it; changes together with vocab().
    const VocabOrdering& vocabOrdering() const { return vocabLog_.ordering; }
    // The normalised word and lemma of every live entry; changes together with vocab().
    const QSet<QString>& vocabularyWords() const { return vocabLog_.wordSet; }

    // Re-reads both logs; a missing or unreadable log reads as empty. Never fails.
    void reload();
    // False while the first read of the vocabulary runs in the background.
    bool vocabularyLoaded() const { return !loading_; }
    // Why a log was not read ("vocab.jsonl（…）"), one line per log, as of the last read.
    QStringList logProblems() const;
    const std::optional<QString>& vocabularyProblem() const { return vocabLog_.problem; }

    // Appends one record under the library lock and re-reads its log. Throws the append's Error;
    // the published state stays as it was on failure.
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
    // Appends a "create" record for the trimmed name and returns the new folder's id.
    QUuid createHistoryFolder(const QString& name);
    // Appends a "rename" record after checking that the folder still exists.
    void renameHistoryFolder(const QUuid& folderID, const QString& name);
    // Files the lesson (by folder name) into the folder, or takes it out of every folder without one.
    void assignHistoryLesson(const QString& lesson, const std::optional<QUuid>& folderID);

    // ---- vocabulary

    // Adds the looked-up word for this sentence of this lesson, or returns the entry that already
    // holds the same word, lesson and sentence. Throws the "VocabBook" error without a lesson.
    VocabEntry addVocabulary(const WordLookupResult& result, const QString& lesson, const Chunk& chunk);
    // Appends the entry again as deleted; an entry no longer live is left alone.
    void removeVocabulary(const VocabEntry& entry);

    // How vocabulary words are compared: lower-cased, "’" as "'", trimmed of white space, line
    // breaks and punctuation at both ends.
    static QString normalizedWord(const QString& word);
    // The standardised form of a root path, as roots are compared.
    static QString standardizedRoot(const QString& root);

Q_SIGNALS:
    void stateChanged();
    void vocabChanged();

private:
    QString logPath(QLatin1StringView name) const;
    // The append protocol. `stillWanted`, when given, runs while the lock is held and before anything is
    // written; returning false appends nothing. Returns whether the line was appended.
    bool appendLine(const QByteArray& line, QLatin1StringView logName,
                    const std::function<bool()>& stillWanted = {});
    // Appends a vocabulary line (see appendLine), re-reads the vocabulary and announces the change.
    bool appendVocab(const VocabEntry& entry, const std::function<bool()>& stillWanted);
    // The whole log, bounded as a lesson log; a log not read sets `problem` and reads as empty.
    QByteArray readLog(QLatin1StringView name, std::optional<QString>& problem, bool& tooLarge) const;
    void setState(LibraryState state);
    // The vocabulary as read so far: one record per id, at its first line with its last line's content;
    // and what is published of it: the live records in that order, their orders and their words.
    struct VocabLog {
        std::vector<VocabEntry> records;
        std::vector<std::array<QString, 2>> words; // each record's normalised word and lemma
        QHash<QUuid, std::size_t> position;
        qint64 consumed = 0; // bytes up to the last complete line taken in
        quint64 device = 0, inode = 0;
        std::optional<QString> problem;
        bool tooLarge = false;

        std::vector<VocabEntry> live;
        VocabOrdering ordering;
        QHash<QString, int> wordCounts; // of the live records' normalised words and lemmas
        QSet<QString> wordSet;          // its keys

        // Takes in the lines of `bytes` in order. Without `published`, only the records change (resolve()
        // follows); with it, the published part follows line by line, and the answer is whether it changed.
        bool take(QByteArrayView bytes, bool published);
        void resolve(); // the published part, from the records
    private:
        void countWords(std::size_t record, int by);
    };
    static VocabLog readVocabLog(const QString& path);
    void setVocabLog(VocabLog log);
    void reloadVocab();
    void startBackgroundRead();
    // The first read done, on this thread if it still runs elsewhere (its answer is then dropped).
    void finishFirstRead();
    void vocabularyChangedOn(const QString& root);
    static void noteProblem(const std::optional<QString>& problem, std::optional<QString>& kept);

    const QString root_;
    const QString standardRoot_;
    LibraryState state_;
    VocabLog vocabLog_;
    const bool background_;
    std::optional<QString> foldersProblem_;
    bool foldersTooLarge_ = false;
    std::optional<QString> vocabProblem_; // as last reported
    bool loading_ = false;
    quint64 readGeneration_ = 0;
};

} // namespace pelmor
