#include "library/library_store.h"

#include "records/codec.h"
#include "records/diag.h"
#include "records/entry_name.h"
#include "records/file_io.h"
#include "records/ids.h"
#include "records/text.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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

} // namespace

VocabularyNotifier::VocabularyNotifier() { setObjectName(LibraryStore::vocabularyChangedName); }

VocabularyNotifier& VocabularyNotifier::instance() {
    static VocabularyNotifier notifier;
    return notifier;
}

LibraryStore::HistoryFailure::HistoryFailure(Kind kind)
    : Error(QStringLiteral("LibraryStore.HistoryFailure"), int(kind) + 1, historyFailureText(kind)), kind_(kind) {}

LibraryStore::LibraryStore(const QString& root, QObject* parent)
    : QObject(parent), root_(root), standardRoot_(standardizedRoot(root)) {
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

template <typename T>
std::vector<T> LibraryStore::loadLog(QLatin1StringView name) const {
    const fileio::ReadResult read = fileio::readAll(logPath(name));
    return read.error ? std::vector<T>{} : decodeLines<T>(read.bytes);
}

void LibraryStore::setState(LibraryState state) {
    if (state == state_) return;
    state_ = std::move(state);
    Q_EMIT stateChanged();
}

void LibraryStore::setVocab(std::vector<VocabEntry> vocab) {
    if (vocab == vocab_) return;
    vocab_ = std::move(vocab);
    QSet<QString> words;
    for (const VocabEntry& e : vocab_) {
        words.insert(normalizedWord(e.word));
        words.insert(normalizedWord(e.lemma));
    }
    vocabularyWords_ = std::move(words);
    Q_EMIT vocabChanged();
}

void LibraryStore::reloadVocab() { setVocab(VocabEntry::resolve(loadLog<VocabEntry>(vocabLogName))); }

void LibraryStore::reload() {
    setState(LibraryState::replay(loadLog<FolderOp>(foldersLogName)));
    reloadVocab();
}

void LibraryStore::vocabularyChangedOn(const QString& root) {
    if (standardizedRoot(root) == standardRoot_) reloadVocab();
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
    if (fileio::fenceHalfLine(log, handle.fd(), &err))
        diag("library", logName + QStringLiteral(" 末尾有半行（上次未正常结束），已隔开"));
    else if (err)
        throw posixError(err, QStringLiteral("写入 "), logName);
    if ((err = fileio::appendSyncedLine(handle.fd(), line))) throw posixError(err, QStringLiteral("写入 "), logName);
    return true; // the handle closes first, then the lock file, which releases the lock
}

void LibraryStore::append(const FolderOp& op) {
    appendLine(encodeLogLine(op) + '\n', foldersLogName);
    setState(LibraryState::replay(loadLog<FolderOp>(foldersLogName)));
}

void LibraryStore::append(const VocabEntry& entry) { appendVocab(entry, {}); }

bool LibraryStore::appendVocab(const VocabEntry& entry, const std::function<bool()>& stillWanted) {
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
    reload();
    if (const VocabEntry* existing = findEntry(vocab_, result.word, lesson, chunk.id)) return *existing;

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
        const auto live = VocabEntry::resolve(loadLog<VocabEntry>(vocabLogName));
        if (const VocabEntry* other = findEntry(live, result.word, lesson, chunk.id)) added = *other;
        return !added;
    });
    return appended ? entry : *added;
}

void LibraryStore::removeVocabulary(const VocabEntry& entry) {
    reload();
    const auto it = std::find_if(vocab_.begin(), vocab_.end(), [&](const VocabEntry& e) { return e.id == entry.id; });
    if (it == vocab_.end()) return;
    VocabEntry removed = *it;
    removed.deleted = true;
    append(removed);
}

} // namespace pelmor
