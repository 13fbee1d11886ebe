#include "library/library_store.h"

#include "records/codec.h"
#include "records/diag.h"
#include "records/entry_name.h"
#include "records/file_io.h"
#include "records/ids.h"
#include "records/record_bounds.h"
#include "records/background.h"
#include "records/serial_queue.h"
#include "records/text.h"

#include <QDateTime>
#include <QDir>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// Appended bytes taken in on the calling thread; past this the log is read whole again, on the logs'
// thread for a window's store. An append is one line of at most a few KiB.
constexpr qint64 inlineReadLimit = qint64(64) << 10;
// The pieces a log is read in: only these and the line being put together are held at once.
constexpr qsizetype readPiece = qsizetype(1) << 20;

// Where the logs of a window's store are read (each read bounded). Never destroyed; its thread ends with
// the application.
SerialQueue& logQueue() {
    static SerialQueue* queue = new SerialQueue("pelmor.liblogs");
    joinWithApplication(*queue);
    return *queue;
}

QString sizeText(qint64 bytes) { return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat); }

QString tooLargeText(QLatin1StringView name, qint64 size) {
    return name + QStringLiteral("（") + sizeText(size) + QStringLiteral("，远超课程库会写的大小，没有读入）");
}

QString whyNotRead(int err) {
    if (err == ELOOP) return QStringLiteral("是符号链接，不跟随");
    if (err == EINVAL) return QStringLiteral("不是普通文件，不读也不写");
    return fileio::errnoText(err);
}

