// The mini player, its seek slider and the playback keys, offscreen, over a player with the manual
// output and a stand-in lesson controller.
#include "audio/playback.h"
#include "audio/playback_entries.h"
#include "window/lesson_mini_player.h"
#include "window/playback_keys.h"
#include "window/playback_seek_slider.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <cmath>

using namespace pelmor;

namespace {

// Stands in for the lesson controller: its seek entry as the controller defines it (clamped to the
// lesson, stopping at its end, paused unless resumed), over a 10 s lesson of one tone segment.
class Lesson : public PlaybackEntries {
public:
    Lesson() : player_(std::make_unique<ManualPlayerOutput>()) {
        const QString file = dir_.filePath("rec-0000.caf");
        QProcess::execute("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", file, "synth", "10", "sine", "440"});
        segments_ = {{"rec-0000.caf", 0, 10, false}};
    }

    Playback& playback() override { return player_; }
    void seekPlayback(double to, bool resume) override {
        seeks.emplace_back(to, resume);
        if (!failure.isEmpty()) throw Error(Playback::Failure::domain, 4, failure);
        if (!std::isfinite(to)) return;
        to = std::clamp(to, 0.0, duration);
        if (to >= duration) {
            player_.stop();
            return;
        }
        player_.playContinuous(to, segments_, dir_.path(), 0);
        if (!resume) player_.togglePause();
    }
    void skipPlayback(double by) override {
        skips.push_back(by);
        if (const auto p = player_.positionSec()) seekPlayback(*p + by, !player_.isPaused());
    }
    double playbackDuration() const override { return duration; }
    bool canPlayContinuous() const override { return canPlay; }
    void setStatus(const StatusMessage& message) override { status = message.text(); }

    double duration = 10;
    bool canPlay = true;
    QString failure;
    QString status;
    std::vector<std::pair<double, bool>> seeks;
    std::vector<double> skips;

private:
    QTemporaryDir dir_;
    Playback player_;
    std::vector<RecordingSegment> segments_;
};

void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// ---- pure parts

TEST(SeekSlider, FractionOfTheTrack) {
    struct Case {
        double x, width, expected;
    };
    for (const Case& c : std::vector<Case>{{8, 216, 0},
                                           {108, 216, 0.5},
                                           {208, 216, 1},
                                           {58, 216, 0.25},
                                           {0, 216, 0},      // left of the track
                                           {300, 216, 1},    // right of it
                                           {8.5, 16.5, 0.5}, // width − 16 below 1: no division
                                           {9.5, 16.5, 1},
                                           {8.25, 10, 0.25},
                                           {3, 10, 0}})
        EXPECT_DOUBLE_EQ(PlaybackSeekSlider::fraction(c.x, c.width), c.expected) << c.x << " " << c.width;
}

TEST(MiniPlayerText, TimesAndRates) {
    EXPECT_EQ(LessonMiniPlayer::timestamp(3725.9), "62:05");
    EXPECT_EQ(LessonMiniPlayer::timestamp(59.99), "00:59");
    EXPECT_EQ(LessonMiniPlayer::timestamp(-3), "00:00");
    EXPECT_EQ(LessonMiniPlayer::timestamp(std::nan("")), "00:00");
    EXPECT_EQ(LessonMiniPlayer::timestamp(INFINITY), "00:00");
    EXPECT_FALSE(LessonMiniPlayer::timestamp(1e300).isEmpty());
    EXPECT_EQ(LessonMiniPlayer::timeText(false, 99, 65.5, 600), "01:05 / 10:00");
    EXPECT_EQ(LessonMiniPlayer::timeText(true, 99, 65.5, 600), "01:39 / 10:00");
    EXPECT_EQ(LessonMiniPlayer::timeText(false, 99, std::nullopt, 600), "00:00 / 10:00");
    QStringList rates;
    for (float r : Playback::rates) rates << LessonMiniPlayer::rateText(r);
    EXPECT_EQ(rates, (QStringList{"0.75×", "1×", "1.25×", "1.5×", "2×"}));
}

