#pragma once
// Readable Qt values in GoogleTest's failure messages: text as quoted UTF-8, bytes with escapes, ids in
// their braced form. Force-included into every test program (tests/CMakeLists.txt), so that a failing
// comparison of QString, QByteArray or QUuid shows the values, not their bytes; a concatenation not
// yet made into one (QStringBuilder) shows as the text it makes.
#include <QByteArray>
#include <QString>
#include <QStringBuilder>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) {
    if (s.isNull()) {
        *os << "null QString";
        return;
    }
    *os << '"' << s.toStdString() << '"';
}

inline void PrintTo(const QByteArray& b, std::ostream* os) {
    constexpr qsizetype shown = 512;
    *os << '"';
    for (qsizetype i = 0; i < std::min(b.size(), shown); ++i) {
        const unsigned char c = static_cast<unsigned char>(b[i]);
        if (c == '"' || c == '\\') *os << '\\' << char(c);
        else if (c == '\n') *os << "\\n";
        else if (c >= 0x20 && c < 0x7f) *os << char(c);
        else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            *os << hex;
        }
    }
    *os << '"';
    if (b.size() > shown) *os << "… (" << b.size() << " bytes)";
}

inline void PrintTo(const QUuid& id, std::ostream* os) { *os << id.toString(QUuid::WithBraces).toStdString(); }

template <typename A, typename B>
void PrintTo(const QStringBuilder<A, B>& s, std::ostream* os) {
    PrintTo(typename QConcatenable<QStringBuilder<A, B>>::ConvertTo(s), os);
}