bool isBlank(QByteArrayView line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// A library log opened to be read: its descriptor and what it is now, or why it is not read.
struct OpenedLog {
    FileHandle handle;
    bool missing = false;
    quint64 device = 0, inode = 0;
    qint64 size = 0;
    std::optional<QString> failure;
    bool tooLarge = false;
};

OpenedLog openLog(const QString& path, QLatin1StringView name) {
    OpenedLog log;
    int err = 0;
    log.handle = fileio::openForReading(path, fileio::Links::refuse, &err);
    struct stat st {};
    if (log.handle.isOpen() && ::fstat(log.handle.fd(), &st) != 0) err = errno, log.handle.reset();
    if (!log.handle.isOpen()) {
        // Under a root that is no folder there is no log either: the root's own problem is told elsewhere.
        if (err == ENOENT || err == ENOTDIR) log.missing = true;
        else log.failure = name + QStringLiteral("（") + whyNotRead(err) + QStringLiteral("）");
        return log;
    }
    log.device = quint64(st.st_dev);
    log.inode = quint64(st.st_ino);
    log.size = qint64(st.st_size);
    if (log.size > LibraryStore::logLimit) {
        log.failure = tooLargeText(name, log.size);
        log.tooLarge = true;
    }
    return log;
}

// Reads the log from `from` to its end in pieces and hands `line(bytes, complete)` every line within
// record_bounds::logLine: the complete ones, then what follows the last line feed. A longer line is
// never held whole; it counts in `oversized` once its line feed is read. `end` is where the last
// complete line ends, `seen` where the log ended. Returns 0 or the error number of a failed read (EFBIG:
// the log grew past LibraryStore::logLimit while it was read).
template <typename Line>
int readLines(const OpenedLog& log, qint64 from, qint64& end, qint64& seen, qint64& oversized, Line&& line) {
    const int fd = log.handle.fd();
    // No larger than the log as it was opened (a log that grows meanwhile is read in more pieces).
    QByteArray piece(qsizetype(std::clamp<qint64>(log.size - from + 1, 1, readPiece)), Qt::Uninitialized);
    QByteArray carry; // the start of a line that goes on in the next piece
    bool skipping = false;
    qint64 offset = from;
    end = from;
    for (;;) {
        ssize_t n = 0;
        do n = ::pread(fd, piece.data(), std::size_t(piece.size()), off_t(offset));
        while (n < 0 && errno == EINTR);
        if (n < 0) return errno;
        if (n == 0) break;
        if (offset + n > LibraryStore::logLimit) return EFBIG;
        const char* p = piece.constData();
        for (qsizetype start = 0; start < n;) {
            const auto* feed = static_cast<const char*>(std::memchr(p + start, '\n', std::size_t(n - start)));
            const qsizetype stop = feed ? feed - p : qsizetype(n);
            const QByteArrayView segment(p + start, stop - start);
            if (!skipping) {
                if (carry.size() + segment.size() > record_bounds::logLine) {
                    skipping = true;
                    carry = QByteArray();
                } else if (!feed) {
                    carry.append(segment);
                } else if (carry.isEmpty()) {
                    line(segment, true);
                } else {
                    carry.append(segment);
                    line(QByteArrayView(carry), true);
                    carry.clear();
                }
            }
            if (!feed) break;
            if (skipping) ++oversized, skipping = false;
            end = offset + stop + 1;
            start = stop + 1;
        }
        offset += n;
    }
    if (!skipping && !carry.isEmpty()) line(QByteArrayView(carry), false);
    seen = offset;
    return 0;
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
    if (background_) {
        startFolderRead();
        startVocabRead();
    } else {
        setFolderLog(readFolderLog(logPath(foldersLogName)));
        setVocabLog(readVocabLog(logPath(vocabLogName)));
    }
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
    for (const auto* p : {&foldersProblem(), &vocabularyProblem()})
        if (*p) out.append(**p);
    return out;
}

void LibraryStore::LogReading::judge(QLatin1StringView name) {
    const auto told = [&](const QString& why) -> QString { return name + QStringLiteral("（") + why + QStringLiteral("）"); };
    if (failure)
        problem = failure;
    else if (oversized)
        problem = told(QStringLiteral("有 %1 条记录大得异常，没有读入").arg(oversized));
    else if (leftOut)
        problem = told(QStringLiteral("文件夹多于 %1 个，多出的没有读入").arg(FolderReplay::maxFolders));
    else if (records == 0 && lines >= 2)
        problem = told(QStringLiteral("%1 行都解不开").arg(lines));
    else
        problem.reset();
}

bool LibraryStore::FolderLog::take(QByteArrayView line, bool complete) {
    if (isBlank(line)) return false;
    if (complete) ++reading.lines;
    bool over = false;
    const std::optional<FolderOp> op = decodeLine<FolderOp>(line, &over);
    if (!op) {
        if (over && complete) ++reading.oversized;
        return false;
    }
    if (complete) ++reading.records;
    replay.apply(*op);
    reading.leftOut = replay.foldersLeftOut();
    return true;
}

void LibraryStore::VocabLog::share(VocabEntry& entry) {
    // A book of many words repeats a few texts on every line: its lessons, its two sources, a lemma
    // that is the word itself. Each is held once.
    for (QString* text : {&entry.lesson, &entry.source}) {
        const auto it = shared.constFind(*text);
        if (it != shared.constEnd()) *text = *it;
        else shared.insert(*text);
    }
    if (entry.lemma == entry.word) entry.lemma = entry.word;
}

void LibraryStore::VocabLog::countWords(std::size_t record, int by) {
    for (const QString& w : words[record]) {
        int& n = wordCounts[w];
        n += by;
        if (n == by && by > 0) wordSet.insert(w);
        if (n <= 0) wordCounts.remove(w), wordSet.remove(w);
    }
}

bool LibraryStore::VocabLog::take(QByteArrayView line, bool complete, bool published) {
    if (isBlank(line)) return false;
    if (complete) ++reading.lines;
    bool over = false;
    std::optional<VocabEntry> record = decodeLine<VocabEntry>(line, &over);
    if (!record) {
        if (over && complete) ++reading.oversized;
        return false;
    }
    if (complete) ++reading.records;
    share(*record);
    std::array<QString, 2> normal{normalizedWord(record->word), normalizedWord(record->lemma)};
    // A word that is its own normal form (most are) keeps one copy of its text.
    if (normal[0] == record->word) normal[0] = record->word;
    if (normal[1] == record->lemma) normal[1] = record->lemma;
    else if (normal[1] == normal[0]) normal[1] = normal[0];
    const bool deleted = record->deleted;
    const auto it = position.constFind(record->id);
    if (it == position.constEnd()) {
        const std::size_t r = records.size();
        position.insert(record->id, r);
        records.push_back({deleted});
        words.push_back(std::move(normal));
        if (!published) {
            lastContent_.push_back(std::move(*record));
            return false;
        }
        if (deleted) return false;
        // The newest record is the last live one.
        live.push_back(std::move(*record));
        ordering.inserted(live, int(live.size()) - 1);
        countWords(r, 1);
        return true;
    }
    const std::size_t r = *it;
    if (!published) {
        lastContent_[r] = std::move(*record);
        records[r].deleted = deleted;
        words[r] = std::move(normal);
        return false;
    }
    bool changed = false;
    const bool wasDeleted = records[r].deleted;
    if (!wasDeleted) {
        const int at = int(std::find_if(live.begin(), live.end(), [&](const VocabEntry& e) { return e.id == record->id; }) -
                           live.begin());
        countWords(r, -1);
        if (deleted) {
            live.erase(live.begin() + at);
            ordering.erased(at);
            changed = true;
        } else if (!(live[std::size_t(at)] == *record)) {
            // The same place in the list, wherever it now sorts.
            ordering.erased(at);
            live[std::size_t(at)] = std::move(*record);
            ordering.inserted(live, at);
            changed = true;
        }
    }
    records[r].deleted = deleted;
    words[r] = std::move(normal);
    if (!deleted) {
        if (wasDeleted) {
            // Back to life at the place of its first line.
            const int at = int(std::count_if(records.begin(), records.begin() + qsizetype(r),
                                             [](const Record& e) { return !e.deleted; }));
            live.insert(live.begin() + at, std::move(*record));
            ordering.inserted(live, at);
            changed = true;
        }
        countWords(r, 1);
    }
    return changed;
}

void LibraryStore::VocabLog::resolve() {
    live.clear();
    wordCounts.clear();
    wordSet.clear();
    // The entries read move into the published list: none is held twice.
    for (std::size_t r = 0; r < records.size(); ++r)
        if (!records[r].deleted) {
            live.push_back(std::move(lastContent_[r]));
            countWords(r, 1);
        }
    lastContent_ = {};
    ordering.rebuild(live);
}

namespace {

// A log read whole from its start into a fresh `Log`, `take` taking each line; a log not read reads as
// empty and keeps why.
template <typename Log, typename Take>
Log readWhole(const QString& path, QLatin1StringView name, Take take) {
    Log log;
    OpenedLog opened = openLog(path, name);
    log.reading.device = opened.device;
    log.reading.inode = opened.inode;
    if (opened.failure) {
        log.reading.failure = opened.failure;
        log.reading.tooLarge = opened.tooLarge;
    } else if (!opened.missing) {
        const int err = readLines(opened, 0, log.reading.consumed, log.reading.seen, log.reading.oversized,
                                  [&](QByteArrayView line, bool complete) { take(log, line, complete); });
        if (err) {
            log = Log{};
            log.reading.failure = err == EFBIG ? tooLargeText(name, LibraryStore::logLimit + 1)
                                               : name + QStringLiteral("（") + whyNotRead(err) + QStringLiteral("）");
            log.reading.tooLarge = err == EFBIG;
        }
    }
    log.reading.judge(name);
    return log;
}

} // namespace

LibraryStore::FolderLog LibraryStore::readFolderLog(const QString& path) {
    return readWhole<FolderLog>(path, foldersLogName,
                                [](FolderLog& log, QByteArrayView line, bool complete) { log.take(line, complete); });
}

LibraryStore::VocabLog LibraryStore::readVocabLog(const QString& path) {
    VocabLog log = readWhole<VocabLog>(path, vocabLogName, [](VocabLog& log, QByteArrayView line, bool complete) {
        log.take(line, complete, false);
    });
    log.resolve();
    return log;
}

namespace {

// Tells standard error of a log's problem the first time it is seen.
void noteProblem(const std::optional<QString>& problem, const std::optional<QString>& before) {
    if (problem && problem != before) diag("library", QStringLiteral("读不出 ") + *problem);
}

} // namespace

void LibraryStore::setFolderLog(FolderLog log, bool landed) {
    noteProblem(log.reading.problem, folderLog_.reading.problem);
    const bool changed = landed || log.replay.state() != state() || log.reading.problem != foldersProblem();
    folderLog_ = std::move(log);
    if (changed) Q_EMIT stateChanged();
}

void LibraryStore::setVocabLog(VocabLog log, bool landed) {
    noteProblem(log.reading.problem, vocabLog_.reading.problem);
    const bool changed = landed || log.live != vocab() || log.reading.problem != vocabularyProblem();
    vocabLog_ = std::move(log);
    if (changed) Q_EMIT vocabChanged();
}

void LibraryStore::startFolderRead() {
    foldersLoading_ = true;
    const quint64 generation = ++foldersGeneration_;
    QPointer<LibraryStore> target(this);
    logQueue().async([path = logPath(foldersLogName), generation, target] {
        auto log = std::make_shared<FolderLog>(readFolderLog(path));
        auto* app = QCoreApplication::instance();
        if (!app) return;
        // Back on the main thread, where the store may be gone meanwhile.
        QMetaObject::invokeMethod(
            app,
            [target, generation, log] {
                if (!target || target->foldersGeneration_ != generation || !target->foldersLoading_) return;
                target->foldersLoading_ = false;
                target->setFolderLog(std::move(*log), true);
                target->refreshFolders(); // what was appended while it was read
            },
            Qt::QueuedConnection);
    });
}

void LibraryStore::startVocabRead() {
    vocabLoading_ = true;
    const quint64 generation = ++vocabGeneration_;
    QPointer<LibraryStore> target(this);
    logQueue().async([path = logPath(vocabLogName), generation, target] {
        auto log = std::make_shared<VocabLog>(readVocabLog(path));
        auto* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [target, generation, log] {
                if (!target || target->vocabGeneration_ != generation || !target->vocabLoading_) return;
                target->vocabLoading_ = false;
                target->setVocabLog(std::move(*log), true);
                target->refreshVocab();
            },
            Qt::QueuedConnection);
    });
}

