#pragma once
// The floating subtitle window: a compact, dark, always-on-top panel with the session state, the
// sentence count, the mark buttons while listening, and the whole-lesson transcript that follows
// the newest sentence or the playback position. It owns a presentation of its own, independent of
// every main window's.
#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QSizeGrip;
class QToolButton;
class QVBoxLayout;

namespace pelmor {

class LessonMarkControls;
class LessonModel;
class LessonPresentation;
class LinkedTranscriptView;
class RecordingIndicator;

// Makes a top-level widget a floating panel: a frameless tool window above normal windows, kept on
// top beside full-screen windows. Only the window itself is changed; a widget that is not a window
// stays as it is. Returns whether it was applied.
bool configureFloatingWindow(QWidget* widget);

class SubtitleWindow : public QWidget {
    Q_OBJECT
public:
    // The subtitle font size comes from the setting "subtitleFontSize" (26 when absent).
    explicit SubtitleWindow(LessonModel& model, QWidget* parent = nullptr);
    ~SubtitleWindow() override;

    static constexpr int minimumWidth = 360, minimumHeight = 340;
    static constexpr int defaultWidth = 380, defaultHeight = 760;

    // The larger of 0.7 × the subtitle font size and 16.
    static double transcriptFontSize(double subtitleFontSize);

    double fontSize() const { return fontSize_; }
    // Follows the main window's subtitle font size (the same setting).
    void setFontSize(double size);

    LessonPresentation& presentation() const { return *presentation_; }
    LinkedTranscriptView* transcript() const { return transcript_; }
    QLabel* stateLabel() const { return stateText_; }
    QLabel* countLabel() const { return count_; }
    LessonMarkControls* markControls() const { return marks_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void refreshHeader();
    void refreshTranscript();
    // Makes the transcript anew when the open lesson's folder changed (fresh view state per lesson).
    void syncLesson();

    LessonModel& model_;
    double fontSize_;
    LessonPresentation* presentation_;
    std::optional<QString> lessonFolder_;

    QLabel* stateIcon_ = nullptr;
    QLabel* stateText_ = nullptr;
    QLabel* count_ = nullptr;
    LessonMarkControls* marks_ = nullptr;
    QVBoxLayout* body_ = nullptr;
    LinkedTranscriptView* transcript_ = nullptr;
    QToolButton* close_ = nullptr;
    QSizeGrip* grip_ = nullptr;
    std::optional<QPoint> dragOffset_; // moving the window by hand where the system cannot
};

} // namespace pelmor
