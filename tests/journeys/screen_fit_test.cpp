// The program on a laptop's screen. The ScreenFit journeys run on a 1440×900 screen (see the tests'
// CMakeLists: once at 100 %, once at QT_SCALE_FACTOR=1.5, which leaves 960×600 points): the first main
// window, the settings window and a sheet open inside the screen's available area, and at the main
// window's smallest size every status-bar element and main control is whole, inside the window and
// clear of the others, idle and during a lesson with the "没收到声音" banner.
#include "journey_fixture.h"

#include "app/windows/elided_text.h"
#include "assistant/after_class.h"
#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "app/windows/settings_view.h"
#include "app/windows/subtitle_strip.h"
#include "records/lesson_store.h"
#include "records/text.h"
#include "session/lesson_model.h"
#include "session/lesson_notices.h"
#include "session/session_machine.h"
#include "window/fitting_button.h"
#include "window/lesson_control_views.h"
#include "window/lesson_mark_controls.h"
#include "window/lesson_status_bar.h"
#include "window/main_view.h"
#include "window/window_style.h"
#include "library/word_lookup_popover.h"
#include "transcript/lesson_workspace.h"
#include "transcript/linked_transcript_view.h"
#include "transcript/transcript_rows_view.h"
#include "transcript/word_popup.h"
#include "recognition/whisper_engine.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTreeView>
#include <QPointer>
#include <QWindow>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QtTest/QTest>

#include <algorithm>
#include <map>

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
            if (auto* elided = qobject_cast<ShorteningLabel*>(w)) {
                if (elided->elided()) EXPECT_TRUE(elided->toolTip().contains(elided->fullText())) << name(w);
            } else if (auto* fitting = qobject_cast<FittingButton*>(w)) {
                // Its text gives way to the room it has: what it shows fits inside its frame.
                EXPECT_GE(r.width(), fitting->neededWidth()) << name(w) << " cut";
                EXPECT_GE(r.width(), fitting->minimumSizeHint().width()) << name(w) << " squeezed";
                if (fitting->text() != fitting->wholeText())
                    EXPECT_TRUE(fitting->toolTip().contains(fitting->wholeText())) << name(w);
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

    // A lesson of a long name open: the toolbar offers to go on with it, by name.
    const QString longName = QStringLiteral("2026-01-04 0900 Long lecture about the spectral theorem and its uses");
    storeLesson(lesson(longName), {sentence(1, "A sentence of the lesson.")});
    openFromHistory(longName);
    ASSERT_TRUE(waitUntil([&] { return window->mainView()->compactControls()->continueButton()->isVisible(); }));
    atSmallest("a lesson open, with its continue button");
    // Short of room, the button names the lesson by its first words, whole: 「《Long lecture ab…》」 shows
    // half a word.
    const QString title = longName.mid(16);
    const QString named = window->mainView()->compactControls()->continueButton()->text();
    ASSERT_TRUE(named.startsWith(QStringLiteral("接着录《")) && named.endsWith(u'》')) << named.toStdString();
    if (const QString inner = named.mid(4).chopped(1); inner.endsWith(u'…')) {
        const QString kept = inner.chopped(1);
        EXPECT_TRUE(title.startsWith(kept) && (kept.isEmpty() || title[kept.size()].isSpace())) << named.toStdString();
    }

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
    // 「约 115 MB/」|「小时」 splits a unit.
    expectLinesBreakBetweenWords(settings->findChild<QLabel*>(QStringLiteral("settings-audio-note")));
}

} // namespace

