/*
 * Shows the player's skip notice as a tinted strip with an icon, up to two lines of text and a
 * close button. The player owns the notice: the button only asks it to dismiss, and the strip
 * hides when skipNoticeChanged leads to refresh(). The text is cut to the label's width, so it is
 * fitted again after each change of notice or size.
 */
#include "app/windows/playback_skip_notice.h"

#include "app/windows/elided_text.h"
#include "window/window_style.h"
#include "audio/playback.h"
#include "window/plain_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

namespace pelmor {

namespace {
constexpr int kNoticeLines = 2;
} // namespace

PlaybackSkipNotice::PlaybackSkipNotice(Playback& playback, QWidget* parent) : QWidget(parent), playback_(playback) {
    setObjectName(QStringLiteral("playback-skip-notice"));
    setAccessibleName(QStringLiteral("playback-skip-notice"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 5, 10, 5);
    row->setSpacing(8);

    const QFont caption = WindowStyle::caption(font());
    // The icon is as tall as one line of the caption font, so it scales with the text.
    const int side = QFontMetrics(caption).height();
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("playback-skip-notice-icon"));
    icon->setPixmap(WindowStyle::symbol(WindowStyle::Symbol::warningTriangle, WindowStyle::orange())
                        .pixmap(QSize(side, side), devicePixelRatioF()));
    row->addWidget(icon, 0, Qt::AlignVCenter);

    text_ = plainLabel(QString(), this);
    text_->setObjectName(QStringLiteral("playback-skip-notice-text"));
    text_->setFont(caption);
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The label's own text must not dictate the strip's width, because the text is cut to fit the
    // width it gets.
    text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(text_, 1, Qt::AlignVCenter);

    close_ = new QToolButton(this);
    close_->setObjectName(QStringLiteral("playback-skip-notice-close"));
    close_->setAutoRaise(true); // borderless
    close_->setIcon(WindowStyle::symbol(WindowStyle::Symbol::xmark, palette().color(QPalette::WindowText)));
    close_->setToolTip(QStringLiteral("知道了"));
    close_->setAccessibleName(QStringLiteral("关闭缺段提示"));
    row->addWidget(close_, 0, Qt::AlignVCenter);

    // The player keeps the list of announced stretches; dismissing empties it along with the notice,
    // and every window's strip follows the player.
    connect(close_, &QToolButton::clicked, this, [this] { playback_.dismissSkipNotice(); });
    connect(&playback_, &Playback::skipNoticeChanged, this, &PlaybackSkipNotice::refresh);
    // Picks up a notice that was already standing before this strip was made.
    refresh();
}

void PlaybackSkipNotice::refresh() {
    const auto& notice = playback_.skipNotice();
    // Keeps the uncut text, so that a wider strip can later show more of it.
    notice_ = notice.value_or(QString());
    setVisible(notice.has_value());
    fitText();
}

void PlaybackSkipNotice::fitText() {
    // At most two lines; the rest of a long notice is cut off after the second.
    const int width = text_->width() > 0 ? text_->width() : qMax(1, this->width() - 80);
    const Elision e = elideLines(notice_, text_->font(), width, kNoticeLines, Qt::ElideRight);
    // This also runs on each resize, so the label is left alone when the cut text stays the same.
    if (text_->text() != e.shown) text_->setText(e.shown);
    // The full notice stays readable as a tooltip, set only when something was cut.
    text_->setToolTip(e.elided ? plainToolTip(notice_) : QString());
}

void PlaybackSkipNotice::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitText();
}

void PlaybackSkipNotice::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QColor fill = WindowStyle::orange();
    // The low opacity lets the background show through, so the strip is a tint rather than solid
    // orange.
    fill.setAlphaF(0.18);
    p.fillRect(rect(), fill);
}

} // namespace pelmor
