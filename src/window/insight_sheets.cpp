#include "insight_sheets.h"

#include "records/numbers.h"
#include "window/plain_text.h"
#include "window/window_style.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace pelmor {

namespace {

// Starting colours: applyTones() passes both through WindowStyle::readable() with the sheet's
// background before a label gets them.
const QColor kOrange(255, 149, 0);
const QColor kRed(255, 59, 48);

// Text sizes relative to the body font: second-level title, headline, callout, caption.
QFont scaled(const QFont& base, double factor, bool bold = false) {
    // A QFont is sized in points or in pixels, and the unit not in use reads -1, so the branch
    // keeps the base font's own unit. Pixel sizes are whole numbers: 12 px at caption size is
    // 9.23, set as 9, and never less than 1.
    QFont f = base;
    if (f.pointSizeF() > 0) f.setPointSizeF(f.pointSizeF() * factor);
    else if (f.pixelSize() > 0) f.setPixelSize(std::max(1, int(std::lround(f.pixelSize() * factor))));
    f.setBold(bold);
    return f;
}
// The factors assume a 13-unit body text: a 13 pt base gives a 17 pt title, a 12 pt callout and a
// 10 pt caption, and other bases scale alike.
QFont titleFont(const QFont& base) { return scaled(base, 17.0 / 13.0, true); }
QFont headlineFont(const QFont& base) { return scaled(base, 1.0, true); }
QFont calloutFont(const QFont& base) { return scaled(base, 12.0 / 13.0); }
QFont captionFont(const QFont& base) { return scaled(base, 10.0 / 13.0); }

void setTextColor(QWidget* w, const QColor& color) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    w->setPalette(p);
}

// A label's tone: its colour follows the sheet's palette (the canvas gives the sheet its light one after
// it is made), readable on the sheet's background.
const char* const toneProperty = "pelmor.tone";
// Counting starts at 1 because a label without the property reads as 0, which applyTones() leaves
// in its inherited colour.
enum class Tone { secondary = 1, red, orange };

void setTone(QWidget* w, Tone tone) { w->setProperty(toneProperty, int(tone)); }

// Finds labels at any depth, but just those already parented under the sheet, so it has to run
// after new entries are in their layout. It sets the labels' palettes and not the sheet's, so
// calling it from the sheet's changeEvent() does not set off another round.
void applyTones(QWidget* sheet) {
    const QPalette& palette = sheet->palette();
    const QColor background = palette.color(QPalette::Window);
    for (QLabel* l : sheet->findChildren<QLabel*>()) {
        switch (Tone(l->property(toneProperty).toInt())) {
        case Tone::secondary: setTextColor(l, WindowStyle::secondaryOn(palette, background)); break;
        case Tone::red: setTextColor(l, WindowStyle::readable(kRed, background)); break;
        case Tone::orange: setTextColor(l, WindowStyle::readable(kOrange, background)); break;
        default: break;
        }
    }
}

// Quiz, todo and message texts come from the model or the transcript: plain text only.
QLabel* label(const QString& text, const QFont& font, QWidget* parent = nullptr) {
    QLabel* l = plainLabel(text, parent);
    l->setFont(font);
    l->setWordWrap(true);
    return l;
}
QLabel* secondary(const QString& text, const QFont& font, QWidget* parent = nullptr) {
    QLabel* l = label(text, font, parent);
    setTone(l, Tone::secondary);
    return l;
}
void selectable(QLabel* l) { l->setTextInteractionFlags(Qt::TextSelectableByMouse); }

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Returns the scroll area and hands its inner layout back through `column`. The content follows
// the area's width, so wrapped labels grow downwards and no horizontal bar is needed; the top
// alignment keeps a short list from spreading over the height.
QScrollArea* scrollColumn(int spacing, QVBoxLayout*& column) {
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 8, 0);
    column->setSpacing(spacing);
    column->setAlignment(Qt::AlignTop);
    scroll->setWidget(content);
    return scroll;
}

