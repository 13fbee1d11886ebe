#pragma once
// Small helpers shared by the lesson store tests: files in a temporary lesson folder and stderr capture.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace pelmor::testing {

inline void putFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

inline QByteArray fileBytes(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll();
}

// A lesson folder inside a fresh temporary directory.
class LessonFolder : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    QString folder() const { return tmp.filePath(QStringLiteral("Lesson 1")); }
    QString file(const QString& name) const { return folder() + QLatin1Char('/') + name; }
    void put(const QString& name, const QByteArray& bytes) {
        QDir().mkpath(folder());
        putFile(file(name), bytes);
    }
    QByteArray bytes(const QString& name) const { return fileBytes(file(name)); }
};

// Runs `body` and returns what it wrote to standard error.
template <typename F>
std::string stderrOf(F body) {
    ::testing::internal::CaptureStderr();
    body();
    return ::testing::internal::GetCapturedStderr();
}

} // namespace pelmor::testing
