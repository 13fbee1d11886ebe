#include "text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

namespace pelmor {

namespace {

icu::UnicodeString alias(const QString& s) {
    // Read-only alias over the QString's buffer: no copy.
    return icu::UnicodeString(false, reinterpret_cast<const char16_t*>(s.utf16()), int32_t(s.size()));
}

QString fromIcu(const icu::UnicodeString& u) {
    return QString(reinterpret_cast<const QChar*>(u.getBuffer()), u.length());
}

std::optional<IcuRegex::Match> readMatch(icu::RegexMatcher& m, UErrorCode& status) {
    IcuRegex::Match out;
    const int32_t s = m.start(status), e = m.end(status);
    out.range = {s, e - s};
    const int32_t n = m.groupCount();
    out.groups.reserve(std::size_t(n));
    for (int32_t g = 1; g <= n; ++g) {
        const int32_t gs = m.start(g, status), ge = m.end(g, status);
        if (gs < 0) out.groups.emplace_back(std::nullopt);
        else out.groups.emplace_back(TextRange{gs, ge - gs});
    }
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

struct BreakIter {
    std::unique_ptr<icu::BreakIterator> it;
    icu::UnicodeString text;
    explicit BreakIter(const QString& s) : text(alias(s)) {
        UErrorCode status = U_ZERO_ERROR;
        it.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it) throw std::runtime_error("ICU character break iterator unavailable");
        it->setText(text);
    }
};

// The program's own terms that ICU's dictionary splits: kept whole, as its dictionary's words are.
constexpr std::array<std::u16string_view, 9> ownTerms = {u"逐字稿", u"文件夹", u"单声道", u"原文卡", u"生词本",
                                                         u"复习题", u"课程库", u"语言包", u"听课"};

// Chinese, Japanese and Korean characters and their punctuation: the wide and full-width ones.
bool isWide(char32_t c) {
    const auto width = UEastAsianWidth(u_getIntPropertyValue(UChar32(c), UCHAR_EAST_ASIAN_WIDTH));
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH;
}

// Marks no line may begin with (closing brackets and quotes, commas, full stops, "/") or end with
// (opening brackets and quotes).
bool closes(char32_t c) {
    const auto type = UCharCategory(u_charType(UChar32(c)));
    return type == U_END_PUNCTUATION || type == U_FINAL_PUNCTUATION || type == U_OTHER_PUNCTUATION;
}
bool opens(char32_t c) {
    const auto type = UCharCategory(u_charType(UChar32(c)));
    return type == U_START_PUNCTUATION || type == U_INITIAL_PUNCTUATION;
}

// The units a number is written with in the program's texts: a blank between the number and its unit
// never ends a line ("115 MB/小时", "16 kHz"), nor one before a Chinese measure word ("12 句").
constexpr std::array<std::u16string_view, 30> unitSymbols = {
    u"B",  u"KB", u"kB", u"MB",  u"GB",  u"TB", u"KiB", u"MiB", u"GiB", u"TiB", u"Hz", u"kHz", u"MHz", u"GHz", u"ms",
    u"s",  u"min", u"h", u"px",  u"pt",  u"dB", u"fps", u"mm",  u"cm",  u"m",   u"km", u"kg",  u"g",   u"x",   u"k"};

// Whether a unit of the number before it begins at `at`: a unit symbol standing alone (what follows it
// is no letter), a sign (%, °, ×), or a wide character (a measure word, 张 or 句).
bool unitAt(const QString& text, qsizetype at) {
    const QChar first = text[at];
    if (first == u'%' || first == u'°' || first == u'×' || first == u'℃') return true;
    if (first.isHighSurrogate() || first.unicode() >= 0x2E80) {
        const char32_t c = first.isHighSurrogate() && at + 1 < text.size() ? QChar::surrogateToUcs4(first, text[at + 1]) : first.unicode();
        return isWide(c) && !closes(c) && !opens(c);
    }
    qsizetype end = at;
    while (end < text.size() && text[end].isLetter() && text[end].unicode() < 0x2E80) ++end;
    if (end == at) return false;
    const QStringView word = QStringView(text).mid(at, end - at);
    return std::any_of(unitSymbols.begin(), unitSymbols.end(), [&](std::u16string_view u) {
        return word == QStringView(u.data(), qsizetype(u.size()));
    });
}

// Whether the blanks just before `at` follow a number: the unit at `at` stays with it.
bool afterNumber(const QString& text, qsizetype at) {
    qsizetype i = at;
    while (i > 0 && text[i - 1].isSpace()) --i;
    return i < at && i > 0 && text[i - 1].isDigit();
}

char32_t codePointBefore(const QString& text, qsizetype at) {
    if (at >= 2 && text[at - 1].isLowSurrogate() && text[at - 2].isHighSurrogate())
        return QChar::surrogateToUcs4(text[at - 2], text[at - 1]);
    return text[at - 1].unicode();
}

char32_t codePointAt(const QString& text, qsizetype at) {
    if (at + 1 < text.size() && text[at].isHighSurrogate() && text[at + 1].isLowSurrogate())
        return QChar::surrogateToUcs4(text[at], text[at + 1]);
    return text[at].unicode();
}

icu::BreakIterator& wordIterator() {
    // One per thread: making one loads the dictionaries' state, and an iterator is not shared.
    thread_local std::unique_ptr<icu::BreakIterator> words = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(icu::Locale("zh"), status));
        if (U_FAILURE(status) || !it) throw std::runtime_error("ICU word break iterator unavailable");
        return it;
    }();
    return *words;
}

