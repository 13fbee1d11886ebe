/*
 * Two small lesson widgets over a shared LessonModel, which they hold by reference and which must
 * outlive them. RecordingIndicator follows the model: its signals lead to refresh(), which reads
 * the current state afresh. LessonMarkControls goes the other way, turning clicks into addMark()
 * calls and keeping no record of the marks itself.
 */
#include "app/windows/lesson_controls.h"

#include "window/window_style.h"
#include "session/lesson_model.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace pelmor {

namespace {
constexpr double kMarkBackSec = 30;
} // namespace

RecordingIndicator::RecordingIndicator(LessonModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("recording-indicator"));
    setAccessibleName(QStringLiteral("正在录音，保存原声"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    const QFont font = WindowStyle::weighted(WindowStyle::caption(this->font()), QFont::Medium);
    // The icon is as high as a line of the caption font, so it scales with the text beside it.
    const int side = QFontMetrics(font).height();
    auto* icon = new QLabel(this);
    icon->setPixmap(WindowStyle::symbol(WindowStyle::Symbol::recordCircle, WindowStyle::red())
                        .pixmap(QSize(side, side), devicePixelRatioF()));
    auto* text = new QLabel(QStringLiteral("正在保存原声"), this);
    text->setFont(font);
    WindowStyle::setTextColor(text, WindowStyle::red());
    row->addWidget(icon);
    row->addWidget(text);
    row->addStretch(1);
    connect(&model_, &LessonModel::sessionStateChanged, this, &RecordingIndicator::refresh);
    connect(&model_, &LessonModel::isRecordingChanged, this, &RecordingIndicator::refresh);
    // The signals report only later changes, so this call sets the visibility for the state the
    // model is already in.
    refresh();
}

void RecordingIndicator::refresh() {
    // Both conditions must hold, which is why both signals are connected: recording outside the
    // listening state shows nothing.
    setVisible(model_.sessionState() == LessonModel::SessionState::listening && model_.isRecording());
}

LessonMarkControls::LessonMarkControls(LessonModel& model, bool large, bool compact, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("lesson-mark-controls"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(compact ? 4 : 8);
    auto make = [&](const QString& id, const QString& text, LessonMark::Kind kind) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(id);
        // Keeps Enter in a dialog from pressing a mark button.
        b->setAutoDefault(false);
        b->setFocusPolicy(Qt::NoFocus); // marking never takes the keyboard away from the lesson
        if (large) {
            QFont f = b->font();
            // A quarter larger: a 12 pt font becomes 15 pt.
            f.setPointSizeF(f.pointSizeF() * 1.25);
            b->setFont(f);
        }
        // `kind` is captured by value because make()'s parameter is gone by the time a click
        // arrives.
        connect(b, &QPushButton::clicked, this, [this, kind] { model_.addMark(kind, kMarkBackSec); });
        row->addWidget(b);
        return b;
    };
    confused_ = make(QStringLiteral("mark-confused"), QStringLiteral("没听懂"), LessonMark::Kind::confused);
    emphasis_ = make(QStringLiteral("mark-emphasis"), QStringLiteral("老师强调"), LessonMark::Kind::emphasis);
    row->addStretch(1);
}

} // namespace pelmor
