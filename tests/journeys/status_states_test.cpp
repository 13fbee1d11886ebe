// The status bar of the real main window in each state a student meets: listening (and a raw card made
// while listening without a key), paused, a lesson ended with and without an API key and one whose
// folder has a long name, a stored lesson opened, the Whisper model downloading and failed, a
// translation server that refuses the connection and one that refuses every sentence, and the raw cards
// organised all at once. In each, at every window size the screen allows (the default 1100×720, the
// whole screen, the smallest), the bar shows no capsule without a name, says nothing twice, cuts no text
// while room is left blank that would show more of it, shortens only at a word or a clause with the
// whole text in the tooltip and the accessible description, and keeps the verb and the reason of the
// state's most important message whole; an ended lesson's message shows the folders above the lesson's
// own name only beside that whole name. The tests' CMakeLists run it on a 1440×900 screen at 100 % and
// at 150 %.
// Run on the sharp screen of the text-contrast journeys (sharp-screen.json), it prints the table of
// the bar's text colours, backgrounds and ratios in each state.
#include "journey_fixture.h"
#include "painted_text.h"

#include "assistant/after_class.h"
#include "assistant/organizer.h"
#include "fake_hub_server.h"
#include "recognition/translator.h"
#include "recognition/whisper_engine.h"
#include "session/card_organizer.h"
#include "session/lesson_document.h"
#include "session/lesson_model.h"
#include "session/lesson_notices.h"
#include "session/live_line.h"
#include "session/session_machine.h"
#include "session/session_recorder.h"
#include "session/transcript_pipeline.h"
#include "window/lesson_control_views.h"
#include "window/lesson_mark_controls.h"
#include "window/bulk_organize.h"
#include "window/lesson_status_bar.h"
#include "window/main_view.h"

#include <QAccessible>
#include <QDir>
#include <QFileInfo>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

using namespace pelmor;
using namespace journey;
using State = LessonModel::SessionState;

namespace {

const QString kFolderName = QStringLiteral("2026-01-04 0900 Long lecture about the spectral theorem and its uses");
// A title as long as a lesson folder's name may be: the ended message cannot name the whole path.
const QString kLongFolderName = QStringLiteral(
    "2026-01-05 1400 Thermodynamics and statistical mechanics of interacting quantum systems, "
    "with a review of the canonical ensemble and the partition function");

// What a lecturer says, a sentence at a time, with a timing for each word.
const char* const kLecture[] = {
    "Photosynthesis turns the energy of sunlight into chemical energy that the plant stores in the bonds of glucose molecules",
    "The light reactions take place in the thylakoid membranes where chlorophyll absorbs mostly red and blue light",
    "Water is split during these reactions and the oxygen we breathe is released as a by-product of that splitting",
    "The Calvin cycle then uses carbon dioxide from the air together with ATP and NADPH to build three-carbon sugars",
};
const char* const kLectureZh[] = {
    "光合作用把阳光的能量转化为化学能，植物把这些能量储存在葡萄糖分子的化学键里。",
    "光反应在类囊体膜上进行，那里的叶绿素吸收的主要是红色和蓝色的光。",
    "在这些反应中水被分解，我们呼吸的氧气就是水被分解时释放出来的副产物。",
    "接着卡尔文循环利用空气中的二氧化碳，加上 ATP 和 NADPH，合成三碳糖。",
};

// Sentence `i` of the lecture, spoken from `start` for `seconds`, each word its share of that time.
Chunk spoken(int i, double start, double seconds) {
    const QString en = QString::fromLatin1(kLecture[i % 4]);
    Chunk c = sentence(start, en + QLatin1Char('.'), QString::fromUtf8(kLectureZh[i % 4]));
    c.endSec = start + seconds;
    const QStringList words = en.split(QLatin1Char(' '));
    std::vector<TranscriptWordTiming> timings;
    const double each = seconds / double(words.size());
    for (int w = 0; w < words.size(); ++w)
        timings.push_back({words[w], start + each * w, start + each * (w + 0.8)});
    c.wordTimings = std::move(timings);
    return c;
}

class StatusBarStates : public JourneyTest {
protected:
    // The model hub of the downloading state: the model's weights stop half way until the test ends.
    pelmor::test::FakeHub hub;

    StatusBarStates() {
        auto setup = hub.setup();
        auto& files = setup->repos["openai/whisper-base.en"];
        files["config.json"] = "{}";
        files["generation_config.json"] = "{}";
        files["model.safetensors"] = std::string(512 * 1024, 'w');
        setup->stalled.insert("model.safetensors");
    }

