#pragma once
// The symbols of the lesson controls and mark buttons, painted at whatever size they are shown.
#include <QColor>
#include <QIcon>

namespace pelmor::ControlSymbols {

enum class Symbol {
    mic,              // mic.fill
    speaker,          // speaker.wave.2.fill
    pause,            // pause.fill / pause.circle
    play,             // play.fill / play.circle
    stop,             // stop.fill / stop.circle.fill
    questionCircle,   // questionmark.circle.fill
    star,             // star.fill
};

QIcon icon(Symbol symbol, const QColor& color);

} // namespace pelmor::ControlSymbols
