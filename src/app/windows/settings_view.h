#pragma once
// The settings window: the default for saving lesson audio, the recognition engine and the Whisper
// model, the Claude API key, the translation language pack, and where lessons are kept. It edits
// process-wide state only, through the one lesson model, translator and Whisper engine. The window
// is as tall as its form, as far as the screen has room; the rest of the form scrolls.
#include <QWidget>

#include <functional>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace pelmor {

class LessonModel;
class Translator;
class WhisperEngine;

class SettingsView : public QWidget {
    Q_OBJECT
public:
    static constexpr int formWidth = 560;
    static inline const QString whisperValue = QStringLiteral("whisper");
    static inline const QString systemValue = QStringLiteral("system");

    SettingsView(LessonModel& model, Translator& translator, WhisperEngine& whisper, QWidget* parent = nullptr);

    // View state: the key field's text, the engine picker's value, the outcome of the last key save.
    const QString& key() const { return key_; }
    const QString& engine() const { return engine_; }
    const QString& keyFeedback() const { return keyFeedback_; }
    bool keySaveFailed() const { return keySaveFailed_; }

    // Runs after every successful key save, queued on the event loop and not awaited. By default it
    // lets the shared request gate forget a refused key and its cool-down.
    std::function<void()> credentialsChanged;

    // The home folder written as "~" at the front of a path.
    static QString homeAbbreviated(const QString& path);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Each time the window is shown: fresh view state, then the key and the engine from the model.
    void load();
    // A new value of the engine picker (from the user or from load()); the same value does nothing.
    void setEngine(const QString& value);
    void saveKey(const QString& raw);
    void requestLanguagePack();

    void refreshWhisper();
    void refreshCurrent();
    void refreshKeyStatus();
    void refreshFeedback();
    void fitHeight();

    LessonModel& model_;
    Translator& translator_;
    WhisperEngine& whisper_;
    QString key_;
    QString engine_ = whisperValue;
    QString keyFeedback_;
    bool keySaveFailed_ = false;

    QWidget* form_ = nullptr; // the scrolled content
    QCheckBox* saveAudio_ = nullptr;
    QButtonGroup* engines_ = nullptr;
    QRadioButton* whisperChoice_ = nullptr;
    QRadioButton* systemChoice_ = nullptr;
    QLabel* whisperStatus_ = nullptr;
    QProgressBar* whisperProgress_ = nullptr;
    QPushButton* whisperButton_ = nullptr;
    QLabel* current_ = nullptr;
    QLineEdit* keyField_ = nullptr;
    QLabel* keyStatus_ = nullptr;
    QLabel* feedback_ = nullptr;
    QLabel* translatorStatus_ = nullptr;
};

} // namespace pelmor