const icu::Normalizer2& normalizer(bool composed) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = composed ? icu::Normalizer2::getNFCInstance(status)
                                         : icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || !n) throw std::runtime_error("ICU normalizer unavailable");
    return *n;
}

QString normalize(const QString& text, bool composed) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString src = alias(text);
    const auto& n = normalizer(composed);
    if (n.isNormalized(src, status) && U_SUCCESS(status)) return text;
    status = U_ZERO_ERROR;
    icu::UnicodeString out = n.normalize(src, status);
    if (U_FAILURE(status)) return text;
    return fromIcu(out);
}

} // namespace

struct IcuRegex::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;
};

QString IcuRegex::Match::captured(const QString& text, int group) const {
    if (group == 0) return text.mid(range.location, range.length);
    if (group < 1 || std::size_t(group) > groups.size() || !groups[std::size_t(group - 1)]) return {};
    const TextRange r = *groups[std::size_t(group - 1)];
    return text.mid(r.location, r.length);
}

IcuRegex::IcuRegex(const QString& pattern, std::uint32_t flags) : pattern_(pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError pe{};
    compiled_ = std::make_unique<Impl>();
    compiled_->pattern.reset(icu::RegexPattern::compile(alias(pattern), flags, pe, status));
    if (U_FAILURE(status) || !compiled_->pattern)
        throw std::invalid_argument("invalid regular expression: " + pattern.toStdString());
}

IcuRegex::~IcuRegex() = default;
IcuRegex::IcuRegex(IcuRegex&&) noexcept = default;
IcuRegex& IcuRegex::operator=(IcuRegex&&) noexcept = default;

std::vector<IcuRegex::Match> IcuRegex::matchAll(const QString& text) const {
    std::vector<Match> out;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = alias(text);
    std::unique_ptr<icu::RegexMatcher> m(compiled_->pattern->matcher(input, status));
    if (U_FAILURE(status)) return out;
    while (m->find(status) && U_SUCCESS(status)) {
        auto match = readMatch(*m, status);
        if (!match) break;
        out.push_back(std::move(*match));
    }
    return out;
}

std::optional<IcuRegex::Match> IcuRegex::firstMatch(const QString& text, qsizetype from) const {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = alias(text);
    std::unique_ptr<icu::RegexMatcher> m(compiled_->pattern->matcher(input, status));
    if (U_FAILURE(status)) return std::nullopt;
    if (from < 0 || from > text.size()) return std::nullopt;
    if (!m->find(int64_t(from), status) || U_FAILURE(status)) return std::nullopt;
    return readMatch(*m, status);
}

std::vector<qsizetype> graphemeBoundaries(const QString& text) {
    std::vector<qsizetype> out;
    out.push_back(0);
    if (text.isEmpty()) return out;
    BreakIter b(text);
    for (int32_t p = b.it->next(); p != icu::BreakIterator::DONE; p = b.it->next()) out.push_back(p);
    return out;
}