namespace {

// The status bar of the window at its size (the default 1100×720 on a desktop, the whole screen of a
// laptop at 150 %): a message too long for its place keeps what happened and why and loses the
// lesson's name or a detail instead; the room a text frees by dropping a part goes to its neighbours
// (no text keeps room it does not draw in); the missing-key note is whole; "正在听课" shows once
// during a lesson; and the resume button keeps the first words of the lesson's title.
TEST_F(ScreenFitJourney, TheStatusBarKeepsWhatHappenedAndWhyWhenItShortensAMessage) {
    const QString title = QStringLiteral("Long lecture about the spectral theorem and its uses");
    const QString folder = QStringLiteral("2026-01-04 0900 ") + title;
    std::vector<Chunk> chunks;
    for (int i = 0; i < 27; ++i) chunks.push_back(sentence(4.0 * i, QStringLiteral("Sentence %1.").arg(i)));
    storeLesson(lesson(folder), chunks);
    launch();
    LessonStatusBar* bar = window->mainView()->statusBar();
    QLabel* message = bar->statusMessage();
    const auto shown = [&](QLabel* label) {
        QCoreApplication::processEvents();
        return label->text().toStdString() + " of " + label->toolTip().toStdString();
    };
    // Every text of the bar, its badge's included.
    const auto texts = [&] {
        std::vector<QLabel*> out;
        for (QLabel* l : bar->findChildren<QLabel*>())
            if (l->isVisible() && !l->text().isEmpty()) out.push_back(l);
        return out;
    };
    // The texts that shorten hold no room they do not draw in.
    const auto expectNoEmptyRoom = [&] {
        for (const char* name : {"lesson-status", "translation-status", "engine-status"}) {
            auto* l = bar->findChild<QLabel*>(QString::fromLatin1(name));
            if (!l || !l->isVisible()) continue;
            EXPECT_LE(l->width() - l->fontMetrics().horizontalAdvance(l->text()), 6)
                << name << " holds empty room beside \"" << l->text().toStdString() << "\"";
        }
    };
    // The window as the user sees it, when PELMOR_JOURNEY_SHOTS names a folder.
    const auto shot = [&](const QString& file) {
        const QString dir = qEnvironmentVariable("PELMOR_JOURNEY_SHOTS");
        if (dir.isEmpty()) return;
        QDir().mkpath(dir);
        window->grab().save(dir + QLatin1Char('/') + file);
    };
    const QString size = QStringLiteral("-%1x%2@%3.png").arg(window->width()).arg(window->height()).arg(window->devicePixelRatioF());
    const auto settle = [] {
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    };

    openFromHistory(folder);
    ASSERT_TRUE(waitUntil([&] { return message->toolTip().startsWith(QStringLiteral("已打开：")); }));
    // The model download fails against the journeys' closed port: the badge says why.
    ASSERT_TRUE(waitUntil([&] { return model().whisper()->state().kind == WhisperEngine::State::Kind::failed; }, 20000));
    settle();
    // The lesson is named by its title, its date stamp gone before any of its words; never "已打开：202…".
    EXPECT_TRUE(message->text().startsWith(QStringLiteral("已打开：Long lecture")) ||
                message->text().startsWith(QStringLiteral("已打开：2026-01-04 0900 Long lecture")))
        << shown(message);
    auto* resume = visibleChild<QAbstractButton>(window, QStringLiteral("lesson-continue"));
    ASSERT_TRUE(resume && resume->isVisible());
    EXPECT_TRUE(resume->text().startsWith(QStringLiteral("接着录《Long lecture"))) << resume->text().toStdString();
    EXPECT_LE(resume->width(), 170);
    expectNoEmptyRoom();
    shot(QStringLiteral("status-opened") + size);

    // The failure keeps its reason: "Whisper：模型下载失败：<reason>（<host>），<advice>".
    QLabel* failure = bar->engineBadge()->statusLabel();
    ASSERT_TRUE(failure->isVisible());
    const QString full = failure->toolTip().section(QLatin1Char('\n'), 0, 0);
    QString reason = full.section(QChar(0xFF1A), 2);
    reason = reason.left(std::min(reason.indexOf(QChar(0xFF08)) & 0xffff, reason.indexOf(QChar(0xFF0C)) & 0xffff));
    ASSERT_FALSE(reason.isEmpty()) << full.toStdString();
    EXPECT_TRUE(failure->text().contains(reason)) << shown(failure);

    // During a lesson the session status says 正在听课; the message adds the recogniser, not the state again.
    model().sessionMachine().assume(LessonModel::SessionState::listening);
    model().notices().showStatus(StatusMessage()
                                     .state(QStringLiteral("正在听课…"))
                                     .bracketedDetail(QStringLiteral("en-US 本地（本机无 en-GB 本地资源）")));
    settle();
    int listening = 0;
    for (QLabel* l : texts()) listening += int(l->text().count(QStringLiteral("正在听课")));
    EXPECT_EQ(listening, 1) << shown(message);
    EXPECT_TRUE(message->text().startsWith(QStringLiteral("en-US 本地"))) << shown(message);
    expectNoEmptyRoom();
    shot(QStringLiteral("status-listening") + size);
    model().sessionMachine().assume(LessonModel::SessionState::idle);

    // The lesson ended without an API key: the insights say what was not made and why.
    model().setApiKey(QString());
    model().notices().showStatus(InsightsEngine::ruleOnlyText(QStringLiteral("未填写 Claude API Key")));
    settle();
    // What was not made and why, whole; the missing-key note would only say the why again.
    EXPECT_FALSE(bar->missingKeyNote()->isVisible());
    EXPECT_TRUE(message->text().endsWith(QStringLiteral("总结和复习题未生成：未填写 Claude API Key"))) << shown(message);
    expectNoEmptyRoom();
    shot(QStringLiteral("status-ended-without-key") + size);
}

// The canvas header's "更多" menu, wide and compact (at the window's default size and at its smallest):
// the arrow that says it opens a menu is painted clear of the text's last stroke. The text's box is
// what the button paints beyond the arrow alone (painted once more without its text).
TEST_F(ScreenFitJourney, TheCanvasHeadersMoreMenuPaintsItsArrowClearOfItsText) {
    const QString folder = QStringLiteral("2026-01-04 0900 Header");
    storeLesson(lesson(folder), {sentence(0, QStringLiteral("Nothing else was said."))});
    launch();
    openFromHistory(folder);
    for (const QSize size : {QSize(1100, 720).boundedTo(window->screen()->availableGeometry().size()), window->minimumSize()}) {
        SCOPED_TRACE(std::to_string(size.width()) + "×" + std::to_string(size.height()));
        window->resize(size);
        ASSERT_TRUE(waitUntil([&] { return window->size() == size; }));
        QToolButton* more = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (more = visibleChild<QToolButton>(window, QStringLiteral("canvas-more"))); }));
        QCoreApplication::processEvents();
        const QImage whole = more->grab().toImage();
        const QString text = more->text();
        more->setText(QString());
        const QImage arrowOnly = more->grab().toImage();
        more->setText(text);
        ASSERT_EQ(whole.size(), arrowOnly.size());
        // The button's face: the commonest colour of the picture without text.
        std::map<QRgb, int> counts;
        for (int y = 0; y < arrowOnly.height(); ++y)
            for (int x = 0; x < arrowOnly.width(); ++x) ++counts[arrowOnly.pixel(x, y)];
        const QRgb face = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
        const auto ink = [&](const QImage& picture, int x, int y) {
            return WindowStyle::contrast(QColor(picture.pixel(x, y) | 0xff000000u), QColor(face | 0xff000000u)) >= 1.25;
        };
        QRect textBox, arrowBox;
        for (int y = 0; y < whole.height(); ++y)
            for (int x = 0; x < whole.width(); ++x) {
                if (ink(arrowOnly, x, y)) arrowBox |= QRect(x, y, 1, 1);
                else if (ink(whole, x, y)) textBox |= QRect(x, y, 1, 1);
            }
        ASSERT_FALSE(arrowBox.isEmpty()) << "no menu arrow is painted";
        ASSERT_FALSE(textBox.isEmpty()) << "no text is painted";
        EXPECT_LT(textBox.right() + 1, arrowBox.left())
            << "the text's box (device pixels " << textBox.left() << "–" << textBox.right() << ") meets the arrow's ("
            << arrowBox.left() << "–" << arrowBox.right() << ") in a button " << whole.width() << " wide";
    }
}

