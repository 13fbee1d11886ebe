/*
 * Shows a lesson's summary, to-dos and quiz as three chips, or as one menu button when compact,
 * with a popup panel for the entry that is open. Everything drawn comes from a stored copy of the
 * inputs: setInputs replaces it, restyles the chips and rebuilds an open panel. The program opens
 * and closes entries through setOpened. When the system closes the popup itself, the panel's hide
 * callback clears the open entry and records the time, so that toggle can tell a closing click
 * from an opening one. Choices made in the panel leave through the callbacks, if set.
 */
#include "canvas_screen/canvas_insight_cards.h"

#include "window/canvas_point_style.h"
#include "window/window_style.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace pelmor {

namespace {

// Display order of the chips and of the menu rows. The values also index buttons_, so a new entry
// needs a slot there and a case in every switch over Entry below.
constexpr std::array<CanvasInsightCards::Entry, 3> entries{
    CanvasInsightCards::Entry::summary, CanvasInsightCards::Entry::todos, CanvasInsightCards::Entry::quiz};

QString rgba(const QColor& c, double alpha) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

// Object name shared by an entry's chip and its menu action; a strip makes one or the other,
// depending on compact_.
QString identifier(CanvasInsightCards::Entry entry) {
    switch (entry) {
    case CanvasInsightCards::Entry::summary: return QStringLiteral("canvas-insight-summary");
    case CanvasInsightCards::Entry::todos: return QStringLiteral("canvas-insight-todos");
    case CanvasInsightCards::Entry::quiz: return QStringLiteral("canvas-insight-quiz");
    }
    return {};
}

// A plain-text label that wraps (texts come from the model and the transcript).
QLabel* note(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Plain text keeps markup in a generated or transcribed string from being interpreted; it is
    // shown literally.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font);
    WindowStyle::setTextColor(label, color);
    return label;
}

// A flat button whose text wraps and starts at the leading edge.
class RowButton : public QPushButton {
public:
    // The text sits in a child label because a push button does not wrap its own. The button's own
    // text stays empty, so the size methods below have to answer from the layout instead.
    RowButton(const QString& text, QWidget* parent) : QPushButton(parent) {
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 2, 0, 2);
        label_ = new QLabel(text, this);
        label_->setTextFormat(Qt::PlainText);
        label_->setWordWrap(true);
        // Without this the label would take the clicks that land on the text, and the button would
        // not see them.
        label_->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(label_);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        setStyleSheet(QStringLiteral("QPushButton { border: none; text-align: left; background: transparent; }"));
    }
    QLabel* label() const { return label_; }
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }
    // Together with heightForWidth this lets the enclosing column give a row more height when its
    // text wraps onto more lines.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override { return layout()->heightForWidth(w); }

private:
    QLabel* label_;
};

// Used both for the mask and for the style sheet's border radius, so the drawn border follows the
// cut corners.
constexpr int kPanelRadius = 12;
// Fixed rather than taken from the palette; accent texts in the panel are adjusted for contrast
// against exactly this colour.
const QColor kPanelBackground(248, 248, 248);
// Smallest horizontal gap, in pixels, between the panel and the edges of the window and the
// screen.
constexpr int kWindowMargin = 8;

// The panel: a popup that tells the strip when the system closed it. It is opaque: without a
// compositor a translucent top-level window shows black where it is not painted. The rounded
// corners come from a mask instead.
class InsightPanel : public QFrame {
public:
    // Qt::Popup makes the window system close the panel on an outside click; onHidden is how the
    // strip learns of it.
    InsightPanel(QWidget* parent, std::function<void()> onHidden) : QFrame(parent, Qt::Popup), onHidden_(std::move(onHidden)) {}
    bool quiet = false; // hidden by the strip itself

protected:
    void hideEvent(QHideEvent* e) override {
        QFrame::hideEvent(e);
        // Runs for every hide that setOpened did not start. Reporting those too would record a
        // dismissal, and toggle would then swallow a quick click meant to reopen the entry.
        if (!quiet && onHidden_) onHidden_();
    }
    void resizeEvent(QResizeEvent* e) override {
        QFrame::resizeEvent(e);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), kPanelRadius, kPanelRadius);
        // A mask does not follow the widget's size by itself, so it is cut again on each resize.
        setMask(QRegion(shape.toFillPolygon().toPolygon()));
    }

