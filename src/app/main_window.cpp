#include "app/main_window.h"

#include "app/core/app_version.h"
#include "app/quit_guard.h"
#include "app/served_translation.h"
#include "app/shell_models.h"
#include "app/windows/lesson_presentation.h"
#include "app/windows/recording_consent_sheet.h"
#include "assistant/claude_gate.h"
#include "session/lesson_model.h"
#include "window/confirmation_sheets.h"
#include "window/lesson_control_views.h"
#include "window/lesson_mark_controls.h"
#include "window/lesson_menu.h"
#include "window/lesson_mini_player.h"
#include "window/lesson_status_bar.h"
#include "window/main_view_layout.h"
#include "window/playback_keys.h"
#include "window/plain_text.h"

#include <QCloseEvent>
#include <QFrame>
#include <QTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>

namespace pelmor {

MainWindow::MainWindow(ShellModels& models, LessonQuitGuard& guard, Hooks hooks, QWidget* parent)
    : QMainWindow(parent), models_(models), guard_(guard), hooks_(std::move(hooks)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Quindora"));
    setMinimumSize(minimumWidth, minimumHeight);
    resize(defaultWidth, defaultHeight);

    for (QMenu* menu : hooks_.menus) menuBar()->addMenu(menu);

    auto* central = new QWidget(this);
    if (hooks_.lesson && hooks_.whisper && hooks_.translator) {
        buildLesson(central);
    } else {
        auto* column = new QVBoxLayout(central);
        // The title is the user's, the status quotes card titles and errors: plain text.
        title_ = plainLabel(QString(), central);
        title_->setObjectName(QStringLiteral("lesson-title"));
        QFont big = title_->font();
        big.setPointSizeF(big.pointSizeF() * 1.6);
        big.setBold(true);
        title_->setFont(big);
        status_ = plainLabel(QString(), central);
        status_->setObjectName(QStringLiteral("lesson-status"));
        status_->setWordWrap(true);
        status_->setTextInteractionFlags(Qt::TextSelectableByMouse);

        auto* buttons = new QHBoxLayout;
        start_ = new QPushButton(QStringLiteral("开始听课"), central);
        start_->setObjectName(QStringLiteral("lesson-start"));
        end_ = new QPushButton(QStringLiteral("结束听课"), central);
        end_->setObjectName(QStringLiteral("lesson-end"));
        buttons->addWidget(start_);
        buttons->addWidget(end_);
        buttons->addStretch(1);

        column->addWidget(title_);
        column->addWidget(status_);
        column->addLayout(buttons);
        column->addStretch(1);
        if (hooks_.bottomStrip) column->addWidget(hooks_.bottomStrip(central), 0, Qt::AlignHCenter);

        version_ = new QPushButton(AppVersion::text(), this);
        version_->setObjectName(QStringLiteral("app-version"));
        version_->setFlat(true);
        version_->setToolTip(QStringLiteral("当前版本，点一下检查更新"));
        version_->setForegroundRole(QPalette::PlaceholderText);
        statusBar()->addPermanentWidget(version_);

        connect(start_, &QPushButton::clicked, this, [this] { models_.startMicrophone(false, {}); });
        connect(end_, &QPushButton::clicked, this, [this] { models_.finishSession({}); });
        connect(version_, &QPushButton::clicked, this, [this] {
            if (hooks_.checkForUpdates) hooks_.checkForUpdates();
        });
        connect(&models_, &ShellModels::runningChanged, this, &MainWindow::refresh);
        connect(&models_, &ShellModels::statusChanged, this, &MainWindow::refresh);
    }
    setCentralWidget(central);
    connect(&models_, &ShellModels::titleChanged, this, &MainWindow::refresh);

    if (hooks_.translator) translation_ = std::make_unique<ServedTranslation>(*hooks_.translator);
    guard_.registerMainWindow(this);
    refresh();
}

MainWindow::~MainWindow() {
    // The menus belong to the application: they outlive this window's menu bar.
    for (QMenu* menu : hooks_.menus) menuBar()->removeAction(menu->menuAction());
}

void MainWindow::buildLesson(QWidget* central) {
    LessonModel& model = *hooks_.lesson;
    presentation_ = new LessonPresentation(windowLibrary(LessonStore::root(model.settings())), this);
    lessonMenu_ = new LessonCommandsMenu(model, *presentation_, this);
    menuBar()->addMenu(lessonMenu_);

    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto divider = [central] {
        auto* line = new QFrame(central);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        return line;
    };
    column->addWidget(new ClaudeWarningBanner(ClaudeServiceStatus::shared(), hooks_.openSettings, central));

    auto* toolbar = new QWidget(central);
    toolbar->setObjectName(QStringLiteral("lesson-toolbar"));
    toolbar->setFixedHeight(44);
    auto* toolbarRow = new QHBoxLayout(toolbar);
    toolbarRow->setContentsMargins(10, 0, 10, 0);
    toolbarRow->setSpacing(8);
    controls_ = new CompactLessonControls(model, *presentation_, toolbar);
    toolbarRow->addWidget(controls_);
    toolbarRow->addStretch(1);
    column->addWidget(toolbar);
    column->addWidget(divider());

    markStrip_ = new QWidget(central);
    markStrip_->setObjectName(QStringLiteral("mark-strip"));
    markStrip_->setFixedHeight(32);
    auto* stripRow = new QHBoxLayout(markStrip_);
    stripRow->setContentsMargins(12, 0, 12, 0);
    marks_ = new LessonMarkControls(model, false, true, markStrip_);
    stripRow->addWidget(marks_);
    stripRow->addStretch(1);
    column->addWidget(markStrip_);

    // Without a workspace, the lesson's title takes its place.
    title_ = plainLabel(QString(), central);
    title_->setObjectName(QStringLiteral("lesson-title"));
    title_->setAlignment(Qt::AlignCenter);
    QFont big = title_->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setBold(true);
    title_->setFont(big);
    if (hooks_.workspace) {
        title_->hide();
        column->addWidget(title_);
        column->addWidget(hooks_.workspace(central, *presentation_), 1);
    } else {
        column->addWidget(title_, 1);
    }
    if (hooks_.bottomStrip) column->addWidget(hooks_.bottomStrip(central), 0, Qt::AlignHCenter);
    column->addWidget(divider());
    statusBar_ = new LessonStatusBar(model, *presentation_, *hooks_.translator, *hooks_.whisper,
                                     hooks_.checkForUpdates, central);
    column->addWidget(statusBar_);
    column->addWidget(new LessonMiniPlayer(model, model.playback(), central));

    // Space and the arrow keys play the lesson while this window is the active one.
    auto* keys = new PlaybackKeyView(central);
    keys->setModel(&model, &model);

    status_ = statusBar_->statusMessage();
    start_ = controls_->startButton();
    end_ = controls_->endButton();
    version_ = statusBar_->versionButton();

    connect(&model, &LessonModel::sessionStateChanged, this, &MainWindow::refresh);
    connect(presentation_, &LessonPresentation::sheetChanged, this, &MainWindow::showSheet);
    // Another lesson: requests and sheets of the previous one go.
    connect(&model, &LessonModel::storeChanged, presentation_, [this, &model] { presentation_->lessonChanged(model); });
}

void MainWindow::showSheet() {
    LessonModel& model = *hooks_.lesson;
    const std::optional<LessonPresentation::Sheet> wanted = presentation_->sheet();
    if (sheet_) {
        sheet_->hide();
        sheet_->deleteLater();
        sheet_ = nullptr;
    }
    if (!wanted) return;
    QPointer<LessonPresentation> presentation(presentation_);
    auto cancel = [presentation] {
        if (presentation) presentation->dismissSheet();
    };
    auto systemAudio = [&model] { return WindowSettings::useSystemAudio(model.settings()); };
    switch (*wanted) {
    case LessonPresentation::Sheet::consent:
        sheet_ = new RecordingConsentSheet(
            [presentation, &model, systemAudio](bool save) {
                if (presentation) presentation->acceptConsent(save, model, systemAudio());
            },
            cancel, this);
        break;
    case LessonPresentation::Sheet::continuation:
        sheet_ = new ContinuationSheet(
            presentation_->continuationLabel(),
            [presentation, &model, systemAudio] {
                if (presentation) presentation->confirmContinuation(model, systemAudio());
            },
            cancel, this);
        break;
    case LessonPresentation::Sheet::bulkOrganize:
        sheet_ = new BulkOrganizeSheet(
            (long long)presentation_->confirmedCardIDs().size(), !model.apiKey().isEmpty(),
            [presentation, &model] {
                if (presentation) presentation->confirmBulkOrganize(model);
            },
            cancel, this);
        break;
    case LessonPresentation::Sheet::vocabulary:
    case LessonPresentation::Sheet::quiz:
    case LessonPresentation::Sheet::reminder:
        // Not hosted by this window yet: let the request go so that it never blocks another sheet.
        QTimer::singleShot(0, presentation_, cancel);
        return;
    }
    sheet_->show();
}

void MainWindow::refresh() {
    const QString title = models_.title();
    title_->setText(title.isEmpty() ? QStringLiteral("未命名课程") : title);
    if (presentation_) {
        markStrip_->setVisible(MainViewLayout::showsMarkStrip(hooks_.lesson->sessionState()));
        return;
    }
    status_->setText(models_.status());
    const bool running = models_.running();
    start_->setEnabled(!running);
    end_->setEnabled(running);
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (shown_) return;
    shown_ = true;
    if (hooks_.firstShown) hooks_.firstShown();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (closeApproved_) {
        QMainWindow::closeEvent(event);
        return;
    }
    QPointer<MainWindow> self(this);
    const bool now = guard_.shouldClose(this, &models_, [self] {
        if (!self) return;
        self->closeApproved_ = true;
        self->close();
    });
    if (now) {
        QMainWindow::closeEvent(event);
        return;
    }
    event->ignore();
}

} // namespace pelmor