// The file chooser of "导入 PDF" over a documents folder as a student keeps it: in its list each column
// shows its texts whole (a name, a size such as "637.2 KiB", a date with its time, the type) with no
// scrolling sideways, and every type is named in Chinese.
TEST_F(ScreenFitJourney, TheCanvasHeadersPdfChooserShowsEveryColumnWholeInChinese) {
    const QString folder = QStringLiteral("2026-01-15 1400 Plant physiology");
    storeLesson(lesson(folder), {sentence(0, QStringLiteral("Today we look at photosynthesis."))});
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    ASSERT_TRUE(QDir().mkpath(documents + QStringLiteral("/Week 3 readings")));
    struct Slides {
        QString name;
        qint64 bytes;
        QDateTime modified;
    };
    const std::vector<Slides> slides = {
        {QStringLiteral("Lecture 3 - Photosynthesis.pdf"), 652288, QDateTime(QDate(2026, 1, 15), QTime(20, 7))},
        {QStringLiteral("Week 2 slides (annotated).pdf"), 24117248, QDateTime(QDate(2025, 12, 28), QTime(9, 45))},
        {QStringLiteral("Reading list.PDF"), 48213, QDateTime(QDate(2026, 1, 2), QTime(18, 30))},
    };
    const auto removeSlides = qScopeGuard([&] {
        for (const Slides& s : slides) QFile::remove(documents + QLatin1Char('/') + s.name);
        QDir(documents).rmdir(QStringLiteral("Week 3 readings"));
    });
    for (const Slides& s : slides) {
        QFile file(documents + QLatin1Char('/') + s.name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(s.bytes)); // sparse: no disk
        ASSERT_TRUE(file.setFileTime(s.modified, QFileDevice::FileModificationTime));
    }
    launch();
    openFromHistory(folder);
    auto* deckButton = canvas()->findChild<QToolButton*>(QStringLiteral("canvas-deck"));
    ASSERT_TRUE(deckButton);
    QFileDialog* chooser = openPdfChooser(deckButton);
    ASSERT_TRUE(chooser);
    auto* files = chooser->findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_TRUE(files && files->isVisible()) << "the chooser does not list its files in columns";
    QAbstractItemModel* model = files->model();
    const auto cell = [&](int row, int column) { return model->index(row, column, files->rootIndex()).data().toString(); };
    // Every row with its size (folders have none), type and date, as the chooser reads them off the thread.
    ASSERT_TRUE(waitUntil([&] {
        if (model->rowCount(files->rootIndex()) != int(slides.size()) + 1) return false;
        for (int row = 0; row < model->rowCount(files->rootIndex()); ++row)
            if (cell(row, 2).isEmpty() || cell(row, 3).isEmpty() || (cell(row, 1).isEmpty() && !cell(row, 0).startsWith(u"Week 3")))
                return false;
        return true;
    })) << "the chooser does not list the slides and the folder";
    for (int row = 0; row < model->rowCount(files->rootIndex()); ++row)
        EXPECT_EQ(cell(row, 2), cell(row, 0).startsWith(u"Week 3") ? QStringLiteral("文件夹") : QStringLiteral("PDF 文档")) << cell(row, 0).toStdString();
    QHeaderView* header = files->header();
    const QAbstractItemView* list = files; // the texts' widths, as the view lays them out
    const auto whole = [&](int column) {
        return header->sectionSize(column) >= std::max(list->sizeHintForColumn(column), header->sectionSizeHint(column));
    };
    EXPECT_TRUE(waitUntil([&] { return whole(0) && whole(1) && whole(2) && whole(3) && header->length() <= files->viewport()->width(); }))
        << "sections " << header->sectionSize(0) << " " << header->sectionSize(1) << " " << header->sectionSize(2) << " "
        << header->sectionSize(3) << " for texts of " << list->sizeHintForColumn(0) << " " << list->sizeHintForColumn(1) << " "
        << list->sizeHintForColumn(2) << " " << list->sizeHintForColumn(3) << " in a list " << files->viewport()->width()
        << " wide, the chooser " << chooser->width() << " of a screen " << chooser->screen()->availableGeometry().width();
    EXPECT_TRUE(chooser->screen()->availableGeometry().contains(chooser->frameGeometry())) << "the chooser runs off the screen";
    QTest::keyClick(chooser, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !shown<QFileDialog>(); }));
}

