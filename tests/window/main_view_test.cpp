// The main window's content over a real lesson model, offscreen: banners that follow the model's
// warnings, the strips under the toolbar, the toolbar and its more menu, focus mode in every window,
// the focus view's texts and sizes, and the window's sheets (window-modal, Escape cancels, Return
// confirms nothing), the re-organise review and the after-class todo reminder.
#include "lesson_open.h"
#include "presentation_fixture.h"

#include "window/confirmation_sheets.h"
#include "window/insight_sheets.h"
#include "window/lesson_control_views.h"
#include "window/lesson_mark_controls.h"
#include "window/lesson_status_bar.h"
#include "window/main_view.h"
#include "window/reorganize_diff_sheet.h"
#include "window/sound_settings.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

using namespace pelmor;
using namespace pelmor::presentationtest;
using Sheet = LessonPresentation::Sheet;
using State = LessonModel::SessionState;

namespace {

// A consent sheet that only reports.
class FakeConsent : public QDialog {
public:
    FakeConsent(std::function<void(bool)> choose, std::function<void()> cancel, QWidget* parent)
        : QDialog(parent), choose(std::move(choose)), cancel(std::move(cancel)) {
        setObjectName(QStringLiteral("consent-sheet"));
    }
    void reject() override { cancel(); }
    std::function<void(bool)> choose;
    std::function<void()> cancel;
};

struct Parts {
    int reloads = 0;
    QStringList lessons;
    std::function<void(const QString&, const QUuid&)> select; // the vocabulary book's
    int reveals = 0;
    std::vector<double> stripSizes;

    MainViewParts make() {
        MainViewParts p;
        p.workspace = [this](QWidget* parent, LessonPresentation&) {
            auto* w = new QWidget(parent);
            w->setObjectName(QStringLiteral("test-workspace"));
            return MainViewParts::Workspace{w, [this] { ++reveals; }};
        };
        p.subtitleStrip = [this](QWidget* parent, LessonPresentation&, double size, bool compact) -> QWidget* {
            stripSizes.push_back(size);
            auto* l = new QLabel(compact ? QStringLiteral("compact") : QStringLiteral("stacked"), parent);
            l->setObjectName(QStringLiteral("test-strip"));
            return l;
        };
        p.skipNotice = [](QWidget* parent) -> QWidget* {
            auto* w = new QWidget(parent);
            w->setObjectName(QStringLiteral("test-skip-notice"));
            w->setFixedHeight(20);
            return w;
        };
        p.consentSheet = [](std::function<void(bool)> choose, std::function<void()> cancel, QWidget* parent) -> QDialog* {
            return new FakeConsent(std::move(choose), std::move(cancel), parent);
        };
        p.vocabularyBook = [this](LibraryStore&, std::function<void(const QString&, const QUuid&)> s,
                                  QWidget* parent) -> QWidget* {
            select = std::move(s);
            auto* book = new QWidget(parent);
            auto* entry = new QPushButton(QStringLiteral("entry"), book); // a button of the book's own
            entry->setObjectName(QStringLiteral("test-entry"));
            return book;
        };
        p.reloadLibrary = [this](LibraryStore&) { ++reloads; };
        p.historyLessons = [this](LibraryStore&) { return lessons; };
        return p;
    }
};

struct TestWindow {
    QMainWindow window;
    MainView* view = nullptr;

    TestWindow(LessonModel& model, Translator& translator, WhisperEngine& whisper, Parts& parts) {
        view = new MainView(model, translator, whisper, parts.make(), nullptr, &window);
        window.setCentralWidget(view);
        window.resize(1100, 720);
    }
    void activate() {
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    LessonPresentation& presentation() { return view->presentation(); }
};

class MainViewTest : public PresentationTest {
protected:
    Parts parts;
    std::unique_ptr<TestWindow> main;

