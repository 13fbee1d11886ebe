#include "audio/audio_file.h"
#include "audio/audio_source.h"
#include "audio/decoded_copy.h"
#include "test_support.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

using namespace pelmor;
using namespace pelmor::testing_audio;

namespace {

class PacedFile : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTool(QStringLiteral("sox"))) GTEST_SKIP() << "sox is not installed";
        ASSERT_TRUE(dir.isValid());
    }
    QString tone(double seconds, int rate, int channels) {
        const QString path = dir.filePath(QStringLiteral("tone-%1-%2-%3.wav").arg(seconds).arg(rate).arg(channels));
        if (!QFile::exists(path)) {
            EXPECT_TRUE(makeTone(path, seconds, rate, channels));
        }
        return path;
    }
    // Every sample of channel 0 of the file, read directly.
    static std::vector<float> fileChannel0(const QString& path) {
        auto reader = AudioFileReader::open(path);
        std::vector<PcmBufferPtr> all;
        for (;;) {
            auto b = std::make_shared<PcmBuffer>(reader->format(), 48000);
            if (reader->read(*b, 48000) <= 0) break;
            all.push_back(b);
        }
        return channel0(all);
    }

    QTemporaryDir dir;
    Collector chunks;
    std::atomic<int> ends{0};
    std::atomic<int> pauses{0};
    std::function<void()> onEnd() {
        return [this] { ++ends; };
    }
};

std::vector<std::uint32_t> lengths(const std::vector<PcmBufferPtr>& buffers) {
    std::vector<std::uint32_t> out;
    for (const auto& b : buffers) out.push_back(b->frameLength());
    return out;
}

} // namespace

TEST_F(PacedFile, TenSecondsAtSpeedTwoArriveInQuarterSecondChunksInAboutFiveSeconds) {
    const QString path = tone(10, 48000, 1);
    AudioSource source;
    Collector raw;
    source.onRawBuffer = raw.callback();
    source.prepareFile(path, 2.0, chunks.callback(), onEnd());
    EXPECT_EQ(source.fedSec(), 0);
    QElapsedTimer clock;
    clock.start();
    source.resumeFile();
    ASSERT_TRUE(waitUntil([&] { return chunks.count() >= 1; }, 2000));
    EXPECT_DOUBLE_EQ(source.fedSec(), 0.25);
    ASSERT_TRUE(waitUntil([&] { return ends.load() > 0; }, 15000));
    const double elapsed = clock.elapsed() / 1000.0;
    spin(100);
    // The paced schedule: chunk k at k × 0.125 s, the end one slot after the last (≈5 s); tolerant of a busy machine.
    EXPECT_GT(elapsed, 4.8);
    EXPECT_LT(elapsed, 7.5);
    const auto got = chunks.buffers();
    EXPECT_EQ(lengths(got), std::vector<std::uint32_t>(40, 12000));
    EXPECT_EQ(raw.count(), got.size()); // the raw tap sees every chunk too
    EXPECT_EQ(got.front()->format(), (AudioFormat{48000, 1, SampleType::Float32, true}));
    EXPECT_EQ(ends.load(), 1);
    EXPECT_DOUBLE_EQ(source.fedSec(), 10.0);
    source.stop();
}

TEST_F(PacedFile, PausePointSplitsAChunkAndResumeContinuesWithoutLossOrRepeat) {
    const QString path = tone(3, 48000, 2);
    AudioSource source;
    source.filePauseAt = 1.1;
    source.onFilePausePoint = [this] { ++pauses; };
    source.prepareFile(path, 50.0, chunks.callback(), onEnd());
    source.resumeFile();
    ASSERT_TRUE(waitUntil([&] { return pauses.load() == 1; }, 5000));
    spin(50);
    EXPECT_EQ(lengths(chunks.buffers()), (std::vector<std::uint32_t>{12000, 12000, 12000, 12000, 4800}));
    EXPECT_DOUBLE_EQ(source.fedSec(), 1.1);
    EXPECT_EQ(ends.load(), 0);

    source.resumeFile();
    ASSERT_TRUE(waitUntil([&] { return ends.load() == 1; }, 5000));
    spin(50);
    EXPECT_EQ(pauses.load(), 1); // no second pause
    const auto all = chunks.buffers();
    ASSERT_GT(all.size(), 5u);
    EXPECT_EQ(all[5]->frameLength(), 12000u);
    EXPECT_EQ(channel0(all), fileChannel0(path));
    EXPECT_DOUBLE_EQ(source.fedSec(), 3.0);
}

