/*
 * Shows playback controls while something plays and keeps them in step with the player. A change
 * of the playing state queues sync(), which builds or removes the bar; other playback changes run
 * refresh(), which rewrites icon, rate, time and slider from the current state. Toggle, rate and
 * stop act on the player directly, while the skip buttons and the slider go through seek() to the
 * model. The child pointers are set in build() and cleared in sync() together with bar_, so a
 * non-null bar_ vouches for them all.
 */
#include "window/lesson_mini_player.h"

#include "records/numbers.h"
#include "window/playback_seek_slider.h"
#include "window/plain_text.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QToolButton>
#include <cmath>

namespace pelmor {

namespace {

QToolButton* button(QWidget* parent, const QString& id, QStyle::StandardPixmap icon, const QString& label,
                    const QString& help, bool framed) {
    auto* b = new QToolButton(parent);
    b->setObjectName(id);
    b->setAutoRaise(true); // borderless
    b->setIcon(parent->style()->standardIcon(icon));
    b->setAccessibleName(label);
    if (!help.isEmpty()) b->setToolTip(help);
    if (framed) b->setFixedSize(24, 24);
    // Clicking a button leaves the keyboard focus where it was.
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

} // namespace

LessonMiniPlayer::LessonMiniPlayer(PlaybackEntries& model, Playback& playback, QWidget* parent)
    : QWidget(parent), model_(model), playback_(playback) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The bar comes and goes with the playback. A restart (stop, then start, as every seek does)
    // keeps it: the change is applied once control is back in the event loop, never from inside
    // one of the bar's own handlers.
    connect(&playback_, &Playback::isPlayingChanged, this, [this] {
        // Further changes before the event loop turns share the one queued sync(), which reads the
        // state as it is by then.
        if (syncQueued_) return;
        syncQueued_ = true;
        QMetaObject::invokeMethod(this, [this] { sync(); }, Qt::QueuedConnection);
    });
    connect(&playback_, &Playback::changed, this, [this] {
        // Because sync() runs late, a fresh start has no bar yet and a fresh stop still has the
        // old one; both are passed over here.
        if (bar_ && playback_.isPlaying()) refresh();
    });
    // Covers playback that was already running before the signals were connected.
    sync();
}

QString LessonMiniPlayer::timestamp(double seconds) {
    // For example, 125.9 is cut to 125 and reads 02:05, while 3725 reads 62:05.
    const std::int64_t whole = std::isfinite(seconds) ? clampToInt64(seconds, 0, std::int64_t(1) << 62) : 0;
    return QString::asprintf("%02lld:%02lld", (long long)(whole / 60), (long long)(whole % 60));
}

QString LessonMiniPlayer::timeText(bool scrubbing, double scrubSec, std::optional<double> positionSec, double duration) {
    return timestamp(scrubbing ? scrubSec : positionSec.value_or(0)) + QStringLiteral(" / ") + timestamp(duration);
}

QString LessonMiniPlayer::rateText(float rate) {
    // %g drops trailing zeros: 1.0 reads 1× and 1.5 reads 1.5×.
    return QString::asprintf("%g×", double(rate));
}

void LessonMiniPlayer::sync() {
    // Cleared before the work, so a change arriving during it can queue another pass.
    syncQueued_ = false;
    if (playback_.isPlaying() && !bar_) {
        build();
        refresh();
    } else if (!playback_.isPlaying() && bar_) {
        bar_->hide();
        // The bar is hidden at once but deleted from the event loop. Its children go with it, so
        // every pointer into it is cleared as well.
        bar_->deleteLater();
        bar_ = nullptr;
        toggle_ = nullptr;
        rate_ = nullptr;
        time_ = nullptr;
        slider_ = nullptr;
        // A drag cut off by the end of playback must not leave the next bar showing the dragged
        // second.
        scrubbing_ = false;
        scrubSec_ = 0;
    }
    setVisible(bar_ != nullptr);
}

void LessonMiniPlayer::build() {
    bar_ = new QWidget(this);
    bar_->setObjectName(QStringLiteral("mini-player"));
    bar_->setFixedHeight(32);
    bar_->setAutoFillBackground(true);
    bar_->setBackgroundRole(QPalette::AlternateBase);
    QFont caption = font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    bar_->setFont(caption);
    auto* row = new QHBoxLayout(bar_);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(10);

    toggle_ = button(bar_, QStringLiteral("player-toggle"), QStyle::SP_MediaPause, QStringLiteral("暂停播放"),
                     QStringLiteral("播放 / 暂停（空格）"), true);
    connect(toggle_, &QToolButton::clicked, this, [this] { playback_.togglePause(); });
    auto* back = button(bar_, QStringLiteral("player-back"), QStyle::SP_MediaSeekBackward, QStringLiteral("后退5秒"),
                        QStringLiteral("后退 5 秒（←）"), true);
    connect(back, &QToolButton::clicked, this, [this] { skip(-5); });
    auto* forward = button(bar_, QStringLiteral("player-forward"), QStyle::SP_MediaSeekForward,
                           QStringLiteral("前进5秒"), QStringLiteral("前进 5 秒（→）"), false);
    connect(forward, &QToolButton::clicked, this, [this] { skip(5); });

    rate_ = new QComboBox(bar_);
    rate_->setObjectName(QStringLiteral("player-rate"));
    rate_->setAccessibleName(QStringLiteral("倍速"));
    rate_->setFixedWidth(78);
    for (float r : Playback::rates) rate_->addItem(rateText(r));
    // The items were added in the order of Playback::rates, so the index picks the rate directly.
    connect(rate_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && size_t(index) < Playback::rates.size()) playback_.setRate(Playback::rates[size_t(index)]);
    });

    time_ = plainLabel(QString(), bar_);
    time_->setObjectName(QStringLiteral("player-time"));
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPointSizeF(caption.pointSizeF());
    time_->setFont(digits);
    time_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred); // never cut short

    slider_ = PlaybackProgressSlider::make(bar_);
    slider_->setMinimumWidth(100);
    slider_->setFixedHeight(20);

    auto* stop = button(bar_, QStringLiteral("player-stop"), QStyle::SP_MediaStop, QStringLiteral("停止播放"), {}, false);
    connect(stop, &QToolButton::clicked, this, [this] { playback_.stop(); });

    for (QWidget* w : std::initializer_list<QWidget*>{toggle_, back, forward, rate_, time_})
        row->addWidget(w, 0, Qt::AlignVCenter);
    // The only item with a stretch, so the slider takes the width the others leave.
    row->addWidget(slider_, 1, Qt::AlignVCenter);
    row->addWidget(stop, 0, Qt::AlignVCenter);
    layout()->addWidget(bar_);
}

