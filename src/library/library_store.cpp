#include "library/library_store.h"

#include "records/codec.h"
#include "records/diag.h"
#include "records/entry_name.h"
#include "records/file_io.h"
#include "records/ids.h"
#include "records/lesson_store.h"
#include "records/serial_queue.h"
#include "records/text.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmor {

using fileio::FileHandle;

namespace {

// The error of a failed system call: "<verb><file name> 失败：<system message>" with its errno.
Error posixError(int err, const QString& verb, const QString& fileName) {
    return Error::posix(err, verb + fileName + QStringLiteral(" 失败：") + fileio::errnoText(err));
}

QString historyFailureText(LibraryStore::HistoryFailure::Kind kind) {
    switch (kind) {
    case LibraryStore::HistoryFailure::Kind::emptyName: return QStringLiteral("请输入文件夹名称。");
    case LibraryStore::HistoryFailure::Kind::folderGone: return QStringLiteral("这个文件夹已被删除，请刷新后重试。");
    case LibraryStore::HistoryFailure::Kind::lessonGone: return QStringLiteral("这节课已被移动或删除，请刷新后重试。");
    }
    return {};
}

bool isSpaceOrPunctuation(char32_t c) { return isWhitespaceOrNewline(c) || isPunctuation(c); }

// The first live entry holding this word for this sentence of this lesson.
const VocabEntry* findEntry(const std::vector<VocabEntry>& vocab, const QString& word, const QString& lesson,
                            const QUuid& chunkID) {
    const auto it = std::find_if(vocab.begin(), vocab.end(), [&](const VocabEntry& e) {
        return e.word == word && e.lesson == lesson && e.chunkID == chunkID;
    });
    return it == vocab.end() ? nullptr : &*it;
}

// A re-read that takes in more than this is done on the vocabulary's thread by a window's store.
constexpr qint64 inlineReadLimit = qint64(1) << 20;

// Where the vocabulary of a window's store is read. Never destroyed: a read still running at exit
// must not hold up quitting.
SerialQueue& vocabularyQueue() {
    static SerialQueue* queue = new SerialQueue("pelmor.vocab");
    return *queue;
}

// The text of a log's read failure, and whether it was refused for its size.
struct LogFailure {
    QString text;
    bool tooLarge = false;
};

// The whole log with the lesson logs' bound; a missing log is empty.
QByteArray boundedRead(const QString& path, std::optional<LogFailure>& failure) {
    failure.reset();
    try {
        return LessonStore::readIfExists(path).value_or(QByteArray());
    } catch (const LessonStore::ReadError& e) {
        failure = LogFailure{e.description(), e.tooLarge()};
        return {};
    }
}

} // namespace

VocabularyNotifier::VocabularyNotifier() { setObjectName(LibraryStore::vocabularyChangedName); }

VocabularyNotifier& VocabularyNotifier::instance() {
    static VocabularyNotifier notifier;
    return notifier;
}

LibraryStore::HistoryFailure::HistoryFailure(Kind kind)
    : Error(QStringLiteral("LibraryStore.HistoryFailure"), int(kind) + 1, historyFailureText(kind)), kind_(kind) {}

LibraryStore::LibraryStore(const QString& root, FirstRead firstRead, QObject* parent)
    : QObject(parent), root_(root), standardRoot_(standardizedRoot(root)), background_(firstRead == FirstRead::background) {
    if (background_) startBackgroundRead();
    reload();
    connect(&VocabularyNotifier::instance(), &VocabularyNotifier::vocabularyChanged, this,
            &LibraryStore::vocabularyChangedOn);
}

QString LibraryStore::standardizedRoot(const QString& root) {
    return QDir::cleanPath(QFileInfo(root).absoluteFilePath());
}

QString LibraryStore::logPath(QLatin1StringView name) const { return standardRoot_ + QLatin1Char('/') + name; }

QString LibraryStore::normalizedWord(const QString& word) {
    QString text = rootLower(word);
    text.replace(QChar(0x2019), QLatin1Char('\''));
    return trimmedBy(text, isSpaceOrPunctuation);
}

QStringList LibraryStore::logProblems() const {
    QStringList out;
    for (const auto* p : {&foldersProblem_, &vocabLog_.problem})
        if (*p) out.append(**p);
    return out;
}

void LibraryStore::noteProblem(const std::optional<QString>& problem, std::optional<QString>& kept) {
    if (problem && problem != kept) diag("library", QStringLiteral("读不出 ") + *problem + QStringLiteral("，当作空的"));
    kept = problem;
}

