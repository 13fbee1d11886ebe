// The focus view during a lesson whose sentences run over many lines: at every window size the screen
// allows and every subtitle size the slider offers, the Chinese line is whole inside the subtitle area
// (or, taller than the area, starts at its top), the end of the English stands above it as far as
// the area has room, and neither edge of the area cuts through a line. While listening, with the words
// of the next sentence being recognised, the student reaches every line of the sentence's English and
// Chinese whole with the wheel, a line a notch, and the view stays where the student left it while
// the lecturer talks on. The tests' CMakeLists run it on a 1440×900 screen at 100 % and at 150 %.
#include "journey_fixture.h"

#include "session/lesson_document.h"
#include "session/lesson_model.h"
#include "session/live_line.h"
#include "session/session_machine.h"
#include "session/transcript_pipeline.h"
#include "window/main_view.h"
#include "window/main_view_layout.h"

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QToolButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWheelEvent>

using namespace pelmor;
using namespace journey;

namespace {

// Whether a row of the image holds anything but the background: a glyph crossing it.
bool rowHasInk(const QImage& image, int y, QRgb background) {
    for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        const QColor b(background);
        if (std::abs(c.red() - b.red()) + std::abs(c.green() - b.green()) + std::abs(c.blue() - b.blue()) > 24) return true;
    }
    return false;
}

// A sentence as the recogniser commits it, every word timed.
Chunk heard(double start, const QString& en) {
    Chunk c = sentence(start, en);
    std::vector<TranscriptWordTiming> words;
    double at = start;
    for (const QString& word : en.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        words.push_back({word, at, at + 0.25});
        at += 0.3;
    }
    c.endSec = at;
    c.wordTimings = std::move(words);
    return c;
}

void settle() {
    for (int i = 0; i < 12; ++i) QCoreApplication::processEvents();
}

// The rows of the subtitle area, from its top, that show lines: above the cover that hides a line
// the bottom edge would cut, when one is shown.
int shownRows(QScrollArea* area) {
    const auto* cover = area->viewport()->findChild<QWidget*>(QStringLiteral("focus-subtitle-cover"));
    return cover && cover->isVisible() ? cover->y() : area->viewport()->height();
}

// A widget's rectangle in the area's viewport.
QRect inView(QWidget* w, QScrollArea* area) { return {w->mapTo(area->viewport(), QPoint(0, 0)), w->size()}; }

// One notch of the mouse wheel over the subtitle; `down`: towards the end of the text.
void turnWheel(QScrollArea* area, bool down) {
    QWidget* viewport = area->viewport();
    const QPointF at(viewport->width() / 2.0, 20);
    QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, down ? -120 : 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &wheel);
    settle();
}

// Where a part of the scroll bar is: the page under its handle, or the handle.
QRect scrollBarPart(QScrollBar* bar, QStyle::SubControl part) {
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.subControls = QStyle::SC_All;
    option.orientation = bar->orientation();
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.singleStep = bar->singleStep();
    option.pageStep = bar->pageStep();
    option.upsideDown = bar->invertedAppearance();
    return bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, part, bar);
}

// The rows of a widget the student has seen in the area.
struct SeenRows {
    QWidget* widget;
    std::vector<char> rows;
    explicit SeenRows(QWidget* w) : widget(w), rows(std::size_t(std::max(0, w->height())), 0) {}
    void look(QScrollArea* area) {
        const QRect r = inView(widget, area);
        for (int y = std::max(0, r.top()); y < std::min(shownRows(area), r.bottom() + 1); ++y) rows[std::size_t(y - r.top())] = 1;
    }
    int unseen() const { return int(std::count(rows.begin(), rows.end(), 0)); }
};

class FocusSubtitleJourney : public JourneyTest {
protected:
    MainView* view = nullptr;
    QScrollArea* area = nullptr;