    LessonStatusBar* bar() const { return window->mainView()->statusBar(); }

    static void settle() {
        for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
    }

    // A stored lesson of a few sentences and raw cards, opened from the history panel.
    void openLesson(bool rawCards, const QString& name = kFolderName) {
        std::vector<Chunk> chunks;
        for (int i = 0; i < 12; ++i) chunks.push_back(spoken(i, 5.0 * i, 5.0));
        std::vector<NoteCard> cards;
        if (rawCards)
            for (int i = 0; i < 3; ++i) cards.push_back(*Organizer::rawCard({chunks[std::size_t(i)]}, i + 1));
        QDir(lesson(name)).removeRecursively();
        storeLesson(lesson(name), chunks, cards);
        openFromHistory(name);
        ASSERT_TRUE(waitUntil([&] { return model().status().startsWith(QStringLiteral("已打开")); }));
    }

    // Listening to the open lesson with the platform recogniser, its sound saved.
    void listen() {
        model().sessionMachine().assume(State::listening);
        model().transcriptPipeline().liveLine().setEngine(QStringLiteral("系统识别"), QStringLiteral("PocketSphinx en-US"));
        ASSERT_TRUE(model().sessionRecorder().start(openFolder()));
        model().notices().showStatus(
            StatusMessage().state(QStringLiteral("正在听课…")).bracketedDetail(QStringLiteral("en-US 本地（本机无 en-GB 本地资源）")));
    }

    void end() {
        model().sessionRecorder().stop();
        model().transcriptPipeline().liveLine().clearEngine();
        model().sessionMachine().assume(State::idle);
        model().notices().sessionEnded(SessionMachine::endSummary(12, 3, openFolder()), true, 0);
    }

    // Every visible leaf of the bar, the badge's parts included.
    std::vector<QWidget*> elements() const {
        std::vector<QWidget*> out;
        for (QWidget* w : bar()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!w->isVisible()) continue;
            if (w == bar()->engineBadge()) {
                for (QWidget* part : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                    if (part->isVisible()) out.push_back(part);
            } else {
                out.push_back(w);
            }
        }
        return out;
    }

    // The room the bar leaves blank: its flexible space.
    int blankRoom() const {
        QLayout* row = bar()->layout();
        for (int i = 0; i < row->count(); ++i)
            if (QSpacerItem* space = row->itemAt(i)->spacerItem()) return space->geometry().width();
        return 0;
    }

    static std::string describe(QWidget* w) {
        QString text;
        if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
        else if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
        return QString(w->objectName() + QLatin1Char(' ') + QLatin1String(w->metaObject()->className()) +
                       QStringLiteral(" \"") + text + QLatin1Char('"'))
            .toStdString();
    }

    // The window as the user sees it, when PELMOR_JOURNEY_SHOTS names a folder: on an X screen the
    // whole screen (the window manager's frame included), elsewhere the window.
    void shot(const QString& name) const {
        const QString dir = qEnvironmentVariable("PELMOR_JOURNEY_SHOTS");
        if (dir.isEmpty()) return;
        QDir().mkpath(dir);
        const QString file = dir + QStringLiteral("/%1-%2x%3@%4.png")
                                       .arg(name)
                                       .arg(window->width())
                                       .arg(window->height())
                                       .arg(window->devicePixelRatioF());
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            window->screen()->grabWindow(0).save(file);
        else
            window->grab().save(file);
    }

