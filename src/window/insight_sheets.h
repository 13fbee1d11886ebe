#pragma once
// The two after-class sheets: the review questions with their sources and hidden answers, and the
// lesson's todos shown once after class. Both play the audio behind a source with InsightPlayButton.
#include "insight_sheet_model.h"

#include <QDialog>
#include <QSet>
#include <QToolButton>
#include <QUuid>

#include <functional>
#include <utility>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace pelmor {

// "mm:ss" of the first span's start (minutes not wrapped: 3725.4 s is 62:05); "无时间" without spans
// or for a start that is negative or not a finite number.
QString insightTime(const std::vector<AudioSpan>& spans);

// Plays the recorded audio behind a question's or a todo's source sentence through the controller's
// guarded playback, and hands the outcome (empty on success) to the hosting sheet.
class InsightPlayButton : public QToolButton {
    Q_OBJECT
public:
    InsightPlayButton(InsightSheetModel& model, std::vector<AudioSpan> spans, std::function<void(QString)> setError,
                      QWidget* parent = nullptr);

    // Enabled state and tooltip from the model.
    void refresh();

private:
    void play();

    InsightSheetModel& model_;
    std::vector<AudioSpan> spans_;
    std::function<void(QString)> setError_;
};

class QuizSheet : public QDialog {
    Q_OBJECT
public:
    explicit QuizSheet(InsightSheetModel& model, QWidget* parent = nullptr);

    std::vector<QuizItem> questions() const;
    const QSet<QUuid>& expanded() const { return expanded_; }
    const QString& playbackError() const { return playbackError_; }

    // Opens or closes one answer.
    void setExpanded(const QUuid& question, bool open);
    // "重新生成": closes every answer, then asks for a forced generation that does not arm the reminder.
    void regenerate();

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void rebuildQuestions();
    void setPlaybackError(const QString& text);

    InsightSheetModel& model_;
    QSet<QUuid> expanded_;
    QString playbackError_;
    std::vector<QuizItem> shown_;

    QLabel* title_ = nullptr;
    QWidget* spinner_ = nullptr;
    QLabel* message_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* list_ = nullptr;
    QWidget* empty_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* regenerate_ = nullptr;
    std::vector<InsightPlayButton*> playButtons_;
    std::vector<std::pair<QUuid, QToolButton*>> toggles_; // the disclosure of each shown question
};

class TodoReminderSheet : public QDialog {
    Q_OBJECT
public:
    explicit TodoReminderSheet(InsightSheetModel& model, QWidget* parent = nullptr);

    std::vector<TodoItem> todos() const;
    const QString& playbackError() const { return playbackError_; }

protected:
    // Every presentation tells the controller the reminder was shown.
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void rebuildTodos();
    void setPlaybackError(const QString& text);

    InsightSheetModel& model_;
    QString playbackError_;
    std::vector<TodoItem> shown_;

    QLabel* count_ = nullptr;
    QVBoxLayout* list_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* message_ = nullptr;
    std::vector<InsightPlayButton*> playButtons_;
};

} // namespace pelmor