// The subtitle strip during a lesson, its sentence and translation as long as a lecture's (a Chinese
// character for every 2.6 English letters): at the window's size, with the default subtitle size and
// the slider's largest, both parts wrap to the two lines the strip allows and every line lies whole
// inside the strip's black band. On the laptop screen at 150 % the window is narrowest.
TEST_F(ScreenFitJourney, TheSubtitleStripDrawsEveryLineItAllowsWhole) {
    const QString folder = QStringLiteral("2026-01-04 0900 Eigenvalues");
    const QString en = QStringLiteral("The eigenvalues of a real symmetric matrix are always real numbers, and because of that "
                                      "its eigenvectors can be chosen so that they are orthogonal to one another, which "
                                      "Johnathan Dashwood had proved in his lecture notes long before the spectral theorem "
                                      "was stated in its general form for self-adjoint operators on a Hilbert space.");
    const QString zh = QStringLiteral("我们今天讨论的是实对称矩阵：它的特征值总是实数，正因为如此，它的特征向量可以选得彼此两两正交，"
                                      "约翰·达什伍德早在谱定理以希尔伯特空间上自伴算子的一般形式被提出之前，"
                                      "就已经在他的讲义里证明了这一点，所以这个矩阵总能用一组标准正交基来对角化。");
    storeLesson(lesson(folder), {sentence(0, QStringLiteral("An opening sentence."), QStringLiteral("开场。")),
                                 sentence(4, en, zh)});
    launch();
    openFromHistory(folder);
    model().sessionMachine().assume(State::listening);
    MainView* view = window->mainView();
    const auto shot = [&](const QString& file) {
        const QString dir = qEnvironmentVariable("PELMOR_JOURNEY_SHOTS");
        if (dir.isEmpty()) return;
        QDir().mkpath(dir);
        window->grab().save(dir + QLatin1Char('/') + file);
    };
    for (const double size : {26.0, 48.0}) {
        SCOPED_TRACE(size);
        model().settings().setValue(QStringLiteral("subtitleFontSize"), size);
        SubtitleStrip* strip = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            strip = qobject_cast<SubtitleStrip*>(view->subtitleStrip());
            return strip && strip->isVisible() && strip->fontSize() == size;
        }));
        QCoreApplication::processEvents();
        ASSERT_EQ(strip->english()->text(), en);
        ASSERT_EQ(strip->chinese()->text(), zh);
        QWidget* band = view->subtitleFrame();
        for (ElidedText* part : {strip->english(), strip->chinese()}) {
            SCOPED_TRACE(part->objectName().toStdString());
            EXPECT_EQ(part->shownLineCount(), 2) << "the sentence is long enough to wrap at " << part->width() << " px";
            const QRect r(part->mapTo(band, QPoint(0, 0)), part->size());
            EXPECT_TRUE(band->rect().contains(r)) << "the part runs past the band: " << r.bottom() << " in "
                                                  << band->height();
            EXPECT_GE(r.height(), part->heightForWidth(r.width())) << "its lines are cut at the bottom";
        }
        // The English, cut from its start, begins with a whole word ("…hn dashwood" shows none).
        const QString shownEn = strip->english()->shownText();
        ASSERT_TRUE(shownEn.startsWith(u'…')) << "the sentence is long enough to be cut: " << shownEn.toStdString();
        const QString rest = shownEn.mid(1);
        ASSERT_TRUE(en.endsWith(rest)) << rest.toStdString();
        EXPECT_TRUE(en[en.size() - rest.size() - 1].isSpace() && rest[0].isLetter()) << "cut inside a word: " << shownEn.toStdString();
        // So does the translation (「…们今天」 shows half of 我们), in a window as wide and a little narrower.
        const QSize wide = window->size();
        for (const int narrower : {0, 23, 57, 91}) {
            window->resize(wide - QSize(narrower, 0));
            ASSERT_TRUE(waitUntil([&] { return window->size() == wide - QSize(narrower, 0); }));
            QCoreApplication::processEvents();
            const QString shownZh = strip->chinese()->shownText();
            ASSERT_TRUE(shownZh.startsWith(u'…')) << "the translation is long enough to be cut: " << shownZh.toStdString();
            ASSERT_TRUE(zh.endsWith(shownZh.mid(1))) << shownZh.toStdString();
            const std::vector<qsizetype> breaks = wordBreaks(zh);
            EXPECT_TRUE(std::binary_search(breaks.begin(), breaks.end(), zh.size() - shownZh.size() + 1))
                << "cut inside a word at " << window->width() << " px: " << shownZh.toStdString();
        }
        window->resize(wide);
        ASSERT_TRUE(waitUntil([&] { return window->size() == wide; }));
        QCoreApplication::processEvents();
        shot(QStringLiteral("subtitle-strip-%1-%2x%3@%4.png")
                 .arg(size)
                 .arg(window->width())
                 .arg(window->height())
                 .arg(window->devicePixelRatioF()));
    }
    model().sessionMachine().assume(State::idle);
}

