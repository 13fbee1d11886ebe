/*
 * Builds a lesson window's main view and keeps it in step with the lesson model. build() creates
 * the widgets, connects the signals of the model, the playback, the settings and the presentation,
 * then pulls in the present state once. From then on control runs one way: a click changes the
 * model or the presentation, their signals call the refresh methods, and those read the state
 * again and set the widgets. Sheets follow the same path, since a button only makes a request and
 * showSheet() or showReview() opens, keeps or replaces a dialog to match it. Parts supplied from
 * outside are optional hooks, each tested before it is called.
 */
#include "window/main_view.h"

#include "assistant/claude_gate.h"
#include "audio/playback.h"
#include "records/lesson_store.h"
#include "records/settings.h"
#include "session/lesson_model.h"
#include "window/insight_sheet_binding.h"
#include "window/insight_sheets.h"
#include "window/lesson_control_views.h"
#include "window/lesson_mark_controls.h"
#include "window/lesson_mini_player.h"
#include "window/lesson_status_bar.h"
#include "window/main_view_layout.h"
#include "window/main_view_symbols.h"
#include "window/playback_keys.h"
#include "window/plain_text.h"
#include "window/confirmation_sheets.h"
#include "window/fresh_keys.h"
#include "window/focus_subtitle.h"
#include "window/reorganize_diff_sheet.h"
#include "window/sound_settings.h"
#include "window/screen_fit.h"
#include "window/window_style.h"

#include <QAction>
#include <QDesktopServices>
#include <QDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QSlider>
#include <QStackedWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace pelmor {

namespace {

using State = LessonModel::SessionState;

// Read by fontSize(), written by the slider of the size popup and compared in the settings handler
// of build(). All three must use the same key, or a new size is stored without the texts following
// it.
const QString kFontSizeKey = QStringLiteral("subtitleFontSize");

// A widget that paints one colour under its children (translucent colours included).
class Backdrop : public QWidget {
public:
    Backdrop(const QColor& color, QWidget* parent) : QWidget(parent), color_(color) {}

protected:
    // The fill comes before the base class call and before the children, which Qt paints after
    // their parent. A translucent colour therefore tints what lies behind the bar and leaves the
    // text on top untouched.
    void paintEvent(QPaintEvent* event) override {
        QPainter(this).fillRect(rect(), color_);
        QWidget::paintEvent(event);
    }

private:
    QColor color_;
};

// The same colour is painted by the bars and handed to setAccentText() as the tint behind the
// text. Change it here and both stay in agreement.
QColor redFill() {
    QColor c = WindowStyle::red();
    c.setAlphaF(0.08);
    return c;
}

// The look the warning bars share: callout font, red text, 8 of padding, red at 0.08 behind.
QLabel* warningText(QWidget* parent) {
    QLabel* label = plainLabel(QString(), parent);
    label->setWordWrap(true);
    label->setFont(WindowStyle::callout(parent->font()));
    WindowStyle::setAccentText(label, WindowStyle::red(), redFill());
    return label;
}

// Returns the text label, not the bar around it. Callers put the bar into a layout and show or
// hide it through the label's parentWidget(); hiding only the label would leave an empty red strip
// of padding.
QLabel* warningBar(QWidget* parent) {
    auto* bar = new Backdrop(redFill(), parent);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 8, 8, 8);
    QLabel* text = warningText(bar);
    text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    row->addWidget(text, 1);
    return text;
}

QFrame* divider(QWidget* parent, QFrame::Shape shape = QFrame::HLine) {
    auto* line = new QFrame(parent);
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// The focus view's dark scheme: light texts and controls on the dark background.
QPalette focusPalette(QPalette p) {
    const QColor background = QColor::fromRgbF(0.065f, 0.075f, 0.1f);
    const QColor text(Qt::white);
    const QColor dim(255, 255, 255, 140);
    // The three groups get the same colours first, and the loop after this one then dims the text
    // roles of the disabled group. In the opposite order this loop would overwrite the dimmed
    // colour with white, and disabled controls would look enabled.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, background);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, QColor(30, 32, 38));
        p.setColor(group, QPalette::AlternateBase, QColor(40, 42, 48));
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::Button, QColor(52, 55, 62));
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::PlaceholderText, dim);
        p.setColor(group, QPalette::Light, QColor(80, 84, 92));
        p.setColor(group, QPalette::Midlight, QColor(66, 70, 78));
        p.setColor(group, QPalette::Mid, QColor(40, 42, 48));
        p.setColor(group, QPalette::Dark, QColor(20, 22, 26));
    }
    for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) p.setColor(QPalette::Disabled, role, dim);
    return p;
}

// Works on the buttons that exist at the time of the call, at any depth below root, so it has to
// run after the last button was added. Push buttons inside a dialog are auto-default unless told
// otherwise, and Return would then press one of them.
void clearAutoDefault(QWidget* root) {
    for (QPushButton* b : root->findChildren<QPushButton*>()) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
}

} // namespace

// ---- construction

MainView::MainView(LessonModel& model, Translator& translator, WhisperEngine& whisper, MainViewParts parts,
                   std::shared_ptr<LibraryStore> library, QWidget* parent)
    : QWidget(parent), model_(model), translator_(translator), whisper_(whisper), parts_(std::move(parts)) {
    // Has to exist before build(), which hands it to the toolbar, the status bar and the focus
    // controls and connects to its signals.
    presentation_ = new LessonPresentation(std::move(library), this);
    ownsPresentation_ = true;
    build();
}

MainView::MainView(LessonModel& model, Translator& translator, WhisperEngine& whisper, MainViewParts parts,
                   LessonPresentation* presentation, QWidget* parent)
    : QWidget(parent), model_(model), translator_(translator), whisper_(whisper), parts_(std::move(parts)) {
    // A presentation passed in is used as it is and keeps its own parent. Without one the view
    // makes its own, with no library behind it.
    if (presentation) {
        presentation_ = presentation;
    } else {
        presentation_ = new LessonPresentation(nullptr, this);
        ownsPresentation_ = true;
    }
    build();
}

// The callbacks of both sheets reach back into this view or its model, while their parent is the
// window, which can live on after the view. Deleting them here keeps a late click from calling
// into a view that is gone.
MainView::~MainView() {
    // The sheets are children of the window, not of this view: they go with it.
    delete sheet_.data();
    delete review_.data();
}

// The stored number as it is, which may lie outside the slider's range or not be finite. Code that
// sets a font passes it through usableFontSize() first, and the popup clamps it for its slider.
double MainView::fontSize() const { return model_.settings().number(kFontSizeKey, MainViewLayout::defaultFontSize); }

bool MainView::useSystemAudio() const { return WindowSettings::useSystemAudio(model_.settings()); }