TEST_F(PacedFile, UnusablePausePointsAreIgnoredAndZeroPausesAtOnce) {
    const QString path = tone(1, 48000, 1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double pauseAt : {5.0, -1.0, inf, -inf, nan, 1e300, 0.0}) {
        SCOPED_TRACE(pauseAt);
        AudioSource source;
        Collector got;
        std::atomic<int> ended{0}, paused{0};
        source.filePauseAt = pauseAt;
        source.onFilePausePoint = [&] { ++paused; };
        source.prepareFile(path, 100.0, got.callback(), [&] { ++ended; });
        source.resumeFile();
        ASSERT_TRUE(waitUntil([&] { return ended + paused > 0; }, 5000));
        spin(20);
        if (pauseAt == 0.0) {
            EXPECT_EQ(paused.load(), 1);
            EXPECT_EQ(got.count(), 0u);
        } else {
            EXPECT_EQ(paused.load(), 0);
            EXPECT_EQ(ended.load(), 1);
            EXPECT_EQ(got.count(), 4u);
        }
        source.stop();
    }
}

TEST_F(PacedFile, StopEndsDeliveryAndSuspendKeepsThePosition) {
    const QString path = tone(10, 48000, 1);
    AudioSource source;
    source.prepareFile(path, 1.0, chunks.callback(), onEnd());
    source.resumeFile();
    ASSERT_TRUE(waitUntil([&] { return chunks.count() >= 2; }, 3000));
    source.stop(); // during the sleep between chunks
    const size_t atStop = chunks.count();
    spin(600);
    EXPECT_EQ(chunks.count(), atStop);
    EXPECT_EQ(ends.load(), 0);
    EXPECT_THROW(source.resumeFile(), Error); // the file is forgotten

    // suspend() keeps the file: resumed, the delivery goes on with the next frame.
    const QString shortPath = tone(3, 48000, 1);
    Collector pieces;
    source.prepareFile(shortPath, 20.0, pieces.callback(), onEnd());
    source.resumeFile();
    ASSERT_TRUE(waitUntil([&] { return pieces.count() >= 3; }, 3000));
    source.suspend();
    const size_t atSuspend = pieces.count();
    spin(100);
    EXPECT_EQ(pieces.count(), atSuspend);
    source.resumeFile();
    ASSERT_TRUE(waitUntil([&] { return ends.load() == 1; }, 5000));
    EXPECT_EQ(channel0(pieces.buffers()), fileChannel0(shortPath));
}

TEST_F(PacedFile, StartErrorsLeaveTheRunningInputAlone) {
    const QString path = tone(10, 48000, 1);
    AudioSource source;
    try {
        source.resumeFile();
        FAIL() << "resume without a file";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), QStringLiteral("AudioSource"));
        EXPECT_EQ(e.code(), 3);
        EXPECT_EQ(e.description(), QStringLiteral("没有可继续的文件"));
    }
    source.prepareFile(path, 1.0, chunks.callback(), onEnd());
    source.resumeFile();
    ASSERT_TRUE(waitUntil([&] { return chunks.count() >= 1; }, 3000));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double speed : {0.0, -1.0, nan, std::numeric_limits<double>::infinity()}) {
        try {
            source.prepareFile(path, speed, {}, {});
            ADD_FAILURE() << "speed " << speed << " accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), 4);
            EXPECT_EQ(e.description(), QStringLiteral("文件倍速必须大于零"));
        }
    }
    const QString notAudio = dir.filePath(QStringLiteral("notes.m4a"));
    QFile f(notAudio);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("this is not audio at all\n");
    f.close();
    for (const QString& bad : {notAudio, dir.filePath(QStringLiteral("missing.wav"))}) {
        try {
            source.prepareFile(bad, 1.0, {}, {});
            ADD_FAILURE() << "opened " << bad.toStdString();
        } catch (const Error& e) {
            EXPECT_EQ(e.domain(), QStringLiteral("AudioFile"));
            EXPECT_TRUE(e.description().contains(QFileInfo(bad).fileName())) << e.description().toStdString();
        }
    }
    // The reader started before the failed calls is still delivering.
    const size_t before = chunks.count();
    ASSERT_TRUE(waitUntil([&] { return chunks.count() > before; }, 3000));
    source.stop();
}