// The settings window opens over the window it was asked from and closes from the keyboard (there
// may be no title bar to close it with).
TEST_F(ScreenFitJourney, TheSettingsWindowOpensOverItsWindowAndClosesWithEscapeOrCtrlW) {
    launch();
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        SCOPED_TRACE(keys.toString().toStdString());
        ASSERT_TRUE(chooseFromMenu([&] { click(window->mainView()->moreButton()); }, QStringLiteral("设置…")));
        auto* settings = shown<SettingsView>();
        ASSERT_TRUE(settings);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
        // Over the middle of its window, as far as the screen lets it.
        const QRect area = settings->screen()->availableGeometry();
        const QPoint offset = settings->geometry().center() - window->geometry().center();
        EXPECT_LE(std::abs(offset.x()), 4) << "the settings window opens at x " << settings->x() << ", not over its window";
        EXPECT_TRUE(std::abs(offset.y()) <= 4 || settings->geometry().top() <= area.top() + 4 ||
                    settings->geometry().bottom() >= area.bottom() - 4)
            << "the settings window opens at y " << settings->y() << ", not over its window";
        expectOnScreen(settings);
        QApplication::setActiveWindow(settings);
        ASSERT_TRUE(QTest::qWaitForWindowActive(settings));
        auto* field = settings->findChild<QLineEdit*>();
        ASSERT_TRUE(field);
        field->setFocus();
        QTest::keySequence(settings, keys);
        EXPECT_TRUE(waitUntil([&] { return !settings->isVisible(); })) << "the keys leave the settings window open";
        QApplication::setActiveWindow(window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }
}

