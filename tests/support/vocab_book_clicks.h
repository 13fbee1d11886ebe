#pragma once
// Clicks on the vocabulary book's rows as a user does: at the row part named by its identifier
// ("vocab-open-<id>", "vocab-delete-<id>"), scrolled into view first. The book must be shown.
#include "library/vocab_book_list.h"
#include "library/vocab_book_view.h"

#include <QTest>

#include <gtest/gtest.h>

namespace vocabbook {

using pelmor::VocabBookView;

// False when the book shows no such row.
inline bool clickRow(VocabBookView& book, const QString& identifier) {
    const QRect target = book.targetRect(identifier);
    if (target.isEmpty() || !book.list()->viewport()->rect().contains(target.center())) return false;
    QTest::mouseClick(book.list()->viewport(), Qt::LeftButton, {}, target.center());
    return true;
}

// The text a row shows, its lines joined by line feeds (empty for a row not there).
inline QString rowText(const VocabBookView& book, const QUuid& id) {
    const int row = book.model()->rowOf(id);
    return row < 0 ? QString() : book.model()->index(row).data(Qt::DisplayRole).toString();
}

} // namespace vocabbook
