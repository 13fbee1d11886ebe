/*
 * Shows whether a listening session is saving its audio, and lets the user mark what was just said
 * in a running lesson. Both widgets keep a reference to the lesson model, redraw when its signals
 * fire, and so must not outlive it. A click or a Ctrl+digit shortcut ends in press(), which asks
 * the model for the mark, turns the result into a feedback text and a failure flag, and schedules
 * their removal. refresh() alone carries those two fields and the model's running state to the
 * screen, so it has to follow each change of them.
 */
#include "window/lesson_mark_controls.h"

#include "session/lesson_model.h"
#include "window/control_symbols.h"
#include "window/window_style.h"

#include <QAction>
#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace pelmor {

namespace {
// Serves twice: as the fallback feedback, and as the text looked for in the model's status line.
// The model's wording must contain it, or press() shows this short form instead of the model's own
// message.
const QString kMarkFailed = QStringLiteral("标记未能写入");
} // namespace

// ---- recording indicator

RecordingIndicator::RecordingIndicator(LessonModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("recording-indicator"));
    setAccessibleName(QStringLiteral("正在录音，保存原声"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    const QFont font = WindowStyle::weighted(WindowStyle::caption(this->font()), QFont::Medium);
    const int side = QFontMetrics(font).height();
    auto* icon = new QLabel(this);
    // The icon is as tall as a line of the caption. The pixel ratio keeps it sharp on scaled
    // screens: a side of 16 at ratio 2 is drawn with 32 pixels.
    icon->setPixmap(WindowStyle::symbol(WindowStyle::Symbol::recordCircle, WindowStyle::red())
                        .pixmap(QSize(side, side), devicePixelRatioF()));
    auto* text = new QLabel(QStringLiteral("正在保存原声"), this);
    text->setFont(font);
    WindowStyle::setAccentText(text, WindowStyle::red());
    row->addWidget(icon);
    row->addWidget(text);
    connect(&model_, &LessonModel::sessionStateChanged, this, &RecordingIndicator::refresh);
    connect(&model_, &LessonModel::isRecordingChanged, this, &RecordingIndicator::refresh);
    refresh();
}

// Both conditions are needed, since the recording flag alone does not show the indicator outside
// the listening state. Hence the connections to both signals.
void RecordingIndicator::refresh() {
    setVisible(model_.sessionState() == LessonModel::SessionState::listening && model_.isRecording());
}

// ---- mark buttons

LessonMarkControls::LessonMarkControls(LessonModel& model, bool large, bool compact, QWidget* parent)
    : QWidget(parent), model_(model), large_(large), compact_(compact && !large) {
    setObjectName(QStringLiteral("lesson-mark-controls"));
    // The context object ties the timer to its receiver: if the widget is destroyed first, the
    // callback is dropped. A replacement given to setDelay() needs the same care, because the
    // callback uses this widget.
    delay_ = [](int ms, QObject* context, std::function<void()> then) { QTimer::singleShot(ms, context, std::move(then)); };

    // The cast gives both branches of the conditional one pointer type; without it the two
    // unrelated layout classes would not compile together.
    QBoxLayout* outer = compact_ ? static_cast<QBoxLayout*>(new QHBoxLayout(this)) : new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(compact_ ? 12 : 8);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(large_ ? 24 : 12);
    confused_ = markButton(LessonMark::Kind::confused, QStringLiteral("没听懂"), 1, WindowStyle::orange());
    emphasis_ = markButton(LessonMark::Kind::emphasis, QStringLiteral("老师强调"), 2, QColor(255, 204, 0));
    buttons->addWidget(confused_);
    buttons->addWidget(emphasis_);
    feedback_ = new QLabel(this);
    feedback_->setObjectName(QStringLiteral("mark-feedback"));
    feedback_->setTextFormat(Qt::PlainText);
    feedback_->setFont(WindowStyle::caption(font()));
    if (compact_) {
        outer->addLayout(buttons);
        outer->addWidget(feedback_);
        outer->addStretch(1);
    } else {
        // Equal stretches on both sides centre the pair of buttons. The compact form has a single
        // stretch at its end instead, which keeps buttons and feedback to the left.
        buttons->insertStretch(0, 1);
        buttons->addStretch(1);
        outer->addLayout(buttons);
        outer->addWidget(feedback_, 0, Qt::AlignHCenter);
    }

    connect(&model_, &LessonModel::runningChanged, this, &LessonMarkControls::refresh);
    refresh();
}

QPushButton* LessonMarkControls::markButton(LessonMark::Kind kind, const QString& title, int key, const QColor& tint) {
    // Large is tested first, and the constructor has already cleared compact_ when both flags were
    // set, so large wins everywhere.
    const double fontSize = large_ ? 20 : compact_ ? 12 : 14;
    const QSize minimum = large_ ? QSize(210, 58) : compact_ ? QSize(100, 20) : QSize(155, 36);

    auto* b = new QPushButton(this);
    b->setObjectName(kind == LessonMark::Kind::confused ? QStringLiteral("mark-confused") : QStringLiteral("mark-emphasis"));
    b->setAutoDefault(false);
    b->setFocusPolicy(Qt::NoFocus); // marking never takes the keyboard away from the lesson
    b->setAccessibleName(title);
    b->setToolTip(title + QStringLiteral("：标记刚才 30 秒（仅应用内快捷键）"));
    b->setMinimumSize(minimum);

    // The label: the symbol in the button's tint, the title, and the shortcut hint.
    QFont labelFont = b->font();
    labelFont.setPixelSize(qRound(fontSize));
    labelFont.setWeight(QFont::DemiBold);
    auto* row = new QHBoxLayout(b);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(compact_ ? 5 : 10);
    auto* icon = new QLabel(b);
    const int side = QFontMetrics(labelFont).height();
    icon->setPixmap(ControlSymbols::icon(kind == LessonMark::Kind::confused ? ControlSymbols::Symbol::questionCircle
                                                                            : ControlSymbols::Symbol::star,
                                         tint)
                        .pixmap(QSize(side, side), devicePixelRatioF()));
    auto* text = new QLabel(title, b);
    text->setFont(labelFont);
    auto* hint = new QLabel(QStringLiteral("Ctrl+%1").arg(key), b);
    hint->setFont(WindowStyle::caption(b->font()));
    WindowStyle::setTextColor(hint, WindowStyle::secondary(palette()));
    // The labels cover the button's face, so mouse events must pass through them for a click on
    // the title to count as a click on the button.
    for (QLabel* l : {icon, text, hint}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addStretch(1);
    row->addWidget(icon);
    row->addWidget(text);
    row->addWidget(hint);
    row->addStretch(1);
    // The button has no text of its own, so its size hint knows nothing of the labels laid out
    // inside it. The minimum therefore comes from the row: a regular button whose row needs 180
    // becomes 180 wide, not 155.
    b->setMinimumWidth(qMax(minimum.width(), row->sizeHint().width()));
    b->setMinimumHeight(qMax(minimum.height(), row->sizeHint().height()));

    // The shortcut lives on the button, so it acts only while the button is shown and enabled.
    auto* action = new QAction(title, b);
    // The key codes of the digits are consecutive, so key 2 gives Key_0 + 2, which is Key_2,
    // matching the hint "Ctrl+2".
    action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_0 + key)));
    action->setShortcutContext(Qt::WindowShortcut);
    b->addAction(action);
    connect(action, &QAction::triggered, this, [this, kind] { press(kind); });
    connect(b, &QPushButton::clicked, this, [this, kind] { press(kind); });
    return b;
}

