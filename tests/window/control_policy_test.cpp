// The lesson control policy and the pure derivations of the main window: which lesson actions a
// window allows in each state, the session status text, the lesson menu's pause item, the strips
// under the toolbar, and the status bar's pieces.
#include "window/lesson_commands.h"
#include "window/lesson_control_policy.h"
#include "window/main_view_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace pelmor;
using State = LessonModel::SessionState;

namespace {

// One line of the truth table: the policy's inputs, then the answer expected from each rule. The
// rows fill it by position, and neighbouring bools swap without a compile error, so the field
// order must match the table's column heading.
struct PolicyRow {
    State state;
    bool hasLesson, external, readOnly, busy;
    // expected: new start, continue, pause, resume, end, switch lesson
    bool start, cont, pause, resume, end, switchLesson;
};

// Passes on only the inputs, in the order the policy's own fields take them; the expected answers
// stay behind for the comparison.
LessonControlPolicy policyOf(const PolicyRow& r) { return {r.state, r.hasLesson, r.external, r.readOnly, r.busy}; }

} // namespace

// Read together, the rows say: starting and switching need only idle; continuing also needs a
// lesson that is neither external nor read-only; pausing needs listening and resuming needs
// paused, both without read-only; ending works in either running state, even read-only. External
// blocks continuing alone, and busy blocks everything.
TEST(ControlPolicy, EachRuleAllowsExactlyItsStates) {
    const State idle = State::idle, listening = State::listening, paused = State::paused;
    const PolicyRow rows[] = {
        // state      lesson ext    ro     busy   start  cont   pause  resume end    switch
        {idle,      false, false, false, false, true,  false, false, false, false, true},
        {idle,      true,  false, false, false, true,  true,  false, false, false, true},
        {idle,      true,  true,  false, false, true,  false, false, false, false, true},  // outside recording
        {idle,      true,  false, true,  false, true,  false, false, false, false, true},  // read-only
        {idle,      true,  true,  true,  false, true,  false, false, false, false, true},
        {idle,      true,  false, false, true,  false, false, false, false, false, false},
        {listening, true,  false, false, false, false, false, true,  false, true,  false},
        {listening, true,  false, true,  false, false, false, false, false, true,  false}, // read-only still ends
        {listening, true,  true,  false, false, false, false, true,  false, true,  false},
        {listening, true,  false, false, true,  false, false, false, false, false, false},
        {paused,    true,  false, false, false, false, false, false, true,  true,  false},
        {paused,    true,  false, true,  false, false, false, false, false, true,  false},
        {paused,    false, false, false, false, false, false, false, true,  true,  false},
        {paused,    true,  false, false, true,  false, false, false, false, false, false},
    };
    for (const PolicyRow& r : rows) {
        const LessonControlPolicy p = policyOf(r);
        // The rows share the same six checks, so a failure would not tell which row broke; the
        // trace adds its inputs. The state is cast to int to make it printable.
        SCOPED_TRACE(::testing::Message() << "state " << int(r.state) << " lesson " << r.hasLesson << " external "
                                          << r.external << " readOnly " << r.readOnly << " busy " << r.busy);
        EXPECT_EQ(p.allowsNewStart(), r.start);
        EXPECT_EQ(p.allowsContinue(), r.cont);
        EXPECT_EQ(p.allowsPause(), r.pause);
        EXPECT_EQ(p.allowsResume(), r.resume);
        EXPECT_EQ(p.allowsEnd(), r.end);
        EXPECT_EQ(p.allowsSwitchLesson(), r.switchLesson);
    }
}

TEST(ControlPolicy, BusyRefusesEveryRuleInEveryState) {
    for (State s : {State::idle, State::listening, State::paused})
        for (int bits = 0; bits < 8; ++bits) {
            // The three low bits of the counter become lesson, external and read-only, so 0 to 7
            // runs through every combination: 5 is a read-only lesson that is not external. With
            // three states that makes 24 busy policies.
            const LessonControlPolicy p{s, bool(bits & 1), bool(bits & 2), bool(bits & 4), true};
            // The rules are joined with "or", so a single one that allows its action fails the
            // check.
            EXPECT_FALSE(p.allowsNewStart() || p.allowsContinue() || p.allowsPause() || p.allowsResume() ||
                         p.allowsEnd() || p.allowsSwitchLesson());
        }
}

