/*
 * Turns a note point and the student's marks into the short texts and the colour shown with the
 * point. The functions are plain calculations on their arguments and keep no state. provenance()
 * writes its times with timestamp().
 */
#include "canvas_point_style.h"

#include <QHash>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace pelmor::CanvasPointStyle {

QString badges(const std::vector<AudioSpan>& spans, const std::vector<LessonMark>& marks) {
    if (spans.empty()) return {};
    QHash<QUuid, const LessonMark*> latest;
    // A later record with the same id replaces the earlier one, and deletion is tested only
    // afterwards, so a mark whose last record is deleted stays gone although an older record is
    // still listed.
    for (const LessonMark& m : marks) latest.insert(m.id, &m);
    bool confused = false;
    bool emphasis = false;
    for (const LessonMark* m : std::as_const(latest)) {
        if (m->deleted) continue;
        // The window reaches from backSec before the mark, but not below 0, up to the mark, ends
        // included: a mark at 100 with backSec 20 covers 80 to 100 and meets a span of 60 to 80,
        // but not one starting at 101.
        const double from = std::max(m->atSec - m->backSec, 0.0);
        const bool meets = std::any_of(spans.begin(), spans.end(), [&](const AudioSpan& s) {
            return s.startSec <= m->atSec && s.endSec >= from;
        });
        if (!meets) continue;
        (m->kind == LessonMark::Kind::confused ? confused : emphasis) = true;
    }
    QStringList parts;
    if (confused) parts << QStringLiteral("🔴 没听懂");
    if (emphasis) parts << QStringLiteral("⭐ 老师强调");
    return parts.join(QStringLiteral("  "));
}

QString label(const NotePoint& point) {
    QString text;
    switch (point.source) {
    case NoteSource::teacher: text = QStringLiteral("老师原话"); break;
    case NoteSource::ai: text = QStringLiteral("AI 总结"); break;
    case NoteSource::mine: text = QStringLiteral("我的批注"); break;
    }
    if (point.edited) text += QStringLiteral(" · 已编辑");
    return text;
}

QColor ink(const NotePoint& point) {
    return point.source == NoteSource::mine ? QColor::fromRgbF(0.12f, 0.37f, 0.57f) : QColor::fromRgbF(0.13f, 0.18f, 0.23f);
}

QString timestamp(double seconds) {
    // The upper bound keeps the cast to a 64-bit integer in range. 3725.9 becomes 3725 whole
    // seconds and reads 62:05.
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
    // The times are those of the first span in list order: two exact spans, the first from 65 to
    // 70.4, read "01:05–01:10 · 2 段".
    const AudioSpan& first = point.spans.front();
    out += timestamp(first.startSec) + QStringLiteral("–") + timestamp(first.endSec);
    if (point.spans.size() >= 2) out += QStringLiteral(" · ") + QString::number(point.spans.size()) + QStringLiteral(" 段");
    return out;
}

} // namespace pelmor::CanvasPointStyle
