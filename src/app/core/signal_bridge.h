#pragma once
// Termination signals (SIGTERM, SIGINT, SIGHUP) as a Qt signal on the main thread: the handler only
// writes the signal number into a pipe, and a socket notifier on the pipe's other end emits
// `received` from the event loop, where the quit guard can end a running lesson properly.
#include <QObject>

#include <csignal>
#include <vector>

class QSocketNotifier;

namespace pelmor {

class SignalBridge : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; at most one bridge exists at a time (a second one installs nothing and
    // reports false from isActive()).
    explicit SignalBridge(const std::vector<int>& signals = {SIGTERM, SIGINT, SIGHUP}, QObject* parent = nullptr);
    // Puts the earlier handlers back.
    ~SignalBridge() override;

    bool isActive() const { return notifier_ != nullptr; }

    // "SIGTERM", "SIGINT", "SIGHUP", otherwise "signal <n>".
    static QString name(int signal);

Q_SIGNALS:
    void received(int signal);

private:
    void drain();

    struct Previous {
        int signal;
        struct sigaction action;
    };
    std::vector<Previous> previous_;
    int readFd_ = -1;
    int writeFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace pelmor
