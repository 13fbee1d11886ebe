// The main window's content with the application's own pieces: the subtitle strip while listening,
// and the focus view's English line with clickable words, the spoken word marked during playback and
// the word popover over the window's one word lookup.
#include "app/windows/elided_text.h"
#include "app/windows/lesson_presentation.h"
#include "app/windows/main_view_parts.h"
#include "app/windows/subtitle_strip.h"
#include "library/library_store.h"
#include "library/word_lookup.h"
#include "library/word_lookup_popover.h"
#include "transcript/word_popup.h"
#include "windows_fixture.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

using namespace pelmor;
using namespace pelmor::windowtest;
using State = LessonModel::SessionState;

namespace {

template <typename F>
bool waitUntilMarked(F marked, const QStringList& words) {
    return testsupport::waitUntil([&] { return marked() == words; }, 5000);
}

class MainViewParts_ : public WindowTest {
protected:
    std::unique_ptr<QMainWindow> window;
    MainView* view = nullptr;

    void SetUp() override {
        WindowTest::SetUp();
        window = std::make_unique<QMainWindow>();
        view = new MainView(*model, translator, whisper, mainViewParts(*model, {}),
                            windowLibrary(dir.path() + QStringLiteral("/lessons")), window.get());
        window->setCentralWidget(view);
        window->resize(1100, 720);
        window->show();
    }
    void TearDown() override {
        model->sessionMachine().assume(State::idle);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<WordPopup*>(w)) delete w;
        window.reset();
        WindowTest::TearDown();
    }
};

} // namespace

TEST_F(MainViewParts_, TheStripAndTheFocusLineShowTheSentenceAndOpenTheWordPopover) {
    const Chunk c = sentence(0, "Marginal cost rises", "边际成本上升");
    commit({c});
    model->sessionMachine().assume(State::listening);
    ASSERT_TRUE(qobject_cast<SubtitleStrip*>(view->subtitleStrip()));
    EXPECT_FALSE(qobject_cast<SubtitleStrip*>(view->subtitleStrip())->compact());

    model->setFocusMode(true);
    settle();
    auto* line = qobject_cast<SentenceWordLine*>(view->focusEnglish());
    ASSERT_TRUE(line) << "the focus view shows the application's word line";
    auto* text = line->findChild<ElidedText*>(QStringLiteral("focus-english-text"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), QStringLiteral("Marginal cost rises"));
    EXPECT_DOUBLE_EQ(text->font().pointSizeF(), 28);
    EXPECT_EQ(view->focusChinese()->text(), QStringLiteral("边际成本上升"));

    // During playback the word being spoken is marked; nothing is marked without a position.
    auto marked = [&] {
        QStringList words;
        for (const ElidedText::Run& run : text->runs())
            if (run.background.isValid()) words << run.text;
        return words;
    };
    line->setSentence(c, 1.5);
    EXPECT_EQ(marked(), QStringList{QStringLiteral("cost")});
    line->setSentence(c, std::nullopt);
    EXPECT_TRUE(marked().isEmpty());
    EXPECT_EQ(text->text(), QStringLiteral("Marginal cost rises")) << "the runs put the sentence together unchanged";
    // A word added to the vocabulary book is marked at once; the spoken word's mark wins over it.
    view->presentation().library().addVocabulary(
        WordLookupResult{QStringLiteral("rises"), QStringLiteral("rise"), std::nullopt, QStringLiteral("上升"),
                         QStringLiteral("dictionary")},
        QStringLiteral("lesson"), c);
    EXPECT_TRUE(waitUntilMarked(marked, QStringList{QStringLiteral("rises")}));
    line->setSentence(c, 2.8);
    EXPECT_EQ(marked(), QStringList{QStringLiteral("rises")});
    EXPECT_EQ(text->runs().back().color, QColor(Qt::white));

    // A click on a word opens the popover over the window's word lookup.
    const QFontMetrics fm(text->font());
    QTest::mouseClick(text, Qt::LeftButton, {}, QPoint(fm.horizontalAdvance("Marginal c"), fm.height() / 2));
    WordPopup* popup = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<WordPopup*>(w)) popup = p;
    ASSERT_TRUE(popup);
    EXPECT_EQ(popup->request().word, QStringLiteral("cost"));
    EXPECT_EQ(popup->request().chunk.id, c.id);
    EXPECT_TRUE(view->presentation().lookup());

    // The popover answers from the installed dictionary (scripts/install-deps) although no translator
    // is ready: "cost" is explained in Chinese.
    auto* popover = popup->findChild<WordLookupPopover*>();
    ASSERT_TRUE(popover);
    // The popup's frame is the popover's only one: no panel drawn inside a panel.
    EXPECT_EQ(popover->frameShape(), QFrame::NoFrame);
    // The index comes from the run's shared cache; the bound only stops a lookup that never answers.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !popover->loading(); }, 120000));
    ASSERT_TRUE(popover->result()) << popover->statusLabel()->text().toStdString();
    EXPECT_EQ(popover->result()->source, QStringLiteral("dictionary"));
    EXPECT_EQ(popover->result()->lemma, QStringLiteral("cost"));
    EXPECT_TRUE(WordLookup::hasHan(popover->result()->definition)) << popover->result()->definition.toStdString();
}

TEST_F(MainViewParts_, AWordPopoverAtTheWindowsEdgeStaysInsideTheWindow) {
    // A window narrower than the screen, the popover asked for beside a word at its right edge.
    QWidget host;
    host.setGeometry(0, 0, 420, 300);
    host.show();
    const QRect screen = host.screen()->availableGeometry();
    ASSERT_GT(screen.right(), host.frameGeometry().right() + 320) << "the screen reaches past the window";
    const Chunk c = sentence(0, "Marginal cost rises", "边际成本上升");
    auto* popup = new WordPopup(TranscriptWordRequest{QStringLiteral("rises"), c, QString()}, nullptr, &host);
    popup->showBeside(QRect(host.mapToGlobal(QPoint(host.width() - 10, 100)), QSize(6, 12)));
    EXPECT_TRUE(host.geometry().contains(popup->geometry()))
        << popup->geometry().x() << "+" << popup->geometry().width() << " in " << host.geometry().x() << "+"
        << host.geometry().width();
    delete popup;
}

TEST_F(MainViewParts_, AWordPopoverAboveItsWordStaysAboveItWhenItsAnswerMakesItTaller) {
    // No room below a word near the screen's bottom: the popover hangs above it, and the lookup's answer,
    // arriving later, makes it taller.
    QWidget host;
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    host.setGeometry(screen.adjusted(20, 20, -20, -20));
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    auto* content = new QWidget;
    content->setMinimumSize(300, 80);
    auto* popup = new WordPopup(TranscriptWordRequest{QStringLiteral("rises"), sentence(0, "Cost rises"), QString()}, content, &host);
    const QRect word(screen.left() + 100, screen.bottom() - 60, 40, 18);
    popup->showBeside(word);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    ASSERT_LE(popup->geometry().bottom(), word.top()) << "the popover does not start above its word";
    content->setMinimumSize(300, 260);
    ASSERT_TRUE(QTest::qWaitFor([&] { return popup->height() >= 260; }));
    EXPECT_LE(popup->geometry().bottom(), word.top()) << "the taller popover covers its word";
    EXPECT_GE(popup->geometry().bottom(), word.top() - 8) << "the taller popover left its word";
    EXPECT_TRUE(screen.contains(popup->geometry()));
    delete popup;
}