private:
    std::function<void()> onHidden_;
};

} // namespace

// Compact builds one menu button and no chips; otherwise there is one chip per entry and no menu.
// The mode is fixed for the strip's life, and the code below checks for the missing widgets.
CanvasInsightCards::CanvasInsightCards(Inputs inputs, Callbacks callbacks, bool compact, ExtraMenu extraMenu,
                                       QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), callbacks_(std::move(callbacks)), compact_(compact),
      extraMenu_(std::move(extraMenu)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    if (compact_) {
        menuButton_ = new QToolButton(this);
        menuButton_->setObjectName(QStringLiteral("canvas-more"));
        menuButton_->setText(QStringLiteral("更多"));
        menuButton_->setPopupMode(QToolButton::InstantPopup);
        // The menu arrow gets room of its own beside the text, which it would otherwise cover.
        menuButton_->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 2px 16px 2px 4px; }"
                                           "QToolButton::menu-indicator { subcontrol-origin: padding;"
                                           " subcontrol-position: center right; right: 4px; }"));
        menu_ = new QMenu(menuButton_);
        // Filled on each opening rather than once, so the counts in the titles and the host's
        // extra items are current without setInputs touching the menu.
        connect(menu_, &QMenu::aboutToShow, this, [this] { fillMenu(menu_); });
        menuButton_->setMenu(menu_);
        row->addWidget(menuButton_);
    } else {
        for (Entry e : entries) {
            auto* b = new QToolButton(this);
            b->setObjectName(identifier(e));
            b->setCursor(Qt::PointingHandCursor);
            // Chips go through toggle, since a click on the open entry's chip must close it; menu
            // rows call setOpened directly.
            connect(b, &QToolButton::clicked, this, [this, e] { toggle(e); });
            buttons_[int(e)] = b;
            row->addWidget(b);
        }
    }
    // Gives the chips their first text, colours and tooltips; up to here they are blank.
    refreshButtons();
}

// Has no chip to give for a compact strip, so callers must allow for null.
QToolButton* CanvasInsightCards::entryButton(Entry entry) const { return buttons_[int(entry)]; }

// To-dos and quiz carry their count, zero included: three to-dos read "待办 3".
QString CanvasInsightCards::title(Entry entry) const {
    switch (entry) {
    case Entry::summary: return QStringLiteral("总结");
    case Entry::todos: return QStringLiteral("待办 ") + QString::number(inputs_.todos.size());
    case Entry::quiz: return QStringLiteral("复习题 ") + QString::number(inputs_.quizCount);
    }
    return {};
}

// The summary panel is headed by a question; the other two repeat the chip's title with its count.
QString CanvasInsightCards::panelTitle(Entry entry) const {
    return entry == Entry::summary ? QStringLiteral("这节课讲了什么") : title(entry);
}

// Decides only the look and the tooltip. An entry without content can still be opened, and its
// panel then explains why it is empty.
bool CanvasInsightCards::populated(Entry entry) const {
    switch (entry) {
    case Entry::summary: return !inputs_.summaries.empty();
    case Entry::todos: return !inputs_.todos.empty();
    case Entry::quiz: return inputs_.quizCount > 0;
    }
    return false;
}

// Raw accent. Where it colours text it first goes through WindowStyle::readable against the
// background in use.
QColor CanvasInsightCards::color(Entry entry) const {
    switch (entry) {
    case Entry::summary: return QColor(0, 122, 255);
    case Entry::todos: return WindowStyle::orange();
    case Entry::quiz: return QColor(175, 82, 222);
    }
    return {};
}

