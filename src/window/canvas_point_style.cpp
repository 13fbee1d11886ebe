#include "canvas_point_style.h"

#include <cmath>
#include <cstdint>

namespace pelmor::CanvasPointStyle {

QString timestamp(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= std::ldexp(1.0, 62)) return QStringLiteral("--:--");
    const auto whole = std::int64_t(seconds); // -0.0 and small values truncate to 0
    return QStringLiteral("%1:%2").arg(whole / 60, 2, 10, QLatin1Char('0')).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

QString provenance(const NotePoint& point) {
    if (point.spans.empty()) return QStringLiteral("无原声");
    QString out;
    for (const AudioSpan& s : point.spans)
        if (s.precision == AudioSpan::Precision::cardRange) {
            out = QStringLiteral("大致位置 · ");
            break;
        }
    const AudioSpan& first = point.spans.front();
    out += timestamp(first.startSec) + QStringLiteral("–") + timestamp(first.endSec);
    if (point.spans.size() >= 2) out += QStringLiteral(" · ") + QString::number(point.spans.size()) + QStringLiteral(" 段");
    return out;
}

} // namespace pelmor::CanvasPointStyle