void LibraryStore::VocabLog::countWords(std::size_t record, int by) {
    for (const QString& w : words[record]) {
        int& n = wordCounts[w];
        n += by;
        if (n == by && by > 0) wordSet.insert(w);
        if (n <= 0) wordCounts.remove(w), wordSet.remove(w);
    }
}

bool LibraryStore::VocabLog::take(QByteArrayView bytes, bool published) {
    bool changed = false;
    const auto liveAt = [&](const QUuid& id) {
        return int(std::find_if(live.begin(), live.end(), [&](const VocabEntry& e) { return e.id == id; }) - live.begin());
    };
    forEachLine(bytes, [&](QByteArrayView line) {
        auto record = decodeLine<VocabEntry>(line);
        if (!record) return;
        std::array<QString, 2> normal{normalizedWord(record->word), normalizedWord(record->lemma)};
        const auto it = position.constFind(record->id);
        if (it == position.constEnd()) {
            const std::size_t r = records.size();
            position.insert(record->id, r);
            records.push_back(std::move(*record));
            words.push_back(std::move(normal));
            if (published && !records[r].deleted) {
                // The newest record is the last live one.
                live.push_back(records[r]);
                ordering.inserted(live, int(live.size()) - 1);
                countWords(r, 1);
                changed = true;
            }
            return;
        }
        const std::size_t r = *it;
        const VocabEntry before = records[r];
        records[r] = std::move(*record);
        const VocabEntry& now = records[r];
        if (published && !before.deleted) {
            const int at = liveAt(now.id);
            countWords(r, -1);
            if (now.deleted) {
                live.erase(live.begin() + at);
                ordering.erased(at);
                changed = true;
            } else if (!(now == before)) {
                // The same place in the list, wherever it now sorts.
                ordering.erased(at);
                live[std::size_t(at)] = now;
                ordering.inserted(live, at);
                changed = true;
            }
        }
        words[r] = std::move(normal);
        if (published && !now.deleted) {
            if (before.deleted) {
                // Back to life at the place of its first line.
                const int at = int(std::count_if(records.begin(), records.begin() + qsizetype(r),
                                                 [](const VocabEntry& e) { return !e.deleted; }));
                live.insert(live.begin() + at, now);
                ordering.inserted(live, at);
                changed = true;
            }
            countWords(r, 1);
        }
    });
    return changed;
}

void LibraryStore::VocabLog::resolve() {
    live.clear();
    wordCounts.clear();
    wordSet.clear();
    for (std::size_t r = 0; r < records.size(); ++r)
        if (!records[r].deleted) {
            live.push_back(records[r]);
            countWords(r, 1);
        }
    ordering.rebuild(live);
}

LibraryStore::VocabLog LibraryStore::readVocabLog(const QString& path) {
    VocabLog log;
    struct stat st {};
    if (::lstat(fileio::nativePath(path).constData(), &st) == 0) {
        log.device = quint64(st.st_dev);
        log.inode = quint64(st.st_ino);
    }
    std::optional<LogFailure> failure;
    const QByteArray bytes = boundedRead(path, failure);
    if (failure) {
        log.problem = failure->text;
        log.tooLarge = failure->tooLarge;
        return log;
    }
    log.take(bytes, false);
    log.consumed = bytes.lastIndexOf('\n') + 1;
    log.resolve();
    return log;
}

QByteArray LibraryStore::readLog(QLatin1StringView name, std::optional<QString>& problem, bool& tooLarge) const {
    std::optional<LogFailure> failure;
    QByteArray bytes = boundedRead(logPath(name), failure);
    tooLarge = failure && failure->tooLarge;
    noteProblem(failure ? std::optional<QString>(failure->text) : std::nullopt, problem);
    return bytes;
}

void LibraryStore::setState(LibraryState state) {
    if (state == state_) return;
    state_ = std::move(state);
    Q_EMIT stateChanged();
}

void LibraryStore::setVocabLog(VocabLog log) {
    noteProblem(log.problem, vocabProblem_);
    const bool changed = log.live != vocabLog_.live || log.problem != vocabLog_.problem;
    vocabLog_ = std::move(log);
    if (changed) Q_EMIT vocabChanged();
}

void LibraryStore::startBackgroundRead() {
    loading_ = true;
    const quint64 generation = ++readGeneration_;
    QPointer<LibraryStore> target(this);
    vocabularyQueue().async([path = logPath(vocabLogName), generation, target] {
        auto log = std::make_shared<VocabLog>(readVocabLog(path));
        auto* app = QCoreApplication::instance();
        if (!app) return;
        // Back on the main thread, where the store may be gone or have read the log itself meanwhile.
        QMetaObject::invokeMethod(
            app,
            [target, generation, log] {
                if (!target || target->readGeneration_ != generation || !target->loading_) return;
                target->loading_ = false;
                target->setVocabLog(std::move(*log));
            },
            Qt::QueuedConnection);
    });
}

