/*
 * Does the program's file work on POSIX descriptors: limited reads, replacement through a
 * temporary file, removal of folder trees, and synced appends to line logs. Paths below a folder
 * are opened one name at a time, each relative to the descriptor of the one before, so a link
 * inside the folder is refused while links in the folder's own path are followed. Opening,
 * reading, removing and appending report errno values, whereas makeDirectories() and the replacing
 * functions throw Error. For a log the calls build on each other: open it for appending, fence a
 * half line left at its end, then append whole lines.
 */
#include "file_io.h"
#include "entry_name.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmor::fileio {

QByteArray nativePath(const QString& path) { return QFile::encodeName(path); }

QString errnoText(int errnum) { return QString::fromLocal8Bit(std::strerror(errnum)); }

namespace {

// A low surrogate after a high one is half of a real character, not an undecoded byte: U+1F480 is
// stored as D83D DC80, and its DC80 must not match.
bool isUndecodedByte(QStringView text, qsizetype i) {
    const char16_t c = text[i].unicode();
    return c >= 0xDC80 && c <= 0xDCFF && (i == 0 || !QChar::isHighSurrogate(text[i - 1].unicode()));
}

// The length of the well-formed UTF-8 sequence at `p` (at most `left` bytes); 0 when there is none.
int sequenceLength(const unsigned char* p, qsizetype left) {
    const unsigned c = p[0];
    // Bytes 80..BF only continue a sequence, C0 and C1 could only start overlong forms, and F5 and
    // up would pass U+10FFFF, so these all give 0.
    const int length = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (length == 0 || length > left) return 0;
    for (int k = 1; k < length; ++k)
        if ((p[k] & 0xC0) != 0x80) return 0;
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0) || (c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90))
        return 0;
    return length;
}

} // namespace

QString entryName(QByteArrayView raw) {
    if (raw.isValidUtf8()) return QString::fromUtf8(raw);
    QString out;
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    for (qsizetype i = 0; i < raw.size();) {
        if (const int length = sequenceLength(p + i, raw.size() - i)) {
            out += QString::fromUtf8(raw.sliced(i, length));
            i += length;
        } else {
            // Only bytes from 0x80 up get here, since a smaller one is a sequence of length 1. The
            // GBK bytes D6 D0 become U+DCD6 U+DCD0: D0 does not continue D6, and then stands alone
            // at the end.
            out += QChar(char16_t(0xDC00 + p[i]));
            ++i;
        }
    }
    return out;
}

bool hasUndecodedBytes(QStringView text) {
    for (qsizetype i = 0; i < text.size(); ++i)
        if (isUndecodedByte(text, i)) return true;
    return false;
}

QString shownName(QString text) {
    for (qsizetype i = 0; i < text.size(); ++i)
        if (isUndecodedByte(text, i)) text[i] = QChar::ReplacementCharacter;
    return text;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Without this check, moving a handle onto itself would close its descriptor and leave it
    // empty.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void FileHandle::reset() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number keeps a second reset() from closing a descriptor that has since been
    // given to another file.
    fd_ = -1;
}

// Returns 0 or an errno value. After a failure part of the bytes may already be in the file, so
// callers clean up: replaceBelow() deletes its temporary file and appendSyncedLine() cuts the log
// back.
int writeAll(int fd, QByteArrayView bytes) {
    const char* p = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO; // a regular file that accepts nothing will not accept the rest
        p += n;
        left -= n;
    }
    return 0;
}

int syncFd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

