/*
 * Builds the panel for one clicked word and keeps it in step with the lookup and the vocabulary
 * store. The constructor creates the widgets once and ends by calling run(), which clears the old
 * result, asks the lookup and stores its answer. render() then redraws the changing widgets from
 * the stored result, the loading flag and the store, so it can be called at any moment, as it is
 * when the vocabulary changes. The error line stands apart: only setError() touches it, and a
 * redraw leaves it showing. Failed saves and failed attempts to open the dictionary are both
 * reported there.
 */
#include "library/word_lookup_popover.h"

#include "library/library_store.h"
#include "records/text.h"
#include "window/window_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace pelmor {

namespace {

// Plain text is forced because a QLabel otherwise guesses the format, and a word or definition
// that looks like markup would be rendered instead of shown as written.
QLabel* plainLabel(QWidget* parent, bool selectable = false) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    if (selectable) l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

} // namespace

std::optional<QString> WordLookupPopover::dictionaryURL(const QString& word) {
    const QString key = trimWhitespace(word);
    if (key.isEmpty()) return std::nullopt;
    QString encoded;
    // Letters, marks and digits stay as they are (as UTF-8 inside the address); everything else is
    // percent-encoded byte by byte.
    for (qsizetype i = 0; i < key.size();) {
        char32_t cp = key[i].unicode();
        qsizetype width = 1;
        // A character beyond 16 bits occupies two QChars, which must be classified and encoded as
        // one: neither half is a letter by itself or has a UTF-8 form. U+1F600 thus becomes
        // "%F0%9F%98%80" and the loop advances by two.
        if (key[i].isHighSurrogate() && i + 1 < key.size() && key[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(key[i], key[i + 1]);
            width = 2;
        }
        const QString piece = key.mid(i, width);
        if (QChar::isLetterOrNumber(cp) || QChar::isMark(cp)) {
            encoded += piece;
        } else {
            // The uchar cast keeps bytes from 0x80 up from turning negative where char is signed.
            // Upper-casing applies to this escape alone, so the word's own letters keep their
            // case. The curly apostrophe U+2019 becomes "%E2%80%99".
            for (const char byte : piece.toUtf8()) encoded += QStringLiteral("%%1").arg(uchar(byte), 2, 16, QLatin1Char('0')).toUpper();
        }
        i += width;
    }
    return QStringLiteral("dict://") + encoded;
}

// Blocks the calling thread for up to two seconds while xdg-mime answers. A missing tool, a
// timeout or a failed query all count as no handler.
bool WordLookupPopover::openInDesktop(const QString& address) {
    // xdg-open starts for any address; ask first whether anything handles "dict://".
    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (xdgMime.isEmpty()) return false;
    QProcess query;
    query.start(xdgMime, {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/dict")});
    if (!query.waitForFinished(2000) || query.exitCode() != 0) return false;
    // xdg-mime names the default handler on its output, so empty output means that none is
    // registered.
    if (query.readAllStandardOutput().trimmed().isEmpty()) return false;
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    // The address goes as a separate argument with no shell between, so its characters need no
    // quoting. True means that xdg-open was started.
    return !xdgOpen.isEmpty() && QProcess::startDetached(xdgOpen, {address});
}

// The lookup and the store are held by reference and must outlive the panel. The widgets are
// children of the panel and are deleted with it.
WordLookupPopover::WordLookupPopover(QString word, Chunk chunk, QString lesson, WordLookup& lookup, LibraryStore& library,
                                     QWidget* parent)
    : QFrame(parent), word_(std::move(word)), chunk_(std::move(chunk)), lesson_(std::move(lesson)), lookup_(lookup),
      library_(library), openURL_(&WordLookupPopover::openInDesktop) {
    setObjectName(QStringLiteral("word-popover"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setFixedWidth(popoverWidth);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(12);

    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    title_ = plainLabel(this, true);
    title_->setFont(WindowStyle::weighted(WindowStyle::title2(font()), QFont::Bold));
    original_ = plainLabel(this);
    original_->setFont(WindowStyle::caption(font()));
    WindowStyle::setTextColor(original_, WindowStyle::secondary(palette()));
    phonetic_ = plainLabel(this, true);
    phonetic_->setFont(WindowStyle::callout(font()));
    WindowStyle::setTextColor(phonetic_, WindowStyle::secondary(palette()));
    header->addWidget(title_);
    header->addWidget(original_);
    header->addWidget(phonetic_);
    column->addLayout(header);

    auto* statusRow = new QHBoxLayout;
    spinner_ = new QProgressBar(this);
    // An equal minimum and maximum turns the bar into a busy indicator with no percentage.
    spinner_->setRange(0, 0);
    spinner_->setMaximumWidth(60);
    spinner_->setTextVisible(false);
    status_ = plainLabel(this);
    statusRow->addWidget(spinner_);
    statusRow->addWidget(status_, 1);
    column->addLayout(statusRow);
    definition_ = plainLabel(this, true);
    definition_->setObjectName(QStringLiteral("word-definition"));
    column->addWidget(definition_);
    source_ = plainLabel(this);
    source_->setFont(WindowStyle::caption(font()));
    WindowStyle::setTextColor(source_, WindowStyle::secondary(palette()));
    column->addWidget(source_);
    retry_ = new QPushButton(QStringLiteral("重试"), this);
    retry_->setObjectName(QStringLiteral("word-retry"));
    connect(retry_, &QPushButton::clicked, this, [this] {
        ++retryCount_;
        run();
    });
    column->addWidget(retry_, 0, Qt::AlignLeft);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
    auto* usage = new QLabel(QStringLiteral("本课用法"), this);
    usage->setFont(WindowStyle::headline(font()));
    column->addWidget(usage);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the sentence widget follow the viewport's width, so the wrapped lines fit without the
    // horizontal bar that is switched off below.
    scroll->setWidgetResizable(true);
    scroll->setMaximumHeight(150);
    // The bar shows when the sentence runs past the area; an empty one only takes room.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* sentence = new QWidget(scroll);
    auto* sentenceColumn = new QVBoxLayout(sentence);
    sentenceColumn->setContentsMargins(0, 0, 0, 0);
    sentenceColumn->setSpacing(6);
    auto* en = plainLabel(sentence, true);
    en->setText(chunk_.en);
    zh_ = plainLabel(sentence, true);
    zh_->setText(chunk_.zh.isEmpty() ? QStringLiteral("本句暂无译文") : chunk_.zh);
    WindowStyle::setTextColor(zh_, WindowStyle::secondary(palette()));
    sentenceColumn->addWidget(en);
    sentenceColumn->addWidget(zh_);
    sentenceColumn->addStretch(1);
    scroll->setWidget(sentence);
    column->addWidget(scroll);

    errorLabel_ = plainLabel(this);
    errorLabel_->setFont(WindowStyle::caption(font()));
    WindowStyle::setTextColor(errorLabel_, WindowStyle::red());
    errorLabel_->setVisible(false);
    column->addWidget(errorLabel_);

    auto* buttons = new QHBoxLayout;
    add_ = new QPushButton(this);
    add_->setObjectName(QStringLiteral("word-add"));
    connect(add_, &QPushButton::clicked, this, &WordLookupPopover::addToBook);
    dictionary_ = new QPushButton(QStringLiteral("在词典中打开"), this);
    dictionary_->setObjectName(QStringLiteral("word-dictionary"));
    connect(dictionary_, &QPushButton::clicked, this, &WordLookupPopover::openDictionary);
    buttons->addWidget(add_);
    buttons->addWidget(dictionary_);
    buttons->addStretch(1);
    column->addLayout(buttons);

    // Connected before run(), so a change signalled during its reload already redraws the panel.
    connect(&library_, &LibraryStore::vocabChanged, this, &WordLookupPopover::render);
    // Must come last, because render() uses every label and button made above. A cached word is
    // answered inside this call, so answered() can fire before the constructor returns; loading()
    // tells a caller whether that has happened.
    run();
}

// Word, lesson and sentence must all match: the same word saved from another sentence of the
// lesson does not count.
bool WordLookupPopover::saved() const {
    const QString key = trimWhitespace(word_);
    const auto& vocab = library_.vocab();
    return std::any_of(vocab.begin(), vocab.end(), [&](const VocabEntry& e) {
        return e.word == key && e.lesson == lesson_ && e.chunkID == chunk_.id;
    });
}

// Nothing clears the line and hides it, so it takes no room in the layout.
void WordLookupPopover::setError(std::optional<QString> error) {
    error_ = std::move(error);
    errorLabel_->setText(error_.value_or(QString()));
    errorLabel_->setVisible(error_.has_value());
}

// The state is reset before the lookup is asked, because the answer may arrive during the call
// itself; setting the loading flag afterwards would leave the panel waiting forever.
void WordLookupPopover::run() {
    // A newer run owns the view: an older answer arriving late is dropped.
    const quint64 generation = ++runGeneration_;
    result_.reset();
    loading_ = true;
    setError(std::nullopt);
    library_.reload();
    render();
    // Passing the panel as context drops the answer if the panel is destroyed first.
    lookup_.lookup(word_, this, [this, generation](std::optional<WordLookupResult> answer) {
        // If run 1 is still pending when run 2 starts, its answer carries 1 against a current 2
        // and changes nothing.
        if (generation != runGeneration_) return;
        result_ = std::move(answer);
        loading_ = false;
        render();
        Q_EMIT answered();
    });
}

void WordLookupPopover::render() {
    title_->setText(result_ ? result_->lemma : word_);
    // For "ran" with the headword "run", the title reads "run" and this line shows "ran". It stays
    // hidden when both are the same or there is no result.
    original_->setVisible(result_ && result_->lemma != word_);
    original_->setText(QStringLiteral("原词：") + word_);
    phonetic_->setVisible(result_ && result_->phonetic);
    phonetic_->setText(result_ && result_->phonetic ? *result_->phonetic : QString());

    spinner_->setVisible(loading_);
    definition_->setVisible(!loading_ && result_);
    source_->setVisible(!loading_ && result_);
    retry_->setVisible(!loading_ && !result_);
    // Shown while waiting and after an empty answer; a found definition takes its place.
    status_->setVisible(loading_ || !result_);
    WindowStyle::setTextColor(status_, loading_ ? palette().text().color() : WindowStyle::secondary(palette()));
    if (loading_) {
        status_->setText(QStringLiteral("正在查词…"));
    } else if (result_) {
        definition_->setText(result_->definition);
        // Our own translation stands in for the platform's.
        source_->setText(result_->source == QLatin1String("translation") ? QStringLiteral("来源：Quindora 翻译（词典无中文释义）")
                                                                         : QStringLiteral("来源：系统词典"));
    } else {
        status_->setText(QStringLiteral("暂无中文释义。请检查设置中的英文→中文语言包，或在系统词典中查看。"));
    }

    // Until the book is read, whether the word is in it is not known.
    const bool reading = !library_.vocabularyLoaded();
    // saved() is asked only once the book is loaded, so a word is not offered as new merely
    // because the list has not been read.
    const bool isSaved = !reading && saved();
    add_->setText(reading ? QStringLiteral("正在读取生词本…") : isSaved ? QStringLiteral("已加入生词本") : QStringLiteral("加入生词本"));
    // A word clicked without a lesson cannot be added, even when its definition was found.
    add_->setEnabled(!reading && !loading_ && result_ && !isSaved && !lesson_.isEmpty());
}

// On failure the result is kept, so the button stays usable for another attempt. Exceptions other
// than Error pass through to the caller.
void WordLookupPopover::addToBook() {
    if (!result_) return;
    try {
        library_.addVocabulary(*result_, lesson_, chunk_);
        setError(std::nullopt);
    } catch (const Error& e) {
        setError(QStringLiteral("保存失败：") + e.description());
    }
    // Runs after success and failure alike, so the button reflects what the store now holds.
    render();
}

void WordLookupPopover::openDictionary() {
    const std::optional<QString> url = dictionaryURL(word_);
    // A blank word, an empty opener and an opener that returns false all end in the same message;
    // the opener is not called for a blank word.
    if (url && openURL_ && openURL_(*url)) return;
    setError(QStringLiteral("无法打开系统词典。"));
}

} // namespace pelmor