    // The sizes of the window to look at on this screen: the default, the whole available area and
    // the smallest, each as far as the screen takes it.
    std::vector<QSize> sizes() const {
        const QSize area = window->screen()->availableGeometry().size();
        const QSize frame = window->frameGeometry().size() - window->geometry().size();
        const QSize room = area - frame;
        std::vector<QSize> out;
        const auto add = [&](QSize s) {
            s = s.boundedTo(room).expandedTo(window->minimumSize());
            if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
        };
        add(QSize(1100, 720));
        add(room);
        add(window->minimumSize());
        return out;
    }
};

// What must stay whole in a state: the texts of a label that tell what happened and why.
struct Whole {
    std::function<QLabel*(LessonStatusBar*)> label;
    QStringList pieces;
    bool inSmallest = true; // also in the smallest window, where a side note gives way to a lesson's name
};

struct Case {
    const char* name;
    QStringList words; // added to the command line
    std::function<void()> enter;
    std::vector<Whole> whole;
};

QLabel* messageOf(LessonStatusBar* b) { return b->statusMessage(); }
QLabel* sessionOf(LessonStatusBar* b) { return b->sessionStatus(); }
QLabel* engineStatusOf(LessonStatusBar* b) { return b->engineBadge()->statusLabel(); }
QLabel* engineNameOf(LessonStatusBar* b) { return b->engineBadge()->nameLabel(); }
QLabel* translationOf(LessonStatusBar* b) { return b->translationStatus(); }
QLabel* missingKeyOf(LessonStatusBar* b) { return b->missingKeyNote(); }

TEST_F(StatusBarStates, EachStateShowsItsMessageWholeAndCutsNothingWhileRoomIsLeft) {
    const int closed = pelmor::test::closedPort();
    const QString hubWords = hub.url().toString();
    const auto whisperIs = [this](WhisperEngine::State::Kind kind) {
        ASSERT_TRUE(waitUntil([&] { return model().whisper()->state().kind == kind; }, 20000))
            << model().whisper()->status().toStdString();
    };
    // The journeys' model hub is a closed port: the download fails at once.
    const auto failed = [whisperIs] { whisperIs(WhisperEngine::State::Kind::failed); };
    const Case cases[] = {
        {"listening", {}, [&] {
             failed();
             openLesson(false);
             listen();
         },
         {{sessionOf, {QStringLiteral("正在听课")}},
          {engineNameOf, {QStringLiteral("系统识别")}},
          {messageOf, {QStringLiteral("en-US 本地")}}}},
        {"paused", {}, [&] {
             failed();
             openLesson(false);
             listen();
             model().sessionRecorder().stop();
             model().transcriptPipeline().liveLine().clearEngine();
             model().sessionMachine().assume(State::paused);
             model().notices().showStatus(StatusMessage().state(QStringLiteral("已暂停听课")));
         },
         {{sessionOf, {QStringLiteral("已暂停")}}}},
        {"ended-with-key", {}, [&] {
             failed();
             openLesson(false);
             listen();
             model().setApiKey(QString::fromLatin1(kKey));
             end();
         },
         {{messageOf, {QStringLiteral("12 句，3 张卡")}}}},
        {"ended-long-path", {}, [&] {
             failed();
             openLesson(false, kLongFolderName);
             listen();
             model().setApiKey(QString::fromLatin1(kKey));
             end();
         },
         {{messageOf, {QStringLiteral("12 句，3 张卡")}}}},
        // Listening without a key, the sentences of a stretch make a raw card: its message says why it
        // stays raw, and the missing-key note beside it would only say so again.
        {"listening-raw-card", {}, [&] {
             failed();
             openLesson(false);
             listen();
             const double at = model().chunks().back().endSec;
             for (int i = 0; i < 6; ++i) model().document().appendChunk(spoken(i, at + 1 + 6.0 * i, 6.0));
             model().cardOrganizer().flushCard(QStringLiteral("满三分钟"));
         },
         {{sessionOf, {QStringLiteral("正在听课")}},
          {messageOf, {QStringLiteral("已生成原文卡 2"), QStringLiteral("未填 API Key")}}}},
        {"ended-without-key", {}, [&] {
             failed();
             openLesson(true);
             listen();
             end();
             model().notices().showStatus(InsightsEngine::ruleOnlyText(QStringLiteral("未填写 Claude API Key")));
         },
         {{messageOf, {QStringLiteral("总结和复习题未生成"), QStringLiteral("未填写 Claude API Key")}},
          {engineStatusOf, {QStringLiteral("模型下载失败")}}}},
        // The raw cards organised at once, one of them skipped.
        {"bulk-organised", {}, [&] {
             failed();
             openLesson(true);
             model().setApiKey(QString::fromLatin1(kKey));
             model().notices().showStatus(BulkOrganizeRun::completionText(2, 1));
         },
         {{messageOf, {QStringLiteral("批量整理完成：已整理 2 张，跳过 1 张")}}}},
        // The lesson's name, by its title, beside the failed download and the missing key: the name
        // outranks these side notes, which keep what happened.
        {"opened", {}, [&] {
             failed();
             openLesson(false);
         },
         {{messageOf, {QStringLiteral("已打开"), QStringLiteral("Long lecture")}},
          {engineStatusOf, {QStringLiteral("模型下载失败")}},
          {engineStatusOf, {QStringLiteral("拒绝连接")}, false},
          {missingKeyOf, {QStringLiteral("未填 API Key")}}}},
        {"whisper-downloading", {QStringLiteral("-whisperHubEndpoint"), hubWords}, [&] {
             whisperIs(WhisperEngine::State::Kind::downloading);
             openLesson(false);
             ASSERT_EQ(model().whisper()->state().kind, WhisperEngine::State::Kind::downloading);
         },
         {{engineStatusOf, {QStringLiteral("下载模型")}}, {messageOf, {QStringLiteral("Long lecture")}}}},
        {"whisper-failed", {}, [&] {
             failed();
             openLesson(true);
         },
         {{engineStatusOf, {QStringLiteral("模型下载失败"), QStringLiteral("拒绝连接")}}}},
        {"translation-refused",
         {QStringLiteral("-translationEndpoint"), QStringLiteral("http://127.0.0.1:%1").arg(closed)},
         [&] {
             failed();
             ASSERT_TRUE(waitUntil([&] {
                 return model().translator()->statusMessage().text() == QStringLiteral("翻译：连不上本机翻译服务");
             }, 10000));
             openLesson(false);
         },
         {{translationOf, {QStringLiteral("翻译：连不上本机翻译服务")}}}},
        // A server that lists its languages but answers every sentence with HTTP 429.
        {"translation-failing", {}, [&] {
             failed();
             openLesson(false);
             listen();
             translation.refuse(429);
             model().translator()->translate(QString::fromLatin1(kLecture[0]), 8, [](std::optional<QString>) {});
             ASSERT_TRUE(waitUntil([&] { return model().translator()->failing(); }, 10000));
         },
         {{translationOf, {QStringLiteral("翻译失败"), QStringLiteral("HTTP 429")}}}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        translation.refuse(0);
        launch(c.words);
        model().setApiKey(QString()); // a new user's
        c.enter();
        if (HasFatalFailure()) return;
        for (const QSize size : sizes()) {
            SCOPED_TRACE(std::to_string(size.width()) + "×" + std::to_string(size.height()));
            window->resize(size);
            ASSERT_TRUE(waitUntil([&] { return window->size() == size; }));
            settle();
            shot(QStringLiteral("status-") + QLatin1String(c.name));
            // On a screen sharp enough to show a glyph's whole colour (see painted_text.h), the table of
            // the bar's text colours in this state.
            if (size == sizes().front() && bar()->devicePixelRatioF() >= 3) {
                const QImage picture = bar()->grab().toImage();
                std::vector<PaintedText> texts;
                for (QWidget* w : elements()) {
                    // A label's text fills its contents; a button's lies inside its frame.
                    QRect box(w->mapTo(bar(), QPoint(0, 0)), w->size());
                    if (auto* l = qobject_cast<QLabel*>(w)) box = QRect(w->mapTo(bar(), l->contentsRect().topLeft()), l->contentsRect().size());
                    else if (qobject_cast<QAbstractButton*>(w)) box.adjust(4, 3, -4, -3);
                    else continue;
                    for (PaintedText& t : paintedTexts(picture, box, describe(w))) texts.push_back(std::move(t));
                }
                printTable(std::string("The status bar, ") + c.name, texts);
            }
            const std::vector<QWidget*> parts = elements();
            const QRect inside = bar()->rect();
            std::vector<std::string> cut;
            for (QWidget* w : parts) {
                const QRect r(w->mapTo(bar(), QPoint(0, 0)), w->size());
                EXPECT_TRUE(inside.contains(r)) << describe(w) << " runs past the bar";
                for (QWidget* other : parts)
                    if (other != w)
                        EXPECT_FALSE(r.intersects(QRect(other->mapTo(bar(), QPoint(0, 0)), other->size())))
                            << describe(w) << " overlaps " << describe(other);
                if (auto* label = qobject_cast<ShorteningLabel*>(w)) {
                    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), r.width()) << describe(w);
                    // Shortened, it shows all it can in the room the bar leaves blank beside it.
                    const int wider = std::min(r.width() + blankRoom(), label->maximumWidth());
                    if (label->elided()) {
                        EXPECT_EQ(label->text(), ShorteningLabel::shown(label->forms(), label->fontMetrics(), wider, label->elideMode()))
                            << describe(w) << " of \"" << label->fullText().toStdString() << "\" shortened while "
                            << blankRoom() << " px of the bar are blank";
                        // At a word or a clause, and whole where a student looks for it.
                        EXPECT_TRUE(std::any_of(label->forms().begin(), label->forms().end(),
                                                [&](const ShorteningLabel::Form& f) { return f.text == label->text(); }))
                            << describe(w) << " is cut inside a word of \"" << label->fullText().toStdString() << '"';
                        EXPECT_TRUE(label->toolTip().startsWith(label->fullText())) << label->toolTip().toStdString();
                        QAccessibleInterface* read = QAccessible::queryAccessibleInterface(label);
                        ASSERT_TRUE(read);
                        EXPECT_TRUE(read->text(QAccessible::Description).contains(label->fullText()))
                            << read->text(QAccessible::Description).toStdString();
                    }
                } else if (auto* l = qobject_cast<QLabel*>(w)) {
                    // A text on its own, or a name on a capsule: whole, never an empty capsule.
                    EXPECT_FALSE(l->text().trimmed().isEmpty() && l->pixmap().isNull()) << describe(w) << " shows nothing";
                    if (r.width() < l->sizeHint().width()) cut.push_back(describe(w));
                } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
                    if (r.width() < b->sizeHint().width()) cut.push_back(describe(w));
                }
            }
            // Nothing said twice: the missing-key note only where no other text of the bar names the key.
            if (missingKeyOf(bar())->isVisible())
                for (QWidget* w : parts)
                    if (auto* l = qobject_cast<QLabel*>(w); l && l != missingKeyOf(bar()))
                        EXPECT_FALSE(l->text().contains(QStringLiteral("API Key"))) << describe(w) << " beside the missing-key note";
            if (bar()->engineBadge()->capsuleShown()) {
                QLabel* name = bar()->engineBadge()->nameLabel();
                EXPECT_TRUE(name->isVisible() && !name->text().isEmpty()) << "a capsule without a name";
                EXPECT_GE(name->width(), name->fontMetrics().horizontalAdvance(name->text()) + 12)
                    << "the capsule is narrower than its name";
            }
            // A text is cut only when the bar has no room left to give it.
            if (!cut.empty())
                EXPECT_LE(blankRoom(), 2 * bar()->layout()->spacing())
                    << cut.front() << " is cut while " << blankRoom() << " px of the bar are blank";
            // The folders above the lesson's own name take no room before that name is whole: a student
            // knows the lesson by its name, not by where the library lives.
            if (const QString folder = openFolder(); !folder.isEmpty() && messageOf(bar())->isVisible()) {
                const QString shown = messageOf(bar())->text();
                const QString above = QFileInfo(QFileInfo(folder).path()).fileName() + QLatin1Char('/');
                if (shown.contains(above)) {
                    EXPECT_TRUE(shown.contains(QFileInfo(folder).fileName()))
                        << "\"" << shown.toStdString() << "\" shows the folders above the lesson but not its whole name";
                }
            }
            for (const Whole& w : c.whole) {
                if (!w.inSmallest && size == window->minimumSize()) continue;
                QLabel* label = w.label(bar());
                ASSERT_TRUE(label->isVisible()) << describe(label);
                for (const QString& piece : w.pieces)
                    EXPECT_TRUE(label->text().contains(piece))
                        << describe(label) << " lost \"" << piece.toStdString() << "\" of \"" << label->toolTip().toStdString()
                        << '"';
            }
        }
        app.reset();
    }
}

