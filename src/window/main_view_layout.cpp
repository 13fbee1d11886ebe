/*
 * Turns lesson, playback and recogniser state into small values that say what a main window shows
 * and how high. Nothing is kept between calls: a result depends on its arguments, and for the
 * organise-all button on the model read at that moment, so callers ask again after a change.
 * Stored font sizes may be out of range or not finite, and are made usable here before a height is
 * derived from them.
 */
#include "window/main_view_layout.h"

#include "records/numbers.h"

#include <algorithm>
#include <cmath>

namespace pelmor::MainViewLayout {

double usableFontSize(double stored) {
    if (!std::isfinite(stored)) return defaultFontSize;
    // The finite check has to come first: std::clamp hands a NaN straight back.
    return std::clamp(stored, 1.0, 400.0);
}

QString fontSizeText(double stored) {
    // Unlike the layout size, the text is not held to 1 … 400: a stored 1000 reads "1000" while
    // the strips are sized for 400. 26.9 reads "26".
    const double value = std::isfinite(stored) ? stored : defaultFontSize;
    return QString::asprintf("%lld", (long long)clampToInt64(std::trunc(value), -(std::int64_t(1) << 62),
                                                             std::int64_t(1) << 62));
}

bool showsMarkStrip(State state) { return state == State::listening || state == State::paused; }

std::optional<SubtitleStrip> subtitleStrip(State state, bool playing, bool playbackPaused, double fontSize) {
    const bool listening = state == State::listening;
    // Listening wins over playback. A paused session with a running playback still gets a strip,
    // the compact one.
    if (!listening && !(playing && !playbackPaused)) return std::nullopt;
    const double size = usableFontSize(fontSize);
    SubtitleStrip strip;
    strip.compact = !listening;
    // At size 26 the listening strip is 109.2 high; the compact one would be 36.4 and is raised to
    // 48. Above about 34.3 the font decides again: 40 gives 56.
    strip.height = listening ? size * 4.2 : std::max(size * 1.4, 48.0);
    return strip;
}

QString countsText(int sentences, int cards) {
    return QStringLiteral("· %1 句 / %2 卡").arg(sentences).arg(cards);
}

StatusMessage missingKeyNote(const QString& apiKey) {
    // What the missing key costs is a detail: a bar short of room keeps "· 未填 API Key".
    if (!apiKey.isEmpty()) return {};
    return StatusMessage(QStringLiteral("· 未填 API Key")).detail(QStringLiteral("卡片不整理"), QStringLiteral("，"));
}

bool saysMissingKey(const StatusMessage& message) {
    using Part = StatusMessage::Part;
    return std::any_of(message.pieces().begin(), message.pieces().end(), [](const StatusMessage::Piece& p) {
        // A mention in another part, such as a detail, does not count. The match is
        // case-sensitive.
        return (p.part == Part::happened || p.part == Part::reason) && p.text.contains(QLatin1String("API Key"));
    });
}

OrganizeAll organizeAll(const LessonModel& model, bool busy) {
    OrganizeAll o;
    const auto& cards = model.canvas().cards;
    o.shown = std::any_of(cards.begin(), cards.end(), [](const NoteCard& c) { return c.isRaw; });
    // Starting from `shown` keeps the button from ever being enabled while hidden.
    o.enabled = o.shown && !model.running() && !model.readOnly() && !busy && model.organizing().isEmpty();
    return o;
}

EngineBadge engineBadge(bool running, const QString& engineName, const QString& recognizerInfo,
                        const WhisperEngine::State& whisper, const QString& whisperStatus, bool preferWhisper) {
    EngineBadge b;
    // A session hides the Whisper engine's own status: this branch returns before the switch
    // below, and a failure surfaces in the help alone.
    if (running) {
        b.text = engineName;
        b.help = recognizerInfo;
        b.kind = EngineBadge::Kind::capsule;
        b.tint = engineName == QLatin1String("Whisper") ? EngineBadge::Tint::green : EngineBadge::Tint::orange;
        // Standing in for a Whisper that failed: why, and the way back, before the recogniser's details.
        if (!engineName.isEmpty() && engineName != QLatin1String("Whisper") && whisper.kind == WhisperEngine::State::Kind::failed) {
            // The sentence built below adds its own full stop, so those ending the message are
            // dropped first; otherwise two would stand in a row.
            QString why = whisper.message;
            while (why.endsWith(QStringLiteral("。"))) why.chop(1);
            b.help = QStringLiteral("正在用系统识别，因为 Whisper ") + why + QStringLiteral("。\n") +
                     QStringLiteral("重试：在「更多 › 设置…」的识别引擎里点「重试」，或下课后点状态栏的「重试」；"
                                    "模型准备好后自动换回 Whisper。");
            if (!recognizerInfo.isEmpty()) b.help += QLatin1Char('\n') + recognizerInfo;
        }
        return b;
    }
    using Kind = WhisperEngine::State::Kind;
    b.text = whisperStatus;
    switch (whisper.kind) {
    case Kind::downloading:
        b.kind = EngineBadge::Kind::progress;
        // A fraction of 1.2 fills the bar and -0.1 leaves it empty; NaN needs its own test because
        // clamping would let it through.
        b.fraction = std::isfinite(whisper.fraction) ? std::clamp(whisper.fraction, 0.0, 1.0) : 0.0;
        break;
    case Kind::failed:
        b.kind = EngineBadge::Kind::failed;
        b.tint = EngineBadge::Tint::orange;
        b.button = EngineBadge::Button::retry;
        break;
    case Kind::idle:
    case Kind::missing:
        // Without the preference for Whisper the badge stays a plain status text and offers no
        // download.
        if (preferWhisper) b.button = EngineBadge::Button::download;
        break;
    case Kind::loading:
    case Kind::ready:
        break;
    }
    return b;
}

} // namespace pelmor::MainViewLayout