// Only idle looks at whether there is a lesson, to tell "not started" from "ended"; listening
// reads the same without one. Minutes run on past an hour instead of turning into hours: 4500
// seconds are 75:00. Fractions are cut, not rounded, so 59.9 stays 00:59. Negative, infinite and
// not-a-number readings show 00:00.
TEST(ControlPolicy, StatusTextNamesTheStateAndTheListeningTime) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        State state;
        bool hasLesson;
        double seconds;
        const char* text;
    } rows[] = {
        {State::idle, false, 0, "未开始 · 有效听课 00:00"},
        {State::idle, true, 4500, "已结束 · 有效听课 75:00"},
        {State::listening, true, 59.9, "正在听课 · 有效听课 00:59"},
        {State::listening, false, 3725, "正在听课 · 有效听课 62:05"},
        {State::paused, true, 95.6, "已暂停 · 有效听课 01:35"},
        {State::paused, true, 6000, "已暂停 · 有效听课 100:00"},
        {State::idle, true, -3, "已结束 · 有效听课 00:00"},
        {State::idle, true, std::nan(""), "已结束 · 有效听课 00:00"},
        {State::idle, true, inf, "已结束 · 有效听课 00:00"},
        {State::idle, true, -inf, "已结束 · 有效听课 00:00"},
    };
    for (const auto& r : rows) {
        // External, read-only and busy stay false here, since the rows vary only the state, the
        // lesson and the seconds.
        const LessonControlPolicy p{r.state, r.hasLesson, false, false, false};
        EXPECT_EQ(p.status(r.seconds), QString::fromUtf8(r.text)) << r.seconds;
    }
    // A huge reading is clamped, never cast out of range.
    EXPECT_EQ(lessonTimestamp(1e300), lessonTimestamp(std::ldexp(1.0, 62)));
    // 2 to the power of 62 leaves 4 when divided by 60, so the clamped reading must end in four
    // seconds. This pins the limit itself, which comparing two clamped values alone would not.
    EXPECT_TRUE(lessonTimestamp(1e300).endsWith(QStringLiteral(":04")));
}

TEST(MainViewLayout, StripsFollowTheSessionAndThePlayback) {
    using MainViewLayout::subtitleStrip;
    using Strip = MainViewLayout::SubtitleStrip;
    // The mark strip stays during a pause and goes only when the session is idle.
    EXPECT_FALSE(MainViewLayout::showsMarkStrip(State::idle));
    EXPECT_TRUE(MainViewLayout::showsMarkStrip(State::listening));
    EXPECT_TRUE(MainViewLayout::showsMarkStrip(State::paused));

    // Live subtitles take 4.2 times the font size, 109.2 at size 26. The expected value is written
    // as the same product so that both sides round alike.
    EXPECT_EQ(subtitleStrip(State::listening, false, false, 26), (Strip{false, 26 * 4.2}));
    EXPECT_EQ(subtitleStrip(State::idle, false, false, 26), std::nullopt);
    EXPECT_EQ(subtitleStrip(State::paused, false, false, 26), std::nullopt);
    EXPECT_EQ(subtitleStrip(State::paused, true, true, 26), std::nullopt); // a paused playback
    // A running playback brings its strip whether the session is paused or idle, marked by the
    // true flag. Its height follows the font size differently from the live strip: 48 at 26, 56 at
    // 40.
    EXPECT_EQ(subtitleStrip(State::paused, true, false, 26), (Strip{true, 48}));
    EXPECT_EQ(subtitleStrip(State::idle, true, false, 40), (Strip{true, 56}));
    // A stored size that is not a number lays out at the default size.
    EXPECT_EQ(subtitleStrip(State::listening, false, false, std::nan("")), (Strip{false, 26 * 4.2}));
    // The size is capped at 400 before the multiplication, so even a stored 1e308 gives a finite
    // height of 1680.
    EXPECT_EQ(subtitleStrip(State::listening, false, false, 1e308)->height, 400 * 4.2);

    // The shown size is cut to a whole number, not rounded: 26.9 reads 26.
    EXPECT_EQ(MainViewLayout::fontSizeText(26.9), QStringLiteral("26"));
    EXPECT_EQ(MainViewLayout::fontSizeText(std::nan("")), QStringLiteral("26"));
    // Only a non-empty text is required here; the exact number is left open.
    EXPECT_FALSE(MainViewLayout::fontSizeText(1e300).isEmpty());
}

TEST(MainViewLayout, StatusBarTexts) {
    EXPECT_EQ(MainViewLayout::countsText(12, 3), QStringLiteral("· 12 句 / 3 卡"));
    // Zero counts are still written out rather than hidden.
    EXPECT_EQ(MainViewLayout::countsText(0, 0), QStringLiteral("· 0 句 / 0 卡"));
    EXPECT_EQ(MainViewLayout::missingKeyNote(QString()).text(), QStringLiteral("· 未填 API Key，卡片不整理"));
    // Any non-empty key removes the note; whether the key works plays no part.
    EXPECT_TRUE(MainViewLayout::missingKeyNote(QStringLiteral("k")).isEmpty());
}

