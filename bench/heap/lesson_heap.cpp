// A long unattended file run at full speed with a scripted recogniser: the real program object (lesson
// model, main window, transcript, canvas, translation chain, insights) over a silent file, with a
// sentence of read speech committed every few seconds of audio. Prints the main heap every N sentences,
// so that what grows per sentence shows in seconds rather than over an hour of decoding.
//
//   pelmor_lesson_heap <silent.wav> <out-folder> [speed] [every] [stop-after]
// With stop-after, the process exits at that many sentences without tearing anything down, so that a heap
// profiler's "leaked" list is what the running lesson holds at that point.
#include "app/pelmor_app.h"
#include "recognition/recognizer_engine.h"
#include "session/lesson_model.h"
#include "heap/resident.h"

#include <QApplication>
#include <QFile>
#include <QTimer>
#include <QUuid>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <mutex>

using namespace pelmor;

namespace {

using resident::vmRssKb;

const char* const kSentences[] = {
    "a chapter of the history of the united states told by a teacher to his students",
    "it was the custom of the early settlers to build their houses close to one another",
    "the river was wide and deep and the current was strong enough to carry a boat",
    "in the spring the fields were planted with corn and the children helped their parents",
    "no one knew how long the winter would last or whether the food would be enough",
    "he looked at the map again and saw that the road turned north after the bridge",
    "the letters were written by hand and carried for weeks before they reached the city",
};

// Commits one sentence per `every` seconds of audio it is given, with even word times.
class ScriptedEngine final : public RecognizerEngine {
public:
    ScriptedEngine(LessonClockFn clock, RecognizerEventFn onEvent) : clock_(std::move(clock)), onEvent_(std::move(onEvent)) {}
    void start() override {}
    void stop(std::function<void()> done) override { done(); }
    void append(const PcmBufferPtr& buffer) override {
        heard_ += double(buffer->frameLength()) / buffer->format().sampleRate;
        if (heard_ - lastEnd_ < 4.5) {
            if (heard_ - lastPartial_ > 0.5) {
                lastPartial_ = heard_;
                onEvent_(RecognizerEvent::partial(QString::fromLatin1(kSentences[n_ % 7]).left(int(20 + (heard_ - lastEnd_) * 10))));
            }
            return;
        }
        const QString text = QString::fromLatin1(kSentences[n_++ % 7]);
        const QStringList words = text.split(u' ');
        Chunk c;
        c.id = QUuid::createUuid();
        c.startSec = lastEnd_ + 0.3;
        c.endSec = heard_ - 0.2;
        c.en = text;
        std::vector<TranscriptWordTiming> t;
        const double per = (c.endSec - c.startSec) / words.size();
        for (int i = 0; i < words.size(); ++i) t.push_back({words[i], c.startSec + i * per, c.startSec + (i + 0.9) * per});
        c.wordTimings = std::move(t);
        lastEnd_ = heard_;
        onEvent_(RecognizerEvent::committed(std::move(c)));
    }
    double speed() const override { return speed_; }
    void setSpeed(double s) override { speed_ = s; }
    QString localeDescription() const override { return QStringLiteral("scripted"); }

private:
    LessonClockFn clock_;
    RecognizerEventFn onEvent_;
    double speed_ = 1, heard_ = 0, lastEnd_ = 0, lastPartial_ = 0;
    int n_ = 0;
};

long heapRssKb() {
    QFile f(QStringLiteral("/proc/self/smaps"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    bool inHeap = false;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.contains("[heap]")) inHeap = true;
        else if (inHeap && line.startsWith("Rss:")) return line.mid(4).trimmed().split(' ').first().toLong();
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s silent.wav out [speed] [every]\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QString speed = argc > 3 ? QString::fromLatin1(argv[3]) : QStringLiteral("200");
    const std::size_t every = argc > 4 ? std::stoul(argv[4]) : 100;
    const std::size_t stopAfter = argc > 5 ? std::stoul(argv[5]) : 0;
    QApplication application(argc, argv);
    PelmorApp::nameApplication();
    QApplication::setQuitOnLastWindowClosed(false);
    int code = 0;
    {
        PelmorApp app({QStringLiteral("pelmor"), QStringLiteral("--file"), QString::fromLocal8Bit(argv[1]),
                       QStringLiteral("--out"), QString::fromLocal8Bit(argv[2]), QStringLiteral("--speed"), speed,
                       QStringLiteral("-translationEndpoint"), QStringLiteral("http://127.0.0.1:9")});
        app.model().engineFactory = [](LessonModel::EngineKind, LessonClockFn clock, RecognizerEventFn onEvent) {
            return std::make_shared<ScriptedEngine>(std::move(clock), std::move(onEvent));
        };
        std::size_t shown = 0;
        QTimer probe;
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const std::size_t n = app.model().chunks().size();
            if (n < shown + every) return;
            shown = n - n % every;
            const struct mallinfo2 m = mallinfo2();
            std::fprintf(stdout, "sentences %5zu  heap-rss %6ld kB  vm-rss %6ld kB  arena %6zu kB  in-use %6zu kB  free %6zu kB  mmap %6zu kB\n",
                         n, heapRssKb(), vmRssKb(), m.arena / 1024, m.uordblks / 1024, m.fordblks / 1024, m.hblkhd / 1024);
            std::fflush(stdout);
            if (stopAfter && n >= stopAfter) std::exit(0);
        });
        probe.start(5);
        app.openMainWindow();
        QTimer::singleShot(0, &app, &PelmorApp::launched);
        code = QApplication::exec();
        const struct mallinfo2 m = mallinfo2();
        std::fprintf(stdout, "end sentences %zu  heap-rss %ld kB  in-use %zu kB  free %zu kB\n", app.model().chunks().size(),
                     heapRssKb(), m.uordblks / 1024, m.fordblks / 1024);
    }
    return code;
}
