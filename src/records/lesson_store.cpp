#include "lesson_store.h"
#include "library_root.h"

#include "card_edit.h"
#include "diag.h"
#include "ids.h"
#include "insight_record.h"
#include "migration.h"
#include "numbers.h"
#include "question_tags.h"
#include "settings.h"
#include "text.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocale>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmor {

using fileio::errnoText;
using fileio::FileHandle;
using fileio::nativePath;

namespace {

const QString kTranscript = QStringLiteral("transcript.jsonl");
const QString kUnreadableReason =
    QStringLiteral("这节课的文件暂时读不出，可能正在同步、正被别的程序写入或权限有误；已只读打开，没有改动任何文件");
// Content no writer of a lesson makes, whole lines included: waiting does not mend it.
const QString kDamagedReason = QStringLiteral("这节课的文件已损坏，内容解不开（%1）；已只读打开，没有改动任何文件");
const QString kLockedReason = QStringLiteral("另一个窗口或进程正打开着这节课");
// Why a lesson file that is a symbolic link is not read: it could lead anywhere.
const QString kLinkWhy = QStringLiteral("是符号链接，不跟随");
// Why a regular file with a second name is not written: the write would reach the other name too.
const QString kHardLinkWhy = QStringLiteral("是硬链接，写入会改到别处的同一文件");
const QString kSpecialWhy = QStringLiteral("不是普通文件，不读也不写");

// Longest file name most file systems accept, in bytes.
constexpr qsizetype kNameMax = 255;

QString lastComponent(const QString& path) { return QFileInfo(path).fileName(); }

// Calls `visit(dirfd, native name, name)` for each entry but "." and ".." of the open folder `dirFd`
// (none when it is not open), which it closes.
template <typename Visit>
void forEachEntry(int dirFd, Visit visit) {
    if (dirFd < 0) return;
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name != u"." && name != u"..") visit(::dirfd(dir), entry->d_name, name);
    }
    ::closedir(dir);
}

// Expands a leading "~" or "~user"; an unknown user leaves the text as it is.
QString expandTilde(const QString& path) {
    if (!path.startsWith(QLatin1Char('~'))) return path;
    const qsizetype slash = path.indexOf(QLatin1Char('/'));
    const QString user = path.mid(1, slash < 0 ? -1 : slash - 1);
    const QString rest = slash < 0 ? QString() : path.mid(slash);
    if (user.isEmpty()) return QDir::homePath() + rest;
    const passwd* pw = ::getpwnam(nativePath(user).constData());
    if (!pw || !pw->pw_dir) return path;
    return QFile::decodeName(pw->pw_dir) + rest;
}

// The longest prefix of `text` whose UTF-8 form fits in `maxBytes`, cut between code points.
QString utf8Prefix(const QString& text, qsizetype maxBytes) {
    qsizetype bytes = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const bool pair = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        const char32_t cp = pair ? QChar::surrogateToUcs4(text[i], text[i + 1]) : text[i].unicode();
        const qsizetype len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (bytes + len > maxBytes) break;
        bytes += len;
        i += pair ? 2 : 1;
    }
    return text.left(i);
}

template <typename T>
bool decodes(QByteArrayView line) {
    return decodeLine<T>(line).has_value();
}

LessonStore::LineDecodes decoderFor(QLatin1StringView name, LessonStore::LineDecodes boardOpDecodes) {
    if (name == QLatin1StringView("transcript.jsonl")) return decodes<Chunk>;
    if (name == QLatin1StringView("marks.jsonl")) return decodes<LessonMark>;
    if (name == QLatin1StringView("edits.jsonl")) return decodes<CardEdit>;
    if (name == QLatin1StringView("recording.jsonl")) return decodes<RecordingSegment>;
    if (name == QLatin1StringView("board.jsonl")) return boardOpDecodes;
    if (name == QLatin1StringView("sessions.jsonl")) return decodes<SessionEvent>;
    if (name == QLatin1StringView("tags.jsonl")) return decodes<ChunkTag>;
    if (name == QLatin1StringView("insights.jsonl")) return decodes<InsightRecord>;
    return nullptr;
}

const QString kCanvasUndecodable = QStringLiteral("canvas.json（内容解不开）");
const QString kCanvasCutShort = QStringLiteral("canvas.json（内容不完整）");

// Whether a snapshot that does not decode merely stops early, as one still being copied or synced in does:
// empty, or an object that parses up to its end (a literal cut within its few letters included). Every
// snapshot the program writes appears whole, so anything else in it is damage.
bool cutShort(QByteArrayView bytes) {
    const QByteArrayView text = bytes.trimmed();
    if (text.isEmpty()) return true;
    if (text.front() != '{') return false;
    QJsonParseError error{};
    QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), text.size()), &error);
    constexpr qsizetype longestLiteral = 5; // "false"
    return error.error != QJsonParseError::NoError && error.offset + longestLiteral >= text.size();
}

// The problem message of a lesson file that holds more than record_bounds allows.
QString overfullMessage(QLatin1StringView name, const QString& why) {
    return name + QStringLiteral("（") + why + QStringLiteral("，远超任何一节课会有的数量，没有读入）");
}

// What transcript lines are folded by: the start second and the English text. The start second's
// shortest text holds no '|', so the joined key is unambiguous.
QString chunkKey(const Chunk& c) { return shortestRepr(c.startSec) + QLatin1Char('|') + c.en; }