// Nine tenths of the usable size, but at least 28. A usable size of 40 gives 36, while 24 would
// give 21.6 and is raised to 28, so the setting starts to show in the English text only above
// about 31.
double MainView::focusEnglishSize(double fontSize) {
    return std::max(0.9 * MainViewLayout::usableFontSize(fontSize), 28.0);
}

// The full usable size, but at least 36, so the Chinese is larger than the English at any setting:
// a usable 24 gives 36 beside 28, and 40 gives 40 beside 36.
double MainView::focusChineseSize(double fontSize) { return std::max(MainViewLayout::usableFontSize(fontSize), 36.0); }

// Runs once, from either constructor. The order matters: the shared focus action comes before the
// toolbar and the focus layout that use it, the widgets come before the signals that refresh them,
// and the first refreshes come last.
void MainView::build() {
    setObjectName(QStringLiteral("main-view"));
    insights_ = new InsightSheetModel(this);
    bindInsightSheets(*insights_, model_);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // 1-4: the banners.
    unsaved_ = warningBar(this);
    unsaved_->setObjectName(QStringLiteral("lesson-unsaved-warning"));
    column->addWidget(unsaved_->parentWidget());

    audioBar_ = new Backdrop(redFill(), this);
    audioBar_->setObjectName(QStringLiteral("lesson-audio-warning"));
    {
        auto* row = new QHBoxLayout(audioBar_);
        row->setContentsMargins(8, 8, 8, 8);
        row->setSpacing(6);
        audioIcon_ = new QLabel(audioBar_);
        const int side = QFontMetrics(WindowStyle::callout(font())).height();
        audioIcon_->setPixmap(WindowStyle::symbol(WindowStyle::Symbol::warningTriangle, WindowStyle::red())
                                  .pixmap(QSize(side, side), devicePixelRatioF()));
        audioText_ = warningText(audioBar_);
        audioText_->setObjectName(QStringLiteral("lesson-audio-warning-text"));
        audioLink_ = new QPushButton(QStringLiteral("打开系统设置"), audioBar_);
        audioLink_->setObjectName(QStringLiteral("lesson-audio-settings"));
        audioLink_->setFlat(true);
        audioLink_->setAutoDefault(false);
        audioLink_->setCursor(Qt::PointingHandCursor);
        audioLink_->setFont(WindowStyle::callout(font()));
        row->addWidget(audioIcon_);
        row->addWidget(audioText_, 1);
        row->addWidget(audioLink_);
        connect(audioLink_, &QPushButton::clicked, this, [this] {
            // The address is read when the link is pressed, not when it is connected, because the
            // warning and its settings page can change while the view lives. refreshBanners()
            // hides the link while there is no address.
            if (const auto& url = model_.audioWarningSettingsURL()) openSoundSettings(*url);
        });
    }
    column->addWidget(audioBar_);

    // The banner gets its own copy of the openSettings hook, so the one in parts_ stays usable for
    // the more menu. It follows the service's message by itself, which is why refreshBanners()
    // does not touch it.
    serviceBanner_ = new ClaudeWarningBanner(ClaudeServiceStatus::shared(), parts_.openSettings, this);
    column->addWidget(serviceBanner_);

    readOnly_ = warningBar(this);
    readOnly_->setObjectName(QStringLiteral("read-only-reason"));
    column->addWidget(readOnly_->parentWidget());

    // 5: the normal or the focus layout.
    layouts_ = new QStackedWidget(this);
    normal_ = new QWidget(layouts_);
    normal_->setObjectName(QStringLiteral("normal-layout"));
    normalColumn_ = new QVBoxLayout(normal_);
    normalColumn_->setContentsMargins(0, 0, 0, 0);
    normalColumn_->setSpacing(0);

    // One action serves the keyboard shortcut, the entry of the more menu and the button of the
    // focus layout, so its text, icon and tooltip are set in one place. It belongs to this view
    // rather than to the toolbar, because the toolbar is hidden in focus mode and its shortcut
    // would go with it.
    focusAction_ = new QAction(this);
    focusAction_->setObjectName(QStringLiteral("focus-mode"));
    focusAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F));
    focusAction_->setShortcutContext(Qt::WindowShortcut);
    addAction(focusAction_); // the key works in either layout
    connect(focusAction_, &QAction::triggered, this, [this] { model_.setFocusMode(!model_.focusMode()); });

    normalColumn_->addWidget(buildToolbar(normal_));
    normalColumn_->addWidget(divider(normal_));

    markStrip_ = new QWidget(normal_);
    markStrip_->setObjectName(QStringLiteral("mark-strip"));
    markStrip_->setAutoFillBackground(true);
    markStrip_->setBackgroundRole(QPalette::AlternateBase);
    markStrip_->setFixedHeight(32);
    {
        auto* row = new QHBoxLayout(markStrip_);
        row->setContentsMargins(12, 0, 12, 0);
        marks_ = new LessonMarkControls(model_, false, true, markStrip_);
        row->addWidget(marks_);
        row->addStretch(1);
    }
    normalColumn_->addWidget(markStrip_);

    subtitleFrame_ = new Backdrop(QColor(0, 0, 0, qRound(255 * 0.85)), normal_);
    subtitleFrame_->setObjectName(QStringLiteral("subtitle-frame"));
    // The constructor installs the layout on the frame. It stays empty until
    // refreshSubtitleStrip() puts a strip in, and that method relies on the layout being there.
    new QVBoxLayout(subtitleFrame_);
    subtitleFrame_->layout()->setContentsMargins(0, 0, 0, 0);
    normalColumn_->addWidget(subtitleFrame_);
    subtitleDivider_ = divider(normal_);
    normalColumn_->addWidget(subtitleDivider_);

    if (parts_.workspace) {
        MainViewParts::Workspace w = parts_.workspace(normal_, *presentation_);
        workspace_ = w.widget;
        revealSelectedPoint_ = std::move(w.revealSelectedPoint);
    }
    // A blank widget stands in when there is no workspace hook or it returned no widget. The lines
    // below use the pointer without a test, and the column needs one stretching item to take the
    // spare height.
    if (!workspace_) workspace_ = new QWidget(normal_);
    workspace_->setMinimumWidth(320);
    normalColumn_->addWidget(workspace_, 1);
    layouts_->addWidget(normal_);

    focus_ = buildFocusLayout(layouts_);
    layouts_->addWidget(focus_);
    column->addWidget(layouts_, 1);

    // The strip of skipped stretches spans the window's full width.
    if (parts_.skipNotice) {
        // Added to the outer column and not to one of the two layouts, so switching between normal
        // and focus mode leaves it in place.
        skipNotice_ = parts_.skipNotice(this);
        column->addWidget(skipNotice_);
    }
    // 6-8: divider, status bar, mini player.
    column->addWidget(divider(this));
    statusBar_ = new LessonStatusBar(model_, *presentation_, translator_, whisper_, parts_.checkForUpdates, this);
    column->addWidget(statusBar_);
    miniPlayer_ = new LessonMiniPlayer(model_, model_.playback(), this);
    column->addWidget(miniPlayer_);

    // Space and the arrow keys play the lesson while this window is the active one.
    keys_ = new PlaybackKeyView(this);
    keys_->setModel(&model_, &model_);

    // ---- what the view follows
    for (auto changed : {&LessonModel::unsavedWarningChanged, &LessonModel::audioWarningChanged,
                         &LessonModel::audioWarningSettingsURLChanged, &LessonModel::readOnlyChanged,
                         &LessonModel::readOnlyReasonChanged})
        connect(&model_, changed, this, &MainView::refreshBanners);
    connect(&model_, &LessonModel::focusModeChanged, this, &MainView::refreshLayout);
    connect(&model_, &LessonModel::sessionStateChanged, this, [this] {
        refreshLayout();
        refreshToolbar();
        // Starting or continuing a session closes the history panel.
        const State s = model_.sessionState();
        if (s == State::listening || s == State::paused) presentation_->setShowHistory(false);
    });
    // The playback reports often, so the focus view is brought up to date only while it is on
    // screen. Nothing is missed in normal mode, because refreshLayout() refreshes the focus view
    // whenever the mode switches.
    connect(&model_.playback(), &Playback::changed, this, [this] {
        refreshSubtitleStrip();
        if (model_.focusMode()) refreshFocusView();
    });
    for (auto changed : {&LessonModel::titleChanged, &LessonModel::storeChanged, &LessonModel::folderNameChanged})
        connect(&model_, changed, this, &MainView::refreshToolbar);
    for (auto changed : {&LessonModel::chunksChanged, &LessonModel::partialChanged, &LessonModel::titleChanged,
                         &LessonModel::canvasChanged})
        connect(&model_, changed, this, &MainView::refreshFocusView);
    connect(presentation_, &LessonPresentation::busyChanged, this, &MainView::refreshToolbar);
    connect(presentation_, &LessonPresentation::showTranscriptChanged, this, &MainView::refreshToolbar);
    connect(presentation_, &LessonPresentation::showHistoryChanged, this, &MainView::refreshToolbar);
    // The size popup only writes the setting. The strip and the focus texts change when this
    // signal arrives for the key, and changes of other settings are passed over so that they do
    // not cause a refresh.
    connect(&SettingsChanges::instance(), &SettingsChanges::changed, this, [this](const QString& key) {
        if (key != kFontSizeKey) return;
        refreshSubtitleStrip();
        refreshFocusView();
    });

    // Change handlers: the todo reminder is offered when it becomes due, when an operation of this
    // window ends and whenever a sheet closes; another lesson drops this window's stale requests.
    for (auto changed : {&LessonModel::insightStateChanged, &LessonModel::insightsChanged, &LessonModel::storeChanged,
                         &LessonModel::sessionStateChanged, &LessonModel::runningChanged, &LessonModel::readOnlyChanged})
        connect(&model_, changed, this, &MainView::watchReminder);
    connect(presentation_, &LessonPresentation::busyChanged, this,
            [this] { presentation_->presentReminderIfNeeded(model_); });
    connect(presentation_, &LessonPresentation::sheetChanged, this, [this] {
        // Runs before the reminder check. The closed sheet has to be put away first, because the
        // reminder may ask for a new sheet at once and so lead back into this handler.
        showSheet();
        if (!presentation_->sheet()) presentation_->presentReminderIfNeeded(model_);
    });
    connect(&model_, &LessonModel::storeChanged, this, [this] {
        const std::optional<QString> folder =
            model_.store() ? std::optional<QString>(model_.store()->folder()) : std::nullopt;
        // The store signal can come without a change of lesson, so the folders are compared.
        // Opening a first lesson counts as a change too, as the value then goes from empty to a
        // path; the same folder twice leaves this window's requests alone.
        if (folder == lastFolder_) return;
        lastFolder_ = folder;
        presentation_->lessonChanged(model_);
    });
    // Records the lesson that was already open when the view was built. Otherwise the next store
    // signal for that same lesson would look like a switch and drop requests that still belong to
    // it.
    lastFolder_ = model_.store() ? std::optional<QString>(model_.store()->folder()) : std::nullopt;
    connect(&model_, &LessonModel::reorganizeProposalChanged, this, &MainView::showReview);

    // Signals only tell of later changes, so the present state is read once here, after the
    // widgets exist. refreshLayout() covers the subtitle strip and the focus view as well.
    refreshBanners();
    refreshLayout();
    refreshToolbar();
    refreshFocusButton();
}

