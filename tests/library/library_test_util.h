#pragma once
// A library root in a fresh temporary folder, with file helpers for the library tests.
#include "../records/store_test_util.h"
#include "library/lesson_search_index.h"
#include "library/library_records.h"
#include "records/codec.h"

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <ostream>

namespace pelmor {
// Readable failure output for the library records.
inline void PrintTo(const VocabEntry& e, std::ostream* os) { *os << encodeLogLine(e).toStdString(); }
inline void PrintTo(const LessonFolder& f, std::ostream* os) { *os << encodeLogLine(f).toStdString(); }
inline void PrintTo(const LessonSearchIndex::Hit& h, std::ostream* os) {
    *os << "{" << h.lesson.toStdString() << " " << LessonSearchIndex::kindText(h.kind).toStdString() << " \""
        << h.text.toStdString() << "\" sec " << (h.sec ? std::to_string(*h.sec) : std::string("none")) << "}";
}
} // namespace pelmor

namespace libtest {

using pelmor::testing::fileBytes;
using pelmor::testing::stderrOf;

inline int lineCount(const QByteArray& bytes) { return int(bytes.count('\n')); }

class LibraryRoot : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    QString root() const { return tmp.filePath(QStringLiteral("Pelmora")); }
    QString file(const QString& name) const { return root() + QLatin1Char('/') + name; }
    QByteArray bytes(const QString& name) const { return fileBytes(file(name)); }
    // Writes a file directly under the root, creating the root first.
    void put(const QString& name, const QByteArray& bytes) const {
        QDir().mkpath(root());
        pelmor::testing::putFile(file(name), bytes);
    }
    // An empty lesson folder under the root; returns its path.
    QString lesson(const QString& name) const {
        QDir().mkpath(file(name));
        return file(name);
    }
};

} // namespace libtest
