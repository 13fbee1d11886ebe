#include "file_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmor::fileio {

QByteArray nativePath(const QString& path) { return QFile::encodeName(path); }

QString errnoText(int errnum) { return QString::fromLocal8Bit(std::strerror(errnum)); }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void FileHandle::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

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

ReadResult readAll(const QString& path) {
    ReadResult out;
    int fd;
    do {
        fd = ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        out.error = errno;
        return out;
    }
    FileHandle handle(fd);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < (qint64(1) << 40))
        out.bytes.reserve(qsizetype(st.st_size));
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
        out.bytes.append(buffer, qsizetype(n));
    }
    return out;
}

int lstatError(const QString& path) {
    struct stat st {};
    return ::lstat(nativePath(path).constData(), &st) == 0 ? 0 : errno;
}

void makeDirectories(const QString& path) {
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    struct stat st {};
    if (::stat(nativePath(clean).constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw Error::posix(ENOTDIR, clean + QStringLiteral("：") + errnoText(ENOTDIR));
    }
    const QString parent = QFileInfo(clean).path();
    if (parent != clean) makeDirectories(parent);
    if (::mkdir(nativePath(clean).constData(), 0777) != 0) {
        const int err = errno;
        if (err == EEXIST && ::stat(nativePath(clean).constData(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throw Error::posix(err, clean + QStringLiteral("：") + errnoText(err));
    }
}

namespace {

void syncFolder(const QString& folder) {
    const int fd = ::open(nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    syncFd(fd); // best effort: the new file is already in place
    ::close(fd);
}

} // namespace

void atomicWrite(const QString& path, QByteArrayView bytes) {
    const QFileInfo info(path);
    const QString folder = info.path();
    QByteArray tmpl = nativePath(folder + QStringLiteral("/.") + info.fileName() + QStringLiteral(".tmp-XXXXXX"));
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        throw Error::posix(err, QStringLiteral("写入 ") + info.fileName() + QStringLiteral(" 失败（") + errnoText(err) +
                                    QStringLiteral("）"));
    }
    FileHandle handle(fd);
    int err = 0;
    if (::fchmod(fd, 0644) != 0) err = errno;
    if (!err) err = writeAll(fd, bytes);
    if (!err) err = syncFd(fd);
    if (!err && ::close(handle.release()) != 0 && errno != EINTR) err = errno;
    if (!err && ::rename(tmpl.constData(), nativePath(path).constData()) != 0) err = errno;
    if (err) {
        handle.reset();
        ::unlink(tmpl.constData());
        throw Error::posix(err, QStringLiteral("写入 ") + info.fileName() + QStringLiteral(" 失败（") + errnoText(err) +
                                    QStringLiteral("）"));
    }
    syncFolder(folder);
}

// ---- appending to JSON Lines logs

FileHandle openAppendOnly(const QString& path, int* error) {
    int fd;
    do {
        fd = ::open(nativePath(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    *error = fd < 0 ? errno : 0;
    return FileHandle(fd);
}

bool fenceHalfLine(const QString& path, int appendFd, int* error) {
    *error = 0;
    FileHandle reader(::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!reader.isOpen()) return false;
    const off_t end = ::lseek(reader.fd(), 0, SEEK_END);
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

int appendSyncedLine(int fd, QByteArrayView line) {
    struct stat st {};
    const off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
    int err = writeAll(fd, line);
    if (!err) err = syncFd(fd);
    if (err && before >= 0 && ::ftruncate(fd, before) == 0) syncFd(fd);
    return err;
}

FileHandle openLockFile(const QString& path, int* error) {
    int fd;
    do {
        fd = ::open(nativePath(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    *error = fd < 0 ? errno : 0;
    return FileHandle(fd);
}

int lockExclusive(int fd, bool wait) {
    const int operation = LOCK_EX | (wait ? 0 : LOCK_NB);
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR || !wait) return errno;
    }
    return 0;
}

} // namespace pelmor::fileio
