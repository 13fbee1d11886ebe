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

QString label(const NotePoint& point) {
    QString text = point.source == NoteSource::teacher ? QStringLiteral("老师原话")
                   : point.source == NoteSource::ai    ? QStringLiteral("AI 总结")
                                                       : QStringLiteral("我的批注");
    if (point.edited) text += QStringLiteral(" · 已编辑");
    return text;
}

QColor ink(const NotePoint& point) {
    return point.source == NoteSource::mine ? QColor::fromRgbF(0.12f, 0.37f, 0.57f) : QColor::fromRgbF(0.13f, 0.18f, 0.23f);
}

} // namespace pelmor::CanvasPointStyle