void LessonMiniPlayer::refresh() {
    const bool paused = playback_.isPaused();
    toggle_->setIcon(style()->standardIcon(paused ? QStyle::SP_MediaPlay : QStyle::SP_MediaPause));
    toggle_->setAccessibleName(paused ? QStringLiteral("继续播放") : QStringLiteral("暂停播放"));

    // The match is exact; a rate outside the list gives -1, which leaves the box without a
    // selection.
    const auto at = std::find(Playback::rates.begin(), Playback::rates.end(), playback_.rate());
    const QSignalBlocker block(rate_);
    rate_->setCurrentIndex(at == Playback::rates.end() ? -1 : int(at - Playback::rates.begin()));

    const double duration = model_.playbackDuration();
    // During a drag the label keeps the dragged second, even as playback moves on and triggers
    // refreshes.
    time_->setText(timeText(scrubbing_, scrubSec_, playback_.positionSec(), duration));
    PlaybackProgressSlider::update(
        *slider_, playback_.positionSec().value_or(0), duration,
        [this](double sec) {
            scrubSec_ = sec;
            scrubbing_ = true;
            if (time_) time_->setText(timeText(true, sec, playback_.positionSec(), model_.playbackDuration()));
        },
        [this](double sec) {
            // Cleared before seek(), whose refresh() would otherwise still show the dragged
            // second.
            scrubbing_ = false;
            seek(sec, true); // a seek from the slider always plays on, also from a pause
        });
}

void LessonMiniPlayer::skip(double by) {
    // Without a position there is nothing to skip from. At 12 s, a skip of -5 asks for 7 s, and a
    // paused playback asks not to resume.
    const auto position = playback_.positionSec();
    if (!position) return;
    seek(*position + by, !playback_.isPaused());
}

void LessonMiniPlayer::seek(double to, bool resume) {
    try {
        model_.seekPlayback(to, resume);
    } catch (const Error& e) {
        model_.setStatus(e.description());
    } catch (const std::exception& e) {
        model_.setStatus(QString::fromUtf8(e.what()));
    }
    // Runs after a failed seek too, bringing the controls back to the real position if playback is
    // still going.
    if (bar_ && playback_.isPlaying()) refresh();
}

} // namespace pelmor
