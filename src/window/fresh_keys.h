#pragma once
// Dialogs that take only the keys pressed while they show. A key already down when a dialog appears
// was meant for what came before it: the X server repeats a held key as fresh presses, so a Return
// still held from a file chooser, a menu item or a text field would answer a question or an alert the
// moment it shows, unread.
class QDialog;

namespace pelmor {

// From the next time `dialog` shows on (open(), exec() or show()), a key held down since before it
// showed does not reach it, its repeats included; a key pressed while it shows does, as usual.
void takeOnlyFreshKeys(QDialog* dialog);

// takeOnlyFreshKeys(), then QDialog::open().
void openForFreshKeys(QDialog* dialog);

} // namespace pelmor
