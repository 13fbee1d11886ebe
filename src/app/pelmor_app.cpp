#include "app/pelmor_app.h"
#include "records/background.h"

#include "app/core/app_version.h"
#include "app/core/signal_bridge.h"
#include "app/main_window.h"
#include "app/served_translation.h"
#include "app/shell_models.h"
#include "app/unattended_run.h"
#include "app/update_controller.h"
#include "app/windows/cjk_font.h"
#include "app/windows/main_view_parts.h"
#include "app/windows/settings_view.h"
#include "app/windows/subtitle_window.h"
#include "library/word_lookup.h"
#include "recognition/libretranslate_service.h"
#include "recognition/marian_translation_service.h"
#include "recognition/translator.h"
#include "recognition/whisper_engine.h"
#include "records/diag.h"
#include "records/lesson_writer.h"
#include "session/lesson_document.h"
#include "session/lesson_model.h"
#include "window/focus_return.h"
#include "window/fresh_keys.h"
#include "window/platform_screen.h"
#include "window/popover_accessibility.h"
#include "window/display_locale.h"
#include "window/screen_fit.h"
#include "window/untitled_windows.h"
#include "window/window_style.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QTranslator>

#include <cstdio>

#ifndef PELMOR_VERSION
#define PELMOR_VERSION ""
#endif