// A lesson opened in a window of the screen's size and in one of 1100×720: its canvas shows the newest
// card at a readable size and the card before it whole, where the canvas has room for both; centring
// the newest alone cut the one before at the canvas's edge (at 1440×900 at 150 %, 147 of its 540 pixels)
// while as much room stood empty on the other side.
TEST_F(ScreenFitJourney, AnOpenedLessonShowsItsNewestCardAndTheOneBeforeWhole) {
    const QString name = QStringLiteral("2026-03-11 0900 Photosynthesis");
    const std::vector<Chunk> chunks = photosynthesisLesson();
    std::vector<NoteCard> cards;
    for (int i = 0; i < 4; ++i) {
        NoteCard c = card(0, 0, QStringLiteral("Segment %1").arg(i + 1), chunks[3 * i].en, {chunks.begin() + 3 * i, chunks.begin() + 3 * i + 3});
        c.x.reset(); // placed by the canvas, in a row
        c.y.reset();
        c.isRaw = true;
        cards.push_back(std::move(c));
    }
    storeLesson(lesson(name), chunks, cards);
    launch({}, false);
    const QSize room = window->screen()->availableSize();
    std::vector<QSize> sizes{window->size()};
    if (QSize(1100, 720).boundedTo(room) == QSize(1100, 720) && window->size() != QSize(1100, 720)) sizes.emplace_back(1100, 720);
    for (const QSize& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width()) + "×" + std::to_string(size.height()) + " points");
        window->resize(size);
        ASSERT_TRUE(waitUntil([&] { return window->size() == size; }));
        if (!openFolder().isEmpty()) {
            // Another lesson in between, so that the lesson opens again at this size.
            const QString other = QStringLiteral("2026-03-11 1000 Other %1").arg(size.width());
            storeLesson(lesson(other), {chunks[0]}, {});
            openFromHistory(other);
        }
        openFromHistory(name);
        CanvasScene& scene = canvas()->content()->scene();
        ASSERT_TRUE(waitUntil([&] {
            return scene.cards().size() == cards.size() && !scene.isAnimating() && scene.viewport() == scene.settledView();
        }));
        const QSizeF view = scene.size();
        const CanvasViewport& v = scene.viewport();
        const CanvasRect newest = v.toView(scene.frames().value(cards[3].id));
        const CanvasRect before = v.toView(scene.frames().value(cards[2].id));
        const double ratio = window->devicePixelRatioF();
        const auto outside = [&](const CanvasRect& r) {
            return (std::max(0.0, -r.minX()) + std::max(0.0, r.maxX() - view.width())) * ratio;
        };
        const auto number = [](double v) { return QString::number(v, 'f', 0).toStdString(); };
        SCOPED_TRACE("a canvas of " + number(view.width()) + "×" + number(view.height()) + " points at " + QString::number(ratio).toStdString() +
                     ": the card before has " + number(outside(before)) + " of its " + number(before.width * ratio) + " pixels cut, " +
                     number(std::max(0.0, view.width() - newest.maxX()) * ratio) + " pixels empty right of the newest");
        keepShot(QStringLiteral("opened-lesson-%1x%2.png").arg(size.width()).arg(size.height()));
        EXPECT_GE(v.scale, CanvasViewport::readableScale);
        EXPECT_EQ(outside(newest), 0) << "the newest card is cut";
        EXPECT_TRUE(newest.minY() >= 0 && newest.maxY() <= view.height()) << "the newest card is cut";
        // Room for both and the gap between them, at the readable scale, with the canvas's margins.
        ASSERT_GE(view.width() - 64, (before.united(newest).width / v.scale) * CanvasViewport::readableScale)
            << "the canvas has no room for both cards";
        EXPECT_EQ(outside(before), 0) << "the card before the newest is cut";
    }
}

} // namespace

