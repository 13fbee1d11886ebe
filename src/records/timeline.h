#pragma once
// How a lesson unfolded in time: listening-session events, the student's timeline marks, the
// recorded audio segments, and the two pure functions over them (resume second and breaks).
#include "chunk.h"
#include "json.h"

#include <QDateTime>
#include <QString>
#include <QUuid>
#include <span>
#include <vector>

namespace pelmor {

// One line of "sessions.jsonl".
struct SessionEvent {
    enum class Kind { start, pause, resume, end };

    Kind kind = Kind::start;
    double atSec = 0;  // the lesson clock's reading
    QDateTime wall;    // wall-clock time of the event

    bool operator==(const SessionEvent&) const = default;
    JValue toJson() const;
    static SessionEvent fromJson(const QJsonObject& o);
};
extern const EnumTexts<SessionEvent::Kind, 4> sessionEventKindTexts;

// One line of "marks.jsonl"; later lines with the same id replace earlier ones.
struct LessonMark {
    enum class Kind { confused, emphasis };

    QUuid id;
    Kind kind = Kind::confused;
    double atSec = 0;
    double backSec = 30; // the marked stretch begins this many seconds before atSec
    QString note;
    QDateTime createdAt;
    bool deleted = false;

    bool operator==(const LessonMark&) const = default;
    // All seven members, always.
    JValue toJson() const;
    static LessonMark fromJson(const QJsonObject& o);

    // A fresh mark: random id, empty note, not deleted.
    static LessonMark make(Kind kind, double atSec, double backSec,
                           const QDateTime& now = QDateTime::currentDateTimeUtc());
};
extern const EnumTexts<LessonMark::Kind, 2> lessonMarkKindTexts;

// One line of "recording.jsonl"; identified by fileName.
struct RecordingSegment {
    QString fileName;      // inside the lesson folder, or an absolute path when external
    double startSec = 0;
    double durationSec = 0; // 0 while the file is still being written
    bool external = false;

    bool operator==(const RecordingSegment&) const = default;
    JValue toJson() const;
    static RecordingSegment fromJson(const QJsonObject& o);
};

namespace LessonTimeline {

// A stretch in which listening was stopped: where the lesson clock stood and for how long (wall clock).
struct Break {
    double atSec = 0;
    double wallSeconds = 0;
    bool operator==(const Break&) const = default;
};

// The lesson second at which a continued lesson's clock resumes: the largest finite time any record
// reaches, never below 0.
double resumeBase(std::span<const SessionEvent> events, std::span<const Chunk> chunks,
                  std::span<const RecordingSegment> recording, std::span<const LessonMark> marks);

// The breaks between each stop ("pause"/"end") and the next "start"/"resume", in the order of the stops.
std::vector<Break> breaks(std::span<const SessionEvent> events);

} // namespace LessonTimeline

size_t qHash(const SessionEvent& e, size_t seed = 0);
size_t qHash(const LessonMark& m, size_t seed = 0);
size_t qHash(const RecordingSegment& s, size_t seed = 0);

} // namespace pelmor