// While a session runs, the recogniser's name decides: a capsule, green for Whisper and orange for
// another name or none. Otherwise the Whisper state decides and the badge carries the model's
// name. The download button for a missing or idle model appears only when Whisper is preferred.
TEST(MainViewLayout, EngineBadgeShowsTheRecogniserOrTheWhisperModel) {
    using Badge = MainViewLayout::EngineBadge;
    using WS = WhisperEngine::State;
    const struct {
        bool running;
        const char* name;
        WS whisper;
        bool preferWhisper;
        Badge::Kind kind;
        Badge::Tint tint;
        Badge::Button button;
        const char* text;
    } rows[] = {
        {true, "Whisper", WS::ready(), true, Badge::Kind::capsule, Badge::Tint::green, Badge::Button::none, "Whisper"},
        {true, "系统识别", WS::ready(), true, Badge::Kind::capsule, Badge::Tint::orange, Badge::Button::none, "系统识别"},
        {true, "", WS::ready(), true, Badge::Kind::capsule, Badge::Tint::orange, Badge::Button::none, ""}, // paused
        {false, "", WS::downloading(0.4), true, Badge::Kind::progress, Badge::Tint::secondary, Badge::Button::none, "模型"},
        {false, "", WS::failed(QStringLiteral("坏了")), true, Badge::Kind::failed, Badge::Tint::orange, Badge::Button::retry, "模型"},
        {false, "", WS::missing(), true, Badge::Kind::status, Badge::Tint::secondary, Badge::Button::download, "模型"},
        {false, "", WS::idle(), true, Badge::Kind::status, Badge::Tint::secondary, Badge::Button::download, "模型"},
        {false, "", WS::missing(), false, Badge::Kind::status, Badge::Tint::secondary, Badge::Button::none, "模型"},
        {false, "", WS::loading(), true, Badge::Kind::status, Badge::Tint::secondary, Badge::Button::none, "模型"},
        {false, "", WS::ready(), true, Badge::Kind::status, Badge::Tint::secondary, Badge::Button::none, "模型"},
    };
    for (const auto& r : rows) {
        // The help and model texts are fixed marker words, so the checks below can tell which
        // argument ended up in which field.
        const Badge b = MainViewLayout::engineBadge(r.running, QString::fromUtf8(r.name), QStringLiteral("识别说明"),
                                                    r.whisper, QStringLiteral("模型"), r.preferWhisper);
        SCOPED_TRACE(r.whisper.label().toStdString());
        EXPECT_EQ(b.kind, r.kind);
        EXPECT_EQ(b.tint, r.tint);
        EXPECT_EQ(b.button, r.button);
        EXPECT_EQ(b.text, QString::fromUtf8(r.text));
        // The recogniser's explanation belongs to a running session; without one the help must be
        // empty, even after a failed download.
        EXPECT_EQ(b.help, r.running ? QStringLiteral("识别说明") : QString());
    }
    // The fraction is held between 0 and 1 so that a progress bar can use it directly: 0.4 passes
    // through, 7 becomes 1, and not-a-number becomes 0.
    EXPECT_EQ(MainViewLayout::engineBadge(false, {}, {}, WS::downloading(0.4), {}, true).fraction, 0.4);
    EXPECT_EQ(MainViewLayout::engineBadge(false, {}, {}, WS::downloading(std::nan("")), {}, true).fraction, 0);
    EXPECT_EQ(MainViewLayout::engineBadge(false, {}, {}, WS::downloading(7), {}, true).fraction, 1);
}

TEST(MainViewLayout, TheSystemRecogniserStandingInForAFailedWhisperSaysWhyAndHowToRetry) {
    using WS = WhisperEngine::State;
    // The failure carries two texts, a message for the user and the library's detail; only the
    // first may reach the help.
    const WS failed = WS::failed(QStringLiteral("模型下载失败：无法连接模型服务器（huggingface.co），请检查网络后重试"),
                                 QStringLiteral("Host huggingface.co not found"));
    const QString info = QStringLiteral("en-US 本地，本机无 en-GB 本地资源");
    const QString help = MainViewLayout::engineBadge(true, QStringLiteral("系统识别"), info, failed, {}, true).help;
    // The help is built in three parts: the reason, with the failure message set into a sentence
    // and closed by a full stop, then the ways to retry, then the recogniser's usual explanation
    // unchanged at the end.
    EXPECT_EQ(help, QStringLiteral("正在用系统识别，因为 Whisper 模型下载失败：无法连接模型服务器（huggingface.co），请检查网络后重试。\n"
                                   "重试：在「更多 › 设置…」的识别引擎里点「重试」，或下课后点状态栏的「重试」；"
                                   "模型准备好后自动换回 Whisper。\n") + info);
    EXPECT_FALSE(help.contains(QStringLiteral("not found"))) << "the library's words stay out";

    // Paused (no recogniser runs) and a recogniser chosen without a failure keep the plain help.
    EXPECT_EQ(MainViewLayout::engineBadge(true, QString(), info, failed, {}, true).help, info);
    EXPECT_EQ(MainViewLayout::engineBadge(true, QStringLiteral("系统识别"), info, WS::missing(), {}, false).help, info);
}
