#pragma once
// Asks, before a lesson starts, whether its sound is to be recorded and kept. The sheet only reports
// the answer: every button calls exactly one callback and nothing else, and the host closes the sheet
// (QDialog::done) and starts the lesson. Return chooses "保存原声并开始", Escape cancels.
#include <QDialog>

#include <functional>

class QPushButton;

namespace pelmor {

class RecordingConsentSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 540;

    // Window-modal over `parent` (its main window).
    RecordingConsentSheet(std::function<void(bool)> onChoose, std::function<void()> onCancel,
                          QWidget* parent = nullptr);

    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* skipButton() const { return skip_; }
    QPushButton* saveButton() const { return save_; }

    // Escape and the window's close button: the cancel callback, nothing else.
    void reject() override;

private:
    std::function<void(bool)> onChoose_;
    std::function<void()> onCancel_;
    QPushButton* cancel_ = nullptr;
    QPushButton* skip_ = nullptr;
    QPushButton* save_ = nullptr;
};

} // namespace pelmor