void LibraryStore::refreshFolders() {
    if (foldersLoading_) return; // the read under way lands with everything up to its start, and what came after
    const QString path = logPath(foldersLogName);
    OpenedLog opened = openLog(path, foldersLogName);
    LogReading& reading = folderLog_.reading;
    if (opened.missing) {
        if (reading.consumed > 0 || reading.problem || !state().folders.empty() || !state().assignment.isEmpty())
            setFolderLog(FolderLog{});
        return;
    }
    const bool sameFile = !opened.failure && !reading.failure && opened.device == reading.device &&
                          opened.inode == reading.inode && opened.size >= reading.seen;
    if (sameFile && opened.size == reading.seen) return;
    if (sameFile && opened.size - reading.consumed <= inlineReadLimit) {
        // Only the lines appended since the last read (and the half line it ended with).
        const LibraryState before = state();
        const std::optional<QString> problem = reading.problem;
        qint64 end = 0;
        bool took = false;
        if (readLines(opened, reading.consumed, end, reading.seen, reading.oversized,
                      [&](QByteArrayView line, bool complete) { took |= folderLog_.take(line, complete); }) == 0) {
            reading.consumed = end;
            reading.judge(foldersLogName);
            noteProblem(reading.problem, problem);
            if ((took && state() != before) || reading.problem != problem) Q_EMIT stateChanged();
            return;
        }
    }
    // Replaced, shrunk, refused, failed or grown by much (or after a long half line): read whole again,
    // here when it is small.
    if (background_ && !opened.failure && opened.size > inlineReadLimit)
        startFolderRead();
    else
        setFolderLog(readFolderLog(path));
}

