#include "records/ids.h"
#include "window/insight_sheets.h"

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace pelmor;

namespace {

// Identifies the lesson the sheets belong to: as long as the state keeps this folder and an open
// lesson, an update leaves the sheets on screen.
const QString kFolder = QStringLiteral("/lessons/2025-03-04 Ethics");
// Shared by the spans built here, so two spans made from the same start compare equal. The check
// of the played spans relies on that.
const QUuid kChunk = *parseUuid(u"0A1B2C3D-0000-4000-8000-00000000000A");

// Makes a span of four seconds: span(59.9) ends at 63.9. A start of NaN or infinity gives an end
// that is not finite either.
AudioSpan span(double start) { return AudioSpan{start, start + 4, kChunk, AudioSpan::Precision::sentence}; }

// Takes a fresh id on each call, so the sheet can tell questions apart by id even when their texts
// are equal. The quote is fixed because these tests vary just the question, the answer and the
// spans.
QuizItem question(const char* q, const char* a, std::vector<AudioSpan> spans) {
    return QuizItem{newUuid(), QString::fromUtf8(q), QString::fromUtf8(a), QStringLiteral("Kant cares about duty above all."),
                    std::move(spans)};
}

TodoItem todo(const char* text, std::optional<QString> due, std::vector<AudioSpan> spans) {
    TodoItem t;
    t.id = newUuid();
    t.kind = TodoItem::Kind::reading;
    t.text = QString::fromUtf8(text);
    t.due = std::move(due);
    t.quote = QStringLiteral("For next week, please read chapter 3.");
    t.spans = std::move(spans);
    return t;
}

// Leaves the lists unset; the caller fills in the one that matches the kind. Passing "rule" as by
// stands for a record that no model produced.
InsightRecord record(InsightRecord::Kind kind, const char* by = "claude-sonnet-4-6") {
    InsightRecord r;
    r.id = newUuid();
    r.kind = kind;
    r.at = QDateTime::currentDateTimeUtc();
    r.by = QString::fromUtf8(by);
    return r;
}

// Searches the whole widget tree and includes hidden labels, so a text found here exists in the
// sheet but need not be visible.
std::vector<QString> labelTexts(const QWidget& w) {
    std::vector<QString> out;
    for (const QLabel* l : w.findChildren<QLabel*>())
        if (!l->text().isEmpty()) out.push_back(l->text());
    return out;
}
// Compares the whole label text, so callers must spell out numbering and prefixes such as "1. ".
bool hasLabel(const QWidget& w, const QString& text) {
    const auto all = labelTexts(w);
    return std::find(all.begin(), all.end(), text) != all.end();
}
// Looks up a descendant by type and object name and gives null if there is none, which makes the
// object names part of what the sheets must keep.
template <typename T>
T* child(const QWidget& w, const char* name) {
    return w.findChild<T*>(QString::fromLatin1(name));
}
// isVisibleTo asks whether the widget would show if the sheet did, so the tests can check
// visibility without opening a window. A null widget counts as not shown.
bool shownIn(const QWidget* w, const QWidget& sheet) { return w && w->isVisibleTo(&sheet); }

// Holds the starting state, the model under test and what its callbacks received. The callbacks
// capture this fixture, so sheets must not outlive it.
class InsightSheets : public ::testing::Test {
protected:
    void SetUp() override {
        base.lessonOpen = true;
        base.folder = kFolder;
        base.canPlayContinuous = true;
        InsightRecord quiz = record(InsightRecord::Kind::quiz);
        // One question has two spans and the other has none, which covers both the playable and
        // the disabled play button.
        quiz.quiz = {question("康德重视什么？", "义务。", {span(59.9), span(300)}), question("休谟怎么看理性？", "理性是激情的奴隶。", {})};
        InsightRecord todos = record(InsightRecord::Kind::todos);
        todos.todos = {todo("阅读 chapter 3", QStringLiteral("For next week"), {span(3725.4)}), todo("完成作业", std::nullopt, {})};
        // latest() reduces the records to one for each kind, which is why tests can erase or
        // replace an entry by its kind.
        base.insights = InsightRecord::latest({quiz, todos});
        model.setState(base);
        model.startInsights = [this](bool force, bool remind) { starts.emplace_back(force, remind); };
        model.markTodoReminderShown = [this] { ++reminders; };
        // The returned text is the reason for a refusal; an empty string means that playback
        // started.
        model.playGuarded = [this](const std::vector<AudioSpan>& spans) {
            played.push_back(spans);
            return playResult;
        };
    }
    // Changes a copy and hands it back as a whole, so fields the callback leaves alone keep their
    // present values and the sheets get one notification path for any change.
    void update(const std::function<void(InsightSheetModel::State&)>& change) {
        InsightSheetModel::State s = model.state();
        change(s);
        model.setState(s);
    }