TEST(PlaybackKeysDecision, OnlyUnderTheConditions) {
    using namespace PlaybackKeys;
    using State = PlaybackKeys::State;
    State ok;
    ok.belongsToWindow = ok.windowIsActive = ok.modelExists = ok.canPlayContinuous = true;

    auto with = [&](auto change) {
        State s = ok;
        change(s);
        return s;
    };
    auto key = [](State s, Key k, bool playing) {
        s.key = k;
        s.isPlaying = playing;
        return decide(s);
    };
    EXPECT_EQ(key(ok, Key::space, false), Action::playFromStart);
    EXPECT_EQ(key(ok, Key::space, true), Action::togglePause);
    EXPECT_EQ(key(ok, Key::left, true), Action::skipBack);
    EXPECT_EQ(key(ok, Key::right, true), Action::skipForward);
    EXPECT_EQ(key(ok, Key::left, false), Action::passOn);
    EXPECT_EQ(key(ok, Key::right, false), Action::passOn);
    EXPECT_EQ(key(ok, Key::other, true), Action::passOn);

    const std::vector<State> refused{
        with([](State& s) { s.belongsToWindow = false; }), with([](State& s) { s.windowIsActive = false; }),
        with([](State& s) { s.sheetOpen = true; }),        with([](State& s) { s.modelExists = false; }),
        with([](State& s) { s.modifierHeld = true; }),     with([](State& s) { s.focusTakesKeys = true; }),
        with([](State& s) { s.canPlayContinuous = false; })};
    for (size_t i = 0; i < refused.size(); ++i)
        for (Key k : {Key::space, Key::left, Key::right})
            for (bool playing : {false, true}) EXPECT_EQ(key(refused[i], k, playing), Action::passOn) << i;
}

TEST(PlaybackKeysDecision, FocusThatUsesTheKeys) {
    QLineEdit line;
    QLineEdit readOnlyLine;
    readOnlyLine.setReadOnly(true);
    QTextEdit text;
    QTextEdit readOnlyText;
    readOnlyText.setReadOnly(true); // still selectable
    QTextEdit inert;
    inert.setReadOnly(true);
    inert.setTextInteractionFlags(Qt::NoTextInteraction);
    QSlider slider;
    QComboBox popup;
    QToolButton button;
    EXPECT_TRUE(PlaybackKeys::focusTakesKeys(&line));
    EXPECT_FALSE(PlaybackKeys::focusTakesKeys(&readOnlyLine));
    EXPECT_TRUE(PlaybackKeys::focusTakesKeys(&text));
    EXPECT_TRUE(PlaybackKeys::focusTakesKeys(&readOnlyText));
    EXPECT_FALSE(PlaybackKeys::focusTakesKeys(&inert));
    EXPECT_TRUE(PlaybackKeys::focusTakesKeys(&slider));
    EXPECT_TRUE(PlaybackKeys::focusTakesKeys(&popup));
    EXPECT_FALSE(PlaybackKeys::focusTakesKeys(&button));
    EXPECT_FALSE(PlaybackKeys::focusTakesKeys(nullptr));
}

// ---- the bar

class MiniPlayer : public ::testing::Test {
protected:
    MiniPlayer() : player(lesson, lesson.playback(), &window) {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel("lesson"));
        layout->addWidget(&player);
        window.resize(700, 120);
        window.show();
    }

    template <typename T = QWidget>
    T* child(const char* id) {
        return window.findChild<T*>(id);
    }
    void startPlaying(double from = 0) {
        lesson.seekPlayback(from, true);
        lesson.seeks.clear();
        settle();
    }

    Lesson lesson;
    QWidget window;
    LessonMiniPlayer player;
};

TEST_F(MiniPlayer, TheBarExistsOnlyWhilePlayingWithItsControls) {
    settle();
    EXPECT_EQ(child("mini-player"), nullptr);
    EXPECT_FALSE(player.isVisible());

    startPlaying();
    ASSERT_NE(child("mini-player"), nullptr);
    EXPECT_TRUE(player.isVisible());
    EXPECT_EQ(child("mini-player")->height(), 32);
    struct Control {
        const char* id;
        QString label;
        QString help;
    };
    for (const Control& c : std::vector<Control>{{"player-toggle", "暂停播放", "播放 / 暂停（空格）"},
                                                 {"player-back", "后退5秒", "后退 5 秒（←）"},
                                                 {"player-forward", "前进5秒", "前进 5 秒（→）"},
                                                 {"player-rate", "倍速", ""},
                                                 {"player-time", "", ""},
                                                 {"player-progress", "课程播放进度", ""},
                                                 {"player-stop", "停止播放", ""}}) {
        QWidget* w = child(c.id);
        ASSERT_NE(w, nullptr) << c.id;
        EXPECT_EQ(w->accessibleName(), c.label) << c.id;
        EXPECT_EQ(w->toolTip(), c.help) << c.id;
    }
    EXPECT_EQ(child<QLabel>("player-time")->text(), "00:00 / 00:10");
    EXPECT_GE(child("player-progress")->width(), 100);
    EXPECT_EQ(child<QComboBox>("player-rate")->currentText(), "1×");

    lesson.playback().togglePause();
    EXPECT_EQ(child("player-toggle")->accessibleName(), "继续播放");
    child<QToolButton>("player-toggle")->click();
    EXPECT_FALSE(lesson.playback().isPaused());

    child<QToolButton>("player-stop")->click();
    EXPECT_FALSE(lesson.playback().isPlaying());
    settle();
    EXPECT_EQ(child("mini-player"), nullptr);
    EXPECT_FALSE(player.isVisible());
}