// takeAt() passes ownership of the layout item to the caller, hence the delete. The widget goes by
// deleteLater(), so a rebuild set off from inside a button's click does not destroy that button
// while its handler still runs. Until the event loop gets to it, the old widget remains a child of
// the sheet. Entries have to be widgets: a nested layout's widgets would not be deleted here.
void clearColumn(QVBoxLayout* column) {
    while (QLayoutItem* item = column->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
}

QString sourceLine(const std::vector<AudioSpan>& spans) {
    return QStringLiteral("原文出处 · ") + insightTime(spans);
}

// The pointer leads into the model's state, so use it at once and do not keep it across a
// setState(). Null means there is no record of that kind.
const InsightRecord* current(const InsightSheetModel& model, InsightRecord::Kind kind) {
    const auto& insights = model.state().insights;
    const auto it = insights.find(kind);
    return it == insights.end() ? nullptr : &it->second;
}

} // namespace

QString insightTime(const std::vector<AudioSpan>& spans) {
    if (spans.empty()) return QStringLiteral("无时间");
    // The first span in the list counts, not the earliest one in time.
    const double start = spans.front().startSec;
    if (!std::isfinite(start) || start < 0) return QStringLiteral("无时间");
    // Truncated, not rounded: 59.9 s gives 59 and reads 00:59. The clamp comes before the integer
    // arithmetic because a double can exceed the range of int64.
    const std::int64_t s = clampToInt64(std::trunc(start), 0, std::numeric_limits<std::int64_t>::max());
    return QStringLiteral("%1:%2").arg(s / 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// ---- InsightPlayButton ----

InsightPlayButton::InsightPlayButton(InsightSheetModel& model, std::vector<AudioSpan> spans,
                                     std::function<void(QString)> setError, QWidget* parent)
    : QToolButton(parent), model_(model), spans_(std::move(spans)), setError_(std::move(setError)) {
    setAutoRaise(true);
    setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    setAccessibleName(QStringLiteral("播放原声出处"));
    connect(this, &QToolButton::clicked, this, &InsightPlayButton::play);
    // Sets the first state. The button does not listen to the model itself; the sheet that owns it
    // calls refresh() again on each change.
    refresh();
}

void InsightPlayButton::refresh() {
    const auto& s = model_.state();
    setEnabled(s.canPlayContinuous && !spans_.empty());
    setToolTip(plainToolTip(s.canPlayContinuous ? QStringLiteral("播放原声出处") : s.continuousPlayHint));
}

void InsightPlayButton::play() {
    if (!model_.playGuarded) return;
    const QString error = model_.playGuarded(spans_);
    // An empty result is passed on too, so a playback that starts clears the message left by an
    // earlier failure.
    if (setError_) setError_(error);
}

// ---- QuizSheet ----

QuizSheet::QuizSheet(InsightSheetModel& model, QWidget* parent) : QDialog(parent), model_(model) {
    setModal(true);
    setWindowTitle(QStringLiteral("复习题"));
    setFixedSize(620, 540);
    // Sizes are derived from the font the sheet has now; rebuildQuestions() reads font() afresh
    // for the entries.
    const QFont base = font();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(14);

    auto* header = new QHBoxLayout;
    title_ = label(QString(), titleFont(base));
    title_->setObjectName(QStringLiteral("title"));
    title_->setWordWrap(false);
    header->addWidget(title_);
    header->addStretch();
    auto* close = new QPushButton(QStringLiteral("关闭"));
    close->setObjectName(QStringLiteral("close"));
    close->setAutoDefault(false); // Escape closes; Return does nothing here
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(close);
    column->addLayout(header);

    column->addWidget(secondary(QStringLiteral("已附出处，答案请对照原话。先想一想，再点开答案。"), calloutFont(base)));

    spinner_ = new QWidget;
    spinner_->setObjectName(QStringLiteral("spinner"));
    auto* spin = new QHBoxLayout(spinner_);
    spin->setContentsMargins(0, 0, 0, 0);
    auto* busy = new QProgressBar;
    // A range of 0 to 0 makes QProgressBar show a moving busy indicator in place of a percentage.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedSize(60, 10);
    spin->addWidget(busy);
    spin->addWidget(plainLabel(QStringLiteral("正在生成…")));
    spin->addStretch();
    column->addWidget(spinner_);

    message_ = secondary(QString(), captionFont(base));
    message_->setObjectName(QStringLiteral("message"));
    column->addWidget(message_);

    // The question list and the empty state below have the same stretch, and refresh() shows
    // exactly one of them, so whichever is visible fills the middle of the sheet.
    scroll_ = scrollColumn(14, list_);
    scroll_->setObjectName(QStringLiteral("questions"));
    column->addWidget(scroll_, 1);

    empty_ = new QWidget;
    empty_->setObjectName(QStringLiteral("emptyState"));
    auto* emptyColumn = new QVBoxLayout(empty_);
    emptyColumn->setAlignment(Qt::AlignCenter);
    auto* icon = new QLabel;
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(40, 40));
    icon->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(icon);
    QLabel* emptyTitle = label(QStringLiteral("暂无附出处的复习题"), titleFont(base));
    emptyTitle->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyTitle);
    QLabel* emptyText = secondary(
        QStringLiteral("无 API Key、断网或引文校验未通过时不会生成题目。附有出处不代表答案已经核实。"), base);
    emptyText->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyText);
    column->addWidget(empty_, 1);

    error_ = label(QString(), calloutFont(base));
    error_->setObjectName(QStringLiteral("playbackError"));
    setTone(error_, Tone::red);
    column->addWidget(error_);

    auto* footer = new QHBoxLayout;
    footer->addWidget(secondary(QStringLiteral("答案仅据本课原文生成，请结合出处核对。"), captionFont(base)), 1);
    regenerate_ = new QPushButton(QStringLiteral("重新生成"));
    regenerate_->setObjectName(QStringLiteral("regenerate"));
    regenerate_->setAutoDefault(false);
    connect(regenerate_, &QPushButton::clicked, this, &QuizSheet::regenerate);
    footer->addWidget(regenerate_);
    column->addLayout(footer);

    connect(&model_, &InsightSheetModel::changed, this, &QuizSheet::refresh);
    // setState() emits folderChanged() before changed(), so the sheet is rejected before it
    // refreshes with another lesson's questions.
    connect(&model_, &InsightSheetModel::folderChanged, this, &QDialog::reject);
    // Needed although refresh() can rebuild: with no questions the list equals the still empty
    // `shown_`, refresh() would skip the rebuild, and the labels made above would not get their
    // colours.
    rebuildQuestions();
    refresh();
}

