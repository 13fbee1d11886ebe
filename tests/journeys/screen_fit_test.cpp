// The program on a laptop's screen. The ScreenFit journeys run on a 1440×900 screen (see the tests'
// CMakeLists: once at 100 %, once at QT_SCALE_FACTOR=1.5, which leaves 960×600 points): the first main
// window, the settings window and a sheet open inside the screen's available area, and at the main
// window's smallest size every status-bar element and main control is whole, inside the window and
// clear of the others, idle and during a lesson with the "没收到声音" banner.
#include "journey_fixture.h"

#include "app/windows/settings_view.h"
#include "records/lesson_store.h"
#include "session/lesson_model.h"
#include "session/lesson_notices.h"
#include "session/session_machine.h"
#include "window/lesson_control_views.h"
#include "window/lesson_mark_controls.h"
#include "window/lesson_status_bar.h"
#include "window/main_view.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QtTest/QTest>

using namespace pelmor;
using namespace journey;
using State = LessonModel::SessionState;

namespace {

class ScreenFitJourney : public JourneyTest {
protected:
    static std::string name(const QWidget* w) {
        const QString text = qobject_cast<const QAbstractButton*>(w) ? static_cast<const QAbstractButton*>(w)->text()
                             : qobject_cast<const QLabel*>(w)    ? static_cast<const QLabel*>(w)->text()
                                                                 : QString();
        return QString(w->objectName() + QLatin1Char(' ') + QLatin1String(w->metaObject()->className()) + QLatin1Char(' ') +
                       text)
            .toStdString();
    }

    // The window with its frame lies inside the available area of its screen.
    static void expectOnScreen(const QWidget* w) {
        const QRect area = w->screen()->availableGeometry();
        EXPECT_TRUE(area.contains(w->frameGeometry()))
            << name(w) << " at " << w->frameGeometry().x() << "," << w->frameGeometry().y() << " "
            << w->frameGeometry().width() << "×" << w->frameGeometry().height() << " on a screen of " << area.width()
            << "×" << area.height();
    }

    // Each control lies whole inside `window`, shows its whole text (or is cut with the whole in its
    // tooltip), and overlaps none of the others.
    static void expectWhole(QWidget* window, const std::vector<QWidget*>& controls) {
        std::vector<QRect> rects;
        for (QWidget* w : controls) {
            ASSERT_TRUE(w->isVisible()) << name(w);
            const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
            rects.push_back(r);
            EXPECT_TRUE(window->rect().contains(r))
                << name(w) << " at " << r.x() << "," << r.y() << " " << r.width() << "×" << r.height()
                << " runs past its window of " << window->width() << "×" << window->height();
            auto* label = qobject_cast<QLabel*>(w);
            if (auto* elided = qobject_cast<MiddleElidedLabel*>(w)) {
                if (elided->elided()) EXPECT_TRUE(elided->toolTip().contains(elided->fullText())) << name(w);
            } else if (w->minimumSize() == w->maximumSize()) {
                EXPECT_EQ(r.size(), w->minimumSize()) << name(w) << " not at its fixed size";
            } else if (label && label->wordWrap()) {
                EXPECT_GE(r.height(), label->heightForWidth(r.width())) << name(w) << " cut";
            } else if (label || qobject_cast<QAbstractButton*>(w)) {
                EXPECT_GE(r.width(), w->sizeHint().width()) << name(w) << " cut";
                EXPECT_GE(r.height(), std::min(w->sizeHint().height(), w->minimumSizeHint().height())) << name(w) << " cut";
            } else {
                EXPECT_GE(r.width(), w->minimumSizeHint().width()) << name(w) << " squeezed";
                EXPECT_GE(r.height(), w->minimumSizeHint().height()) << name(w) << " squeezed";
            }
        }
        for (std::size_t i = 0; i < rects.size(); ++i)
            for (std::size_t j = i + 1; j < rects.size(); ++j)
                EXPECT_FALSE(rects[i].intersects(rects[j])) << name(controls[i]) << " overlaps " << name(controls[j]);
    }

    static void addVisibleChildren(QWidget* parent, std::vector<QWidget*>& out) {
        for (QWidget* w : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (w->isVisible()) out.push_back(w);
    }

    // The toolbar's controls, the banner's, the mark strip's and every element of the status bar.
    std::vector<QWidget*> mainControls() const {
        MainView* v = window->mainView();
        std::vector<QWidget*> out{v->titleField()};
        addVisibleChildren(v->compactControls(), out);
        out.insert(out.end(), {v->transcriptButton(), v->historyButton(), v->vocabularyButton(), v->moreButton()});
        if (v->audioBar()->isVisible()) addVisibleChildren(v->audioBar(), out);
        if (v->markStrip()->isVisible()) addVisibleChildren(v->markControls(), out);
        LessonStatusBar* bar = v->statusBar();
        for (QWidget* w : bar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!w->isVisible()) continue;
            if (w == bar->engineBadge())
                addVisibleChildren(w, out);
            else
                out.push_back(w);
        }
        return out;
    }