TEST_F(PacedFile, ReadsTheCommonFileTypes) {
    const QString wav = tone(1, 44100, 2);
    for (const QString& ext : {QStringLiteral("flac"), QStringLiteral("ogg"), QStringLiteral("caf")}) {
        SCOPED_TRACE(ext.toStdString());
        const QString path = dir.filePath(QStringLiteral("tone.") + ext);
        if (run(QStringLiteral("sox"), {wav, path}) != 0) {
            ADD_FAILURE() << "sox could not write " << ext.toStdString();
            continue;
        }
        AudioSource source;
        Collector got;
        std::atomic<int> ended{0};
        source.prepareFile(path, 100.0, got.callback(), [&] { ++ended; });
        source.resumeFile();
        ASSERT_TRUE(waitUntil([&] { return ended.load() == 1; }, 5000));
        const auto buffers = got.buffers();
        ASSERT_FALSE(buffers.empty());
        EXPECT_EQ(buffers.front()->format(), (AudioFormat{44100, 2, SampleType::Float32, true}));
        EXPECT_EQ(buffers.front()->frameLength(), 11025u);
        std::int64_t frames = 0;
        for (const auto& b : buffers) frames += b->frameLength();
        EXPECT_NEAR(double(frames), 44100.0, 1200.0); // lossy codecs may pad a little
        EXPECT_DOUBLE_EQ(source.fedSec(), double(frames) / 44100.0);
    }
}

// An M4A file is decoded once, by a decoder on a thread of its own (the caller runs no events while
// it waits), into a 16 kHz mono copy in the cache folder; the paced input reads that copy.
TEST_F(PacedFile, ReadsM4aThroughItsDecodedCopy) {
    const QString wav = tone(2, 44100, 2);
    const QString m4a = dir.filePath(QStringLiteral("lecture.m4a"));
    QString reason;
    if (!makeM4a(wav, m4a, &reason)) GTEST_SKIP() << "no M4A fixture: " << reason.toStdString();
    EXPECT_FALSE(DecodedCopy::readsDirectly(m4a));
    EXPECT_FALSE(DecodedCopy::existing(m4a));

    bool eventRan = false;
    QTimer::singleShot(0, [&] { eventRan = true; });
    QString copy;
    const QString log = captureStderr([&] { copy = DecodedCopy::make(m4a); });
    EXPECT_FALSE(eventRan) << "the decode ran an event loop on the calling thread";
    EXPECT_EQ(log.count(QStringLiteral("[audio] 已解码 lecture.m4a")), 1) << log.toStdString();
    EXPECT_TRUE(copy.startsWith(DecodedCopy::folder() + QLatin1Char('/'))) << copy.toStdString();
    EXPECT_EQ(DecodedCopy::existing(m4a), copy);

    AudioSource source;
    std::atomic<int> ended{0};
    const QString again = captureStderr([&] { source.prepareFile(m4a, 100.0, chunks.callback(), [&] { ++ended; }); });
    EXPECT_FALSE(again.contains(QStringLiteral("已解码"))) << "decoded a second time";
    EXPECT_NEAR(source.fileDuration(), 2.0, 0.1);
    source.resumeFile();
    ASSERT_TRUE(waitUntil([&] { return ended.load() == 1; }, 10000));
    const auto buffers = chunks.buffers();
    ASSERT_FALSE(buffers.empty());
    EXPECT_EQ(buffers.front()->format(), (AudioFormat{16000, 1, SampleType::Float32, true}));
    EXPECT_EQ(buffers.front()->frameLength(), 4000u);
    std::int64_t frames = 0;
    double loudest = 0;
    for (const auto& b : buffers) {
        frames += b->frameLength();
        loudest = std::max(loudest, rms(*b));
    }
    EXPECT_NEAR(double(frames) / 16000.0, 2.0, 0.1); // AAC adds priming frames at the edges
    EXPECT_GT(loudest, 0.2);                          // the tone, not silence

    // A changed source makes the copy stale: it is removed, and the next open decodes afresh.
    QFile file(m4a);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
    file.close();
    EXPECT_FALSE(DecodedCopy::existing(m4a));
    EXPECT_FALSE(QFileInfo::exists(copy));
    const QString fresh = DecodedCopy::make(m4a);
    EXPECT_NE(fresh, copy);
    EXPECT_EQ(QDir(DecodedCopy::folder()).entryList({QFileInfo(fresh).fileName().left(32) + u'*'}, QDir::Files).size(), 1);
}

