/*
 * Puts each diagnostic on standard error as one line, turning line feeds inside the message into
 * spaces.
 */
#include "diag.h"

#include <QByteArray>
#include <unistd.h>

namespace pelmor {

namespace {
void writeLine(QByteArray line) {
    line.replace('\n', ' ');
    line.append('\n');
    const char* p = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, size_t(left));
        if (n <= 0) return;
        // After a short write the loop goes on with the bytes that are left.
        p += n;
        left -= n;
    }
}
} // namespace

void diag(const char* tag, const QString& message) {
    writeLine(QByteArray("[") + tag + "] " + message.toUtf8());
}

void diagRaw(const QString& bracketedTag, const QString& message) {
    writeLine((bracketedTag + QLatin1Char(' ') + message).toUtf8());
}

} // namespace pelmor
