/*
 * Makes libpulse's asynchronous requests look like plain calls. A blocking call takes the loop
 * lock, starts a request and sleeps on the loop, which frees the lock meanwhile; a callback on the
 * loop thread stores the answer and signals. The same lock guards the handlers that those
 * callbacks use. A blocking call made on the loop thread would wait for itself, so event handlers
 * need the asynchronous query. A connection must outlive its streams, as they lock its loop even
 * while being destroyed.
 */
#include "pulse.h"

namespace pelmor::pulse {

namespace {

void signalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

void contextStateCallback(pa_context*, void* loop) { signalLoop(static_cast<pa_threaded_mainloop*>(loop)); }

// Waits (loop lock held) until the operation is done; false when there was none.
bool await(pa_threaded_mainloop* loop, pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(op);
    // True means only that the operation ended; a cancelled or failed one shows in the caller's
    // result.
    return true;
}

// Lives on the caller's stack, which works because await() does not return while the operation can
// still call back.
struct ServerQuery {
    pa_threaded_mainloop* loop;
    std::optional<ServerInfo> info;
};

// The server's strings are valid only during the callback, so they are copied; a missing name
// stays empty.
ServerInfo toServerInfo(const pa_server_info* i) {
    ServerInfo info;
    if (i->default_sink_name) info.defaultSink = i->default_sink_name;
    if (i->default_source_name) info.defaultSource = i->default_source_name;
    return info;
}

} // namespace

QString errorText(int code) { return QString::fromUtf8(pa_strerror(code)); }

std::unique_ptr<Connection> Connection::open(const char* clientName, int* error) {
    // Owned from the start, so each early return below tears down whatever part was built.
    std::unique_ptr<Connection> c(new Connection);
    *error = 0;
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) {
        *error = PA_ERR_INTERNAL;
        return nullptr;
    }
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), clientName);
    if (!c->context_) {
        *error = PA_ERR_INTERNAL;
        return nullptr;
    }
    pa_context_set_state_callback(c->context_, contextStateCallback, c->loop_);
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        *error = pa_context_errno(c->context_);
        return nullptr;
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) {
        *error = PA_ERR_INTERNAL;
        return nullptr;
    }
    LoopLock lock(c->loop_);
    for (;;) {
        // The state is read before waiting, since changes made before the lock was taken have
        // already signalled.
        const pa_context_state_t state = pa_context_get_state(c->context_);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            *error = pa_context_errno(c->context_);
            if (*error == 0) *error = PA_ERR_CONNECTIONTERMINATED;
            return nullptr; // the destructor waits for the loop lock, released on return
        }
        pa_threaded_mainloop_wait(c->loop_);
    }
    return c;
}

Connection::~Connection() {
    if (context_) {
        if (loop_) pa_threaded_mainloop_lock(loop_);
        // Cleared first because disconnecting changes the state and would otherwise call back in
        // the middle of the teardown.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        if (loop_) pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_) {
        // Stopping joins the loop thread, which needs the lock to finish, so the lock must be
        // released by now. The context goes before the loop whose API it uses.
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
}

int Connection::lastError() {
    LoopLock lock(loop_);
    return pa_context_errno(context_);
}

std::optional<ServerInfo> Connection::serverInfo() {
    ServerQuery query{loop_, std::nullopt};
    LoopLock lock(loop_);
    auto cb = [](pa_context*, const pa_server_info* i, void* data) {
        auto* q = static_cast<ServerQuery*>(data);
        if (i) q->info = toServerInfo(i);
        signalLoop(q->loop);
    };
    if (!await(loop_, pa_context_get_server_info(context_, cb, &query))) return std::nullopt;
    return query.info;
}

std::optional<SourceInfo> Connection::sourceInfo(const QByteArray& name) {
    struct Query {
        pa_threaded_mainloop* loop;
        std::optional<SourceInfo> info;
    } query{loop_, std::nullopt};
    LoopLock lock(loop_);
    auto cb = [](pa_context*, const pa_source_info* i, int eol, void* data) {
        auto* q = static_cast<Query*>(data);
        // A match arrives with eol 0 and is followed by a call with eol above 0 and no info; a
        // failure such as an unknown name gives a negative eol. The early signal does no harm, as
        // await() checks the operation again.
        if (i && eol == 0) {
            SourceInfo info;
            info.index = i->index;
            info.name = i->name ? QByteArray(i->name) : QByteArray();
            info.spec = i->sample_spec;
            q->info = info;
        }
        signalLoop(q->loop);
    };
    if (!await(loop_, pa_context_get_source_info_by_name(context_, name.constData(), cb, &query)))
        return std::nullopt;
    return query.info;
}

bool Connection::subscribe(pa_subscription_mask_t mask, EventFn onEvent) {
    LoopLock lock(loop_);
    // Stored before the request goes out, so the first event already finds its handler.
    onEvent_ = std::move(onEvent);
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t type, uint32_t index, void* self) {
            auto* c = static_cast<Connection*>(self);
            if (c->onEvent_) c->onEvent_(type, index);
        },
        this);
    struct Result {
        pa_threaded_mainloop* loop;
        // Stays -1 if the operation ends without an answer, which then counts as failure.
        int success = -1;
    } result{loop_};
    auto done = [](pa_context*, int success, void* data) {
        auto* r = static_cast<Result*>(data);
        r->success = success ? 1 : 0;
        signalLoop(r->loop);
    };
    if (!await(loop_, pa_context_subscribe(context_, mask, done, &result))) return false;
    return result.success == 1;
}

