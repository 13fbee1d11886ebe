#pragma once
// The small sheet in which the user names a new history folder or renames one. It only reports: "保存"
// (and Return) hands the name as typed to the save callback, which may throw; its failure is shown in
// red under the field and the sheet stays open. "取消" and Escape call the cancel callback. The host
// closes the sheet.
#include <QDialog>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace pelmor {

class HistoryFolderEditor : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 320;

    // Window-modal over `parent`; the field starts with `name` and takes the keyboard focus when shown.
    HistoryFolderEditor(const QString& name, bool isNew, std::function<void(const QString&)> onSave,
                        std::function<void()> onCancel, QWidget* parent = nullptr);

    QLineEdit* nameField() const { return field_; }
    QLabel* errorLabel() const { return error_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }

    // Return: saves while "保存" is enabled.
    void accept() override;
    // Escape and the close button: the cancel callback.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::function<void(const QString&)> onSave_;
    std::function<void()> onCancel_;
    QLineEdit* field_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
};

} // namespace pelmor