namespace pelmor {

namespace {

// An unattended file or live run needs no display: without one, it runs on the offscreen platform
// instead of failing to start.
void chooseHeadlessPlatform(const QStringList& arguments) {
    const auto mode = parseArgs(arguments);
    if (!mode || mode->kind() == FileMode::Kind::open) return;
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
}

} // namespace

int PelmorApp::main(int argc, char** argv) {
    tuneAllocator();
    // The whole command line as the process got it: Qt takes some options of its own out of argv
    // ("-title", "--title" among them on some platforms), and the run options must see every word.
    QStringList arguments;
    QList<QByteArray> raw;
    for (int i = 0; i < argc; ++i) {
        raw << QByteArray(argv[i]);
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    if (wantsHelp(arguments)) {
        const QByteArray text = usage().toUtf8();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        std::fflush(stdout);
        return 0;
    }
    // Qt's paths are text: a path that is not UTF-8 would turn into another one, which could be
    // created or written. It is refused before anything starts.
    if (const auto path = unusablePath(raw)) {
        diag("app", QStringLiteral("路径的名字不是 UTF-8 编码，无法按原样使用，没有打开也没有创建任何文件夹：") + *path);
        return 2;
    }
    chooseHeadlessPlatform(arguments);
    useChineseDatesUnderTheCLocale();

    QApplication application(argc, argv);
    nameApplication();
    // Chinese labels in a Chinese family of their own, not in whatever fallback the desktop picks.
    CjkFont::ensure();
    // Only the quit guard decides when the program ends.
    QApplication::setQuitOnLastWindowClosed(false);
    int code = 0;
    {
        PelmorApp app(arguments);
        app.openMainWindow();
        QTimer::singleShot(0, &app, &PelmorApp::launched);
        code = QApplication::exec();
    }
    return code;
}

void PelmorApp::nameApplication() {
    QCoreApplication::setOrganizationName(QStringLiteral("Pelmora"));
    QCoreApplication::setApplicationName(QStringLiteral("Pelmora"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PELMOR_VERSION));
}

PelmorApp::PelmorApp(const QStringList& arguments, QObject* parent)
    : QObject(parent), guard_([] { return AppDelegate::lessonModel.data(); }) {
    tuneAllocator(); // again for a process that made its application object itself
    // "-key value" launch arguments override the user settings for this run, everywhere in the
    // process, and are never stored.
    Settings::setProcessLaunchArguments(arguments);
    // Every window, sheet and settings window of the program opens inside its screen, and gives the
    // keyboard back to the window it was opened from when it closes.
    new ScreenFit(this);
    new UntitledWindows(this);
    new FocusReturn(this);
    listPopoversInAccessibility();
    // Qt's own dialogs (the file chooser, message boxes) speak the interface's language too.
    auto* qtTexts = new QTranslator(this);
    if (qtTexts->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qtTexts);
    else
        diag("app", QStringLiteral("没有 Qt 自带对话框的中文翻译（qtbase_zh_CN.qm，Debian 的 qt6-translations-l10n），它们的按钮是英文"));
    // Placeholders (the search fields' hints) read like the other secondary texts, and selected rows
    // and text read on their selection colour.
    QApplication::setPalette(WindowStyle::withReadableSelection(WindowStyle::withReadablePlaceholders(QApplication::palette())));

    translator_ = std::make_unique<Translator>(makeDefaultTranslationService());
    whisper_ = std::make_unique<WhisperEngine>();
    model_ = std::make_unique<LessonModel>(translator_.get(), whisper_.get(), settings_);
    shell_ = std::make_unique<LessonShellModels>(*model_, *translator_, *whisper_);
    AppDelegate::lessonModel = shell_.get();

    const CommandLine::ModelOptions options = CommandLine::modelOptions(arguments);
    model_->engineOverride = options.engineOverride;
    model_->filePauseAt = options.filePauseAt;
    model_->filePauseFor = options.filePauseFor;

    fileMode_ = parseArgs(arguments);
    // The model is got ready at launch, unless the unattended run is refused: a refused run starts nothing
    // (no download).
    if (!fileMode_ || !shell_->refusal(*fileMode_)) shell_->prepareWhisper();
    if (!fileMode_) {
        AppUpdater::shared();
        // The word lookup's index is built once per dictionary version, in the background, not at the first click.
        WordLookup::prepareDictionary();
    }

    translation_ = std::make_unique<ServedTranslation>(*translator_);
    run_ = std::make_unique<UnattendedRun>(fileMode_, *shell_, [this](int code) {
        requestTerminate(LessonQuitGuard::Origin::run, code);
    });

    guard_.proceed = [this] { terminateNow(); };
    guard_.terminateAgain = [this] { requestTerminate(LessonQuitGuard::Origin::user, exitCode_); };
    guard_.hideWindows = [this] {
        hiddenForQuit_.clear();
        QList<QWidget*> windows{subtitle_.data(), settingsWindow_.data()};
        for (const QPointer<MainWindow>& w : mainWindows_) windows << w.data();
        for (QWidget* w : windows)
            if (w && w->isVisible()) {
                hiddenForQuit_ << w;
                w->hide();
            }
    };
    guard_.showWindows = [this] {
        for (const QPointer<QWidget>& w : std::as_const(hiddenForQuit_))
            if (w) w->show();
        hiddenForQuit_.clear();
    };
    signals_ = std::make_unique<SignalBridge>();
    connect(signals_.get(), &SignalBridge::received, this, [this](int signal) {
        diag("app", QStringLiteral("收到 ") + SignalBridge::name(signal));
        // An unattended run stopped before its lesson began, or before its file's end, says so and fails.
        signalled_ = true;
        requestTerminate(LessonQuitGuard::Origin::system, run_->stopBySignal(signal));
    });
    connect(qApp, &QGuiApplication::lastWindowClosed, this, [this] {
        if (AppDelegate::applicationShouldTerminateAfterLastWindowClosed())
            requestTerminate(LessonQuitGuard::Origin::user, exitCode_);
    });

    buildMenus();
    delegate_.mainMenu = [this] { return menus_; };
}

PelmorApp::~PelmorApp() {
    // The windows use the menus and the models: they go first.
    for (const QPointer<MainWindow>& w : mainWindows_) delete w.data();
    delete subtitle_.data();
    delete settingsWindow_.data();
    qDeleteAll(menus_);
    menus_.clear();
    run_.reset();
    AppDelegate::lessonModel = nullptr;
    translation_.reset();
    shell_.reset();
    model_.reset();
    // The settings changed in this run are on the disk before the program goes on or ends.
    Settings::awaitSaves();
}

void PelmorApp::launched() {
    delegate_.applicationDidFinishLaunching();
    run_->startIfNeeded();
}

void PelmorApp::buildMenus() {
    auto* appMenu = new QMenu(QStringLiteral("Quindora"));
    QAction* about = appMenu->addAction(QStringLiteral("关于 Quindora"));
    connect(about, &QAction::triggered, this, [] {
        // Qt's about box, save that the Return which chose the item, while still held, does not close it.
        auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("关于 Quindora"),
                                    QStringLiteral("Quindora ") + AppVersion::text(), QMessageBox::Ok,
                                    QApplication::activeWindow());
        box->setAttribute(Qt::WA_DeleteOnClose);
        const QIcon icon = box->windowIcon();
        box->setIconPixmap(icon.pixmap(icon.actualSize(QSize(64, 64))));
        takeOnlyFreshKeys(box);
        box->exec();
    });
    // Right after the application-information item.
    QAction* updates = appMenu->addAction(QStringLiteral("检查更新…"));
    connect(updates, &QAction::triggered, this, &PelmorApp::checkForUpdates);
    appMenu->addSeparator();
    QAction* settings = appMenu->addAction(QStringLiteral("设置…"));
    settings->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
    connect(settings, &QAction::triggered, this, &PelmorApp::showSettingsWindow);
    appMenu->addSeparator();
    QAction* quit = appMenu->addAction(QStringLiteral("退出 Quindora"));
    // The platform's quit keys; a desktop whose scheme has none (Windows-like, offscreen) gets Ctrl+Q.
    QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
    if (quitKeys.isEmpty()) quitKeys << QKeySequence(QStringLiteral("Ctrl+Q"));
    quit->setShortcuts(quitKeys);
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, this, [this] { requestTerminate(LessonQuitGuard::Origin::user); });

