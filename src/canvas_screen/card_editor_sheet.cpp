/*
 * Builds the dialog for changing one note card and turns what the user enters into a proposed card
 * edit. The request's mode picks the widgets once, in the constructor. After that a changed text,
 * key flag or tick is copied into a member and followed by refresh(), which asks proposedEdit()
 * whether there is anything to save and sets the confirm button to match. commit() asks
 * proposedEdit() again and hands the result to the host's callback. The request's card is only
 * read, so each proposal starts from the same state, and the confirm button and error label must
 * exist before the first refresh().
 */
#include "canvas_screen/card_editor_sheet.h"

#include "canvas_screen/canvas_card_edits.h"
#include "canvas_screen/sheet_parts.h"
#include "records/ids.h"
#include "records/text.h"
#include "window/canvas_point_style.h"
#include "window/window_style.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace pelmor {

namespace {

template <typename T>
bool holds(const CanvasEditorRequest::Mode& mode) {
    return std::holds_alternative<T>(mode);
}

// The point a point or delete request names.
std::optional<QUuid> pointID(const CanvasEditorRequest::Mode& mode) {
    if (const auto* p = std::get_if<CanvasEditorRequest::Point>(&mode)) return p->pointID;
    if (const auto* d = std::get_if<CanvasEditorRequest::Delete>(&mode)) return d->pointID;
    // Title, note and merge requests name no single point.
    return std::nullopt;
}

// Chinese comes before English. An empty text is left out together with its separator, so a point
// with only one language shows no stray blank line, and one with neither gives an empty string.
QString joinedTexts(const NotePoint& p, const QString& separator) {
    QStringList parts;
    if (!p.zh.isEmpty()) parts << p.zh;
    if (!p.en.isEmpty()) parts << p.en;
    return parts.join(separator);
}

QColor rowBackground(NoteSource source) {
    switch (source) {
    case NoteSource::teacher: return Qt::white;
    case NoteSource::ai: return QColor::fromRgbF(0.95f, 0.95f, 0.95f);
    case NoteSource::mine: return QColor::fromRgbF(0.92f, 0.96f, 0.99f);
    }
    // Reached only by a value outside the listed sources. The switch has no default, so a compiler
    // that checks enum switches can point out a source added later.
    return Qt::white;
}

// One point of the merge list: a check box beside the point's label and texts; a click anywhere on
// the row toggles the box.
class MergeRow : public QFrame {
public:
    MergeRow(const NotePoint& point, QCheckBox* box, const QFont& body) : box_(box) {
        setObjectName(QStringLiteral("mergeRow"));
        // The rule is tied to the object name because QLabel is itself a QFrame: a plain QFrame
        // rule would give the labels inside the row the background and rounded corners too.
        setStyleSheet(QStringLiteral("QFrame#mergeRow { background: %1; border-radius: 6px; }")
                          .arg(rowBackground(point.source).name()));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(10, 10, 10, 10);
        row->setSpacing(8);
        row->addWidget(box, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        const QString label = CanvasPointStyle::label(point);
        const QString content = joinedTexts(point, QStringLiteral("\n"));
        texts->addWidget(SheetParts::label(label, WindowStyle::caption(body), WindowStyle::secondary(palette())));
        texts->addWidget(SheetParts::label(content, body));
        row->addLayout(texts, 1);
        // The box carries no text of its own, so a screen reader would otherwise announce a
        // nameless check box.
        box->setAccessibleName(label + QLatin1Char(' ') + content);
    }

protected:
    // QWidget ignores a press by default, and the release would then go to whichever parent took
    // the press. Accepting it here brings the release to this row.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // As with a button, the release decides: pressing on the row and letting go outside it
        // changes nothing.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) box_->toggle();
        QFrame::mouseReleaseEvent(event);
    }

private:
    QCheckBox* box_;
};

} // namespace

QString CardEditorSheet::titleText(const CanvasEditorRequest::Mode& mode) {
    // Indexed by the position of the alternative in the Mode variant, so this list must keep the
    // variant's order and grow with it.
    static const QString titles[] = {QStringLiteral("编辑要点"), QStringLiteral("删除要点"), QStringLiteral("编辑卡片标题"),
                                     QStringLiteral("加批注"), QStringLiteral("合并要点")};
    return titles[mode.index()];
}