// The playback asks for the copy on the main thread while the decode runs on another: a copy renamed
// into place while it looks is kept, never taken for a stale one and removed.
TEST_F(PacedFile, ACopyFinishedWhileAnotherThreadAsksForItStays) {
    const QString wav = tone(1, 44100, 1);
    const QString m4a = dir.filePath(QStringLiteral("asked.m4a"));
    QString reason;
    if (!makeM4a(wav, m4a, &reason)) GTEST_SKIP() << "no M4A fixture: " << reason.toStdString();
    for (int round = 0; round < 3; ++round) {
        // A new modification time each round: a new version, decoded afresh.
        QFile file(m4a);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(60 * (round + 1)), QFileDevice::FileModificationTime));
        file.close();
        std::atomic<bool> done{false};
        QString copy;
        std::thread decode([&] {
            try {
                copy = DecodedCopy::make(m4a);
            } catch (...) {
            }
            done = true;
        });
        while (!done) (void)DecodedCopy::existing(m4a);
        decode.join();
        ASSERT_FALSE(copy.isEmpty()) << "round " << round;
        EXPECT_TRUE(QFileInfo::exists(copy)) << "round " << round << ": the finished copy was removed";
        EXPECT_EQ(DecodedCopy::existing(m4a), copy) << "round " << round;
    }
}

TEST_F(PacedFile, AReadErrorEndsTheRunWithALogLine) {
    // A FLAC file cut in half: the decoder loses sync part-way.
    const QString flac = dir.filePath(QStringLiteral("whole.flac"));
    ASSERT_EQ(run(QStringLiteral("sox"), {tone(3, 48000, 1), flac}), 0);
    QFile whole(flac);
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    const QString cut = dir.filePath(QStringLiteral("cut.flac"));
    QFile half(cut);
    ASSERT_TRUE(half.open(QIODevice::WriteOnly));
    half.write(bytes.left(bytes.size() / 2));
    half.close();

    AudioSource source;
    const QString log = captureStderr([&] {
        source.prepareFile(cut, 100.0, chunks.callback(), onEnd());
        source.resumeFile();
        ASSERT_TRUE(waitUntil([&] { return ends.load() == 1; }, 5000));
    });
    EXPECT_TRUE(log.contains(QStringLiteral("[audio] 读取音频文件出错，提前结束：cut.flac（"))) << log.toStdString();
    std::int64_t frames = 0;
    for (const auto& b : chunks.buffers()) frames += b->frameLength();
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames, 3 * 48000);
    EXPECT_EQ(ends.load(), 1);
}

namespace {
// A consumer that works through delivered audio at a fixed number of audio seconds per wall second (or
// never), and says how far behind it is.
struct SlowConsumer {
    explicit SlowConsumer(double rate) : rate(rate) { timer.start(); }
    BufferCallback callback() {
        return [this](const PcmBufferPtr& b) {
            std::lock_guard lock(mutex);
            delivered += double(b->frameLength()) / b->format().sampleRate;
            worstBacklog = std::max(worstBacklog, backlogLocked());
            buffers.push_back(b);
        };
    }
    double backlog() {
        std::lock_guard lock(mutex);
        return backlogLocked();
    }
    double backlogLocked() {
        // Work starts with the first buffer; it cannot get ahead of the audio it was given.
        const double now = timer.elapsed() / 1000.0;
        if (!started && delivered > 0) {
            started = true;
            startedAt = now;
        }
        const double done = started ? std::min(delivered, (now - startedAt) * rate) : 0.0;
        return delivered - done;
    }
    const double rate;
    QElapsedTimer timer;
    std::mutex mutex;
    double delivered = 0, worstBacklog = 0, startedAt = 0;
    bool started = false;
    std::vector<PcmBufferPtr> buffers;
};
} // namespace

