#pragma once
// Assistive-technology view of the painted transcript rows: the rows view is a list whose children are
// its sentence rows, each with its label, identifier, text, place and selected state.
#include <QAccessibleWidget>

namespace pelmor {

class TranscriptRowsView;

class TranscriptRowsAccessible : public QAccessibleWidget {
public:
    explicit TranscriptRowsAccessible(TranscriptRowsView* view);

    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;

    // Installs the factory that gives every rows view this interface (once per process).
    static void install();
    // Forgets the row interfaces of sentences that are no longer listed (all of them on destruction).
    static void prune(TranscriptRowsView* view, bool all);

private:
    TranscriptRowsView* view() const;
};

} // namespace pelmor