QString CanvasInsightCards::entryToolTip(Entry entry) const {
    // Being open wins over being empty: an open entry offers to close even when it has no content.
    if (opened_ == entry) return QStringLiteral("收起");
    return populated(entry) ? QStringLiteral("查看") : QStringLiteral("暂无内容");
}

void CanvasInsightCards::setInputs(Inputs inputs) {
    // Equal inputs leave an open panel alone, so its widgets and scroll position survive repeated
    // updates.
    if (inputs == inputs_) return;
    inputs_ = std::move(inputs);
    refreshButtons();
    // A closed panel needs nothing here, because showPanel rebuilds it before showing it.
    if (opened_ && panel_) rebuildPanel();
}

void CanvasInsightCards::refreshButtons() {
    const QColor secondary = WindowStyle::secondary(palette());
    const QColor header = palette().color(QPalette::Window);
    for (Entry e : entries) {
        QToolButton* b = buttons_[int(e)];
        // A compact strip has no chips to restyle.
        if (!b) continue;
        const bool full = populated(e);
        // The chip's tint of its accent (or of the secondary colour) over the header, and its text in
        // that colour, darkened until it reads on the tint.
        QColor tint = full ? color(e) : secondary;
        tint.setAlphaF(full ? 0.12f : 0.07f);
        // Blended into a solid colour first: name() below writes no alpha, and the text colour has
        // to be chosen against what is really seen.
        const QColor fill = WindowStyle::over(tint, header);
        const QColor text = full ? WindowStyle::readable(color(e), fill) : WindowStyle::secondaryOn(palette(), fill);
        QFont f = b->font();
        f.setPixelSize(12);
        f.setWeight(full ? QFont::DemiBold : QFont::Normal);
        b->setFont(f);
        b->setText(title(e));
        b->setToolTip(entryToolTip(e));
        b->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: %2; border: none; border-radius: 11px;"
                                        " padding: 6px 10px; }")
                             .arg(text.name(), fill.name()));
    }
}

void CanvasInsightCards::fillMenu(QMenu* menu) {
    // Also deletes the actions the menu owns, so extraMenu_ has to add its items afresh on every
    // call.
    menu->clear();
    for (Entry e : entries) {
        QAction* a = menu->addAction(title(e), this, [this, e] { setOpened(e); });
        a->setObjectName(identifier(e));
    }
    menu->addSeparator();
    // The host's items come last, below the separator.
    if (extraMenu_) extraMenu_(menu);
}

void CanvasInsightCards::toggle(Entry entry) {
    if (!opened_ && dismissedEntry_ == entry && dismissedAt_.isValid() && dismissedAt_.elapsed() < 300) {
        // One dismissal swallows one click; a second click within the 300 ms opens the entry
        // again.
        dismissedEntry_.reset();
        return;
    }
    // Clicking the open entry closes it, while clicking another one switches straight to it.
    setOpened(opened_ == entry ? std::nullopt : std::optional<Entry>(entry));
}

void CanvasInsightCards::setOpened(std::optional<Entry> entry) {
    if (entry == opened_) return;
    // Set before the calls below: the tooltips depend on it, and rebuildPanel returns without
    // doing anything while it is empty.
    opened_ = entry;
    refreshButtons();
    if (opened_) {
        showPanel();
    } else if (panel_) {
        // The cast holds because showPanel is the only place that fills panel_, and it always
        // makes an InsightPanel. That class has no Q_OBJECT, so qobject_cast could not find it.
        auto* p = static_cast<InsightPanel*>(panel_.data());
        // Raised only around hide(), which delivers the hide event before returning; left on, it
        // would silence later dismissals by the system.
        p->quiet = true;
        p->hide();
        p->quiet = false;
    }
}

