#pragma once
// The session operations under test: lessons from audio files made at test time and waiting for an
// operation's end.
#include "live_fixture.h"

#include "audio/audio_file.h"

#include <QDirIterator>
#include <QProcess>

#include <unistd.h>

namespace pelmor {

namespace controltest {

using namespace livetest;
using testsupport::StderrCapture;
using testsupport::waitUntil;

inline LessonModel::AudioInput fileInput(const QString& path, double speed = 1) {
    LessonModel::AudioInput input;
    input.kind = LessonModel::AudioInput::Kind::file;
    input.file = path;
    input.speed = speed;
    return input;
}

inline LessonModel::AudioInput liveInput(LessonModel::AudioInput::Kind kind) {
    LessonModel::AudioInput input;
    input.kind = kind;
    return input;
}

// Runs a program to its end; true when it exited with 0.
inline bool runTool(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A 16 kHz mono tone of `seconds` at 30 % of full scale, made with sox.
inline bool makeQuietTone(const QString& path, double seconds) {
    return runTool(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("16000"),
                                           QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"),
                                           QStringLiteral("16"), path, QStringLiteral("synth"),
                                           QString::number(seconds), QStringLiteral("sine"), QStringLiteral("440"),
                                           QStringLiteral("vol"), QStringLiteral("0.3")});
}

// The session events of "sessions.jsonl", in file order.
inline std::vector<SessionEvent> eventsIn(const QString& path) {
    std::vector<SessionEvent> out;
    for (const QByteArray& line : logLines(path))
        if (auto e = decodeLine<SessionEvent>(line)) out.push_back(*e);
    return out;
}

inline std::vector<SessionEvent::Kind> kinds(const std::vector<SessionEvent>& events) {
    std::vector<SessionEvent::Kind> out;
    for (const SessionEvent& e : events) out.push_back(e.kind);
    return out;
}

inline std::vector<RecordingSegment> segmentsIn(const QString& path) {
    std::vector<RecordingSegment> out;
    for (const QByteArray& line : logLines(path))
        if (auto s = decodeLine<RecordingSegment>(line)) out.push_back(*s);
    return out;
}

// Whether this process holds a descriptor open on `path`.
inline bool holdsOpen(const QString& path) {
    const QString target = QFileInfo(path).canonicalFilePath();
    QDirIterator it(QStringLiteral("/proc/self/fd"), QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString link = QFileInfo(it.next()).symLinkTarget();
        if (!target.isEmpty() && link == target) return true;
    }
    return false;
}

// The segment files "rec-*.caf" in a folder, sorted.
inline QStringList segmentFiles(const QString& folder) {
    QStringList names = QDir(folder).entryList({QStringLiteral("rec-*.caf")}, QDir::Files, QDir::Name);
    return names;
}

// Lessons started and ended through the model's own session operations, over scripted engines.
class ControlTest : public LiveTest {
protected:
    QString out() const { return dir.path() + QStringLiteral("/out"); }
    QString outFile(const QString& name) const { return out() + QLatin1Char('/') + name; }
    int filesFinished = 0;

    // The model with scripted engines, the platform recogniser preferred and a counting file-run hook.
    void makeControlled(std::shared_ptr<TranslationService> service, int windows = 1) {
        make(std::move(service), windows);
        model->engineOverride = false;
        model->onFileFinished = [this] { ++filesFinished; };
    }

    // Calls `op` with a completion and processes events until it ran.
    bool await(const std::function<void(LessonModel::Done)>& op, int timeoutMs = 30000) {
        auto finished = std::make_shared<bool>(false);
        op([finished] { *finished = true; });
        return waitUntil([finished] { return *finished; }, timeoutMs);
    }

    QString tone(double seconds = 120) {
        const QString path = dir.path() + QStringLiteral("/tone.wav");
        if (!QFile::exists(path)) {
            EXPECT_TRUE(makeQuietTone(path, seconds));
        }
        return path;
    }
};

// Points libpulse at a socket that does not exist, so that live inputs fail to start.
class NoSoundServer {
public:
    NoSoundServer() : had_(qEnvironmentVariableIsSet("PULSE_SERVER")), saved_(qgetenv("PULSE_SERVER")) {
        qputenv("PULSE_SERVER", ("unix:" + dir_.filePath(QStringLiteral("no-such-socket"))).toUtf8());
    }
    ~NoSoundServer() {
        if (had_)
            qputenv("PULSE_SERVER", saved_);
        else
            qunsetenv("PULSE_SERVER");
    }

private:
    QTemporaryDir dir_;
    bool had_;
    QByteArray saved_;
};

} // namespace controltest
} // namespace pelmor