// ---- toolbar and more menu

QWidget* MainView::buildToolbar(QWidget* parent) {
    toolbar_ = new QWidget(parent);
    toolbar_->setObjectName(QStringLiteral("lesson-toolbar"));
    toolbar_->setFixedHeight(toolbarHeight);
    auto* row = new QHBoxLayout(toolbar_);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(8);

    titleField_ = new QLineEdit(toolbar_);
    titleField_->setObjectName(QStringLiteral("lesson-title-field"));
    titleField_->setPlaceholderText(QStringLiteral("新课名称"));
    titleField_->setMinimumWidth(90);
    titleField_->setMaximumWidth(140);
    titleField_->setToolTip(QStringLiteral("点「开始新课」会用此名称新建，不会重命名或续接已打开的旧课"));
    titleField_->setText(model_.title());
    titleField_->setCursorPosition(0);
    // textEdited comes only from the user's typing, not from setText(). refreshToolbar() can
    // therefore write the model's title into the field without that text being sent back to the
    // model as an edit.
    connect(titleField_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setTitle(text); });
    row->addWidget(titleField_);

    compact_ = new CompactLessonControls(model_, *presentation_, toolbar_);
    row->addWidget(compact_);
    row->addStretch(1);

    auto button = [this](const QString& text, const QString& id, const QString& help) {
        auto* b = new QPushButton(text, toolbar_);
        b->setObjectName(id);
        b->setToolTip(help);
        b->setAutoDefault(false);
        return b;
    };
    transcriptButton_ = button(QStringLiteral("原文"), QStringLiteral("toggle-transcript"),
                               QStringLiteral("显示或收起整节课原文（Ctrl+Shift+T）"));
    transcriptButton_->setIcon(WindowStyle::symbol(WindowStyle::Symbol::alignLeft, palette().color(QPalette::ButtonText)));
    transcriptButton_->setCheckable(true);
    historyButton_ = button(QStringLiteral("历史课程"), QStringLiteral("toggle-history"),
                            QStringLiteral("结束听课后可切换历史课程"));
    historyButton_->setCheckable(true);
    vocabularyButton_ = button(QStringLiteral("生词本"), QStringLiteral("open-vocabulary"),
                               QStringLiteral("生词本（Ctrl+Shift+V）"));
    const QColor ink = palette().color(QPalette::ButtonText);
    historyButton_->setIcon(MainViewSymbols::icon(MainViewSymbols::Symbol::folder, ink));
    vocabularyButton_->setIcon(MainViewSymbols::icon(MainViewSymbols::Symbol::bookClosed, ink));
    for (QPushButton* b : {transcriptButton_, historyButton_, vocabularyButton_}) row->addWidget(b);

    connect(transcriptButton_, &QPushButton::clicked, this, [this] {
        model_.setFocusMode(false);
        presentation_->setShowTranscript(!presentation_->showTranscript());
        // A checkable button flips its own mark on a click. The refresh sets the mark from the
        // presentation again, so the button shows whether the transcript is really open even if
        // the request changed nothing.
        refreshToolbar();
    });
    connect(historyButton_, &QPushButton::clicked, this, [this] {
        // The library is read again on every press, whether the panel opens or closes.
        if (parts_.reloadLibrary) parts_.reloadLibrary(presentation_->library());
        // Comes after the reload, so a panel that opens on this press starts from the library as
        // it was just read.
        presentation_->setShowHistory(!presentation_->showHistory());
        refreshToolbar();
    });
    connect(vocabularyButton_, &QPushButton::clicked, this,
            [this] { presentation_->present(LessonPresentation::Sheet::vocabulary, model_); });

    moreButton_ = new QToolButton(toolbar_);
    moreButton_->setObjectName(QStringLiteral("more-menu"));
    moreButton_->setText(QStringLiteral("更多"));
    moreButton_->setIcon(MainViewSymbols::icon(MainViewSymbols::Symbol::ellipsisCircle, palette().color(QPalette::ButtonText)));
    moreButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    moreButton_->setPopupMode(QToolButton::InstantPopup);
    moreButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    buildMoreMenu();
    moreButton_->setMenu(moreMenu_);
    row->addWidget(moreButton_);
    return toolbar_;
}