bool readExactly(int fd, qint64 offset, char* data, qsizetype bytes) {
    qsizetype got = 0;
    while (got < bytes) {
        // pread() leaves the descriptor's own position alone. Reaching the end of the file early
        // counts as failure, and `data` may then be partly filled.
        const ssize_t n = ::pread(fd, data + got, std::size_t(bytes - got), off_t(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += n;
    }
    return true;
}

namespace {

// open(2) with close-on-exec, retried on EINTR; `*error` is errno on failure, else 0.
FileHandle openPath(const QString& path, int flags, mode_t mode, int* error) {
    int fd;
    do {
        fd = ::open(nativePath(path).constData(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    *error = fd < 0 ? errno : 0;
    return FileHandle(fd);
}

} // namespace

namespace {

// Keeps `handle` only when it is open on a regular file; else closes it with the reason in `*error`.
FileHandle regularOnly(FileHandle handle, int* error) {
    if (!handle.isOpen()) return handle;
    // The check looks at the open descriptor, not the path, so it holds for the very file that
    // will be read even if the name is changed meanwhile.
    struct stat st {};
    if (::fstat(handle.fd(), &st) != 0) {
        *error = errno;
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return {};
    }
    return handle;
}

ReadResult readFrom(FileHandle handle, int openError, qint64 limit) {
    ReadResult out;
    out.error = openError;
    if (!handle.isOpen()) return out;
    const int fd = handle.fd();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        out.error = errno;
        return out;
    }
    // Set before the limit is checked, so a caller refused with EFBIG still learns how large the
    // file is.
    out.size = st.st_size;
    if (limit >= 0 && st.st_size > limit) {
        out.error = EFBIG;
        return out;
    }
    // The size is only a hint for reserving room; the loop reads until the end of the file,
    // whatever length it turns out to have.
    if (st.st_size > 0 && st.st_size < (qint64(1) << 40)) out.bytes.reserve(qsizetype(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.error = errno;
            out.bytes.clear();
            return out;
        }
        if (n == 0) break;
        // Checked again because the file can grow after fstat(). With a limit of 100 and 90 bytes
        // held, a further 20 end the read with EFBIG and no bytes. A negative limit means none.
        if (limit >= 0 && out.bytes.size() + n > limit) {
            out.error = EFBIG;
            out.bytes = QByteArray();
            return out;
        }
        out.bytes.append(buffer, qsizetype(n));
    }
    return out;
}

} // namespace

FileHandle openForReading(const QString& path, Links links, int* error) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; regularOnly()
    // then turns the FIFO away with EINVAL.
    return regularOnly(openPath(path, O_RDONLY | O_NONBLOCK | (links == Links::follow ? 0 : O_NOFOLLOW), 0, error), error);
}

FileHandle openForReadingBelow(const QString& folder, QStringView relative, int* error) {
    return regularOnly(openBelow(folder, relative, O_RDONLY | O_NONBLOCK, 0, error), error);
}

ReadResult readAll(const QString& path, Links links, qint64 limit) {
    int err = 0;
    FileHandle handle = openForReading(path, links, &err);
    return readFrom(std::move(handle), err, limit);
}

ReadResult readBelow(const QString& folder, QStringView relative, qint64 limit) {
    int err = 0;
    FileHandle handle = openForReadingBelow(folder, relative, &err);
    return readFrom(std::move(handle), err, limit);
}

// Gives 0 when the name itself exists, so a link whose target is missing still counts as present.
int lstatError(const QString& path) {
    struct stat st {};
    return ::lstat(nativePath(path).constData(), &st) == 0 ? 0 : errno;
}

void makeDirectories(const QString& path) {
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    struct stat st {};
    // stat() follows links, so a link to a folder serves as an existing folder.
    if (::stat(nativePath(clean).constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw Error::posix(ENOTDIR, clean + QStringLiteral("：") + errnoText(ENOTDIR));
    }
    const QString parent = QFileInfo(clean).path();
    // Missing parents are made first, from the top down. The root is its own parent, which ends
    // the recursion.
    if (parent != clean) makeDirectories(parent);
    if (::mkdir(nativePath(clean).constData(), 0777) != 0) {
        const int err = errno;
        // Another process may have made the folder between stat() and mkdir(); that is success as
        // long as a folder now stands there.
        if (err == EEXIST && ::stat(nativePath(clean).constData(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throw Error::posix(err, clean + QStringLiteral("：") + errnoText(err));
    }
}

FileHandle openNoFollow(const QString& path, int flags, mode_t mode, int* error) {
    return openPath(path, flags | O_NOFOLLOW, mode, error);
}

namespace {

// O_NOFOLLOW guards only the last part of a path, so `name` must be a single name without slashes,
// as relativeNames() delivers them.
int openAtNoFollow(int dirFd, const QByteArray& name, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::openat(dirFd, name.constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The names of a relative path; none when one of them is "..", which would leave the folder.
std::optional<QList<QByteArray>> relativeNames(QStringView relative) {
    // "a//./b" gives "a" and "b", and a leading slash is dropped, so the result stays relative;
    // "a/../b" gives none.
    QList<QByteArray> names;
    for (QStringView part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == u".") continue;
        if (part == u"..") return std::nullopt;
        names.append(QFile::encodeName(part.toString()));
    }
    return names;
}

// The folder that holds the last name of `relative`, opened below `folder` without following links,
// and that last name. On failure the handle is closed and `*error` set.
FileHandle openParentBelow(const QString& folder, QStringView relative, QByteArray* name, int* error) {
    // For "a/b/c" this opens a/b below the folder and sets the name to "c"; for "c" alone it opens
    // the folder itself. A path without any name is refused with EINVAL.
    auto names = relativeNames(relative);
    if (!names || names->isEmpty()) {
        *error = EINVAL;
        return {};
    }
    *name = names->takeLast();
    QString parent;
    for (const QByteArray& n : *names) parent += QFile::decodeName(n) + QLatin1Char('/');
    return openBelow(folder, parent, O_RDONLY | O_DIRECTORY, 0, error);
}

// A temporary name next to `name`: ".<name>.tmp-" and six random letters or digits.
QByteArray temporaryName(const QByteArray& name) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray out = '.' + name + ".tmp-";
    // The 1 taken from sizeof leaves out the terminating zero, so it is never drawn as a letter.
    for (int i = 0; i < 6; ++i) out += letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))];
    return out;
}

Error writeError(const QByteArray& name, int err) {
    return Error::posix(err, QStringLiteral("写入 ") + QFile::decodeName(name) + QStringLiteral(" 失败（") +
                                 errnoText(err) + QStringLiteral("）"));
}

// Deepest folder nesting removeTree descends into; a hostile tree deeper than this is left in place.
constexpr int kMaxRemoveDepth = 256;

// Empties the open folder `dirFd` (which it closes), never following a link.
int emptyFolder(int dirFd, int depth) {
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        // Saved first, because close() may overwrite errno.
        const int err = errno;
        ::close(dirFd);
        return err;
    }
    // The first failure is remembered while the loop goes on, so one stubborn entry does not keep
    // the others from being removed.
    int first = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // ENOENT means the entry has already gone, which is the result wanted.
            if (!first && errno != ENOENT) first = errno;
            continue;
        }
        int err = 0;
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(::dirfd(dir), entry->d_name, 0) != 0) err = errno;
        } else if (depth >= kMaxRemoveDepth) {
            // Each level holds a folder open and uses stack, so the depth has to stay bounded.
            err = ELOOP;
        } else {
            // Opened relative to its parent without following: a link swapped in meanwhile fails here.
            const int sub = openAtNoFollow(::dirfd(dir), name, O_RDONLY | O_DIRECTORY, 0);
            err = sub < 0 ? errno : emptyFolder(sub, depth + 1);
            if (!err && ::unlinkat(::dirfd(dir), entry->d_name, AT_REMOVEDIR) != 0) err = errno;
        }
        if (err && err != ENOENT && !first) first = err;
    }
    ::closedir(dir);
    return first;
}

} // namespace

