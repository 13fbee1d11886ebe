/*
 * Builds the vocabulary book's widgets once and then redraws them from the LibraryStore. Showing
 * the widget, activating the application or pressing the refresh button only asks the store to
 * reload; the redraw comes back through its vocabChanged signal to rebuild, which fills the model
 * and shows either the list or the empty page. A change of order goes through setOrder to the same
 * rebuild. Opening a row calls the host's callback, while deleting one calls the store and puts a
 * failure in the error label. The store is held by reference and must outlive the view.
 */
#include "library/vocab_book_view.h"

#include "library/library_store.h"
#include "library/vocab_book_list.h"
#include "records/ids.h"
#include "window/display_locale.h"
#include "window/window_style.h"

#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

namespace pelmor {

QString VocabBookView::addedText(const QDateTime& addedAt, const QLocale& system) {
    const QLocale locale = displayLocale(system);
    // The time format of the last locale asked for: rows are drawn often.
    struct Formats {
        QString name, time;
    };
    // One remembered format per thread, so no lock is needed. Its key is the locale's name: asking
    // for another locale replaces it, and an empty time means nothing has been worked out yet.
    thread_local Formats formats;
    if (formats.time.isEmpty() || formats.name != locale.name()) {
        // Some locales' short time carries seconds ("HH:mm:ss" in the C locale): drop them.
        static const QRegularExpression seconds(QStringLiteral("[:.]?s+(\\.z+)?"));
        // The pattern takes the separator along with the seconds: "HH:mm:ss" becomes "HH:mm", and
        // "h:mm:ss AP" becomes "h:mm AP".
        QString time = locale.timeFormat(QLocale::ShortFormat);
        time.remove(seconds);
        formats = Formats{locale.name(), time.trimmed()};
    }
    // Converted before it is split, so that date and time belong to the same local day: 23:30 UTC
    // on the 1st is shown in UTC+8 as the 2nd, 07:30.
    const QDateTime local = addedAt.toLocalTime();
    return locale.toString(local.date(), QLocale::ShortFormat) + QLatin1Char(' ') + locale.toString(local.time(), formats.time);
}

// The signals are connected and rebuild is called last, because rebuild uses the count label, the
// error label, the stack, the list and the model. That first call draws what the store already
// holds; the first reload waits for showEvent, a refresh or an activation.
VocabBookView::VocabBookView(LibraryStore& library, OnSelect onSelect, QWidget* parent)
    : QWidget(parent), library_(library), onSelect_(std::move(onSelect)) {
    setObjectName(QStringLiteral("vocab-book"));
    setMinimumSize(440, 360);
    resize(560, 600);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("生词本"), this);
    title->setFont(WindowStyle::weighted(WindowStyle::title2(font()), QFont::Bold));
    count_ = new QLabel(this);
    count_->setObjectName(QStringLiteral("vocab-count"));
    WindowStyle::setTextColor(count_, WindowStyle::secondary(palette()));
    auto* refresh = new QPushButton(QStringLiteral("刷新"), this);
    refresh->setObjectName(QStringLiteral("vocab-refresh"));
    connect(refresh, &QPushButton::clicked, this, [this] { library_.reload(); });
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(count_);
    header->addWidget(refresh);
    column->addLayout(header);

    // "排序": a segmented choice of the two orders.
    auto* orderRow = new QHBoxLayout;
    orderRow->setSpacing(0);
    orderRow->addWidget(new QLabel(QStringLiteral("排序"), this));
    orderRow->addSpacing(8);
    picker_ = new QButtonGroup(this);
    picker_->setExclusive(true);
    for (const Order order : {Order::addedAt, Order::lesson}) {
        auto* segment = new QPushButton(vocabOrderText(order), this);
        segment->setCheckable(true);
        segment->setChecked(order == order_);
        // The button's id is the order's own value, which lets idClicked cast it back and setOrder
        // find the button to check.
        picker_->addButton(segment, int(order));
        orderRow->addWidget(segment);
    }
    orderRow->addStretch(1);
    // idClicked reports clicks only, so the setChecked in setOrder does not come back here.
    connect(picker_, &QButtonGroup::idClicked, this, [this](int id) { setOrder(Order(id)); });
    column->addLayout(orderRow);

