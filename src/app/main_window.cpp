/*
 * Builds a lesson window in one of two layouts and passes its closing through the quit guard. With
 * a lesson model, a Whisper engine and a translator the content is a MainView; otherwise the
 * constructor makes a title, a status line and buttons, which refresh keeps in step with the shell
 * models' signals. A close the guard holds back is ignored, and the guard's callback can repeat it
 * later with closeApproved_ set.
 */
#include "app/main_window.h"

#include "app/core/app_version.h"
#include "app/quit_guard.h"
#include "app/served_translation.h"
#include "app/shell_models.h"
#include "app/windows/lesson_presentation.h"
#include "session/lesson_model.h"
#include "window/lesson_control_views.h"
#include "window/lesson_menu.h"
#include "window/lesson_status_bar.h"
#include "window/plain_text.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>

namespace pelmor {

MainWindow::MainWindow(ShellModels& models, LessonQuitGuard& guard, Hooks hooks, QWidget* parent)
    : QMainWindow(parent), models_(models), guard_(guard), hooks_(std::move(hooks)) {
    // An accepted close deletes the window, so a pointer kept past that point has to be guarded,
    // like the QPointer in closeEvent.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Quindora"));
    setMinimumSize(minimumWidth, minimumHeight);
    resize(defaultWidth, defaultHeight);

    for (QMenu* menu : hooks_.menus) menuBar()->addMenu(menu);

    // buildLesson dereferences all three pointers unchecked, so one missing is enough for the
    // plain layout.
    if (hooks_.lesson && hooks_.whisper && hooks_.translator) {
        buildLesson();
    } else {
        auto* central = new QWidget(this);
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
        connect(&models_, &ShellModels::titleChanged, this, &MainWindow::refresh);
        setCentralWidget(central);
    }

    if (hooks_.translator) translation_ = std::make_unique<ServedTranslation>(*hooks_.translator);
    // Comes after both layouts, since refresh writes to widgets that the plain branch has just
    // made.
    guard_.registerMainWindow(this);
    refresh();
}

MainWindow::~MainWindow() {
    // The menus belong to the application: they outlive this window's menu bar.
    for (QMenu* menu : hooks_.menus) menuBar()->removeAction(menu->menuAction());
}

void MainWindow::buildLesson() {
    LessonModel& model = *hooks_.lesson;
    // A copy, because it is moved into the view below while hooks_.parts stays as given. A
    // checkForUpdates already in the parts wins over the window's hook.
    MainViewParts parts = hooks_.parts;
    if (!parts.checkForUpdates) parts.checkForUpdates = hooks_.checkForUpdates;
    view_ = new MainView(model, *hooks_.translator, *hooks_.whisper, std::move(parts),
                         windowLibrary(LessonStore::root(model.settings())), this);
    setCentralWidget(view_);
    // The menu takes the view's presentation, so the view has to exist first.
    lessonMenu_ = new LessonCommandsMenu(model, view_->presentation(), this);
    menuBar()->addMenu(lessonMenu_);

    // From here the window's accessors answer with the view's own widgets. title_ stays null in
    // this layout.
    status_ = view_->statusBar()->statusMessage();
    start_ = view_->compactControls()->startButton();
    end_ = view_->compactControls()->endButton();
    version_ = view_->statusBar()->versionButton();
}

LessonControls* MainWindow::lessonControls() const { return view_ ? view_->compactControls() : nullptr; }

LessonMarkControls* MainWindow::markControls() const { return view_ ? view_->markControls() : nullptr; }

LessonStatusBar* MainWindow::lessonStatusBar() const { return view_ ? view_->statusBar() : nullptr; }

QWidget* MainWindow::shownSheet() const { return view_ ? view_->shownSheet() : nullptr; }

void MainWindow::refresh() {
    // With a MainView there is no title_ to write to, and the other widgets belong to the view.
    if (view_) return;
    const QString title = models_.title();
    title_->setText(title.isEmpty() ? QStringLiteral("未命名课程") : title);
    status_->setText(models_.status());
    const bool running = models_.running();
    start_->setEnabled(!running);
    end_->setEnabled(running);
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // A show event comes again whenever a hidden window is shown. The flag keeps firstShown to one
    // call per window, and is set before the call so that a nested show cannot repeat it.
    if (shown_) return;
    shown_ = true;
    if (hooks_.firstShown) hooks_.firstShown();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The second pass, started by the callback below: the guard has already agreed and is not
    // asked again.
    if (closeApproved_) {
        QMainWindow::closeEvent(event);
        return;
    }
    // The callback may run after this window has been deleted; `self` is null then and nothing is
    // touched.
    QPointer<MainWindow> self(this);
    const bool now = guard_.shouldClose(this, &models_, [self] {
        if (!self) return;
        // Set before close(), which leads straight back into closeEvent; without the flag the
        // guard would be asked a second time.
        self->closeApproved_ = true;
        self->close();
    });
    if (now) {
        QMainWindow::closeEvent(event);
        return;
    }
    // Ignoring the event keeps the window open, and so undeleted, until the callback closes it.
    event->ignore();
}

} // namespace pelmor