// Keeps each record at the place of its first line with the content of its last.
template <typename T, typename Key>
std::vector<T> foldByKey(std::vector<T> records, Key key) {
    std::vector<T> out;
    QHash<std::decay_t<std::invoke_result_t<Key, const T&>>, std::size_t> position;
    for (T& r : records) {
        auto k = key(r);
        if (const auto it = position.constFind(k); it != position.constEnd()) {
            out[*it] = std::move(r);
        } else {
            position.insert(std::move(k), out.size());
            out.push_back(std::move(r));
        }
    }
    return out;
}

} // namespace

const std::array<QLatin1StringView, 9> LessonStore::lessonFiles = {
    QLatin1StringView("canvas.json"),     QLatin1StringView("transcript.jsonl"), QLatin1StringView("marks.jsonl"),
    QLatin1StringView("edits.jsonl"),     QLatin1StringView("recording.jsonl"),  QLatin1StringView("board.jsonl"),
    QLatin1StringView("sessions.jsonl"),  QLatin1StringView("tags.jsonl"),       QLatin1StringView("insights.jsonl"),
};

LessonStore::Failure::Failure(const QString& reason)
    : Error(QStringLiteral("LessonStore.Failure"), 1,
            QStringLiteral("这节课以只读方式打开（") + reason + QStringLiteral("），不能写入")),
      reason_(reason) {}

LessonStore::ReadError::ReadError(const QString& name, const QString& why, bool tooLarge)
    : Error(QStringLiteral("LessonStore.ReadError"), 1, name + QStringLiteral("（") + why + QStringLiteral("）")),
      name_(name), why_(why), tooLarge_(tooLarge) {}

// ---- library root and new folders

QString LessonStore::defaultRoot() {
    // The desktop's own documents folder ("~/文档" on a Chinese desktop), not a hard-coded English name.
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty()) documents = QDir::homePath() + QStringLiteral("/Documents");
    return QDir::cleanPath(documents + QStringLiteral("/Pelmora"));
}