std::vector<qsizetype> wordBreaks(const QString& text) {
    std::vector<qsizetype> out{0};
    if (text.isEmpty()) return out;
    const icu::UnicodeString u = alias(text);
    icu::BreakIterator& words = wordIterator();
    words.setText(u);
    std::vector<bool> inside(std::size_t(text.size()) + 1, false);
    for (std::u16string_view term : ownTerms) {
        const QString t = QString::fromUtf16(term.data(), qsizetype(term.size()));
        for (qsizetype at = text.indexOf(t); at >= 0; at = text.indexOf(t, at + 1))
            for (qsizetype i = at + 1; i < at + t.size(); ++i) inside[std::size_t(i)] = true;
    }
    for (int32_t p = words.following(0); p != icu::BreakIterator::DONE && p < text.size(); p = words.next()) {
        if (inside[std::size_t(p)]) continue;
        const char32_t before = codePointBefore(text, p), after = codePointAt(text, p);
        if (isWhitespaceOrNewline(after)) continue;
        // After a blank a line breaks whatever follows (a layout breaks at blanks of its own accord), but
        // for the unit of a number before it.
        if (isWhitespaceOrNewline(before) ? !(afterNumber(text, p) && unitAt(text, p))
                                          : (isWide(before) && isWide(after) && !closes(after) && !opens(before)))
            out.push_back(p);
    }
    static const icu::UnicodeString none;
    words.setText(none); // the iterator refers to the text it was given: none of this call's outlives it
    out.push_back(text.size());
    return out;
}

std::optional<qsizetype> wordBreakNear(const QString& text, qsizetype at, bool forward) {
    at = std::clamp<qsizetype>(at, 0, text.size());
    constexpr qsizetype reach = 64;
    qsizetype from = std::max<qsizetype>(0, at - reach), to = std::min(text.size(), at + reach);
    if (from > 0 && text[from].isLowSurrogate()) --from;
    if (to < text.size() && text[to].isLowSurrogate()) ++to;
    const std::vector<qsizetype> breaks = wordBreaks(text.mid(from, to - from));
    std::optional<qsizetype> best;
    for (qsizetype b : breaks) {
        // The ends of a stretch are breaks only where the text ends.
        if ((b == 0 && from > 0) || (from + b == to && to < text.size())) continue;
        const qsizetype p = from + b;
        if (forward ? p >= at && !best : p <= at) best = p;
    }
    return best;
}

QString keepWordsWhole(const QString& text) {
    const std::vector<qsizetype> breaks = wordBreaks(text);
    const std::vector<qsizetype> characters = graphemeBoundaries(text);
    QString out;
    out.reserve(text.size() + text.size() / 2);
    std::size_t next = 0;
    qsizetype last = 0;
    for (qsizetype p : characters) {
        if (p == 0 || p == text.size()) continue;
        while (next < breaks.size() && breaks[next] < p) ++next;
        if (next < breaks.size() && breaks[next] == p) continue;
        const char32_t before = codePointBefore(text, p), after = codePointAt(text, p);
        if (isWhitespaceOrNewline(after)) continue; // never broken before
        if (before == U' ') {
            // A layout breaks at a blank whatever joins it: the blank between a number and its unit
            // becomes one that does not break (drawn the same).
            out += QStringView(text).mid(last, p - 1 - last);
            out += QChar(0x00A0);
            last = p;
            continue;
        }
        // Where a line breaker may break: beside Chinese, after a slash or a dash.
        const bool breakable = isWide(before) || isWide(after) || before == U'/' || before == U'-' ||
                               (before >= 0x2010 && before <= 0x2014);
        if (!breakable) continue;
        out += QStringView(text).mid(last, p - last);
        out += QChar(0x2060);
        last = p;
    }
    out += QStringView(text).mid(last);
    return out;
}

bool isGraphemeBoundary(const QString& text, qsizetype offset) {
    if (offset == 0 || offset == text.size()) return true;
    if (offset < 0 || offset > text.size()) return false;
    BreakIter b(text);
    return b.it->isBoundary(int32_t(offset));
}

qsizetype graphemeCount(const QString& text) {
    return qsizetype(graphemeBoundaries(text).size()) - 1;
}

