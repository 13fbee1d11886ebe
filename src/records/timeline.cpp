/*
 * Converts session events, marks and recording segments to JSON objects and back, and works out
 * from them where a continued lesson resumes and where listening was interrupted. Writing and
 * reading share one text table per kind, so a changed string changes both directions together. The
 * two timeline functions only read the spans they are given and keep no state between calls. The
 * hash functions at the end cover the same fields that equality compares.
 */
#include "timeline.h"

#include "ids.h"

#include <QHash>

#include <cmath>

namespace pelmor {

const EnumTexts<SessionEvent::Kind, 4> sessionEventKindTexts{{{
    {SessionEvent::Kind::start, "start"}, {SessionEvent::Kind::pause, "pause"},
    {SessionEvent::Kind::resume, "resume"}, {SessionEvent::Kind::end, "end"}}}};
const EnumTexts<LessonMark::Kind, 2> lessonMarkKindTexts{{{
    {LessonMark::Kind::confused, "confused"}, {LessonMark::Kind::emphasis, "emphasis"}}}};

JValue SessionEvent::toJson() const {
    JValue o = JValue::object();
    o.set("kind", sessionEventKindTexts.text(kind)).set("atSec", atSec).set("wall", isoDateText(wall));
    return o;
}

SessionEvent SessionEvent::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    SessionEvent e;
    e.kind = sessionEventKindTexts.decode(r.raw("kind"), "kind");
    e.atSec = r.number("atSec");
    e.wall = r.date("wall");
    return e;
}

JValue LessonMark::toJson() const {
    JValue o = JValue::object();
    o.set("id", uuidText(id)).set("kind", lessonMarkKindTexts.text(kind)).set("atSec", atSec)
        .set("backSec", backSec).set("note", note).set("createdAt", isoDateText(createdAt)).set("deleted", deleted);
    return o;
}

LessonMark LessonMark::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    LessonMark m;
    m.id = r.uuid("id");
    m.kind = lessonMarkKindTexts.decode(r.raw("kind"), "kind");
    m.atSec = r.number("atSec");
    // The fallback repeats the member's own default of 30, so the two have to be changed together.
    m.backSec = r.optNumber("backSec").value_or(30);
    m.note = r.optString("note").value_or(QString());
    m.createdAt = r.date("createdAt");
    m.deleted = r.optBoolean("deleted").value_or(false);
    return m;
}

LessonMark LessonMark::make(Kind kind, double atSec, double backSec, const QDateTime& now) {
    LessonMark m;
    m.id = newUuid();
    m.kind = kind;
    m.atSec = atSec;
    m.backSec = backSec;
    // Kept in UTC whatever zone the caller's time carries; the instant itself stays the same.
    m.createdAt = now.toUTC();
    return m;
}

JValue RecordingSegment::toJson() const {
    JValue o = JValue::object();
    o.set("fileName", fileName).set("startSec", startSec).set("durationSec", durationSec).set("external", external);
    return o;
}

RecordingSegment RecordingSegment::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    RecordingSegment s;
    s.fileName = r.string("fileName");
    s.startSec = r.number("startSec");
    s.durationSec = r.number("durationSec");
    s.external = r.optBoolean("external").value_or(false);
    return s;
}

namespace LessonTimeline {

// Keeps a running maximum that starts at 0, so empty input or only negative times give 0. With an
// event at 120, a sentence ending at 118.5 and a 25 s segment starting at 100, the result is 125.
double resumeBase(std::span<const SessionEvent> events, std::span<const Chunk> chunks,
                  std::span<const RecordingSegment> recording, std::span<const LessonMark> marks) {
    double best = 0;
    auto consider = [&best](double v) {
        // Without the finite test a single infinite time would become the answer.
        if (std::isfinite(v) && v > best) best = v;
    };
    for (const auto& e : events) consider(e.atSec);
    for (const auto& c : chunks) {
        consider(c.endSec);
        // The start counts too, for a sentence whose end is not finite.
        consider(c.startSec);
    }
    for (const auto& s : recording) {
        // A segment still being written (or with a damaged length) counts by its start.
        const double d = (std::isnan(s.durationSec) || s.durationSec < 0) ? 0 : s.durationSec;
        consider(s.startSec + d);
    }
    for (const auto& m : marks) consider(m.atSec);
    return best;
}

// Remembers the latest stop and closes it at the next start or resume. A pause at second 600 that
// is resumed 330 wall-clock seconds later gives {600, 330}.
std::vector<Break> breaks(std::span<const SessionEvent> events) {
    std::vector<Break> out;
    const SessionEvent* stop = nullptr;
    for (const auto& e : events) {
        switch (e.kind) {
        case SessionEvent::Kind::pause:
        case SessionEvent::Kind::end:
            // A further stop replaces the earlier one: a pause followed by an end gives one break,
            // measured from the end.
            stop = &e;
            break;
        case SessionEvent::Kind::start:
        case SessionEvent::Kind::resume:
            if (stop) {
                // An invalid date has no instant; a backwards or unusable difference counts as no time.
                double secs = 0;
                if (stop->wall.isValid() && e.wall.isValid()) secs = double(stop->wall.msecsTo(e.wall)) / 1000.0;
                if (!(secs >= 0)) secs = 0;
                out.push_back({stop->atSec, secs});
                // Cleared so that another start or resume adds no second break. A stop with
                // nothing after it adds none.
                stop = nullptr;
            }
            break;
        }
    }
    return out;
}

} // namespace LessonTimeline

// Equal events must hash alike, so nothing that equality ignores may be mixed in here.
size_t qHash(const SessionEvent& e, size_t seed) {
    return qHashMulti(seed, int(e.kind), e.atSec, e.wall);
}

size_t qHash(const LessonMark& m, size_t seed) {
    return qHashMulti(seed, m.id, int(m.kind), m.atSec, m.backSec, m.note, m.createdAt, m.deleted);
}

size_t qHash(const RecordingSegment& s, size_t seed) {
    return qHashMulti(seed, s.fileName, s.startSec, s.durationSec, s.external);
}

} // namespace pelmor
