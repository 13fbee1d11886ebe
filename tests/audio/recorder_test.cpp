/*
 * Drives Recorder with generated buffers and checks what it reports, what it logs and what the CAF
 * files hold when read back with libsndfile. The usual path is start(), a run of ingest() calls,
 * then stop(), which closes the last file and returns its segment; segments closed or opened in
 * between arrive through the callback. Several tests call writtenSec() after ingesting and rely on
 * its accounting for all earlier buffers before they look at logs, errors or files. Input samples
 * follow known formulas, so lost, repeated or reordered frames show in the files.
 */
#include "audio/recorder.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <csignal>
#include <gtest/gtest.h>
#include <numbers>
#include <optional>
#include <sndfile.h>

using namespace pelmor;
using namespace pelmor::testing_audio;

namespace {

// Collects what the recorder's callbacks deliver. The lock lets them append from a thread other
// than the test's. The callbacks keep a pointer to this object, so it must outlive the recorder,
// which is why the tests declare it first.
struct Reported {
    std::mutex m;
    std::vector<RecordingSegment> segments;
    std::vector<Error> errors;
    Recorder::SegmentCallback onSegment() {
        return [this](const RecordingSegment& s) {
            std::lock_guard l(m);
            segments.push_back(s);
        };
    }
    Recorder::ErrorCallback onError() {
        return [this](const Error& e) {
            std::lock_guard l(m);
            errors.push_back(e);
        };
    }
};

// 16 kHz mono 16-bit buffers whose samples count up from `first`, so every frame is recognisable.
PcmBufferPtr pcm16(std::uint32_t frames, int first) {
    auto b = std::make_shared<PcmBuffer>(Recorder::outFormat(), frames);
    b->setFrameLength(frames);
    // The modulo keeps the counter inside 16 bits: a buffer starting at 32768 begins with 2768.
    // Since 30000 is not a multiple of 4096, a dropped or swapped buffer changes the values that
    // follow.
    for (std::uint32_t i = 0; i < frames; ++i) b->int16Data(0)[i] = std::int16_t((first + int(i)) % 30000);
    return b;
}

// Interleaved float frames of a sine on each channel, with per-channel gains.
PcmBufferPtr sine(double rate, std::vector<float> gains, std::uint32_t frames, std::int64_t start, double hz = 440) {
    const int channels = int(gains.size());
    auto b = std::make_shared<PcmBuffer>(AudioFormat{rate, channels, SampleType::Float32, true}, frames);
    b->setFrameLength(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // The phase comes from the absolute frame start + i, so buffers passed with a running
        // start join without a click that would disturb the level measurements.
        const double v = std::sin(2 * std::numbers::pi * hz * double(start + i) / rate);
        for (int c = 0; c < channels; ++c) b->floatData(0)[size_t(i) * size_t(channels) + size_t(c)] = float(v) * gains[size_t(c)];
    }
    return b;
}

struct FileContents {
    SF_INFO info{};
    std::vector<std::int16_t> samples;
};

// Returns zeroed info and no samples when the file cannot be opened, so callers notice through
// their frame counts. The vector is sized by frames alone, which is enough only for mono files;
// more channels would write past its end.
FileContents readBack(const QString& path) {
    FileContents out;
    SNDFILE* f = sf_open(QFile::encodeName(path).constData(), SFM_READ, &out.info);
    if (!f) return out;
    out.samples.resize(size_t(out.info.frames));
    sf_readf_short(f, out.samples.data(), out.info.frames);
    sf_close(f);
    return out;
}

// Takes the half-open range [from, to), which must not be empty, since the sum is divided by its
// length. A full sine of amplitude 0.5 gives 0.5 / √2, about 0.354.
double rmsOf(const std::vector<std::int16_t>& s, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += (s[i] / 32768.0) * (s[i] / 32768.0);
    return std::sqrt(sum / double(to - from));
}

QStringList cafNames(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral("*.caf")}, QDir::Files, QDir::Name);
}

} // namespace

