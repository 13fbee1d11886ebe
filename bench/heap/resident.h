#pragma once
// The process's resident sizes as the kernel reports them, for the memory benchmarks.
#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdio>

namespace pelmor::resident {

// A field of /proc/self/status in kB ("VmRSS:", the resident size; "VmHWM:", its peak); -1 when unread.
inline long statusKb(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLong();
    return -1;
}

inline long vmRssKb() { return statusKb("VmRSS:"); }

// Resets the peak resident size (VmHWM) to the current one.
inline void resetPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1) std::fprintf(stderr, "cannot reset the peak\n");
}

} // namespace pelmor::resident
