#pragma once
// Gives the keyboard back when a window of the program closes. Without a window manager nothing else
// does: the focus falls to the screen's root window and the program's keys (Ctrl+, among them) reach
// nothing until a click. When the active window is hidden, the window that was active before it (the
// one it was opened from, as a rule) becomes active again. Installed on the application for the
// filter's life.
#include <QList>
#include <QObject>
#include <QPointer>

class QWidget;

namespace pelmor {

class FocusReturn : public QObject {
public:
    explicit FocusReturn(QObject* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The windows in the order they were last active, the latest last.
    QList<QPointer<QWidget>> active_;
};

} // namespace pelmor
