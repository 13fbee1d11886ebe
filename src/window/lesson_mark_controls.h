#pragma once
// The two mark buttons: "没听懂" marks the last 30 seconds as unclear, "老师强调" as stressed by the
// teacher, without stopping the lecture. A feedback line confirms the mark or shows why it failed
// and falls back to its hint 2.5 s after the last press. Each instance keeps its own feedback; the
// mark itself goes to the one lesson model.
#include "records/timeline.h"

#include <QUuid>
#include <QWidget>

#include <functional>

class QAction;
class QLabel;
class QPushButton;

namespace pelmor {

class LessonModel;

// "正在保存原声" in red while a listening session saves its audio; takes no space otherwise.
class RecordingIndicator : public QWidget {
    Q_OBJECT
public:
    explicit RecordingIndicator(LessonModel& model, QWidget* parent = nullptr);

private:
    void refresh();

    LessonModel& model_;
};

class LessonMarkControls : public QWidget {
    Q_OBJECT
public:
    // Runs `then` after `ms` milliseconds (a single-shot timer unless a test puts its own).
    using Delay = std::function<void(int ms, QObject* context, std::function<void()> then)>;

    static constexpr double backSec = 30;
    static constexpr int feedbackMs = 2500;

    // The focus view shows the large variant, the main window's mark strip the compact one, the
    // subtitle window the regular one (both flags false).
    LessonMarkControls(LessonModel& model, bool large, bool compact, QWidget* parent = nullptr);

    QPushButton* confusedButton() const { return confused_; }
    QPushButton* emphasisButton() const { return emphasis_; }
    QLabel* feedbackLabel() const { return feedback_; }
    bool failed() const { return failed_; }
    void setDelay(Delay delay) { delay_ = std::move(delay); }

    // Marks the last 30 seconds with this kind, as the button of that kind does.
    void press(LessonMark::Kind kind);

private:
    QPushButton* markButton(LessonMark::Kind kind, const QString& title, int key, const QColor& tint);
    void refresh();

    LessonModel& model_;
    const bool large_;
    const bool compact_;
    QPushButton* confused_ = nullptr;
    QPushButton* emphasis_ = nullptr;
    QLabel* feedback_ = nullptr;
    QString feedbackText_;
    QUuid feedbackID_;
    bool failed_ = false;
    Delay delay_;
};

} // namespace pelmor
