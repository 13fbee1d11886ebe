#pragma once
// Note cards, their points and the audio spans behind the points.
#include "json.h"

#include <QDateTime>
#include <QString>
#include <QUuid>
#include <optional>
#include <vector>

namespace pelmor {

enum class NoteSource { teacher, ai, mine };
extern const EnumTexts<NoteSource, 3> noteSourceTexts;

struct AudioSpan {
    enum class Precision { sentence, cardRange };

    double startSec = 0;
    double endSec = 0;
    std::optional<QUuid> chunkID;
    Precision precision = Precision::sentence;

    bool operator==(const AudioSpan&) const = default;
    JValue toJson() const;
    static AudioSpan fromJson(const QJsonObject& o);
};
extern const EnumTexts<AudioSpan::Precision, 2> precisionTexts;

struct NotePoint {
    // The lenient reading form of a point: what the file holds, before defaults are filled in.
    struct Wire {
        std::optional<QUuid> id;
        QString en;
        QString zh;
        bool isKey = false;
        std::optional<NoteSource> source;
        std::optional<std::vector<AudioSpan>> spans;
        std::optional<bool> edited;
        static Wire fromJson(const QJsonObject& o);
    };

    QUuid id;
    QString en;
    QString zh;
    bool isKey = false;
    NoteSource source = NoteSource::ai;
    std::vector<AudioSpan> spans;
    bool edited = false;

    NotePoint() = default;
    NotePoint(QUuid id, QString en, QString zh, bool isKey, NoteSource source, std::vector<AudioSpan> spans,
              bool edited)
        : id(id), en(std::move(en)), zh(std::move(zh)), isKey(isKey), source(source), spans(std::move(spans)),
          edited(edited) {}
    // Takes every present value over; fills an absent id with a new random one, source with the
    // given default, spans with an empty list and edited with false.
    NotePoint(const Wire& wire, NoteSource defaultSource);

    bool operator==(const NotePoint&) const = default;
    JValue toJson() const;
};

struct NoteCard {
    QUuid id;
    QDateTime createdAt;
    double startSec = 0;
    double endSec = 0;
    QString titleEn;
    QString titleZh;
    std::vector<NotePoint> points;
    bool isRaw = false;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<QUuid> deckPageID;
    bool userEdited = false;
    std::optional<QDateTime> editedAt;

    bool operator==(const NoteCard&) const = default;
    JValue toJson() const;
    static NoteCard fromJson(const QJsonObject& o);

    // The spans of all points joined in point order; no sorting or de-duplication.
    std::vector<AudioSpan> allSpans() const;
};

size_t qHash(const AudioSpan& s, size_t seed = 0);
size_t qHash(const NotePoint& p, size_t seed = 0);
size_t qHash(const NoteCard& c, size_t seed = 0);

// A title or a point text longer than record_bounds::text.
bool exceedsBounds(const NoteCard& c);

} // namespace pelmor