    // Stays unchanged after SetUp, so a test can return to the starting state with setState(base).
    InsightSheetModel::State base;
    InsightSheetModel model;
    // One pair for each request, in the order force, remind.
    std::vector<std::pair<bool, bool>> starts;
    int reminders = 0;
    std::vector<std::vector<AudioSpan>> played;
    QString playResult;
};

} // namespace

TEST(InsightTime, FirstSpanStartAsMinutesAndSeconds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Seconds are cut, not rounded (59.9 gives 00:59), and minutes never turn into hours: 3725.4
    // is 62 * 60 + 5, so 62:05. The first span in the list counts even when a later one starts
    // earlier. No span, a negative start, NaN and infinity have no time. A huge finite start is
    // capped: 9223372036854775807 is 153722867280912930 * 60 + 7.
    const std::pair<std::vector<AudioSpan>, const char*> cases[] = {
        {{span(0)}, "00:00"},       {{span(59.9)}, "00:59"}, {{span(60)}, "01:00"},
        {{span(3725.4)}, "62:05"},  {{span(6000)}, "100:00"}, {{span(61), span(0)}, "01:01"},
        {{}, "无时间"},             {{span(-0.5)}, "无时间"}, {{span(nan)}, "无时间"},
        {{span(inf)}, "无时间"},    {{span(1e300)}, "153722867280912930:07"},
    };
    for (const auto& [spans, text] : cases) EXPECT_EQ(insightTime(spans), QString::fromUtf8(text)) << text;
}

TEST_F(InsightSheets, QuizEmptyStateAndRegenerateAvailability) {
    // Runs once with no quiz record and once with a record whose list is empty; both must look the
    // same to the user.
    for (bool ruleRecord : {false, true}) {
        update([&](auto& s) {
            s.insights.erase(InsightRecord::Kind::quiz);
            if (ruleRecord) {
                InsightRecord empty = record(InsightRecord::Kind::quiz, "rule");
                empty.quiz = std::vector<QuizItem>{};
                s.insights[InsightRecord::Kind::quiz] = empty;
            }
        });
        QuizSheet sheet(model);
        EXPECT_EQ(child<QLabel>(sheet, "title")->text(), QStringLiteral("复习题 · 0 道"));
        EXPECT_TRUE(shownIn(child<QWidget>(sheet, "emptyState"), sheet));
        EXPECT_FALSE(shownIn(child<QScrollArea>(sheet, "questions"), sheet));
        EXPECT_TRUE(hasLabel(sheet, QStringLiteral("暂无附出处的复习题")));
        EXPECT_TRUE(child<QPushButton>(sheet, "regenerate")->isEnabled());
    }

    // This one sheet lives through all the blockers below, so the button has to follow the model
    // live.
    QuizSheet sheet(model);
    const std::pair<std::function<void(InsightSheetModel::State&)>, const char*> blockers[] = {
        {[](auto& s) { s.generating = true; }, "generating"},
        {[](auto& s) { s.readOnly = true; }, "read-only"},
        {[](auto& s) { s.running = true; }, "running"},
        {[](auto& s) { s.lessonOpen = false; }, "no lesson"},
    };
    for (const auto& [block, what] : blockers) {
        // Going back to the base state keeps the blockers from adding up; the assertion after it
        // proves that the button was enabled before this one blocker was set.
        model.setState(base);
        ASSERT_TRUE(child<QPushButton>(sheet, "regenerate")->isEnabled()) << what;
        update(block);
        EXPECT_FALSE(child<QPushButton>(sheet, "regenerate")->isEnabled()) << what;
    }
}

