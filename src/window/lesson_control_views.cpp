#include "window/lesson_control_views.h"

#include "records/settings.h"
#include "session/lesson_audio_choices.h"
#include "session/lesson_model.h"
#include "window/control_symbols.h"
#include "window/lesson_presentation.h"
#include "window/plain_text.h"
#include "window/window_style.h"

#include <QAction>
#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QProgressBar>

namespace pelmor {

namespace {

const QString kUseSystemAudio = QStringLiteral("useSystemAudio");

} // namespace

// ---- shared window settings

WindowSettings& WindowSettings::shared() {
    static WindowSettings instance;
    return instance;
}

bool WindowSettings::useSystemAudio(const Settings& settings) { return settings.boolean(kUseSystemAudio, false); }

void WindowSettings::setUseSystemAudio(Settings& settings, bool on) {
    if (useSystemAudio(settings) == on) return;
    settings.setValue(kUseSystemAudio, on);
    Q_EMIT useSystemAudioChanged();
}

// ---- save-audio toggle

LessonAudioToggle::LessonAudioToggle(LessonModel& model, LessonPresentation& presentation, QWidget* parent)
    : QPushButton(parent), model_(model), presentation_(presentation) {
    setObjectName(QStringLiteral("lesson-save-audio"));
    setCheckable(true); // drawn pressed while on
    setAutoDefault(false);
    setToolTip(QStringLiteral("只对这次听课生效，不改设置默认值；不保存将无法课后回放。录音前请确认学校和老师允许。"));
    connect(this, &QPushButton::clicked, this, &LessonAudioToggle::flip);
    connect(&model_, &LessonModel::saveAudioChanged, this, &LessonAudioToggle::refresh);
    connect(&model_, &LessonModel::runningChanged, this, &LessonAudioToggle::refresh);
    connect(&model_, &LessonModel::sessionStateChanged, this, &LessonAudioToggle::refresh);
    connect(&presentation_, &LessonPresentation::busyChanged, this, &LessonAudioToggle::refresh);
    connect(&presentation_, &LessonPresentation::sessionSavesAudioChanged, this, &LessonAudioToggle::refresh);
    refresh();
}

bool LessonAudioToggle::shownValue() const {
    if (model_.running()) return presentation_.sessionSavesAudio();
    return LessonAudioChoices::value(model_).value_or(model_.saveAudio());
}

void LessonAudioToggle::refresh() {
    const bool on = shownValue();
    setChecked(on);
    setText(on ? QStringLiteral("原声：保存") : QStringLiteral("原声：不保存"));
    setEnabled(model_.sessionState() == LessonModel::SessionState::idle && !presentation_.busy());
}

void LessonAudioToggle::flip() {
    // The choice belongs to the model, so every window's toggle follows; the Settings default and
    // the running session's decision stay as they are.
    LessonAudioChoices::set(model_, !shownValue());
    announceAudioChoice(model_);
}

// ---- session status line

LessonSessionStatus::LessonSessionStatus(LessonModel& model, QWidget* parent) : QLabel(parent), model_(model) {
    setObjectName(QStringLiteral("lesson-session-status"));
    setTextFormat(Qt::PlainText);
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, &LessonSessionStatus::refresh);
    // The clock's own reset, not the lesson's change: a new lesson is announced before its clock is set.
    for (auto changed : {&LessonModel::sessionStateChanged, &LessonModel::storeChanged, &LessonModel::readOnlyChanged,
                         &LessonModel::runningChanged, &LessonModel::clockReset})
        connect(&model_, changed, this, &LessonSessionStatus::refresh);
    refresh();
}

void LessonSessionStatus::refresh() {
    setText(LessonControlPolicy::forStatus(model_).status(model_.clock().seconds()));
    // The lesson clock runs only while listening; it starts before and stops before the state
    // changes, so a refresh on each change shows every other reading.
    const bool listening = model_.sessionState() == LessonModel::SessionState::listening;
    if (listening && !tick_.isActive()) tick_.start();
    else if (!listening) tick_.stop();
}

// ---- control rows