void LibraryStore::refreshVocab() {
    if (vocabLoading_) return;
    const QString path = logPath(vocabLogName);
    OpenedLog opened = openLog(path, vocabLogName);
    LogReading& reading = vocabLog_.reading;
    if (opened.missing) {
        if (reading.consumed > 0 || reading.problem || !vocabLog_.records.empty()) setVocabLog(VocabLog{});
        return;
    }
    const bool sameFile = !opened.failure && !reading.failure && opened.device == reading.device &&
                          opened.inode == reading.inode && opened.size >= reading.seen;
    if (sameFile && opened.size == reading.seen) return;
    if (sameFile && opened.size - reading.consumed <= inlineReadLimit) {
        const std::optional<QString> problem = reading.problem;
        qint64 end = 0;
        bool changed = false;
        if (readLines(opened, reading.consumed, end, reading.seen, reading.oversized,
                      [&](QByteArrayView line, bool complete) { changed |= vocabLog_.take(line, complete, true); }) == 0) {
            reading.consumed = end;
            reading.judge(vocabLogName);
            noteProblem(reading.problem, problem);
            if (changed || reading.problem != problem) Q_EMIT vocabChanged();
            return;
        }
    }
    if (background_ && !opened.failure && opened.size > inlineReadLimit)
        startVocabRead();
    else
        setVocabLog(readVocabLog(path));
}

