#pragma once
// The re-organise review: the card on the canvas and the organiser's candidate side by side, each
// point with its own check box, and "应用所选" committing the chosen mix as one card edit.
#include "assistant/reorganize_selection.h"
#include "records/card_edit.h"
#include "records/note_card.h"

#include <QDialog>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace pelmor {

class ReorganizeDiffSheet : public QDialog {
    Q_OBJECT
public:
    // Commits the edit; a thrown error (its description) is shown in the sheet, which stays open.
    using Confirm = std::function<void(const CardEdit&)>;
    using Cancel = std::function<void()>;

    // The selection starts as given (the hosts pass ReorganizeSelection(original, candidate)).
    ReorganizeDiffSheet(NoteCard original, NoteCard candidate, ReorganizeSelection selection, Confirm onConfirm,
                        Cancel onCancel, QWidget* parent = nullptr);

    const ReorganizeSelection& selection() const { return selection_; }
    const std::optional<QString>& error() const { return error_; }

    // "应用所选": does nothing when the choice makes no edit; closes the sheet after a successful commit.
    void apply();
    // "取消", Escape and closing the window: calls onCancel and closes.
    void reject() override;

private:
    QWidget* column(const QString& title, const NoteCard& card, bool isOriginal);
    QWidget* row(const NotePoint& point, bool isOriginal);
    void refresh();

    NoteCard original_;
    NoteCard candidate_;
    ReorganizeSelection selection_;
    std::optional<QString> error_;
    Confirm onConfirm_;
    Cancel onCancel_;
    QCheckBox* useTitle_ = nullptr;
    QLabel* errorLine_ = nullptr;
    QPushButton* applyButton_ = nullptr;
};

} // namespace pelmor