TEST_F(InsightSheets, AnswersOpenIndependentlyAndRegenerateClosesThem) {
    QuizSheet sheet(model);
    EXPECT_EQ(child<QLabel>(sheet, "title")->text(), QStringLiteral("复习题 · 2 道"));
    EXPECT_TRUE(hasLabel(sheet, QStringLiteral("1. 康德重视什么？")));
    EXPECT_TRUE(hasLabel(sheet, QStringLiteral("2. 休谟怎么看理性？")));
    EXPECT_TRUE(hasLabel(sheet, QStringLiteral("原文出处 · 00:59")));
    EXPECT_TRUE(hasLabel(sheet, QStringLiteral("原文出处 · 无时间")));
    EXPECT_FALSE(shownIn(child<QWidget>(sheet, "spinner"), sheet));
    EXPECT_FALSE(shownIn(child<QWidget>(sheet, "emptyState"), sheet));

    // The indices used below take the toggles and the answers to come back in the order of the
    // questions.
    const auto toggles = sheet.findChildren<QToolButton*>(QStringLiteral("answerToggle"));
    const auto answers = sheet.findChildren<QWidget*>(QStringLiteral("answer"));
    ASSERT_EQ(toggles.size(), 2);
    ASSERT_EQ(answers.size(), 2);
    EXPECT_TRUE(sheet.expanded().isEmpty());
    EXPECT_FALSE(shownIn(answers[0], sheet)); // a closed answer hides its text and play button
    QTest::mouseClick(toggles[0], Qt::LeftButton);
    QTest::mouseClick(toggles[1], Qt::LeftButton);
    // Opening the second answer leaves the first one open.
    EXPECT_EQ(sheet.expanded().size(), 2);
    EXPECT_TRUE(shownIn(answers[0], sheet) && shownIn(answers[1], sheet));
    QTest::mouseClick(toggles[0], Qt::LeftButton);
    EXPECT_EQ(sheet.expanded(), QSet<QUuid>{sheet.questions()[1].id});
    EXPECT_FALSE(shownIn(answers[0], sheet));
    EXPECT_TRUE(shownIn(answers[1], sheet));

    // "重新生成" closes every answer and asks for a forced run that does not arm the reminder.
    QTest::mouseClick(child<QPushButton>(sheet, "regenerate"), Qt::LeftButton);
    EXPECT_TRUE(sheet.expanded().isEmpty());
    EXPECT_FALSE(shownIn(answers[1], sheet));
    // The pair reads force = true, remind = false.
    EXPECT_EQ(starts, (std::vector<std::pair<bool, bool>>{{true, false}}));
    // The callback merely records the request, so the test plays the part of the run and sets the
    // generating state itself.
    update([](auto& s) {
        s.generating = true;
        s.message = QStringLiteral("正在生成课后洞察…");
    });
    EXPECT_TRUE(shownIn(child<QWidget>(sheet, "spinner"), sheet));
    EXPECT_FALSE(child<QPushButton>(sheet, "regenerate")->isEnabled());
    EXPECT_EQ(child<QLabel>(sheet, "message")->text(), QStringLiteral("正在生成课后洞察…"));

    // The list follows the new record as soon as it is there.
    update([](auto& s) {
        s.generating = false;
        s.message = QStringLiteral("课后洞察：总结 0 条，复习题 1 道（依据不足，不补题）");
        InsightRecord quiz = record(InsightRecord::Kind::quiz);
        quiz.quiz = {question("新问题？", "新答案。", {span(1)})};
        s.insights[InsightRecord::Kind::quiz] = quiz;
    });
    EXPECT_EQ(child<QLabel>(sheet, "title")->text(), QStringLiteral("复习题 · 1 道"));
    EXPECT_TRUE(hasLabel(sheet, QStringLiteral("1. 新问题？")));
    EXPECT_FALSE(shownIn(child<QWidget>(sheet, "spinner"), sheet));
    EXPECT_TRUE(child<QPushButton>(sheet, "regenerate")->isEnabled());
}