    void SetUp() override {
        PresentationTest::SetUp();
        settings.setValue(QStringLiteral("subtitleFontSize"), 26);
        main = std::make_unique<TestWindow>(*model, translator, whisper, parts);
    }
    void TearDown() override {
        model->sessionMachine().assume(State::idle);
        main.reset();
        PresentationTest::TearDown();
    }
    bool shown(QWidget* w) const { return w && w->isVisibleTo(&main->window); }
    QDialog* sheet() const { return main->view->shownSheet(); }
    void key(QWidget* target, int k, Qt::KeyboardModifiers m = Qt::NoModifier) {
        QTest::keyClick(target, Qt::Key(k), m);
        QCoreApplication::processEvents();
    }
};

} // namespace

TEST_F(MainViewTest, BannersAppearAndClearWithTheModelsWarnings) {
    main->activate();
    MainView& v = *main->view;
    // The main window holds the minimum size; the view's own needs stay below it, so that on a screen
    // smaller than that it compresses its workspace instead of running past the window.
    EXPECT_EQ(v.minimumSize(), QSize(0, 0));
    EXPECT_LE(v.minimumSizeHint().width(), MainView::minimumWidth);
    EXPECT_LT(v.minimumSizeHint().height(), MainView::minimumHeight - 60);
    for (QWidget* bar : {v.unsavedBar()->parentWidget(), v.audioBar(), v.readOnlyBar()->parentWidget()})
        EXPECT_FALSE(shown(bar));
    EXPECT_FALSE(shown(v.serviceBanner()));

    model->notices().reportUnsaved(QStringLiteral("<b>卡片</b>没保存"));
    EXPECT_TRUE(shown(v.unsavedBar()));
    EXPECT_EQ(v.unsavedBar()->objectName(), QStringLiteral("lesson-unsaved-warning"));
    EXPECT_EQ(v.unsavedBar()->text(), QStringLiteral("⚠ 有内容没保存：<b>卡片</b>没保存"));
    EXPECT_EQ(v.unsavedBar()->textFormat(), Qt::PlainText);
    model->notices().reset();
    EXPECT_FALSE(shown(v.unsavedBar()));

    // The audio bar: the text alone without a settings address, with the link when there is one.
    model->notices().showAudioWarning(QStringLiteral("听不到声音"), LessonNotices::AudioProblem::noSound, std::nullopt);
    EXPECT_TRUE(shown(v.audioBar()));
    EXPECT_EQ(v.audioBar()->objectName(), QStringLiteral("lesson-audio-warning"));
    EXPECT_EQ(v.audioWarningLabel()->text(), QStringLiteral("听不到声音"));
    EXPECT_FALSE(shown(v.audioSettingsLink()));
    model->notices().showAudioWarning(QStringLiteral("听不到声音"), LessonNotices::AudioProblem::noSound,
                                      LessonModel::microphoneSettingsURL());
    EXPECT_TRUE(shown(v.audioSettingsLink()));
    EXPECT_EQ(v.audioSettingsLink()->text(), QStringLiteral("打开系统设置"));
    model->notices().clearAudioWarning();
    EXPECT_FALSE(shown(v.audioBar()));

    // The service banner is the language model's, shown while it has a message.
    ClaudeServiceStatus::shared().setMessage(QStringLiteral("Claude 暂时不可用"));
    EXPECT_TRUE(shown(v.serviceBanner()));
    ClaudeServiceStatus::shared().setMessage(QString());
    EXPECT_FALSE(shown(v.serviceBanner()));

    // Read-only: a bar only with a reason, showing exactly that reason.
    model->document().setReadOnly(true, model->readOnlyReason());
    EXPECT_FALSE(shown(v.readOnlyBar()));
    model->document().setReadOnly(model->readOnly(), QStringLiteral("另一个窗口正打开着这节课"));
    EXPECT_TRUE(shown(v.readOnlyBar()));
    EXPECT_EQ(v.readOnlyBar()->text(), QStringLiteral("另一个窗口正打开着这节课"));
    model->document().setReadOnly(false, model->readOnlyReason());
    EXPECT_FALSE(shown(v.readOnlyBar()));
}

TEST_F(MainViewTest, StripsUnderTheToolbarFollowTheSessionAndThePlayback) {
    main->activate();
    MainView& v = *main->view;
    // Idle: the toolbar's divider is followed by the workspace.
    EXPECT_FALSE(shown(v.markStrip()));
    EXPECT_FALSE(shown(v.subtitleFrame()));
    EXPECT_TRUE(shown(v.workspace()));
    EXPECT_EQ(v.workspace()->objectName(), QStringLiteral("test-workspace"));
    EXPECT_EQ(v.toolbar()->height(), 44);
    ASSERT_TRUE(v.skipNotice());
    EXPECT_EQ(v.skipNotice()->width(), v.width()) << "the skip notice spans the window";

    model->sessionMachine().assume(State::listening);
    EXPECT_TRUE(shown(v.markStrip()));
    EXPECT_EQ(v.markStrip()->height(), 32);
    ASSERT_TRUE(shown(v.subtitleFrame()));
    EXPECT_EQ(v.subtitleFrame()->maximumHeight(), 109) << "26 × 4.2";
    ASSERT_TRUE(v.subtitleStrip());
    EXPECT_EQ(qobject_cast<QLabel*>(v.subtitleStrip())->text(), QStringLiteral("stacked"));

    settings.setValue(QStringLiteral("subtitleFontSize"), 40);
    EXPECT_EQ(v.subtitleFrame()->maximumHeight(), 168);
    EXPECT_EQ(parts.stripSizes.back(), 40);

    // Paused with nothing playing: the marks stay, the strip goes.
    model->sessionMachine().assume(State::paused);
    EXPECT_TRUE(shown(v.markStrip()));
    EXPECT_FALSE(shown(v.subtitleFrame()));
    EXPECT_FALSE(v.subtitleStrip());
}

TEST_F(MainViewTest, FocusModeSwitchesEveryMainWindowWithCtrlShiftF) {
    Parts otherParts;
    TestWindow other(*model, translator, whisper, otherParts);
    other.window.show();
    main->activate();
    MainView& v = *main->view;
    EXPECT_TRUE(shown(v.normalLayout()));
    EXPECT_EQ(v.focusAction()->text(), QStringLiteral("专注"));
    EXPECT_EQ(v.focusAction()->toolTip(), QStringLiteral("专注听课：大字幕与标记（Ctrl+Shift+F）"));

    key(&main->window, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(model->focusMode());
    for (MainView* w : {main->view, other.view}) {
        EXPECT_TRUE(w->focusLayout()->isVisibleTo(w));
        EXPECT_FALSE(w->normalLayout()->isVisibleTo(w));
        EXPECT_EQ(w->focusAction()->text(), QStringLiteral("笔记"));
    }
    EXPECT_EQ(v.focusCardCount()->text(), QStringLiteral("0 卡"));
    auto* button = v.focusLayout()->findChild<QToolButton*>(QStringLiteral("focus-button"));
    ASSERT_TRUE(button);
    EXPECT_EQ(button->accessibleName(), QStringLiteral("退出专注视图"));

    // The key works in the focus layout too.
    key(&main->window, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(model->focusMode());
    EXPECT_TRUE(other.view->normalLayout()->isVisibleTo(other.view));

    // The transcript button leaves focus mode before it flips the pane.
    model->setFocusMode(true);
    model->setFocusMode(false);
    main->view->transcriptButton()->click();
    EXPECT_TRUE(main->presentation().showTranscript());
    EXPECT_TRUE(main->view->transcriptButton()->isChecked());
}

TEST_F(MainViewTest, FocusViewTextsAndSizes) {
    model->setFocusMode(true);
    main->activate();
    MainView& v = *main->view;
    // Idle, nothing open, the default size.
    EXPECT_EQ(v.focusTitle()->text(), QString());
    EXPECT_EQ(v.focusEnglish(), v.focusPlaceholder());
    EXPECT_EQ(v.focusPlaceholder()->text(), QStringLiteral("点「开始新课」开始听课"));
    EXPECT_DOUBLE_EQ(v.focusPlaceholder()->font().pointSizeF(), 28);
    EXPECT_DOUBLE_EQ(v.focusChinese()->font().pointSizeF(), 36);
    EXPECT_EQ(v.focusChinese()->text(), QStringLiteral(" "));
    EXPECT_FALSE(shown(v.focusPartial()));
    EXPECT_FALSE(v.focusMarks());
    ASSERT_TRUE(v.focusControls());
    EXPECT_TRUE(shown(v.focusControls()->startButton()));
    // Ctrl+R belongs to the start button that is shown: the focus view's, not the hidden toolbar's.
    key(&main->window, Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(main->presentation().sheet(), Sheet::consent);
    main->presentation().dismissSheet();

    const std::pair<double, std::pair<double, double>> sizes[] = {{40, {36, 40}}, {20, {28, 36}}, {26, {28, 36}}};
    for (const auto& [s, expected] : sizes) {
        settings.setValue(QStringLiteral("subtitleFontSize"), s);
        EXPECT_DOUBLE_EQ(v.focusPlaceholder()->font().pointSizeF(), expected.first) << s;
        EXPECT_DOUBLE_EQ(v.focusChinese()->font().pointSizeF(), expected.second) << s;
    }

    // Listening before the first sentence, then with words being recognised, then with a sentence.
    model->sessionMachine().assume(State::listening);
    EXPECT_EQ(v.focusPlaceholder()->text(), QStringLiteral("正在听…"));
    ASSERT_TRUE(v.focusMarks());
    EXPECT_TRUE(shown(v.focusMarks()));
    model->transcriptPipeline().liveLine().setPartial(QStringLiteral("so the quantity"));
    EXPECT_FALSE(shown(v.focusPlaceholder()));
    EXPECT_TRUE(shown(v.focusPartial()));
    EXPECT_EQ(v.focusPartial()->text(), QStringLiteral("so the quantity"));
    Chunk a = sentence(0, 3, QStringLiteral("Demand <b>falls</b>."));
    a.zh = QStringLiteral("需求下降。");
    Chunk b = sentence(4, 6, QStringLiteral("Prices rise."));
    commit({a, b});
    auto* english = qobject_cast<QLabel*>(v.focusEnglish());
    ASSERT_TRUE(english) << "without a word line the sentence is plain text";
    EXPECT_EQ(english->text(), QStringLiteral("Prices rise."));
    EXPECT_EQ(english->textFormat(), Qt::PlainText);
    EXPECT_EQ(v.focusChinese()->text(), QStringLiteral(" ")) << "the newest sentence is not translated yet";

    // Paused: no mark buttons; resuming brings a new instance back.
    model->sessionMachine().assume(State::paused);
    EXPECT_FALSE(v.focusMarks());
    model->sessionMachine().assume(State::listening);
    EXPECT_TRUE(v.focusMarks());
}

TEST_F(MainViewTest, ToolbarAndMoreMenu) {
    main->activate();
    MainView& v = *main->view;
    // Title field: enabled while idle and not busy; typing names the next lesson only.
    EXPECT_TRUE(v.titleField()->isEnabled());
    EXPECT_EQ(v.titleField()->placeholderText(), QStringLiteral("新课名称"));
    QTest::keyClicks(v.titleField(), QStringLiteral("Graphs"));
    EXPECT_EQ(model->title(), QStringLiteral("Graphs"));
    EXPECT_EQ(v.titleField()->cursorPosition(), 6) << "typing goes on where it is";
    // A long name from elsewhere (a lesson opened) reads from its start, though the field has the focus.
    v.titleField()->setFocus();
    model->setTitle(QStringLiteral("2026-05-04 0900 Macroeconomics of open economies, week three"));
    EXPECT_EQ(v.titleField()->cursorPosition(), 0);
    model->setTitle(QStringLiteral("Graphs"));
    model->sessionMachine().assume(State::listening);
    EXPECT_FALSE(v.titleField()->isEnabled());
    EXPECT_FALSE(v.historyButton()->isEnabled());
    model->sessionMachine().assume(State::idle);
    EXPECT_TRUE(v.titleField()->isEnabled());
    EXPECT_TRUE(v.historyButton()->isEnabled());
    std::function<void()> finish;
    main->presentation().perform([&](std::function<void()> done) { finish = std::move(done); });
    EXPECT_FALSE(v.titleField()->isEnabled());
    EXPECT_FALSE(v.historyButton()->isEnabled());
    finish();
    EXPECT_TRUE(v.historyButton()->isEnabled());

    // History: the library is read on every press; two presses leave the panel closed.
    v.historyButton()->click();
    EXPECT_TRUE(main->presentation().showHistory());
    v.historyButton()->click();
    EXPECT_FALSE(main->presentation().showHistory());
    EXPECT_EQ(parts.reloads, 2);
    // Starting a session closes the panel.
    v.historyButton()->click();
    model->sessionMachine().assume(State::listening);
    EXPECT_FALSE(main->presentation().showHistory());
    model->sessionMachine().assume(State::idle);

    // The more menu: the quiz needs an open lesson, the folder item exists only with one.
    EXPECT_EQ(v.moreButton()->text(), QStringLiteral("更多"));
    QStringList items;
    for (QAction* a : v.moreMenu()->actions())
        if (!a->isSeparator()) items << a->text();
    EXPECT_EQ(items, (QStringList{"悬浮字幕窗", "复习题", "专注", "字幕字号…", "设置…", "打开这节课的文件夹"}));
    EXPECT_FALSE(v.quizAction()->isEnabled());
    EXPECT_FALSE(v.folderAction()->isVisible());
    model->document().open(lesson());
    EXPECT_TRUE(v.quizAction()->isEnabled());
    EXPECT_TRUE(v.folderAction()->isVisible());

    // The font-size slider writes the shared setting at once; the text shows it truncated.
    settings.setValue(QStringLiteral("subtitleFontSize"), 26.9);
    for (QAction* a : v.moreMenu()->actions())
        if (a->text() == QStringLiteral("字幕字号…")) a->trigger();
    ASSERT_TRUE(v.fontSizePopup());
    auto* value = v.fontSizePopup()->findChild<QLabel*>(QStringLiteral("subtitle-font-size-value"));
    auto* slider = v.fontSizePopup()->findChild<QSlider*>(QStringLiteral("subtitle-font-size-slider"));
    ASSERT_TRUE(value && slider);
    EXPECT_EQ(value->text(), QStringLiteral("26"));
    EXPECT_EQ(slider->accessibleName(), QStringLiteral("字幕字号"));
    slider->setValue(slider->maximum());
    EXPECT_EQ(settings.number(QStringLiteral("subtitleFontSize"), 0), 48);
    EXPECT_EQ(value->text(), QStringLiteral("48"));
    slider->setValue(slider->minimum());
    EXPECT_EQ(settings.number(QStringLiteral("subtitleFontSize"), 0), 16);
    v.fontSizePopup()->close();
}

TEST_F(MainViewTest, SheetsAreWindowModalAndEscapeCancelsWithoutReturnConfirming) {
    main->activate();
    model->document().open(lesson());
    setCards({*Organizer::rawCard({sentence(0, 3, QStringLiteral("a"))}, 1),
              *Organizer::rawCard({sentence(4, 7, QStringLiteral("b"))}, 2),
              *Organizer::rawCard({sentence(8, 9, QStringLiteral("c"))}, 3)});

    // Continuation and bulk organising: Return confirms nothing, Escape cancels.
    const std::pair<Sheet, QString> confirms[] = {{Sheet::continuation, QStringLiteral("confirm-continue")},
                                                  {Sheet::bulkOrganize, QStringLiteral("confirm-bulk-organize")}};
    for (const auto& [kind, confirmID] : confirms) {
        if (kind == Sheet::bulkOrganize)
            main->presentation().requestBulkOrganize(*model);
        else
            main->presentation().present(kind, *model);
        ASSERT_TRUE(sheet()) << int(kind);
        EXPECT_TRUE(sheet()->isVisible());
        EXPECT_EQ(sheet()->windowModality(), Qt::WindowModal);
        EXPECT_EQ(sheet()->parentWidget(), &main->window);
        auto* confirm = sheet()->findChild<QPushButton*>(confirmID);
        ASSERT_TRUE(confirm);
        EXPECT_FALSE(confirm->autoDefault());
        key(sheet(), Qt::Key_Return);
        EXPECT_EQ(main->presentation().sheet(), kind) << "Return confirms nothing";
        EXPECT_FALSE(model->running());
        key(sheet(), Qt::Key_Escape);
        EXPECT_FALSE(main->presentation().sheet());
        EXPECT_TRUE(waitUntil([&] { return !sheet(); }));
    }

    // Bulk organising counts the collected cards; without a key it warns and cannot confirm.
    main->presentation().requestBulkOrganize(*model);
    ASSERT_TRUE(sheet());
    EXPECT_EQ(sheet()->findChild<QLabel*>(QStringLiteral("sheet-title"))->text().remove(QChar(0x2060)).replace(QChar(0x00A0), u' '),
              QStringLiteral("整理全部原文卡 · 3 张")); // as drawn
    auto* confirm = sheet()->findChild<QPushButton*>(QStringLiteral("confirm-bulk-organize"));
    EXPECT_EQ(confirm->text(), QStringLiteral("确认整理 3 张"));
    EXPECT_FALSE(confirm->isEnabled());
    auto* note = static_cast<ConfirmationSheet*>(sheet())->noteLabel();
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text().remove(QChar(0x2060)), QStringLiteral("请先到设置填写 Key。"));
    model->setApiKey(QString::fromLatin1(kKey));
    EXPECT_TRUE(confirm->isEnabled()) << "the sheet follows the key";
    EXPECT_FALSE(note->isVisible());
    model->setApiKey(QString());
    EXPECT_TRUE(note->isVisible());
    static_cast<ConfirmationSheet*>(sheet())->cancelButton()->click();
    EXPECT_TRUE(waitUntil([&] { return !sheet(); }));

    // The consent sheet: cancel closes it, nothing starts.
    main->presentation().requestStart(*model, false, false);
    ASSERT_TRUE(sheet());
    EXPECT_EQ(sheet()->objectName(), QStringLiteral("consent-sheet"));
    EXPECT_EQ(sheet()->windowModality(), Qt::WindowModal);
    key(sheet(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !sheet(); }));
    EXPECT_FALSE(model->running());

    // The quiz closes itself (its done button); the window lets the request go.
    main->view->quizAction()->trigger();
    ASSERT_TRUE(qobject_cast<QuizSheet*>(sheet()));
    EXPECT_EQ(sheet()->windowModality(), Qt::WindowModal);
    sheet()->reject();
    EXPECT_FALSE(main->presentation().sheet());
}

TEST_F(MainViewTest, VocabularySheetOpensTheSourceSentenceOrSaysWhyNot) {
    main->activate();
    main->view->vocabularyButton()->click();
    ASSERT_TRUE(sheet());
    EXPECT_EQ(sheet()->objectName(), QStringLiteral("vocabulary-sheet"));
    EXPECT_EQ(sheet()->size(), QSize(560, 580));
    EXPECT_EQ(sheet()->windowModality(), Qt::WindowModal);
    for (QPushButton* b : sheet()->findChildren<QPushButton*>()) EXPECT_FALSE(b->autoDefault()) << b->text().toStdString();
    auto* status = sheet()->findChild<QLabel*>(QStringLiteral("vocabulary-status"));
    ASSERT_TRUE(status && parts.select);

    // A lesson that is no longer in the library.
    parts.select(QStringLiteral("2025-01-01 0900 Gone"), QUuid::createUuid());
    EXPECT_EQ(model->status(), QStringLiteral("课程已被移动或删除，无法返回原句"));
    EXPECT_EQ(status->text(), model->status());
    EXPECT_TRUE(sheet()) << "the sheet stays open";

    // While a session exists the status line says to end it first; the lesson does not switch.
    const Chunk a = sentence(0, 3, QStringLiteral("Graphs have edges."));
    store(lesson(QStringLiteral("2025-03-04 0910 A")), {a});
    parts.lessons = {lesson(QStringLiteral("2025-03-04 0910 A"))};
    model->sessionMachine().assume(State::paused);
    EXPECT_EQ(status->text(), QStringLiteral("请先结束听课，再返回其他课程的原句"));
    parts.select(QStringLiteral("2025-03-04 0910 A"), a.id);
    EXPECT_FALSE(model->store());
    EXPECT_TRUE(sheet());
    model->sessionMachine().assume(State::idle);

    // Idle: the lesson opens at the sentence (once read), the sheet closes and the canvas is asked
    // to reveal it.
    parts.select(QStringLiteral("2025-03-04 0910 A"), a.id);
    EXPECT_EQ(parts.reveals, 0);
    ASSERT_TRUE(waitUntil([&] { return model->store() && !model->opening(); }));
    EXPECT_EQ(model->folderName(), QStringLiteral("2025-03-04 0910 A"));
    ASSERT_TRUE(main->presentation().reveal());
    EXPECT_EQ(main->presentation().reveal()->chunkID, a.id);
    EXPECT_EQ(parts.reveals, 1);
    EXPECT_TRUE(waitUntil([&] { return !sheet(); }));

    // Escape closes the book.
    main->presentation().present(Sheet::vocabulary, *model);
    ASSERT_TRUE(sheet());
    key(sheet(), Qt::Key_Return);
    EXPECT_TRUE(sheet() && main->presentation().sheet()) << "Return closes nothing";
    key(sheet(), Qt::Key_Escape);
    EXPECT_FALSE(main->presentation().sheet());
}

TEST_F(MainViewTest, AProposalOpensTheReviewInEveryWindowAndConfirmWritesOneEdit) {
    model->document().open(lesson());
    const Chunk a = sentence(0, 3, QStringLiteral("a"));
    const NoteCard raw = *Organizer::rawCard({a}, 1);
    setCards({raw});
    Parts otherParts;
    TestWindow other(*model, translator, whisper, otherParts);
    other.window.show();
    main->activate();

    NoteCard candidate = raw;
    candidate.titleZh = QStringLiteral("整理后的标题");
    candidate.isRaw = false;
    setProposal(*model, LessonModel::ReorganizeProposal{raw, candidate});
    ReorganizeDiffSheet* review = main->view->reviewSheet();
    ASSERT_TRUE(review);
    ASSERT_TRUE(other.view->reviewSheet());
    EXPECT_TRUE(review->isVisible());
    EXPECT_EQ(review->windowModality(), Qt::WindowModal);

    // The card changed underneath: the commit is refused, the sheet stays with the error.
    NoteCard moved = raw;
    moved.titleZh = QStringLiteral("别处改过");
    setCards({moved});
    review->apply();
    ASSERT_TRUE(review->error());
    EXPECT_TRUE(model->reorganizeProposal());
    EXPECT_EQ(main->view->reviewSheet(), review);
    EXPECT_TRUE(review->isVisible());

    // Again on the card as it stands: one "reorganize" edit, and every window's review closes.
    setCards({raw});
    review->apply();
    EXPECT_FALSE(model->reorganizeProposal());
    EXPECT_TRUE(waitUntil([&] { return !main->view->reviewSheet() && !other.view->reviewSheet(); }));
    QFile edits(lesson() + QStringLiteral("/edits.jsonl"));
    ASSERT_TRUE(edits.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = edits.readAll().trimmed().split('\n');
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains("\"reorganize\"")) << lines[0].toStdString();

    // Cancel clears the proposal.
    setProposal(*model, LessonModel::ReorganizeProposal{model->canvas().cards[0], candidate});
    ASSERT_TRUE(main->view->reviewSheet());
    main->view->reviewSheet()->reject();
    EXPECT_FALSE(model->reorganizeProposal());
}

TEST_F(MainViewTest, AfterALessonWithTodosTheReminderShowsOnceAndIsRecordedOnce) {
    main->activate();
    const QString folder = lesson();
    store(folder, {sentence(0, 4, QStringLiteral("Your essay on Kant is due on Monday.")),
                   sentence(5, 9, QStringLiteral("Homework: you must finish the worksheet by Monday."))});
    testsupport::openLessonAndWait(*model, folder);
    ASSERT_TRUE(model->store()) << model->status().toStdString();
    // Another sheet is open when the reminder becomes due: it follows right after that one closes.
    main->presentation().present(Sheet::vocabulary, *model);
    model->startInsights(false, true);
    ASSERT_TRUE(waitUntil([&] { return model->shouldShowTodoReminder(); }, 20000)) << model->status().toStdString();
    EXPECT_EQ(main->presentation().sheet(), Sheet::vocabulary);
    key(sheet(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<TodoReminderSheet*>(sheet()) != nullptr; }));
    EXPECT_EQ(main->presentation().sheet(), Sheet::reminder);
    EXPECT_TRUE(sheet()->isVisible());
    EXPECT_FALSE(model->shouldShowTodoReminder());
    sheet()->accept();
    EXPECT_FALSE(main->presentation().sheet());

    // Not again: neither in this window nor in a new one.
    Parts otherParts;
    TestWindow other(*model, translator, whisper, otherParts);
    other.activate();
    QCoreApplication::processEvents();
    EXPECT_FALSE(other.presentation().sheet());
    EXPECT_FALSE(main->presentation().sheet());
    QFile insights(folder + QStringLiteral("/insights.jsonl"));
    ASSERT_TRUE(insights.open(QIODevice::ReadOnly));
    EXPECT_EQ(insights.readAll().count("\"todoReminderShown\""), 1);
}

// The audio banner's settings link opens the desktop's sound page; the address only picks the page.
TEST(SoundSettings, TheBannersAddressesPickTheInputOrOutputPage) {
    const auto input = soundSettingsCommands(LessonModel::microphoneSettingsURL());
    const auto output = soundSettingsCommands(LessonModel::systemAudioSettingsURL());
    ASSERT_FALSE(input.empty());
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(input.front(), (QStringList{"pavucontrol", "--tab=4"}));
    EXPECT_EQ(output.front(), (QStringList{"pavucontrol", "--tab=3"}));
    for (const char* other : {"pelmor-settings:sound-input;rm -rf", "pelmor-settings:privacy", "https://example.org/x",
                              "file:///usr/bin/pavucontrol"})
        EXPECT_TRUE(soundSettingsCommands(QUrl(QString::fromLatin1(other))).empty()) << other;
}
