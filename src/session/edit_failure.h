#pragma once
// EditFailure: the refusal of a write to the open lesson or of undo; its description is the user text.
#include "records/error.h"

#include <QString>

namespace pelmor {

class EditFailure : public Error {
public:
    enum class Case { readOnly, snapshotNotSaved, cardGone, stale, nothingToUndo, undoBlocked };

    static EditFailure readOnly(const QString& reason);
    static EditFailure snapshotNotSaved(const QString& reason);
    static EditFailure cardGone();
    static EditFailure stale();
    static EditFailure nothingToUndo();
    static EditFailure undoBlocked();

    Case failure() const { return case_; }
    const QString& reason() const { return reason_; }

private:
    EditFailure(Case c, const QString& reason, const QString& description);
    Case case_;
    QString reason_;
};

} // namespace pelmor
