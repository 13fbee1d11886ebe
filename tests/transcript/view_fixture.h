#pragma once
// A lesson model over a temporary settings file for the transcript widgets; the tests set its live
// state through the parts that own it, as a session does.
#include "lesson_writes.h"
#include "records/ids.h"
#include "records/lesson_store.h"
#include "records/settings.h"
#include "session/lesson_model.h"
#include "transcript/transcript_rows_view.h"

#include <QApplication>
#include <QDir>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace pelmor {

namespace viewtest {

using testsupport::commitSentences;
using testsupport::storeLesson;

inline Chunk sentence(double start, const QString& en, const QString& zh = {}) {
    Chunk c;
    c.id = newUuid();
    c.startSec = start;
    c.endSec = start + 3;
    c.en = en;
    c.zh = zh;
    return c;
}

inline std::vector<Chunk> sentences(int n) {
    std::vector<Chunk> out;
    for (int i = 0; i < n; ++i)
        out.push_back(sentence(i * 4, QStringLiteral("Sentence number %1 says something about entropy and heat.").arg(i),
                               QStringLiteral("第 %1 句讲熵和热。").arg(i)));
    return out;
}

inline void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// A wheel turn over the rows, as the user's hand makes it (positive: towards earlier lines).
inline void wheel(TranscriptRowsView* rows, int deltaY) {
    const QPointF at = rows->viewport()->rect().center();
    QWheelEvent event(at, rows->viewport()->mapToGlobal(at), QPoint(), QPoint(0, deltaY), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(rows->viewport(), &event);
}

inline bool atBottom(TranscriptRowsView* rows) {
    return rows->verticalScrollBar()->value() == rows->verticalScrollBar()->maximum();
}

class ViewTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    Settings settings{dir.path() + QStringLiteral("/settings.ini")};
    std::unique_ptr<LessonModel> model;

    void SetUp() override { model = std::make_unique<LessonModel>(nullptr, nullptr, settings); }
    void TearDown() override { model.reset(); }
};

} // namespace viewtest
} // namespace pelmor
