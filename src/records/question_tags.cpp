/*
 * Stores question tags as JSON, folds a tag log into the set of question sentences, and judges
 * sentences with fixed English patterns. The judging functions trim the text, drop leading fillers
 * where a pattern is anchored to the start, and then try the patterns in turn.
 * acceptsProposedQuestion sits on top: it takes what isAudienceQuestion accepts and puts the rest
 * through the shape, "you" and teacher tests. The compiled patterns are the only state the rules
 * share.
 */
#include "question_tags.h"

#include "ids.h"
#include "text.h"

#include <QHash>

namespace pelmor {

// These strings are the stored spelling, used for both writing and reading, so changing one breaks
// the match with lines already written.
const EnumTexts<ChunkTag::Kind, 1> chunkTagKindTexts{{{{ChunkTag::Kind::question, "question"}}}};
const EnumTexts<ChunkTag::By, 3> chunkTagByTexts{{{
    {ChunkTag::By::rule, "rule"}, {ChunkTag::By::ai, "ai"}, {ChunkTag::By::user, "user"}}}};

JValue ChunkTag::toJson() const {
    JValue o = JValue::object();
    o.set("chunkID", uuidText(chunkID)).set("kind", chunkTagKindTexts.text(kind)).set("on", on)
        .set("by", chunkTagByTexts.text(by)).set("at", isoDateText(at));
    return o;
}

// Reads the same five keys that toJson writes; a key renamed on one side must be renamed on the
// other.
ChunkTag ChunkTag::fromJson(const QJsonObject& json) {
    JsonReader r(json);
    ChunkTag t;
    t.chunkID = r.uuid("chunkID");
    t.kind = chunkTagKindTexts.decode(r.raw("kind"), "kind");
    t.on = r.boolean("on");
    t.by = chunkTagByTexts.decode(r.raw("by"), "by");
    t.at = r.date("at");
    return t;
}

QSet<QUuid> ChunkTag::resolve(std::span<const ChunkTag> tags) {
    QHash<QUuid, bool> user;
    QHash<QUuid, bool> automatic;
    // insert replaces an earlier value, so each map ends up with the last tag per sentence. User
    // and automatic tags stay apart so that a later automatic tag cannot override the user.
    for (const ChunkTag& t : tags) (t.by == By::user ? user : automatic).insert(t.chunkID, t.on);
    QSet<QUuid> out;
    // A user entry blocks the automatic one even when it is off. For the log rule on, user off, ai
    // on, the sentence stays out.
    for (auto it = automatic.cbegin(); it != automatic.cend(); ++it)
        if (it.value() && !user.contains(it.key())) out.insert(it.key());
    for (auto it = user.cbegin(); it != user.cend(); ++it)
        if (it.value()) out.insert(it.key());
    return out;
}

// Mixes in the same members that operator== compares, so equal tags hash alike. The enums go in as
// int.
size_t qHash(const ChunkTag& t, size_t seed) {
    return qHashMulti(seed, t.chunkID, int(t.kind), t.on, int(t.by), t.at);
}

namespace QuestionTagger {

namespace {

constexpr std::uint32_t kI = IcuRegex::CaseInsensitive;
// In Comments mode, blanks and line feeds in a pattern are ignored, which lets the long patterns
// be laid out in rows. A space to be matched must be written \s+, and an unescaped # would start a
// comment.
constexpr std::uint32_t kIx = IcuRegex::CaseInsensitive | IcuRegex::Comments;

QString lines(std::initializer_list<const char*> parts) {
    QStringList out;
    for (const char* p : parts) out << QString::fromUtf8(p);
    return out.join(QLatin1Char('\n'));
}

// The closing \s+ demands a blank after the filler, so "hi" does not match inside "history", and a
// bare "Okay?" is left whole.
const IcuRegex& fillers() {
    static const IcuRegex re(
        QStringLiteral(R"(^\s*(?:um+|uh+|erm?|ah+|oh|hi|hello|hey|yeah|yes|okay|ok|professor|sir|miss|ma'am)\s*[,.:;!-]*\s+)"),
        kI);
    return re;
}

const IcuRegex& opener() {
    static const IcuRegex re(
        lines({
            R"(^(?:)",
            R"(  sorry\b)",
            R"(| excuse\s+me\b)",
            R"(| pardon(?:\s+me)?\b)",
            R"(| (?:can|could|may)\s+i\s+(?:just\s+)?ask(?!\s+(?:you\s+all|everyone|everybody|the\s+class|the\s+room|all\s+of\s+you))\b)",
            R"(| i\s+(?:have|'ve\s+got|got)\s+(?:a\s+|one\s+|a\s+quick\s+|a\s+small\s+)?question(?!\s+for\s+(?:you|everyone|everybody|the\s+class|all\s+of\s+you))\b)",
            R"(| (?:just\s+)?(?:a\s+)?quick\s+question\b)",
            R"(| (?:can|could|would)\s+you\s+(?:please\s+|just\s+|maybe\s+)?(?:repeat|explain|clarify|elaborate|go\s+over|go\s+back|say\s+that\s+again|say\s+it\s+again|slow\s+down|speak\s+up|write\s+that|spell)\b)",
            R"(| what\s+do\s+you\s+mean\b)",
            R"(| what\s+did\s+you\s+mean\b)",
            R"(| did\s+you\s+say\b)",
            R"(| i\s+(?:don't|do\s+not|didn't|did\s+not)\s+(?:quite\s+)?(?:understand|follow|get|catch|hear)\b)",
            R"())",
        }),
        kIx);
    return re;
}

const IcuRegex& isItOr() {
    static const IcuRegex re(QStringLiteral(R"(^is\s+it\s+.+\s+or\s+.+\?$)"), kI);
    return re;
}

const IcuRegex& teacherPronoun() {
    static const IcuRegex re(QStringLiteral(R"(\b(?:we|us|our|ourselves|everyone|everybody|class)\b)"), kI);
    return re;
}

const IcuRegex& interrogativeStart() {
    static const IcuRegex re(
        QStringLiteral(R"(^(?:is|are|am|was|were|do|does|did|can|could|would|should|will|shall|may|might|has|have|had|what|which|when|where|how|why|who|whom|whose)\b)"),
        kI);
    return re;
}

const IcuRegex& whStart() {
    static const IcuRegex re(QStringLiteral(R"(^(?:what|which|when|where|how|why|who|whom|whose)\b)"), kI);
    return re;
}

const IcuRegex& teacherLeadIn() {
    static const IcuRegex re(
        QStringLiteral(R"(^(?:so|now|okay|ok|right|well|first|firstly|second|secondly|third|then|and|but|or|again|also|next|finally)\b)"),
        kI);
    return re;
}

// The first alternative finds a closing tag after other words, as in "..., isn't it?"; n't has no
// \b before it because it sits inside a word. The second must span the whole sentence, as in "Any
// questions?".
const IcuRegex& teacherTail() {
    static const IcuRegex re(
        QStringLiteral(R"((?:\b(?:right|okay|ok|yes|yeah|agreed|correct|clear|see|understand|follow)|n't\s+(?:it|that|they|we|you|he|she))\s*\?$|^(?:right|okay|ok|agreed|yes|who\s+knows|any\s+questions|questions|clear)\s*\?$)"),
        kI);
    return re;
}

// Anchored to the start, unlike teacherAsk, which finds its phrases anywhere in the sentence.
const IcuRegex& teacherPhrase() {
    static const IcuRegex re(
        lines({
            R"(^(?:)",
            R"(  what\s+about | what\s+if | what\s+happens | what\s+would\s+happen | how\s+many | how\s+much | how\s+do\s+we | how\s+can\s+we | how\s+should\s+we)",
            R"(| where\s+do\s+(?:you|we)\s+stop | which\s+would\s+you | who\s+can\s+tell | anyone | anybody | does\s+anyone | does\s+anybody | has\s+anyone)",
            R"(| think\s+about | suppose | imagine | let's\s+ask | the\s+question\s+is | would\s+that\s+be)",
            R"()\b)",
        }),
        kIx);
    return re;
}

const IcuRegex& teacherAsk() {
    static const IcuRegex re(
        lines({
            R"(\b(?:)",
            R"(  (?:would|do|can|could|did|don't|wouldn't|didn't|should)\s+you\s+(?:agree|think|see|remember|recall|know|imagine|guess|say|still|want|accept|call|find|notice|believe|suppose|expect|all))",
            R"(| what\s+(?:do|did|would|will)\s+you\s+(?:find|think|say|see|get|notice|expect|make\s+of|do))",
            R"(| you\s+all | all\s+of\s+you | each\s+of\s+you | any\s+of\s+you | those\s+of\s+you | some\s+of\s+you | if\s+you\s+like | you\s+might\s+(?:think|say|ask|wonder) | you\s+may\s+(?:think|say|ask|wonder))",
            R"(| ask\s+(?:you|yourself|yourselves))",
            R"()\b)",
        }),
        kIx);
    return re;
}

// Accepts the full-width question mark as well as the ASCII one.
bool endsWithQuestionMark(const QString& t) {
    return t.endsWith(QChar(u'?')) || t.endsWith(QChar(u'\uFF1F'));
}

// Drops leading filler and greeting words ("Um, okay, ") one match at a time.
QString stripFillers(QString text) {
    while (auto m = fillers().firstMatch(text)) {
        // The pattern ends in \s+, so every match is non-empty and the loop shortens the text.
        if (m->range.end() <= 0) break;
        // The pattern is anchored at the start, so the end of the match is also the number of
        // characters to remove.
        text.remove(0, m->range.end());
    }
    return text;
}

// Words split by blanks and line feeds only.
qsizetype wordCount(const QString& s) {
    qsizetype n = 0;
    bool inWord = false;
    for (QChar c : s) {
        const bool sep = c == QLatin1Char(' ') || c == QLatin1Char('\n');
        // Counts a word where one begins, so repeated blanks add nothing.
        if (!sep && !inWord) ++n;
        inWord = !sep;
    }
    return n;
}

// Non-overlapping occurrences, left to right.
qsizetype occurrences(const QString& haystack, const QString& needle) {
    // The needle must not be empty, or the search would never advance.
    qsizetype n = 0;
    for (qsizetype at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + needle.size())) ++n;
    return n;
}

} // namespace

bool isAudienceQuestion(const QString& text) {
    const QString t = trimWhitespace(text);
    if (!endsWithQuestionMark(t)) return false;
    const QString s = stripFillers(t);
    // A student's opening settles the matter at once; the limits below apply only to the "is it
    // ... or ...?" form.
    if (opener().contains(s)) return true;
    if (!isItOr().contains(s)) return false;
    // occurrences and startsWith compare case exactly, hence the lowered copy.
    const QString l = rootLower(s);
    // A short, single choice passes: "Um, is it sine or cosine?" is stripped to five words with
    // one "is it". "Is it sine or is it cosine?" has two and is refused.
    if (wordCount(s) > 12 || occurrences(l, QStringLiteral("is it")) != 1) return false;
    if (teacherPronoun().contains(s)) return false;
    return !l.startsWith(QStringLiteral("is it that "));
}

bool isQuestionShaped(const QString& text) {
    const QString t = trimWhitespace(text);
    if (endsWithQuestionMark(t)) return true;
    // Fillers must go first, since the pattern is anchored: "Um, how does it work" counts even
    // without a question mark.
    return interrogativeStart().contains(stripFillers(t));
}

bool looksLikeTeacherQuestion(const QString& text) {
    const QString s = stripFillers(trimWhitespace(text));
    // One match among the six is enough. whStart makes this broad: a plain "What is that?" already
    // counts as the teacher's.
    for (const IcuRegex* re : {&teacherLeadIn(), &teacherTail(), &teacherPhrase(), &teacherAsk(), &teacherPronoun(),
                               &whStart()})
        if (re->contains(s)) return true;
    return false;
}

bool acceptsProposedQuestion(const QString& text) {
    // This has to come before the teacher test: "What do you mean?" is accepted here, though
    // whStart would refuse it below.
    if (isAudienceQuestion(text)) return true;
    const QString t = trimWhitespace(text);
    if (!isQuestionShaped(t)) return false;
    // Without a student's opening, the sentence must address someone. "Are you using the same
    // constant?" passes this and the teacher test; "Do you agree?" passes this but is refused by
    // teacherAsk.
    if (!youWord().contains(t)) return false;
    return !looksLikeTeacherQuestion(t);
}

const IcuRegex& youWord() {
    // The word boundaries keep "yourself" from matching, while "you're" still does.
    static const IcuRegex re(QStringLiteral(R"(\b(?:you|your|yours)\b)"), kI);
    return re;
}

} // namespace QuestionTagger

} // namespace pelmor
