// The focus view during a lesson whose sentences run over many lines. At every window size the screen
// allows and every subtitle size the slider offers, the student sees whole lines of the sentence's
// English and of its Chinese at once, and no edge cuts a line: when the two do not fit together each
// language scrolls in a region of its own, a whole line a notch, with the words of the next sentence
// being recognised always in sight on one line between them (smaller where their size leaves no row of
// each language), and on a laptop's screen at 150 % the subtitle shows four lines in all at the default
// size. Every line of each region is reached with its wheel and its scroll bar, and a region stays where
// the student left it while the lecturer talks on, until the next sentence starts both again. The tests'
// CMakeLists run it on a 1440×900 screen at 100 % and at 150 %, and at 150 % under a window manager.
#include "journey_fixture.h"

#include "app/windows/elided_text.h"
#include "audio/playback.h"
#include "audio/player_output.h"
#include "records/lesson_store.h"
#include "session/lesson_document.h"
#include "session/lesson_model.h"
#include "session/lesson_notices.h"
#include "session/live_line.h"
#include "session/session_machine.h"
#include "session/transcript_pipeline.h"
#include "transcript/word_popup.h"
#include "window/lesson_control_views.h"
#include "window/main_view.h"
#include "window/main_view_layout.h"

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QToolButton>
#include <QWheelEvent>

using namespace pelmor;
using namespace journey;

namespace {

// Whether a pixel, laid over the focus view's background, differs from it: a glyph's ink.
const QColor kFocusBackground = QColor::fromRgbF(0.065f, 0.075f, 0.1f);

bool isInk(QRgb pixel) {
    static const QRgb background = kFocusBackground.rgb();
    if (pixel == 0 || pixel == background) return false; // most of the picture: nothing drawn, or the background
    const int a = qAlpha(pixel); // premultiplied: the background shows through the rest
    const auto over = [a](int premultiplied, int under) { return premultiplied + under * (255 - a) / 255; };
    return std::abs(over(qRed(pixel), kFocusBackground.red()) - kFocusBackground.red()) +
               std::abs(over(qGreen(pixel), kFocusBackground.green()) - kFocusBackground.green()) +
               std::abs(over(qBlue(pixel), kFocusBackground.blue()) - kFocusBackground.blue()) >
           24;
}

// What a line of the subtitle is, told by the colour of its glyphs' strokes: the English in white, the
// Chinese in yellow, the words being heard in a dimmer white.
enum class Ink { any, english, chinese };

Ink inkOf(QRgb pixel) {
    const int r = qRed(pixel), g = qGreen(pixel), b = qBlue(pixel); // opaque where a stroke is whole
    if (r >= 220 && g >= 220 && b >= 220) return Ink::english;
    if (r >= 220 && g >= 190 && b <= 150) return Ink::chinese;
    return Ink::any;
}

// A run of pixel rows holding ink, [top, end): a line of text as painted, and what it is.
struct Band {
    int top = 0, end = 0;
    Ink kind = Ink::any;
};

std::vector<Band> inkBands(QImage image) {
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    std::vector<Band> bands;
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        bool inked = false;
        Ink kind = Ink::any;
        for (int x = 0; x < image.width(); ++x) {
            if (!isInk(row[x])) continue;
            inked = true;
            if (const Ink k = inkOf(row[x]); k != Ink::any && kind != Ink::english) kind = k;
        }
        if (!inked) continue;
        if (!bands.empty() && bands.back().end == y) bands.back().end = y + 1;
        else bands.push_back({y, y + 1, Ink::any});
        if (kind != Ink::any && bands.back().kind != Ink::english) bands.back().kind = kind;
    }
    return bands;
}