    void enterFocus() {
        ASSERT_TRUE(chooseFromMenu([&] { click(view->moreButton()); }, QStringLiteral("专注")));
        ASSERT_TRUE(waitUntil([&] { return view->focusLayout()->isVisible(); }));
    }
    // Out of the focus view with its button, the slider of the more menu to one end with a key,
    // and back.
    void slideSubtitleSize(Qt::Key end) {
        click(view->focusLayout()->findChild<QToolButton*>(QStringLiteral("focus-button")));
        ASSERT_TRUE(waitUntil([&] { return view->normalLayout()->isVisible(); }));
        ASSERT_TRUE(chooseFromMenu([&] { click(view->moreButton()); }, QStringLiteral("字幕字号…")));
        ASSERT_TRUE(waitUntil([&] { return view->fontSizePopup() && view->fontSizePopup()->isVisible(); }));
        auto* slider = view->fontSizePopup()->findChild<QSlider*>(QStringLiteral("subtitle-font-size-slider"));
        ASSERT_TRUE(slider);
        QTest::keyClick(slider, end);
        QTest::keyClick(slider, Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return !view->fontSizePopup(); }));
        enterFocus();
    }
    // Neither edge of the part of the area that shows lines crosses a line's glyphs (`drawn`: the lines
    // as drawn, the area's content grabbed whole), and nothing shows below that part.
    void expectNoLineCut(const QImage& drawn, const std::string& where) {
        const QRgb background = QColor::fromRgbF(0.065f, 0.075f, 0.1f).rgb();
        const auto inked = [&](int y) { return rowHasInk(drawn, y, background); };
        const int top = -area->widget()->y(), shown = shownRows(area);
        for (const auto& [edge, name] : {std::pair{top, "top"}, std::pair{top + shown, "bottom"}}) {
            const int y = qRound(edge * drawn.devicePixelRatio());
            if (y > 0 && y < drawn.height()) EXPECT_FALSE(inked(y - 1) && inked(y)) << "the " << name << " edge cuts a line " << where;
        }
        QWidget* viewport = area->viewport();
        if (shown < viewport->height()) {
            const QImage below =
                view->focusView()
                    ->grab(QRect(viewport->mapTo(view->focusView(), QPoint(0, shown)), QSize(viewport->width(), viewport->height() - shown)))
                    .toImage();
            for (int y = 0; y < below.height(); ++y)
                if (rowHasInk(below, y, background)) {
                    ADD_FAILURE() << "a line shows under the part of the area that shows whole lines " << where;
                    break;
                }
        }
    }
    QImage drawnLines() const { return area->widget()->grab().toImage(); }
};

