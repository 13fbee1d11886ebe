#pragma once
// The application object and the only start-up path. It owns the three long-lived models of the
// process (one Translator, one WhisperEngine, one LessonModel), reads the command line once, owns a
// translation serving loop and the unattended-run driver (so that unattended runs need no window or
// display), and makes the windows: any number of main lesson windows, one floating subtitle window
// and one settings window, all over the same models. Every way out of the program passes the quit
// guard: the quit command, the last window closing, the end of an unattended file run and the
// termination signals.
#include "app/app_delegate.h"
#include "app/core/command_line.h"
#include "app/quit_guard.h"
#include "records/settings.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <optional>

class QAction;
class QMenu;
class QWidget;

namespace pelmor {

class LessonModel;
class LessonShellModels;
class MainWindow;
class ServedTranslation;
class SignalBridge;
class Translator;
class UnattendedRun;
class WhisperEngine;

class PelmorApp : public QObject {
    Q_OBJECT
public:
    // The program: builds the application and the application object, shows the first main window
    // and runs until the program quits; returns the exit code.
    static int main(int argc, char** argv);

    // Needs the QApplication; `arguments` is the whole command line, program path first, as the
    // process got it (before Qt took its own options out).
    explicit PelmorApp(const QStringList& arguments, QObject* parent = nullptr);
    ~PelmorApp() override;

    static std::optional<FileMode> parseArgs(const QStringList& arguments) { return pelmor::parseArgs(arguments); }
    // The organisation and application name (so that the settings live in ~/.config/Pelmora/) and
    // the version; call right after creating the QApplication.
    static void nameApplication();

    // After the event loop started: the delegate's launch step and the unattended run.
    void launched();

    // "新建窗口": one more main window over the same lesson, shown.
    MainWindow* openMainWindow();
    // The single subtitle and settings windows, made on first use and shown.
    QWidget* showSubtitleWindow();
    QWidget* showSettingsWindow();
    // "检查更新…" and the version button: the one update controller, made on first use.
    void checkForUpdates();
    // Every termination request; `exitCode` is what the program returns when it quits.
    void requestTerminate(LessonQuitGuard::Origin origin, int exitCode = 0);

    const std::optional<FileMode>& fileMode() const { return fileMode_; }
    LessonModel& model() const { return *model_; }
    Translator& translator() const { return *translator_; }
    WhisperEngine& whisper() const { return *whisper_; }
    LessonShellModels& shellModels() const { return *shell_; }
    UnattendedRun& unattendedRun() const { return *run_; }
    LessonQuitGuard& quitGuard() { return guard_; }
    AppDelegate& delegate() { return delegate_; }
    Settings& settings() { return settings_; }
    const QList<QMenu*>& menus() const { return menus_; }
    QList<MainWindow*> mainWindows() const;
    QWidget* subtitleWindow() const { return subtitle_; }
    QWidget* settingsWindow() const { return settingsWindow_; }

private:
    void buildMenus();
    void terminateNow();

    AppDelegate delegate_;
    Settings settings_;
    std::unique_ptr<Translator> translator_;
    std::unique_ptr<WhisperEngine> whisper_;
    std::unique_ptr<LessonModel> model_;
    std::unique_ptr<LessonShellModels> shell_;
    std::optional<FileMode> fileMode_;
    LessonQuitGuard guard_;
    std::unique_ptr<UnattendedRun> run_;
    std::unique_ptr<ServedTranslation> translation_;
    std::unique_ptr<SignalBridge> signals_;
    QList<QMenu*> menus_;
    QList<QPointer<MainWindow>> mainWindows_;
    QPointer<QWidget> subtitle_;
    QPointer<QWidget> settingsWindow_;
    QList<QPointer<QWidget>> hiddenForQuit_; // the windows a quit hid while its saves were tried
    int exitCode_ = 0;
    bool signalled_ = false; // a termination signal came: the unattended run's exit code is the program's
    bool quitting_ = false; // the windows went; the program ends once the lesson's writes landed
};

} // namespace pelmor