void MainView::buildMoreMenu() {
    moreMenu_ = new QMenu(moreButton_);
    moreMenu_->setObjectName(QStringLiteral("more-menu-items"));
    using MainViewSymbols::Symbol;
    const QColor ink = palette().color(QPalette::WindowText);
    auto icon = [ink](Symbol symbol) { return MainViewSymbols::icon(symbol, ink); };
    QAction* subtitles = moreMenu_->addAction(icon(Symbol::twoRectangles), QStringLiteral("悬浮字幕窗"));
    subtitles->setObjectName(QStringLiteral("open-subtitle-window"));
    connect(subtitles, &QAction::triggered, this, [this] {
        if (parts_.openSubtitleWindow) parts_.openSubtitleWindow();
    });
    quizAction_ = moreMenu_->addAction(icon(Symbol::questionBubble), QStringLiteral("复习题"));
    quizAction_->setObjectName(QStringLiteral("open-quiz"));
    connect(quizAction_, &QAction::triggered, this,
            [this] { presentation_->present(LessonPresentation::Sheet::quiz, model_); });
    moreMenu_->addAction(focusAction_);
    moreMenu_->addSeparator();
    QAction* size = moreMenu_->addAction(icon(Symbol::textSize), QStringLiteral("字幕字号…"));
    size->setObjectName(QStringLiteral("subtitle-font-size"));
    connect(size, &QAction::triggered, this, &MainView::showFontSizePopup);
    QAction* settings = moreMenu_->addAction(icon(Symbol::gear), QStringLiteral("设置…"));
    settings->setObjectName(QStringLiteral("open-settings"));
    connect(settings, &QAction::triggered, this, [this] {
        if (parts_.openSettings) parts_.openSettings();
    });
    folderAction_ = moreMenu_->addAction(icon(Symbol::folderGear), QStringLiteral("打开这节课的文件夹"));
    folderAction_->setObjectName(QStringLiteral("open-lesson-folder"));
    folderAction_->setToolTip(QStringLiteral("打开这节课的文件夹"));
    connect(folderAction_, &QAction::triggered, this, [this] {
        // The entry is hidden while no lesson is open, but that is only as fresh as the last
        // refresh. The store is tested again here because the next line dereferences it.
        if (!model_.store()) return;
        const QString folder = model_.store()->folder();
        if (parts_.showFolder)
            parts_.showFolder(folder);
        else
            QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    });
    // Brings the quiz and folder entries up to date just before the menu appears, whichever signal
    // came last.
    connect(moreMenu_, &QMenu::aboutToShow, this, &MainView::refreshToolbar);
}

void MainView::showFontSizePopup() {
    if (fontPopup_) {
        fontPopup_->raise();
        return;
    }
    auto* popup = new QFrame(this, Qt::Popup);
    popup->setObjectName(QStringLiteral("subtitle-font-size-popover"));
    // The popup deletes itself when it closes, so each opening builds a new one and reads the
    // stored size again.
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setFrameShape(QFrame::StyledPanel);
    auto* row = new QHBoxLayout(popup);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(12);
    auto* label = new QLabel(QStringLiteral("字幕字号"), popup);
    auto* slider = new QSlider(Qt::Horizontal, popup);
    slider->setObjectName(QStringLiteral("subtitle-font-size-slider"));
    slider->setAccessibleName(QStringLiteral("字幕字号"));
    // Hundredths of a point: as good as continuous.
    slider->setRange(int(MainViewLayout::minimumFontSize * 100), int(MainViewLayout::maximumFontSize * 100));
    slider->setFixedWidth(160);
    const double stored = fontSize();
    // The slider counts whole hundredths, so a stored 25.5 becomes 2550 and valueChanged turns it
    // back into 25.5. The finite test comes first because clamp() lets a NaN through and rounding
    // one to an integer gives no defined number; such a value starts the slider at the default
    // size.
    slider->setValue(std::isfinite(stored) ? int(std::lround(std::clamp(stored, MainViewLayout::minimumFontSize,
                                                                        MainViewLayout::maximumFontSize) * 100))
                                           : int(MainViewLayout::defaultFontSize * 100));
    auto* value = new QLabel(MainViewLayout::fontSizeText(stored), popup);
    value->setObjectName(QStringLiteral("subtitle-font-size-value"));
    QFont digits = value->font();
    digits.setStyleHint(QFont::Monospace);
    digits.setFamily(QStringLiteral("monospace"));
    value->setFont(digits);
    value->setMinimumWidth(24);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(label);
    row->addWidget(slider);
    row->addWidget(value);
    // Connected after the slider got its start value. Merely opening the popup therefore writes
    // nothing, and a stored size outside the range is not replaced by its clamped value until the
    // user moves the slider.
    connect(slider, &QSlider::valueChanged, this, [this, value](int hundredths) {
        const double size = hundredths / 100.0;
        model_.settings().setValue(kFontSizeKey, size);
        value->setText(MainViewLayout::fontSizeText(size));
    });
    fontPopup_ = popup;
    popup->adjustSize();
    // Lines up the right edge of the popup with that of the button, just below it. A button 80
    // wide and a popup 260 wide give an offset of -180. The popup's width is right only after
    // adjustSize(), hence the order.
    const QPoint below = moreButton_->mapToGlobal(QPoint(moreButton_->width() - popup->width(), moreButton_->height()));
    popup->move(below);
    popup->show();
}

