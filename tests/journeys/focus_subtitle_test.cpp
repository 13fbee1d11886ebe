// The focus view during a lesson whose sentence runs over many lines: at every window size the screen
// allows and every subtitle size the slider offers, the Chinese line is whole inside the subtitle area
// (or, taller than the area, starts at its top), the end of the English stands above it as far as
// the area has room, and neither edge of the area cuts through a line. The tests' CMakeLists run it on
// a 1440×900 screen at 100 % and at 150 %.
#include "journey_fixture.h"

#include "session/lesson_model.h"
#include "session/session_machine.h"
#include "window/main_view.h"

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QToolButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

using namespace pelmor;
using namespace journey;

namespace {

using FocusSubtitleJourney = JourneyTest;

// Whether a row of the image holds anything but the background: a glyph crossing it.
bool rowHasInk(const QImage& image, int y, QRgb background) {
    for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        const QColor b(background);
        if (std::abs(c.red() - b.red()) + std::abs(c.green() - b.green()) + std::abs(c.blue() - b.blue()) > 24) return true;
    }
    return false;
}

TEST_F(FocusSubtitleJourney, ALongSentenceShowsItsTranslationWholeAndNoLineCutAtEveryScaleAndSize) {
    const QString folder = QStringLiteral("2026-01-04 0900 Spectral theorem");
    // Six lines at the default size in a window filling a 150 % laptop screen; its translation three.
    const QString en = QStringLiteral(
        "So when we say that a real symmetric matrix can always be diagonalised by an orthogonal change of basis, "
        "what we really mean is that there is a whole orthonormal basis of eigenvectors, and that is exactly why "
        "the spectral theorem is so useful.");
    const QString zh = QStringLiteral("实对称矩阵总能正交对角化，意思是存在一组标准正交的特征向量基，这就是谱定理如此有用的原因。");
    storeLesson(lesson(folder), {sentence(0, QStringLiteral("Good morning."), QStringLiteral("早上好。")), sentence(4, en, zh)});
    launch();
    openFromHistory(folder);
    model().sessionMachine().assume(LessonModel::SessionState::listening);
    MainView* view = window->mainView();
    ASSERT_TRUE(chooseFromMenu([&] { click(view->moreButton()); }, QStringLiteral("专注")));
    ASSERT_TRUE(waitUntil([&] { return view->focusLayout()->isVisible(); }));
    auto* area = view->findChild<QScrollArea*>(QStringLiteral("focus-subtitle"));
    ASSERT_TRUE(area);
    QLabel* chinese = view->focusChinese();
    ASSERT_EQ(chinese->text(), zh);

    const QSize room = window->screen()->availableGeometry().size() - (window->frameGeometry().size() - window->geometry().size());
    std::vector<QSize> sizes;
    for (QSize s : {QSize(1100, 720), room, window->minimumSize()}) {
        s = s.boundedTo(room).expandedTo(window->minimumSize());
        if (std::find(sizes.begin(), sizes.end(), s) == sizes.end()) sizes.push_back(s);
    }
    const QRgb background = QColor::fromRgbF(0.065f, 0.075f, 0.1f).rgb();
    for (const QSize size : sizes) {
        for (const int fontSize : {16, 26, 48}) {
            SCOPED_TRACE(std::to_string(size.width()) + "×" + std::to_string(size.height()) + " at subtitle size " +
                         std::to_string(fontSize));
            model().settings().setValue(QStringLiteral("subtitleFontSize"), fontSize);
            window->resize(size);
            ASSERT_TRUE(waitUntil([&] { return window->size() == size; }));
            for (int i = 0; i < 8; ++i) QCoreApplication::processEvents();
            ASSERT_TRUE(area->isVisible());

            QWidget* viewport = area->viewport();
            const QRect seen = viewport->rect();
            const QRect zhRect(chinese->mapTo(viewport, QPoint(0, 0)), chinese->size());
            auto* english = qobject_cast<SentenceWordLine*>(view->focusEnglish());
            ASSERT_TRUE(english);
            const QRect enRect(english->mapTo(viewport, QPoint(0, 0)), english->size());
            const std::vector<int> tops = english->lineTops();
            ASSERT_GE(tops.size(), 2u);
            const int englishLine = tops[1] - tops[0];
            SCOPED_TRACE("the English takes " + std::to_string(tops.size()) + " lines, the Chinese " +
                         std::to_string(zhRect.height()) + " px, the area is " + std::to_string(seen.height()) +
                         " px high, scrolled to " + std::to_string(area->verticalScrollBar()->value()));
            if (fontSize == 26 && size == room && window->devicePixelRatioF() == 1.5) EXPECT_EQ(tops.size(), 6u);
            if (zhRect.height() <= seen.height()) {
                EXPECT_TRUE(seen.contains(zhRect)) << "the Chinese line at " << zhRect.top() << "…" << zhRect.bottom()
                                                   << " is not whole in the area";
                // Above it, the end of the English: as many whole lines as the area has room for.
                const int roomAbove = seen.height() - zhRect.height() - 24 - 24;
                if (roomAbove >= englishLine) {
                    EXPECT_TRUE(seen.intersects(enRect)) << "no English above the Chinese";
                    EXPECT_GE(enRect.bottom(), seen.top() + englishLine - 1) << "not one whole English line in sight";
                }
            } else {
                // Taller than the area: it starts at the top, the rest a scroll away.
                EXPECT_TRUE(seen.contains(zhRect.topLeft())) << "the Chinese line does not start in the area";
            }
            // Neither edge of the area crosses a line's glyphs.
            const QImage painted = view->focusView()->grab(QRect(viewport->mapTo(view->focusView(), QPoint(0, 0)), seen.size())).toImage();
            const int last = painted.height() - 1;
            EXPECT_FALSE(rowHasInk(painted, 0, background)) << "the top edge cuts a line";
            EXPECT_FALSE(rowHasInk(painted, last, background)) << "the bottom edge cuts a line";

            if (fontSize == 26) {
                const QString dir = qEnvironmentVariable("PELMOR_JOURNEY_SHOTS");
                if (!dir.isEmpty()) {
                    QDir().mkpath(dir);
                    const QString file = dir + QStringLiteral("/focus-long-sentence-%1x%2@%3.png")
                                                   .arg(window->width())
                                                   .arg(window->height())
                                                   .arg(window->devicePixelRatioF());
                    if (QGuiApplication::platformName() == QLatin1String("xcb")) window->screen()->grabWindow(0).save(file);
                    else window->grab().save(file);
                }
            }
        }
    }
}

} // namespace
