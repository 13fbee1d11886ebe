#pragma once
// The status row at the bottom of a main window: recording indicator, session status, the lesson
// controller's last message, organise-all, the recogniser badge, the translation status, the
// missing-key note, the sentence and card counts and the version button. And the red banner of the
// language-model service's last failure. Both only read published state and call other parts.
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

// A one-line label of plain text that asks for its whole text's width and, when the row gives it
// less, cuts the text (in the middle unless told otherwise) and keeps the whole text as its tooltip.
class MiddleElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit MiddleElidedLabel(QWidget* parent = nullptr);
    // `detail` is added to the tooltip below the text (the technical side of a failure).
    void setFullText(const QString& text, const QString& detail = {});
    const QString& fullText() const { return full_; }
    void setElideMode(Qt::TextElideMode mode);
    // Shortens a message by what matters least (see concise()) instead of cutting it blindly.
    void setConcise(bool concise);
    // Asks the row for room for the message's gist (without its details and later clauses), up to
    // `most` pixels, so that less urgent neighbours give way first.
    void setGistRoom(int most);
    // The narrowest the row may make it (capped by the whole text's width).
    void setMinimumTextWidth(int width);
    // Whether the text shown is cut.
    bool elided() const { return text() != line(); }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // A message of the form "verb：object（detail），more" within `width` pixels, shortened by what
    // matters least: first the bracketed details, then the clauses from the end, then the object
    // after the leading "…：" (cut by `mode`); the leading part and the first clause stay as long as
    // they fit. The whole text when it fits.
    static QString concise(const QString& text, const QFontMetrics& metrics, int width, Qt::TextElideMode mode);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QString line() const;
    void elide();
    QString full_;
    Qt::TextElideMode mode_ = Qt::ElideMiddle;
    bool concise_ = false;
    int gistRoom_ = 0;
    int minimumTextWidth_ = 0;
};

// The recogniser element: the running recogniser's name on a capsule, or the Whisper model's state.
class EngineBadgeView : public QWidget {
    Q_OBJECT
public:
    EngineBadgeView(LessonModel& model, WhisperEngine& whisper, QWidget* parent = nullptr);

    QLabel* nameLabel() const { return name_; }
    QLabel* statusLabel() const { return status_; }
    QProgressBar* progressBar() const { return progress_; }
    QPushButton* actionButton() const { return action_; }
    // Whether the capsule behind the name is drawn.
    bool capsuleShown() const { return capsule_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    LessonModel& model_;
    WhisperEngine& whisper_;
    QLabel* name_ = nullptr;
    MiddleElidedLabel* status_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* action_ = nullptr;
    bool capsule_ = false;
    QColor capsuleColor_;
};

class LessonStatusBar : public QWidget {
    Q_OBJECT
public:
    LessonStatusBar(LessonModel& model, LessonPresentation& presentation, Translator& translator, WhisperEngine& whisper,
                    std::function<void()> checkForUpdates, QWidget* parent = nullptr);

    RecordingIndicator* recordingIndicator() const { return recording_; }
    LessonSessionStatus* sessionStatus() const { return session_; }
    MiddleElidedLabel* statusMessage() const { return message_; }
    QPushButton* organizeAllButton() const { return organizeAll_; }
    EngineBadgeView* engineBadge() const { return badge_; }
    MiddleElidedLabel* translationStatus() const { return translation_; }
    MiddleElidedLabel* missingKeyNote() const { return missingKey_; }
    QLabel* counts() const { return counts_; }
    QPushButton* versionButton() const { return version_; }

private:
    void refresh();

    LessonModel& model_;
    LessonPresentation& presentation_;
    Translator& translator_;
    RecordingIndicator* recording_ = nullptr;
    LessonSessionStatus* session_ = nullptr;
    MiddleElidedLabel* message_ = nullptr;
    QPushButton* organizeAll_ = nullptr;
    EngineBadgeView* badge_ = nullptr;
    MiddleElidedLabel* translation_ = nullptr;
    MiddleElidedLabel* missingKey_ = nullptr;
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