QString LessonControls::continueReason(bool externalRecording, bool readOnly) {
    if (externalRecording) return QStringLiteral("外部录音课程不能继续听课");
    if (readOnly) return QStringLiteral("只读课程不能继续听课");
    return QStringLiteral("接着这节课继续听，保留原文、画布和录音");
}

LessonControls::LessonControls(LessonModel& model, LessonPresentation& presentation, Size size, QWidget* parent)
    : QWidget(parent), model_(model), presentation_(presentation), size_(size) {
    setObjectName(size == Size::compact ? QStringLiteral("compact-lesson-controls") : QStringLiteral("lesson-controls"));
    const bool compact = size == Size::compact;
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    picker_ = new QComboBox(this);
    picker_->setAccessibleName(QStringLiteral("听课音源"));
    picker_->addItem(QStringLiteral("麦克风（教室）"), false);
    picker_->addItem(QStringLiteral("本机声音（网课）"), true);
    picker_->setFixedWidth(compact ? 138 : 146);

    auto button = [this](const QString& id) {
        auto* b = new QPushButton(this);
        b->setObjectName(id);
        b->setAutoDefault(false);
        return b;
    };
    start_ = button(QStringLiteral("lesson-start"));
    start_->setText(QStringLiteral("开始新课"));
    if (compact) start_->setFont(WindowStyle::headline(start_->font())); // the prominent button of the row
    continue_ = new FittingButton(this);
    continue_->setObjectName(QStringLiteral("lesson-continue"));
    continue_->setAutoDefault(false);
    pause_ = button(QStringLiteral("lesson-pause"));
    pause_->setToolTip(QStringLiteral("暂停或恢复听课（Ctrl+Shift+P）"));
    end_ = button(QStringLiteral("lesson-end"));
    end_->setText(compact ? QStringLiteral("结束") : QStringLiteral("结束听课"));
    end_->setIcon(ControlSymbols::icon(ControlSymbols::Symbol::stop, WindowStyle::red()));
    refreshEndColour();
    toggle_ = new LessonAudioToggle(model_, presentation_, this);
    busy_ = new QProgressBar(this);
    busy_->setObjectName(QStringLiteral("lesson-busy"));
    busy_->setRange(0, 0); // indeterminate
    busy_->setTextVisible(false);
    busy_->setFixedSize(48, 10);
    busy_->setToolTip(QStringLiteral("正在处理，请稍候"));

    if (compact) {
        for (QWidget* w : std::initializer_list<QWidget*>{picker_, start_, pause_, end_, toggle_, continue_, busy_})
            row->addWidget(w);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred); // keeps its ideal width
    } else {
        // Centred at their natural sizes: a wide focus view does not stretch the buttons.
        row->addStretch(1);
        for (QWidget* w : std::initializer_list<QWidget*>{start_, continue_, pause_, end_, picker_, toggle_, busy_})
            row->addWidget(w);
        row->addStretch(1);
    }

    // Ctrl+R belongs to the start button of the row that is shown; a hidden or disabled row's
    // shortcut does not fire, so the two rows of one window never compete for it.
    startAction_ = new QAction(QStringLiteral("开始新课"), this);
    startAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    startAction_->setShortcutContext(Qt::WindowShortcut);
    addAction(startAction_);
    connect(startAction_, &QAction::triggered, this, [this] { requestStart(false); });
    connect(start_, &QPushButton::clicked, this, [this] { requestStart(false); });
    connect(continue_, &QPushButton::clicked, this, [this] { requestStart(true); });
    connect(pause_, &QPushButton::clicked, this, [this] { presentation_.pauseOrResume(model_); });
    connect(end_, &QPushButton::clicked, this, [this] { presentation_.end(model_); });
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        WindowSettings::shared().setUseSystemAudio(model_.settings(), picker_->itemData(index).toBool());
    });

    for (auto changed : {&LessonModel::sessionStateChanged, &LessonModel::runningChanged, &LessonModel::storeChanged,
                         &LessonModel::readOnlyChanged, &LessonModel::recordingChanged, &LessonModel::canvasChanged,
                         &LessonModel::folderNameChanged, &LessonModel::sessionEventsChanged})
        connect(&model_, changed, this, &LessonControls::refresh);
    connect(&presentation_, &LessonPresentation::busyChanged, this, &LessonControls::refresh);
    connect(&WindowSettings::shared(), &WindowSettings::useSystemAudioChanged, this, &LessonControls::refresh);
    // The library root may have been mended (or lost) while the program was in the background.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) refresh();
    });
    refresh();
}

