#pragma once
// Small lesson controls the app's windows share with the main window: the recording indicator and
// the two mark buttons.
#include <QWidget>

class QLabel;
class QPushButton;

namespace pelmor {

class LessonModel;

// "正在保存原声" in red, shown only while a listening session saves its audio; otherwise hidden.
class RecordingIndicator : public QWidget {
    Q_OBJECT
public:
    explicit RecordingIndicator(LessonModel& model, QWidget* parent = nullptr);

private:
    void refresh();

    LessonModel& model_;
};

// "没听懂" and "老师强调": each marks the last 30 seconds of the lesson.
class LessonMarkControls : public QWidget {
    Q_OBJECT
public:
    LessonMarkControls(LessonModel& model, bool large, bool compact, QWidget* parent = nullptr);

    QPushButton* confusedButton() const { return confused_; }
    QPushButton* emphasisButton() const { return emphasis_; }

private:
    LessonModel& model_;
    QPushButton* confused_ = nullptr;
    QPushButton* emphasis_ = nullptr;
};

} // namespace pelmor
