#include "library/vocab_book_view.h"

#include "library/library_store.h"
#include "records/ids.h"
#include "window/display_locale.h"
#include "window/window_style.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace pelmor {

namespace {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    return l;
}

// The row's secondary lines; a style sheet, since a button's palette is re-resolved over its labels.
void setSecondary(QLabel* label, const QColor& color) {
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)));
}

// The open button of a row: a plain, whole-area button holding the entry's lines.
class EntryButton : public QAbstractButton {
public:
    EntryButton(const VocabEntry& e, QWidget* parent) : QAbstractButton(parent) {
        setObjectName(QStringLiteral("vocab-open-") + uuidText(e.id));
        setAccessibleName(e.word + QStringLiteral("，返回原句"));
        setCursor(Qt::PointingHandCursor);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(5);
        auto* word = plainLabel(e.word, this);
        word->setFont(WindowStyle::headline(font()));
        column->addWidget(word);
        const QColor secondary = WindowStyle::secondary(palette());
        if (e.lemma != e.word) {
            auto* lemma = plainLabel(QStringLiteral("词头：") + e.lemma, this);
            lemma->setFont(WindowStyle::caption(font()));
            setSecondary(lemma, secondary);
            column->addWidget(lemma);
        }
        column->addWidget(plainLabel(e.definition, this));
        auto* sentence = plainLabel(e.sentence, this);
        setSecondary(sentence, secondary);
        column->addWidget(sentence);
        const QString when = VocabBookView::addedText(e.addedAt);
        auto* meta = plainLabel(e.lesson + QStringLiteral(" · ") +
                                    (e.source == QLatin1String("translation") ? QStringLiteral("翻译") : QStringLiteral("词典")) +
                                    QStringLiteral(" · ") + when,
                                this);
        meta->setObjectName(QStringLiteral("vocab-meta"));
        meta->setFont(WindowStyle::caption(font()));
        setSecondary(meta, secondary);
        column->addWidget(meta);
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

protected:
    void paintEvent(QPaintEvent*) override {}
};

} // namespace

QString VocabBookView::addedText(const QDateTime& addedAt, const QLocale& system) {
    const QLocale locale = displayLocale(system);
    // Some locales' short time carries seconds ("HH:mm:ss" in the C locale): drop them.
    static const QRegularExpression seconds(QStringLiteral("[:.]?s+(\\.z+)?"));
    QString time = locale.timeFormat(QLocale::ShortFormat);
    time.remove(seconds);
    const QDateTime local = addedAt.toLocalTime();
    return locale.toString(local.date(), QLocale::ShortFormat) + QLatin1Char(' ') + locale.toString(local.time(), time.trimmed());
}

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
        picker_->addButton(segment, int(order));
        orderRow->addWidget(segment);
    }
    orderRow->addStretch(1);
    connect(picker_, &QButtonGroup::idClicked, this, [this](int id) { setOrder(Order(id)); });
    column->addLayout(orderRow);

    errorLabel_ = new QLabel(this);
    errorLabel_->setTextFormat(Qt::PlainText);
    errorLabel_->setWordWrap(true);
    errorLabel_->setFont(WindowStyle::caption(font()));
    WindowStyle::setTextColor(errorLabel_, WindowStyle::red());
    errorLabel_->setVisible(false);
    column->addWidget(errorLabel_);

    body_ = new QStackedWidget(this);
    auto* empty = new QWidget(body_);
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->addStretch(1);
    auto* icon = new QLabel(empty);
    icon->setPixmap(QIcon::fromTheme(QStringLiteral("accessories-dictionary"), style()->standardIcon(QStyle::SP_FileIcon)).pixmap(32, 32));
    emptyColumn->addWidget(icon, 0, Qt::AlignHCenter);
    auto* emptyTitle = new QLabel(QStringLiteral("还没有生词"), empty);
    emptyTitle->setFont(WindowStyle::headline(font()));
    emptyColumn->addWidget(emptyTitle, 0, Qt::AlignHCenter);
    auto* emptyHint = new QLabel(QStringLiteral("在字幕或原文中点英文单词，再加入生词本。"), empty);
    WindowStyle::setTextColor(emptyHint, WindowStyle::secondary(palette()));
    emptyColumn->addWidget(emptyHint, 0, Qt::AlignHCenter);
    emptyColumn->addStretch(1);
    body_->addWidget(empty);
    list_ = new QScrollArea(body_);
    list_->setWidgetResizable(true);
    list_->setFrameShape(QFrame::NoFrame);
    body_->addWidget(list_);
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

void VocabBookView::setOrder(Order order) {
    if (order_ == order) return;
    order_ = order;
    if (auto* b = picker_->button(int(order))) b->setChecked(true);
    rebuild();
}

void VocabBookView::setError(std::optional<QString> error) {
    error_ = std::move(error);
    errorLabel_->setText(error_.value_or(QString()));
    errorLabel_->setVisible(error_.has_value());
}

QStringList VocabBookView::shownSections() const { return sectionTitles_; }
bool VocabBookView::showsEmptyState() const { return body_->currentIndex() == 0; }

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
    count_->setText(QString::number(vocab.size()) + QStringLiteral(" 个词"));
    sectionTitles_.clear();
    if (vocab.empty()) {
        body_->setCurrentIndex(0);
        return;
    }
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    for (const Group& group : sections(vocab, order_)) {
        sectionTitles_ << group.title;
        auto* heading = new QLabel(group.title, content);
        heading->setTextFormat(Qt::PlainText);
        heading->setFont(WindowStyle::headline(font()));
        WindowStyle::setTextColor(heading, WindowStyle::secondary(palette()));
        column->addWidget(heading);
        for (const VocabEntry& entry : group.entries) {
            auto* row = new QHBoxLayout;
            row->setSpacing(12);
            row->setContentsMargins(0, 4, 0, 4);
            auto* open = new EntryButton(entry, content);
            connect(open, &QAbstractButton::clicked, this, [this, lesson = entry.lesson, chunk = entry.chunkID] {
                if (onSelect_) onSelect_(lesson, chunk);
            });
            auto* remove = new QToolButton(content);
            remove->setObjectName(QStringLiteral("vocab-delete-") + uuidText(entry.id));
            remove->setIcon(QIcon::fromTheme(QStringLiteral("user-trash"), style()->standardIcon(QStyle::SP_TrashIcon)));
            remove->setToolTip(QStringLiteral("从生词本删除"));
            remove->setAccessibleName(QStringLiteral("删除 ") + entry.word);
            connect(remove, &QToolButton::clicked, this, [this, entry] { this->remove(entry); });
            row->addWidget(open, 1, Qt::AlignTop);
            row->addWidget(remove, 0, Qt::AlignTop);
            column->addLayout(row);
        }
    }
    column->addStretch(1);
    // The old rows go later: this may run inside a click on one of their buttons.
    if (QWidget* old = list_->takeWidget()) old->deleteLater();
    list_->setWidget(content);
    body_->setCurrentIndex(1);
}

} // namespace pelmor
