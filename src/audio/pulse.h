#pragma once
// A small layer over libpulse: a connection on its own threaded main loop, synchronous queries,
// event subscription and record streams. Callbacks given here run on the connection's loop thread
// with the loop lock held.
#include <pulse/pulseaudio.h>

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace pelmor::pulse {

struct ServerInfo {
    QByteArray defaultSink;
    QByteArray defaultSource;
};

struct SourceInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    QByteArray name;
    pa_sample_spec spec{};
};

// The text of a libpulse error code.
QString errorText(int code);

class Connection {
public:
    // Connects to the server without spawning one; null with the error code in `error` when that fails.
    static std::unique_ptr<Connection> open(const char* clientName, int* error);
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Synchronous queries (not from the loop thread); none when the server does not answer.
    std::optional<ServerInfo> serverInfo();
    std::optional<SourceInfo> sourceInfo(const QByteArray& name);
    int lastError();

    // Subscribes to server, sink and source events. `onEvent` runs on the loop thread.
    using EventFn = std::function<void(pa_subscription_event_type_t type, std::uint32_t index)>;
    bool subscribe(pa_subscription_mask_t mask, EventFn onEvent);
    // Asks for the server information from the loop thread (inside an event callback); `done`
    // runs on the loop thread with the answer.
    void serverInfoAsync(std::function<void(std::optional<ServerInfo>)> done);

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

private:
    Connection() = default;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    EventFn onEvent_;
};

// Takes the loop lock for a scope.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// A record stream of one source. Data arrives through `onData` on the loop thread; `data` is null
// for a hole in the stream.
class RecordStream {
public:
    using DataFn = std::function<void(const void* data, size_t bytes)>;

    // Creates the stream (not yet connected). Null with the error code when it cannot be made.
    static std::unique_ptr<RecordStream> create(Connection& connection, const pa_sample_spec& spec,
                                                const QString& name,
                                                const std::vector<std::pair<QByteArray, QString>>& properties,
                                                int* error);
    ~RecordStream();

    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    // Connects to the source (null: the default source) asking for fragments of `fragmentBytes`
    // and waits until the stream runs. Returns 0 or a libpulse error code.
    int connect(const QByteArray& source, std::uint32_t fragmentBytes, DataFn onData);
    // The index of the source the stream records from (PA_INVALID_INDEX before it runs).
    std::uint32_t deviceIndex();
    // Called on the loop thread when the server moves the stream to another source or ends it.
    void setOnDeviceLost(std::function<void()> fn);

private:
    explicit RecordStream(Connection& connection) : connection_(connection) {}
    static void readCallback(pa_stream* s, size_t bytes, void* self);
    static void stateCallback(pa_stream* s, void* self);
    static void movedCallback(pa_stream* s, void* self);

    Connection& connection_;
    pa_stream* stream_ = nullptr;
    DataFn onData_;
    std::function<void()> onDeviceLost_;
    bool closing_ = false;
};

} // namespace pelmor::pulse