// A sentence as the recogniser commits it, every word timed.
Chunk heard(double start, const QString& en, const QString& zh = {}) {
    Chunk c = sentence(start, en, zh);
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

// The rows of a scroll area's viewport, from its top, that show lines: above the cover that hides a
// line the bottom edge would cut, when one is shown.
int shownRows(QScrollArea* area) {
    const auto* cover = area->viewport()->findChild<QWidget*>(QStringLiteral("focus-subtitle-cover"));
    return cover && cover->isVisible() ? cover->y() : area->viewport()->height();
}

// The scroll area a line of the subtitle scrolls in.
QScrollArea* areaOf(QWidget* line) {
    for (QWidget* w = line ? line->parentWidget() : nullptr; w; w = w->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(w)) return area;
    return nullptr;
}

// One notch of the mouse wheel over a scroll area; `down`: towards the end of the text.
void turnWheel(QScrollArea* area, bool down) {
    QWidget* viewport = area->viewport();
    const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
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

// What the student sees of a language in the scroll area it scrolls in: the lines of it as painted (the
// area's content drawn whole), which of them are whole in view now, and the failures of what the screen
// shows there: a line of any kind that an edge cuts, or that shows under the part showing whole lines.
struct Sight {
    std::vector<Band> lines;
    std::vector<bool> whole;
    int wholeCount() const { return int(std::count(whole.begin(), whole.end(), true)); }
};

// The lines of an area's content as drawn, in device pixels: they stay while it scrolls.
std::vector<Band> drawnLines(QScrollArea* area) { return inkBands(area->widget()->grab().toImage()); }

Sight look(QScrollArea* area, Ink language, QWidget* focusView, const std::string& where,
           const std::vector<Band>* drawn = nullptr) {
    Sight sight;
    if (!area || !area->isVisible()) return sight;
    const std::string name = language == Ink::english ? "the English" : "the Chinese";
    const std::vector<Band> lines = drawn ? std::vector<Band>() : drawnLines(area);
    const double ratio = area->widget()->devicePixelRatioF();
    const int value = area->verticalScrollBar()->value(), shown = shownRows(area);
    const int top = qRound(value * ratio), bottom = qRound((value + shown) * ratio);
    for (const Band& b : drawn ? *drawn : lines) {
        for (const auto& [edge, edgeName] : {std::pair{top, "top"}, std::pair{bottom, "bottom"}})
            if (b.top < edge && b.end > edge)
                ADD_FAILURE() << "the " << edgeName << " edge of the area of " << name << " at " << edge
                              << " px cuts the line painted at " << b.top << "…" << b.end << " px " << where;
        if (b.kind != language) continue;
        sight.lines.push_back(b);
        sight.whole.push_back(b.top >= top && b.end <= bottom);
    }
    // On the screen: those whole lines, and nothing under the part that shows lines.
    QWidget* viewport = area->viewport();
    const QImage screen = focusView->grab(QRect(viewport->mapTo(focusView, QPoint(0, 0)), viewport->size())).toImage();
    const int shownPixels = qRound(shown * screen.devicePixelRatio());
    int onScreen = 0;
    for (const Band& b : inkBands(screen)) {
        if (b.end > shownPixels) ADD_FAILURE() << "a line shows under the whole lines of the area of " << name << " " << where;
        else if (b.kind == language) ++onScreen;
    }
    EXPECT_EQ(onScreen, sight.wholeCount()) << "the screen does not show the whole lines of " << name << " in view " << where;
    return sight;
}

class FocusSubtitleJourney : public JourneyTest {
protected:
    MainView* view = nullptr;
    QWidget* subtitle = nullptr;

    void enterFocus() {
        ASSERT_TRUE(chooseFromMenu([&] { click(view->moreButton()); }, QStringLiteral("专注")));
        ASSERT_TRUE(waitUntil([&] { return view->focusLayout()->isVisible(); }));
        subtitle = view->findChild<QWidget*>(QStringLiteral("focus-subtitle"));
        ASSERT_TRUE(subtitle);
    }
    QWidget* lineOf(Ink language) const { return language == Ink::english ? view->focusEnglish() : view->focusChinese(); }
    QScrollArea* areaOf(Ink language) const { return ::areaOf(lineOf(language)); }
    static std::string nameOf(Ink language) { return language == Ink::english ? "the English" : "the Chinese"; }
    // Whether the first line of a language is whole in view.
    bool firstLineInSight(Ink language) const {
        const Sight sight = look(areaOf(language), language, view->focusView(), "(its first line)");
        return !sight.lines.empty() && sight.whole.front();
    }
    // Whether a language does not fit in view and scrolls.
    bool scrolls(Ink language) const { return areaOf(language)->verticalScrollBar()->maximum() > 0; }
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
    // The window sizes: a small laptop's, the whole screen, the smallest the window takes.
    // The room the screen gives the window.
    QSize screenRoom() const {
        return window->screen()->availableGeometry().size() - (window->frameGeometry().size() - window->geometry().size());
    }
    std::vector<QSize> windowSizes() const {
        const QSize room = screenRoom();
        std::vector<QSize> sizes;
        for (QSize s : {QSize(1100, 720), room, window->minimumSize()}) {
            s = s.boundedTo(room).expandedTo(window->minimumSize());
            if (std::find(sizes.begin(), sizes.end(), s) == sizes.end()) sizes.push_back(s);
        }
        return sizes;
    }
    ElidedText* englishText() const {
        auto* line = qobject_cast<SentenceWordLine*>(view->focusEnglish());
        return line ? line->findChild<ElidedText*>(QStringLiteral("focus-english-text")) : nullptr;
    }
    QRect inFocusView(QWidget* w) const { return {w->mapTo(view->focusView(), QPoint(0, 0)), w->size()}; }
    // The lines of the words being heard as painted.
    int heardLines() const {
        QLabel* partial = view->focusPartial();
        return partial->isVisible() ? int(inkBands(view->focusView()->grab(inFocusView(partial)).toImage()).size()) : 0;
    }
    // The subtitle's lines the student sees at once: whole lines of each language and those of the words
    // being heard.
    int linesInSight(const std::string& where) const {
        return look(areaOf(Ink::english), Ink::english, view->focusView(), where).wholeCount() + heardLines() +
               look(areaOf(Ink::chinese), Ink::chinese, view->focusView(), where).wholeCount();
    }
    // Whether the window is on a laptop's 1440×900 screen at 150 %.
    bool onALaptopScreenAt150() const {
        const QScreen* screen = window->screen();
        return screen->devicePixelRatio() == 1.5 && screen->geometry().size() * 1.5 == QSize(1440, 900);
    }
    // On a laptop's screen at 150 % the subtitle takes the room the window has: with the window filling
    // the screen, four lines in all at the default size, as the student listens and with the banner of a
    // microphone gone silent over the view.
    void expectFourLinesInALaptopsRoom(const std::string& where) {
        // Filling it but for a point the window manager may round away at 150 %.
        const QSize missing = screenRoom().expandedTo(window->minimumSize()) - window->size();
        if (!onALaptopScreenAt150() || missing.width() > 1 || missing.height() > 1) return;
        const int before = view->focusView()->height();
        EXPECT_GE(linesInSight(where), 4) << "the subtitle shows too few lines in a focus view " << before << " points high " << where;
        model().notices().showAudioWarning(QStringLiteral("没收到声音：检查声音来源/耳机，或到 声音设置 查看输入/输出设备"),
                                           LessonNotices::AudioProblem::noSound, LessonNotices::microphoneSettingsURL());
        EXPECT_TRUE(waitUntil([&] { return view->focusView()->height() < before; })) << "no banner over the focus view";
        settle();
        EXPECT_GE(linesInSight("under a banner " + where), 4)
            << "the subtitle shows too few lines in a focus view " << view->focusView()->height() << " points high " << where;
        model().notices().clearAudioWarning();
        EXPECT_TRUE(waitUntil([&] { return view->focusView()->height() == before; }));
        settle();
    }

    // The student sees whole lines of the sentence's English and, once translated, of its Chinese at
    // once; no edge cuts a line; English, the words being heard and the Chinese stand in this order
    // inside the subtitle, above the lesson controls.
    void expectBothInSight(const QString& en, bool translated, const std::string& where) {
        ElidedText* text = englishText();
        ASSERT_TRUE(text) << where;
        EXPECT_EQ(text->text(), en) << "not the sentence's English " << where;
        const Sight english = look(areaOf(Ink::english), Ink::english, view->focusView(), where);
        const Sight chinese = look(areaOf(Ink::chinese), Ink::chinese, view->focusView(), where);
        EXPECT_GE(english.wholeCount(), 1) << "no whole line of the English in sight " << where;
        if (translated) {
            EXPECT_GE(chinese.wholeCount(), 1) << "no whole line of the Chinese in sight " << where;
        } else {
            const QRect area = inFocusView(areaOf(Ink::chinese)->viewport());
            const QRect line = inFocusView(view->focusChinese());
            EXPECT_TRUE(area.intersects(line)) << "the Chinese line is out of sight " << where;
        }

        const QRect area = inFocusView(subtitle);
        const QRect en_ = inFocusView(areaOf(Ink::english)), zh = inFocusView(areaOf(Ink::chinese));
        EXPECT_TRUE(area.contains(en_) && area.contains(zh)) << "a scrolling area reaches out of the subtitle " << where;
        if (en_ != zh) {
            EXPECT_FALSE(en_.intersects(zh)) << "the scrolling areas overlap " << where;
        }
        QLabel* partial = view->focusPartial();
        // What shows of each: the line within its area's viewport.
        const auto showing = [&](Ink language) { return inFocusView(lineOf(language)) & inFocusView(areaOf(language)->viewport()); };
        const QRect enLine = showing(Ink::english), zhLine = showing(Ink::chinese);
        EXPECT_LT(enLine.top(), zhLine.top()) << "the Chinese stands above the English " << where;
        // The words being heard are in sight whenever there are any: whole, inside the subtitle, between
        // the two languages.
        EXPECT_EQ(partial->isVisible(), !model().partial().isEmpty()) << "the words being heard are not in sight " << where;
        if (!model().partial().isEmpty()) {
            const QRect heard = inFocusView(partial);
            EXPECT_TRUE(area.contains(heard)) << "the words being heard reach out of the subtitle " << where;
            EXPECT_TRUE(enLine.bottom() < heard.top() && heard.bottom() < zhLine.top())
                << "the words being heard are not between the English and the Chinese " << where;
            EXPECT_LE(partial->heightForWidth(partial->width()), partial->height()) << "the words being heard are cut " << where;
            EXPECT_GE(heardLines(), 1) << "no line of the words being heard is drawn " << where;
        }
        EXPECT_LT(area.bottom(), inFocusView(view->focusControls()).top()) << "the subtitle runs under the controls " << where;
    }

    // The student moves a language's area to its end and back, a step at a time with `step` (`down`:
    // towards the end): every line of it comes into view whole, and no stop cuts a line. False when
    // some line never did.
    bool reachesEveryLine(Ink language, const std::vector<Band>& drawn, const std::function<void(bool down)>& step,
                          const std::string& where) {
        QScrollArea* area = areaOf(language);
        QScrollBar* bar = area->verticalScrollBar();
        std::vector<bool> seen(look(area, language, view->focusView(), where, &drawn).lines.size(), false);
        for (const bool down : {true, false}) {
            for (int n = 0, last = -1; n < 60 && bar->value() != last; ++n) {
                last = bar->value();
                const Sight now = look(area, language, view->focusView(), "at " + std::to_string(last) + " px " + where, &drawn);
                if (now.lines.size() != seen.size()) return false;
                for (std::size_t i = 0; i < seen.size(); ++i) seen[i] = seen[i] || now.whole[i];
                step(down);
            }
        }
        return std::count(seen.begin(), seen.end(), false) == 0;
    }

    // With the wheel, a line a notch.
    void expectWheelReachesEveryLine(Ink language, const std::string& where) {
        QScrollArea* area = areaOf(language);
        const std::vector<Band> drawn = drawnLines(area);
        EXPECT_TRUE(reachesEveryLine(language, drawn, [&](bool down) { turnWheel(area, down); }, where))
            << "lines of " << nameOf(language) << " never came into view whole with the wheel " << where;
        EXPECT_EQ(area->verticalScrollBar()->value(), 0) << "the wheel does not bring back the start " << where;
    }

    // With clicks on the scroll bar: under its handle (each brings the line the bottom edge hid to the
    // top, or the one above the top edge to the bottom), or on its arrows where the bar is too short for
    // a page; then a drag of the handle, which stops at a line.
    void expectScrollBarReachesEveryLine(Ink language, const std::string& where) {
        QScrollArea* area = areaOf(language);
        QScrollBar* bar = area->verticalScrollBar();
        if (!bar->isVisible()) return;
        const std::vector<Band> drawn = drawnLines(area);
        const auto click = [&](bool down) {
            QRect part = scrollBarPart(bar, down ? QStyle::SC_ScrollBarAddPage : QStyle::SC_ScrollBarSubPage);
            if (part.height() < 2) part = scrollBarPart(bar, down ? QStyle::SC_ScrollBarAddLine : QStyle::SC_ScrollBarSubLine);
            QTest::mouseClick(bar, Qt::LeftButton, {}, part.center());
            settle();
        };
        EXPECT_TRUE(reachesEveryLine(language, drawn, click, where))
            << "clicks on the scroll bar of " << nameOf(language) << " skipped lines " << where;
        const QPoint from = scrollBarPart(bar, QStyle::SC_ScrollBarSlider).center(), to(from.x(), bar->height() / 2);
        QTest::mousePress(bar, Qt::LeftButton, {}, from);
        QTest::mouseMove(bar, to);
        QTest::mouseRelease(bar, Qt::LeftButton, {}, to);
        settle();
        look(area, language, view->focusView(), "dragged to " + std::to_string(bar->value()) + " px " + where, &drawn);
    }
};

TEST_F(FocusSubtitleJourney, AnOpenedLongSentenceShowsBothLanguagesAndNoLineCutAtEveryScaleAndSize) {
    const QString folder = QStringLiteral("2026-01-04 0900 Spectral theorem");
    // Six lines at the default size in a window filling a 150 % laptop screen; its translation five.
    const QString en = QStringLiteral(
        "So when we say that a real symmetric matrix can always be diagonalised by an orthogonal change of basis, "
        "what we really mean is that there is a whole orthonormal basis of eigenvectors, and that is exactly why "
        "the spectral theorem is so useful.");
    const QString zh = QStringLiteral("所以当我们说一个实对称矩阵总是可以通过正交的基变换来对角化时，我们真正的意思是，存在一整组由特征向量"
                                      "构成的标准正交基，而这正是谱定理在线性代数和许多应用中如此有用的原因。");
    storeLesson(lesson(folder), {sentence(0, QStringLiteral("Good morning."), QStringLiteral("早上好。")), heard(4, en, zh)});
    launch();
    openFromHistory(folder);
    model().sessionMachine().assume(LessonModel::SessionState::listening);
    view = window->mainView();
    enterFocus();
    ASSERT_EQ(view->focusChinese()->text(), zh);
    // The lecturer goes on: the next sentence is being heard.
    model().transcriptPipeline().liveLine().setPartial(
        QStringLiteral("and in the next lecture we will see what happens when the matrix is not symmetric at all"));

    for (const QSize size : windowSizes()) {
        for (const int fontSize : {16, 26, 48}) {
            const std::string where = "at " + std::to_string(size.width()) + "×" + std::to_string(size.height()) +
                                      ", subtitle size " + std::to_string(fontSize);
            SCOPED_TRACE(where);
            model().settings().setValue(QStringLiteral("subtitleFontSize"), fontSize);
            window->resize(size);
            ASSERT_TRUE(waitUntil([&] { return window->size() == size; }));
            settle();
            ASSERT_TRUE(subtitle->isVisible());
            if (fontSize == 26) {
                ASSERT_GE(englishText()->shownLineCount(), 4) << "not a lecture-length sentence";
            }
            expectBothInSight(en, true, where);
            if (fontSize == 26) expectFourLinesInALaptopsRoom(where);
            if (HasFatalFailure()) return;
            // A language that does not scroll shows whole.
            for (const Ink language : {Ink::english, Ink::chinese})
                if (!scrolls(language)) {
                    const Sight all = look(areaOf(language), language, view->focusView(), where);
                    EXPECT_EQ(all.wholeCount(), int(all.lines.size())) << nameOf(language) << " " << where;
                }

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
            if (HasFailure()) return;
        }
    }
}

TEST_F(FocusSubtitleJourney, WhileListeningBothLanguagesStayInSightAndEachScrollsAWholeLineANotchWhereTheStudentLeavesIt) {
    const QString folder = QStringLiteral("2026-03-10 1000 Photosynthesis");
    const QString hello = QStringLiteral("Good morning, everyone."), helloZh = QStringLiteral("大家早上好。");
    storeLesson(lesson(folder), {sentence(0, hello, helloZh)});
    launch();
    openFromHistory(folder);
    model().sessionMachine().assume(LessonModel::SessionState::listening);
    view = window->mainView();
    enterFocus();
    settle();
    // A short sentence stands in one column, whole, with no scroll bar, its Chinese 24 points under it.
    expectBothInSight(hello, true, "with a short sentence");
    for (const Ink language : {Ink::english, Ink::chinese}) {
        EXPECT_FALSE(areaOf(language)->verticalScrollBar()->isVisible()) << nameOf(language);
        const Sight all = look(areaOf(language), language, view->focusView(), "with a short sentence");
        EXPECT_EQ(all.wholeCount(), int(all.lines.size()));
    }
    EXPECT_EQ(inFocusView(view->focusChinese()).top() - inFocusView(view->focusEnglish()).bottom() - 1, 24);

    struct Said {
        const char* what;
        QString en, zh;
    };
    // About a Chinese character for every 2.6 letters, as lectures run.
    const Said said[] = {
        {"a sentence of 23 words",
         QStringLiteral("In the light reactions, the energy of sunlight is captured by chlorophyll and used to split "
                        "water, which releases oxygen into the air."),
         QStringLiteral("在光反应中，太阳光的能量被叶绿素捕获，并被用来把水分子分解开，同时把氧气释放到空气中。")},
        {"a sentence of 44 words",
         QStringLiteral("So if you remember only one thing from today, remember that the Calvin cycle does not need light "
                        "directly, but it depends on the ATP and NADPH that the light reactions produce, which is why both "
                        "stages run together inside the chloroplast all day."),
         QStringLiteral("所以如果今天你只记住一件事，那就记住：卡尔文循环并不直接需要光，但它依赖光反应产生的ATP和NADPH，"
                        "这就是为什么这两个阶段整天都在叶绿体里一起进行。")},
    };
    const QString heardSoFar = QStringLiteral("and in the second half of the lecture we will look at how the plant");
    const QString heardLater = heardSoFar + QStringLiteral(" actually stores that energy as sugar in its leaves and roots");

    double at = 10;
    // The default size, then the slider's largest and smallest.
    for (const Qt::Key slide : {Qt::Key_unknown, Qt::Key_End, Qt::Key_Home}) {
        if (slide != Qt::Key_unknown) slideSubtitleSize(slide);
        if (HasFatalFailure()) return;
        for (const QSize size : windowSizes()) {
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
                expectBothInSight(s.en, false, "once committed " + where);
                EXPECT_TRUE(firstLineInSight(Ink::english)) << "the English does not show from its start";

                ASSERT_TRUE(model().document().setTranslation(std::size_t(index), chunk.id, s.zh));
                settle();
                ASSERT_EQ(view->focusChinese()->text(), s.zh);
                expectBothInSight(s.en, true, "once translated " + where);
                EXPECT_TRUE(firstLineInSight(Ink::chinese)) << "the Chinese does not show from its start";
                if (slide == Qt::Key_unknown) expectFourLinesInALaptopsRoom(where);
                if (HasFatalFailure()) return;
                // The words being heard: their newest words after "…" from a word's start, on at most two
                // lines, one while the languages scroll.
                QLabel* partial = view->focusPartial();
                const int line = QFontMetrics(partial->font()).lineSpacing();
                if (partial->isVisible()) {
                    EXPECT_LE(partial->height(), (scrolls(Ink::english) || scrolls(Ink::chinese) ? 1 : 2) * line + line / 2)
                        << "the words being heard take " << partial->height() << " px";
                }
                const QString shownPartial = partial->text();
                if (shownPartial != heardSoFar) {
                    ASSERT_TRUE(shownPartial.startsWith(QStringLiteral("…"))) << shownPartial.toStdString();
                    const QString tail = shownPartial.mid(1);
                    EXPECT_TRUE(heardSoFar.endsWith(tail) && heardSoFar.at(heardSoFar.size() - tail.size() - 1) == QLatin1Char(' '))
                        << "not the newest words from a word's start: " << shownPartial.toStdString();
                }

                for (const Ink language : {Ink::english, Ink::chinese}) expectWheelReachesEveryLine(language, where);
                if (HasFatalFailure()) return;

                // With the keyboard focus in a language's area, Down and Up move it a line.
                for (const Ink language : {Ink::english, Ink::chinese}) {
                    QScrollArea* area = areaOf(language);
                    QScrollBar* bar = area->verticalScrollBar();
                    if (bar->maximum() == 0) continue;
                    area->setFocus(Qt::TabFocusReason);
                    const int before = bar->value();
                    const Qt::Key there = before < bar->maximum() ? Qt::Key_Down : Qt::Key_Up;
                    QTest::keyClick(area, there);
                    settle();
                    EXPECT_NE(bar->value(), before) << "a key did not move " << nameOf(language);
                    look(area, language, view->focusView(), "after a key " + where);
                    QTest::keyClick(area, there == Qt::Key_Down ? Qt::Key_Up : Qt::Key_Down);
                    settle();
                    EXPECT_EQ(bar->value(), before) << "the other key did not bring the line back";
                }
                // The student moves each language that scrolls a line on; the lecturer talks on.
                std::vector<std::tuple<Ink, int, QRect>> left;
                for (const Ink language : {Ink::english, Ink::chinese})
                    if (scrolls(language)) {
                        turnWheel(areaOf(language), true);
                        left.emplace_back(language, areaOf(language)->verticalScrollBar()->value(), inFocusView(lineOf(language)));
                    }
                model().transcriptPipeline().liveLine().setPartial(heardLater);
                settle();
                expectBothInSight(s.en, true, "while the words being heard grow " + where);
                for (const auto& [language, value, place] : left) {
                    EXPECT_EQ(areaOf(language)->verticalScrollBar()->value(), value) << "the words being heard scrolled " << nameOf(language);
                    EXPECT_EQ(inFocusView(lineOf(language)), place) << "the words being heard moved " << nameOf(language);
                }
                for (const Ink language : {Ink::english, Ink::chinese}) expectScrollBarReachesEveryLine(language, where);

                if (HasFatalFailure() || ::testing::Test::HasFailure()) return;
            }
        }
    }
}

TEST_F(FocusSubtitleJourney, DuringPlaybackTheSpokenWordIsMarkedAClickedWordOpensItsPopoverAndTheNextSentenceStartsBothRegions) {
    const QString folder = QStringLiteral("2026-03-11 1000 Photosynthesis");
    const Chunk first = heard(4,
                              QStringLiteral("So if you remember only one thing from today, remember that the Calvin cycle does not "
                                             "need light directly, but it depends on the ATP and NADPH that the light reactions "
                                             "produce, which is why both stages run together inside the chloroplast all day."),
                              QStringLiteral("所以如果今天你只记住一件事，那就记住：卡尔文循环并不直接需要光，但它依赖光反应产生的ATP和NADPH，"
                                             "这就是为什么这两个阶段整天都在叶绿体里一起进行。"));
    const Chunk second = heard(first.endSec + 5,
                               QStringLiteral("Next week we will look at how plants that live in hot and dry places keep their "
                                              "stomata closed during the day and still fix enough carbon dioxide to grow, which "
                                              "is a clever trick."),
                               QStringLiteral("下周我们会看看生活在炎热干燥地区的植物如何在白天关闭气孔，却仍然固定足够的二氧化碳来生长，"
                                              "这是一个很巧妙的办法。"));
    storeLesson(lesson(folder), {first, second});
    // A minute of recorded sound behind the sentences.
    ASSERT_EQ(QProcess::execute(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("16000"),
                                                        QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"),
                                                        QStringLiteral("16"), lesson(folder) + QStringLiteral("/rec-0000.wav"),
                                                        QStringLiteral("synth"), QStringLiteral("60"), QStringLiteral("sine"),
                                                        QStringLiteral("440")}),
              0);
    {
        LessonStore store(lesson(folder));
        store.appendLog(RecordingSegment{QStringLiteral("rec-0000.wav"), 0, 60, false}, QStringLiteral("recording.jsonl"));
    }
    launch();
    // What is played goes nowhere; the player moves on as the test renders its sound.
    auto output = std::make_unique<ManualPlayerOutput>();
    ManualPlayerOutput* manual = output.get();
    model().playback().replaceOutput(std::move(output));
    model().settings().setValue(QStringLiteral("subtitleFontSize"), 48);
    openFromHistory(folder);
    view = window->mainView();
    window->resize(QSize(1100, 720).boundedTo(window->screen()->availableGeometry().size()).expandedTo(window->minimumSize()));
    enterFocus();

    // Plays until the focus view shows the sentence (a playback starts a little before it).
    const auto playUntilShown = [&](const Chunk& c) {
        model().playGuarded(std::vector{AudioSpan{c.startSec, c.endSec, c.id, AudioSpan::Precision::sentence}});
        return waitUntil([&] {
            manual->render(1600);
            model().playback().tick();
            ElidedText* text = englishText();
            return text && text->isVisible() && text->text() == c.en;
        }, 20000);
    };
    ASSERT_TRUE(playUntilShown(first)) << "the focus view never showed the sentence being played";
    settle();
    expectBothInSight(first.en, true, "while the sentence plays");
    ASSERT_TRUE(scrolls(Ink::english) && scrolls(Ink::chinese)) << "the sentence fits: nothing to scroll at the largest size";
    QScrollBar* english = areaOf(Ink::english)->verticalScrollBar();
    QScrollBar* chinese = areaOf(Ink::chinese)->verticalScrollBar();

    // The student reads on in both; the playback moves through the sentence, word by word.
    turnWheel(areaOf(Ink::english), true);
    turnWheel(areaOf(Ink::chinese), true);
    const int englishLeft = english->value(), chineseLeft = chinese->value();
    ASSERT_GT(englishLeft, 0);
    ASSERT_GT(chineseLeft, 0);
    const auto marked = [&] {
        QStringList words;
        for (const ElidedText::Run& run : englishText()->runs())
            if (run.background.isValid()) words << run.text;
        return words;
    };
    ASSERT_TRUE(waitUntil([&] {
        manual->render(1600);
        model().playback().tick();
        return marked().size() == 1;
    }, 20000)) << "no word marked as it is spoken";
    const QStringList spoken = marked();
    ASSERT_TRUE(waitUntil([&] {
        manual->render(1600);
        model().playback().tick();
        return !marked().isEmpty() && marked() != spoken;
    }, 20000)) << "the mark does not move on with the playback";
    settle();
    EXPECT_EQ(english->value(), englishLeft) << "the playback moved the English the student scrolled";
    EXPECT_EQ(chinese->value(), chineseLeft) << "the playback moved the Chinese the student scrolled";
    expectBothInSight(first.en, true, "while the playback moves on");

    // A click on a word of the line now at the English region's top opens that word's popover.
    ElidedText* text = englishText();
    const int y = text->mapFrom(areaOf(Ink::english)->viewport(), QPoint(0, 0)).y() + text->fontMetrics().height() / 2;
    std::optional<QString> word;
    QPoint point;
    for (int x = 4; x < text->width() && !word; x += 4)
        if ((word = text->wordAt(QPoint(x, y)))) point = QPoint(x, y);
    ASSERT_TRUE(word) << "no word on the region's top line";
    QTest::mouseClick(text, Qt::LeftButton, {}, point);
    WordPopup* popup = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* p = qobject_cast<WordPopup*>(w); p && p->isVisible()) popup = p;
        return popup != nullptr;
    })) << "no popover for \"" << word->toStdString() << "\"";
    EXPECT_EQ(popup->request().word, *word);
    EXPECT_EQ(popup->request().chunk.id, first.id);
    delete popup;

    // The next sentence played: both regions from their start again.
    ASSERT_TRUE(playUntilShown(second)) << "the focus view never showed the next sentence";
    settle();
    EXPECT_TRUE(firstLineInSight(Ink::english)) << "the English of the next sentence does not show from its start";
    EXPECT_TRUE(firstLineInSight(Ink::chinese)) << "the Chinese of the next sentence does not show from its start";
    expectBothInSight(second.en, true, "once the next sentence plays");
    model().playback().stop();
}

} // namespace
