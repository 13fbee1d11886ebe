#include "library/sentence_line.h"

#include "library/json_scan.h"

#include "records/ids.h"
#include "records/migration.h"
#include "records/record_bounds.h"

#include <cstring>

namespace pelmor {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A strict reader of one JSON text. Every method answers false for what it does not take, which leaves
// the whole line to the general reader: it never has to tell an invalid line from an unusual one.
class Reader {
public:
    explicit Reader(QByteArrayView text) : p_(text.data()), end_(text.data() + text.size()) {}

    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool atEnd() {
        space();
        return p_ == end_;
    }
    bool peek(char c) {
        space();
        return p_ < end_ && *p_ == c;
    }
    bool eat(char c) {
        if (!peek(c)) return false;
        ++p_;
        return true;
    }

    // A string: its bytes between the quotes, and whether they hold escapes.
    bool string(QByteArrayView* inner, bool* escaped) {
        space();
        const QByteArrayView rest(p_, end_ - p_);
        const std::optional<qsizetype> end = jsonscan::simpleStringEnd(rest, 0, escaped);
        if (!end) return false;
        *inner = rest.sliced(1, *end - 2);
        p_ += *end;
        return true;
    }

    // A number: the characters a number may hold, read as one.
    bool number(double* out) {
        space();
        const char* start = p_;
        while (p_ < end_ && (isDigit(*p_) || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' || *p_ == 'E')) ++p_;
        const std::optional<double> value = jsonscan::decodeNumber(QByteArrayView(start, p_ - start));
        if (!value) return false;
        *out = *value;
        return true;
    }

    // A number that is surely finite, checked but not converted: a value the general reader would take
    // as one (a number of too many digits or too large an exponent is left to it).
    bool finiteNumber() {
        space();
        const char* p = p_;
        if (p < end_ && *p == '-') ++p;
        if (p >= end_) return false;
        qsizetype digits = 0;
        if (*p == '0') {
            ++p;
            digits = 1;
        } else {
            while (p < end_ && isDigit(*p)) ++p, ++digits;
            if (digits == 0) return false;
        }
        if (p < end_ && *p == '.') {
            ++p;
            if (p >= end_ || !isDigit(*p)) return false;
            while (p < end_ && isDigit(*p)) ++p;
        }
        int exponent = 0;
        if (p < end_ && (*p == 'e' || *p == 'E')) {
            ++p;
            const bool negative = p < end_ && *p == '-';
            if (p < end_ && (*p == '+' || *p == '-')) ++p;
            if (p >= end_ || !isDigit(*p)) return false;
            while (p < end_ && isDigit(*p)) {
                if (exponent < 10000) exponent = exponent * 10 + (*p - '0');
                ++p;
            }
            if (negative) exponent = -exponent;
        }
        if (digits + exponent > 300) return false;
        p_ = p;
        return true;
    }

    // The exact bytes at the cursor, without space before them.
    bool exact(QByteArrayView bytes) {
        if (end_ - p_ < bytes.size() || std::memcmp(p_, bytes.data(), std::size_t(bytes.size())) != 0) return false;
        p_ += bytes.size();
        return true;
    }
    const char* position() const { return p_; }
    void rewind(const char* to) { p_ = to; }

    bool literal(const char* word) {
        space();
        const qsizetype n = qsizetype(std::strlen(word));
        if (end_ - p_ < n || std::memcmp(p_, word, std::size_t(n)) != 0) return false;
        p_ += n;
        return true;
    }

    // Any value, checked and passed over.
    bool value(int depth) {
        if (depth > 32) return false;
        space();
        if (p_ >= end_) return false;
        switch (*p_) {
        case '"': {
            QByteArrayView inner;
            bool escaped = false;
            return string(&inner, &escaped);
        }
        case '{':
            return members([&](QByteArrayView, bool) { return value(depth + 1); });
        case '[':
            return elements([&] { return value(depth + 1); });
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: {
            double d = 0;
            return number(&d);
        }
        }
    }

    // An object: `member(key, escaped)` reads each member's value at the cursor.
    template <typename Member>
    bool members(Member&& member) {
        if (!eat('{')) return false;
        if (eat('}')) return true;
        do {
            QByteArrayView key;
            bool escaped = false;
            if (!string(&key, &escaped) || !eat(':') || !member(key, escaped)) return false;
        } while (eat(','));
        return eat('}');
    }

    template <typename Element>
    bool elements(Element&& element) {
        if (!eat('[')) return false;
        if (eat(']')) return true;
        do {
            if (!element()) return false;
        } while (eat(','));
        return eat(']');
    }

private:
    const char* p_;
    const char* end_;
};

} // namespace

std::optional<Chunk> readSentenceLine(QByteArrayView line) {
    if (line.size() > record_bounds::logLine || !line.isValidUtf8()) return std::nullopt;
    Reader r(line);
    // Each member the sentence reader reads, once: a line naming one twice is left to it.
    enum Seen { id = 1, start = 2, end = 4, en = 8, zh = 16, timings = 32 };
    int seen = 0;
    Chunk c;
    std::optional<QUuid> chunkID;
    const auto once = [&](int bit) {
        if (seen & bit) return false;
        seen |= bit;
        return true;
    };
    const auto text = [&](QString* out) {
        QByteArrayView inner;
        bool escaped = false;
        if (!r.string(&inner, &escaped)) return false;
        *out = escaped ? jsonscan::unescapedString(inner) : QString::fromUtf8(inner);
        return out->size() <= record_bounds::text;
    };
    qsizetype words = 0;
    const bool read = r.members([&](QByteArrayView key, bool escaped) {
        if (escaped) return false;
        if (key == "id") {
            if (!once(id)) return false;
            if (r.literal("null")) return true;
            QString uuid;
            if (!text(&uuid)) return false;
            chunkID = parseUuid(uuid);
            return chunkID.has_value();
        }
        if (key == "startSec") return once(start) && r.number(&c.startSec);
        if (key == "endSec") return once(end) && r.number(&c.endSec);
        if (key == "en") return once(en) && text(&c.en);
        if (key == "zh") return once(zh) && text(&c.zh);
        if (key == "wordTimings") {
            if (!once(timings)) return false;
            if (r.literal("null")) return true;
            // Each timing as the sentence reader needs it: a text and two finite numbers, named once.
            return r.elements([&] {
                ++words;
                QByteArrayView inner;
                bool esc = false;
                // As this program writes one, read at once; in any other layout, member by member.
                r.space();
                const char* at = r.position();
                if (r.exact(R"({"text":)") && r.string(&inner, &esc) && r.exact(R"(,"startSec":)") && r.finiteNumber() &&
                    r.exact(R"(,"endSec":)") && r.finiteNumber() && r.exact("}"))
                    return true;
                r.rewind(at);
                int has = 0;
                return r.members([&](QByteArrayView k, bool e) {
                           if (e) return false;
                           if (k == "text") return !(has & 1) && (has |= 1) && r.string(&inner, &esc);
                           if (k == "startSec") return !(has & 2) && (has |= 2) && r.finiteNumber();
                           if (k == "endSec") return !(has & 4) && (has |= 4) && r.finiteNumber();
                           return r.value(2);
                       }) &&
                       has == 7;
            });
        }
        return r.value(1);
    });
    if (!read || !r.atEnd() || (seen & (start | end | en | zh)) != (start | end | en | zh) ||
        words > record_bounds::wordTimings)
        return std::nullopt;
    c.id = chunkID ? *chunkID : Migration::derivedChunkID(c.startSec, c.en);
    return c;
}

} // namespace pelmor
