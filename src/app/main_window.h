#pragma once
// A main lesson window. Every main window shows the one lesson of the process. Given the lesson
// model, its content is a MainView with a coordinator of its own (banners, toolbar, workspace, focus
// view, status bar, sheets) and the window adds the "听课" menu for it; without one (the shell's
// tests) it shows the title, the status line and plain start and end buttons. Closing the last visible main window
// while a lesson runs goes through the quit guard. Each window also serves the translator through a
// loop of its own.
#include <QMainWindow>
#include <QPointer>

#include "window/main_view.h"

#include <functional>
#include <memory>

class QLabel;
class QMenu;
class QPushButton;

namespace pelmor {

class LessonCommandsMenu;
class LessonControls;
class LessonMarkControls;
class LessonModel;
class LessonPresentation;
class LessonQuitGuard;
class LessonStatusBar;
class ServedTranslation;
class ShellModels;
class Translator;
class WhisperEngine;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int defaultWidth = 1100, defaultHeight = 720;
    static constexpr int minimumWidth = 900, minimumHeight = 640;

    struct Hooks {
        QList<QMenu*> menus;                   // the application's menus, in order
        Translator* translator = nullptr;      // served by this window's own loop when set
        std::function<void()> firstShown;      // the start-up task of every main window
        std::function<void()> checkForUpdates; // the version button in the status bar
        // The lesson model and Whisper engine of the process (with `translator`): the window's
        // content shows them, with the pieces the application gives it.
        LessonModel* lesson = nullptr;
        WhisperEngine* whisper = nullptr;
        MainViewParts parts;
    };

    MainWindow(ShellModels& models, LessonQuitGuard& guard, Hooks hooks, QWidget* parent = nullptr);
    ~MainWindow() override;

    QPushButton* startButton() const { return start_; }
    QPushButton* endButton() const { return end_; }
    QLabel* statusLabel() const { return status_; }
    QPushButton* versionButton() const { return version_; }

    // With a lesson model: the window's content, its coordinator and its lesson pieces (otherwise null).
    MainView* mainView() const { return view_; }
    LessonPresentation* presentation() const { return view_ ? &view_->presentation() : nullptr; }
    LessonControls* lessonControls() const;
    LessonMarkControls* markControls() const;
    LessonStatusBar* lessonStatusBar() const;
    LessonCommandsMenu* lessonMenu() const { return lessonMenu_; }
    // The sheet the window shows for its coordinator's `sheet`, if any.
    QWidget* shownSheet() const;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh();
    void buildLesson();

    ShellModels& models_;
    LessonQuitGuard& guard_;
    Hooks hooks_;
    std::unique_ptr<ServedTranslation> translation_;
    bool shown_ = false;
    bool closeApproved_ = false;
    QLabel* title_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* end_ = nullptr;
    QPushButton* version_ = nullptr;
    MainView* view_ = nullptr;
    LessonCommandsMenu* lessonMenu_ = nullptr;
};

} // namespace pelmor
