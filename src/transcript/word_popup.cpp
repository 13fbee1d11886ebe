#include "transcript/word_popup.h"

#include "window/window_style.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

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

} // namespace

WordPopup::WordPopup(const TranscriptWordRequest& request, QWidget* content, QWidget* parent)
    : QFrame(parent, Qt::Popup), request_(request) {
    setObjectName(QStringLiteral("word-popover"));
    setAccessibleName(QStringLiteral("查词：") + request.word);
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    if (content) {
        // The content keeps its own padding; the popup's frame is its only one (not a panel in a panel).
        layout->setContentsMargins(0, 0, 0, 0);
        if (auto* frame = qobject_cast<QFrame*>(content)) frame->setFrameShape(QFrame::NoFrame);
        content->setParent(this);
        layout->addWidget(content);
    } else {
        QLabel* word = plainLabel(request.word, this);
        word->setFont(WindowStyle::title2(font()));
        layout->addWidget(word);
        layout->addWidget(plainLabel(request.chunk.en, this));
        if (!request.chunk.zh.isEmpty()) {
            QLabel* zh = plainLabel(request.chunk.zh, this);
            WindowStyle::setTextColor(zh, WindowStyle::secondary(palette()));
            layout->addWidget(zh);
        }
        setFixedWidth(320);
    }
}

void WordPopup::showBeside(const QRect& globalRect) {
    anchor_ = globalRect;
    adjustSize();
    place();
    show();
}

void WordPopup::place() {
    const QRect& word = *anchor_;
    QPoint at(word.left(), word.bottom() + 4);
    if (const QScreen* screen = QGuiApplication::screenAt(word.center())) {
        QRect avail = screen->availableGeometry();
        // Inside the window the word is in, where it fits: a popover hanging past the window's edge
        // reads as belonging to whatever lies beside it.
        if (const QWidget* host = parentWidget() ? parentWidget()->window() : nullptr) {
            const QRect window = host->geometry() & avail;
            if (window.width() >= width()) {
                avail.setLeft(window.left());
                avail.setRight(window.right());
            }
        }
        if (at.y() + height() > avail.bottom()) at.setY(word.top() - height() - 4);
        at.setX(std::clamp(at.x(), avail.left(), std::max(avail.left(), avail.right() - width())));
    }
    // The contents at `at`, whatever frame the platform may draw around a popup.
    if (geometry().topLeft() != at) setGeometry(QRect(at, size()));
}

void WordPopup::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    // The answer of a lookup makes the popover taller: one above its word would grow over it.
    if (anchor_ && isVisible()) place();
}

void WordPopup::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    Q_EMIT closed();
}

} // namespace pelmor
