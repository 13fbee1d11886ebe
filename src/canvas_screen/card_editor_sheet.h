#pragma once
// The sheet in which the user changes one note card: a point's texts and key flag, a point's
// deletion, the card's titles, an own note, or a merge of ticked points. It shows the card as the
// request captured it, proposes an edit on every change and hands it to the commit callback; it never
// writes. A refused commit (the thrown error's text) is shown in red and the sheet stays open; the host
// closes the sheet after a successful commit and on cancel.
#include "canvas/canvas_requests.h"
#include "records/card_edit.h"

#include <QDialog>
#include <QHash>
#include <QSet>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace pelmor {

class CardEditorSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 620;
    static constexpr int sheetHeight = 560;

    // Applies the edit; throwing refuses it (nothing applied).
    using Commit = std::function<void(const CardEdit&)>;
    using Cancel = std::function<void()>;

    // Window-modal over `parent`. Texts start from the request's card: its titles in title mode, the
    // named point's texts and key flag in point mode, empty otherwise. `historyNote` says what undo
    // reaches of the card's saves in place of the usual sentence (each save can be undone).
    CardEditorSheet(CanvasEditorRequest request, Commit onCommit, Cancel onCancel, QWidget* parent = nullptr,
                    const std::optional<QString>& historyNote = std::nullopt);

    // "编辑要点", "删除要点", "编辑卡片标题", "加批注" or "合并要点".
    static QString titleText(const CanvasEditorRequest::Mode& mode);

    const CanvasEditorRequest& request() const { return request_; }
    const QString& en() const { return en_; }
    const QString& zh() const { return zh_; }
    bool isKey() const { return isKey_; }
    const QSet<QUuid>& selected() const { return selected_; }
    const std::optional<QString>& error() const { return error_; }

    // The edit the current texts, flag or ticks make; none when there is nothing to save.
    std::optional<CardEdit> proposedEdit() const;

    // The confirm button ("保存", or "确认删除" in delete mode): commits the proposed edit, if any.
    void commit();
    // A refusal that came after the commit callback returned: shown as a thrown one is.
    void refuse(const QString& text);
    // Return outside a text area: the confirm button's action while it is enabled.
    void accept() override;
    // "取消", Escape and closing the window: the cancel callback.
    void reject() override;

    // Present in the modes that show them; null otherwise.
    QPlainTextEdit* zhEditor() const { return zhEditor_; }
    QPlainTextEdit* enEditor() const { return enEditor_; }
    QCheckBox* keyToggle() const { return keyToggle_; }
    QCheckBox* mergeBox(const QUuid& pointID) const { return mergeBoxes_.value(pointID); }
    QLabel* deletedText() const { return deletedText_; }
    // What the sheet says of undo.
    QLabel* historyText() const { return historyText_; }
    QLabel* errorLabel() const { return errorLabel_; }
    QPushButton* confirmButton() const { return confirm_; }
    QPushButton* cancelButton() const { return cancel_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    const NotePoint* modePoint() const;
    QWidget* textArea(const QString& label, const QString& text, QPlainTextEdit*& editor);
    void addTextContent(QLayout* layout);
    void addDeleteContent(QLayout* layout);
    void addMergeContent(QLayout* layout);
    void refresh();

    CanvasEditorRequest request_;
    Commit onCommit_;
    Cancel onCancel_;
    QString en_;
    QString zh_;
    bool isKey_ = false;
    QSet<QUuid> selected_;
    std::optional<QString> error_;

    QPlainTextEdit* zhEditor_ = nullptr;
    QPlainTextEdit* enEditor_ = nullptr;
    QCheckBox* keyToggle_ = nullptr;
    QHash<QUuid, QCheckBox*> mergeBoxes_;
    QLabel* deletedText_ = nullptr;
    QLabel* historyText_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* confirm_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

} // namespace pelmor
