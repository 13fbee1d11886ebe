/*
 * Turns Space and the left and right arrows into playback commands wherever the focus is in the
 * window, through an event filter on the application. The filter is installed while the view has a
 * parent. For a key press it collects the circumstances into a plain State, lets decide() choose
 * from that alone, and then either runs the command and swallows the key or passes it on
 * untouched. Commands that throw end up as a status message on the model.
 */
#include "window/playback_keys.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace pelmor {

namespace PlaybackKeys {

Action decide(const State& s) {
    // One failed condition is enough to leave the key to the focused widget.
    if (!s.belongsToWindow || !s.windowIsActive || s.sheetOpen || !s.modelExists || s.modifierHeld ||
        s.focusTakesKeys || !s.canPlayContinuous)
        return Action::passOn;
    switch (s.key) {
    case Key::space:
        return s.isPlaying ? Action::togglePause : Action::playFromStart;
    case Key::left:
        // Arrows act during playback alone; otherwise they keep their usual meaning, whereas Space
        // can also start playing.
        return s.isPlaying ? Action::skipBack : Action::passOn;
    case Key::right:
        return s.isPlaying ? Action::skipForward : Action::passOn;
    case Key::other:
        break;
    }
    return Action::passOn;
}

bool focusTakesKeys(const QWidget* focus) {
    if (!focus) return false;
    if (auto* line = qobject_cast<const QLineEdit*>(focus)) return !line->isReadOnly();
    if (auto* spin = qobject_cast<const QAbstractSpinBox*>(focus)) return !spin->isReadOnly();
    // A read-only text view still keeps the keys if its text can be selected, unlike a read-only
    // QLineEdit above.
    constexpr auto selectable = Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::TextEditable;
    if (auto* text = qobject_cast<const QTextEdit*>(focus))
        return !text->isReadOnly() || (text->textInteractionFlags() & selectable);
    if (auto* text = qobject_cast<const QPlainTextEdit*>(focus))
        return !text->isReadOnly() || (text->textInteractionFlags() & selectable);
    // Sliders and combo boxes use the arrows to change their value.
    return qobject_cast<const QAbstractSlider*>(focus) || qobject_cast<const QComboBox*>(focus);
}

} // namespace PlaybackKeys

PlaybackKeyView::PlaybackKeyView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(0, 0);
    // A parent given here has to be handled here: during the base constructor, calls do not reach
    // this class's event().
    if (parent) attach();
}

PlaybackKeyView::~PlaybackKeyView() {
    detach();
}

void PlaybackKeyView::setModel(PlaybackEntries* model, QObject* lifetime) {
    model_ = model;
    lifetime_ = lifetime;
    // Remembers that a lifetime object was given, so that model() can tell one that has gone (no
    // model any more) from none given (the pointer is used as it is).
    hasLifetime_ = lifetime != nullptr;
}

PlaybackEntries* PlaybackKeyView::model() const {
    if (hasLifetime_ && !lifetime_) return nullptr;
    return model_;
}

void PlaybackKeyView::attach() {
    // `monitor_` pairs each installation with one removal, so repeated calls do nothing.
    if (monitor_ || !qApp) return;
    qApp->installEventFilter(this);
    monitor_ = true;
}

void PlaybackKeyView::detach() {
    if (!monitor_) return;
    // The application object may already be gone when the view is destroyed.
    if (qApp) qApp->removeEventFilter(this);
    monitor_ = false;
}

bool PlaybackKeyView::event(QEvent* event) {
    if (event->type() == QEvent::ParentChange) {
        detach();
        if (parentWidget()) attach();
    }
    return QWidget::event(event);
}

bool PlaybackKeyView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    auto* target = qobject_cast<QWidget*>(watched);
    if (!target) return false; // the window-level delivery; the widget one follows
    const auto* key = static_cast<QKeyEvent*>(event);
    // Without a parent, window() would return this view itself, so no window is taken instead.
    QWidget* win = parentWidget() ? window() : nullptr;
    PlaybackEntries* m = model();

    PlaybackKeys::State s;
    s.belongsToWindow = win && target->window() == win;
    s.windowIsActive = win && win->isActiveWindow();
    s.sheetOpen = QApplication::activeModalWidget() != nullptr;
    s.modelExists = m != nullptr;
    // The keypad modifier is left out on purpose of the test: arrows that carry it still count.
    s.modifierHeld = key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    s.focusTakesKeys = win && PlaybackKeys::focusTakesKeys(win->focusWidget());
    s.canPlayContinuous = m && m->canPlayContinuous();
    s.isPlaying = m && m->playback().isPlaying();
    s.key = key->key() == Qt::Key_Space ? PlaybackKeys::Key::space
            : key->key() == Qt::Key_Left ? PlaybackKeys::Key::left
            : key->key() == Qt::Key_Right ? PlaybackKeys::Key::right
                                          : PlaybackKeys::Key::other;

    const auto action = PlaybackKeys::decide(s);
    // `m` is not null in the cases that use it, because decide() passes the key on without a
    // model.
    try {
        switch (action) {
        case PlaybackKeys::Action::passOn:
            return false;
        case PlaybackKeys::Action::togglePause:
            m->playback().togglePause();
            break;
        case PlaybackKeys::Action::playFromStart:
            m->seekPlayback(0, true);
            break;
        case PlaybackKeys::Action::skipBack:
            m->skipPlayback(-5);
            break;
        case PlaybackKeys::Action::skipForward:
            m->skipPlayback(5);
            break;
        }
    } catch (const Error& e) {
        m->setStatus(e.description());
    } catch (const std::exception& e) {
        m->setStatus(QString::fromUtf8(e.what()));
    }
    // The key counts as handled even after an error, so the focused widget does not act on it as
    // well.
    return true;
}

} // namespace pelmor
