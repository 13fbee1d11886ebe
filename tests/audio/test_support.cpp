/*
 * Makes sound files, waits on Qt's event loop and turns delivered buffers into numbers for the
 * audio tests. The tone and speech makers share one process runner, so a missing tool, a timeout
 * or a crash comes back as false. The AAC encoder runs a GStreamer pipeline inside the test
 * process instead. Nothing here asserts: failures are return values for the calling test to judge.
 */
#include "test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <cmath>
#include <gtest/gtest.h>

namespace pelmor::testing_audio {

// Error text is merged into the output. The output is stored only after the program has ended, so
// a failed start or a timeout leaves the caller's string as it was.
int run(const QString& program, const QStringList& args, QString* output, int timeoutMs) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(5000)) return -1;
    if (!p.waitForFinished(timeoutMs)) {
        // Killed and then waited for, so that the QProcess is not destroyed while its child still
        // runs.
        p.kill();
        p.waitForFinished(1000);
        return -1;
    }
    if (output) *output = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool haveTool(const QString& program) { return !QStandardPaths::findExecutable(program).isEmpty(); }

// The condition is tested before the clock, so one that already holds returns true without
// processing events, even when ms is 0.
bool waitUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents returns at once when nothing is pending; the sleep keeps this from
        // becoming a busy loop.
        QThread::msleep(5);
    }
    return true;
}

void spin(int ms) {
    waitUntil([] { return false; }, ms);
}

double rms(const PcmBuffer& buffer) {
    const AudioFormat& f = buffer.format();
    // Interleaved samples lie in one run, so 32 stereo frames make 64 values; separate channel
    // buffers hold frameLength values each.
    const size_t perBuffer = f.interleaved ? size_t(buffer.frameLength()) * size_t(f.channels) : buffer.frameLength();
    double sum = 0;
    size_t n = 0;
    for (int b = 0; b < f.bufferCount(); ++b) {
        for (size_t i = 0; i < perBuffer; ++i) {
            double v = 0;
            // Integers are divided by the magnitude of their lowest value: an Int16 of -32768
            // becomes -1.0 and 16384 becomes 0.5.
            switch (f.sampleType) {
            case SampleType::Float32: v = buffer.floatData(b)[i]; break;
            case SampleType::Int16: v = buffer.int16Data(b)[i] / 32768.0; break;
            case SampleType::Int32: v = buffer.int32Data(b)[i] / 2147483648.0; break;
            }
            sum += v * v;
            ++n;
        }
    }
    return n ? std::sqrt(sum / double(n)) : 0;
}

std::vector<float> channel0(const std::vector<PcmBufferPtr>& buffers) {
    std::vector<float> out;
    for (const auto& b : buffers) {
        const int ch = b->format().channels;
        // Steps over the other channels: in stereo, frames 0, 1 and 2 come from positions 0, 2 and
        // 4.
        for (std::uint32_t i = 0; i < b->frameLength(); ++i) out.push_back(b->floatData(0)[size_t(i) * size_t(ch)]);
    }
    return out;
}

bool makeTone(const QString& path, double seconds, int rate, int channels) {
    // A rising tone, so that every stretch of the file differs from the others.
    return run(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QString::number(rate), QStringLiteral("-c"),
                                       QString::number(channels), QStringLiteral("-b"), QStringLiteral("16"), path,
                                       QStringLiteral("synth"), QString::number(seconds), QStringLiteral("sine"),
                                       QStringLiteral("200-2000"), QStringLiteral("vol"), QStringLiteral("0.5")}) == 0;
}

bool makeSpeech(const QString& path, const QString& text) {
    return run(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), path, text}) == 0;
}

// GoogleTest allows one stderr capture at a time, so fn must not start another. Lines that other
// threads write meanwhile are captured too.
QString captureStderr(const std::function<void()>& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return QString::fromStdString(::testing::internal::GetCapturedStderr());
}

} // namespace pelmor::testing_audio

#include <dlfcn.h>

namespace pelmor::testing_audio {

bool makeM4a(const QString& wav, const QString& m4a, QString* reason) {
    void* gst = dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!gst) {
        *reason = QStringLiteral("GStreamer is not installed");
        return false;
    }
    using Init = int (*)(void*, void*, void**);
    using ParseLaunch = void* (*)(const char*, void**);
    using SetState = int (*)(void*, int);
    using GetBus = void* (*)(void*);
    using TimedPop = void* (*)(void*, quint64, int);
    using Unref = void (*)(void*);
    using MessageUnref = void (*)(void*);
    // dlsym checks no types, so the aliases above must match GStreamer's C signatures.
    auto init = reinterpret_cast<Init>(dlsym(gst, "gst_init_check"));
    auto parse = reinterpret_cast<ParseLaunch>(dlsym(gst, "gst_parse_launch"));
    auto setState = reinterpret_cast<SetState>(dlsym(gst, "gst_element_set_state"));
    auto getBus = reinterpret_cast<GetBus>(dlsym(gst, "gst_element_get_bus"));
    auto pop = reinterpret_cast<TimedPop>(dlsym(gst, "gst_bus_timed_pop_filtered"));
    auto unref = reinterpret_cast<Unref>(dlsym(gst, "gst_object_unref"));
    auto messageUnref = reinterpret_cast<MessageUnref>(dlsym(gst, "gst_mini_object_unref"));
    if (!init || !parse || !setState || !getBus || !pop || !unref || !messageUnref) {
        *reason = QStringLiteral("GStreamer lacks an expected function");
        return false;
    }
    if (!init(nullptr, nullptr, nullptr)) {
        *reason = QStringLiteral("GStreamer did not initialise");
        return false;
    }
    const QByteArray description = "filesrc location=\"" + wav.toUtf8() +
                                   "\" ! wavparse ! audioconvert ! audioresample ! avenc_aac ! mp4mux ! filesink location=\"" +
                                   m4a.toUtf8() + "\"";
    void* pipeline = parse(description.constData(), nullptr);
    if (!pipeline) {
        *reason = QStringLiteral("no AAC encoder or MP4 muxer (gstreamer1.0-libav, gstreamer1.0-plugins-good)");
        return false;
    }
    constexpr int playing = 4, null = 1;
    constexpr int eos = 1 << 0, error = 1 << 1;
    setState(pipeline, playing);
    void* bus = getBus(pipeline);
    // Blocks until end of stream or an error, for at most 30 s given in nanoseconds; null means
    // the time ran out.
    void* message = pop(bus, 30ull * 1000 * 1000 * 1000, eos | error);
    // GstMessage starts with a GstMiniObject (GType, refcount, lockstate, flags, 3 function
    // pointers, priv pointers…); the message type follows it. Reading it needs the headers, so
    // success is judged by the file instead.
    if (message) messageUnref(message);
    unref(bus);
    // A GStreamer element must be back in the NULL state before its last reference goes. This also
    // closes the output file before its size is read.
    setState(pipeline, null);
    unref(pipeline);
    // An error message ends the wait as well, so a file under 1000 bytes counts as a failed
    // encode.
    if (!message || QFileInfo(m4a).size() < 1000) {
        *reason = QStringLiteral("the GStreamer pipeline did not finish");
        return false;
    }
    return true;
}

} // namespace pelmor::testing_audio
