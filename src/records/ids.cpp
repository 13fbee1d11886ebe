/*
 * Converts ids and dates between text and Qt values, makes random ids and hashes bytes. The
 * parsers go by fixed character positions and answer nullopt for any other form, while isoDateText
 * throws for a date it will not write. Random ids come from one generator per thread, which
 * newUuid reseeds when a fork has raised forkEpoch since the last seeding.
 */
#include "ids.h"

#include "error.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <random>

namespace pelmor {

namespace {
int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

// Reads `count` ASCII digits starting at `from`; the caller must have made sure that `s` reaches
// that far. On false, `out` holds only what came before the offending character.
bool digits(QStringView s, qsizetype from, qsizetype count, int& out) {
    out = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const char16_t u = s[i].unicode();
        if (u < '0' || u > '9') return false;
        out = out * 10 + (u - '0');
    }
    return true;
}
} // namespace

std::optional<QUuid> parseUuid(QStringView text) {
    if (text.size() != 36) return std::nullopt;
    QByteArray bytes;
    bytes.reserve(16);
    int pending = -1;
    // The groups have 8, 4, 4, 4 and 12 digits, all even, so no half byte is pending at a hyphen.
    // "7F" leaves 7 pending, then appends 7 * 16 + 15 = 127.
    for (qsizetype i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != QLatin1Char('-')) return std::nullopt;
            continue;
        }
        int v = hexValue(text[i]);
        if (v < 0) return std::nullopt;
        if (pending < 0) {
            pending = v;
        } else {
            bytes.append(char(pending * 16 + v));
            pending = -1;
        }
    }
    return QUuid::fromRfc4122(bytes);
}

QString uuidText(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper();
}

namespace {

// Bumped in a forked child, whose copy of a thread's generator would repeat its parent's ids.
std::atomic<unsigned> forkEpoch{0};

// The system's generator costs about 2 µs an id here (a card of 20,000 sentences made 20,000 of them
// while a lesson opened): each thread draws from its own generator, seeded from the system's once.
struct IdSource {
    std::mt19937_64 bits;
    // Differs from the counter's starting value, so the first use seeds.
    unsigned epoch = ~0u;

    void seedIfStale() {
        const unsigned now = forkEpoch.load(std::memory_order_relaxed);
        if (epoch == now) return;
        std::array<quint32, 16> seed{};
        QRandomGenerator::system()->fillRange(seed.data(), seed.size());
        std::seed_seq sequence(seed.begin(), seed.end());
        bits.seed(sequence);
        epoch = now;
    }
};

} // namespace

QUuid newUuid() {
    // Registered once, before any generator here is seeded, so a child that inherits a seeded one
    // has also run the handler and finds its epoch stale.
    static const int registered = pthread_atfork(nullptr, nullptr, [] { forkEpoch.fetch_add(1, std::memory_order_relaxed); });
    (void)registered;
    thread_local IdSource source;
    source.seedIfStale();
    std::array<quint64, 2> words{source.bits(), source.bits()};
    std::array<char, 16> bytes;
    std::memcpy(bytes.data(), words.data(), bytes.size());
    // Only the top bits are replaced: 0xAB in byte 6 becomes 0x4B, 0xFF in byte 8 becomes 0xBF.
    // The other 122 bits stay random.
    bytes[6] = char((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = char((bytes[8] & 0x3f) | 0x80); // the variant of RFC 4122
    return QUuid::fromRfc4122(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
}

QUuid uuidFromBytes(QByteArrayView sixteenBytes) {
    return QUuid::fromRfc4122(sixteenBytes.first(16));
}

QString isoDateText(const QDateTime& date) {
    // A date that could not be read back (unset, or outside four-digit years) must not be written.
    const QDateTime utc = wholeSeconds(date);
    // The year is checked in UTC, where 9999-12-31T23:30 at -01:00 already falls in the year
    // 10000.
    if (!date.isValid() || utc.date().year() < 0 || utc.date().year() > 9999)
        throw EncodeError(QStringLiteral("date cannot be written"));
    return utc.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
}

QDateTime wholeSeconds(const QDateTime& date) {
    qint64 ms = date.toMSecsSinceEpoch();
    qint64 secs = ms / 1000;
    // Division rounds toward zero: -1500 ms gives -1 with remainder -500, so one more is taken off
    // for -2. -2000 ms leaves no remainder and stays at -2.
    if (ms % 1000 < 0) --secs; // floor for instants before 1970
    return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC);
}

std::optional<QDateTime> parseIsoDate(QStringView s) {
    // YYYY-MM-DDTHH:MM:SS then Z or ±HH:MM
    if (s.size() != 20 && s.size() != 25) return std::nullopt;
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s[4] != QLatin1Char('-') || !digits(s, 5, 2, month) ||
        s[7] != QLatin1Char('-') || !digits(s, 8, 2, day) || s[10] != QLatin1Char('T') ||
        !digits(s, 11, 2, hour) || s[13] != QLatin1Char(':') || !digits(s, 14, 2, minute) ||
        s[16] != QLatin1Char(':') || !digits(s, 17, 2, second))
        return std::nullopt;
    int offsetSec = 0;
    if (s.size() == 20) {
        if (s[19] != QLatin1Char('Z')) return std::nullopt;
    } else {
        int oh, om;
        const QChar sign = s[19];
        if ((sign != QLatin1Char('+') && sign != QLatin1Char('-')) || !digits(s, 20, 2, oh) ||
            s[22] != QLatin1Char(':') || !digits(s, 23, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // A plus sign means local time is ahead of UTC, so the offset is subtracted below:
        // 12:00:00+02:00 gives 7200 and ends as 10:00:00.
        offsetSec = (oh * 3600 + om * 60) * (sign == QLatin1Char('-') ? -1 : 1);
    }
    const QDate d(year, month, day);
    const QTime t(hour, minute, second);
    // The digit checks alone would let through 30 February or 24:00:00.
    if (!d.isValid() || !t.isValid()) return std::nullopt;
    QDateTime utc(d, t, Qt::UTC);
    return utc.addSecs(-offsetSec);
}

QByteArray sha256(QByteArrayView data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

} // namespace pelmor
