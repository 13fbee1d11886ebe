#pragma once
// The two confirmations a main window asks before a lesson operation: continuing the open lesson,
// and organising all its raw cards. Each only reports the answer through its callbacks; the host
// closes it. Escape cancels; neither confirm button has a key of its own.
#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;

namespace pelmor {

class ConfirmationSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 520;

    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* confirmButton() const { return confirm_; }
    QLabel* noteLabel() const { return note_; }
    // Escape and the window's close button: the cancel callback, nothing else.
    void reject() override;

protected:
    // `note`: an orange line under the text, hidden when empty.
    ConfirmationSheet(const QString& title, const QString& text, const QString& note, const QString& confirmTitle,
                      const QString& confirmID, std::function<void()> onConfirm, std::function<void()> onCancel,
                      QWidget* parent);

private:
    std::function<void()> onConfirm_;
    std::function<void()> onCancel_;
    QPushButton* cancel_ = nullptr;
    QPushButton* confirm_ = nullptr;
    QLabel* note_ = nullptr;

protected:
    // Shows or hides the orange note and fits the sheet's height to it.
    void setNoteShown(bool shown);
};

// "确认接着录" under the continuation label.
class ContinuationSheet : public ConfirmationSheet {
    Q_OBJECT
public:
    ContinuationSheet(const QString& label, std::function<void()> onConfirm, std::function<void()> onCancel,
                      QWidget* parent = nullptr);
};

// "整理全部原文卡 · N 张": the cost warning, and without an API key a note and a disabled confirm.
class BulkOrganizeSheet : public ConfirmationSheet {
    Q_OBJECT
public:
    BulkOrganizeSheet(long long count, bool hasKey, std::function<void()> onConfirm, std::function<void()> onCancel,
                      QWidget* parent = nullptr);
    // The key was entered or removed while the sheet is open.
    void setHasKey(bool hasKey);
};

} // namespace pelmor