void LibraryStore::reload() {
    refreshFolders();
    refreshVocab();
}

void LibraryStore::vocabularyChangedOn(const QString& root) {
    if (standardizedRoot(root) == standardRoot_) refreshVocab();
}

bool LibraryStore::appendLine(const QByteArray& line, QLatin1StringView logName,
                              const std::function<bool()>& stillWanted) {
    fileio::makeDirectories(standardRoot_);
    const QString log = logPath(logName);

    int err = 0;
    FileHandle lock = fileio::openLockFile(logPath(lockFileName), &err);
    if (!lock.isOpen()) throw posixError(err, QStringLiteral("打开 "), lockFileName);
    if ((err = fileio::lockExclusive(lock.fd(), true))) throw posixError(err, QStringLiteral("锁定 "), lockFileName);
    if (stillWanted && !stillWanted()) return false;

    FileHandle handle = fileio::openAppendOnly(log, &err);
    if (!handle.isOpen()) throw posixError(err, QStringLiteral("打开 "), logName);
    // A log too large to be read is left as it is: what is added to it would never show. Nor is a line
    // added that would make it so (one more byte for a fence).
    struct stat st {};
    if (::fstat(handle.fd(), &st) != 0) throw posixError(errno, QStringLiteral("打开 "), logName);
    if (qint64(st.st_size) > logLimit)
        throw Error(QStringLiteral("LibraryStore"), 1,
                    QStringLiteral("读不出 ") + tooLargeText(logName, st.st_size) + QStringLiteral("，没有写入"));
    if (qint64(st.st_size) + line.size() + 1 > logLimit)
        throw Error(QStringLiteral("LibraryStore"), 1,
                    logName + QStringLiteral(" 已有 ") + sizeText(st.st_size) +
                        QStringLiteral("，再写就大得读不进来了，没有写入"));
    if (fileio::fenceHalfLine(log, handle.fd(), &err))
        diag("library", logName + QStringLiteral(" 末尾有半行（上次未正常结束），已隔开"));
    else if (err)
        throw posixError(err, QStringLiteral("写入 "), logName);
    if ((err = fileio::appendSyncedLine(handle.fd(), line))) throw posixError(err, QStringLiteral("写入 "), logName);
    return true; // the handle closes first, then the lock file, which releases the lock
}

void LibraryStore::append(const FolderOp& op) {
    appendLine(encodeLogLine(op) + '\n', foldersLogName);
    refreshFolders();
}

void LibraryStore::append(const VocabEntry& entry) { appendVocab(entry, {}); }

