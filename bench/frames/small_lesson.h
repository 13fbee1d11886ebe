#pragma once
// The small lesson a measured lesson sits beside in the library: the program shows it first, so that
// the measured lesson is opened from another one, as a student opens a lesson.
#include "cap_lessons.h"
#include "frames/offline_app.h"
#include "records/lesson_store.h"

#include <QDir>
#include <QTest>

namespace framebench {

// Makes the library folder with the small lesson (twelve sentences) in it; the lesson's folder name.
inline QString writeSmallLesson(const QString& library) {
    const QString small = QStringLiteral("2026-05-01 0900 Small");
    QDir().mkpath(library);
    pelmor::LessonStore store(library + QLatin1Char('/') + small);
    for (int i = 0; i < 12; ++i) store.append(testsupport::capSentence(i, true));
    return small;
}

// Shows the small lesson in the window at the size the benchmarks measure at, and lets it settle.
inline void showSmallLesson(pelmor::PelmorApp& app, pelmor::MainWindow* window, const QString& library,
                            const QString& small) {
    window->resize(1600, 1000);
    app.model().openLesson(library + QLatin1Char('/') + small);
    QTest::qWait(2000);
}

} // namespace framebench