    errorLabel_ = new QLabel(this);
    // Error texts carry details from elsewhere; as plain text, a "<" in them is shown instead of
    // being read as markup.
    errorLabel_->setTextFormat(Qt::PlainText);
    errorLabel_->setWordWrap(true);
    errorLabel_->setFont(WindowStyle::caption(font()));
    WindowStyle::setTextColor(errorLabel_, WindowStyle::red());
    errorLabel_->setVisible(false);
    column->addWidget(errorLabel_);

    body_ = new QStackedWidget(this);
    list_ = new VocabListView(body_);
    model_ = new VocabBookModel(this);
    list_->setModel(model_);
    body_->addWidget(list_);
    body_->setCurrentWidget(list_);
    connect(list_, &VocabListView::openRequested, this, [this](const QModelIndex& index) {
        if (const VocabEntry* e = model_->entry(index.row()); e && onSelect_) {
            // Copied before the call: if the host's callback leads to a rebuild, the rows are
            // replaced and e no longer points to an entry.
            const QString lesson = e->lesson;
            const QUuid chunk = e->chunkID;
            onSelect_(lesson, chunk);
        }
    });
    connect(list_, &VocabListView::deleteRequested, this, [this](const QModelIndex& index) {
        // A copy: the removal redraws the book, which replaces the rows.
        if (const VocabEntry* e = model_->entry(index.row())) remove(VocabEntry(*e));
    });
    column->addWidget(body_, 1);

    connect(&library_, &LibraryStore::vocabChanged, this, &VocabBookView::rebuild);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) library_.reload();
    });
    rebuild();
}

void VocabBookView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    library_.reload();
}

// Choosing the current order again changes nothing and keeps the scroll position. The button is
// checked here as well because a caller other than the picker may set the order.
void VocabBookView::setOrder(Order order) {
    if (order_ == order) return;
    order_ = order;
    if (auto* b = picker_->button(int(order))) b->setChecked(true);
    rebuild();
    // After the rebuild, since the old scroll position means nothing among rows in another order.
    list_->scrollToTop();
}

// Only remove sets or clears this error, so a failed deletion stays on show through later rebuilds
// until a removal succeeds.
void VocabBookView::setError(std::optional<QString> error) {
    error_ = std::move(error);
    showError();
}

void VocabBookView::showError() {
    // Without an error of its own, the book says why its log was not read.
    std::optional<QString> text = error_;
    // The view's own error wins; the store's problem shows only while there is none, and is asked
    // for anew at each call.
    if (!text && library_.vocabularyProblem()) text = QStringLiteral("读不出 ") + *library_.vocabularyProblem();
    errorLabel_->setText(text.value_or(QString()));
    errorLabel_->setVisible(text.has_value());
}

QStringList VocabBookView::shownSections() const {
    QStringList titles;
    if (!showsEmptyState()) titles = model_->titles();
    return titles;
}

bool VocabBookView::showsEmptyState() const { return empty_ && body_->currentWidget() == empty_; }

