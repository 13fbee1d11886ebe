#pragma once
// The playback keys of a main window: space toggles or starts playback, ← and → skip 5 s. An
// invisible view in the window watches the application's key presses while it is in the window,
// and takes a key only when the window is the active one, no sheet is open, no modifier is held,
// no text input, slider or pop-up has the focus, and the lesson can play continuously.
#include "audio/playback_entries.h"

#include <QPointer>
#include <QWidget>

namespace pelmor {

namespace PlaybackKeys {

enum class Key { space, left, right, other };
enum class Action { passOn, togglePause, playFromStart, skipBack, skipForward };

struct State {
    bool belongsToWindow = false; // the event is for a widget of the view's window
    bool windowIsActive = false;
    bool sheetOpen = false;
    bool modelExists = false;
    bool modifierHeld = false; // Shift, Ctrl, Alt or Meta
    bool focusTakesKeys = false; // an editable or selectable text, a slider or a pop-up has the focus
    bool canPlayContinuous = false;
    bool isPlaying = false;
    Key key = Key::other;
};

// What to do with a key press; every action but passOn consumes the event.
Action decide(const State& state);

// Whether the focused widget uses these keys itself.
bool focusTakesKeys(const QWidget* focus);

} // namespace PlaybackKeys

class PlaybackKeyView : public QWidget {
    Q_OBJECT
public:
    explicit PlaybackKeyView(QWidget* parent = nullptr);
    ~PlaybackKeyView() override;

    // The lesson controller; when `lifetime` is given, the keys stop acting once it is destroyed.
    void setModel(PlaybackEntries* model, QObject* lifetime = nullptr);
    // Stops watching key presses.
    void detach();
    bool isWatching() const { return monitor_; }

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void attach();
    PlaybackEntries* model() const;

    PlaybackEntries* model_ = nullptr;
    QPointer<QObject> lifetime_;
    bool hasLifetime_ = false;
    bool monitor_ = false;
};

} // namespace pelmor