std::optional<QString> libraryRootProblem(const QString& root) {
    const auto unusable = [&](const QString& why) {
        return QStringLiteral("课程库文件夹 %1 不可用：%2。课程无法保存在这里；换一个课程库文件夹：启动时加 -dataRoot "
                              "<文件夹>，或设置环境变量 PELMOR_DATA_ROOT，或在 ~/.config/Pelmora/Pelmora.conf 里写 "
                              "dataRoot=<文件夹>")
            .arg(root, why);
    };
    // A missing root is made with the first lesson: its nearest existing ancestor must take it.
    QString at = QDir::cleanPath(root);
    // "它…" for the root itself, else the ancestor's path.
    const auto subject = [&] { return at == root ? QStringLiteral("它") : at + QLatin1Char(' '); };
    for (;;) {
        const QByteArray native = nativePath(at);
        struct stat st {};
        if (::stat(native.constData(), &st) != 0) {
            const int err = errno;
            struct stat link {};
            if (err == ENOENT && ::lstat(native.constData(), &link) == 0)
                return unusable(subject() + QStringLiteral("是指向不存在位置的链接"));
            if (err == ELOOP) return unusable(subject() + QStringLiteral("是绕成圈的链接"));
            if (err != ENOENT && err != ENOTDIR) return unusable(errnoText(err));
            const QString parent = QFileInfo(at).path();
            if (parent == at) return unusable(errnoText(err));
            at = parent;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return unusable(subject() + QStringLiteral("不是文件夹"));
        const int needs = at == root ? (R_OK | W_OK | X_OK) : (W_OK | X_OK);
        if (::access(native.constData(), needs) != 0) {
            const QString why = errnoText(errno);
            if (at == root) return unusable(QStringLiteral("没有读写它的权限（") + why + QStringLiteral("）"));
            return unusable(QStringLiteral("无法在 ") + at + QStringLiteral(" 里创建它（") + why + QStringLiteral("）"));
        }
        return std::nullopt;
    }
}

QString LessonStore::resolveRoot(const std::optional<QString>& env, const std::optional<QString>& setting) {
    for (const auto* candidate : {&env, &setting}) {
        if (!*candidate) continue;
        const QString trimmed = (*candidate)->trimmed();
        if (trimmed.isEmpty()) continue;
        return QDir::cleanPath(QDir::current().absoluteFilePath(expandTilde(trimmed)));
    }
    return defaultRoot();
}

QString LessonStore::root(const Settings& settings) {
    static const QString root = [&] {
        std::optional<QString> env;
        if (qEnvironmentVariableIsSet("PELMOR_DATA_ROOT")) env = qEnvironmentVariable("PELMOR_DATA_ROOT");
        return resolveRoot(env, settings.string(QStringLiteral("dataRoot")));
    }();
    return root;
}

QString LessonStore::newFolder(const QString& title, const QString& under, const QDateTime& now) {
    QString cleanTitle = title;
    cleanTitle.replace(QLatin1Char('/'), QLatin1Char('-')).replace(QLatin1Char(':'), QLatin1Char('-'));
    cleanTitle.replace(QChar(0), QLatin1Char('-'));
    if (cleanTitle.isEmpty()) cleanTitle = QStringLiteral("未命名课程");
    const QString stamp = now.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HHmm")) + QLatin1Char(' ');
    // Leave room for the longest suffix ("-1000") so every candidate is a legal name.
    const qsizetype room = kNameMax - 5 - stamp.toUtf8().size();
    const QString base = stamp + utf8Prefix(cleanTitle, room);

    fileio::makeDirectories(under);
    for (int n = 1; n <= 1000; ++n) {
        const QString name = n == 1 ? base : base + QLatin1Char('-') + QString::number(n);
        const QString path = QDir(under).filePath(name);
        if (::mkdir(nativePath(path).constData(), 0777) == 0) return path;
        const int err = errno;
        if (err != EEXIST) throw Error::posix(err, path + QStringLiteral("：") + errnoText(err));
    }
    throw Error(QStringLiteral("LessonStore"), 1, QStringLiteral("无法创建课程文件夹：") + base);
}

bool LessonStore::removeUnused(const QString& folder) {
    struct stat st {};
    if (::lstat(nativePath(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Held while the folder goes, so that no other window takes the lesson meanwhile.
    int err = 0;
    FileHandle lock = fileio::openLockFile(folder + QStringLiteral("/.lock"), &err);
    if (!lock.isOpen() || fileio::lockExclusive(lock.fd(), false) != 0) return false;
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (name != u".lock" && name != u"canvas.json") return false;
        if (::lstat(nativePath(folder + u'/' + name).constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
            return false;
    }
    // The lock goes last; a folder that gained an entry meanwhile is not empty and stays.
    ::unlink(nativePath(folder + QStringLiteral("/canvas.json")).constData());
    ::unlink(nativePath(folder + QStringLiteral("/.lock")).constData());
    return ::rmdir(nativePath(folder).constData()) == 0;
}

// ---- opening

namespace {

// Whether `path` is a symbolic link whose target is not inside the folder holding the link (a link
// that resolves nowhere included).
bool linksOutOfItsFolder(const QString& path) {
    struct stat st {};
    if (::lstat(nativePath(path).constData(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    const auto resolved = [](const QString& p) -> std::optional<QByteArray> {
        char* real = ::realpath(nativePath(p).constData(), nullptr);
        if (!real) return std::nullopt;
        QByteArray out(real);
        std::free(real);
        return out;
    };
    const std::optional<QByteArray> target = resolved(path);
    const std::optional<QByteArray> holder = resolved(QFileInfo(path).path());
    return !target || !holder || !target->startsWith(QByteArray(*holder + '/'));
}

} // namespace

LessonStore::LessonStore(const QString& folder, LineDecodes boardOpDecodes)
    : folder_(QDir::cleanPath(folder)), boardOpDecodes_(boardOpDecodes) {
    // A lesson folder that is itself a link out of the folder holding it (the library) is not followed,
    // as a linked lesson file is not: not even the lock file is made there, and nothing of it is read.
    // A link to a folder beside it is another spelling of a lesson of the same library.
    if (linksOutOfItsFolder(folder_)) {
        folderLinked_ = true;
        markUnreadable(QStringLiteral("课程文件夹（") + kLinkWhy + QStringLiteral("）"));
        return;
    }
    fileio::makeDirectories(folder_);

    QString reason;
    int err = 0;
    FileHandle lock = fileio::openLockFile(filePath(QStringLiteral(".lock")), &err);
    if (!lock.isOpen()) {
        reason = err == EROFS ? QStringLiteral("文件夹在只读的文件系统上")
                              : QStringLiteral("无法创建锁文件（") + errnoText(err) + QStringLiteral("）");
    } else if (fileio::lockExclusive(lock.fd(), false) != 0) {
        reason = kLockedReason;
        lockedElsewhere_ = true;
    } else {
        lockFD_ = lock.release();
        holdsLock_ = true;
    }
    if (!holdsLock_) {
        readOnly_ = true;
        readOnlyReason_ = reason;
        diag("store", lastComponent(folder_) + QStringLiteral(" 没拿到写锁，只读打开：") + reason);
    }
    linked_ = linkedNames(folder_);
    Examined examined = examine(folder_, boardOpDecodes);
    opened_ = std::move(examined.contents);
    tooLarge_ = std::move(examined.tooLarge);
    oversized_ = std::move(examined.oversized);
    overfull_ = std::move(examined.overfull);
    undecodable_ = std::move(examined.undecodable);
    openedCanvas_ = std::move(examined.canvas);
    journalCursor_ = examined.journalCursor;
    if (!examined.repeatedCards.empty()) {
        QStringList ids;
        for (const QUuid& id : examined.repeatedCards)
            if (const QString text = uuidText(id); !ids.contains(text)) ids.append(text);
        diag("store", lastComponent(folder_) + QStringLiteral(" 的 canvas.json 有 %1 张卡与前面的卡 id 相同，已略去，只用每个 id 的第一张（")
                                                   .arg(examined.repeatedCards.size()) +
                          ids.join(QStringLiteral("、")) + QStringLiteral("）"));
    }
    for (const QString& message : examined.problems) markUnreadable(message);
    if (holdsLock_ && unreadable_.isEmpty()) removeStaleTemporaries();
}

void LessonStore::removeStaleTemporaries() {
    const int dirFd = ::open(nativePath(folder_).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    forEachEntry(dirFd, [&](int dir, const char* native, const QString& name) {
        if (!staleTemporary(name)) return;
        struct stat st {};
        // Only a plain file this program would have made; a link is never followed nor removed.
        if (::fstatat(dir, native, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        if (::unlinkat(dir, native, 0) == 0)
            diag("store", lastComponent(folder_) + QStringLiteral(" 删除了上次写到一半留下的临时文件 ") + name);
    });
}

bool LessonStore::staleTemporary(QStringView name) {
    // ".<name>.tmp-" and six letters or digits (fileio::atomicWrite), for a name the store replaces whole.
    const qsizetype at = name.lastIndexOf(u".tmp-");
    if (!name.startsWith(u'.') || at < 2 || name.size() != at + 5 + 6) return false;
    for (const QChar c : name.sliced(at + 5))
        if (!(c.isDigit() || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) return false;
    const QStringView target = name.sliced(1, at - 1);
    return target == u"canvas.json" || target == u"transcript.md" || target == u"board.jsonl" ||
           target == u"edits.jsonl" || (target.startsWith(u"canvas.v1") && target.endsWith(u".json"));
}

LessonStore::~LessonStore() {
    logHandles_.clear();
    if (lockFD_ >= 0) ::close(lockFD_);
}

void LessonStore::setReadOnly(bool readOnly, const QString& reason) {
    readOnly_ = readOnly;
    readOnlyReason_ = reason;
}

LessonStore::FileStatus LessonStore::fileExists(const QString& path) {
    const int err = fileio::lstatError(path);
    if (err == 0) return {true, std::nullopt};
    if (err == ENOENT) return {false, std::nullopt};
    return {true, errnoText(err)};
}

qint64 LessonStore::limitOf(QStringView fileName) {
    if (fileName == QLatin1StringView("canvas.json")) return canvasFileLimit;
    return fileName == kTranscript ? transcriptFileLimit : fileLimit;
}

static QString dataSize(qint64 bytes) {
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

qsizetype LessonStore::lineLimitOf(QStringView fileName) {
    if (fileName == QLatin1StringView("board.jsonl")) return record_bounds::boardLogLine;
    if (fileName == QLatin1StringView("edits.jsonl")) return record_bounds::editLogLine;
    return record_bounds::logLine;
}

std::optional<QByteArray> LessonStore::readIfExists(const QString& path) {
    const FileStatus status = fileExists(path);
    if (!status.exists) return std::nullopt;
    const QString name = lastComponent(path);
    if (status.error) throw ReadError(name, *status.error);
    fileio::ReadResult read = fileio::readAll(path, fileio::Links::refuse, limitOf(name));
    if (read.error == ELOOP) throw ReadError(name, kLinkWhy);
    if (read.error == EFBIG)
        throw ReadError(name,
                        QLocale::c().formattedDataSize(read.size, 1, QLocale::DataSizeTraditionalFormat) +
                            QStringLiteral("，远超任何一节课会写的大小，没有读入"),
                        true);
    if (read.error) throw ReadError(name, errnoText(read.error));
    return std::move(read.bytes);
}

std::optional<QString> LessonStore::pastBounds(const QString& fileName, QByteArrayView bytes) {
    if (fileName != kTranscript) return std::nullopt;
    constexpr qsizetype most = 2 * record_bounds::sentences;
    qsizetype lines = 0;
    forEachLine(bytes, [&](QByteArrayView) { ++lines; });
    if (lines <= most) return std::nullopt;
    return QStringLiteral("%1 行，一节课最多 %2 行").arg(lines).arg(most);
}


QString LessonStore::oversizedMessage(const QString& name) {
    return name + QStringLiteral("（有记录大得异常，远超任何一节课会写的大小，没有读入）");
}

bool LessonStore::writtenName(QStringView name) {
    if (name == u".lock" || name == u"transcript.md" || name == LessonDeck::defaultFileName ||
        name == LessonDeck::thumbsFolderName || std::find(lessonFiles.begin(), lessonFiles.end(), name) != lessonFiles.end())
        return true;
    // Recording segments, snapshot backups, deck import staging, temporary files of replacements.
    return (name.startsWith(u"rec-") && name.endsWith(u".caf")) ||
           (name.startsWith(u"canvas.v1") && name.endsWith(u".json")) || name.startsWith(LessonDeck::stagingPrefix) ||
           (name.startsWith(u'.') && name.contains(u".tmp-"));
}

namespace {

// Adds the links among the entries of the open folder `dirFd` (which it closes) to `out`, each name
// after `prefix`; `written` picks the names that count. A real page-image folder is looked into too.
void collectLinks(int dirFd, const QString& prefix, bool (*written)(QStringView), LessonStore::LinkedNames& out) {
    forEachEntry(dirFd, [&](int dir, const char* native, const QString& name) {
        if (written && !written(name)) return;
        struct stat st {};
        if (::fstatat(dir, native, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISLNK(st.st_mode)) {
            out.symbolic.append(prefix + name);
        } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
            out.hard.append(prefix + name);
        } else if (S_ISDIR(st.st_mode) && prefix.isEmpty() && name == LessonDeck::thumbsFolderName) {
            const int sub = ::openat(dir, native, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) collectLinks(sub, name + QLatin1Char('/'), nullptr, out);
        } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            out.special.append(prefix + name);
        }
    });
}

} // namespace

LessonStore::LinkedNames LessonStore::linkedNames(const QString& folder) {
    LinkedNames out;
    const int dirFd = ::open(nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return out;
    collectLinks(dirFd, QString(), &LessonStore::writtenName, out);
    out.symbolic.sort();
    out.hard.sort();
    out.special.sort();
    return out;
}

QList<QByteArray> LessonStore::completeLines(QByteArrayView bytes) {
    QList<QByteArray> out;
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = bytes.indexOf('\n', start);
        if (end < 0) break; // what follows the last line feed is a half line
        const QByteArrayView piece = bytes.sliced(start, end - start);
        bool blank = true;
        for (char c : piece)
            if (c != ' ' && c != '\t' && c != '\r') {
                blank = false;
                break;
            }
        if (!blank) out.append(piece.toByteArray());
        start = end + 1;
    }
    return out;
}

QStringList LessonStore::readProblems(const QString& folder, LineDecodes boardOpDecodes) {
    return examine(folder, boardOpDecodes).problems;
}

QStringList LessonStore::logProblems(QLatin1StringView name, QByteArrayView bytes, LineDecodes decodes,
                                     bool* oversized, bool* undecodable) {
    QStringList problems;
    *oversized = false;
    if (undecodable) *undecodable = false;
    const qsizetype lineLimit = lineLimitOf(QString(name));
    qsizetype lines = 0;
    bool any = false;
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = bytes.indexOf('\n', start);
        if (end < 0) break; // what follows the last line feed is a half line
        const QByteArrayView line = bytes.sliced(start, end - start);
        start = end + 1;
        if (line.size() > lineLimit) {
            *oversized = true;
            continue;
        }
        if (!decodes || any) continue;
        if (std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; })) continue;
        ++lines;
        any = decodes(line);
    }
    if (*oversized) problems.append(oversizedMessage(QString(name)));
    // Whole lines only: the half line a write or a sync has not finished is never judged.
    if (decodes && !any && lines >= 2) {
        problems.append(QString(name) + QStringLiteral("（") + QString::number(lines) + QStringLiteral(" 行都解不开）"));
        if (undecodable) *undecodable = true;
    }
    return problems;
}

LessonStore::Examined LessonStore::examine(const QString& folder, LineDecodes boardOpDecodes) {
    Examined out;
    QStringList& problems = out.problems;
    DIR* dir = ::opendir(nativePath(folder).constData());
    if (!dir) {
        problems.append(QStringLiteral("课程文件夹（") + errnoText(errno) + QStringLiteral("）"));
        return out;
    }
    ::closedir(dir);

    qint64 kept = 0;
    for (QLatin1StringView name : lessonFiles) {
        const QString path = folder + QLatin1Char('/') + name;
        std::optional<QByteArray> read;
        try {
            read = readIfExists(path);
        } catch (const ReadError& e) {
            problems.append(e.description());
            if (e.tooLarge()) out.tooLarge.append(e.name());
            continue;
        }
        if (!read) continue;
        const QByteArray& bytes = *read;
        if (name == QLatin1StringView("canvas.json")) {
            try {
                const QJsonObject object = parseJsonObject(bytes);
                out.journalCursor = Migration::journalCursorOf(object);
                if (const auto why = LessonCanvas::pastBounds(object)) {
                    problems.append(overfullMessage(name, *why));
                    out.overfull.append(QString(name) + QStringLiteral("：") + *why);
                    continue;
                }
                LessonCanvas canvas = LessonCanvas::fromJson(object, &out.repeatedCards);
                if (exceedsBounds(canvas)) {
                    problems.append(oversizedMessage(QString(name)));
                    out.oversized.append(QString(name));
                    continue;
                }
                out.canvas = std::move(canvas);
                // Its load hands out the decoded snapshot: the bytes are not needed.
                out.contents.emplace(QString(name), QByteArray());
            } catch (const std::exception&) {
                if (cutShort(bytes)) {
                    problems.append(kCanvasCutShort);
                } else {
                    problems.append(kCanvasUndecodable);
                    out.undecodable.append(QString(name));
                }
            }
            continue;
        }
        if (const auto why = pastBounds(QString(name), bytes)) {
            problems.append(overfullMessage(name, *why));
            out.overfull.append(QString(name) + QStringLiteral("：") + *why);
            continue;
        }
        bool oversized = false, undecodable = false;
        problems.append(logProblems(name, bytes, decoderFor(name, boardOpDecodes), &oversized, &undecodable));
        if (oversized) out.oversized.append(QString(name));
        if (undecodable) out.undecodable.append(QString(name));
        if (kept + bytes.size() <= openingBudget) {
            kept += bytes.size();
            out.contents.emplace(QString(name), std::move(*read));
        }
    }
    // The other names the program writes: a link there could carry a write out of the folder. A
    // lesson file that is a hard link reads as it is, so it is named here too.
    const LinkedNames linked = linkedNames(folder);
    for (const QString& name : linked.symbolic)
        if (std::find(lessonFiles.begin(), lessonFiles.end(), name) == lessonFiles.end())
            problems.append(name + QStringLiteral("（") + kLinkWhy + QStringLiteral("）"));
    for (const QString& name : linked.hard) problems.append(name + QStringLiteral("（") + kHardLinkWhy + QStringLiteral("）"));
    for (const QString& name : linked.special)
        if (std::find(lessonFiles.begin(), lessonFiles.end(), name) == lessonFiles.end())
            problems.append(name + QStringLiteral("（") + kSpecialWhy + QStringLiteral("）"));
    return out;
}

void LessonStore::markUnreadable(const QString& message) {
    if (unreadable_.isEmpty())
        diag("store", lastComponent(folder_) + QStringLiteral(" 有文件读不出，整课只读、不写任何文件"));
    if (unreadable_.contains(message)) return;
    unreadable_.append(message);
    readOnly_ = true;
    if (folderLinked_) {
        readOnlyReason_ = QStringLiteral("这节课的文件夹是符号链接，为安全已只读打开，没有读入也没有改动其中的任何文件");
    } else if (!linked_.isEmpty()) {
        QStringList kinds;
        if (!linked_.symbolic.isEmpty())
            kinds.append(QStringLiteral("符号链接（") + linked_.symbolic.join(QStringLiteral("、")) + QStringLiteral("）"));
        if (!linked_.hard.isEmpty())
            kinds.append(QStringLiteral("硬链接（") + linked_.hard.join(QStringLiteral("、")) + QStringLiteral("）"));
        if (!linked_.special.isEmpty())
            kinds.append(QStringLiteral("不是普通文件的名字（") + linked_.special.join(QStringLiteral("、")) + QStringLiteral("）"));
        readOnlyReason_ = QStringLiteral("这节课的文件夹里有") + kinds.join(QStringLiteral("和")) +
                          QStringLiteral("，为安全已只读打开，没有改动任何文件");
    } else if (!tooLarge_.isEmpty()) {
        readOnlyReason_ = QStringLiteral("这节课的文件大得异常（") + tooLarge_.join(QStringLiteral("、")) +
                          QStringLiteral("），远超任何一节课会写的大小；已只读打开，没有读入也没有改动任何文件");
    } else if (!overfull_.isEmpty()) {
        readOnlyReason_ = QStringLiteral("这节课的文件里内容多得异常（") + overfull_.join(QStringLiteral("；")) +
                          QStringLiteral("），远超任何一节课会有的数量；已只读打开，没有读入也没有改动任何文件");
    } else if (!oversized_.isEmpty()) {
        readOnlyReason_ = QStringLiteral("这节课的文件里有大得异常的记录（") + oversized_.join(QStringLiteral("、")) +
                          QStringLiteral("），远超任何一节课会写的大小；已只读打开，这些记录没有读入，也没有改动任何文件");
    } else if (!undecodable_.isEmpty()) {
        readOnlyReason_ = kDamagedReason.arg(undecodable_.join(QStringLiteral("、")));
    } else {
        readOnlyReason_ = kUnreadableReason;
    }
    diag("store", QStringLiteral("  读不出：") + message);
}

void LessonStore::markOversized(const QString& name) {
    if (!oversized_.contains(name)) oversized_.append(name);
    markUnreadable(oversizedMessage(name));
}

void LessonStore::requireWriter() const {
    if (!holdsLock_ || !unreadable_.isEmpty()) throw Failure(readOnlyReason_);
}

void LessonStore::requireLogWriter() const {
    requireWriter();
    if (readOnly_) throw Failure(readOnlyReason_);
}

// ---- logs

FileHandle LessonStore::openAppend(const QString& path) {
    const QString name = lastComponent(path);
    int err = 0;
    FileHandle handle = fileio::openAppendOnly(path, &err);
    if (!handle.isOpen()) throw Error::posix(err, QStringLiteral("打开 ") + name + QStringLiteral(" 失败"));
    // A fragment left by an interrupted write becomes a line of its own, so the next record starts fresh.
    if (fileio::fenceHalfLine(path, handle.fd(), &err))
        diag("store", name + QStringLiteral(" 末尾有半行（上次未正常结束），已隔开"));
    else if (err)
        throw Error::posix(err, QStringLiteral("写入 ") + name + QStringLiteral(" 失败（") + errnoText(err) + QStringLiteral("）"));
    return handle;
}

int LessonStore::writeHandle(const QString& name) {
    requireLogWriter();
    auto it = logHandles_.find(name);
    if (it == logHandles_.end()) it = logHandles_.emplace(name, openAppend(filePath(name))).first;
    return it->second.fd();
}

namespace {
Error appendFailed(const QString& name, int err) {
    return Error::posix(err, QStringLiteral("写入 ") + name + QStringLiteral(" 失败（") + errnoText(err) + QStringLiteral("）"));
}

void checkLineOf(const QString& name, QByteArrayView line) {
    // A line its reader would not parse is not written: it would put the lesson read-only at its next
    // opening.
    if (line.size() - 1 > LessonStore::lineLimitOf(name))
        throw Error(QStringLiteral("LessonStore"), 4,
                    QStringLiteral("一条记录有 ") + dataSize(line.size()) + QStringLiteral("，超过 ") + name +
                        QStringLiteral(" 能读回的大小，没有写入"));
}

void checkLogSize(const QString& name, qint64 bytes) {
    if (bytes > LessonStore::limitOf(name))
        throw Error(QStringLiteral("LessonStore"), 4,
                    name + QStringLiteral(" 会有 ") + dataSize(bytes) +
                        QStringLiteral("，超过一节课的这个文件能读回的大小，没有写入"));
}
} // namespace

void LessonStore::checkLine(const QString& name, QByteArrayView line) {
    checkLineOf(name, line);
    opened_.erase(name); // what was read at opening no longer holds the whole log
}

void LessonStore::appendLine(const QString& name, QByteArrayView line) {
    checkLine(name, line);
    const int err = fileio::appendSyncedLine(writeHandle(name), line);
    if (!err) return;
    // Drop the handle so that the next append reopens and fences anything the cut could not remove.
    logHandles_.erase(name);
    throw appendFailed(name, err);
}

LessonStore::LogAppend LessonStore::beginLineAppend(const QString& name, QByteArray line) {
    checkLine(name, line);
    return LogAppend(filePath(name), name, std::move(line));
}

void LessonStore::LogAppend::run() const {
    // A handle of its own, opened (and fenced) here: the store's handles are its own thread's.
    const FileHandle handle = openAppend(path_);
    if (const int err = fileio::appendSyncedLine(handle.fd(), line_)) throw appendFailed(name_, err);
}

LessonStore::LogWrite LessonStore::beginLogWrite(const QString& name) {
    requireLogWriter();
    opened_.erase(name); // what was read at opening will not be the whole log any more
    return LogWrite(filePath(name), name);
}

void LessonStore::logReplaced(const QString& name) {
    logHandles_.erase(name);
    opened_.erase(name);
}

bool LessonStore::LogWrite::appendWithin(QByteArrayView line, qint64 limit) const {
    checkLineOf(name_, line);
    const FileHandle handle = openAppend(path_);
    struct stat st {};
    if (::fstat(handle.fd(), &st) != 0) {
        const int err = errno;
        throw Error::posix(err, QStringLiteral("读取 ") + name_ + QStringLiteral(" 失败（") + errnoText(err) + QStringLiteral("）"));
    }
    if (qint64(st.st_size) + line.size() > limit) return false;
    if (const int err = fileio::appendSyncedLine(handle.fd(), line)) throw appendFailed(name_, err);
    return true;
}

void LessonStore::LogWrite::replace(QByteArrayView bytes) const {
    checkLogSize(name_, bytes.size());
    fileio::atomicWrite(path_, bytes);
}

void LessonStore::append(const Chunk& chunk) {
    requireLogWriter();
    QByteArray line = encodeTranscriptLine(chunk);
    line.append('\n');
    appendLine(kTranscript, line);
}

std::optional<QByteArray> LessonStore::readOrMark(const QString& name) {
    if (folderLinked_) return std::nullopt;
    // Refused whole, at opening or since: not read again. (A log with records past the bounds keeps its
    // other records; a snapshot with one is refused whole.)
    const QString overfull = name + QStringLiteral("：");
    if (std::any_of(overfull_.begin(), overfull_.end(), [&](const QString& f) { return f.startsWith(overfull); }) ||
        (name == QLatin1StringView("canvas.json") && oversized_.contains(name)))
        return std::nullopt;
    if (const auto it = opened_.find(name); it != opened_.end()) {
        std::optional<QByteArray> bytes = std::move(it->second);
        opened_.erase(it);
        return bytes;
    }
    std::optional<QByteArray> bytes;
    try {
        bytes = readIfExists(filePath(name));
    } catch (const ReadError& e) {
        if (e.tooLarge() && !tooLarge_.contains(e.name())) tooLarge_.append(e.name());
        markUnreadable(e.description());
        return std::nullopt;
    }
    // Read again (past the opening budget, or changed since): judged as the check at opening would.
    const auto known = std::find(lessonFiles.begin(), lessonFiles.end(), name);
    if (bytes && known != lessonFiles.end() && *known != QLatin1StringView("canvas.json")) {
        if (const auto why = pastBounds(name, *bytes)) {
            overfull_.append(name + QStringLiteral("：") + *why);
            markUnreadable(overfullMessage(*known, *why));
            return std::nullopt;
        }
        bool oversized = false, undecodable = false;
        const QStringList problems =
            logProblems(*known, *bytes, decoderFor(*known, boardOpDecodes_), &oversized, &undecodable);
        if (oversized && !oversized_.contains(name)) oversized_.append(name);
        if (undecodable && !undecodable_.contains(name)) undecodable_.append(name);
        for (const QString& problem : problems) markUnreadable(problem);
    }
    return bytes;
}

std::vector<Chunk> LessonStore::loadChunks() {
    // Folded as the lines are decoded: a sentence written twice (heard, then translated) is never held
    // twice, which at the most sentences a lesson holds would be tens of MB more at the peak of opening.
    std::vector<Chunk> chunks;
    if (const auto bytes = readOrMark(kTranscript)) {
        QHash<QString, std::size_t> position;
        qsizetype oversized = 0;
        forEachLine(*bytes, [&](QByteArrayView line) {
            bool over = false;
            std::optional<Chunk> chunk = decodeLogLine<Chunk>(line, &over);
            if (!chunk) {
                if (over) ++oversized;
                return;
            }
            QString key = chunkKey(*chunk);
            if (const auto it = position.constFind(key); it != position.constEnd()) {
                chunks[*it] = std::move(*chunk);
            } else {
                position.insert(std::move(key), chunks.size());
                chunks.push_back(std::move(*chunk));
            }
        });
        if (oversized) markOversized(kTranscript);
    }
    // The line count bounds the file before it is parsed; what the windows build is bounded here, once
    // lines written twice (heard, then translated) are folded into their sentence.
    if (qsizetype(chunks.size()) <= record_bounds::sentences) return chunks;
    const QString why = QStringLiteral("%1 句，一节课最多 %2 句").arg(chunks.size()).arg(record_bounds::sentences);
    overfull_.append(kTranscript + QStringLiteral("：") + why);
    markUnreadable(overfullMessage(QLatin1StringView("transcript.jsonl"), why));
    return {};
}

std::vector<Chunk> LessonStore::foldChunks(std::vector<Chunk> lines) { return foldByKey(std::move(lines), chunkKey); }

std::vector<LessonMark> LessonStore::loadMarks() {
    std::vector<LessonMark> marks = foldByKey(loadLog<LessonMark>(QStringLiteral("marks.jsonl")),
                                              [](const LessonMark& m) { return m.id; });
    std::erase_if(marks, [](const LessonMark& m) { return m.deleted; });
    return marks;
}

std::vector<RecordingSegment> LessonStore::loadRecording() {
    return foldByKey(loadLog<RecordingSegment>(QStringLiteral("recording.jsonl")),
                     [](const RecordingSegment& s) { return s.fileName; });
}

void LessonStore::fileReplaced(const QString& name) {
    opened_.erase(name);
    if (name == QLatin1StringView("canvas.json")) openedCanvas_.reset();
}

std::optional<std::int64_t> LessonStore::openedSchemaVersion() const {
    return openedCanvas_ ? std::optional<std::int64_t>(openedCanvas_->schemaVersion) : std::nullopt;
}

std::optional<LessonCanvas> LessonStore::loadCanvas() {
    const auto bytes = readOrMark(QStringLiteral("canvas.json"));
    if (!bytes) return std::nullopt;
    if (openedCanvas_) return std::exchange(openedCanvas_, std::nullopt);
    bool oversized = false;
    auto canvas = decodeLine<LessonCanvas>(*bytes, &oversized);
    if (oversized) {
        markOversized(QStringLiteral("canvas.json"));
    } else if (!canvas && cutShort(*bytes)) {
        markUnreadable(kCanvasCutShort);
    } else if (!canvas) {
        if (!undecodable_.contains(QStringLiteral("canvas.json"))) undecodable_.append(QStringLiteral("canvas.json"));
        markUnreadable(kCanvasUndecodable);
    }
    return canvas;
}

void LessonStore::writeCanvasOrThrow(const LessonCanvas& canvas, const std::optional<QUuid>& cursor) {
    if (const auto write = beginCanvasWrite(cursor)) write->run(canvas);
}

std::optional<QUuid> LessonStore::journalCursor() const {
    std::lock_guard lock(cursorMutex_);
    return journalCursor_;
}

std::optional<LessonStore::CanvasWrite> LessonStore::beginCanvasWrite(const std::optional<QUuid>& cursor) {
    requireWriter();
    if (readOnly_) return std::nullopt;
    fileReplaced(QStringLiteral("canvas.json"));
    return CanvasWrite(*this, cursor);
}

void LessonStore::checkSnapshotRecords(const LessonCanvas& canvas) {
    if (const auto why = canvas.pastBounds())
        throw Error(QStringLiteral("LessonStore"), 4, QStringLiteral("画布有") + *why + QStringLiteral("，没有写入 canvas.json"));
    if (exceedsBounds(canvas))
        throw Error(QStringLiteral("LessonStore"), 4,
                    QStringLiteral("画布上有一段文字超过 %1 个字符，没有写入 canvas.json").arg(record_bounds::text));
}

void LessonStore::checkSnapshotSize(qint64 bytes) {
    if (bytes > canvasFileLimit)
        throw Error(QStringLiteral("LessonStore"), 4,
                    QStringLiteral("画布有 ") + QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat) +
                        QStringLiteral("，超过一节课的 canvas.json 能读回的大小，没有写入"));
}

void LessonStore::CanvasWrite::run(const LessonCanvas& canvas) const {
    // A snapshot the reader would refuse is not written: the logs keep everything it would hold, and
    // the next opening rebuilds from them, where a refused snapshot would put the lesson read-only.
    checkSnapshotRecords(canvas);
    const QByteArray bytes = Migration::encode({canvas, cursor_ ? cursor_ : store_->journalCursor()});
    checkSnapshotSize(bytes.size());
    if (cursor_) {
        std::lock_guard lock(store_->cursorMutex_);
        store_->journalCursor_ = cursor_;
    }
    // What the file already holds is not written again: the file keeps its time, and what was built
    // from it (the search cache) stays valid after a lesson is opened and left unchanged. Compared with
    // the file itself, which other writers of the lesson (layout, deck import) also replace.
    const QString folder = store_->folder_;
    const fileio::ReadResult stored =
        fileio::readAll(folder + QStringLiteral("/canvas.json"), fileio::Links::refuse, canvasFileLimit);
    if (!stored.error && stored.bytes == bytes) return;
    Migration::writeCanvasBytes(folder, bytes);
}

LessonStore::MarkdownWrite LessonStore::beginMarkdownWrite() const {
    requireLogWriter();
    return MarkdownWrite(filePath(QStringLiteral("transcript.md")));
}

void LessonStore::MarkdownWrite::run(const TranscriptMarkdown::Snapshot& markdown) const {
    fileio::atomicWrite(path_, markdown.text());
}

std::optional<QString> LessonStore::segmentFile(const QString& folder, const QString& fileName, bool external) {
    if (external) return fileName;
    if (fileName.isEmpty() || fileName == u"." || fileName == u".." || fileName.contains(QLatin1Char('/')) ||
        fileName.contains(QChar(0)))
        return std::nullopt;
    return QDir::cleanPath(folder) + QLatin1Char('/') + fileName;
}

} // namespace pelmor
