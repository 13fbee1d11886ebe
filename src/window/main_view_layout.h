#pragma once
// What a main window shows where, decided from the lesson's state alone: the strips under the
// toolbar with their heights, the pieces of the status bar and the engine badge. Pure functions,
// so the widgets only draw what these say.
#include "recognition/whisper_engine.h"
#include "session/lesson_model.h"

#include <QString>

#include <optional>

namespace pelmor::MainViewLayout {

using State = LessonModel::SessionState;

// ---- subtitle font size ("subtitleFontSize", 26 when absent; the slider writes 16 … 48)
constexpr double defaultFontSize = 26;
constexpr double minimumFontSize = 16;
constexpr double maximumFontSize = 48;
// The size the layout works with: a value that is not finite is the default, and any other is
// kept inside 1 … 400 so that no size derived from it overflows a pixel count.
double usableFontSize(double stored);
// The slider's size text: the stored value truncated toward zero ("%lld"); not finite reads as 26.
QString fontSizeText(double stored);

// ---- strips under the toolbar
// The compact mark strip: while a session exists, listening or paused.
bool showsMarkStrip(State state);
struct SubtitleStrip {
    bool compact = false; // English and Chinese side by side
    double height = 0;
    bool operator==(const SubtitleStrip&) const = default;
};
// Present while listening, or while a playback plays and is not paused; compact unless listening;
// fontSize × 4.2 high while listening, else the larger of fontSize × 1.4 and 48.
std::optional<SubtitleStrip> subtitleStrip(State state, bool playing, bool playbackPaused, double fontSize);

// ---- status bar
// "· 12 句 / 3 卡".
QString countsText(int sentences, int cards);
// "· 未填 API Key，卡片不整理" without a key; empty with one.
StatusMessage missingKeyNote(const QString& apiKey);
// Whether what happened or why in the lesson's message is the missing key ("总结和复习题未生成：未填写
// Claude API Key", "已生成原文卡 1（未填 API Key，未整理）"): the note beside it would only repeat it.
bool saysMissingKey(const StatusMessage& message);
// The organise-all button: shown from the first raw card; enabled unless a session exists, the
// lesson is read-only, the window is busy or a card is being organised.
struct OrganizeAll {
    bool shown = false;
    bool enabled = false;
    bool operator==(const OrganizeAll&) const = default;
};
OrganizeAll organizeAll(const LessonModel& model, bool busy);

// The recogniser element of the status bar.
struct EngineBadge {
    enum class Kind {
        capsule,     // the running recogniser's name on a tinted capsule
        progress,    // the model downloading: a bar of `fraction`, then the status text
        failed,      // the status text in orange, cut in the middle, then "重试"
        status,      // the status text in the secondary colour
    };
    enum class Tint { secondary, orange, green };
    enum class Button { none, retry, download };

    Kind kind = Kind::status;
    QString text;                  // the recogniser name or the Whisper engine's status text
    QString help;                  // the recogniser description while a session exists
    Tint tint = Tint::secondary;   // the capsule's fill, or the text colour
    double fraction = 0;           // progress, clamped to 0 … 1 (not finite: 0)
    Button button = Button::none;  // "重试" or "下载模型": both prepare the Whisper engine
    bool operator==(const EngineBadge&) const = default;
};
// While a session exists: the recogniser's name (green capsule for "Whisper", orange otherwise;
// while paused the name is empty, on an orange capsule), its help saying why the system recogniser
// runs when Whisper failed. Otherwise the Whisper engine's state.
EngineBadge engineBadge(bool running, const QString& engineName, const QString& recognizerInfo,
                        const WhisperEngine::State& whisper, const QString& whisperStatus, bool preferWhisper);

} // namespace pelmor::MainViewLayout