void CanvasInsightCards::showPanel() {
    // Made on first use and then kept hidden between openings; only its content is replaced.
    if (!panel_) {
        auto* p = new InsightPanel(this, [this] {
            // Dismissed by the system (a click outside, Escape). A click on the open entry's own button
            // closes the popup first and then reaches the button: that click must not open it again.
            dismissedEntry_ = opened_;
            dismissedAt_.start();
            // Cleared only after dismissedEntry_ has copied it. setOpened is not used here because
            // the panel is already hiding.
            opened_.reset();
            refreshButtons();
        });
        p->setObjectName(QStringLiteral("canvas-insight-panel"));
        // The panel stays light under a dark theme too, to match its fixed background.
        QPalette light = WindowStyle::lightPalette();
        light.setColor(QPalette::Window, kPanelBackground);
        p->setPalette(light);
        p->setAutoFillBackground(true);
        // A fixed size means panel_->size() is already right when the position is worked out
        // before the first show.
        p->setFixedSize(360, 300);
        panel_ = p;
    }
    rebuildPanel();
    // The anchor is the middle of the strip, 6 pixels below its bottom edge, in global coordinates
    // like the two rectangles. Without a screen an empty rectangle is passed, which panelPosition
    // skips as too small.
    panel_->move(panelPosition(mapToGlobal(QPoint(width() / 2, height() + 6)), panel_->size(), window()->geometry(),
                               screen() ? screen()->availableGeometry() : QRect()));
    panel_->show();
}

QPoint CanvasInsightCards::panelPosition(QPoint anchor, QSize size, QRect window, QRect screen) {
    // Centred under the strip, then moved inside the window (and the screen) so that a strip at
    // the window's edge does not push the panel past it.
    QPoint at(anchor.x() - size.width() / 2, anchor.y());
    // The screen comes second, so it wins when the window reaches past its edge.
    for (const QRect& bounds : {window, screen}) {
        // The test also keeps std::clamp valid, as its lower bound may not exceed the upper.
        // Example: a window from x 200 to 1199, a panel 360 wide and an anchor at 1150 give x 970,
        // clamped to 1199 + 1 - 8 - 360 = 832, so the panel ends 8 pixels inside the window.
        if (bounds.width() >= size.width() + 2 * kWindowMargin)
            at.setX(std::clamp(at.x(), bounds.left() + kWindowMargin, bounds.right() + 1 - kWindowMargin - size.width()));
        // Vertically there is no margin. Bounds lower than the panel are ignored and y stays as it
        // was.
        if (bounds.height() >= size.height()) at.setY(std::clamp(at.y(), bounds.top(), bounds.bottom() + 1 - size.height()));
    }
    return at;
}

