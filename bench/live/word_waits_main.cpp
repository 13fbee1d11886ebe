// Each spoken word's wait for its text in a live lesson of the real program (scripts/live-lesson-check):
// the words of the lecture's speech against the program's "[session] shown" lines, and each sentence's
// wait for its translation. The log's lines are stamped with the wall clock ("<seconds> <line>"), as the
// check writes them; `--played` is the wall clock when the lecture began to play.
//
//   pelmor_word_waits --wav LECTURE --log PROGRAM.log --played SECONDS [--words FILE.tsv]
#include "live/word_waits.h"

#include "audio/audio_file.h"
#include "recognition/whisper_recognizer.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>

using namespace pelmor;

namespace {

QString argument(const QStringList& args, const QString& name) {
    const auto i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
}

// The file as the recogniser hears it: 16 kHz mono.
std::vector<float> read16k(const QString& path) {
    const auto reader = AudioFileReader::open(path);
    const auto converter = WhisperAudioConverter::make(reader->format());
    if (!converter) throw std::runtime_error("unusable audio format");
    std::vector<float> samples;
    const auto frames = std::uint32_t(std::max(1.0, reader->format().sampleRate / 50));
    for (;;) {
        auto buffer = PcmBuffer::zeroed(reader->format(), frames);
        if (reader->read(*buffer, frames) <= 0) break;
        QString error;
        const auto converted = converter->convert(*buffer, &error);
        if (!converted) throw std::runtime_error(error.toStdString());
        samples.insert(samples.end(), converted->begin(), converted->end());
    }
    return samples;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString wav = argument(args, QStringLiteral("--wav")), logPath = argument(args, QStringLiteral("--log"));
    bool played = false;
    const double playedAt = argument(args, QStringLiteral("--played")).toDouble(&played);
    if (wav.isEmpty() || logPath.isEmpty() || !played) {
        std::fprintf(stderr, "usage: %s --wav LECTURE --log PROGRAM.log --played SECONDS [--words FILE.tsv]\n", argv[0]);
        return 2;
    }
    live::Speech speech;
    try {
        speech = live::findSpeech(read16k(wav));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot read %s: %s\n", qPrintable(wav), e.what());
        return 1;
    }
    QFile file(logPath);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(logPath));
        return 1;
    }
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    const live::ProgramLog log = live::readProgramLog(lines, playedAt);
    const auto waits = live::waitsByReach(speech, log.showings);
    std::printf("texts shown: %zu, of them %zu sentences\n", log.showings.size(), log.sentences);
    if (log.clockSpread > 0.5)
        std::printf("THE MACHINE STALLED: the wall clock ran %.1f s ahead of the program's lesson clock; the figures "
                    "below count lesson time, but what stalled with it is not the lecture's pace\n",
                    log.clockSpread);
    std::printf("word wait (a word's end → its text shown): %s\n", qPrintable(live::describe(live::summarize(waits))));
    if (!log.translationWaits.empty() || log.sentences > 0) {
        std::vector<double> t = log.translationWaits;
        double sum = 0;
        for (double w : t) sum += w;
        std::printf("translation after its sentence was shown: mean %.3f s, p90 %.3f s, max %.3f s over %zu of %zu sentences\n",
                    t.empty() ? 0.0 : sum / double(t.size()), live::percentile(t, 0.9), live::percentile(t, 1), t.size(),
                    log.sentences);
    }
    const QString wordsFile = argument(args, QStringLiteral("--words"));
    if (std::FILE* f = wordsFile.isEmpty() ? nullptr : std::fopen(QFile::encodeName(wordsFile).constData(), "w")) {
        std::fprintf(f, "slot\tstart_s\tend_s\twait_s\n");
        for (std::size_t i = 0; i < speech.words.size(); ++i)
            std::fprintf(f, "%lld\t%.3f\t%.3f\t%s\n", static_cast<long long>(speech.words[i].slot), speech.words[i].start,
                         speech.words[i].end, waits[i] ? qPrintable(QString::number(*waits[i], 'f', 3)) : "-");
        std::fclose(f);
    }
    return 0;
}
