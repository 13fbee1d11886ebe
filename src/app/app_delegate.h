#pragma once
// The application delegate as far as it applies here: it opens a main window shortly after launch
// when none came up, quits when the last window closes, and hands every termination request to the
// quit guard. It also holds the one weak reference through which the quit guard reaches the models.
// Window restoration does not exist on this platform, so nothing of an earlier run is deleted.
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>

class QAction;
class QMenu;

namespace pelmor {

class ShellModels;

class AppDelegate : public QObject {
    Q_OBJECT
public:
    // Written once by the application object right after it built the models; read by the quit
    // guard. Never keeps the models alive.
    static QPointer<ShellModels> lessonModel;

    static constexpr int mainWindowCheckMs = 600;
    static inline const QString newWindowTitle = QStringLiteral("新建窗口");

    using QObject::QObject;

    // The menus searched for the "新建窗口" command, in menu order.
    std::function<QList<QMenu*>()> mainMenu;

    // After launch: schedules the main-window check.
    void applicationDidFinishLaunching();
    // Closing the last window quits.
    static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }
    static bool applicationSupportsSecureRestorableState() { return false; }

    // When no visible window can become the main window: a diagnostic line and the "新建窗口"
    // command, exactly as if the user had chosen it.
    void mainWindowCheck();
    // A normal, titled top-level window: the subtitle panel and tool windows cannot be main.
    static bool canBecomeMain(const QWidget* window);
    // The first action titled "新建窗口" in the menus, in order.
    static QAction* findCommand(const QList<QMenu*>& menus, const QString& title);
};

} // namespace pelmor