void LibraryStore::finishFirstRead() {
    if (!loading_) return;
    ++readGeneration_;
    loading_ = false;
    setVocabLog(readVocabLog(logPath(vocabLogName)));
}

void LibraryStore::reloadVocab() {
    if (loading_) return; // the read under way takes in everything up to its start, and vocabChanged follows
    const QString path = logPath(vocabLogName);
    struct stat st {};
    if (::lstat(fileio::nativePath(path).constData(), &st) != 0) {
        // Gone (or not reachable): read as before, which says why.
        setVocabLog(readVocabLog(path));
        return;
    }
    const bool sameFile = quint64(st.st_dev) == vocabLog_.device && quint64(st.st_ino) == vocabLog_.inode;
    const qint64 size = st.st_size;
    if (sameFile && !vocabLog_.problem && S_ISREG(st.st_mode) && size >= vocabLog_.consumed &&
        size <= LessonStore::fileLimit && size - vocabLog_.consumed <= inlineReadLimit) {
        if (size == vocabLog_.consumed) return;
        // Only the lines appended since the last read.
        int err = 0;
        FileHandle handle = fileio::openForReading(path, fileio::Links::refuse, &err);
        if (handle.isOpen()) {
            QByteArray tail(size - vocabLog_.consumed, Qt::Uninitialized);
            const ssize_t n = ::pread(handle.fd(), tail.data(), size_t(tail.size()), off_t(vocabLog_.consumed));
            if (n >= 0) {
                tail.truncate(qsizetype(n));
                tail.truncate(tail.lastIndexOf('\n') + 1);
                const bool changed = vocabLog_.take(tail, true);
                vocabLog_.consumed += tail.size();
                if (changed) Q_EMIT vocabChanged();
                return;
            }
        }
    }
    // Replaced, shrunk, refused before or grown by much: read it whole again.
    if (background_ && S_ISREG(st.st_mode) && size > inlineReadLimit && size <= LessonStore::fileLimit)
        startBackgroundRead();
    else
        setVocabLog(readVocabLog(path));
}

void LibraryStore::reload() {
    setState(LibraryState::replay(decodeLines<FolderOp>(readLog(foldersLogName, foldersProblem_, foldersTooLarge_))));
    reloadVocab();
}

void LibraryStore::vocabularyChangedOn(const QString& root) {
    if (standardizedRoot(root) == standardRoot_) reloadVocab();
}

bool LibraryStore::appendLine(const QByteArray& line, QLatin1StringView logName,
                              const std::function<bool()>& stillWanted) {
    fileio::makeDirectories(standardRoot_);
    const QString log = logPath(logName);
    // A log too large to have been read is left as it is: what is added to it would never show.
    const bool tooLarge = logName == foldersLogName ? foldersTooLarge_ : vocabLog_.tooLarge;
    if (tooLarge) {
        const std::optional<QString>& problem = logName == foldersLogName ? foldersProblem_ : vocabLog_.problem;
        throw Error(QStringLiteral("LibraryStore"), 1, QStringLiteral("读不出 ") + problem.value_or(logName) + QStringLiteral("，没有写入"));
    }

    int err = 0;
    FileHandle lock = fileio::openLockFile(logPath(lockFileName), &err);
    if (!lock.isOpen()) throw posixError(err, QStringLiteral("打开 "), lockFileName);
    if ((err = fileio::lockExclusive(lock.fd(), true))) throw posixError(err, QStringLiteral("锁定 "), lockFileName);
    if (stillWanted && !stillWanted()) return false;

    FileHandle handle = fileio::openAppendOnly(log, &err);
    if (!handle.isOpen()) throw posixError(err, QStringLiteral("打开 "), logName);
    if (fileio::fenceHalfLine(log, handle.fd(), &err))
        diag("library", logName + QStringLiteral(" 末尾有半行（上次未正常结束），已隔开"));
    else if (err)
        throw posixError(err, QStringLiteral("写入 "), logName);
    if ((err = fileio::appendSyncedLine(handle.fd(), line))) throw posixError(err, QStringLiteral("写入 "), logName);
    return true; // the handle closes first, then the lock file, which releases the lock
}

void LibraryStore::append(const FolderOp& op) {
    appendLine(encodeLogLine(op) + '\n', foldersLogName);
    setState(LibraryState::replay(decodeLines<FolderOp>(readLog(foldersLogName, foldersProblem_, foldersTooLarge_))));
}