void CanvasInsightCards::rebuildPanel() {
    if (!panel_ || !opened_) return;
    const Entry entry = *opened_;
    const QColor c = color(entry);
    // Rebuilt from the inputs each time: the panel always shows the current values. The old content
    // leaves the panel at once and is deleted later: the button being clicked may be in it.
    if (!panel_->layout()) {
        // The outer layout is made once and outlives the contents; reparenting the old content
        // below also takes it out of this layout.
        auto* outer = new QVBoxLayout(panel_);
        outer->setContentsMargins(0, 0, 0, 0);
    }
    // Nothing to remove on the first build.
    if (panelContent_) {
        panelContent_->hide();
        panelContent_->setParent(nullptr);
        panelContent_->deleteLater();
    }
    panel_->setStyleSheet(QStringLiteral("#canvas-insight-panel { background: %1; border: 1px solid %2;"
                                         " border-radius: %3px; }"
                                         " #canvas-insight-panel QScrollArea, #canvas-insight-panel QScrollArea > QWidget,"
                                         " #canvas-insight-panel QScrollArea > QWidget > QWidget { background: transparent; }")
                              .arg(kPanelBackground.name(), rgba(c, 0.3))
                              .arg(kPanelRadius));
    panelContent_ = new QWidget(panel_);
    panel_->layout()->addWidget(panelContent_);
    QWidget* host = panelContent_;
    auto* column = new QVBoxLayout(host);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    panelTitle_ = note(panelTitle(entry), WindowStyle::headline(font()), WindowStyle::readable(c, kPanelBackground), host);
    panelTitle_->setObjectName(QStringLiteral("canvas-insight-title"));
    header->addWidget(panelTitle_);
    header->addStretch(1);
    auto* close = new QPushButton(QStringLiteral("收起"), host);
    close->setObjectName(QStringLiteral("canvas-insight-close"));
    close->setFlat(true);
    // Goes through setOpened, so it counts as the strip's own hide and the next click on the chip
    // opens the panel normally.
    connect(close, &QPushButton::clicked, this, [this] { setOpened(std::nullopt); });
    header->addWidget(close);
    column->addLayout(header);

    auto* scroll = new QScrollArea(host);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    // Becomes the layout of content, which is how the fill methods find their parent widget
    // through body->parentWidget().
    auto* body = new QVBoxLayout(content);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(12);
    // Each fill method only appends to the body, so the common tail ends up below whatever it
    // added.
    switch (entry) {
    case Entry::summary: fillSummary(body); break;
    case Entry::todos: fillTodos(body); break;
    case Entry::quiz: fillQuiz(body); break;
    }
    // The common tail.
    if (inputs_.generating) {
        auto* progress = new QHBoxLayout;
        auto* bar = new QProgressBar(content);
        // An empty range turns the bar into a busy indicator, as no amount of progress is known
        // here.
        bar->setRange(0, 0);
        bar->setFixedSize(48, 8);
        bar->setTextVisible(false);
        progress->addWidget(bar);
        auto* label = note(QStringLiteral("正在生成…"), WindowStyle::caption(font()), WindowStyle::secondary(palette()), content);
        label->setObjectName(QStringLiteral("canvas-insight-generating"));
        progress->addWidget(label);
        progress->addStretch(1);
        body->addLayout(progress);
    }
    // Independent of generating: both lines can show, and they do so under any entry.
    if (!inputs_.message.isEmpty()) {
        auto* message = note(inputs_.message, WindowStyle::caption(font()), WindowStyle::secondary(palette()), content);
        message->setObjectName(QStringLiteral("canvas-insight-message"));
        body->addWidget(message);
    }
    // Takes up the spare height, so short content stays at the top.
    body->addStretch(1);
    scroll->setWidget(content);
    column->addWidget(scroll, 1);
    panelBody_ = body;
}

void CanvasInsightCards::fillSummary(QVBoxLayout* body) {
    QWidget* content = body->parentWidget();
    const QColor secondary = WindowStyle::secondary(palette());
    if (inputs_.summaries.empty()) {
        // While generating, an empty list means "not yet"; otherwise the text says when a summary
        // is made.
        auto* empty = note(inputs_.generating ? QStringLiteral("正在整理本课内容…")
                                              : QStringLiteral("结束听课后生成总结；无可核实内容时不编造。"),
                           WindowStyle::callout(font()), secondary, content);
        empty->setObjectName(QStringLiteral("canvas-insight-empty"));
        body->addWidget(empty);
    }
    for (std::size_t i = 0; i < inputs_.summaries.size(); ++i) {
        const SummaryPoint& point = inputs_.summaries[i];
        // Numbered from 1, with the English text standing in when the Chinese one is empty.
        const QString text = QString::number(i + 1) + QStringLiteral(". ") + (point.zh.isEmpty() ? point.en : point.zh);
        auto* row = new RowButton(text, content);
        row->setObjectName(QStringLiteral("canvas-summary-") + QString::number(i));
        // The first source card that still exists. With cards A and B, where A was deleted, the
        // row leads to B; only when none is left is the row disabled.
        std::optional<QUuid> target;
        for (const QUuid& id : point.cardIDs)
            if (inputs_.existingCardIDs.contains(id)) {
                target = id;
                break;
            }
        if (!target) {
            row->setEnabled(false);
            row->setToolTip(QStringLiteral("出处卡片已删除"));
            WindowStyle::setTextColor(row->label(), secondary);
        } else {
            row->setToolTip(QStringLiteral("跳到出处卡片"));
            // Captured by value, because point refers into inputs_, which setInputs may replace
            // while the row exists.
            const QUuid id = *target;
            connect(row, &QPushButton::clicked, this, [this, id] {
                // The popup closes first, so the card is revealed with the panel out of the way.
                setOpened(std::nullopt);
                if (callbacks_.onReveal) callbacks_.onReveal(id);
            });
        }
        body->addWidget(row);
    }
}

