/*
 * Builds the two window-modal sheets that edit a board group's title or a note's text, and turns
 * what is typed into one BoardOp for the caller's commit callback. An edit of the text runs
 * refresh(), which enables Save only while operation() returns a value; save() then asks
 * operation() again and hands that result over. A derived constructor has to create its text
 * widget, then call finishSheet(), and only then connect the widget's change signal.
 */
#include "canvas_screen/canvas_board_editors.h"

#include "canvas_screen/sheet_parts.h"
#include "records/ids.h"
#include "records/text.h"
#include "window/window_style.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelmor {

namespace CanvasBoardEdits {

namespace {

// One rule for notes and groups: `field` names the text that the editor replaces.
template <typename Record, typename Request>
std::optional<BoardOp> replacing(const Request& request, const Record& record, QString Record::*field,
                                 const QString& typed, BoardItem (*wrap)(Record)) {
    // The checks below use the trimmed text, so blanks alone count as empty and added padding is
    // no change: with "Plan" stored, typing "  Plan " gives no operation.
    const QString text = trimWhitespace(typed);
    if (text.isEmpty()) return std::nullopt;
    // A new record skips this comparison, so the text it was prefilled with can be saved as it
    // stands.
    if (!request.isNew && text == record.*field) return std::nullopt;
    // Editing a copy carries the record's other fields over and leaves `record` intact for
    // `before`.
    Record after = record;
    after.*field = text;
    BoardOp op;
    // Id and time are fresh on each call, including those refresh() makes just to test for a
    // value. A second try after a refusal therefore commits under a new id.
    op.id = newUuid();
    op.at = QDateTime::currentDateTimeUtc();
    op.kind = request.isNew ? BoardOp::Kind::add : BoardOp::Kind::update;
    if (!request.isNew) op.before = wrap(record);
    op.after = wrap(std::move(after));
    return op;
}

} // namespace

std::optional<BoardOp> operation(const CanvasNoteRequest& request, const QString& text) {
    return replacing(request, request.note, &BoardNote::text, text, &BoardItem::note);
}

std::optional<BoardOp> operation(const CanvasGroupRequest& request, const QString& title) {
    return replacing(request, request.group, &BoardGroup::title, title, &BoardItem::group);
}

} // namespace CanvasBoardEdits

namespace {

// Call this before making labels: they take their secondary colour from the sheet's palette(),
// which is the light one only once it is set here.
QVBoxLayout* sheetLayout(QDialog* sheet) {
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setPalette(WindowStyle::lightPalette());
    sheet->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    return layout;
}

} // namespace

// ---- shared sheet

BoardEditorSheet::BoardEditorSheet(BoardCommit onCommit, std::function<void()> onCancel, QWidget* parent)
    : QDialog(parent), onCommit_(std::move(onCommit)), onCancel_(std::move(onCancel)) {}

void BoardEditorSheet::finishSheet(QVBoxLayout* layout, const QString& namePrefix) {
    errorLabel_ = SheetParts::label(QString(), font(), WindowStyle::red());
    errorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorLabel_->hide();
    errorLabel_->setObjectName(namePrefix + QStringLiteral("-error"));
    layout->addWidget(errorLabel_);
    SheetParts::addButtonRow(layout, this, cancel_, save_, QStringLiteral("保存"));
    save_->setObjectName(namePrefix + QStringLiteral("-save"));
    cancel_->setObjectName(namePrefix + QStringLiteral("-cancel"));
    connect(cancel_, &QPushButton::clicked, this, &BoardEditorSheet::reject);
    connect(save_, &QPushButton::clicked, this, &BoardEditorSheet::save);
    // This first refresh() reaches the derived operation(), which reads the text widget, so that
    // widget must already exist.
    refresh();
}

void BoardEditorSheet::refresh() {
    save_->setEnabled(operation().has_value());
    errorLabel_->setText(error_.value_or(QString()));
    errorLabel_->setVisible(error_.has_value());
}

void BoardEditorSheet::save() {
    const auto op = operation();
    if (!op || !onCommit_) return;
    // A refusal becomes the error text and the sheet stays open with the typed text, ready for
    // another try. After a success nothing here closes the sheet; that is left to the commit
    // callback.
    if (auto refused = SheetParts::refusal([&] { onCommit_(*op); })) {
        error_ = *refused;
        refresh();
    }
}

