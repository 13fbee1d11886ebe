#pragma once
// Bytes taken in through read(2) and its kin (pread, readv…), from the kernel's accounting ("rchar").
#include <QByteArray>
#include <QFile>
#include <QString>

namespace testsupport {

inline qint64 readCharsOf(const QString& ioFile) {
    QFile io(ioFile);
    if (!io.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("rchar:")) return line.mid(6).trimmed().toLongLong();
    return -1;
}

// By the calling thread so far.
inline qint64 bytesReadHere() { return readCharsOf(QStringLiteral("/proc/thread-self/io")); }
// By the whole process so far (what Qt's sockets read included; recv(2) is not counted).
inline qint64 bytesReadByProcess() { return readCharsOf(QStringLiteral("/proc/self/io")); }

} // namespace testsupport