namespace {

// Under a real window manager (openbox on a virtual X screen of 1440×900, see the tests' CMakeLists),
// which reports the frame it draws only after it framed a window: the first window's frame, title bar
// included, lies on the screen, and so does a second window's.
TEST_F(ScreenFitJourney, UnderAWindowManagerEachWindowsFrameLiesOnTheScreen) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server with a window manager";
    launch({}, false);
    const QRect area = window->screen()->availableGeometry();
    ASSERT_TRUE(waitUntil([&] { return !window->windowHandle()->frameMargins().isNull(); }, 5000))
        << "no window manager framed the window";
    EXPECT_TRUE(waitUntil([&] { return area.contains(window->frameGeometry()); }, 3000));
    expectOnScreen(window);
    EXPECT_GT(window->frameGeometry().top() + window->windowHandle()->frameMargins().top(), area.top())
        << "the title bar is off the screen";
    // What the user sees, the window manager's frames included, when PELMOR_JOURNEY_SHOTS names a folder.
    const auto shot = [&](const QString& file) {
        const QString dir = qEnvironmentVariable("PELMOR_JOURNEY_SHOTS");
        if (dir.isEmpty()) return;
        QTest::qWait(300);
        QDir().mkpath(dir);
        window->screen()->grabWindow(0).save(dir + QLatin1Char('/') + file);
    };
    shot(QStringLiteral("wm-first-window.png"));

