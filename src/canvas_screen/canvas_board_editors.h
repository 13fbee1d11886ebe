#pragma once
// The two small sheets that turn a canvas request into one board operation: the group editor (names
// a new group or renames one) and the sticky-note editor (writes a new note's text or changes it).
// Neither writes: "保存" hands the operation to the commit callback, whose failure is shown in red
// while the sheet stays open with the typed text. The host closes the sheet.
#include "board/board_records.h"
#include "canvas/canvas_requests.h"

#include <QDialog>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace pelmor {

namespace CanvasBoardEdits {

// The operation that gives the note this text, trimmed of white space and line breaks at both ends:
// "add" for a new note, "update" (with the note as requested as `before`) for an existing one. None
// for a blank text and for an existing note's unchanged text. Fresh id and time on every call.
std::optional<BoardOp> operation(const CanvasNoteRequest& request, const QString& text);
// The same for a group's title.
std::optional<BoardOp> operation(const CanvasGroupRequest& request, const QString& title);

} // namespace CanvasBoardEdits

// Applies the operation; throwing refuses it.
using BoardCommit = std::function<void(const BoardOp&)>;

class CanvasGroupEditor : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 440;

    CanvasGroupEditor(CanvasGroupRequest request, BoardCommit onCommit, std::function<void()> onCancel,
                      QWidget* parent = nullptr);

    const CanvasGroupRequest& request() const { return request_; }
    QString title() const;
    const std::optional<QString>& error() const { return error_; }

    // "保存": commits the operation of the current title, if there is one.
    void save();
    void accept() override;
    void reject() override;

    QLineEdit* titleField() const { return field_; }
    QLabel* errorLabel() const { return errorLabel_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    CanvasGroupRequest request_;
    BoardCommit onCommit_;
    std::function<void()> onCancel_;
    std::optional<QString> error_;
    QLineEdit* field_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
};

class CanvasNoteEditor : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 460;
    static constexpr int sheetHeight = 340;

    CanvasNoteEditor(CanvasNoteRequest request, BoardCommit onCommit, std::function<void()> onCancel,
                     QWidget* parent = nullptr);

    const CanvasNoteRequest& request() const { return request_; }
    QString text() const;
    const std::optional<QString>& error() const { return error_; }

    void save();
    // Return outside the text area.
    void accept() override;
    void reject() override;

    QPlainTextEdit* textEditor() const { return editor_; }
    QLabel* errorLabel() const { return errorLabel_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    CanvasNoteRequest request_;
    BoardCommit onCommit_;
    std::function<void()> onCancel_;
    std::optional<QString> error_;
    QPlainTextEdit* editor_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
};

} // namespace pelmor