QString graphemePrefix(const QString& text, qsizetype n) {
    if (n <= 0) return {};
    const auto bounds = graphemeBoundaries(text);
    if (qsizetype(bounds.size()) - 1 <= n) return text;
    return text.left(bounds[std::size_t(n)]);
}

TextRange composedRange(const QString& text, TextRange range) {
    const qsizetype size = text.size();
    qsizetype start = std::clamp<qsizetype>(range.location, 0, size);
    qsizetype end = std::clamp<qsizetype>(range.location + std::max<qsizetype>(range.length, 0), start, size);
    if (text.isEmpty()) return {0, 0};
    BreakIter b(text);
    if (!b.it->isBoundary(int32_t(start))) start = b.it->preceding(int32_t(start));
    if (end > start && !b.it->isBoundary(int32_t(end))) end = b.it->following(int32_t(end));
    if (end == start && range.length > 0) end = b.it->following(int32_t(start));
    return {start, end - start};
}

QString rootLower(const QString& text) {
    icu::UnicodeString u(reinterpret_cast<const char16_t*>(text.utf16()), int32_t(text.size()));
    u.toLower(icu::Locale::getRoot());
    return fromIcu(u);
}

QString rootUpper(const QString& text) {
    icu::UnicodeString u(reinterpret_cast<const char16_t*>(text.utf16()), int32_t(text.size()));
    u.toUpper(icu::Locale::getRoot());
    return fromIcu(u);
}

QString toNfc(const QString& text) { return normalize(text, true); }
QString toNfd(const QString& text) { return normalize(text, false); }

bool textEquals(const QString& a, const QString& b) {
    if (a == b) return true;
    return toNfd(a) == toNfd(b);
}

bool isWhitespaceOrNewline(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const int8_t t = u_charType(UChar32(c));
    return t == U_SPACE_SEPARATOR || t == U_LINE_SEPARATOR || t == U_PARAGRAPH_SEPARATOR;
}

bool isPunctuation(char32_t c) {
    const int8_t t = u_charType(UChar32(c));
    return t == U_DASH_PUNCTUATION || t == U_START_PUNCTUATION || t == U_END_PUNCTUATION ||
           t == U_CONNECTOR_PUNCTUATION || t == U_OTHER_PUNCTUATION || t == U_INITIAL_PUNCTUATION ||
           t == U_FINAL_PUNCTUATION;
}

QString trimmedBy(const QString& text, bool (*pred)(char32_t)) {
    const auto* u = reinterpret_cast<const char16_t*>(text.utf16());
    const int32_t n = int32_t(text.size());
    int32_t start = 0, end = n;
    while (start < end) {
        UChar32 c;
        int32_t next = start;
        U16_NEXT(u, next, end, c);
        if (!pred(char32_t(c))) break;
        start = next;
    }
    while (end > start) {
        UChar32 c;
        int32_t prev = end;
        U16_PREV(u, start, prev, c);
        if (!pred(char32_t(c))) break;
        end = prev;
    }
    return text.mid(start, end - start);
}

QString oneLine(QString text) {
    for (QChar& c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029) c = QLatin1Char(' ');
    }
    return text;
}

int guessedLineCount(const QString& text, int narrow, int wide, int width) {
    // Counted without a branch, 16 units at a time, so that the loop is vectorised: the rows of a long
    // lesson are guessed by the tens of thousands. A newline takes no width and a low surrogate adds
    // nothing to its pair; every other unit from U+1100 on is wide.
    const char16_t* u = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype n = text.size();
    qint64 newlines = 0, wideUnits = 0, lowSurrogates = 0;
    const auto count = [&](char16_t c) {
        newlines += c == u'\n';
        wideUnits += c >= 0x1100;
        lowSurrogates += (c & 0xFC00) == 0xDC00;
    };
    qsizetype i = 0;
    for (; i + 16 <= n; i += 16)
        for (int k = 0; k < 16; ++k) count(u[i + k]);
    for (; i < n; ++i) count(u[i]);
    const qint64 advance = qint64(narrow) * (n - newlines - wideUnits) + qint64(wide) * (wideUnits - lowSurrogates);
    return 1 + int(newlines) + int(advance / std::max(1, width));
}

} // namespace pelmor