    // A lesson's words looked up near the top, the middle and the bottom of the transcript pane.
    const QString folder = QStringLiteral("2026-01-04 0900 Long lecture on linear algebra");
    std::vector<Chunk> chunks;
    for (int i = 0; i < 40; ++i)
        chunks.push_back(sentence(4.0 * i,
                                  QStringLiteral("Sentence %1 multiplies the matrices of the lecture together, one row "
                                                 "after another, until the product is significantly larger.")
                                      .arg(i),
                                  QStringLiteral("第 %1 句把课上的矩阵一行接一行地相乘，直到乘积明显变大。").arg(i)));
    storeLesson(lesson(folder), chunks);
    openFromHistory(folder);
    // Beside the opened lesson's name, the failed model download keeps its reason in sight.
    {
        LessonStatusBar* bar = window->mainView()->statusBar();
        ASSERT_TRUE(waitUntil([&] { return model().whisper()->state().kind == WhisperEngine::State::Kind::failed; }, 20000));
        QLabel* failure = bar->engineBadge()->statusLabel();
        QString reason = failure->toolTip().section(QLatin1Char('\n'), 0, 0).section(QChar(0xFF1A), 2);
        reason = reason.left(std::min(reason.indexOf(QChar(0xFF08)) & 0xffff, reason.indexOf(QChar(0xFF0C)) & 0xffff));
        ASSERT_FALSE(reason.isEmpty()) << failure->toolTip().toStdString();
        waitUntil([&] { return failure->text().contains(reason); }, 2000);
        EXPECT_TRUE(failure->text().contains(reason))
            << failure->text().toStdString() << " in " << failure->width() << " of the bar's " << bar->width() << " points, beside "
            << bar->statusMessage()->text().toStdString() << " (" << bar->statusMessage()->width() << "); the window "
            << window->width() << "×" << window->height();
        EXPECT_TRUE(bar->statusMessage()->text().startsWith(QStringLiteral("已打开"))) << bar->statusMessage()->text().toStdString();
    }
    shot(QStringLiteral("wm-status-opened.png"));
    showTranscript();
    LinkedTranscriptView* transcript = workspace()->transcript();
    ASSERT_TRUE(transcript);
    QWidget* viewport = transcript->rows()->viewport();
    ASSERT_TRUE(waitUntil([&] { return window->rect().contains(QRect(viewport->mapTo(window, QPoint()), viewport->size())); }));
    const std::size_t matrices = 4;
    for (const auto& [at, file] : {std::pair(0.1, "wm-popover-top.png"), std::pair(0.5, "wm-popover-middle.png"),
                                   std::pair(0.9, "wm-popover-bottom.png")}) {
        SCOPED_TRACE(file);
        const int y = int(viewport->height() * at);
        std::optional<Chunk> target;
        // The pane scrolled, in steps, until a row's "matrices" lies near that height: a row is taller
        // than a third of the pane at this scale.
        QScrollBar* scroll = transcript->rows()->verticalScrollBar();
        const int step = std::max(1, viewport->height() / 10);
        int best = 1 << 30;
        for (int value = scroll->minimum(); value <= scroll->maximum() && best > step / 2; value += step) {
            scroll->setValue(value);
            QCoreApplication::processEvents();
            for (const Chunk& c : chunks)
                if (const std::optional<QRect> r = transcript->rows()->wordRect(c.id, matrices);
                    r && viewport->rect().contains(*r) && std::abs(r->center().y() - y) < best) {
                    best = std::abs(r->center().y() - y);
                    target = c;
                }
        }
        ASSERT_TRUE(target);
        ASSERT_LE(best, viewport->height() / 8) << "no word near " << at << " of the pane's height";
        const QRect word = *transcript->rows()->wordRect(target->id, matrices);
        click(viewport, word.center());
        auto* popup = shown<WordPopup>();
        ASSERT_TRUE(popup);
        auto* lookup = popup->findChild<WordLookupPopover*>();
        ASSERT_TRUE(lookup);
        ASSERT_TRUE(waitUntil([&] { return !lookup->loading(); }, 120000));
        QTest::qWait(200);
        const std::optional<QRect> wordNow = transcript->rows()->wordRect(target->id, matrices);
        ASSERT_TRUE(wordNow);
        EXPECT_EQ(*wordNow, word) << "the click scrolled its row away from the pointer";
        const QRect wordOnScreen(viewport->mapToGlobal(wordNow->topLeft()), wordNow->size());
        const QRect placed = popup->frameGeometry();
        EXPECT_TRUE(area.contains(placed)) << "the popover at " << placed.y() << " runs off the screen";
        EXPECT_FALSE(placed.intersects(wordOnScreen)) << "the popover covers its word";
        shot(QString::fromLatin1(file));
        QPointer<WordPopup> closing(popup);
        QTest::keyClick(popup, Qt::Key_Escape);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !closing; }));
    }

    // During a lesson.
    model().sessionMachine().assume(LessonModel::SessionState::listening);
    model().notices().showStatus(StatusMessage()
                                     .state(QStringLiteral("正在听课…"))
                                     .bracketedDetail(QStringLiteral("en-US 本地（本机无 en-GB 本地资源）")));
    shot(QStringLiteral("wm-status-listening.png"));
    model().sessionMachine().assume(LessonModel::SessionState::idle);

    MainWindow* second = app->openMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(second));
    EXPECT_TRUE(waitUntil([&] { return !second->windowHandle()->frameMargins().isNull() && area.contains(second->frameGeometry()); }, 5000));
    expectOnScreen(second);
}

} // namespace