TEST_F(PacedFile, AConsumerBehindTheSpeedHoldsTheReaderBackAndAStuckOneNoLonger) {
    const QString path = tone(6, 16000, 1);
    struct Case {
        const char* name;
        double rate; // consumer's audio seconds per second; 0: stuck
        double minSec, maxSec; // maxSec 0: no bound, the read is the reader's own pace
        bool held;
    };
    // At 4 s/s the reader may run 2 s ahead, so the 6 s take ≈ (6 − 2) / 4 = 1 s. A stuck consumer holds the
    // reader for the stuck time once, then no more. A consumer that keeps up is never waited on: the reader asks
    // it once per chunk and no more. How long its read takes is the reader's own pace (×100 ≈ 0.06 s), which a
    // loaded machine stretches at will, so that case counts the questions instead of timing them.
    for (const Case& c : {Case{"fast", 1000, 0.0, 0.0, false}, Case{"slow", 4, 0.85, 3.5, true},
                          Case{"stuck", 0, 0.4, 3, true}}) {
        SCOPED_TRACE(c.name);
        SlowConsumer consumer(c.rate);
        AudioSource source;
        std::atomic<int> asked{0};
        source.fileBacklog = [&] {
            ++asked;
            return consumer.backlog();
        };
        source.fileBacklogLimitSec = 2.0;
        source.fileStuckSec = 0.4;
        std::atomic<int> ended{0};
        source.prepareFile(path, 100.0, consumer.callback(), [&] { ++ended; });
        QElapsedTimer clock;
        clock.start();
        const QString log = captureStderr([&] {
            source.resumeFile();
            ASSERT_TRUE(waitUntil([&] { return ended.load() == 1; }, 40000));
        });
        const double elapsed = clock.elapsed() / 1000.0;
        EXPECT_EQ(log.count(QStringLiteral("[audio] 识别 0.4 秒没有进展，文件继续读下去")), c.rate > 0 ? 0 : 1)
            << log.toStdString();
        EXPECT_GE(elapsed, c.minSec);
        if (c.maxSec > 0) {
            EXPECT_LE(elapsed, c.maxSec);
        }
        // Stopped before the consumer's lock is taken: the reader delivers under its own lock, then takes the
        // consumer's.
        source.stop();
        std::lock_guard lock(consumer.mutex);
        // Asked once after each chunk; a held reader asks again while it waits.
        const int chunks = int(consumer.buffers.size());
        if (c.held) {
            EXPECT_GT(asked.load(), chunks);
        } else {
            EXPECT_EQ(asked.load(), chunks);
        }
        // Nothing lost, nothing repeated; a consumer that keeps working is never more than the limit and a
        // chunk behind.
        EXPECT_EQ(channel0(consumer.buffers), fileChannel0(path));
        if (c.rate > 0) {
            EXPECT_LE(consumer.worstBacklog, 2.0 + 0.25 + 1e-9);
        }
    }
}

// A held reader waits on its consumer without waking a hundred times a second: a file run that the speech
// decoder holds back would spend a core's few percent on nothing but asking.
TEST_F(PacedFile, AHeldReaderAsksItsConsumerAtMostTenTimesASecond) {
    const QString path = tone(6, 16000, 1);
    std::atomic<int> asked{0}; // outlives the reader
    AudioSource source;
    source.fileBacklog = [&] {
        ++asked;
        return 100.0;
    };
    source.fileStuckSec = 60;
    source.prepareFile(path, 100.0, chunks.callback(), onEnd());
    source.resumeFile();
    ASSERT_TRUE(waitUntil([&] { return asked.load() >= 2; }, 3000));
    const int before = asked.load();
    QElapsedTimer clock;
    clock.start();
    spin(1000);
    const int during = asked.load() - before;
    const double elapsed = clock.elapsed() / 1000.0;
    source.stop();
    EXPECT_EQ(chunks.count(), 1u);
    EXPECT_LE(during, elapsed * 10 + 2) << elapsed << " s";
}

TEST_F(PacedFile, StopEndsAReaderHeldByItsConsumer) {
    const QString path = tone(6, 16000, 1);
    AudioSource source;
    source.fileBacklog = [] { return 100.0; };
    source.fileStuckSec = 60;
    source.prepareFile(path, 100.0, chunks.callback(), onEnd());
    source.resumeFile();
    ASSERT_TRUE(waitUntil([&] { return chunks.count() >= 1; }, 3000));
    spin(100);
    EXPECT_EQ(chunks.count(), 1u); // held after the first chunk
    QElapsedTimer clock;
    clock.start();
    source.stop();
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(ends.load(), 0);
}
