#include "transcript/word_popup.h"

#include "window/window_style.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace pelmor {

namespace {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

constexpr int wordGap = 4; // between the word and the popup

} // namespace

WordPopup::WordPopup(const TranscriptWordRequest& request, QWidget* content, QWidget* parent)
    : QFrame(parent, Qt::Popup), request_(request) {
    setObjectName(QStringLiteral("word-popover"));
    setAccessibleName(QStringLiteral("查词：") + request.word);
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("word-popover-scroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    layout->addWidget(scroll_);
    if (content) {
        // The content keeps its own padding; the popup's frame is its only one (not a panel in a panel).
        if (auto* frame = qobject_cast<QFrame*>(content)) frame->setFrameShape(QFrame::NoFrame);
        body_ = content;
    } else {
        body_ = new QWidget;
        auto* column = new QVBoxLayout(body_);
        column->setContentsMargins(12, 12, 12, 12);
        QLabel* word = plainLabel(request.word, body_);
        word->setFont(WindowStyle::title2(font()));
        column->addWidget(word);
        column->addWidget(plainLabel(request.chunk.en, body_));
        if (!request.chunk.zh.isEmpty()) {
            QLabel* zh = plainLabel(request.chunk.zh, body_);
            WindowStyle::setTextColor(zh, WindowStyle::secondary(palette()));
            column->addWidget(zh);
        }
        body_->setFixedWidth(320);
    }
    scroll_->setWidget(body_);
    // The lookup's answer makes the content taller: the popup follows it, on the same side of its word.
    // The content's new size reaches the area's viewport as a layout request.
    scroll_->viewport()->installEventFilter(this);
    body_->installEventFilter(this);
}

void WordPopup::showBeside(const QRect& globalRect) {
    anchor_ = globalRect;
    place();
    show();
    place(); // the platform's frame around the popup is known once it has a window
}

bool WordPopup::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == body_ || watched == scroll_->viewport()) && event->type() == QEvent::LayoutRequest && anchor_)
        QTimer::singleShot(0, this, [this] { place(); });
    return QFrame::eventFilter(watched, event);
}

void WordPopup::place() {
    if (!anchor_ || placing_) return;
    placing_ = true;
    const QRect& word = *anchor_;
    const int frame = 2 * frameWidth();
    const int bodyWidth = body_->minimumWidth() > 0 && body_->minimumWidth() == body_->maximumWidth()
                              ? body_->minimumWidth()
                              : std::max(body_->sizeHint().width(), body_->minimumWidth());
    const int bodyHeight = body_->hasHeightForWidth() ? body_->heightForWidth(bodyWidth) : body_->sizeHint().height();
    const int whole = std::max({bodyHeight, body_->minimumSizeHint().height(), body_->minimumHeight()}) + frame;
    int height = whole;
    QPoint at(word.left(), word.bottom() + wordGap);
    // The word's screen; a word past every screen's edge (a window larger than its screen) is placed by
    // the screen of the window it is in.
    const QScreen* screen = QGuiApplication::screenAt(word.center());
    if (!screen && parentWidget()) screen = parentWidget()->screen();
    if (screen) {
        QRect avail = screen->availableGeometry();
        if (const QWindow* handle = windowHandle()) avail = avail.marginsRemoved(handle->frameMargins());
        // Inside the window the word is in, where it fits: a popover hanging past the window's edge
        // reads as belonging to whatever lies beside it.
        const int widest = bodyWidth + frame + style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll_);
        if (const QWidget* host = parentWidget() ? parentWidget()->window() : nullptr) {
            const QRect window = host->geometry() & avail;
            if (window.width() >= widest) {
                avail.setLeft(window.left());
                avail.setRight(window.right());
            }
        }
        const int roomBelow = avail.bottom() + 1 - (word.bottom() + wordGap);
        const int roomAbove = word.top() - wordGap - avail.top();
        const int plainWidth = bodyWidth + frame;
        const int roomRight = avail.right() + 1 - (word.right() + 1 + wordGap);
        const int roomLeft = word.left() - wordGap - avail.left();
        int width = plainWidth;
        if (whole <= roomBelow) {
            at = QPoint(word.left(), word.bottom() + wordGap);
        } else if (whole <= roomAbove) {
            at = QPoint(word.left(), word.top() - wordGap - whole);
        } else if (whole <= avail.height() && std::max(roomRight, roomLeft) >= plainWidth) {
            // Whole on neither side above or below (a word in the middle of a screen of 600 points): beside
            // the word, level with it as far as the screen lets it, every button in sight.
            at.setX(roomRight >= plainWidth ? word.right() + 1 + wordGap : word.left() - wordGap - plainWidth);
            at.setY(std::clamp(word.center().y() - whole / 2, avail.top(), avail.bottom() + 1 - whole));
        } else if (whole <= avail.height()) {
            // Nowhere beside it: whole on the screen, over the word as little as it must be.
            at.setY(roomBelow >= roomAbove ? avail.bottom() + 1 - whole : avail.top());
        } else {
            // Taller than the screen: as tall as the screen, its content scrolling.
            height = avail.height();
            at.setY(avail.top());
            width = widest;
        }
        // On the screen also for a word past its edge (in a window larger than the screen).
        at.setX(std::clamp(at.x(), avail.left(), std::max(avail.left(), avail.right() + 1 - width)));
        at.setY(std::clamp(at.y(), avail.top(), std::max(avail.top(), avail.bottom() + 1 - height)));
        const QRect target(at, QSize(width, height));
        // The contents at `at`, whatever frame the platform may draw around a popup.
        if (geometry() != target) setGeometry(target);
    } else {
        const QRect target(at, QSize(bodyWidth + frame, whole));
        if (geometry() != target) setGeometry(target);
    }
    placing_ = false;
}

void WordPopup::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    Q_EMIT closed();
}

} // namespace pelmor
