/*
 * Draws the lesson's note cards as one plain column and answers geometry questions about them for
 * link code. No layout is stored: painting, anchors and link selection all derive card and point
 * rectangles from the model through the same functions, so they agree. Those rectangles are in
 * canvas units; the scene's offset and scale turn them into view pixels, and moving the view
 * repaints the widget and emits changed().
 */
#include "app/windows/canvas_stand_in.h"

#include "session/lesson_model.h"

#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>

namespace pelmor {

namespace {

constexpr double kCardWidth = 300, kPointHeight = 28, kHeader = 48, kGap = 40;

// A card with 3 points is 48 + 28 * 3 + 12 = 144 high.
double cardHeight(const NoteCard& card) { return kHeader + kPointHeight * double(card.points.size()) + 12; }

} // namespace

CanvasStandInScene::CanvasStandInScene(LessonModel& model, CanvasStandIn* view)
    : LinkCanvas(view), model_(model), view_(view) {
    connect(&model_, &LessonModel::canvasChanged, this, &LinkCanvas::changed);
}

QWidget* CanvasStandInScene::view() const { return view_; }

// Stacks the cards in model order until the id matches. After a first card with 3 points, the
// second starts at 40 + 144 + 40 = 224. An unknown id gives nullopt.
std::optional<QRectF> CanvasStandInScene::frame(const QUuid& cardID) const {
    const auto& cards = model_.canvas().cards;
    double y = kGap;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        if (cards[i].id == cardID) return QRectF(kGap, y, kCardWidth, cardHeight(cards[i]));
        y += cardHeight(cards[i]) + kGap;
    }
    return std::nullopt;
}

// Rectangles are relative to the card's top left corner, so callers add the card's position. Row 1
// starts at 48 + 28 = 76 and is 24 high, leaving 4 before the next row.
std::vector<std::pair<QUuid, QRectF>> CanvasStandInScene::pointFrames(const QUuid& cardID) const {
    std::vector<std::pair<QUuid, QRectF>> out;
    for (const NoteCard& card : model_.canvas().cards)
        if (card.id == cardID)
            for (std::size_t j = 0; j < card.points.size(); ++j)
                out.emplace_back(card.points[j].id, QRectF(12, kHeader + kPointHeight * double(j), kCardWidth - 24, kPointHeight - 4));
    return out;
}

std::vector<std::pair<QUuid, QRectF>> CanvasStandInScene::pointAnchors() const {
    std::vector<QUuid> ids;
    for (const NoteCard& card : model_.canvas().cards) ids.push_back(card.id);
    return LinkCurves::pointAnchors(
        ids, [this](const QUuid& id) { return frame(id); }, [this](const QUuid& id) { return pointFrames(id); },
        {offset_, scale_, QSizeF(view_->size())});
}

// The callbacks hold this scene's pointer and look the model up on each call, so they must not be
// called once the scene is gone.
LessonLinkSelection::CardGeometry CanvasStandInScene::geometry() const {
    return {[this](const QUuid& id) { return frame(id); },
            [this](const QUuid& card, const QUuid& point) -> std::optional<QRectF> {
                for (const auto& [id, r] : pointFrames(card))
                    if (id == point) return r;
                return std::nullopt;
            }};
}

void CanvasStandInScene::reveal(const QRectF& r) {
    // Zooms out when needed, never in; centres the rectangle, a tall one with its top 40 below the edge.
    const double W = view_->width(), H = view_->height();
    if (r.width() <= 0 || r.height() <= 0) return;
    // In an 800 x 600 view, a 300 x 960 rectangle gives min(704 / 300, 480 / 960) = 0.5. The 0.25
    // floor can leave a very tall one too high to fit, which the top-aligned case below handles.
    scale_ = std::min(std::max(std::min((W - 96) / r.width(), (H - 120) / r.height()), 0.25), scale_);
    const double x = W / 2 - r.center().x() * scale_;
    const double y = r.height() * scale_ <= H - 120 ? (H - 48) / 2 - r.center().y() * scale_ : 40 - r.top() * scale_;
    offset_ = QPointF(x, y);
    view_->update();
    Q_EMIT changed();
}

void CanvasStandInScene::pan(const QPointF& by) {
    offset_ += by;
    view_->update();
    Q_EMIT changed();
}

CanvasStandIn::CanvasStandIn(LessonModel& model, QWidget* parent)
    : QWidget(parent), model_(model), scene_(new CanvasStandInScene(model, this)) {
    setObjectName(QStringLiteral("canvas-area"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    connect(&model_, &LessonModel::canvasChanged, this, qOverload<>(&QWidget::update));
}

void CanvasStandIn::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Anchors depend on the view's size, so links must follow a resize even though no card moved.
    Q_EMIT scene_->changed();
}

void CanvasStandIn::wheelEvent(QWheelEvent* event) {
    // A usual wheel notch of 120 pans 60 view pixels, whatever the scale.
    scene_->pan(QPointF(event->angleDelta().x(), event->angleDelta().y()) / 2.0);
    event->accept();
}

void CanvasStandIn::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Translate comes before scale so that the offset stays in view pixels, as reveal() computes
    // it.
    p.translate(scene_->offset());
    p.scale(scene_->scale(), scene_->scale());
    const QColor text = palette().color(QPalette::Text);
    for (const NoteCard& card : model_.canvas().cards) {
        const std::optional<QRectF> f = scene_->frame(card.id);
        if (!f) continue;
        QPainterPath path;
        path.addRoundedRect(*f, 10, 10);
        p.fillPath(path, palette().color(QPalette::Window));
        p.setPen(QPen(text.lighter(300), 1));
        p.drawPath(path);
        p.setPen(text);
        QFont bold = font();
        bold.setBold(true);
        p.setFont(bold);
        const QString title = card.titleZh.isEmpty() ? card.titleEn : card.titleZh;
        p.drawText(f->adjusted(12, 12, -12, 0).toRect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                   card.isRaw ? QStringLiteral("原始片段") : title);
        // Drops the bold font, because fontMetrics() below measures the widget's own font when
        // eliding.
        p.setFont(font());
        for (const auto& [id, r] : scene_->pointFrames(card.id)) {
            const auto point = std::find_if(card.points.begin(), card.points.end(), [&](const NotePoint& pt) { return pt.id == id; });
            if (point == card.points.end()) continue;
            const QString line = point->zh.isEmpty() ? point->en : point->zh;
            p.drawText(r.translated(f->topLeft()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                       fontMetrics().elidedText(line, Qt::ElideRight, int(r.width())));
        }
    }
}

} // namespace pelmor