void LibraryStore::append(const VocabEntry& entry) { appendVocab(entry, {}); }

bool LibraryStore::appendVocab(const VocabEntry& entry, const std::function<bool()>& stillWanted) {
    finishFirstRead();
    const bool appended = appendLine(encodeLogLine(entry) + '\n', vocabLogName, stillWanted);
    reloadVocab();
    Q_EMIT VocabularyNotifier::instance().vocabularyChanged(root_);
    return appended;
}

// ---- history operations

QStringList LibraryStore::historyLessons() const {
    const QDir dir(standardRoot_);
    // Read here rather than through QDir, which leaves out every name that is not UTF-8.
    QStringList names;
    if (DIR* entries = ::opendir(fileio::nativePath(standardRoot_).constData())) {
        while (const dirent* entry = ::readdir(entries)) {
            if (entry->d_name[0] == '.') continue;
            struct stat st {};
            if (::fstatat(::dirfd(entries), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                names.append(fileio::entryName(entry->d_name));
        }
        ::closedir(entries);
    }
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a > b; });
    QStringList out;
    out.reserve(names.size());
    for (const QString& name : names) out.append(dir.filePath(name));
    return out;
}

QUuid LibraryStore::createHistoryFolder(const QString& name) {
    const QString trimmed = trimWhitespace(name);
    if (trimmed.isEmpty()) throw HistoryFailure(HistoryFailure::Kind::emptyName);
    const QUuid id = QUuid::createUuid();
    append(FolderOp{FolderOp::Kind::create, id, trimmed, std::nullopt, QDateTime::currentDateTimeUtc()});
    return id;
}

void LibraryStore::renameHistoryFolder(const QUuid& folderID, const QString& name) {
    const QString trimmed = trimWhitespace(name);
    if (trimmed.isEmpty()) throw HistoryFailure(HistoryFailure::Kind::emptyName);
    reload();
    if (!state_.folder(folderID)) throw HistoryFailure(HistoryFailure::Kind::folderGone);
    append(FolderOp{FolderOp::Kind::rename, folderID, trimmed, std::nullopt, QDateTime::currentDateTimeUtc()});
}

void LibraryStore::assignHistoryLesson(const QString& lesson, const std::optional<QUuid>& folderID) {
    reload();
    const QStringList lessons = historyLessons();
    const bool exists = std::any_of(lessons.begin(), lessons.end(),
                                    [&](const QString& path) { return QFileInfo(path).fileName() == lesson; });
    if (!exists) throw HistoryFailure(HistoryFailure::Kind::lessonGone);
    if (folderID && !state_.folder(*folderID)) throw HistoryFailure(HistoryFailure::Kind::folderGone);
    const FolderOp::Kind kind = folderID ? FolderOp::Kind::assign : FolderOp::Kind::unassign;
    append(FolderOp{kind, folderID, std::nullopt, lesson, QDateTime::currentDateTimeUtc()});
}

// ---- vocabulary

VocabEntry LibraryStore::addVocabulary(const WordLookupResult& result, const QString& lesson, const Chunk& chunk) {
    if (lesson.isEmpty()) throw Error(QStringLiteral("VocabBook"), 1, QStringLiteral("请先打开课程。"));
    finishFirstRead();
    reload();
    if (const VocabEntry* existing = findEntry(vocab(), result.word, lesson, chunk.id)) return *existing;

    VocabEntry entry;
    entry.id = QUuid::createUuid();
    entry.word = result.word;
    entry.lemma = result.lemma;
    entry.definition = graphemePrefix(result.definition, 300);
    entry.source = result.source;
    entry.lesson = lesson;
    entry.chunkID = chunk.id;
    entry.sentence = chunk.en;
    entry.addedAt = wholeSeconds(QDateTime::currentDateTimeUtc()); // as the line reads back

    // Another process may have added the same word since the reload: look again under the lock.
    std::optional<VocabEntry> added;
    const bool appended = appendVocab(entry, [&] {
        reloadVocab();
        if (const VocabEntry* other = findEntry(vocab(), result.word, lesson, chunk.id)) added = *other;
        return !added;
    });
    return appended ? entry : *added;
}

void LibraryStore::removeVocabulary(const VocabEntry& entry) {
    finishFirstRead();
    reload();
    const auto it = std::find_if(vocab().begin(), vocab().end(), [&](const VocabEntry& e) { return e.id == entry.id; });
    if (it == vocab().end()) return;
    VocabEntry removed = *it;
    removed.deleted = true;
    append(removed);
}

} // namespace pelmor
