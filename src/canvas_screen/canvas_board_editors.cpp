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
    const QString text = trimWhitespace(typed);
    if (text.isEmpty()) return std::nullopt;
    if (!request.isNew && text == record.*field) return std::nullopt;
    Record after = record;
    after.*field = text;
    BoardOp op;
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

QVBoxLayout* sheetLayout(QDialog* sheet) {
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setPalette(WindowStyle::lightPalette());
    sheet->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    return layout;
}

QLabel* errorLine(const QFont& body) {
    QLabel* l = SheetParts::label(QString(), body, WindowStyle::red());
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    l->hide();
    return l;
}

void showError(QLabel* label, const std::optional<QString>& error) {
    label->setText(error.value_or(QString()));
    label->setVisible(error.has_value());
}

} // namespace

// ---- group editor

CanvasGroupEditor::CanvasGroupEditor(CanvasGroupRequest request, BoardCommit onCommit, std::function<void()> onCancel,
                                     QWidget* parent)
    : QDialog(parent), request_(std::move(request)), onCommit_(std::move(onCommit)), onCancel_(std::move(onCancel)) {
    setObjectName(QStringLiteral("canvas-group-editor"));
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
    errorLabel_ = errorLine(font());
    errorLabel_->setObjectName(QStringLiteral("canvas-group-error"));
    layout->addWidget(errorLabel_);
    SheetParts::addButtonRow(layout, this, cancel_, save_, QStringLiteral("保存"));
    save_->setObjectName(QStringLiteral("canvas-group-save"));
    cancel_->setObjectName(QStringLiteral("canvas-group-cancel"));

    connect(field_, &QLineEdit::textChanged, this, &CanvasGroupEditor::refresh);
    connect(cancel_, &QPushButton::clicked, this, &CanvasGroupEditor::reject);
    connect(save_, &QPushButton::clicked, this, &CanvasGroupEditor::save);
    refresh();
}

QString CanvasGroupEditor::title() const { return field_->text(); }

void CanvasGroupEditor::refresh() {
    save_->setEnabled(CanvasBoardEdits::operation(request_, title()).has_value());
    showError(errorLabel_, error_);
}

void CanvasGroupEditor::save() {
    const auto op = CanvasBoardEdits::operation(request_, title());
    if (!op || !onCommit_) return;
    if (auto refused = SheetParts::refusal([&] { onCommit_(*op); })) {
        error_ = *refused;
        refresh();
    }
}

void CanvasGroupEditor::accept() {
    if (save_->isEnabled()) save();
}

void CanvasGroupEditor::reject() {
    if (onCancel_) onCancel_();
    else QDialog::reject();
}

void CanvasGroupEditor::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    field_->setFocus(Qt::OtherFocusReason);
}

// ---- sticky-note editor

CanvasNoteEditor::CanvasNoteEditor(CanvasNoteRequest request, BoardCommit onCommit, std::function<void()> onCancel,
                                   QWidget* parent)
    : QDialog(parent), request_(std::move(request)), onCommit_(std::move(onCommit)), onCancel_(std::move(onCancel)) {
    setObjectName(QStringLiteral("canvas-note-editor"));
    const QString heading = request_.isNew ? QStringLiteral("新建便利贴") : QStringLiteral("编辑便利贴");
    setWindowTitle(heading);
    setFixedSize(sheetWidth, sheetHeight);
    QVBoxLayout* layout = sheetLayout(this);

    layout->addWidget(SheetParts::label(heading, WindowStyle::title2(font())));
    layout->addWidget(SheetParts::label(QStringLiteral("我的便利贴 · 不参与 AI 整理或原声回放"), font(),
                                        WindowStyle::secondary(palette())));
    layout->addWidget(SheetParts::outlinedEditor(editor_, request_.note.text, QStringLiteral("便利贴文字"), 8), 1);
    editor_->setObjectName(QStringLiteral("canvas-note-text"));
    errorLabel_ = errorLine(font());
    errorLabel_->setObjectName(QStringLiteral("canvas-note-error"));
    layout->addWidget(errorLabel_);
    SheetParts::addButtonRow(layout, this, cancel_, save_, QStringLiteral("保存"));
    save_->setObjectName(QStringLiteral("canvas-note-save"));
    cancel_->setObjectName(QStringLiteral("canvas-note-cancel"));

    connect(editor_, &QPlainTextEdit::textChanged, this, &CanvasNoteEditor::refresh);
    connect(cancel_, &QPushButton::clicked, this, &CanvasNoteEditor::reject);
    connect(save_, &QPushButton::clicked, this, &CanvasNoteEditor::save);
    refresh();
}

QString CanvasNoteEditor::text() const { return editor_->toPlainText(); }

void CanvasNoteEditor::refresh() {
    save_->setEnabled(CanvasBoardEdits::operation(request_, text()).has_value());
    showError(errorLabel_, error_);
}

void CanvasNoteEditor::save() {
    const auto op = CanvasBoardEdits::operation(request_, text());
    if (!op || !onCommit_) return;
    if (auto refused = SheetParts::refusal([&] { onCommit_(*op); })) {
        error_ = *refused;
        refresh();
    }
}

void CanvasNoteEditor::accept() {
    if (save_->isEnabled()) save();
}

void CanvasNoteEditor::reject() {
    if (onCancel_) onCancel_();
    else QDialog::reject();
}

void CanvasNoteEditor::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    editor_->setFocus(Qt::OtherFocusReason);
}

} // namespace pelmor