TEST_F(MiniPlayer, ASeekRestartKeepsTheBar) {
    startPlaying();
    QWidget* bar = player.bar();
    ASSERT_NE(bar, nullptr);
    child<QToolButton>("player-forward")->click(); // a stop and a start inside one click
    settle();
    EXPECT_EQ(player.bar(), bar);
    EXPECT_DOUBLE_EQ(lesson.playback().positionSec().value_or(-1), 5);
    EXPECT_EQ(child<QLabel>("player-time")->text(), "00:05 / 00:10");
}

TEST_F(MiniPlayer, BackAndForwardKeepAPauseAndShowFailures) {
    startPlaying(3);
    lesson.playback().togglePause();
    child<QToolButton>("player-back")->click();
    ASSERT_EQ(lesson.seeks.size(), 1u);
    EXPECT_EQ(lesson.seeks[0], std::make_pair(-2.0, false)); // the controller clamps it to 0
    EXPECT_DOUBLE_EQ(lesson.playback().positionSec().value_or(-1), 0);
    EXPECT_TRUE(lesson.playback().isPaused());

    lesson.failure = "这个位置之后没有录音";
    child<QToolButton>("player-forward")->click();
    EXPECT_EQ(lesson.status, "这个位置之后没有录音");
    settle();
    EXPECT_NE(player.bar(), nullptr);

    // Forward to the lesson's end stops the playback, and the bar goes.
    lesson.failure.clear();
    lesson.duration = 4;
    child<QToolButton>("player-forward")->click();
    settle();
    EXPECT_FALSE(lesson.playback().isPlaying());
    EXPECT_EQ(player.bar(), nullptr);
}

TEST_F(MiniPlayer, TheRatePickerSetsTheRateAtOnce) {
    startPlaying();
    auto* rate = child<QComboBox>("player-rate");
    Q_EMIT rate->activated(3);
    EXPECT_EQ(lesson.playback().rate(), 1.5f);
    lesson.playback().setRate(2.0f);
    EXPECT_EQ(rate->currentText(), "2×");
}