TEST_F(InsightSheets, PlayButtonsFollowThePlaybackState) {
    QuizSheet sheet(model);
    // These pointers are used across several state updates, so the sheet must keep its widgets
    // while the questions stay the same; rebuilding them would leave the pointers dangling.
    const auto buttons = sheet.findChildren<InsightPlayButton*>();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->accessibleName(), QStringLiteral("播放原声出处"));
    EXPECT_TRUE(buttons[0]->isEnabled());
    EXPECT_EQ(buttons[0]->toolTip(), QStringLiteral("播放原声出处"));
    EXPECT_FALSE(buttons[1]->isEnabled()); // a question without spans

    // The model supplies the reason as text, and the button shows exactly that as its tooltip.
    for (const char* hint : {"这节课没保存原声", "暂停听课后可回放"}) {
        update([&](auto& s) {
            s.canPlayContinuous = false;
            s.continuousPlayHint = QString::fromUtf8(hint);
        });
        EXPECT_FALSE(buttons[0]->isEnabled());
        EXPECT_EQ(buttons[0]->toolTip(), QString::fromUtf8(hint));
    }

    // A refusal shows in red in the sheet; the next successful play clears it.
    model.setState(base);
    sheet.setExpanded(sheet.questions()[0].id, true);
    playResult = QStringLiteral("录音文件不存在：rec-0001.caf");
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    ASSERT_EQ(played.size(), 1u);
    // Both spans are handed over, although the label shows the time of the first one alone.
    EXPECT_EQ(played[0], (std::vector<AudioSpan>{span(59.9), span(300)}));
    EXPECT_EQ(sheet.playbackError(), playResult);
    EXPECT_TRUE(shownIn(child<QLabel>(sheet, "playbackError"), sheet));
    EXPECT_EQ(child<QLabel>(sheet, "playbackError")->text(), playResult);
    playResult.clear();
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    EXPECT_EQ(sheet.playbackError(), QString());
    EXPECT_FALSE(shownIn(child<QLabel>(sheet, "playbackError"), sheet));
}

TEST_F(InsightSheets, ReminderListsTodosAndReportsEachShowing) {
    TodoReminderSheet sheet(model);
    // Building the sheet reports nothing; showing it does.
    EXPECT_EQ(reminders, 0);
    EXPECT_EQ(child<QLabel>(sheet, "title")->text(), QStringLiteral("本节课待办"));
    EXPECT_EQ(child<QLabel>(sheet, "count")->text(), QStringLiteral("2 项"));
    EXPECT_TRUE(hasLabel(sheet, QStringLiteral("阅读 chapter 3")));
    EXPECT_TRUE(hasLabel(sheet, QStringLiteral("原文出处 · 62:05")));
    EXPECT_TRUE(hasLabel(sheet, QStringLiteral("原文出处 · 无时间")));
    const auto dues = sheet.findChildren<QLabel*>(QStringLiteral("due"));
    ASSERT_EQ(dues.size(), 1); // only the todo with a deadline phrase
    EXPECT_EQ(dues[0]->text(), QStringLiteral("截止说法（原文）：For next week"));
    const auto buttons = sheet.findChildren<InsightPlayButton*>();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_TRUE(buttons[0]->isEnabled());
    EXPECT_FALSE(buttons[1]->isEnabled());

    sheet.show();
    EXPECT_EQ(reminders, 1);
    EXPECT_FALSE(shownIn(child<QLabel>(sheet, "message"), sheet));
    update([](auto& s) { s.message = QStringLiteral("待办提醒未能保存：磁盘已满"); });
    EXPECT_TRUE(shownIn(child<QLabel>(sheet, "message"), sheet));
    QTest::mouseClick(child<QPushButton>(sheet, "done"), Qt::LeftButton);
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_TRUE(child<QPushButton>(sheet, "done")->isDefault());
    sheet.show();
    EXPECT_EQ(reminders, 2); // the controller appends a record only the first time
    sheet.hide();
}

