#include "wake_watch.h"

#include <QDBusConnection>
#include <atomic>

namespace pelmor {

WakeWatch::WakeWatch(std::function<void()> onWake) : onWake_(std::move(onWake)) {
    // A connection of our own per watch: the bus address (DBUS_SYSTEM_BUS_ADDRESS) is read anew and
    // dropping the watch drops the connection.
    static std::atomic<int> counter{0};
    connectionName_ = QStringLiteral("pelmor-wake-%1").arg(counter.fetch_add(1));
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, connectionName_);
    if (!bus.isConnected()) return;
    watching_ = bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                            this, SLOT(prepareForSleep(bool)));
}

WakeWatch::~WakeWatch() { QDBusConnection::disconnectFromBus(connectionName_); }

void WakeWatch::prepareForSleep(bool starting) {
    if (!starting && onWake_) onWake_();
}

} // namespace pelmor