void LessonControls::requestStart(bool continuing) {
    // The picker's value at the moment of the press.
    presentation_.requestStart(model_, continuing, WindowSettings::useSystemAudio(model_.settings()));
}

void LessonControls::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The focus view's dark scheme reaches the row after it was built.
    if (event->type() == QEvent::PaletteChange) refreshEndColour();
}

void LessonControls::refreshEndColour() {
    if (!end_) return;
    // Red text that reads on the button's face, which the style draws a little lighter than the button
    // colour in a dark scheme and a little darker in a light one.
    const QColor button = palette().color(QPalette::Button);
    const QColor face = button.lightness() < 128 ? button.lighter(150) : button.darker(110);
    QPalette p = end_->palette();
    p.setColor(QPalette::ButtonText, WindowStyle::readable(WindowStyle::red(), face));
    end_->setPalette(p);
}

void LessonControls::refresh() {
    const bool compact = size_ == Size::compact;
    const LessonControlPolicy p = presentation_.policy(model_);
    const bool idle = p.state == LessonModel::SessionState::idle;
    const bool systemAudio = WindowSettings::useSystemAudio(model_.settings());

    picker_->setCurrentIndex(systemAudio ? 1 : 0);
    picker_->setVisible(compact || idle);
    picker_->setEnabled(idle && !p.busy);

    start_->setVisible(idle);
    // Where no lesson can be kept, the button says why instead of starting one that fails.
    start_->setEnabled(!p.busy && !p.rootProblem);
    start_->setToolTip(p.rootProblem ? plainToolTip(*p.rootProblem) : QString());
    start_->setIcon(ControlSymbols::icon(systemAudio ? ControlSymbols::Symbol::speaker : ControlSymbols::Symbol::mic,
                                         palette().color(QPalette::ButtonText)));
    startAction_->setEnabled(p.allowsNewStart());

    continue_->setVisible(idle && p.hasLesson);
    continue_->setEnabled(!p.busy && !p.externalRecording && !p.readOnly);
    const QString reason = continueReason(p.externalRecording, p.readOnly);
    if (continue_->isVisibleTo(this) || (idle && p.hasLesson)) {
        const QString title = LessonPresentation::continuationTitle(model_);
        if (compact) {
            // At most 170 wide, and narrower when the toolbar is short of room: the name gives way first,
            // then the date.
            continue_->setMaximumWidth(170);
            continue_->setFitted(title, [this](const QFontMetrics& metrics, int width) {
                return LessonPresentation::continuationTitle(model_, metrics, width);
            });
            continue_->setToolTip(plainToolTip(title + QLatin1Char('\n') + reason));
        } else {
            continue_->setFitted(title, {});
            continue_->setToolTip(reason);
        }
    }

    const bool listening = p.state == LessonModel::SessionState::listening;
    pause_->setVisible(!idle);
    pause_->setEnabled(!p.readOnly && !p.busy);
    pause_->setObjectName(listening ? QStringLiteral("lesson-pause") : QStringLiteral("lesson-resume"));
    if (listening) {
        pause_->setText(compact ? QStringLiteral("暂停") : QStringLiteral("暂停听课"));
        pause_->setIcon(ControlSymbols::icon(ControlSymbols::Symbol::pause, palette().color(QPalette::ButtonText)));
    } else {
        pause_->setText(QStringLiteral("恢复"));
        pause_->setIcon(ControlSymbols::icon(ControlSymbols::Symbol::play, palette().color(QPalette::ButtonText)));
    }
    end_->setVisible(!idle);
    end_->setEnabled(!p.busy);

    busy_->setVisible(p.busy);
}

} // namespace pelmor