    void atSmallest(const char* when) {
        SCOPED_TRACE(when);
        window->resize(window->minimumSize());
        QCoreApplication::processEvents();
        ASSERT_TRUE(waitUntil([&] { return window->size() == window->minimumSize(); }));
        QCoreApplication::processEvents();
        expectOnScreen(window);
        expectWhole(window, mainControls());
    }
};

TEST_F(ScreenFitJourney, TheWindowsOpenOnALaptopScreenAndKeepEveryControlWholeAtTheirSmallest) {
    const QSize pixels = QGuiApplication::primaryScreen()->geometry().size() * QGuiApplication::primaryScreen()->devicePixelRatio();
    ASSERT_EQ(pixels, QSize(1440, 900)) << "run on the laptop screen of the tests' configuration";
    launch({}, false);
    expectOnScreen(window);
    const QSize area = window->screen()->availableGeometry().size();
    EXPECT_LE(window->minimumSize().width(), area.width());
    EXPECT_LE(window->minimumSize().height(), area.height());
    // The window's own minimum where the screen holds it; the screen's room where it does not.
    EXPECT_EQ(window->minimumSize().width(), std::min(int(MainWindow::minimumWidth), area.width()));
    atSmallest("idle");

    // During a lesson: the mark strip and the subtitle strip come in, and the banner of a silent input.
    model().sessionMachine().assume(State::listening);
    model().notices().showAudioWarning(QStringLiteral("没收到声音：检查声音来源/耳机，或到 声音设置 查看输入/输出设备"),
                                       LessonNotices::AudioProblem::noSound, LessonModel::microphoneSettingsURL());
    ASSERT_TRUE(waitUntil([&] { return window->mainView()->audioBar()->isVisible() && window->mainView()->markStrip()->isVisible(); }));
    atSmallest("listening, with the banner");
    model().sessionMachine().assume(State::idle);
    model().notices().clearAudioWarning();

    // A sheet: the vocabulary book, with its close button inside it.
    click(window->mainView()->vocabularyButton());
    auto* sheet = qobject_cast<QDialog*>(window->shownSheet());
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(waitUntil([&] { return sheet->isVisible(); }));
    expectOnScreen(sheet);
    auto* close = sheet->findChild<QAbstractButton*>(QStringLiteral("vocabulary-close"));
    ASSERT_TRUE(close);
    expectWhole(sheet, {close});
    click(close);
    ASSERT_TRUE(waitUntil([&] { return !window->shownSheet(); }));
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));

    // The settings window (the more menu's item): inside the screen, the rest of its form a scroll away.
    auto* openSettings = window->mainView()->moreMenu()->findChild<QAction*>(QStringLiteral("open-settings"));
    ASSERT_TRUE(openSettings);
    openSettings->trigger();
    auto* settings = shown<SettingsView>();
    ASSERT_TRUE(settings);
    expectOnScreen(settings);
    auto* scroll = settings->findChild<QScrollArea*>(QStringLiteral("settings-scroll"));
    ASSERT_TRUE(scroll);
    const QWidget* form = scroll->widget();
    EXPECT_GE(scroll->viewport()->height() + scroll->verticalScrollBar()->maximum(), form->height())
        << "the end of the form is out of reach";
    QWidget* files = settings->findChild<QWidget*>(QStringLiteral("settings-section-files"));
    ASSERT_TRUE(files);
    scroll->ensureWidgetVisible(files);
    QCoreApplication::processEvents();
    const QRect last(files->mapTo(scroll->viewport(), QPoint(0, 0)), files->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(last)) << "the last section never scrolls into view";
}

TEST_F(ScreenFitJourney, TheSettingsWindowNamesTheLibraryInUse) {
    launch();
    ASSERT_TRUE(chooseFromMenu([&] { click(window->mainView()->moreButton()); }, QStringLiteral("设置…")));
    auto* settings = shown<SettingsView>();
    ASSERT_TRUE(settings);
    auto* where = settings->findChild<QLabel*>(QStringLiteral("settings-library-root"));
    ASSERT_TRUE(where);
    ASSERT_NE(root(), LessonStore::defaultRoot()) << "the journeys keep their lessons in a root of their own";
    EXPECT_EQ(where->text(), QStringLiteral("课程保存在 ") + SettingsView::homeAbbreviated(root()) + QStringLiteral("/"));
}

} // namespace
