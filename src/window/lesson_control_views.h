#pragma once
// The lesson controls of a main window: the toolbar row (compact) and the focus view's row (full)
// with the audio-source picker, start / continue or pause-resume / end, the save-audio toggle and a
// busy indicator; and the session status line. They own no lesson state: they show what the model
// and the window's coordinator publish, enable their buttons from the window's control policy and
// hand every action to the coordinator.
#include "window/fitting_button.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <functional>

class QAction;
class QComboBox;
class QProgressBar;

namespace pelmor {

class LessonModel;
class LessonPresentation;
class Settings;

// The window settings every main window shares, with a change signal so that all windows follow.
class WindowSettings : public QObject {
    Q_OBJECT
public:
    static WindowSettings& shared();

    // "useSystemAudio" (false: the microphone; true: the computer's own sound).
    static bool useSystemAudio(const Settings& settings);
    void setUseSystemAudio(Settings& settings, bool on);

Q_SIGNALS:
    void useSystemAudioChanged();
};

// "原声：保存" / "原声：不保存": whether the next session records its audio, for one session only.
// While a session runs it shows, greyed, the decision of the session this window started.
class LessonAudioToggle : public QPushButton {
    Q_OBJECT
public:
    LessonAudioToggle(LessonModel& model, LessonPresentation& presentation, QWidget* parent = nullptr);

    // The value shown now.
    bool shownValue() const;

private:
    void refresh();
    void flip();

    LessonModel& model_;
    LessonPresentation& presentation_;
};

// "<state> · 有效听课 mm:ss", read again on every change of the model and, while the lesson clock
// runs, every second.
class LessonSessionStatus : public QLabel {
    Q_OBJECT
public:
    explicit LessonSessionStatus(LessonModel& model, QWidget* parent = nullptr);

    void refresh();
    // Whether it reads the clock every second (only while listening).
    bool ticking() const { return tick_.isActive(); }

private:
    LessonModel& model_;
    QTimer tick_;
};

class LessonControls : public QWidget {
    Q_OBJECT
public:
    enum class Size { compact, full };

    LessonControls(LessonModel& model, LessonPresentation& presentation, Size size, QWidget* parent = nullptr);

    QComboBox* sourcePicker() const { return picker_; }
    QPushButton* startButton() const { return start_; }
    FittingButton* continueButton() const { return continue_; }
    QPushButton* pauseButton() const { return pause_; }
    QPushButton* endButton() const { return end_; }
    LessonAudioToggle* audioToggle() const { return toggle_; }
    QProgressBar* busyIndicator() const { return busy_; }
    // Ctrl+R: the start button's shortcut, active while this row is shown and the start enabled.
    QAction* startAction() const { return startAction_; }

    // The continue button's help text: the reason it can or cannot continue.
    static QString continueReason(bool externalRecording, bool readOnly);

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void refreshEndColour();
    void requestStart(bool continuing);

    LessonModel& model_;
    LessonPresentation& presentation_;
    const Size size_;
    QComboBox* picker_ = nullptr;
    QPushButton* start_ = nullptr;
    FittingButton* continue_ = nullptr;
    QPushButton* pause_ = nullptr;
    QPushButton* end_ = nullptr;
    LessonAudioToggle* toggle_ = nullptr;
    QProgressBar* busy_ = nullptr;
    QAction* startAction_ = nullptr;
};

// The toolbar's row of lesson controls.
class CompactLessonControls : public LessonControls {
    Q_OBJECT
public:
    CompactLessonControls(LessonModel& model, LessonPresentation& presentation, QWidget* parent = nullptr)
        : LessonControls(model, presentation, Size::compact, parent) {}
};

} // namespace pelmor