TEST(Recorder, NumberingContinuesAfterTheHighestSegmentFile) {
    struct Case {
        QStringList present;
        QString first;
    };
    // The next number is the highest one plus 1, so the gap between 2 and 10 stays unused. Names
    // with a sign, no digits, letters, another prefix or extension, or a number too large to parse
    // do not count. Four digits is a minimum width: 9999 leads to 10000, and an unpadded 5 still
    // leads to 0006.
    const std::vector<Case> cases = {
        {{}, QStringLiteral("rec-0000.caf")},
        {{QStringLiteral("rec-0002.caf"), QStringLiteral("rec-0010.caf")}, QStringLiteral("rec-0011.caf")},
        {{QStringLiteral("rec-.caf"), QStringLiteral("rec-abc.caf"), QStringLiteral("take-0001.caf"),
          QStringLiteral("rec-0007.wav"), QStringLiteral("rec-+7.caf"), QStringLiteral("rec--3.caf"),
          QStringLiteral("rec-99999999999999999999999.caf")},
         QStringLiteral("rec-0000.caf")},
        {{QStringLiteral("rec-9999.caf")}, QStringLiteral("rec-10000.caf")},
        {{QStringLiteral("rec-5.caf")}, QStringLiteral("rec-0006.caf")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.present.join(' ').toStdString());
        QTemporaryDir dir;
        for (const QString& name : c.present) {
            QFile f(dir.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        // Empty callbacks are allowed; these tests need only the return values of start() and
        // stop().
        Recorder recorder(dir.path(), 12.5, 600, {}, {});
        const RecordingSegment first = recorder.start();
        EXPECT_EQ(first, (RecordingSegment{c.first, 12.5, 0, false}));
        EXPECT_TRUE(QFile::exists(dir.filePath(c.first)));
        const auto last = recorder.stop();
        // A recording without a single buffer still yields its segment, with duration 0.
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->fileName, c.first);
        EXPECT_EQ(last->durationSec, 0);
    }
}

TEST(Recorder, WritesSixteenKilohertzMonoLittleEndianCafThatSoxReads) {
    QTemporaryDir dir;
    Recorder recorder(dir.path(), 0, 600, {}, {});
    recorder.start();
    recorder.ingest(pcm16(16000, 0));
    const auto closed = recorder.stop();
    ASSERT_TRUE(closed.has_value());
    EXPECT_DOUBLE_EQ(closed->durationSec, 1.0);
    const QString path = dir.filePath(QStringLiteral("rec-0000.caf"));

    if (haveTool(QStringLiteral("soxi"))) {
        QString rate, channels, bits;
        run(QStringLiteral("soxi"), {QStringLiteral("-r"), path}, &rate);
        run(QStringLiteral("soxi"), {QStringLiteral("-c"), path}, &channels);
        run(QStringLiteral("soxi"), {QStringLiteral("-b"), path}, &bits);
        EXPECT_EQ(rate.trimmed(), QStringLiteral("16000"));
        EXPECT_EQ(channels.trimmed(), QStringLiteral("1"));
        EXPECT_EQ(bits.trimmed(), QStringLiteral("16"));
    } else {
        // A missing tool fails the test without ending it, so the header checks below still run.
        ADD_FAILURE() << "soxi (sox) is not installed";
    }
    // The CAF description chunk: 'lpcm' with the little-endian flag, 2 bytes per packet, 1 frame per packet.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // 64 bytes are enough: an 8-byte file header, the 12-byte chunk header and the 32-byte
    // description end at byte 52.
    const QByteArray head = f.read(64);
    ASSERT_TRUE(head.startsWith("caff"));
    const int desc = head.indexOf("desc");
    ASSERT_GT(desc, 0);
    // CAF header fields are big-endian whatever the byte order of the samples. The cast to quint8
    // stops a byte of 0x80 or more from being sign-extended into the higher bits.
    const auto be32 = [&](int at) {
        return (quint32(quint8(head[at])) << 24) | (quint32(quint8(head[at + 1])) << 16) |
               (quint32(quint8(head[at + 2])) << 8) | quint32(quint8(head[at + 3]));
    };
    // Skips the chunk's 4-byte type and 8-byte size. The body opens with the sample rate as an
    // 8-byte double, so the format name is at body + 8.
    const int body = desc + 12;
    EXPECT_EQ(head.mid(body + 8, 4), QByteArray("lpcm"));
    EXPECT_TRUE(be32(body + 12) & 2u) << "little-endian flag";
    EXPECT_EQ(be32(body + 16), 2u);  // bytes per packet
    EXPECT_EQ(be32(body + 20), 1u);  // frames per packet
    EXPECT_EQ(be32(body + 24), 1u);  // channels
    EXPECT_EQ(be32(body + 28), 16u); // bits

    const FileContents back = readBack(path);
    ASSERT_EQ(back.samples.size(), 16000u);
    EXPECT_EQ(back.samples[12345], 12345);
}

TEST(Recorder, RotatesAtTheSegmentLengthAndReportsEveryFileTwice) {
    QTemporaryDir dir;
    Reported reported;
    Recorder recorder(dir.path(), 100.0, 2.0, reported.onSegment(), reported.onError());
    const RecordingSegment first = recorder.start();
    EXPECT_EQ(first, (RecordingSegment{QStringLiteral("rec-0000.caf"), 100.0, 0, false}));
    // The limit of 2 s is 32000 frames. Seven buffers make 28672, still below it, and the eighth
    // makes 32768; buffers are not split, so a segment lasts 2.048 s rather than 2.
    for (int i = 0; i < 20; ++i) recorder.ingest(pcm16(4096, i * 4096));
    EXPECT_DOUBLE_EQ(recorder.writtenSec(), 20 * 4096 / 16000.0);
    const auto last = recorder.stop();
    EXPECT_FALSE(recorder.stop().has_value()); // a second stop reports nothing

    // The eighth buffer brings the first file to 2 s (32768 frames); the ninth opens the next one.
    const std::vector<RecordingSegment> expected = {
        {QStringLiteral("rec-0000.caf"), 100.0, 2.048, false},
        {QStringLiteral("rec-0001.caf"), 102.048, 0, false},
        {QStringLiteral("rec-0001.caf"), 102.048, 2.048, false},
        {QStringLiteral("rec-0002.caf"), 104.096, 0, false},
    };
    // The callback gets four reports for three files: the opening of the first file is returned by
    // start() and the closing of the last by stop(). Each start is the previous start plus the
    // real duration, 100 + 2.048 = 102.048, so no drift builds up against the nominal length.
    ASSERT_EQ(reported.segments.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reported.segments[i].fileName, expected[i].fileName);
        EXPECT_DOUBLE_EQ(reported.segments[i].startSec, expected[i].startSec);
        EXPECT_DOUBLE_EQ(reported.segments[i].durationSec, expected[i].durationSec);
        EXPECT_FALSE(reported.segments[i].external);
    }
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->fileName, QStringLiteral("rec-0002.caf"));
    EXPECT_DOUBLE_EQ(last->startSec, 104.096);
    EXPECT_DOUBLE_EQ(last->durationSec, 4 * 4096 / 16000.0);
    EXPECT_TRUE(reported.errors.empty());

    // The files hold exactly the frames, unchanged and in order, with nothing lost at the seams.
    std::vector<std::int16_t> all;
    std::vector<sf_count_t> frames;
    for (const QString& name : cafNames(dir.path())) {
        const FileContents c = readBack(dir.filePath(name));
        EXPECT_EQ(c.info.samplerate, 16000);
        frames.push_back(c.info.frames);
        all.insert(all.end(), c.samples.begin(), c.samples.end());
    }
    // 20 buffers split as 8 + 8 + 4, and 4 * 4096 = 16384 frames remain for the last file.
    EXPECT_EQ(frames, (std::vector<sf_count_t>{32768, 32768, 16384}));
    ASSERT_EQ(all.size(), size_t(20 * 4096));
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i] != std::int16_t(int(i) % 30000)) FAIL() << "frame " << i;
}