void CanvasInsightCards::fillTodos(QVBoxLayout* body) {
    QWidget* content = body->parentWidget();
    if (inputs_.todos.empty()) {
        // Same split as in the summary: still working, or finished with nothing found.
        auto* empty = note(inputs_.generating ? QStringLiteral("正在整理本课内容…")
                                              : QStringLiteral("没有从原文核实到作业、截止日期或阅读任务。"),
                           WindowStyle::callout(font()), WindowStyle::secondary(palette()), content);
        empty->setObjectName(QStringLiteral("canvas-insight-empty"));
        body->addWidget(empty);
    }
    for (const TodoItem& todo : inputs_.todos) {
        auto* block = new QVBoxLayout;
        block->setSpacing(5);
        block->addWidget(note(todo.text, WindowStyle::weighted(WindowStyle::callout(font()), QFont::Medium),
                              palette().color(QPalette::WindowText), content));
        if (todo.due)
            block->addWidget(note(QStringLiteral("截止：") + *todo.due, WindowStyle::caption(font()),
                                  WindowStyle::readable(WindowStyle::orange(), kPanelBackground), content));
        // Without spans there is nothing to play: the label falls back to time zero and the button
        // below is disabled.
        const double start = todo.spans.empty() ? 0 : todo.spans.front().startSec;
        auto* play = new QToolButton(content);
        // Built from the to-do's id rather than its position, so the name stays the same when the
        // list changes order.
        play->setObjectName(QStringLiteral("canvas-todo-") + todo.id.toString(QUuid::WithoutBraces).toUpper());
        play->setText(QStringLiteral("▶ 播放出处 · ") + CanvasPointStyle::timestamp(start));
        play->setFont(WindowStyle::caption(font()));
        play->setAutoRaise(true);
        play->setToolTip(inputs_.playHint);
        // Needs both a player that can play now and a source; playHint is set as the tooltip
        // either way.
        play->setEnabled(inputs_.canPlay && !todo.spans.empty());
        // All spans are played, not just the first one shown in the label. The copy keeps the
        // click independent of later inputs.
        const std::vector<AudioSpan> spans = todo.spans;
        connect(play, &QToolButton::clicked, this, [this, spans] {
            if (callbacks_.onPlay) callbacks_.onPlay(spans); // the panel stays open
        });
        block->addWidget(play, 0, Qt::AlignLeft);
        body->addLayout(block);
    }
}

void CanvasInsightCards::fillQuiz(QVBoxLayout* body) {
    QWidget* content = body->parentWidget();
    // Invites the user to think first when there are questions, and otherwise says there are none.
    auto* text = note(inputs_.quizCount > 0 ? QStringLiteral("先想一想，再看答案。每个答案都带原声出处。")
                                            : QStringLiteral("暂无可核实的复习题"),
                      WindowStyle::callout(font()), WindowStyle::secondary(palette()), content);
    text->setObjectName(QStringLiteral("canvas-insight-empty"));
    body->addWidget(text);
    auto* start = new QPushButton(QStringLiteral("开始自测"), content);
    start->setObjectName(QStringLiteral("canvas-quiz-start"));
    start->setDefault(true);
    // White on the accent, darkened until the white reads on it.
    start->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 6px;"
                                        " padding: 5px 14px; }")
                             .arg(WindowStyle::readable(color(Entry::quiz), Qt::white).name()));
    connect(start, &QPushButton::clicked, this, [this] {
        // As with a summary row, the panel is closed before the host is told, so whatever onQuiz
        // opens does not meet a popup still on screen.
        setOpened(std::nullopt);
        if (callbacks_.onQuiz) callbacks_.onQuiz();
    });
    body->addWidget(start, 0, Qt::AlignLeft);
}

} // namespace pelmor
