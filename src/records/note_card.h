#pragma once
// Note cards, their points and the audio spans behind the points.
#include "json.h"

#include <QDateTime>
#include <QString>
#include <QUuid>
#include <atomic>
#include <initializer_list>
#include <optional>
#include <utility>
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

// The points of a card, one list shared by copies of the card until one of them changes it: the raw card
// of a day of sentences holds tens of thousands, and each deletion, undo and snapshot copied them whole.
// It reads as the std::vector it holds; every access that may change a point makes the list its own
// first, so a reference or iterator into it must not be kept across a copy of the card that is changed.
class NotePoints {
public:
    using List = std::vector<NotePoint>;
    using value_type = NotePoint;
    using size_type = List::size_type;
    using difference_type = List::difference_type;
    using reference = NotePoint&;
    using const_reference = const NotePoint&;
    using iterator = List::iterator;
    using const_iterator = List::const_iterator;

    NotePoints() = default;
    NotePoints(List points) { if (!points.empty()) d_ = make(std::move(points)); }
    NotePoints(std::initializer_list<NotePoint> points) : NotePoints(List(points)) {}
    NotePoints(const NotePoints& other) noexcept : d_(other.d_) { if (d_) d_->refs.fetch_add(1, std::memory_order_relaxed); }
    NotePoints(NotePoints&& other) noexcept : d_(std::exchange(other.d_, nullptr)) {}
    NotePoints& operator=(const NotePoints& other) noexcept {
        NotePoints(other).swap(*this);
        return *this;
    }
    NotePoints& operator=(NotePoints&& other) noexcept {
        NotePoints(std::move(other)).swap(*this);
        return *this;
    }
    NotePoints& operator=(List points) { return *this = NotePoints(std::move(points)); }
    NotePoints& operator=(std::initializer_list<NotePoint> points) { return *this = NotePoints(points); }
    ~NotePoints() { release(); }
    void swap(NotePoints& other) noexcept { std::swap(d_, other.d_); }

    const List& list() const { return d_ ? d_->points : none(); }
    // Whether another copy holds this list too: freeing it is then only letting go of it.
    bool isShared() const noexcept { return d_ && d_->refs.load(std::memory_order_acquire) > 1; }
    operator const List&() const { return list(); }
    // The list to change, this card's own.
    List& edit();

    size_type size() const { return list().size(); }
    bool empty() const { return list().empty(); }
    const NotePoint& operator[](size_type i) const { return list()[i]; }
    const NotePoint& at(size_type i) const { return list().at(i); }
    const NotePoint& front() const { return list().front(); }
    const NotePoint& back() const { return list().back(); }
    const_iterator begin() const { return list().begin(); }
    const_iterator end() const { return list().end(); }
    const_iterator cbegin() const { return list().cbegin(); }
    const_iterator cend() const { return list().cend(); }
    const NotePoint* data() const { return list().data(); }

    NotePoint& operator[](size_type i) { return edit()[i]; }
    NotePoint& at(size_type i) { return edit().at(i); }
    NotePoint& front() { return edit().front(); }
    NotePoint& back() { return edit().back(); }
    iterator begin() { return edit().begin(); }
    iterator end() { return edit().end(); }
    NotePoint* data() { return edit().data(); }

    void push_back(const NotePoint& p) { edit().push_back(p); }
    void push_back(NotePoint&& p) { edit().push_back(std::move(p)); }
    template <typename... Args>
    NotePoint& emplace_back(Args&&... args) { return edit().emplace_back(std::forward<Args>(args)...); }
    void pop_back() { edit().pop_back(); }
    void reserve(size_type n) { edit().reserve(n); }
    void clear() { release(); }
    void resize(size_type n) { edit().resize(n); }
    // The position is taken as an offset, so that an iterator made before the list became this card's
    // own still says where.
    template <typename... Args>
    iterator insert(const_iterator at, Args&&... args) {
        const auto offset = at - list().cbegin();
        List& l = edit();
        return l.insert(l.cbegin() + offset, std::forward<Args>(args)...);
    }
    iterator erase(const_iterator at) {
        const auto offset = at - list().cbegin();
        List& l = edit();
        return l.erase(l.cbegin() + offset);
    }
    iterator erase(const_iterator from, const_iterator to) {
        const auto offset = from - list().cbegin(), count = to - from;
        List& l = edit();
        return l.erase(l.cbegin() + offset, l.cbegin() + offset + count);
    }

    // A list shared with another copy is equal to it without comparing its points.
    friend bool operator==(const NotePoints& a, const NotePoints& b) { return a.d_ == b.d_ || a.list() == b.list(); }
    friend bool operator==(const NotePoints& a, const List& b) { return a.list() == b; }

private:
    struct Shared {
        std::atomic<int> refs{1};
        List points;
    };
    static Shared* make(List points);
    static const List& none();
    void release() noexcept;
    Shared* d_ = nullptr;
};

struct NoteCard {
    QUuid id;
    QDateTime createdAt;
    double startSec = 0;
    double endSec = 0;
    QString titleEn;
    QString titleZh;
    NotePoints points;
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
