#pragma once
// Thin POSIX file helpers for the lesson folder and the library root: whole-file reads, complete
// writes, directory creation, atomic replacement, removal, and the pieces of a durable log append
// (append handle, half-line fence, synchronised line, advisory lock). Errors carry errno in the POSIX
// domain.
//
// These folders may come from someone else (a shared lesson), so no helper here follows a symbolic
// link at a name it reads, writes or removes: such a name fails with ELOOP instead. Only the folder
// path a caller passes in is taken as it stands.
#include "error.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

namespace pelmor::fileio {

// The path in the file system's encoding.
QByteArray nativePath(const QString& path);
// The system's text for an error number (strerror).
QString errnoText(int errnum);

// Owns one file descriptor and closes it when released.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }

    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    void reset(); // closes, errors ignored

private:
    int fd_ = -1;
};

// Writes all bytes, resuming after short writes and EINTR. Returns 0 or the error number.
int writeAll(int fd, QByteArrayView bytes);
// fsync, retried on EINTR. Returns 0 or the error number.
int syncFd(int fd);
// Reads exactly `bytes` bytes at `offset` of the descriptor (pread, resumed after short reads and
// EINTR); false when the file ends before them or a read fails.
bool readExactly(int fd, qint64 offset, char* data, qsizetype bytes);

// The result of reading a whole file: the bytes, or the error number of the failure.
struct ReadResult {
    QByteArray bytes;
    int error = 0;
    qint64 size = 0; // the file's size when it was opened (also when EFBIG refused it)
};
// Whether a read follows a symbolic link at the name: only for files the user or the installer
// named (a dictionary, a model), never for what lives in a lesson folder, the library or a cache.
enum class Links { refuse, follow };
// The one way a file is opened to be read: read-only, close-on-exec, never waiting (a FIFO without a
// writer does not block the open) and not through a symbolic link at the name (ELOOP, unless
// followed). Only a regular file is kept: a folder fails with EISDIR, anything else (a FIFO, a
// device, a socket) with EINVAL. Read from the descriptor, never by the name again: the name may
// meanwhile lead elsewhere. On failure the handle is closed and `*error` holds the error number.
FileHandle openForReading(const QString& path, Links links, int* error);
// No bound on the size of what readAll reads.
inline constexpr qint64 kUnbounded = -1;
// The whole file, opened by openForReading. A file larger than `limit` bytes (unless unbounded) fails
// with EFBIG before anything is read, and so does one that grows past it while being read.
ReadResult readAll(const QString& path, Links links = Links::refuse, qint64 limit = kUnbounded);

// openForReading for `relative` below `folder` (see openBelow): no symbolic link is followed on the way
// or at the name.
FileHandle openForReadingBelow(const QString& folder, QStringView relative, int* error);
// readAll for `relative` below `folder`, opened by openForReadingBelow.
ReadResult readBelow(const QString& folder, QStringView relative, qint64 limit = kUnbounded);

// lstat of the path: 0 when it exists, else the error number (ENOENT when there is no entry).
int lstatError(const QString& path);

// Creates the directory and every missing parent. Throws a POSIX-domain Error.
void makeDirectories(const QString& path);

// Opens `path` with `flags` plus O_NOFOLLOW and O_CLOEXEC (and `mode` when creating), retried on
// EINTR. On failure the handle is closed and `*error` holds errno (ELOOP: the name is a link).
FileHandle openNoFollow(const QString& path, int flags, mode_t mode, int* error);

// Opens `relative` (names joined by "/", no "..") below the folder `folder`, following no symbolic
// link on the way: every folder between is opened with O_NOFOLLOW relative to the one before, the
// last name with `flags` plus O_NOFOLLOW and O_CLOEXEC. An empty `relative` opens the folder itself.
FileHandle openBelow(const QString& folder, QStringView relative, int flags, mode_t mode, int* error);

// Creates the folder `relative` below `folder` (its parent must exist; an existing real folder is
// fine). Returns 0 or the error number: ELOOP for a link at the name, ENOTDIR for one on the way.
int makeFolderBelow(const QString& folder, QStringView relative);

// Replaces `path` with `bytes` in one step: a temporary file in the same folder (mode 0644)
// is written and synchronised, renamed over the target, then the folder is synchronised.
// On failure the target is untouched and the temporary file removed. A target that is a symbolic
// link is refused (ELOOP), never written through or replaced. Throws a POSIX-domain Error.
void atomicWrite(const QString& path, QByteArrayView bytes);
// The same for `relative` below `folder`, following no symbolic link below the folder.
void atomicWriteBelow(const QString& folder, QStringView relative, QByteArrayView bytes);
// atomicWrite for a cache's copy of what can be made again, without waiting for stable storage: a
// crash may leave the file empty or cut short, which its reader refuses. The cache's folder is the
// program's own: a symbolic link, FIFO or other file at the name is replaced itself (what a link
// leads to is never written). Returns the written file's status (the rename keeps its inode, size
// and time).
struct stat replaceCacheFile(const QString& path, QByteArrayView bytes);

// Removes a file, a symbolic link or a whole folder tree at `path`. A link is removed itself and
// never followed, at the top as anywhere inside. Returns 0 (also when nothing was there) or the error
// number of the first failure; what could be removed is gone.
int removeTree(const QString& path);

// ---- appending to JSON Lines logs

// Opens `path` write-only in append mode, creating it with mode 0644, not inherited by child
// processes, following no symbolic link and never waiting on a FIFO. Only a regular file with no other
// name is kept: anything else fails with EINVAL, a file with a second (hard) link with EMLINK. On
// failure the handle is closed and `*error` holds the error number.
FileHandle openAppendOnly(const QString& path, int* error);

// The half-line fence: when the file at `path` is not empty and its last byte is not a line feed,
// writes one through `appendFd` and synchronises it, so the next record starts on a line of its own.
// Returns true when it wrote the line feed. Failing to read the last byte skips the fence quietly;
// a failed write or synchronisation returns false with `*error` set (0 otherwise).
bool fenceHalfLine(const QString& path, int appendFd, int* error);

// Writes one whole line through an append descriptor and synchronises it. On failure whatever part of
// it reached the file is cut off again (best effort) and the error number is returned; 0 on success.
int appendSyncedLine(int fd, QByteArrayView line);
// For tests: a disk slow to synchronise. When set, appendSyncedLine calls it with the descriptor on its
// own thread, after the write and before the synchronisation. Set and cleared while no append runs.
using BeforeLineSync = void (*)(int fd);
void setBeforeLineSync(BeforeLineSync hook);

// Opens (creating with mode 0644, close-on-exec, not through a symbolic link) a lock file for
// reading and writing. On failure the handle is closed and `*error` holds the errno of the failing open.
FileHandle openLockFile(const QString& path, int* error);
// Takes an exclusive advisory lock on the whole file: `wait` blocks while another holder keeps it
// (interrupted waits resume), otherwise it fails at once. Returns 0 or the error number.
int lockExclusive(int fd, bool wait);

} // namespace pelmor::fileio
