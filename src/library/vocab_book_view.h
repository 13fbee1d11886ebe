#pragma once
// The vocabulary book: the live entries of the window's LibraryStore newest first, as one list or by
// lesson. A row hands its lesson and sentence back to the host; its delete button removes the entry.
// It re-reads the store whenever it is shown and whenever the application becomes active, and
// redraws on every vocabulary change of the store (adds in other windows included). The rows are one
// list view over a model of the sections: only the rows on screen are drawn.
#include "library/vocab_sections.h"

#include <QLocale>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class QButtonGroup;
class QLabel;
class QStackedWidget;

namespace pelmor {

class LibraryStore;
class VocabBookModel;
class VocabListView;

class VocabBookView : public QWidget {
    Q_OBJECT
public:
    using Order = VocabOrder;
    using Group = VocabGroup;
    using OnSelect = std::function<void(const QString& lesson, const QUuid& chunkID)>;

    VocabBookView(LibraryStore& library, OnSelect onSelect, QWidget* parent = nullptr);

    static std::vector<Group> sections(const std::vector<VocabEntry>& entries, Order order) {
        return vocabSections(entries, order);
    }

    // When an entry was added, as the book shows it: the display locale's short date and its time in
    // hours and minutes (never seconds), in local time.
    static QString addedText(const QDateTime& addedAt, const QLocale& system = QLocale());

    Order order() const { return order_; }
    void setOrder(Order order);
    std::optional<QString> error() const { return error_; }
    QLabel* countLabel() const { return count_; }
    // The section titles shown, in order (empty while the empty state shows).
    QStringList shownSections() const;
    bool showsEmptyState() const;
    VocabListView* list() const { return list_; }
    VocabBookModel* model() const { return model_; }
    // Where the row part named by an identifier ("vocab-open-<id>" or "vocab-delete-<id>") is, in the
    // list's viewport, after scrolling it into view; empty when there is no such row.
    QRect targetRect(const QString& identifier);
    // Removes the entry as its delete button does.
    void remove(const VocabEntry& entry);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void setError(std::optional<QString> error);
    void showError();
    void showEmptyState();

    LibraryStore& library_;
    OnSelect onSelect_;
    Order order_ = Order::addedAt;
    std::optional<QString> error_;
    QLabel* count_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QButtonGroup* picker_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QWidget* empty_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyHint_ = nullptr;
    VocabListView* list_ = nullptr;
    VocabBookModel* model_ = nullptr;
};

} // namespace pelmor
