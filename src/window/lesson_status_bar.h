#pragma once
// The status row at the bottom of a main window: recording indicator, session status, the lesson
// controller's last message, organise-all, the recogniser badge, the translation status, the
// missing-key note, the sentence and card counts and the version button. And the red banner of the
// language-model service's last failure. Both only read published state and call other parts.
#include "window/shortening_label.h"

#include <QLabel>
#include <QWidget>

#include <functional>

class QProgressBar;
class QPushButton;

namespace pelmor {

class ClaudeServiceStatus;
class LessonModel;
class LessonPresentation;
class LessonSessionStatus;
class RecordingIndicator;
class Translator;
class WhisperEngine;

// The recogniser element: the running recogniser's name on a capsule, or the Whisper model's state.
class EngineBadgeView : public QWidget {
    Q_OBJECT
public:
    EngineBadgeView(LessonModel& model, WhisperEngine& whisper, QWidget* parent = nullptr);

    QLabel* nameLabel() const { return name_; }
    ShorteningLabel* statusLabel() const { return status_; }
    QProgressBar* progressBar() const { return progress_; }
    QPushButton* actionButton() const { return action_; }
    // Whether the capsule behind the name is drawn.
    bool capsuleShown() const { return capsule_; }
    // The width its shown elements take besides the status text (the spacing beside it included).
    int widthBesideStatus() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    LessonModel& model_;
    WhisperEngine& whisper_;
    QLabel* name_ = nullptr;
    ShorteningLabel* status_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* action_ = nullptr;
    bool capsule_ = false;
    QColor capsuleColor_;
};

// The status row. Its texts share the room the row has: each drops its least important parts (its
// details first, then its reason a word or a clause at a time) before a more important part of any of
// them goes, the opened lesson's name outranking the side notes beside it, so the room one frees
// reaches the others, and only when every form is too wide is a text cut, at a word. The missing-key
// note stays away while the lesson's message says the key is missing.
class LessonStatusBar : public QWidget {
    Q_OBJECT
public:
    LessonStatusBar(LessonModel& model, LessonPresentation& presentation, Translator& translator, WhisperEngine& whisper,
                    std::function<void()> checkForUpdates, QWidget* parent = nullptr);

    RecordingIndicator* recordingIndicator() const { return recording_; }
    LessonSessionStatus* sessionStatus() const { return session_; }
    ShorteningLabel* statusMessage() const { return message_; }
    QPushButton* organizeAllButton() const { return organizeAll_; }
    EngineBadgeView* engineBadge() const { return badge_; }
    ShorteningLabel* translationStatus() const { return translation_; }
    QLabel* missingKeyNote() const { return missingKey_; }
    QLabel* counts() const { return counts_; }
    QPushButton* versionButton() const { return version_; }

private:
    void refresh();

    LessonModel& model_;
    LessonPresentation& presentation_;
    Translator& translator_;
    RecordingIndicator* recording_ = nullptr;
    LessonSessionStatus* session_ = nullptr;
    ShorteningLabel* message_ = nullptr;
    QPushButton* organizeAll_ = nullptr;
    EngineBadgeView* badge_ = nullptr;
    ShorteningLabel* translation_ = nullptr;
    ShorteningLabel* missingKey_ = nullptr;
    QLabel* counts_ = nullptr;
    QPushButton* version_ = nullptr;
};

// The language-model service's last failure in red with a settings link; takes no space while the
// service has no message.
class ClaudeWarningBanner : public QWidget {
    Q_OBJECT
public:
    ClaudeWarningBanner(ClaudeServiceStatus& service, std::function<void()> openSettings, QWidget* parent = nullptr);

    QLabel* messageLabel() const { return message_; }
    QPushButton* settingsLink() const { return settings_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    ClaudeServiceStatus& service_;
    QLabel* message_ = nullptr;
    QPushButton* settings_ = nullptr;
};

} // namespace pelmor
