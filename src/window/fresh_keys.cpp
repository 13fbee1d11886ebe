#include "window/fresh_keys.h"

#include <QDialog>
#include <QHash>
#include <QKeyEvent>
#include <QSet>
#include <QWindow>

namespace pelmor {

namespace {

// Sits on the dialog's window, where every key the platform delivers arrives before the widget with
// the focus gets it. A key counts once it was pressed afresh there; the presses of a key held down
// from before are repeats: flagged so, or (where the flag is missed, the release of a repeat being
// read before its press arrived) pressed at the very time of its last release, as the X server
// repeats a key.
class FreshKeys : public QObject {
public:
    explicit FreshKeys(QDialog* dialog) : QObject(dialog), dialog_(dialog) { dialog->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == dialog_) {
            // The window exists once the dialog shows, and no key reaches it before the next turn of
            // the event loop. Each showing starts afresh.
            if (event->type() == QEvent::Show && !event->spontaneous()) {
                fresh_.clear();
                released_.clear();
                if (QWindow* window = dialog_->windowHandle()) window->installEventFilter(this);
            }
            return false;
        }
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
        const auto* key = static_cast<const QKeyEvent*>(event);
        const int id = key->nativeScanCode() ? int(key->nativeScanCode()) : key->key();
        if (event->type() == QEvent::KeyRelease) {
            released_.insert(id, key->timestamp());
        } else if (!key->isAutoRepeat() && released_.value(id, ~quint64(0)) != key->timestamp()) {
            fresh_.insert(id);
        }
        return !fresh_.contains(id);
    }

private:
    QDialog* dialog_;
    QSet<int> fresh_;
    QHash<int, quint64> released_; // the time of each key's last release
};

} // namespace

void takeOnlyFreshKeys(QDialog* dialog) { new FreshKeys(dialog); }

void openForFreshKeys(QDialog* dialog) {
    takeOnlyFreshKeys(dialog);
    dialog->open();
}

} // namespace pelmor
