/*
 * Paints link curves on a transparent layer. setSource() stores a callback, and segments() asks it
 * for fresh inputs and passes them to LinkCurves, so paintEvent() draws from the state at that
 * moment. The owner must call update() when the inputs change without a new source.
 */
#include "transcript/link_overlay.h"

#include <QPainter>
#include <QPainterPath>

namespace pelmor {

LinkOverlay::LinkOverlay(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("link-overlay"));
    // Clicks and wheel turns go through to the widgets below, which this layer covers.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
}

void LinkOverlay::setSource(std::function<std::optional<Inputs>()> source) {
    source_ = std::move(source);
    update();
}

std::vector<LinkCurves::Segment> LinkOverlay::segments() const {
    const std::optional<Inputs> in = source_ ? source_() : std::nullopt;
    if (!in) return {};
    return LinkCurves::segments(in->anchors, in->canvasOrigin, in->row, in->transcript, in->canvas, in->exact,
                                in->approximate);
}

void LinkOverlay::paintEvent(QPaintEvent*) {
    const std::vector<LinkCurves::Segment> segs = segments();
    if (segs.empty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = palette().color(QPalette::Highlight);
    for (const LinkCurves::Segment& s : segs) {
        p.save();
        QColor c = accent;
        c.setAlphaF(s.approximate ? 0.32f : 0.65f);
        QPen pen(c, s.approximate ? 1.0 : 1.5);
        // Dash lengths count in pen widths, so at width 1 this is 5 drawn and 4 left blank.
        if (s.approximate) pen.setDashPattern({5.0, 4.0});
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        const auto [c1, c2] = LinkCurves::controlPoints(s.from, s.to);
        QPainterPath path(s.from);
        path.cubicTo(c1, c2, s.to);
        p.drawPath(path);
        p.restore();
    }
}

} // namespace pelmor