TEST_F(MiniPlayer, DraggingPreviewsAndReleasingSeeksOnceAndPlaysOn) {
    startPlaying(1);
    lesson.playback().togglePause();
    auto* slider = child<PlaybackSeekSlider>("player-progress");
    auto* time = child<QLabel>("player-time");
    const double w = slider->width();
    const int y = slider->height() / 2;
    auto xAt = [&](double f) { return 8 + f * (w - 16); };
    auto send = [&](QEvent::Type type, double x, Qt::MouseButtons buttons) {
        QMouseEvent e(type, QPointF(x, y), slider->mapToGlobal(QPointF(x, y)), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(slider, &e);
    };

    send(QEvent::MouseButtonPress, xAt(0.25), Qt::LeftButton);
    EXPECT_TRUE(player.scrubbing());
    EXPECT_EQ(time->text(), "00:02 / 00:10");
    send(QEvent::MouseMove, xAt(0.5), Qt::LeftButton);
    EXPECT_EQ(time->text(), "00:05 / 00:10");
    // Position updates while dragging neither move the knob nor the time text.
    lesson.playback().tick();
    EXPECT_EQ(time->text(), "00:05 / 00:10");
    EXPECT_DOUBLE_EQ(slider->value(), 5);
    EXPECT_TRUE(lesson.seeks.empty());
    EXPECT_DOUBLE_EQ(lesson.playback().positionSec().value_or(-1), 1);

    send(QEvent::MouseButtonRelease, xAt(0.75), Qt::NoButton);
    ASSERT_EQ(lesson.seeks.size(), 1u);
    EXPECT_NEAR(lesson.seeks[0].first, 7.5, 1e-9);
    EXPECT_TRUE(lesson.seeks[0].second);
    EXPECT_FALSE(player.scrubbing());
    EXPECT_FALSE(lesson.playback().isPaused());
    EXPECT_NEAR(lesson.playback().positionSec().value_or(-1), 7.5, 1e-9);
    settle();
    EXPECT_EQ(time->text(), "00:07 / 00:10");
}

TEST_F(MiniPlayer, ALessonOfNoLengthStillGivesTheSliderARange) {
    startPlaying();
    lesson.duration = 0;
    lesson.playback().setRate(1.0f); // any published change updates the bar
    EXPECT_DOUBLE_EQ(child<PlaybackSeekSlider>("player-progress")->maximumValue(), 0.001);
}

// ---- the keys

// Takes the focus and records the keys that reach it.
class KeyTarget : public QWidget {
public:
    KeyTarget() { setFocusPolicy(Qt::StrongFocus); }
    std::vector<int> keys;

protected:
    void keyPressEvent(QKeyEvent* e) override { keys.push_back(e->key()); }
};

class PlaybackKeysInWindow : public ::testing::Test {
protected:
    PlaybackKeysInWindow() {
        auto* layout = new QVBoxLayout(&window);
        target = new KeyTarget;
        line = new QLineEdit;
        layout->addWidget(target);
        layout->addWidget(line);
        keys = new PlaybackKeyView(&window);
        keys->setModel(&lesson);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        target->setFocus();
        settle();
    }
    void press(QWidget* to, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QTest::keyPress(to, key, mods);
        settle();
    }

    Lesson lesson;
    QWidget window;
    KeyTarget* target;
    QLineEdit* line;
    PlaybackKeyView* keys;
};

TEST_F(PlaybackKeysInWindow, SpaceStartsAndTogglesArrowsSkipOnlyWhilePlaying) {
    ASSERT_TRUE(keys->isWatching());
    press(target, Qt::Key_Left);
    press(target, Qt::Key_Right);
    EXPECT_EQ(target->keys, (std::vector<int>{Qt::Key_Left, Qt::Key_Right})); // nothing plays: passed on
    EXPECT_TRUE(lesson.seeks.empty());

    press(target, Qt::Key_Space);
    EXPECT_EQ(lesson.seeks, (std::vector<std::pair<double, bool>>{{0, true}}));
    EXPECT_TRUE(lesson.playback().isPlaying());
    press(target, Qt::Key_Space);
    EXPECT_TRUE(lesson.playback().isPaused());
    press(target, Qt::Key_Right);
    EXPECT_EQ(lesson.skips, std::vector<double>{5});
    EXPECT_TRUE(lesson.playback().isPaused()); // a paused playback stays paused
    press(target, Qt::Key_Left);
    EXPECT_EQ(lesson.skips, (std::vector<double>{5, -5}));
    EXPECT_EQ(target->keys.size(), 2u); // every one of these was taken

    lesson.playback().stop();
    lesson.failure = "没有打开的课程";
    press(target, Qt::Key_Space);
    EXPECT_EQ(lesson.status, "没有打开的课程");
    EXPECT_EQ(target->keys.size(), 2u);
}

TEST_F(PlaybackKeysInWindow, KeysAreLeftAloneWhenTheyAreNotOurs) {
    // Typing in a text field.
    line->setFocus();
    settle();
    press(line, Qt::Key_Space);
    EXPECT_EQ(line->text(), " ");
    // Modifiers held.
    target->setFocus();
    settle();
    press(target, Qt::Key_Space, Qt::ControlModifier);
    press(target, Qt::Key_Space, Qt::AltModifier);
    press(target, Qt::Key_Space, Qt::ShiftModifier);
    auto spaces = [&] { return std::count(target->keys.begin(), target->keys.end(), int(Qt::Key_Space)); };
    EXPECT_EQ(spaces(), 3);
    // While listening.
    lesson.canPlay = false;
    press(target, Qt::Key_Space);
    EXPECT_EQ(spaces(), 4);
    lesson.canPlay = true;
    // With a sheet open.
    QDialog sheet(&window);
    sheet.setModal(true);
    sheet.show();
    settle();
    press(target, Qt::Key_Space);
    sheet.hide();
    settle();
    EXPECT_TRUE(lesson.seeks.empty());
    EXPECT_FALSE(lesson.playback().isPlaying());

    // Taken down: no longer watching.
    keys->detach();
    EXPECT_FALSE(keys->isWatching());
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    target->setFocus();
    press(target, Qt::Key_Space);
    EXPECT_TRUE(lesson.seeks.empty());
}

} // namespace