// Made the first time it shows: loading its icon is slow, and a book with words never needs it.
void VocabBookView::showEmptyState() {
    if (!empty_) {
        empty_ = new QWidget(body_);
        auto* emptyColumn = new QVBoxLayout(empty_);
        emptyColumn->addStretch(1);
        auto* icon = new QLabel(empty_);
        icon->setPixmap(QIcon::fromTheme(QStringLiteral("accessories-dictionary"), style()->standardIcon(QStyle::SP_FileIcon)).pixmap(32, 32));
        emptyColumn->addWidget(icon, 0, Qt::AlignHCenter);
        emptyTitle_ = new QLabel(empty_);
        emptyTitle_->setObjectName(QStringLiteral("vocab-empty-title"));
        emptyTitle_->setFont(WindowStyle::headline(font()));
        emptyColumn->addWidget(emptyTitle_, 0, Qt::AlignHCenter);
        emptyHint_ = new QLabel(empty_);
        emptyHint_->setObjectName(QStringLiteral("vocab-empty-hint"));
        emptyHint_->setWordWrap(true);
        emptyHint_->setAlignment(Qt::AlignCenter);
        WindowStyle::setTextColor(emptyHint_, WindowStyle::secondary(palette()));
        // The column's whole width, centred by its own alignment: a wrapped label aligned in its layout
        // is given the height of its unwrapped line, and its two lines lose their tops and bottoms.
        emptyColumn->addWidget(emptyHint_);
        emptyColumn->addStretch(1);
        body_->addWidget(empty_);
    }
    // An empty book is not always an empty vocabulary: one still being read, or one not read at all.
    if (!library_.vocabularyLoaded()) {
        // Tested before the problem: until the store has loaded, an empty list says nothing about
        // the vocabulary.
        emptyTitle_->setText(QStringLiteral("正在读取生词本…"));
        emptyHint_->setText(QString());
    } else if (library_.vocabularyProblem()) {
        // The reason itself stands in the error label, which rebuild refreshes through showError
        // before it comes here.
        emptyTitle_->setText(QStringLiteral("生词本没有读入"));
        emptyHint_->setText(QStringLiteral("文件原样留着，没有改动。"));
    } else {
        emptyTitle_->setText(QStringLiteral("还没有生词"));
        emptyHint_->setText(QStringLiteral("在字幕或原文中点英文单词，再加入生词本。"));
    }
    // A hidden label takes no room in the layout, so without a hint the icon and title are centred
    // by themselves.
    emptyHint_->setVisible(!emptyHint_->text().isEmpty());
    body_->setCurrentWidget(empty_);
}

// The entry must not be a reference into the model's rows, which are replaced when the store's
// change redraws the book; the delete button's handler passes a copy for this reason. Nothing is
// redrawn here except the error label. An Error from the store becomes a message, and other
// exceptions pass through to the caller.
void VocabBookView::remove(const VocabEntry& entry) {
    try {
        library_.removeVocabulary(entry);
        setError(std::nullopt);
    } catch (const Error& e) {
        setError(QStringLiteral("删除失败：") + e.description());
    }
}

void VocabBookView::rebuild() {
    const auto& vocab = library_.vocab();
    // Words already at hand are counted even while the store is still loading; the reading text
    // appears only when there are none yet.
    count_->setText(library_.vocabularyLoaded() || !vocab.empty() ? QString::number(vocab.size()) + QStringLiteral(" 个词")
                                                                 : QStringLiteral("正在读取…"));
    showError();
    if (vocab.empty()) {
        // Cleared even though the list is about to be hidden, so that the model keeps no rows of
        // entries that are gone.
        model_->clear();
        showEmptyState();
        return;
    }
    // The ordering holds positions into vocab, so both have to be taken from the store at the same
    // moment.
    model_->setBook(vocab, library_.vocabOrdering(), order_);
    body_->setCurrentWidget(list_);
}

QRect VocabBookView::targetRect(const QString& identifier) {
    const bool remove = identifier.startsWith(QLatin1String("vocab-delete-"));
    // The search starts at 6, past the dash of "vocab-", and so finds the dash before the id: at
    // 10 in "vocab-open-", at 12 in "vocab-delete-". The dashes inside the id come later and do
    // not matter.
    const QUuid id = QUuid::fromString(QStringView(identifier).mid(identifier.indexOf(QLatin1Char('-'), 6) + 1));
    const int row = model_->rowOf(id);
    if (row < 0 || showsEmptyState()) return {};
    const QModelIndex index = model_->index(row);
    list_->scrollTo(index);
    // Rows off screen have guessed heights until they come on screen: where it lands once measured.
    for (int round = 0; round < 3 && list_->measureShown(); ++round) list_->scrollTo(index);
    // Read only after the last scroll, because scrolling and measuring both move the row.
    const QRect rect = list_->visualRect(index);
    return remove ? list_->rowDelegate()->deleteRect(rect) : list_->rowDelegate()->openRect(rect);
}

} // namespace pelmor