// Replaces QDialog's closing accept with a save, and does nothing while there is nothing to save.
void BoardEditorSheet::accept() {
    if (save_->isEnabled()) save();
}

// Escape and the window's close button arrive here as well as Cancel. With a callback set, the
// dialog does not hide itself, so the callback has to take it away.
void BoardEditorSheet::reject() {
    if (onCancel_) onCancel_();
    else QDialog::reject();
}

void BoardEditorSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    textField()->setFocus(Qt::OtherFocusReason);
}

// ---- group editor

CanvasGroupEditor::CanvasGroupEditor(CanvasGroupRequest request, BoardCommit onCommit, std::function<void()> onCancel,
                                     QWidget* parent)
    : BoardEditorSheet(std::move(onCommit), std::move(onCancel), parent), request_(std::move(request)) {
    setObjectName(QStringLiteral("canvas-group-editor"));
    // Reads request_, since the parameter `request` has been moved from by now.
    const QString heading = request_.isNew ? QStringLiteral("创建分组") : QStringLiteral("修改分组标题");
    setWindowTitle(heading);
    setFixedWidth(sheetWidth);
    QVBoxLayout* layout = sheetLayout(this);

    layout->addWidget(SheetParts::label(heading, WindowStyle::title2(font())));
    field_ = new QLineEdit(request_.group.title, this);
    field_->setObjectName(QStringLiteral("canvas-group-title"));
    field_->setPlaceholderText(QStringLiteral("分组标题"));
    field_->setAccessibleName(QStringLiteral("分组标题"));
    layout->addWidget(field_);
    layout->addWidget(SheetParts::label(
        QStringLiteral("拖标题一起移动成员。Ctrl+Z 只撤便利贴的位置，AI 卡片的位置不可撤销。删除分组不删除成员。"),
        WindowStyle::callout(font()), WindowStyle::secondary(palette())));
    finishSheet(layout, QStringLiteral("canvas-group"));
    // Connected last because refresh() uses the button and label that finishSheet() sets up.
    connect(field_, &QLineEdit::textChanged, this, [this] { refresh(); });
}

QString CanvasGroupEditor::title() const { return field_->text(); }

std::optional<BoardOp> CanvasGroupEditor::operation() const { return CanvasBoardEdits::operation(request_, title()); }

QWidget* CanvasGroupEditor::textField() const { return field_; }

// ---- sticky-note editor

CanvasNoteEditor::CanvasNoteEditor(CanvasNoteRequest request, BoardCommit onCommit, std::function<void()> onCancel,
                                   QWidget* parent)
    : BoardEditorSheet(std::move(onCommit), std::move(onCancel), parent), request_(std::move(request)) {
    setObjectName(QStringLiteral("canvas-note-editor"));
    const QString heading = request_.isNew ? QStringLiteral("新建便利贴") : QStringLiteral("编辑便利贴");
    setWindowTitle(heading);
    setFixedSize(sheetWidth, sheetHeight);
    QVBoxLayout* layout = sheetLayout(this);

    layout->addWidget(SheetParts::label(heading, WindowStyle::title2(font())));
    layout->addWidget(SheetParts::label(QStringLiteral("我的便利贴 · 不参与 AI 整理或原声回放"), font(),
                                        WindowStyle::secondary(palette())));
    // The sheet's height is fixed, and the stretch of 1 gives the editor the height the other rows
    // leave over.
    layout->addWidget(SheetParts::outlinedEditor(editor_, request_.note.text, QStringLiteral("便利贴文字"), 8), 1);
    editor_->setObjectName(QStringLiteral("canvas-note-text"));
    finishSheet(layout, QStringLiteral("canvas-note"));
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] { refresh(); });
}

QString CanvasNoteEditor::text() const { return editor_->toPlainText(); }

std::optional<BoardOp> CanvasNoteEditor::operation() const { return CanvasBoardEdits::operation(request_, text()); }

QWidget* CanvasNoteEditor::textField() const { return editor_; }

} // namespace pelmor