// Called from many signals and before the menu opens, so it only reads state and sets widgets, and
// calling it again with nothing changed has no visible effect. The title can be edited only while
// no session runs and the presentation is not busy.
void MainView::refreshToolbar() {
    const bool idle = model_.sessionState() == State::idle;
    const LessonControlPolicy p = presentation_->policy(model_);
    titleField_->setEnabled(idle && !presentation_->busy());
    // Typing comes back here through titleChanged with the field already holding that text.
    // Without this test each key press would set the text anew and send the cursor to the start of
    // the field.
    if (titleField_->text() != model_.title()) {
        titleField_->setText(model_.title());
        // A title set from elsewhere (typing sets the same text) reads from its start, even in the field
        // that has the focus: the window gives it the focus at launch, before a lesson is opened.
        titleField_->setCursorPosition(0);
    }

    const bool transcript = presentation_->showTranscript();
    transcriptButton_->setChecked(transcript);
    // Starts from the view's own palette on every call, so when the transcript closes the button
    // loses the accent without any reset. The factor of 120 divides the brightness by 1.2, which
    // takes a button face of 240 to 200.
    QPalette tint = palette();
    // The accent on the pressed button's face, which the style shades darker than the button colour.
    if (transcript)
        tint.setColor(QPalette::ButtonText, WindowStyle::readable(palette().color(QPalette::Highlight),
                                                                  palette().color(QPalette::Button).darker(120)));
    transcriptButton_->setPalette(tint);

    historyButton_->setEnabled(p.state == State::idle && !p.busy);
    historyButton_->setChecked(presentation_->showHistory());

    // Without an open lesson the quiz entry stays in the menu but is disabled, while the folder
    // entry disappears altogether.
    quizAction_->setEnabled(model_.store() != nullptr);
    folderAction_->setVisible(model_.store() != nullptr);
}

// Text and icon name the view a press leads to, not the one that is on: in focus mode the action
// reads as notes. Because they are set on the shared action, the menu entry and the focus button
// change together.
void MainView::refreshFocusButton() {
    const bool on = model_.focusMode();
    focusAction_->setText(on ? QStringLiteral("笔记") : QStringLiteral("专注"));
    focusAction_->setIcon(MainViewSymbols::icon(on ? MainViewSymbols::Symbol::sidebarRight : MainViewSymbols::Symbol::expand,
                                                palette().color(QPalette::WindowText)));
    focusAction_->setToolTip(on ? QStringLiteral("展开笔记画布（Ctrl+Shift+F）")
                                : QStringLiteral("专注听课：大字幕与标记（Ctrl+Shift+F）"));
    if (focusButton_) focusButton_->setAccessibleName(on ? QStringLiteral("退出专注视图") : QStringLiteral("进入专注视图"));
}

// ---- banners and layout

void MainView::refreshBanners() {
    const auto& unsaved = model_.unsavedWarning();
    unsaved_->setText(unsaved.value_or(QString()));
    unsaved_->parentWidget()->setVisible(unsaved.has_value());

    const auto& audio = model_.audioWarning();
    audioText_->setText(audio.value_or(QString()));
    audioLink_->setVisible(model_.audioWarningSettingsURL().has_value());
    audioBar_->setVisible(audio.has_value());

    // Takes both the flag and a reason. A lesson that is read-only without a reason shows no bar,
    // and a leftover reason does not show once the lesson can be written again.
    const bool readOnly = model_.readOnly() && !model_.readOnlyReason().isEmpty();
    readOnly_->setText(readOnly ? model_.readOnlyReason() : QString());
    readOnly_->parentWidget()->setVisible(readOnly);
}

void MainView::refreshLayout() {
    // The one entry point for a change of mode or session. It refreshes the focus view even when
    // the normal layout is chosen, so the large mark buttons there are made and removed with the
    // session and not with the mode.
    const bool focus = model_.focusMode();
    layouts_->setCurrentWidget(focus ? focus_ : normal_);
    refreshFocusButton();
    markStrip_->setVisible(MainViewLayout::showsMarkStrip(model_.sessionState()));
    refreshSubtitleStrip();
    refreshFocusView();
}

void MainView::refreshSubtitleStrip() {
    // Decides from the session, the playback and the font size whether a strip is wanted and how
    // high it is. It runs on every report of the playback, so the costly part, building the strip,
    // happens only when its shape changes.
    const Playback& playback = model_.playback();
    const std::optional<MainViewLayout::SubtitleStrip> shape =
        MainViewLayout::subtitleStrip(model_.sessionState(), playback.isPlaying(), playback.isPaused(), fontSize());
    if (!shape) {
        if (subtitleStrip_) {
            delete subtitleStrip_;
            subtitleStrip_ = nullptr;
        }
        // Forgets the shape along with the strip. If it were kept, the next strip of the same
        // shape and size would compare equal below, and the frame would be shown with nothing in
        // it.
        stripShape_.reset();
        subtitleFrame_->hide();
        subtitleDivider_->hide();
        return;
    }
    const double size = MainViewLayout::usableFontSize(fontSize());
    // The pair that decides on a rebuild: the compact flag and the usable size. Going from (false,
    // 24) to (false, 26) or to (true, 24) replaces the strip, while a report of the playback that
    // leaves both alone keeps the present one and whatever it is showing.
    const std::pair<bool, double> wanted{shape->compact, size};
    if (stripShape_ != wanted) {
        delete subtitleStrip_;
        subtitleStrip_ = parts_.subtitleStrip ? parts_.subtitleStrip(subtitleFrame_, *presentation_, size, shape->compact)
                                              : nullptr;
        if (subtitleStrip_) {
            subtitleFrame_->layout()->addWidget(subtitleStrip_);
            subtitleStrip_->show();
        }
        // Recorded even when no hook made a strip, so the hook is not tried again until the shape
        // changes. The frame then has only its nominal height.
        stripShape_ = wanted;
    }
    // The strip's own height where its font's lines need more than the nominal one (a tall fallback
    // font for Chinese, a large subtitle size): every line it allows is drawn whole.
    const int needed = subtitleStrip_ ? subtitleStrip_->minimumSizeHint().height() : 0;
    // The larger of the two heights wins: a nominal 71.6 rounds to 72, and a strip that needs 80
    // gets 80. The hint is read again on each call, not only after a rebuild.
    subtitleFrame_->setFixedHeight(std::max(int(std::lround(shape->height)), needed));
    subtitleFrame_->show();
    subtitleDivider_->show();
}