    auto* fileMenu = new QMenu(QStringLiteral("文件"));
    QAction* newWindow = fileMenu->addAction(AppDelegate::newWindowTitle);
    newWindow->setShortcut(QKeySequence(QStringLiteral("Ctrl+N")));
    connect(newWindow, &QAction::triggered, this, &PelmorApp::openMainWindow);
    QAction* closeWindow = fileMenu->addAction(QStringLiteral("关闭窗口"));
    closeWindow->setShortcut(QKeySequence::Close);
    connect(closeWindow, &QAction::triggered, this, [] {
        if (QWidget* w = QApplication::activeWindow()) w->close();
    });

    auto* windowMenu = new QMenu(QStringLiteral("窗口"));
    QAction* subtitles = windowMenu->addAction(QStringLiteral("字幕"));
    connect(subtitles, &QAction::triggered, this, &PelmorApp::showSubtitleWindow);

    menus_ = {appMenu, fileMenu, windowMenu};
}

MainWindow* PelmorApp::openMainWindow() {
    MainWindow::Hooks hooks;
    hooks.menus = menus_;
    hooks.translator = translator_.get();
    hooks.firstShown = [this] { run_->startIfNeeded(); };
    hooks.checkForUpdates = [this] { checkForUpdates(); };
    hooks.lesson = model_.get();
    hooks.whisper = whisper_.get();
    hooks.parts = mainViewParts(*model_, {[this] { showSubtitleWindow(); }, [this] { showSettingsWindow(); },
                                          [this] { checkForUpdates(); }});
    auto* window = new MainWindow(*shell_, guard_, std::move(hooks));
    mainWindows_.removeAll(nullptr);
    mainWindows_.append(window);
    // An unattended run on a platform without a screen shows its window to nobody: it is shown (the
    // run starts from that), but painting it would only cost memory and time.
    if (fileMode_ && fileMode_->kind() != FileMode::Kind::open && !platformHasScreen()) window->setUpdatesEnabled(false);
    window->show();
    return window;
}

QList<MainWindow*> PelmorApp::mainWindows() const {
    QList<MainWindow*> out;
    for (const QPointer<MainWindow>& w : mainWindows_)
        if (w) out << w.data();
    return out;
}

QWidget* PelmorApp::showSubtitleWindow() {
    if (!subtitle_) subtitle_ = new SubtitleWindow(*model_);
    subtitle_->show();
    subtitle_->raise();
    // It takes the keys, as a window opened from the menu does: Escape closes it at once.
    subtitle_->activateWindow();
    return subtitle_;
}

QWidget* PelmorApp::showSettingsWindow() {
    if (!settingsWindow_) {
        settingsWindow_ = new SettingsView(*model_, *translator_, *whisper_);
        settingsWindow_->setWindowFlag(Qt::Window);
    }
    if (!settingsWindow_->isVisible()) {
        // Over the main window it was asked from (the active one, else the first shown).
        const QWidget* over = nullptr;
        for (const QPointer<MainWindow>& w : mainWindows_)
            if (w && w->isVisible() && (!over || w == QApplication::activeWindow())) over = w;
        centreOver(settingsWindow_, over);
    }
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->activateWindow();
    return settingsWindow_;
}

void PelmorApp::checkForUpdates() { AppUpdater::shared().checkForUpdates(); }

void PelmorApp::requestTerminate(LessonQuitGuard::Origin origin, int exitCode) {
    exitCode_ = exitCode;
    switch (guard_.shouldTerminate(origin)) {
    case LessonQuitGuard::Reply::now:
        terminateNow();
        break;
    case LessonQuitGuard::Reply::cancel:
    case LessonQuitGuard::Reply::later:
        break;
    }
}

void PelmorApp::terminateNow() {
    if (quitting_) return;
    // A canvas change of the last half second goes to the lesson writer with the others.
    model_->flushCanvasSave();
    quitting_ = true;
    // The program ends through the writer even when it is idle, so that what already waits on its writes
    // runs first: a file run's report is posted by the writer just before a signal's quit comes. While it
    // still writes, the windows go at once and the event loop runs on until it is done, without the main
    // thread ever waiting for a write.
    if (!LessonWriter::shared().idle()) {
        for (const QPointer<MainWindow>& w : mainWindows_)
            if (w) w->hide();
        for (QWidget* w : {subtitle_.data(), settingsWindow_.data()})
            if (w) w->hide();
    }
    // After a signal the run's own code stands: its report, which counts what reached the disk, is
    // made just before.
    model_->document().cards().whenWritesLand(this, [this] { QCoreApplication::exit(signalled_ ? run_->exitCode() : exitCode_); });
}

} // namespace pelmor