void QuizSheet::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // Label colours were computed for the previous palette, so they are worked out again for the
    // new one.
    if (event->type() == QEvent::PaletteChange) applyTones(this);
}

std::vector<QuizItem> QuizSheet::questions() const {
    // A missing record and a record without a quiz both give an empty list. The result is a copy,
    // so it stays valid when the model's state is replaced.
    const InsightRecord* quiz = current(model_, InsightRecord::Kind::quiz);
    return quiz && quiz->quiz ? *quiz->quiz : std::vector<QuizItem>{};
}

// The set is updated before the toggle, because setChecked() emits toggled() at once and its
// handler compares with the set. An id that is not shown is still remembered, and its answer
// starts open if a rebuild brings that question in.
void QuizSheet::setExpanded(const QUuid& question, bool open) {
    if (open) expanded_.insert(question);
    else expanded_.remove(question);
    for (const auto& [id, toggle] : toggles_)
        if (id == question && toggle->isChecked() != open) toggle->setChecked(open);
}

void QuizSheet::regenerate() {
    // Loops over a copy because setExpanded() removes ids from `expanded_` during the loop.
    for (const QUuid& id : QSet<QUuid>(expanded_)) setExpanded(id, false);
    if (model_.startInsights) model_.startInsights(true, false);
}

void QuizSheet::setPlaybackError(const QString& text) {
    playbackError_ = text;
    error_->setText(text);
    error_->setVisible(!text.isEmpty());
}

