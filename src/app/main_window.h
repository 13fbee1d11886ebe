#pragma once
// A main lesson window. Every main window shows the one lesson of the process. Given the lesson
// model, it has a coordinator of its own with the lesson controls, the mark strip, the status bar,
// the "听课" menu, the playback keys and the window's sheets; without one (the shell's tests) it shows
// the title, the status line and plain start and end buttons. Closing the last visible main window
// while a lesson runs goes through the quit guard. Each window also serves the translator through a
// loop of its own.
#include <QMainWindow>
#include <QPointer>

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
        // The window's working area (canvas, transcript pane and link curves) over the window's
        // coordinator; used with a lesson model.
        std::function<QWidget*(QWidget* parent, LessonPresentation& presentation)> workspace;
        // The strip under the window's content (the playback skip notice).
        std::function<QWidget*(QWidget* parent)> bottomStrip;
        // The lesson model and Whisper engine of the process (with `translator`): the window's
        // lesson controls act on them.
        LessonModel* lesson = nullptr;
        WhisperEngine* whisper = nullptr;
        std::function<void()> openSettings; // the service banner's settings link
    };

    MainWindow(ShellModels& models, LessonQuitGuard& guard, Hooks hooks, QWidget* parent = nullptr);
    ~MainWindow() override;

    QPushButton* startButton() const { return start_; }
    QPushButton* endButton() const { return end_; }
    QLabel* statusLabel() const { return status_; }
    QPushButton* versionButton() const { return version_; }

    // With a lesson model: the window's coordinator and its lesson pieces (otherwise null).
    LessonPresentation* presentation() const { return presentation_; }
    LessonControls* lessonControls() const { return controls_; }
    LessonMarkControls* markControls() const { return marks_; }
    LessonStatusBar* lessonStatusBar() const { return statusBar_; }
    LessonCommandsMenu* lessonMenu() const { return lessonMenu_; }
    // The sheet the window shows for its coordinator's `sheet`, if any.
    QWidget* shownSheet() const { return sheet_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh();
    void buildLesson(QWidget* central);
    void showSheet();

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
    LessonPresentation* presentation_ = nullptr;
    LessonControls* controls_ = nullptr;
    LessonMarkControls* marks_ = nullptr;
    QWidget* markStrip_ = nullptr;
    LessonStatusBar* statusBar_ = nullptr;
    LessonCommandsMenu* lessonMenu_ = nullptr;
    QPointer<QWidget> sheet_;
};

} // namespace pelmor