void LessonMarkControls::press(LessonMark::Kind kind) {
    if (!model_.running()) return;
    // Whether the model tried to write this mark: then its status line names the failure, even when
    // it is the same text as after the previous failed press (an unchanged status announces nothing).
    const bool attempted = model_.store() != nullptr;
    int statusChanges = 0;
    // Counts only the status changes made during addMark(). The lambda refers to a local variable,
    // so the connection has to be gone before this method returns.
    const auto counter = connect(&model_, &LessonModel::statusChanged, this, [&statusChanges] { ++statusChanges; });
    const std::optional<LessonMark> mark = model_.addMark(kind, backSec);
    disconnect(counter);
    failed_ = !mark;
    // The model's status is shown only if it belongs to this press and speaks of a failed mark.
    // With no store and no status change, for example, the fixed text is used.
    if (!failed_)
        feedbackText_ = QStringLiteral("已标记 · 往回 30 秒");
    else if ((attempted || statusChanges > 0) && model_.status().contains(kMarkFailed))
        feedbackText_ = model_.status();
    else
        feedbackText_ = kMarkFailed; // not some older, unrelated status line
    const QUuid id = QUuid::createUuid();
    feedbackID_ = id;
    refresh();
    // A newer press restarts the 2.5 s: only the clear of the last press finds its id.
    delay_(feedbackMs, this, [this, id] {
        // With presses at 0 s and 1 s, the first callback at 2.5 s finds the second id and does
        // nothing; the second clears the line at 3.5 s.
        if (feedbackID_ != id) return;
        feedbackText_.clear();
        failed_ = false;
        refresh();
    });
}

void LessonMarkControls::refresh() {
    const bool running = model_.running();
    confused_->setEnabled(running);
    emphasis_->setEnabled(running);
    QString text = feedbackText_;
    // An empty feedback text means that no press is being reported, so the hint for the current
    // running state takes its place.
    if (text.isEmpty()) text = running ? QStringLiteral("往回标记 30 秒 · 不打断字幕") : QStringLiteral("开始听课后可标记");
    feedback_->setText(text);
    if (failed_)
        WindowStyle::setAccentText(feedback_, WindowStyle::red());
    else
        WindowStyle::setTextColor(feedback_, WindowStyle::secondary(palette()));
}

} // namespace pelmor
