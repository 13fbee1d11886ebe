/*
 * Builds the dark floating window that shows a lesson's transcript under a header with the session
 * state and sentence count. Signals from the lesson model drive it: state and sentence changes
 * rewrite the header, while sentence, folder and read-only changes let syncLesson decide whether
 * the transcript view must be made anew. Playback and reveal changes end in refreshTranscript,
 * which hands the view the sentence to mark as active. The constructor creates the header widgets
 * before it connects and runs the refreshes, because refreshHeader uses them without null checks.
 * The window has no system frame, so moving, resizing and painting the background are handled here
 * too.
 */
#include "app/windows/subtitle_window.h"

#include "window/lesson_mark_controls.h"
#include "app/windows/lesson_presentation.h"
#include "app/windows/main_workspace.h"
#include "window/window_style.h"
#include "records/lesson_store.h"
#include "records/settings.h"
#include "session/lesson_model.h"
#include "transcript/linked_transcript_view.h"
#include "window/plain_text.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcut>
#include <QSizeGrip>
#include <QToolButton>
#include <QWindow>

#include <algorithm>

namespace pelmor {

namespace {

const QString kFontSizeKey = QStringLiteral("subtitleFontSize");
constexpr double kDefaultFontSize = 26;

// Active and Inactive get the same colours, so the panel looks alike with and without keyboard
// focus, which matters for a window that floats beside the one being used. Base is fully
// transparent so that views let the painted background through. The disabled group changes only
// its text colours and keeps the rest of the palette passed in.
QPalette darkPalette(QPalette p) {
    const QColor text(Qt::white);
    const QColor dim(255, 255, 255, 140);
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, QColor(0, 0, 0, 230));
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, QColor(0, 0, 0, 0));
        p.setColor(group, QPalette::AlternateBase, QColor(255, 255, 255, 20));
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::Button, QColor(58, 58, 60));
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::Highlight, QColor(10, 132, 255, 150));
        p.setColor(group, QPalette::HighlightedText, text);
        p.setColor(group, QPalette::PlaceholderText, dim);
    }
    p.setColor(QPalette::Disabled, QPalette::WindowText, dim);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, dim);
    p.setColor(QPalette::Disabled, QPalette::Text, dim);
    return p;
}

} // namespace

// setWindowFlags replaces the whole set of flags instead of adding to it, so every flag the panel
// needs has to be in this one call.
bool configureFloatingWindow(QWidget* widget) {
    if (!widget || !widget->isWindow()) return false;
    const bool shown = widget->isVisible();
    // A tool window without a frame: above normal windows, with no zoom or minimise button; the
    // content draws its own close button and lets the user drag the window by its background.
    widget->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    widget->setAttribute(Qt::WA_TranslucentBackground);
    if (shown) widget->show(); // changing the flags hides a shown window
    return true;
}

// The default size 26 gives 18.2. A size of 20 would give 14 and is raised to 16; the floor
// applies below about 22.9.
double SubtitleWindow::transcriptFontSize(double subtitleFontSize) { return std::max(0.7 * subtitleFontSize, 16.0); }