TEST(Recorder, ConvertsToMonoByAveragingAndLogsEachInputFormatOnce) {
    QTemporaryDir dir;
    Recorder recorder(dir.path(), 0, 600, {}, {});
    recorder.start();
    const QString log = captureStderr([&] {
        // One second of 48 kHz stereo in phase, then one in opposite phase (averages to silence).
        for (int i = 0; i < 10; ++i) recorder.ingest(sine(48000, {0.5f, 0.5f}, 4800, i * 4800));
        // The frame index runs on from the first loop, so the left channel continues its tone and
        // only the right one flips sign.
        for (int i = 10; i < 20; ++i) recorder.ingest(sine(48000, {0.5f, -0.5f}, 4800, i * 4800));
        // Then 22.05 kHz mono: a new converter.
        for (int i = 0; i < 5; ++i) recorder.ingest(sine(22050, {0.5f}, 2205, i * 2205));
        recorder.writtenSec();
    });
    EXPECT_EQ(log.count(QStringLiteral("[recorder] 48000 Hz 2 ch → 16 kHz mono PCM16\n")), 1) << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("[recorder] 22050 Hz 1 ch → 16 kHz mono PCM16\n")), 1) << log.toStdString();
    // Two lines in total also rules out conversion errors or any other recorder message.
    EXPECT_EQ(log.count(QStringLiteral("[recorder]")), 2);
    const auto closed = recorder.stop();
    ASSERT_TRUE(closed.has_value());
    // 2 s + 0.5 s of input: the frame count follows the rate to within the resampler's edges.
    EXPECT_NEAR(closed->durationSec, 2.5, 0.01);

    const FileContents c = readBack(dir.filePath(QStringLiteral("rec-0000.caf")));
    // The level checks below index up to sample 39000, so a short file has to end the test here.
    ASSERT_GE(c.samples.size(), 39000u);
    // At 16 kHz the three parts cover samples 0 to 16000, 16000 to 32000 and 32000 to 40000. Each
    // window keeps at least 1000 samples away from the changes, where the filter and the converter
    // switch blur the level.
    EXPECT_NEAR(rmsOf(c.samples, 2000, 14000), 0.5 / std::sqrt(2.0), 0.01); // in phase: the tone
    EXPECT_LT(rmsOf(c.samples, 18000, 30000), 0.001);                       // opposite phase: silence
    EXPECT_NEAR(rmsOf(c.samples, 33000, 39000), 0.5 / std::sqrt(2.0), 0.02); // 22.05 kHz part
}