// ---- focus view

QWidget* MainView::buildFocusLayout(QWidget* parent) {
    // Two columns: the dark focus view, which takes the spare width, and beside it a narrow side
    // column of fixed width. The side column is a sibling and not a child of the focus view, so it
    // keeps the window's normal palette.
    auto* layout = new QWidget(parent);
    layout->setObjectName(QStringLiteral("focus-layout"));
    auto* row = new QHBoxLayout(layout);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    focusView_ = new QWidget(layout);
    focusView_->setObjectName(QStringLiteral("focus-view"));
    // Set before the header is built, because the title's secondary colour is worked out from this
    // palette a few lines below. The children inherit it, and the automatic background fill paints
    // its window colour.
    focusView_->setPalette(focusPalette(focusView_->palette()));
    focusView_->setAutoFillBackground(true);
    focusColumn_ = new QVBoxLayout(focusView_);
    focusColumn_->setContentsMargins(32, 32, 32, 32);
    focusColumn_->setSpacing(24);

    auto* header = new QHBoxLayout;
    auto* heading = new QLabel(QStringLiteral("专注听课"), focusView_);
    heading->setFont(WindowStyle::headline(font()));
    focusTitle_ = plainLabel(QString(), focusView_);
    focusTitle_->setObjectName(QStringLiteral("focus-title"));
    WindowStyle::setTextColor(focusTitle_, WindowStyle::secondary(focusView_->palette()));
    focusRecording_ = new RecordingIndicator(model_, focusView_);
    header->addWidget(heading);
    header->addSpacing(8);
    header->addWidget(focusTitle_);
    header->addStretch(1);
    header->addWidget(focusRecording_);
    focusColumn_->addLayout(header);

    focusSubtitle_ = new FocusSubtitle(focusView_);
    focusSubtitle_->setObjectName(QStringLiteral("focus-subtitle"));
    if (parts_.sentenceLine) focusWords_ = parts_.sentenceLine(focusSubtitle_, *presentation_);
    // From here on exactly one of two widgets shows the English sentence: the one made by the
    // hook, or a plain label when there is none. refreshFocusView() branches on the same pointer,
    // and both carry the same object name.
    if (focusWords_) {
        focusWords_->setObjectName(QStringLiteral("focus-english"));
    } else {
        focusPlainEnglish_ = plainLabel(QString(), focusSubtitle_);
        focusPlainEnglish_->setObjectName(QStringLiteral("focus-english"));
        focusPlainEnglish_->setWordWrap(true);
        WindowStyle::setTextColor(focusPlainEnglish_, Qt::white);
    }
    focusPlaceholder_ = plainLabel(QString(), focusSubtitle_);
    focusPlaceholder_->setObjectName(QStringLiteral("focus-placeholder"));
    focusPartial_ = plainLabel(QString(), focusSubtitle_);
    focusPartial_->setObjectName(QStringLiteral("focus-partial"));
    focusChinese_ = plainLabel(QString(), focusSubtitle_);
    focusChinese_->setObjectName(QStringLiteral("focus-chinese"));
    for (QLabel* l : {focusPlaceholder_, focusPartial_, focusChinese_}) l->setWordWrap(true);
    WindowStyle::setTextColor(focusPlaceholder_, Qt::white);
    WindowStyle::setTextColor(focusPartial_, QColor(255, 255, 255, qRound(255 * 0.6)));
    WindowStyle::setTextColor(focusChinese_, QColor::fromRgbF(1.0f, 0.92f, 0.4f));
    focusSubtitle_->setLines({focusWords_, focusPlainEnglish_, focusPlaceholder_, focusPartial_, focusChinese_});
    focusColumn_->addWidget(focusSubtitle_, 1);
    focusColumn_->addStretch(0);

    focusControls_ = new LessonControls(model_, *presentation_, LessonControls::Size::full, focusView_);
    focusColumn_->addWidget(focusControls_);

    row->addWidget(focusView_, 1);
    row->addWidget(divider(layout, QFrame::VLine));

    auto* side = new QWidget(layout);
    side->setObjectName(QStringLiteral("focus-side-column"));
    side->setFixedWidth(focusColumnWidth);
    side->setAutoFillBackground(true);
    side->setBackgroundRole(QPalette::AlternateBase);
    auto* sideColumn = new QVBoxLayout(side);
    sideColumn->setContentsMargins(0, 20, 0, 20);
    sideColumn->setSpacing(16);
    focusButton_ = new QToolButton(side);
    focusButton_->setObjectName(QStringLiteral("focus-button"));
    // The button takes its text, icon and tooltip from the action and triggers it, so it needs no
    // click handler of its own. Only its accessible name is set apart, in refreshFocusButton().
    focusButton_->setDefaultAction(focusAction_);
    focusButton_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    focusCount_ = new QLabel(side);
    focusCount_->setObjectName(QStringLiteral("focus-card-count"));
    focusCount_->setFont(WindowStyle::caption(font()));
    focusCount_->setAlignment(Qt::AlignHCenter);
    // Uses the view's palette, not the focus view's: the side column has a normal background, on
    // which the light secondary colour meant for the dark one would be hard to read.
    WindowStyle::setTextColor(focusCount_, WindowStyle::secondary(palette()));
    sideColumn->addWidget(focusButton_, 0, Qt::AlignHCenter);
    sideColumn->addWidget(focusCount_, 0, Qt::AlignHCenter);
    sideColumn->addStretch(1);
    row->addWidget(side);
    return layout;
}

// Returns whichever widget now stands in the place of the English line. isVisibleTo() asks whether
// a widget would show if the focus view did, so the answer holds in normal mode too, where
// isVisible() would be false for all of them.
QWidget* MainView::focusEnglish() const {
    if (focusWords_ && focusWords_->isVisibleTo(focusView_)) return focusWords_;
    if (focusPlainEnglish_ && focusPlainEnglish_->isVisibleTo(focusView_)) return focusPlainEnglish_;
    return focusPlaceholder_;
}