SubtitleWindow::SubtitleWindow(LessonModel& model, QWidget* parent)
    : QWidget(parent), model_(model),
      fontSize_(model.settings().number(kFontSizeKey, kDefaultFontSize)),
      presentation_(new LessonPresentation(windowLibrary(LessonStore::root(model.settings())), this)) {
    setObjectName(QStringLiteral("subtitle-window"));
    setWindowTitle(QStringLiteral("字幕"));
    setMinimumSize(minimumWidth, minimumHeight);
    resize(defaultWidth, defaultHeight);
    // Set before the labels are made, because the secondary text colour of the header is worked
    // out from palette().
    setPalette(darkPalette(palette()));
    configureFloatingWindow(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    // Header.
    auto* header = new QVBoxLayout;
    header->setContentsMargins(12, 12, 12, 10);
    header->setSpacing(10);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    close_ = new QToolButton(this);
    close_->setObjectName(QStringLiteral("subtitle-close"));
    close_->setAutoRaise(true);
    close_->setIcon(WindowStyle::symbol(WindowStyle::Symbol::xmark, QColor(255, 255, 255, 170)));
    close_->setIconSize(QSize(12, 12));
    close_->setToolTip(QStringLiteral("关闭"));
    close_->setAccessibleName(QStringLiteral("关闭"));
    connect(close_, &QToolButton::clicked, this, &QWidget::close);
    row->addWidget(close_);
    // Closed from the keyboard as every other window of the program is.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &QWidget::close);
    }

    // One caption font serves both header labels; the state text takes it in medium weight and the
    // count as it is.
    const QFont caption = WindowStyle::caption(font());
    stateIcon_ = new QLabel(this);
    stateText_ = plainLabel(QString(), this);
    stateText_->setObjectName(QStringLiteral("subtitle-state"));
    stateText_->setFont(WindowStyle::weighted(caption, QFont::Medium));
    row->addWidget(stateIcon_);
    row->addWidget(stateText_);
    row->addStretch(1);
    row->addWidget(new RecordingIndicator(model_, this));
    count_ = plainLabel(QString(), this);
    count_->setObjectName(QStringLiteral("subtitle-count"));
    count_->setFont(caption);
    WindowStyle::setTextColor(count_, WindowStyle::secondary(palette()));
    row->addWidget(count_);
    header->addLayout(row);
    marks_ = new LessonMarkControls(model_, false, false, this);
    header->addWidget(marks_);
    layout->addLayout(header);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,40); border: none;"));
    layout->addWidget(divider);

    // Holds only the transcript view, which syncLesson replaces. The stretch of 1 gives it all the
    // height the header and divider leave over.
    body_ = new QVBoxLayout;
    body_->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(body_, 1);

    // No frame to pull: the corner grip resizes the window (never below its minimum size).
    grip_ = new QSizeGrip(this);
    grip_->setObjectName(QStringLiteral("subtitle-resize"));

    // chunksChanged is in both lists: the header needs the new count, and syncLesson checks
    // whether the sentences now belong to another lesson.
    for (auto changed : {&LessonModel::sessionStateChanged, &LessonModel::chunksChanged})
        connect(&model_, changed, this, &SubtitleWindow::refreshHeader);
    for (auto changed : {&LessonModel::chunksChanged, &LessonModel::folderNameChanged, &LessonModel::readOnlyChanged})
        connect(&model_, changed, this, &SubtitleWindow::syncLesson);
    connect(&model_.playback(), &Playback::changed, this, &SubtitleWindow::refreshTranscript);
    connect(presentation_, &LessonPresentation::revealChanged, this, &SubtitleWindow::refreshTranscript);
    // Bound to the setting: a size chosen elsewhere (the main window's slider) shows at once.
    connect(&SettingsChanges::instance(), &SettingsChanges::changed, this, [this](const QString& key) {
        if (key == kFontSizeKey) setFontSize(model_.settings().number(kFontSizeKey, kDefaultFontSize));
    });
    refreshHeader();
    // Makes the first transcript view; until this call transcript_ is null.
    syncLesson();
}

SubtitleWindow::~SubtitleWindow() = default;

// Stores the size even without a transcript, since syncLesson reads fontSize_ when it makes the
// next view. It does not write the setting, so the handler that calls it on a settings change
// cannot set off another one.
void SubtitleWindow::setFontSize(double size) {
    fontSize_ = size;
    if (transcript_) transcript_->setFontSize(transcriptFontSize(size));
}

// Only listening gets the red dot and the mark buttons. Paused and every other state share the
// secondary colour and the text symbol and differ in the title alone.
void SubtitleWindow::refreshHeader() {
    using State = LessonModel::SessionState;
    const State state = model_.sessionState();
    const bool listening = state == State::listening;
    const QColor color = listening ? WindowStyle::red() : WindowStyle::secondary(palette());
    const QString title = listening ? QStringLiteral("正在听课")
                          : state == State::paused ? QStringLiteral("已暂停")
                                                   : QStringLiteral("本课原文");
    const auto symbol = listening ? WindowStyle::Symbol::circleFill : WindowStyle::Symbol::alignLeft;
    // The icon is as high as a line of the state text, and the pixmap is asked for at the screen's
    // pixel ratio to stay sharp on dense displays.
    const int side = stateText_->fontMetrics().height();
    stateIcon_->setPixmap(WindowStyle::symbol(symbol, color).pixmap(QSize(side, side), devicePixelRatioF()));
    stateText_->setText(title);
    WindowStyle::setTextColor(stateText_, color);
    count_->setText(QString::number(model_.chunks().size()) + QStringLiteral(" 句"));
    marks_->setVisible(listening);
}

