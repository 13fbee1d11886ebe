#pragma once
// Reports the computer waking from sleep: logind's PrepareForSleep(false) on the system bus.
// Silently does nothing when there is no system bus or no logind.
#include <QObject>
#include <QString>
#include <functional>

namespace pelmor {

class WakeWatch : public QObject {
    Q_OBJECT
public:
    // Lives on the thread that makes it (the main thread); `onWake` runs there.
    explicit WakeWatch(std::function<void()> onWake);
    ~WakeWatch() override;

    // Whether the signal is being watched (a system bus was reached).
    bool isWatching() const { return watching_; }

private Q_SLOTS:
    void prepareForSleep(bool starting);

private:
    std::function<void()> onWake_;
    QString connectionName_;
    bool watching_ = false;
};

} // namespace pelmor