FileHandle openBelow(const QString& folder, QStringView relative, int flags, mode_t mode, int* error) {
    const auto names = relativeNames(relative);
    if (!names) {
        *error = EINVAL;
        return {};
    }
    // With no names in `relative`, the folder itself is what the caller wants opened, so it gets
    // the caller's flags and mode.
    FileHandle current = openPath(folder, names->isEmpty() ? flags : O_RDONLY | O_DIRECTORY, mode, error);
    for (qsizetype i = 0; current.isOpen() && i < names->size(); ++i) {
        const bool last = i + 1 == names->size();
        // Only the last name gets the caller's flags. Those before it must be folders, so a file
        // or a link in the middle of the path fails here.
        const int next = openAtNoFollow(current.fd(), names->at(i), last ? flags : O_RDONLY | O_DIRECTORY, last ? mode : 0);
        *error = next < 0 ? errno : 0;
        // The previous folder is closed only now, after the next name was opened relative to it. A
        // failed open stores a closed handle, which ends the loop with `*error` set.
        current = FileHandle(next);
    }
    return current;
}

// Makes only the last name; the folders above it must exist. A folder already there counts as
// success, a link gives ELOOP and anything else of that name EEXIST.
int makeFolderBelow(const QString& folder, QStringView relative) {
    QByteArray name;
    int err = 0;
    const FileHandle parent = openParentBelow(folder, relative, &name, &err);
    if (!parent.isOpen()) return err;
    if (::mkdirat(parent.fd(), name.constData(), 0755) == 0) return 0;
    err = errno;
    if (err != EEXIST) return err;
    struct stat st {};
    if (::fstatat(parent.fd(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    return S_ISDIR(st.st_mode) ? 0 : EEXIST;
}

namespace {

// atomicWriteBelow, synchronised to stable storage or not; the written file's status in `written`.
void replaceBelow(const QString& folder, QStringView relative, QByteArrayView bytes, bool durable, struct stat* written,
                  bool overLink = false) {
    QByteArray name;
    int err = 0;
    const FileHandle dir = openParentBelow(folder, relative, &name, &err);
    // The name is still empty when the path itself was refused, so the message then shows the
    // whole relative path.
    if (!dir.isOpen()) throw writeError(name.isEmpty() ? QFile::encodeName(relative.toString()) : name, err);
    // rename() would replace a link rather than follow it; refusing keeps a shared folder as it was.
    struct stat st {};
    if (!overLink && ::fstatat(dir.fd(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        throw writeError(name, ELOOP);

    QByteArray temp;
    FileHandle handle;
    for (int attempt = 0; attempt < 100 && !handle.isOpen(); ++attempt) {
        temp = temporaryName(name);
        // O_EXCL: a name already there, link or not, is never opened.
        const int fd = openAtNoFollow(dir.fd(), temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
        err = fd < 0 ? errno : 0;
        handle = FileHandle(fd);
        // Only a name already taken is worth another try with new random letters; any other error
        // would repeat.
        if (err && err != EEXIST) break;
    }
    if (!handle.isOpen()) throw writeError(name, err);
    // The mode given at creation is reduced by the umask; fchmod() sets exactly 0644. From here on
    // each step runs only while `err` is 0, so the first failure skips the rename and leaves the
    // old file in place.
    if (::fchmod(handle.fd(), 0644) != 0) err = errno;
    if (!err) err = writeAll(handle.fd(), bytes);
    // The contents must be on disk before the rename; otherwise a crash could leave the final name
    // on a file with missing data.
    if (!err && durable) err = syncFd(handle.fd());
    // A rename keeps the file's inode, size and time.
    if (!err && written && ::fstat(handle.fd(), written) != 0) err = errno;
    // Closing here, not in the handle's destructor, lets a late write error stop the rename.
    // release() gives up ownership first, so the descriptor is not closed twice.
    if (!err && ::close(handle.release()) != 0 && errno != EINTR) err = errno;
    // Both names are in the same open folder, so the rename stays within one file system and
    // readers see either the old file or the whole new one.
    if (!err && ::renameat(dir.fd(), temp.constData(), dir.fd(), name.constData()) != 0) err = errno;
    if (err) {
        handle.reset();
        ::unlinkat(dir.fd(), temp.constData(), 0);
        throw writeError(name, err);
    }
    if (durable) syncFd(dir.fd()); // best effort: the new file is already in place
}

} // namespace

void atomicWriteBelow(const QString& folder, QStringView relative, QByteArrayView bytes) {
    replaceBelow(folder, relative, bytes, true, nullptr);
}

void atomicWrite(const QString& path, QByteArrayView bytes) {
    const QFileInfo info(path);
    // The parent path is opened with links followed; only a link at the file name itself is
    // refused.
    atomicWriteBelow(info.path(), info.fileName(), bytes);
}

struct stat replaceCacheFile(const QString& path, QByteArrayView bytes) {
    const QFileInfo info(path);
    struct stat written {};
    // Nothing is synchronised, so a crash may lose the contents: use this only for data that can
    // be rebuilt. A link at the name is replaced, not refused.
    replaceBelow(info.path(), info.fileName(), bytes, false, &written, true);
    return written;
}

int removeTree(const QString& path) {
    struct stat st {};
    if (::lstat(nativePath(path).constData(), &st) != 0) return errno == ENOENT ? 0 : errno;
    // A link to a folder is removed as a link, and the folder it points to is left untouched. A
    // path that is already gone counts as removed.
    if (!S_ISDIR(st.st_mode)) return ::unlink(nativePath(path).constData()) == 0 || errno == ENOENT ? 0 : errno;
    int err = 0;
    FileHandle dir = openNoFollow(path, O_RDONLY | O_DIRECTORY, 0, &err);
    if (!dir.isOpen()) return err;
    err = emptyFolder(dir.release(), 1);
    // Tried even when emptying failed; the earlier error is then the one returned, since it says
    // more than "not empty".
    if (::rmdir(nativePath(path).constData()) != 0 && !err && errno != ENOENT) err = errno;
    return err;
}

// ---- appending to JSON Lines logs

FileHandle openAppendOnly(const QString& path, int* error) {
    // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO); a regular file ignores the flag.
    FileHandle handle = openNoFollow(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0644, error);
    struct stat st {};
    if (!handle.isOpen()) return handle;
    if (::fstat(handle.fd(), &st) != 0) {
        *error = errno;
        return {};
    }
    // A second name for the same file (a hard link) would carry every line to wherever that name is.
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
        *error = S_ISREG(st.st_mode) ? EMLINK : EINVAL;
        return {};
    }
    return handle;
}

// Ends a line that was cut off, so that the next record does not run into it: a log ending in {"b
// gets a line feed, and that fragment then fails to decode on its own. Returns true only when a
// line feed was added and synced; false with `*error` 0 means none was added.
bool fenceHalfLine(const QString& path, int appendFd, int* error) {
    *error = 0;
    int openError = 0;
    // A second descriptor is needed because one from openAppendOnly() is open for writing only.
    const FileHandle reader = openForReading(path, Links::refuse, &openError);
    if (!reader.isOpen()) return false;
    const off_t end = ::lseek(reader.fd(), 0, SEEK_END);
    // An empty log has no last byte to look at.
    if (end <= 0) return false;
    char last = 0;
    ssize_t n;
    do {
        n = ::pread(reader.fd(), &last, 1, end - 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1 || last == '\n') return false;
    int err = writeAll(appendFd, "\n");
    if (!err) err = syncFd(appendFd);
    *error = err;
    return err == 0;
}

namespace {
// Atomic, so the hook can be set while another thread is appending.
std::atomic<BeforeLineSync> beforeLineSync{nullptr};
} // namespace

void setBeforeLineSync(BeforeLineSync hook) { beforeLineSync = hook; }

// `line` must bring its own line feed, as none is added here. The hook runs only after a complete
// write, and before the sync.
int appendSyncedLine(int fd, QByteArrayView line) {
    struct stat st {};
    const off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
    int err = writeAll(fd, line);
    if (const BeforeLineSync hook = beforeLineSync; !err && hook) hook(fd);
    if (!err) err = syncFd(fd);
    // Takes back a partial line: if a 100-byte log got 40 bytes of a 60-byte line before the disk
    // filled up, it is cut to 100 again. Other writers must be kept out during the call, since
    // lines they add meanwhile would be cut off too. The caller still gets the first error.
    if (err && before >= 0 && ::ftruncate(fd, before) == 0) syncFd(fd);
    return err;
}

FileHandle openLockFile(const QString& path, int* error) {
    return openNoFollow(path, O_RDWR | O_CREAT | O_NONBLOCK, 0644, error);
}

// The lock belongs to the open file, so the descriptor must stay open for as long as the lock is
// needed.
int lockExclusive(int fd, bool wait) {
    const int operation = LOCK_EX | (wait ? 0 : LOCK_NB);
    while (::flock(fd, operation) != 0) {
        // Without `wait`, a lock held elsewhere returns EWOULDBLOCK at once. An interrupted call
        // is repeated only when waiting.
        if (errno != EINTR || !wait) return errno;
    }
    return 0;
}

} // namespace pelmor::fileio