CardEditorSheet::CardEditorSheet(CanvasEditorRequest request, Commit onCommit, Cancel onCancel, QWidget* parent,
                                 const std::optional<QString>& historyNote)
    : QDialog(parent), request_(std::move(request)), onCommit_(std::move(onCommit)), onCancel_(std::move(onCancel)) {
    setObjectName(QStringLiteral("canvas-card-editor"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(titleText(request_.mode));
    setFixedSize(sheetWidth, sheetHeight);
    setPalette(WindowStyle::lightPalette());
    setAutoFillBackground(true);

    // Fills the members before any widget is built, because addTextContent() takes the editors'
    // first texts and the check box's state from them. A point request whose id is not on the card
    // leaves the texts empty and the flag off.
    if (holds<CanvasEditorRequest::Title>(request_.mode)) {
        en_ = request_.card.titleEn;
        zh_ = request_.card.titleZh;
    } else if (const NotePoint* p = holds<CanvasEditorRequest::Point>(request_.mode) ? modePoint() : nullptr) {
        en_ = p->en;
        zh_ = p->zh;
        isKey_ = p->isKey;
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    layout->addWidget(SheetParts::label(titleText(request_.mode), WindowStyle::title2(font())));
    // A history note replaces only the second sentence; the one about the audio position is shown
    // regardless.
    historyText_ = SheetParts::label(
        QStringLiteral("修改文字不改变原声位置。") +
            historyNote.value_or(QStringLiteral("每次保存写入编辑历史，可在画布选中此卡后按 Ctrl+Z 撤销。")),
        WindowStyle::callout(font()), WindowStyle::secondary(palette()));
    historyText_->setObjectName(QStringLiteral("canvas-card-editor-history"));
    layout->addWidget(historyText_);

    // Point, title and note requests share the text form, which adds its extra parts by mode.
    if (holds<CanvasEditorRequest::Delete>(request_.mode)) addDeleteContent(layout);
    else if (holds<CanvasEditorRequest::Merge>(request_.mode)) addMergeContent(layout);
    else addTextContent(layout);

    errorLabel_ = SheetParts::label(QString(), WindowStyle::callout(font()),
                                    WindowStyle::readable(WindowStyle::red(), palette().color(QPalette::Window)));
    errorLabel_->setObjectName(QStringLiteral("canvas-card-editor-error"));
    errorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorLabel_->hide();
    layout->addWidget(errorLabel_);

    const bool deleting = holds<CanvasEditorRequest::Delete>(request_.mode);
    SheetParts::addButtonRow(layout, this, cancel_, confirm_,
                             deleting ? QStringLiteral("确认删除") : QStringLiteral("保存"));
    confirm_->setObjectName(QStringLiteral("canvas-card-editor-confirm"));
    cancel_->setObjectName(QStringLiteral("canvas-card-editor-cancel"));
    SheetParts::tint(confirm_, deleting ? WindowStyle::red() : palette().color(QPalette::Highlight));
    connect(cancel_, &QPushButton::clicked, this, &CardEditorSheet::reject);
    connect(confirm_, &QPushButton::clicked, this, &CardEditorSheet::commit);
    // Sets the first state of the confirm button. In title mode the texts still equal the card's
    // here, so proposedEdit() gives none and the button starts disabled.
    refresh();
}

// Finds the named point by a linear search; the first match wins. The pointer goes into
// request_.card.points, so it holds only while the request is left unchanged. Callers must expect
// null, both for modes that name no point and for an id the card does not have.
const NotePoint* CardEditorSheet::modePoint() const {
    const auto id = pointID(request_.mode);
    if (!id) return nullptr;
    for (const NotePoint& p : request_.card.points)
        if (p.id == *id) return &p;
    return nullptr;
}

// Returns a widget without a parent; the layout it is added to gives it one. `editor` is a
// reference to the caller's member, which is set here and used by the caller right afterwards.
QWidget* CardEditorSheet::textArea(const QString& label, const QString& text, QPlainTextEdit*& editor) {
    auto* area = new QWidget;
    auto* v = new QVBoxLayout(area);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(5);
    v->addWidget(SheetParts::label(label, WindowStyle::weighted(WindowStyle::caption(font()), QFont::Medium),
                                   WindowStyle::secondary(palette())));
    v->addWidget(SheetParts::outlinedEditor(editor, text, label, 6), 1);
    return area;
}

void CardEditorSheet::addTextContent(QLayout* layout) {
    const bool pointMode = holds<CanvasEditorRequest::Point>(request_.mode);
    if (const NotePoint* p = pointMode ? modePoint() : nullptr) {
        QLabel* line = SheetParts::label(CanvasPointStyle::label(*p) + QStringLiteral(" · ") +
                                             CanvasPointStyle::provenance(*p),
                                         WindowStyle::caption(font()), CanvasPointStyle::ink(*p));
        line->setObjectName(QStringLiteral("canvas-card-editor-provenance"));
        layout->addWidget(line);
    }
    // QLayout::addWidget takes no stretch factor, hence the cast. It relies on the constructor
    // passing its QVBoxLayout. Equal factors of 1 let the two text areas share the spare height
    // evenly.
    auto* box = static_cast<QBoxLayout*>(layout);
    box->addWidget(textArea(QStringLiteral("中文"), zh_, zhEditor_), 1);
    box->addWidget(textArea(QStringLiteral("英文"), en_, enEditor_), 1);
    zhEditor_->setObjectName(QStringLiteral("canvas-card-editor-zh"));
    enEditor_->setObjectName(QStringLiteral("canvas-card-editor-en"));
    // Connected only after the editors have their first texts: refresh() uses the confirm button
    // and the error label, which the constructor creates after this content.
    connect(zhEditor_, &QPlainTextEdit::textChanged, this, [this] {
        zh_ = zhEditor_->toPlainText();
        refresh();
    });
    connect(enEditor_, &QPlainTextEdit::textChanged, this, [this] {
        en_ = enEditor_->toPlainText();
        refresh();
    });
    if (pointMode) {
        keyToggle_ = new QCheckBox(QStringLiteral("重点"));
        keyToggle_->setObjectName(QStringLiteral("canvas-card-editor-key"));
        // Set before the connection below for the same reason: the toggled signal would reach
        // refresh() too early.
        keyToggle_->setChecked(isKey_);
        connect(keyToggle_, &QCheckBox::toggled, this, [this](bool on) {
            isKey_ = on;
            refresh();
        });
        layout->addWidget(keyToggle_);
    }
    if (holds<CanvasEditorRequest::AddNote>(request_.mode))
        layout->addWidget(SheetParts::label(QStringLiteral("我的批注 · 无原声"), WindowStyle::caption(font()),
                                            WindowStyle::secondary(palette())));
}

void CardEditorSheet::addDeleteContent(QLayout* layout) {
    layout->addWidget(SheetParts::label(QStringLiteral("删除此要点也会移除它的原声引用；录音文件本身不会删除。可以撤销恢复。"),
                                        font(), WindowStyle::readable(WindowStyle::red(), palette().color(QPalette::Window))));
    const NotePoint* p = modePoint();
    // A point that cannot be found shows as empty text rather than failing.
    deletedText_ = SheetParts::label(p ? joinedTexts(*p, QStringLiteral("\n\n")) : QString(), font());
    deletedText_->setObjectName(QStringLiteral("canvas-card-editor-deleted"));
    deletedText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The resizable scroll area stretches the label to the viewport's height, and without the top
    // alignment a short text would sit in the middle.
    deletedText_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    // The sheet's size is fixed, so a long text has to scroll here instead of squeezing the
    // buttons below.
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setWidget(deletedText_);
    static_cast<QBoxLayout*>(layout)->addWidget(scroll, 1);
}

void CardEditorSheet::addMergeContent(QLayout* layout) {
    layout->addWidget(SheetParts::label(
        QStringLiteral("勾选至少两条；按原有顺序合并，保留全部原声片段。混合来源合并后标为我的批注。"),
        WindowStyle::callout(font())));
    auto* rows = new QWidget;
    auto* list = new QVBoxLayout(rows);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(12);
    for (const NotePoint& p : request_.card.points) {
        auto* box = new QCheckBox;
        box->setObjectName(QStringLiteral("canvas-merge-") + uuidText(p.id));
        const QUuid id = p.id;
        connect(box, &QCheckBox::toggled, this, [this, id](bool on) {
            if (on) selected_.insert(id);
            else selected_.remove(id);
            refresh();
        });
        // Two points sharing an id share one tick.
        if (!mergeBoxes_.contains(id)) mergeBoxes_.insert(id, box);
        list->addWidget(new MergeRow(p, box, font()));
    }
    // Takes up the spare height, so a few rows stay together at the top instead of spreading out.
    list->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setWidget(rows);
    static_cast<QBoxLayout*>(layout)->addWidget(scroll, 1);
}

// Builds the edit afresh from the captured card and the current members, and changes neither.
// refresh() calls it at each change only to see whether an edit exists, so it must stay cheap and
// free of side effects.
std::optional<CardEdit> CardEditorSheet::proposedEdit() const {
    const NoteCard& card = request_.card;
    return std::visit(
        [&](const auto& mode) -> std::optional<CardEdit> {
            using M = std::decay_t<decltype(mode)>;
            if constexpr (std::is_same_v<M, CanvasEditorRequest::Point>) {
                return CanvasCardEdits::point(card, mode.pointID, en_, zh_, isKey_);
            } else if constexpr (std::is_same_v<M, CanvasEditorRequest::Delete>) {
                return CanvasCardEdits::deletePoint(card, mode.pointID);
            } else if constexpr (std::is_same_v<M, CanvasEditorRequest::Title>) {
                // The comparison is exact: an added space or an emptied title counts as a change,
                // while typing a letter and deleting it again leads back to no edit.
                if (en_ == card.titleEn && zh_ == card.titleZh) return std::nullopt;
                NoteCard after = card;
                after.titleEn = en_;
                after.titleZh = zh_;
                return CanvasCardEdits::stamped(card, std::move(after), CardEdit::Kind::editTitle);
            } else if constexpr (std::is_same_v<M, CanvasEditorRequest::AddNote>) {
                // One language is enough: an empty English text with "好" in Chinese passes, while
                // spaces in both fields do not. Trimming serves only this test; the note keeps its
                // texts as typed.
                if (trimWhitespace(en_ + zh_).isEmpty()) return std::nullopt;
                NoteCard after = card;
                // The note gets a new id at each call, so proposals made for refresh() and for
                // commit() differ in it; only the committed one reaches the host. It starts
                // without the key flag and without audio spans.
                after.points.emplace_back(newUuid(), en_, zh_, false, NoteSource::mine, std::vector<AudioSpan>{}, true);
                return CanvasCardEdits::stamped(card, std::move(after), CardEdit::Kind::addNote);
            } else {
                // selected_ is an unordered set, so the order of ticking is not known here; the
                // points' order can come only from the card. This last branch would also catch a
                // mode added to the variant later.
                return CanvasCardEdits::merge(card, selected_);
            }
        },
        request_.mode);
}

void CardEditorSheet::refresh() {
    // Only whether an edit exists matters here; a merge or point edit is cheap to build.
    confirm_->setEnabled(proposedEdit().has_value());
    errorLabel_->setText(error_.value_or(QString()));
    errorLabel_->setVisible(error_.has_value());
}

void CardEditorSheet::commit() {
    // Made anew rather than kept from the last refresh(), so what is handed over matches the
    // members at this moment. The check below covers direct calls with nothing to save, and an
    // empty callback, which would throw when called.
    const auto edit = proposedEdit();
    if (!edit || !onCommit_) return;
    // Only a refusal touches the sheet afterwards. After a success nothing here uses a member,
    // which matters because the host closes the sheet and may do so inside the callback.
    if (auto refused = SheetParts::refusal([&] { onCommit_(*edit); })) {
        error_ = *refused;
        refresh();
    }
}

void CardEditorSheet::refuse(const QString& text) {
    error_ = text;
    refresh();
}

// Does not call QDialog::accept(), which would close the dialog at once; the sheet has to stay
// open in case the commit is refused.
void CardEditorSheet::accept() {
    if (confirm_->isEnabled()) commit();
}

void CardEditorSheet::reject() {
    // The host closes the sheet; without one it closes itself.
    if (onCancel_) onCancel_();
    else QDialog::reject();
}

void CardEditorSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Delete and merge modes have no editors. Otherwise the Chinese text gets the focus each time
    // the sheet is shown, ready for typing.
    if (zhEditor_) zhEditor_->setFocus(Qt::OtherFocusReason);
}

} // namespace pelmor
