#pragma once
// The one player of recorded lesson audio: the stretches behind note points (spans mode) or the
// recording from any lesson second to its end (continuous mode), with one set of published state.
// Lives on the main thread; every play button, the canvas highlight and the mini player observe it.
#include "audio/player_output.h"
#include "records/error.h"
#include "records/note_card.h"
#include "records/timeline.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace pelmor {

class PlaybackFile;

class Playback final : public QObject {
    Q_OBJECT
public:
    enum class Mode { spans, continuous };

    // The rates the interface offers.
    static constexpr std::array<float, 5> rates{0.75f, 1.0f, 1.25f, 1.5f, 2.0f};

    // One stretch of one segment file.
    struct Piece {
        QString fileName;      // as stored in the segment's record
        QUrl url;              // where the file is read
        double sampleRate = 0; // the rate by which this piece's frames are counted
        std::int64_t fileStartFrame = 0;
        std::uint32_t frameCount = 0;
        double lessonStartSec = 0;

        bool operator==(const Piece&) const = default;
    };

    // Maps player frames back to lesson seconds: each piece with the player frame of its first frame.
    struct TableEntry {
        std::int64_t startFrame = 0;
        Piece piece;
    };

    // The error of the start operations; its description is the text shown to the user.
    class Failure : public Error {
    public:
        enum class Kind { fileMissing, noRecording, noAudioForSpans, nothingAfter };
        static inline const QString domain = QStringLiteral("Playback");

        static Failure fileMissing(const QString& name);
        static Failure noRecording();
        static Failure noAudioForSpans();
        static Failure nothingAfter();

        Kind kind() const { return kind_; }
        const QString& name() const { return name_; }

    private:
        Failure(Kind kind, QString name, const QString& text);
        Kind kind_;
        QString name_;
    };

    // The sound output; reads the setting "muted" once (volume 0 for the life of the player).
    explicit Playback(QObject* parent = nullptr);
    // With the given output in place of the sound device.
    explicit Playback(std::unique_ptr<PlayerOutput> output, QObject* parent = nullptr);
    ~Playback() override;

    // Published state.
    bool isPlaying() const { return isPlaying_; }
    bool isPaused() const { return isPaused_; }
    std::optional<double> positionSec() const { return positionSec_; }
    const std::vector<AudioSpan>& playingSpans() const { return playingSpans_; }
    Mode mode() const { return mode_; }
    float rate() const { return rate_; }
    const std::optional<QString>& skipNotice() const { return skipNotice_; }

    // Takes effect at once, also during playback and while paused.
    void setRate(float rate);
    // The notice strip was closed: forget the shown notices; a later skip starts a new notice.
    void dismissSkipNotice();

    // Plays the audio behind the spans, each started 3 s early, over the lesson's segments in
    // `folder`. Throws Failure, or Error from the platform.
    void play(std::span<const AudioSpan> spans, std::span<const RecordingSegment> segments, const QString& folder);
    // Plays from `from` − `lead` to the end of the recording. Throws Failure, or Error.
    void playContinuous(double from, std::span<const RecordingSegment> segments, const QString& folder, double lead);
    void togglePause();
    void stop();
    void finish(bool completed);
    // The step of the position timer.
    void tick();

    // Merged (start, end) lesson-second ranges in order of first appearance.
    static std::vector<std::pair<double, double>> mergedRanges(std::span<const AudioSpan> spans, double lead);
    static std::vector<Piece> plan(std::span<const AudioSpan> spans, std::span<const RecordingSegment> segments,
                                   const QString& folder, double lead);
    static std::optional<PlayerBuffer> converted(const PlayerBuffer& buffer, const PlayerFormat& format);
    static std::optional<double> lessonSec(std::int64_t frame, std::span<const TableEntry> table);
    // Whole seconds as "mm:ss", or "h:mm:ss" above 3599; negative or not a number counts as 0.
    static QString clockText(double seconds);
    // Where a segment's file is read: its absolute path when external, otherwise a plain name inside
    // the lesson folder. Empty when a non-external name is not a plain name.
    static QUrl segmentUrl(const RecordingSegment& segment, const QString& folder);

    PlayerOutput& output() { return *output_; }
    // Puts another output in place, at the volume of the one it replaces; a running playback is
    // stopped first. Lets the owner of the shared player run it without a sound device.
    void replaceOutput(std::unique_ptr<PlayerOutput> output);

Q_SIGNALS:
    // One signal per published field, sent after the change; changed() follows every one of them.
    void isPlayingChanged();
    void isPausedChanged();
    void positionSecChanged();
    void playingSpansChanged();
    void modeChanged();
    void rateChanged();
    void skipNoticeChanged();
    void changed();

private:
    struct Seg {
        RecordingSegment seg;
        QUrl url;
        double dur = 0;
        int ordinal = 0;
    };
    struct Gap {
        int ordinal = 0;
        double from = 0;
        std::optional<double> to;
    };
    struct ContinuousCursor {
        std::vector<Seg> segs;
        size_t index = 0;
        std::int64_t frame = 0;
        std::unique_ptr<PlaybackFile> file;
        std::vector<Gap> gaps;
    };
    struct Skipped {
        int ordinal = 0;
        QString text;
    };
    struct PendingSkip {
        double at = 0;
        int ordinal = 0;
        QString text;
    };
    struct Block {
        PlayerBuffer buffer;
        Piece piece;
    };

    void setIsPlaying(bool v);
    void setIsPaused(bool v);
    void setPositionSec(std::optional<double> v, bool always = false);
    void setPlayingSpans(std::vector<AudioSpan> v);
    void setMode(Mode v);
    void setSkipNotice(std::optional<QString> v);
    void startTimer();
    void startOutput(const PlayerFormat& format);

    void fill(int generation);
    std::optional<Block> nextBlock();
    void passGaps(double before);
    void scheduleTail(int generation);
    void noteSkipped(int ordinal, double from, std::optional<double> to, const QString& why);
    void noteSkippedText(double at, int ordinal, const QString& text);
    void publishSkips(double upTo);

    // Published state.
    bool isPlaying_ = false;
    bool isPaused_ = false;
    std::optional<double> positionSec_;
    std::vector<AudioSpan> playingSpans_;
    Mode mode_ = Mode::spans;
    float rate_ = 1.0f;
    std::optional<QString> skipNotice_;

    // Internal state.
    std::vector<Skipped> skipped_;
    std::vector<PendingSkip> pendingSkips_;
    std::unique_ptr<PlayerOutput> output_;
    QPointer<QTimer> timer_;
    std::vector<TableEntry> table_;
    int generation_ = 0;
    std::optional<ContinuousCursor> cursor_;
    int queued_ = 0;
    std::int64_t scheduledFrames_ = 0;
    std::optional<PlayerFormat> engineFormat_;
};

} // namespace pelmor