TEST(Recorder, StopFlushesTheConverterSoTheLastFileHoldsAllTheInput) {
    QTemporaryDir dir;
    Recorder recorder(dir.path(), 0, 600, {}, {});
    recorder.start();
    std::int64_t at = 0;
    // The uneven sizes add up to exactly 48000 frames, so the expected output is 16000 samples
    // with no rounding of the ratio.
    for (const std::uint32_t n : {4800u, 1000u, 333u, 4096u, 8171u, 4800u, 4800u, 4800u, 4800u, 4800u, 5600u}) {
        recorder.ingest(sine(48000, {0.5f, 0.5f}, n, at));
        at += n;
    }
    ASSERT_EQ(at, 48000);
    const auto closed = recorder.stop();
    ASSERT_TRUE(closed.has_value());
    // One second in, one second out: nothing the resampler held back is lost at the end.
    EXPECT_NEAR(closed->durationSec, 1.0, 1.0 / 16000);
    const FileContents c = readBack(dir.filePath(QStringLiteral("rec-0000.caf")));
    EXPECT_NEAR(double(c.samples.size()), 16000, 1);
    // Checks the level of the last 1000 or so samples: a tail filled up with silence would have
    // the right length but too low a level.
    EXPECT_NEAR(rmsOf(c.samples, 15000, c.samples.size()), 0.5 / std::sqrt(2.0), 0.02);
}

TEST(Recorder, SixteenKilohertzMonoPcmPassesUnchangedWithoutALogLine) {
    QTemporaryDir dir;
    Recorder recorder(dir.path(), 0, 600, {}, {});
    recorder.start();
    const QString log = captureStderr([&] {
        recorder.ingest(pcm16(4096, 7));
        recorder.ingest(std::make_shared<PcmBuffer>(Recorder::outFormat(), 10)); // 0 frames: ignored
        recorder.writtenSec();
    });
    EXPECT_FALSE(log.contains(QStringLiteral("[recorder]"))) << log.toStdString();
    // Only the first buffer counts, 4096 frames or 0.256 s.
    EXPECT_DOUBLE_EQ(recorder.stop()->durationSec, 4096 / 16000.0);
}

TEST(Recorder, RepeatedConvertErrorsAreLoggedOnceAndRecordingGoesOn) {
    QTemporaryDir dir;
    Recorder recorder(dir.path(), 0, 600, {}, {});
    recorder.start();
    const QString log = captureStderr([&] {
        // 10 Hz cannot be resampled to 16 kHz (beyond the converter's ratio): every buffer fails.
        for (int i = 0; i < 50; ++i) recorder.ingest(sine(10, {0.5f}, 10, i * 10, 1));
        // A buffer the recorder cannot convert at all is dropped, its format line each time.
        for (int i = 0; i < 2; ++i) recorder.ingest(std::make_shared<const PcmBuffer>([] {
            PcmBuffer b(AudioFormat{0, 1, SampleType::Float32, true}, 8);
            b.setFrameLength(8);
            return b;
        }()));
        // A usable buffer after the failures shows that they did not end the recording: its 1600
        // frames are the only ones written, hence 0.1 s.
        recorder.ingest(pcm16(1600, 0));
        recorder.writtenSec();
    });
    // One line for 50 failing buffers; the 0 Hz buffers add none of their own under this prefix.
    EXPECT_EQ(log.count(QStringLiteral("[recorder] convert error: ")), 1) << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("[recorder] 10 Hz 1 ch → 16 kHz mono PCM16")), 1);
    EXPECT_EQ(log.count(QStringLiteral("[recorder] 0 Hz 1 ch → 16 kHz mono PCM16")), 2);
    EXPECT_DOUBLE_EQ(recorder.stop()->durationSec, 0.1);
}