void QuizSheet::refresh() {
    const auto& s = model_.state();
    // Rebuilding just when the questions differ keeps the entry widgets, and any text selected in
    // them, through changes that touch only the status line or playback.
    if (questions() != shown_) rebuildQuestions();
    title_->setText(QStringLiteral("复习题 · %1 道").arg(shown_.size()));
    spinner_->setVisible(s.generating);
    message_->setText(s.message);
    message_->setVisible(!s.message.isEmpty());
    scroll_->setVisible(!shown_.empty());
    empty_->setVisible(shown_.empty());
    // In the constructor's call this hides the empty label, which would otherwise take up a row.
    // Later calls keep a playback error on show until another playback replaces it.
    error_->setVisible(!playbackError_.isEmpty());
    // A generation under way, a read-only lesson, a running session or no open lesson each
    // disables the button.
    regenerate_->setEnabled(!s.generating && !s.readOnly && !s.running && s.lessonOpen);
    for (InsightPlayButton* b : playButtons_) b->refresh();
}

// Replaces all entries. The two pointer lists are emptied together with the column, since
// refresh() and setExpanded() walk them and the old widgets are about to be deleted. `expanded_`
// is kept, so a question that returns with the same id is open again.
void QuizSheet::rebuildQuestions() {
    clearColumn(list_);
    playButtons_.clear();
    toggles_.clear();
    shown_ = questions();
    const QFont base = font();
    int n = 0;
    for (const QuizItem& q : shown_) {
        auto* entry = new QWidget;
        entry->setObjectName(QStringLiteral("question"));
        auto* column = new QVBoxLayout(entry);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(14);
        column->addWidget(label(QStringLiteral("%1. ").arg(++n) + q.question, headlineFont(base)));
        column->addWidget(secondary(sourceLine(q.spans), captionFont(base)));
        QLabel* quote = secondary(q.quote, calloutFont(base));
        selectable(quote);
        column->addWidget(quote);

        auto* toggle = new QToolButton;
        toggle->setObjectName(QStringLiteral("answerToggle"));
        toggle->setText(QStringLiteral("查看答案"));
        toggle->setCheckable(true);
        toggle->setAutoRaise(true);
        toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        column->addWidget(toggle);
        toggles_.emplace_back(q.id, toggle);

        auto* content = new QWidget;
        content->setObjectName(QStringLiteral("answer"));
        auto* answerColumn = new QVBoxLayout(content);
        answerColumn->setContentsMargins(0, 8, 0, 8);
        answerColumn->setSpacing(8);
        auto* row = new QHBoxLayout;
        QLabel* answer = label(q.answer, base);
        selectable(answer);
        row->addWidget(answer, 1, Qt::AlignTop);
        auto* play = new InsightPlayButton(model_, q.spans, [this](const QString& e) { setPlaybackError(e); });
        row->addWidget(play, 0, Qt::AlignTop);
        playButtons_.push_back(play);
        answerColumn->addLayout(row);
        column->addWidget(content);

        // The initial state is set before toggled() is connected, so the handler does not run for
        // it; arrow and visibility are therefore set by hand here.
        const bool open = expanded_.contains(q.id);
        toggle->setChecked(open);
        toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        content->setVisible(open);
        // Copied because `q` refers into `shown_`, which the next rebuild replaces, while the
        // handler runs later.
        const QUuid id = q.id;
        connect(toggle, &QToolButton::toggled, this, [this, toggle, content, id](bool on) {
            toggle->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
            content->setVisible(on);
            // On a user's click the set does not match yet, so setExpanded() records the change
            // and finds the toggle already in place. When setExpanded() itself moved the toggle,
            // the set matches and the exchange ends here.
            if (on != expanded_.contains(id)) setExpanded(id, on);
        });

        column->addWidget(divider());
        list_->addWidget(entry);
    }
    // Runs after the loop, when the new labels are children of the sheet and can be found.
    applyTones(this);
}

// ---- TodoReminderSheet ----