void Connection::serverInfoAsync(std::function<void(std::optional<ServerInfo>)> done) {
    // Outlives this call; the callback takes ownership and frees it after one answer.
    auto* holder = new std::function<void(std::optional<ServerInfo>)>(std::move(done));
    auto cb = [](pa_context*, const pa_server_info* i, void* data) {
        std::unique_ptr<std::function<void(std::optional<ServerInfo>)>> fn(
            static_cast<std::function<void(std::optional<ServerInfo>)>*>(data));
        (*fn)(i ? std::optional<ServerInfo>(toServerInfo(i)) : std::nullopt);
    };
    pa_operation* op = pa_context_get_server_info(context_, cb, holder);
    // Dropping the reference does not cancel the request. Without an operation the callback cannot
    // run, so the holder is freed here and `done` is not called.
    if (op)
        pa_operation_unref(op);
    else
        delete holder;
}

std::unique_ptr<RecordStream> RecordStream::create(Connection& connection, const pa_sample_spec& spec,
                                                   const QString& name,
                                                   const std::vector<std::pair<QByteArray, QString>>& properties,
                                                   int* error) {
    *error = 0;
    std::unique_ptr<RecordStream> s(new RecordStream(connection));
    pa_proplist* props = pa_proplist_new();
    for (const auto& [key, value] : properties) pa_proplist_sets(props, key.constData(), value.toUtf8().constData());
    // Declared after the stream object, so an early return unlocks before that object is
    // destroyed.
    LoopLock lock(connection.loop());
    s->stream_ = pa_stream_new_with_proplist(connection.context(), name.toUtf8().constData(), &spec, nullptr, props);
    pa_proplist_free(props);
    if (!s->stream_) {
        *error = pa_context_errno(connection.context());
        if (*error == 0) *error = PA_ERR_INVALID;
        return nullptr;
    }
    pa_stream_set_state_callback(s->stream_, stateCallback, s.get());
    return s;
}

RecordStream::~RecordStream() {
    if (!stream_) return;
    LoopLock lock(connection_.loop());
    // Set, and the callbacks cleared, before disconnecting, so closing the stream on purpose is
    // not reported as a lost device.
    closing_ = true;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

int RecordStream::connect(const QByteArray& source, std::uint32_t fragmentBytes, DataFn onData) {
    LoopLock lock(connection_.loop());
    onData_ = std::move(onData);
    pa_stream_set_read_callback(stream_, readCallback, this);
    pa_stream_set_moved_callback(stream_, movedCallback, this);
    pa_buffer_attr attr;
    // The value -1 leaves a setting to the server. tlength, prebuf and minreq concern playback
    // only; for recording, fragsize decides how much arrives at a time.
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = std::uint32_t(-1);
    attr.prebuf = std::uint32_t(-1);
    attr.minreq = std::uint32_t(-1);
    attr.fragsize = fragmentBytes;
    // The first flag lets the server fit the source's latency to fragsize; the second pins the
    // stream to its source.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.isEmpty() ? nullptr : source.constData(), &attr, flags) < 0)
        return pa_context_errno(connection_.context());
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) return 0;
        if (!PA_STREAM_IS_GOOD(state)) {
            const int error = pa_context_errno(connection_.context());
            // Zero is kept for success, so a failure without a code gets one.
            return error ? error : PA_ERR_NOENTITY;
        }
        pa_threaded_mainloop_wait(connection_.loop());
    }
}

std::uint32_t RecordStream::deviceIndex() {
    LoopLock lock(connection_.loop());
    return pa_stream_get_state(stream_) == PA_STREAM_READY ? pa_stream_get_device_index(stream_) : PA_INVALID_INDEX;
}

void RecordStream::setOnDeviceLost(std::function<void()> fn) {
    LoopLock lock(connection_.loop());
    onDeviceLost_ = std::move(fn);
}

void RecordStream::readCallback(pa_stream* s, size_t, void* self) {
    auto* r = static_cast<RecordStream*>(self);
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        // Zero bytes means nothing is left to read, and then nothing may be dropped. A hole has
        // null data but a size, so it is passed on and dropped like the rest.
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        if (r->onData_) r->onData_(data, bytes);
        // Dropping must come after the handler, as it invalidates the data pointer.
        pa_stream_drop(s);
    }
}

void RecordStream::stateCallback(pa_stream* s, void* self) {
    auto* r = static_cast<RecordStream*>(self);
    signalLoop(r->connection_.loop());
    const pa_stream_state_t state = pa_stream_get_state(s);
    // A stream that was running and ends without us closing it lost its source.
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !r->closing_ && r->onDeviceLost_)
        r->onDeviceLost_();
}

void RecordStream::movedCallback(pa_stream*, void* self) {
    auto* r = static_cast<RecordStream*>(self);
    // A move is reported just like a loss; the handler gets no hint which of the two happened.
    if (r->onDeviceLost_) r->onDeviceLost_();
}

} // namespace pelmor::pulse