TEST(Recorder, AWriteFailureStopsTheRecordingForGood) {
    QTemporaryDir dir;
    Reported reported;
    // 0.5 s is 8000 frames, so two buffers (8192) fill the first file and the third one needs
    // rec-0001.caf.
    Recorder recorder(dir.path(), 0, 0.5, reported.onSegment(), reported.onError());
    recorder.start();
    // The next segment file cannot be created: a folder has taken its name.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("rec-0001.caf")));
    const QString log = captureStderr([&] {
        for (int i = 0; i < 4; ++i) recorder.ingest(pcm16(4096, 0));
        recorder.writtenSec();
    });
    EXPECT_TRUE(log.contains(QStringLiteral("[recorder] 写盘失败，录音停止："))) << log.toStdString();
    // The fourth buffer arrives after the failure and must not cause a second report.
    ASSERT_EQ(reported.errors.size(), 1u);
    ASSERT_EQ(reported.segments.size(), 1u); // the first file, closed with what it holds
    EXPECT_EQ(reported.segments[0].fileName, QStringLiteral("rec-0000.caf"));
    EXPECT_DOUBLE_EQ(reported.segments[0].durationSec, 2 * 4096 / 16000.0);
    EXPECT_DOUBLE_EQ(recorder.writtenSec(), 2 * 4096 / 16000.0);
    // The only segment was already reported when the failure closed it, so stop() has nothing left
    // to return.
    EXPECT_FALSE(recorder.stop().has_value());
    EXPECT_EQ(readBack(dir.filePath(QStringLiteral("rec-0000.caf"))).samples.size(), 8192u);
}

TEST(Recorder, StartFailsWhenTheFolderIsUnusable) {
    QTemporaryDir dir;
    Recorder recorder(dir.filePath(QStringLiteral("gone")), 0, 600, {}, {});
    // The folder does not exist, and start() must throw rather than create it.
    EXPECT_THROW(recorder.start(), Error);
}

TEST(Recorder, SegmentLengthFallsBackToTenMinutes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN fails every ordered comparison and infinity passes v > 0, so a plain sign check would
    // not cover all four values.
    for (double v : {0.0, -5.0, nan, inf}) EXPECT_EQ(Recorder::segmentLength(v), 600.0) << v;
    EXPECT_EQ(Recorder::segmentLength(2.0), 2.0);
    EXPECT_EQ(Recorder::segmentFileName(3), QStringLiteral("rec-0003.caf"));
    EXPECT_EQ(Recorder::segmentFileName(12345), QStringLiteral("rec-12345.caf"));
}

TEST(RecorderDeathTest, AFileLeftOpenByAKilledProcessStaysReadable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test anew up to the statement: it finds the parent's folder in the environment.
    const char* key = "PELMOR_RECORDER_KILL_DIR";
    // Stays empty in the child, which therefore neither makes a folder of its own nor owns the
    // parent's. In the parent it keeps the folder alive until the file has been read.
    std::optional<QTemporaryDir> dir;
    QString folder = qEnvironmentVariable(key);
    if (folder.isEmpty()) {
        dir.emplace();
        folder = dir->path();
        qputenv(key, folder.toUtf8());
    }
    // The kill skips destructors and stop(), so nothing closes the file. If no frame was written
    // the child exits with 3, which the signal predicate rejects, so the test cannot pass on an
    // empty recording.
    EXPECT_EXIT(
        {
            Recorder recorder(folder, 0, 600, {}, {});
            recorder.start();
            for (int i = 0; i < 10; ++i) recorder.ingest(pcm16(4096, i * 4096));
            if (recorder.writtenSec() > 0) std::raise(SIGKILL); // killed while the file is open
            std::exit(3);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // Removed so that a repeated run in this process makes its own folder instead of taking the
    // child's path with a stale name.
    qunsetenv(key);
    const FileContents c = readBack(QDir(folder).filePath(QStringLiteral("rec-0000.caf")));
    EXPECT_EQ(c.info.samplerate, 16000);
    // All 10 * 4096 frames must be readable, so neither samples nor a usable frame count may
    // depend on an orderly close.
    ASSERT_EQ(c.info.frames, 40960);
    // The last index is past the 16-bit range; the modulo gives 40959 - 30000 = 10959, as pcm16()
    // does.
    EXPECT_EQ(c.samples[40959], std::int16_t(40959 % 30000));
}
