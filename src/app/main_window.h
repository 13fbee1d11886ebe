#pragma once
// A main lesson window. Every main window shows the one lesson of the process: its title, the status
// line and the start and end buttons. Closing the last visible main window while a lesson runs goes
// through the quit guard. Each window also serves the translator through a loop of its own.
#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>

class QLabel;
class QMenu;
class QPushButton;

namespace pelmor {

class LessonQuitGuard;
class ServedTranslation;
class ShellModels;
class Translator;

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
        // The window's working area: canvas, transcript pane and link curves.
        std::function<QWidget*(QWidget* parent)> workspace;
        // The strip under the window's content (the playback skip notice).
        std::function<QWidget*(QWidget* parent)> bottomStrip;
    };

    MainWindow(ShellModels& models, LessonQuitGuard& guard, Hooks hooks, QWidget* parent = nullptr);
    ~MainWindow() override;

    QPushButton* startButton() const { return start_; }
    QPushButton* endButton() const { return end_; }
    QLabel* statusLabel() const { return status_; }
    QPushButton* versionButton() const { return version_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh();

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
};

} // namespace pelmor
