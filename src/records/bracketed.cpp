/*
 * Flattens nested full-width brackets in one pass.
 */
#include "records/bracketed.h"

namespace pelmor {

QString bracketed(const QString& inner) {
    QString flat;
    flat.reserve(inner.size());
    for (const QChar c : inner) {
        if (c == u'（') {
            while (flat.endsWith(u' ')) flat.chop(1);
            // A bracket that opens the text gets no comma, having no clause before it.
            if (!flat.isEmpty()) flat += u'，';
        } else if (c != u'）') {
            flat += c;
        }
    }
    return QStringLiteral("（") + flat + QStringLiteral("）");
}

} // namespace pelmor