// The folder of the open store identifies the lesson; nullopt stands for no open store.
void SubtitleWindow::syncLesson() {
    const std::optional<QString> folder =
        model_.store() ? std::optional<QString>(model_.store()->folder()) : std::nullopt;
    // New sentences in the same lesson stop here and keep the view. The test of transcript_ lets
    // the first call through even with no lesson open, when both folder values are nullopt and
    // would compare equal.
    if (transcript_ && folder == lessonFolder_) return;
    lessonFolder_ = folder;
    // Deleting the widget also takes it out of body_ and ends its signal connections, so nothing
    // else has to be undone. On the first call the pointer is null and the delete does nothing.
    delete transcript_;
    LinkedTranscriptView::Options options;
    options.showHeader = false;
    options.followLatest = true;
    options.fontSize = transcriptFontSize(fontSize_);
    options.onSelect = [this](const Chunk& chunk) { presentation_->select(chunk, model_); };
    transcript_ = new LinkedTranscriptView(model_, transcriptHost(*presentation_, model_), std::move(options), this);
    connect(presentation_, &LessonPresentation::revealChanged, transcript_, &LinkedTranscriptView::revealChanged);
    connect(&presentation_->library(), &LibraryStore::vocabChanged, transcript_, &LinkedTranscriptView::vocabularyChanged);
    body_->addWidget(transcript_);
    // The new view knows no active sentence yet, so it is told at once instead of at the next
    // playback or reveal change.
    refreshTranscript();
}

// The model's current sentence wins; the revealed one counts only when there is none. With
// neither, nullopt is passed on, which replaces the previous active sentence.
void SubtitleWindow::refreshTranscript() {
    if (!transcript_) return;
    std::optional<QUuid> active = model_.currentChunkID();
    if (!active && presentation_->reveal()) active = presentation_->reveal()->chunkID;
    transcript_->setActiveChunkID(active);
}

// The grip is in no layout, so it is placed by hand: in a window of 380 by 760, a 16 by 16 grip
// goes to (364, 744). Raising it keeps the transcript from covering it. The resize call in the
// constructor does not reach this code before grip_ is set, because Qt holds back resize events
// until a hidden widget is shown.
void SubtitleWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    grip_->resize(grip_->sizeHint());
    grip_->move(width() - grip_->width(), height() - grip_->height());
    grip_->raise();
}

void SubtitleWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Source mode replaces the pixels, alpha included, instead of blending over them, so the
    // window keeps an opacity of 230 out of 255 however often it is repainted.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), QColor(0, 0, 0, 230));
}

void SubtitleWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // The window system moves the window where it can; otherwise the window follows the pointer.
    if (windowHandle() && windowHandle()->startSystemMove()) return;
    // The distance from the window's corner to the pointer. With the pointer at (500, 300) and the
    // window at (420, 250) it is (80, 50); moving the pointer to (510, 300) then puts the window
    // at (430, 250).
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void SubtitleWindow::mouseMoveEvent(QMouseEvent* event) {
    // Without an offset the system is moving the window, or no drag has begun, and the window must
    // not be moved from here.
    if (dragOffset_ && (event->buttons() & Qt::LeftButton)) move(event->globalPosition().toPoint() - *dragOffset_);
    QWidget::mouseMoveEvent(event);
}

void SubtitleWindow::mouseReleaseEvent(QMouseEvent* event) {
    dragOffset_.reset();
    QWidget::mouseReleaseEvent(event);
}

} // namespace pelmor