void MainView::refreshFocusView() {
    focusCount_->setText(QString::asprintf("%lld", (long long)model_.canvas().cards.size()) + QStringLiteral(" 卡"));
    focusTitle_->setText(model_.title());

    const double s = fontSize();
    QFont english = font();
    english.setPointSizeF(focusEnglishSize(s));
    english.setWeight(QFont::Normal);
    QFont chinese = font();
    chinese.setPointSizeF(focusChineseSize(s));
    chinese.setWeight(QFont::Medium);

    // The sentence under the playback position, else (unless a playback is between sentences) the newest.
    const auto& chunks = model_.chunks();
    // Points into the model's list of sentences and is used only within this call, because the
    // list may change before the next one. It stays null when the current id is not found in the
    // list.
    const Chunk* chosen = nullptr;
    if (const std::optional<QUuid> current = model_.currentChunkID()) {
        for (const Chunk& c : chunks)
            if (c.id == *current) {
                chosen = &c;
                break;
            }
    }
    // A playback that has a position but no current sentence leaves this null, so the newest
    // sentence does not flash up in the gap between two others. With no playback the last sentence
    // of the list is taken.
    if (!chosen && !chunks.empty() && !model_.playback().positionSec()) chosen = &chunks.back();

    const QString& partial = model_.partial();
    if (focusWords_) {
        focusWords_->setTextStyle(english, Qt::white);
        if (chosen) focusWords_->setSentence(*chosen, model_.playback().positionSec());
        focusWords_->setVisible(chosen != nullptr);
    } else {
        focusPlainEnglish_->setFont(english);
        focusPlainEnglish_->setText(chosen ? chosen->en : QString());
        focusPlainEnglish_->setVisible(chosen != nullptr);
    }
    focusPlaceholder_->setFont(english);
    const State state = model_.sessionState();
    focusPlaceholder_->setText(state == State::listening ? QStringLiteral("正在听…")
                               : state == State::paused  ? QStringLiteral("已暂停听课")
                                                         : QStringLiteral("点「开始新课」开始听课"));
    // The placeholder gives way to a sentence and also to words still being recognised, so it
    // never stands beside either of them.
    focusPlaceholder_->setVisible(!chosen && partial.isEmpty());
    focusSubtitle_->setPartialFont(english);
    focusChinese_->setFont(chinese);
    // A single space takes the place of a missing translation, both when no sentence is chosen and
    // when its Chinese has not arrived yet, so this label is never given an empty text.
    focusChinese_->setText(chosen && !chosen->zh.isEmpty() ? chosen->zh : QStringLiteral(" "));
    focusSubtitle_->setPartial(partial);
    // Placed again when what it shows changes, not on every turn of a playback (a student who scrolled
    // up to read the start of a long sentence keeps reading it).
    const QString shown = (chosen ? chosen->id.toString() + chosen->en + QChar(0) + chosen->zh : focusPlaceholder_->text()) +
                          QChar(0) + partial + QChar(0) + QString::number(s);
    // The compared text joins the sentence's id, English, Chinese, the partial words and the font
    // size. Null characters part the pieces, so that "ab" with "c" differs from "a" with "bc". A
    // translation that arrives or a new size counts as a change; the playback position is not part
    // of it.
    if (shown != focusShown_) {
        focusShown_ = shown;
        focusSubtitle_->contentChanged(chosen ? chosen->id.toString() : QString());
    }

    // The large mark buttons while listening, each time with fresh feedback.
    const bool listening = state == State::listening;
    // Made on entering the listening state and deleted on leaving it, so a pause followed by a
    // continuation gives new buttons. The pointer doubles as the record of whether they exist and
    // is cleared on deletion, which lets this run on every refresh without adding a second set.
    if (listening && !focusMarks_) {
        focusMarks_ = new LessonMarkControls(model_, true, false, focusView_);
        focusColumn_->addWidget(focusMarks_);
        focusMarks_->show();
    } else if (!listening && focusMarks_) {
        delete focusMarks_;
        focusMarks_ = nullptr;
    }
}

// ---- change handlers

void MainView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first showing counts; hiding the window and showing it again must not offer the
    // reminder a second time from here.
    if (shown_) return;
    // Set before the calls below, because showReview() opens nothing while this is false. A
    // proposal that arrived before the window was shown is picked up at this point.
    shown_ = true;
    reminderDue_ = model_.shouldShowTodoReminder();
    presentation_->presentReminderIfNeeded(model_);
    showReview();
}

// Acts only when the answer changes, as the signals that lead here fire far more often than a
// reminder becomes due. Before the first showing it just records the answer, and showEvent() then
// makes the offer.
void MainView::watchReminder() {
    const bool due = model_.shouldShowTodoReminder();
    if (due == reminderDue_) return;
    reminderDue_ = due;
    if (shown_) presentation_->presentReminderIfNeeded(model_);
}

void MainView::revealSelectedPoint() {
    if (revealSelectedPoint_) revealSelectedPoint_();
}

// ---- sheets

void MainView::showSheet() {
    // Brings the open dialog into line with the presentation's request. Each way of closing a
    // sheet leads back here through the change of that request, so nothing else needs to open or
    // remove these dialogs.
    const std::optional<LessonPresentation::Sheet> wanted = presentation_->sheet();
    // A repeated signal for the kind already on screen keeps its dialog, with whatever the user
    // has entered or scrolled to. A different kind, or none, removes it below.
    if (sheet_ && lastSheet_ == wanted) return;
    if (sheet_) {
        QDialog* old = sheet_;
        // Cleared before the old dialog goes, so that a finished signal still coming from it fails
        // the sheet_ == sheet test and cannot dismiss the new request. The deletion is deferred
        // because the dialog's own button handler may be what led here.
        sheet_ = nullptr;
        old->hide();
        old->deleteLater();
    }
    vocabularyStatus_ = nullptr;
    lastSheet_ = wanted;
    if (!wanted) return;

    QWidget* host = window();
    // The callbacks below can be called after the presentation is gone, so they hold a guarded
    // pointer and test it each time.
    QPointer<LessonPresentation> presentation(presentation_);
    auto cancel = [presentation] {
        if (presentation) presentation->dismissSheet();
    };
    using Sheet = LessonPresentation::Sheet;
    QDialog* sheet = nullptr;
    switch (*wanted) {
    case Sheet::consent:
        if (parts_.consentSheet)
            sheet = parts_.consentSheet(
                [this, presentation](bool save) {
                    if (presentation) presentation->acceptConsent(save, model_, useSystemAudio());
                },
                cancel, host);
        break;
    case Sheet::continuation:
        sheet = new ContinuationSheet(
            presentation_->continuationLabel(),
            [this, presentation] {
                if (presentation) presentation->confirmContinuation(model_, useSystemAudio());
            },
            cancel, host);
        break;
    case Sheet::bulkOrganize: {
        const long long count = (long long)presentation_->confirmedCardIDs().size();
        auto* bulk = new BulkOrganizeSheet(
            count, !model_.apiKey().isEmpty(),
            [this, presentation] {
                if (presentation) presentation->confirmBulkOrganize(model_);
            },
            cancel, host);
        // The key may be entered while the sheet is open.
        connect(&model_, &LessonModel::apiKeyChanged, bulk,
                [this, bulk] { bulk->setHasKey(!model_.apiKey().isEmpty()); });
        sheet = bulk;
        break;
    }
    case Sheet::vocabulary:
        sheet = vocabularySheet();
        break;
    case Sheet::quiz:
        sheet = new QuizSheet(*insights_, host);
        sheet->setObjectName(QStringLiteral("quiz-sheet"));
        break;
    case Sheet::reminder:
        sheet = new TodoReminderSheet(*insights_, host);
        sheet->setObjectName(QStringLiteral("todo-reminder-sheet"));
        break;
    }
    // Only the consent kind can get here, when its hook is absent or returns nothing, as the other
    // kinds always build a dialog. The dismissal is queued because this runs inside the notice of
    // the same request, which would otherwise change in the middle of being reported.
    if (!sheet) {
        // Nothing to show it with: let the request go so that it never blocks another sheet.
        QMetaObject::invokeMethod(presentation_, cancel, Qt::QueuedConnection);
        return;
    }
    sheet_ = sheet;
    // Ctrl+W closes a sheet as Escape does: the window's own close keys do not reach past it.
    auto* closeKeys = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), sheet);
    connect(closeKeys, &QShortcut::activated, sheet, &QDialog::reject);
    // A sheet that closes itself (its own done button, Escape) clears the request.
    connect(sheet, &QDialog::finished, this, [this, presentation, kind = *wanted, sheet] {
        // Dismisses only if this dialog is still the current one and its kind is still what is
        // asked for. When an accepted sheet has already led to a request for another, its own
        // closing must not cancel that one.
        if (sheet_ == sheet && presentation && presentation->sheet() == kind) presentation->dismissSheet();
    });
    // Over the middle of its window, where the sheet belongs: a window manager left to place it puts it
    // in a corner.
    sheet->adjustSize();
    // Centring needs the final size, so it comes after adjustSize() and before the dialog opens.
    centreOver(sheet, host);
    // Each comes from a button, a menu item or a shortcut, whose key may still be held.
    openForFreshKeys(sheet);
}