bool LibraryStore::appendVocab(const VocabEntry& entry, const std::function<bool()>& stillWanted) {
    const bool appended = appendLine(encodeLogLine(entry) + '\n', vocabLogName, stillWanted);
    refreshVocab();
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
            // The kind the folder's entry tells, when it tells one (a link is never followed): a library
            // of a thousand lessons is listed on the window's thread without a thousand file queries.
            bool folder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st {};
                folder = ::fstatat(::dirfd(entries), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            if (folder) names.append(fileio::entryName(entry->d_name));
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
    refreshFolders();
    if (state().folders.size() >= std::size_t(FolderReplay::maxFolders))
        throw Error(QStringLiteral("LibraryStore"), 2,
                    QStringLiteral("已有 %1 个文件夹，不能再新建；请先删除一些。").arg(FolderReplay::maxFolders));
    const QUuid id = QUuid::createUuid();
    append(FolderOp{FolderOp::Kind::create, id, trimmed, std::nullopt, QDateTime::currentDateTimeUtc()});
    return id;
}

void LibraryStore::renameHistoryFolder(const QUuid& folderID, const QString& name) {
    const QString trimmed = trimWhitespace(name);
    if (trimmed.isEmpty()) throw HistoryFailure(HistoryFailure::Kind::emptyName);
    refreshFolders();
    if (!state().folder(folderID)) throw HistoryFailure(HistoryFailure::Kind::folderGone);
    append(FolderOp{FolderOp::Kind::rename, folderID, trimmed, std::nullopt, QDateTime::currentDateTimeUtc()});
}

void LibraryStore::assignHistoryLesson(const QString& lesson, const std::optional<QUuid>& folderID) {
    refreshFolders();
    const QStringList lessons = historyLessons();
    const bool exists = std::any_of(lessons.begin(), lessons.end(),
                                    [&](const QString& path) { return QFileInfo(path).fileName() == lesson; });
    if (!exists) throw HistoryFailure(HistoryFailure::Kind::lessonGone);
    if (folderID && !state().folder(*folderID)) throw HistoryFailure(HistoryFailure::Kind::folderGone);
    const FolderOp::Kind kind = folderID ? FolderOp::Kind::assign : FolderOp::Kind::unassign;
    append(FolderOp{kind, folderID, std::nullopt, lesson, QDateTime::currentDateTimeUtc()});
}

// ---- vocabulary

VocabEntry LibraryStore::addVocabulary(const WordLookupResult& result, const QString& lesson, const Chunk& chunk) {
    if (lesson.isEmpty()) throw Error(QStringLiteral("VocabBook"), 1, QStringLiteral("请先打开课程。"));
    const Error stillReading(QStringLiteral("VocabBook"), 2, QStringLiteral("生词本还在读取，请稍后再加入。"));
    refreshVocab();
    if (vocabLoading_) throw stillReading;
    if (const VocabEntry* existing = findEntry(vocab(), result.word, lesson, chunk.id)) return *existing;

    VocabEntry entry;
    entry.id = QUuid::createUuid();
    entry.word = result.word;
    entry.lemma = result.lemma.left(record_bounds::text);
    entry.definition = graphemePrefix(result.definition, 300).left(record_bounds::text);
    entry.source = result.source;
    entry.lesson = lesson;
    entry.chunkID = chunk.id;
    entry.sentence = chunk.en;
    entry.addedAt = wholeSeconds(QDateTime::currentDateTimeUtc()); // as the line reads back
    // A line the reader would leave out is not written: the word would be lost all the same.
    if (exceedsBounds(entry))
        throw Error(QStringLiteral("VocabBook"), 3, QStringLiteral("这个词的记录大得异常，没有加入生词本。"));

    // Another process may have added the same word since: look again under the lock.
    std::optional<VocabEntry> added;
    bool reading = false;
    const bool appended = appendVocab(entry, [&] {
        refreshVocab();
        if (vocabLoading_) return !(reading = true);
        if (const VocabEntry* other = findEntry(vocab(), result.word, lesson, chunk.id)) added = *other;
        return !added;
    });
    if (reading) throw stillReading;
    return appended ? entry : *added;
}

void LibraryStore::removeVocabulary(const VocabEntry& entry) {
    refreshVocab();
    const auto it = std::find_if(vocab().begin(), vocab().end(), [&](const VocabEntry& e) { return e.id == entry.id; });
    if (it == vocab().end()) return;
    VocabEntry removed = *it;
    removed.deleted = true;
    append(removed);
}

} // namespace pelmor