TodoReminderSheet::TodoReminderSheet(InsightSheetModel& model, QWidget* parent) : QDialog(parent), model_(model) {
    setModal(true);
    setWindowTitle(QStringLiteral("本节课待办"));
    setFixedSize(600, 460);
    const QFont base = font();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(14);

    auto* header = new QHBoxLayout;
    auto* icon = new QLabel;
    icon->setPixmap(style()->standardIcon(QStyle::SP_FileDialogDetailedView).pixmap(22, 22));
    header->addWidget(icon);
    QLabel* title = label(QStringLiteral("本节课待办"), titleFont(base));
    title->setObjectName(QStringLiteral("title"));
    title->setWordWrap(false);
    setTone(title, Tone::orange);
    header->addWidget(title);
    header->addStretch();
    count_ = secondary(QString(), base);
    count_->setObjectName(QStringLiteral("count"));
    count_->setWordWrap(false);
    header->addWidget(count_);
    column->addLayout(header);

    column->addWidget(secondary(QStringLiteral("只记录原文明确提到的任务；截止说法保留原文，不推算日期。"), calloutFont(base)));

    QScrollArea* scroll = scrollColumn(16, list_);
    scroll->setObjectName(QStringLiteral("todos"));
    column->addWidget(scroll, 1);

    error_ = label(QString(), calloutFont(base));
    error_->setObjectName(QStringLiteral("playbackError"));
    setTone(error_, Tone::red);
    column->addWidget(error_);

    message_ = secondary(QString(), captionFont(base));
    message_->setObjectName(QStringLiteral("message"));
    column->addWidget(message_);

    auto* footer = new QHBoxLayout;
    footer->addStretch();
    auto* done = new QPushButton(QStringLiteral("知道了"));
    done->setObjectName(QStringLiteral("done"));
    done->setDefault(true); // Return
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    footer->addWidget(done);
    column->addLayout(footer);

    connect(&model_, &InsightSheetModel::changed, this, &TodoReminderSheet::refresh);
    connect(&model_, &InsightSheetModel::folderChanged, this, &QDialog::reject);
    rebuildTodos();
    refresh();
}

void TodoReminderSheet::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) applyTones(this);
}

std::vector<TodoItem> TodoReminderSheet::todos() const {
    const InsightRecord* record = current(model_, InsightRecord::Kind::todos);
    return record && record->todos ? *record->todos : std::vector<TodoItem>{};
}

void TodoReminderSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A spontaneous show event comes from the window system, for example when a minimised window
    // is restored; it is not a new presentation and is not reported.
    if (!event->spontaneous() && model_.markTodoReminderShown) model_.markTodoReminderShown();
}

void TodoReminderSheet::setPlaybackError(const QString& text) {
    playbackError_ = text;
    error_->setText(text);
    error_->setVisible(!text.isEmpty());
}

void TodoReminderSheet::refresh() {
    const auto& s = model_.state();
    if (todos() != shown_) rebuildTodos();
    count_->setText(QStringLiteral("%1 项").arg(shown_.size()));
    error_->setVisible(!playbackError_.isEmpty());
    message_->setText(s.message);
    message_->setVisible(!s.message.isEmpty());
    for (InsightPlayButton* b : playButtons_) b->refresh();
}

// The button list is emptied with the column because refresh() would otherwise call buttons that
// are about to be deleted.
void TodoReminderSheet::rebuildTodos() {
    clearColumn(list_);
    playButtons_.clear();
    shown_ = todos();
    const QFont base = font();
    for (const TodoItem& t : shown_) {
        auto* entry = new QWidget;
        entry->setObjectName(QStringLiteral("todo"));
        auto* outer = new QVBoxLayout(entry);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->setSpacing(16);
        auto* column = new QVBoxLayout;
        column->setSpacing(6);

        auto* row = new QHBoxLayout;
        QLabel* text = label(t.text, headlineFont(base));
        selectable(text);
        row->addWidget(text, 1, Qt::AlignTop);
        auto* play = new InsightPlayButton(model_, t.spans, [this](const QString& e) { setPlaybackError(e); });
        row->addWidget(play, 0, Qt::AlignTop);
        playButtons_.push_back(play);
        column->addLayout(row);

        // The deadline is optional; without one the entry has no such row. Its text is shown as
        // stored, with no date worked out from it.
        if (t.due) {
            QLabel* due = label(QStringLiteral("截止说法（原文）：") + *t.due, base);
            due->setObjectName(QStringLiteral("due"));
            setTone(due, Tone::orange);
            column->addWidget(due);
        }
        column->addWidget(secondary(sourceLine(t.spans), captionFont(base)));
        QLabel* quote = label(t.quote, calloutFont(base));
        selectable(quote);
        column->addWidget(quote);

        outer->addLayout(column);
        outer->addWidget(divider());
        list_->addWidget(entry);
    }
    applyTones(this);
}

} // namespace pelmor