TEST_F(FocusSubtitleJourney, ALongSentenceShowsItsTranslationWholeAndNoLineCutAtEveryScaleAndSize) {
    const QString folder = QStringLiteral("2026-01-04 0900 Spectral theorem");
    // Six lines at the default size in a window filling a 150 % laptop screen; its translation five.
    const QString en = QStringLiteral(
        "So when we say that a real symmetric matrix can always be diagonalised by an orthogonal change of basis, "
        "what we really mean is that there is a whole orthonormal basis of eigenvectors, and that is exactly why "
        "the spectral theorem is so useful.");
    const QString zh = QStringLiteral("所以当我们说一个实对称矩阵总是可以通过正交的基变换来对角化时，我们真正的意思是，存在一整组由特征向量"
                                      "构成的标准正交基，而这正是谱定理在线性代数和许多应用中如此有用的原因。");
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
                    // (Less the line's top row, which the descenders of the line above may reach into.)
                    EXPECT_GE(enRect.bottom(), seen.top() + englishLine - 2) << "not one whole English line in sight";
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

TEST_F(FocusSubtitleJourney, EveryLineOfTheSentenceIsReachedWholeWithTheWheelAndTheWordsBeingHeardKeepToTwoLines) {
    const QString folder = QStringLiteral("2026-03-10 1000 Photosynthesis");
    storeLesson(lesson(folder), {sentence(0, QStringLiteral("Good morning, everyone."), QStringLiteral("大家早上好。"))});
    launch();
    openFromHistory(folder);
    model().sessionMachine().assume(LessonModel::SessionState::listening);
    view = window->mainView();
    enterFocus();
    area = view->findChild<QScrollArea*>(QStringLiteral("focus-subtitle"));
    ASSERT_TRUE(area);

    struct Said {
        const char* what;
        QString en, zh;
    };
    const Said said[] = {
        {"a sentence of 23 words",
         QStringLiteral("In the light reactions, the energy of sunlight is captured by chlorophyll and used to split "
                        "water, which releases oxygen into the air."),
         QStringLiteral("在光反应中，太阳光的能量被叶绿素捕获，并用来分解水分子，这个过程需要叶绿素持续吸收光能，并把氧气释放到空气中。")},
        {"a sentence of 44 words",
         QStringLiteral("So if you remember only one thing from today, remember that the Calvin cycle does not need light "
                        "directly, but it depends on the ATP and NADPH that the light reactions produce, which is why both "
                        "stages run together inside the chloroplast all day."),
         QStringLiteral("所以如果今天你只记住一件事，那就记住：卡尔文循环并不直接需要光，但它完全依赖光反应产生的ATP和NADPH，"
                        "这就是为什么这两个阶段整天都在同一个叶绿体里一起进行，任何一个停下，另一个也很快停止。")},
    };
    const QString heardSoFar = QStringLiteral("and in the second half of the lecture we will look at how the plant");
    const QString heardLater = heardSoFar + QStringLiteral(" actually stores that energy as sugar in its leaves and roots");

    const QSize room = window->screen()->availableGeometry().size() - (window->frameGeometry().size() - window->geometry().size());
    std::vector<QSize> sizes;
    for (QSize s : {QSize(1100, 720), room, window->minimumSize()}) {
        s = s.boundedTo(room).expandedTo(window->minimumSize());
        if (std::find(sizes.begin(), sizes.end(), s) == sizes.end()) sizes.push_back(s);
    }
    double at = 10;
    // The default size, then the slider's largest and smallest.
    for (const Qt::Key slide : {Qt::Key_unknown, Qt::Key_End, Qt::Key_Home}) {
        if (slide != Qt::Key_unknown) slideSubtitleSize(slide);
        if (HasFatalFailure()) return;
        for (const QSize size : sizes) {
            window->resize(size);
            ASSERT_TRUE(waitUntil([&] { return window->size() == size; }));
            for (const Said& s : said) {
                const std::string where = std::string("with ") + s.what + " at " + std::to_string(size.width()) + "×" +
                                          std::to_string(size.height()) + ", subtitle size " +
                                          MainViewLayout::fontSizeText(view->fontSize()).toStdString();
                SCOPED_TRACE(where);
                // The sentence is committed while the next one is being heard; its translation follows.
                model().transcriptPipeline().liveLine().setPartial(QString());
                const Chunk chunk = heard(at, s.en);
                at = chunk.endSec + 1;
                const int index = model().document().appendChunk(chunk);
                model().transcriptPipeline().liveLine().setPartial(heardSoFar);
                settle();
                auto* english = qobject_cast<SentenceWordLine*>(view->focusEnglish());
                ASSERT_TRUE(english);
                const std::vector<int> tops = english->lineTops();
                ASSERT_GE(tops.size(), 2u);
                const int englishLine = tops[1] - tops[0];
                EXPECT_GE(inView(english, area).top(), 0) << "awaiting its Chinese, the English is not shown from its start";
                expectNoLineCut(drawnLines(), "awaiting the Chinese " + where);

                ASSERT_TRUE(model().document().setTranslation(std::size_t(index), chunk.id, s.zh));
                settle();
                QLabel* chinese = view->focusChinese();
                ASSERT_EQ(chinese->text(), s.zh);
                QLabel* partial = view->focusPartial();
                // The words being heard: at most two lines, their newest words after "…" from a word's start.
                EXPECT_LE(partial->height(), 2 * englishLine + englishLine / 2) << "the words being heard take "
                                                                               << partial->height() << " px";
                const QString shownPartial = partial->text();
                if (shownPartial != heardSoFar) {
                    ASSERT_TRUE(shownPartial.startsWith(QStringLiteral("…"))) << shownPartial.toStdString();
                    const QString tail = shownPartial.mid(1);
                    EXPECT_TRUE(heardSoFar.endsWith(tail) && heardSoFar.at(heardSoFar.size() - tail.size() - 1) == QLatin1Char(' '))
                        << "not the newest words from a word's start: " << shownPartial.toStdString();
                }
                // Following the sentence: its Chinese in view from its first line, and the English with it
                // whole when both fit beside one line of the words being heard.
                const int shown = shownRows(area);
                const QRect zh = inView(chinese, area), en = inView(english, area);
                EXPECT_GE(zh.top(), 0) << "the Chinese starts above the area";
                EXPECT_LE(zh.top() + QFontMetrics(chinese->font()).height(), shown) << "the Chinese's first line is not in view";
                if (en.height() + zh.height() + englishLine + 2 * 24 <= area->viewport()->height()) {
                    EXPECT_TRUE(en.top() >= 0 && en.bottom() < shown) << "the English is not whole beside its Chinese";
                    EXPECT_TRUE(zh.bottom() < shown) << "the Chinese is not whole beside its English";
                }
                const QImage drawn = drawnLines();
                expectNoLineCut(drawn, "following the sentence " + where);

                // The student turns the wheel to the end and back to the start, a notch at a time: every
                // row of the English and of the Chinese comes into view, and no stop cuts a line.
                SeenRows seenEnglish(english), seenChinese(chinese);
                QScrollBar* bar = area->verticalScrollBar();
                for (const bool down : {true, false}) {
                    for (int notch = 0, last = -1; notch < 60 && bar->value() != last; ++notch) {
                        last = bar->value();
                        seenEnglish.look(area);
                        seenChinese.look(area);
                        expectNoLineCut(drawn, "at " + std::to_string(bar->value()) + " px " + where);
                        turnWheel(area, down);
                    }
                }
                EXPECT_EQ(seenEnglish.unseen(), 0) << "rows of the English never came into view";
                EXPECT_EQ(seenChinese.unseen(), 0) << "rows of the Chinese never came into view";

                // Back at the start of the English, the lecturer talks on: the view stays where the student put it.
                const int englishTop = inView(english, area).top();
                EXPECT_GE(englishTop, 0) << "the wheel does not bring back the start of the English";
                model().transcriptPipeline().liveLine().setPartial(heardLater);
                settle();
                EXPECT_EQ(inView(english, area).top(), englishTop) << "the words being heard moved the student's view";
                const QImage grown = drawnLines();
                expectNoLineCut(grown, "after the words being heard grew " + where);

                // The scroll bar does the same: a click under its handle brings the line its bottom edge
                // hid to the top, and a drag of the handle stops at a line.
                if (bar->isVisible()) {
                    SeenRows pagedEnglish(english), pagedChinese(chinese);
                    for (int click = 0, last = -1; click < 30 && bar->value() != last; ++click) {
                        last = bar->value();
                        pagedEnglish.look(area);
                        pagedChinese.look(area);
                        expectNoLineCut(grown, "paged to " + std::to_string(bar->value()) + " px " + where);
                        const QRect page = scrollBarPart(bar, QStyle::SC_ScrollBarAddPage);
                        if (page.isEmpty()) break;
                        QTest::mouseClick(bar, Qt::LeftButton, {}, page.center());
                        settle();
                    }
                    EXPECT_EQ(pagedEnglish.unseen(), 0) << "a page skipped rows of the English";
                    EXPECT_EQ(pagedChinese.unseen(), 0) << "a page skipped rows of the Chinese";
                    const QPoint from = scrollBarPart(bar, QStyle::SC_ScrollBarSlider).center(), to(from.x(), bar->height() / 2);
                    QTest::mousePress(bar, Qt::LeftButton, {}, from);
                    QTest::mouseMove(bar, to);
                    QTest::mouseRelease(bar, Qt::LeftButton, {}, to);
                    settle();
                    expectNoLineCut(grown, "dragged to " + std::to_string(bar->value()) + " px " + where);
                }

                if (HasFatalFailure() || ::testing::Test::HasFailure()) return;
            }
        }
    }
}

} // namespace