QDialog* MainView::vocabularySheet() {
    auto* sheet = new QDialog(window());
    sheet->setObjectName(QStringLiteral("vocabulary-sheet"));
    sheet->setWindowTitle(QStringLiteral("生词本"));
    sheet->setFixedSize(560, 580);
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QWidget* book = parts_.vocabularyBook
                        ? parts_.vocabularyBook(presentation_->library(),
                                                [this](const QString& folderName, const QUuid& chunkID) {
                                                    openVocabularySource(folderName, chunkID);
                                                },
                                                sheet)
                        : nullptr;
    if (!book) book = new QWidget(sheet);
    column->addWidget(book, 1);

    QLabel* status = plainLabel(QString(), sheet);
    status->setObjectName(QStringLiteral("vocabulary-status"));
    status->setFont(WindowStyle::caption(font()));
    status->setWordWrap(true);
    status->setMaximumHeight(QFontMetrics(status->font()).lineSpacing() * 2 + 2);
    WindowStyle::setTextColor(status, WindowStyle::secondary(palette()));
    status->setContentsMargins(12, 4, 12, 0);
    column->addWidget(status);
    vocabularyStatus_ = status;
    // Copied into both connections, with the label as their context, so they end when the sheet
    // deletes the label. During a session, paused or not, the fixed hint replaces the model's
    // status, since another lesson cannot be opened then.
    auto refreshStatus = [this, status] {
        const State s = model_.sessionState();
        status->setText(s == State::listening || s == State::paused
                            ? QStringLiteral("请先结束听课，再返回其他课程的原句")
                            : model_.status());
    };
    connect(&model_, &LessonModel::statusChanged, status, refreshStatus);
    connect(&model_, &LessonModel::sessionStateChanged, status, refreshStatus);
    refreshStatus();

    auto* row = new QHBoxLayout;
    row->setContentsMargins(12, 12, 12, 12);
    row->addStretch(1);
    auto* close = new QPushButton(QStringLiteral("关闭"), sheet);
    close->setObjectName(QStringLiteral("vocabulary-close"));
    row->addWidget(close);
    column->addLayout(row);
    connect(close, &QPushButton::clicked, sheet, &QDialog::reject);
    // Return closes nothing and opens nothing; Escape closes (reject).
    clearAutoDefault(sheet);
    return sheet;
}

void MainView::openVocabularySource(const QString& folderName, const QUuid& chunkID) {
    const QStringList lessons = parts_.historyLessons ? parts_.historyLessons(presentation_->library()) : QStringList();
    for (const QString& folder : lessons) {
        // Only the last part of the path is compared, so a stored name still finds its lesson
        // after the whole library has moved: "/a/Biology" and "/b/Biology" both match "Biology".
        // The first match in the list is taken, and a path that ends in a slash has an empty file
        // name and does not match.
        if (QFileInfo(folder).fileName() != folderName) continue;
        // The callback holds a guarded pointer to the view, since the opening may end after the
        // window was closed. It then scrolls the workspace to the sentence, if a workspace hook
        // supplied the means.
        presentation_->open(folder, chunkID, model_, [view = QPointer<MainView>(this)] {
            if (view) view->revealSelectedPoint();
        });
        return;
    }
    // Reached when no lesson in the list has that name, which includes an absent history hook. The
    // open vocabulary sheet shows the message, because its status line follows the model's status.
    static_cast<PlaybackEntries&>(model_).setStatus(QStringLiteral("课程已被移动或删除，无法返回原句"));
}

void MainView::showReview() {
    const auto& proposal = model_.reorganizeProposal();
    // Puts away a sheet whose proposal was withdrawn or replaced by one with another id. A sheet
    // for the same proposal stays, so a repeated signal does not lose the choices made in it.
    if (review_ && (!proposal || reviewID_ != proposal->id())) {
        ReorganizeDiffSheet* old = review_;
        review_ = nullptr;
        old->hide();
        old->deleteLater();
        reviewID_.reset();
    }
    // Opens nothing without a proposal, while a sheet for it is already up, or before the window
    // was first shown; showEvent() calls again in that last case.
    if (!proposal || review_ || !shown_) return;
    QPointer<LessonModel> model(&model_);
    auto* sheet = new ReorganizeDiffSheet(
        proposal->original, proposal->candidate, ReorganizeSelection(proposal->original, proposal->candidate),
        [model](const CardEdit& edit) {
            if (!model) return;
            // A refusal is thrown back to the sheet, which keeps the proposal and shows why.
            model->commitEdit(edit);
            // Reached only when the edit went through: an exception from commitEdit() skips this
            // line, so the proposal survives a refusal and the user can choose again.
            model->clearReorganizeProposal();
        },
        [model] {
            if (model) model->clearReorganizeProposal();
        },
        window());
    sheet->setObjectName(QStringLiteral("reorganize-review-sheet"));
    review_ = sheet;
    // Remembered next to the sheet so that the next call can tell whether the sheet still belongs
    // to the model's proposal.
    reviewID_ = proposal->id();
    openForFreshKeys(sheet);
}

} // namespace pelmor
