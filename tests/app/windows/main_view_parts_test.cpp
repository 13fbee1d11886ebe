// The main window's content with the application's own pieces: the subtitle strip while listening,
// and the focus view's English line with clickable words, the spoken word marked during playback and
// the word popover over the window's one word lookup.
#include "app/windows/elided_text.h"
#include "app/windows/lesson_presentation.h"
#include "app/windows/main_view_parts.h"
#include "app/windows/subtitle_strip.h"
#include "transcript/word_popup.h"
#include "windows_fixture.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QTest>

using namespace pelmor;
using namespace pelmor::windowtest;
using State = LessonModel::SessionState;

namespace {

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
        LessonModelProbe::setState(*model, State::idle);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<WordPopup*>(w)) delete w;
        window.reset();
        WindowTest::TearDown();
    }
};

} // namespace

TEST_F(MainViewParts_, TheStripAndTheFocusLineShowTheSentenceAndOpenTheWordPopover) {
    const Chunk c = sentence(0, "Marginal cost rises", "边际成本上升");
    LessonModelProbe::setChunks(*model, {c});
    LessonModelProbe::setState(*model, State::listening);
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

    // During playback the word being spoken stands apart as a run of its own.
    line->setSentence(c, 1.5);
    ASSERT_EQ(text->runs().size(), 3u);
    EXPECT_EQ(text->runs()[1].text, QStringLiteral("cost"));
    line->setSentence(c, std::nullopt);
    EXPECT_EQ(text->runs().size(), 1u);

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
}
