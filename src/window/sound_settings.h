#pragma once
// Opens the desktop's sound settings that the audio banner links to: its input page for the
// microphone, its output page for the computer's own sound. The banner's addresses name the page
// ("pelmor-settings:sound-input", "pelmor-settings:sound-output"); any other address goes to the
// desktop's handler of it.
#include <QStringList>
#include <QUrl>

#include <vector>

namespace pelmor {

// The programs tried, in order, for a settings page: each a program name and its arguments.
std::vector<QStringList> soundSettingsCommands(const QUrl& url);

// Starts the first command that can be started; false when none could (nothing happens then).
bool openSoundSettings(const QUrl& url);

} // namespace pelmor