TEST_F(InsightSheets, AnotherLessonClosesBothSheets) {
    QuizSheet quiz(model);
    TodoReminderSheet reminder(model);
    quiz.show();
    reminder.show();
    // An update that keeps the folder must not close a sheet the user is reading.
    update([](auto& s) { s.message = QStringLiteral("x"); }); // same lesson: stays
    EXPECT_TRUE(quiz.isVisible() && reminder.isVisible());
    update([](auto& s) { s.folder = QStringLiteral("/lessons/other"); });
    EXPECT_FALSE(quiz.isVisible());
    EXPECT_FALSE(reminder.isVisible());

    // The folder is the same as before this time, so it is the closed lesson that hides the sheet.
    quiz.show();
    update([](auto& s) { s.lessonOpen = false; });
    EXPECT_FALSE(quiz.isVisible());
}

namespace {

// Pixels of pure red in a rendering: the colour of the image the markup below names.
int redPixels(const QImage& image) {
    int n = 0;
    // A single known format makes the colour test independent of what the grab returned.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x) {
            const QRgb p = rgb.pixel(x, y);
            // The limits leave some room around pure red (255, 0, 0) for smoothing at the edges.
            if (qRed(p) > 230 && qGreen(p) < 30 && qBlue(p) < 30) ++n;
        }
    return n;
}

} // namespace

// Questions, answers, todos and messages come from the language model: markup in them is text. An
// image the markup names is neither loaded nor drawn.
TEST_F(InsightSheets, ModelTextIsShownLiterally) {
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("red.png"));
    QImage red(48, 48, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(png));
    const QString markup = QStringLiteral("<b>x</b> <img src=\"%1\">").arg(png);

    // The check can see the image: the same markup in a rich-text label paints it.
    QLabel rich;
    rich.setTextFormat(Qt::RichText);
    rich.setText(markup);
    rich.resize(rich.sizeHint());
    // The image has 48 * 48 = 2304 pixels, so 100 is passed easily once it is drawn. Without this
    // check, a count of zero further down would prove nothing.
    ASSERT_GT(redPixels(rich.grab().toImage()), 100);

    update([&](auto& s) {
        InsightRecord quiz = record(InsightRecord::Kind::quiz);
        quiz.quiz = {QuizItem{newUuid(), markup, markup, markup, {span(1)}}};
        s.insights[InsightRecord::Kind::quiz] = quiz;
        InsightRecord todos = record(InsightRecord::Kind::todos);
        // The helper sets a fixed quote and takes the text as a C string, so both are replaced
        // with the markup afterwards; the deadline phrase can be passed directly.
        todos.todos = {todo("", markup, {span(2)})};
        (*todos.todos)[0].text = markup;
        (*todos.todos)[0].quote = markup;
        s.insights[InsightRecord::Kind::todos] = todos;
        s.message = QStringLiteral("<p>") + markup + QStringLiteral("</p>");
    });

    QuizSheet quiz(model);
    // Opens the answer so that its labels take part in the rendering below.
    QTest::mouseClick(quiz.findChildren<QToolButton*>(QStringLiteral("answerToggle")).value(0), Qt::LeftButton);
    TodoReminderSheet todos(model);
    for (QDialog* sheet : {static_cast<QDialog*>(&quiz), static_cast<QDialog*>(&todos)}) {
        SCOPED_TRACE(sheet->windowTitle().toStdString());
        int literal = 0;
        for (const QLabel* l : sheet->findChildren<QLabel*>()) {
            if (!l->text().contains(markup)) continue;
            ++literal;
            // A QLabel defaults to Qt::AutoText, which renders text that looks like markup as rich
            // text, so the format has to be set to plain explicitly.
            EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
        }
        // Keeps the loop from passing merely because no label held the markup.
        EXPECT_GE(literal, 3);
        EXPECT_EQ(child<QLabel>(*sheet, "message")->text(), QStringLiteral("<p>") + markup + QStringLiteral("</p>"));
        sheet->resize(700, 900);
        EXPECT_EQ(redPixels(sheet->grab().toImage()), 0);
    }
    EXPECT_TRUE(hasLabel(quiz, QStringLiteral("1. ") + markup));
    EXPECT_TRUE(hasLabel(todos, QStringLiteral("截止说法（原文）：") + markup));
}
