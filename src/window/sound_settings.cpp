#include "window/sound_settings.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>

namespace pelmor {

std::vector<QStringList> soundSettingsCommands(const QUrl& url) {
    if (url.scheme() != QLatin1String("pelmor-settings")) return {};
    const QString page = url.path();
    const bool input = page == QLatin1String("sound-input");
    if (!input && page != QLatin1String("sound-output")) return {};
    // pavucontrol opens on a tab (4: input devices, 3: output devices); the desktops' own panels
    // open on their sound page. Fixed programs and arguments only: nothing from the address is run.
    return {
        {QStringLiteral("pavucontrol"), input ? QStringLiteral("--tab=4") : QStringLiteral("--tab=3")},
        {QStringLiteral("gnome-control-center"), QStringLiteral("sound")},
        {QStringLiteral("systemsettings"), QStringLiteral("kcm_pulseaudio")},
    };
}

bool openSoundSettings(const QUrl& url) {
    const std::vector<QStringList> commands = soundSettingsCommands(url);
    if (commands.empty()) return QDesktopServices::openUrl(url);
    for (const QStringList& command : commands) {
        const QString program = QStandardPaths::findExecutable(command.front());
        if (program.isEmpty()) continue;
        if (QProcess::startDetached(program, command.mid(1))) return true;
    }
    return false;
}

} // namespace pelmor