// Each lesson opened from the history panel shows its own listening time at once: the bar has no
// second timer at rest that would set a time left over from the lesson open before.
TEST_F(StatusBarStates, EachOpenedLessonShowsItsOwnListeningTime) {
    // A 77 s lesson and a 90-minute one, whose last sentences end at 1:17 and 90:00.
    const QString shortLesson = QStringLiteral("2026-03-02 0900 Photosynthesis recap");
    const QString longLesson = QStringLiteral("2026-03-03 1000 Plant physiology");
    std::vector<Chunk> recap, lecture;
    for (int i = 0; i < 11; ++i) recap.push_back(spoken(i, 7.0 * i, 7.0));
    for (int i = 0; i < 30; ++i) lecture.push_back(spoken(i, 180.0 * i + 174.0, 6.0));
    storeLesson(lesson(shortLesson), recap);
    storeLesson(lesson(longLesson), lecture);
    launch();
    QLabel* time = bar()->sessionStatus();
    EXPECT_EQ(time->text(), QStringLiteral("未开始 · 有效听课 00:00"));
    for (const auto& [name, shown] : {std::pair(shortLesson, QStringLiteral("已结束 · 有效听课 01:17")),
                                      std::pair(longLesson, QStringLiteral("已结束 · 有效听课 90:00")),
                                      std::pair(shortLesson, QStringLiteral("已结束 · 有效听课 01:17"))}) {
        SCOPED_TRACE(name.toStdString());
        openFromHistory(name);
        settle();
        EXPECT_EQ(time->text(), shown);
    }
}

} // namespace
