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
class QVBoxLayout;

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

// What both editors share: the operation of the typed text is committed on "保存" (Return outside a
// text area); a refused commit keeps the sheet open with the reason in red; cancelling goes to the host.
class BoardEditorSheet : public QDialog {
    Q_OBJECT
public:
    const std::optional<QString>& error() const { return error_; }

    // "保存": commits the operation of the current text, if there is one.
    void save();
    void accept() override;
    void reject() override;

    QLabel* errorLabel() const { return errorLabel_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }

protected:
    BoardEditorSheet(BoardCommit onCommit, std::function<void()> onCancel, QWidget* parent);

    // The operation of what is typed now; none leaves "保存" disabled.
    virtual std::optional<BoardOp> operation() const = 0;
    virtual QWidget* textField() const = 0;

    // Called by the editor once its text field is in place: the error line and the buttons below it,
    // named "<prefix>-error", "-save" and "-cancel".
    void finishSheet(QVBoxLayout* layout, const QString& namePrefix);
    void refresh();
    void showEvent(QShowEvent* event) override;

private:
    BoardCommit onCommit_;
    std::function<void()> onCancel_;
    std::optional<QString> error_;
    QLabel* errorLabel_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
};

class CanvasGroupEditor : public BoardEditorSheet {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 440;

    CanvasGroupEditor(CanvasGroupRequest request, BoardCommit onCommit, std::function<void()> onCancel,
                      QWidget* parent = nullptr);

    const CanvasGroupRequest& request() const { return request_; }
    QString title() const;
    QLineEdit* titleField() const { return field_; }

protected:
    std::optional<BoardOp> operation() const override;
    QWidget* textField() const override;

private:
    CanvasGroupRequest request_;
    QLineEdit* field_ = nullptr;
};

class CanvasNoteEditor : public BoardEditorSheet {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 460;
    static constexpr int sheetHeight = 340;

    CanvasNoteEditor(CanvasNoteRequest request, BoardCommit onCommit, std::function<void()> onCancel,
                     QWidget* parent = nullptr);

    const CanvasNoteRequest& request() const { return request_; }
    QString text() const;
    QPlainTextEdit* textEditor() const { return editor_; }

protected:
    std::optional<BoardOp> operation() const override;
    QWidget* textField() const override;

private:
    CanvasNoteRequest request_;
    QPlainTextEdit* editor_ = nullptr;
};

} // namespace pelmor
