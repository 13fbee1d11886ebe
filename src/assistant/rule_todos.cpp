#include "rule_todos.h"

#include "insight_ids.h"
#include "records/text.h"

namespace pelmor::InsightsEngine {

namespace {

constexpr std::uint32_t kI = IcuRegex::CaseInsensitive;
// The Comments flag makes the regex engine skip literal blanks in a pattern, so a blank to be
// matched must be written as \s.
constexpr std::uint32_t kIx = IcuRegex::CaseInsensitive | IcuRegex::Comments;

QString cat(std::initializer_list<QString> parts) {
    QString out;
    // Joined with nothing between, so a regex group may open in one piece and close in a later
    // one, as timeExpr() does.
    for (const QString& p : parts) out += p;
    return out;
}

// Shared pieces: weekdays, months, and the spoken lead-in at the start of a sentence.
const QString& weekday() {
    // Each shared piece uses non-capturing groups only. A capturing one would shift the group
    // numbers of the patterns that embed it, and ruleHit() reads those by number. The outer group
    // also keeps the alternatives from spilling into the surrounding pattern.
    static const QString s = QStringLiteral("(?:monday|tuesday|wednesday|thursday|friday|saturday|sunday)");
    return s;
}
const QString& month() {
    static const QString s = QStringLiteral(
        "(?:january|february|march|april|may|june|july|august|september|october|november|december)");
    return s;
}
const QString& leadIn() {
    // Swallows any run of filler words, including none: "So, um, finally submit it" leaves "submit
    // it". The ^ ties whatever follows to the start of the sentence, so a pattern can use this
    // only at its front or at the front of an alternative.
    static const QString s = QStringLiteral(
        R"(^(?:(?:so|okay|ok|right|now|and|also|then|finally|alright|all\s+right|well|um|uh|oh|anyway|lastly|one\s+more\s+thing|before\s+you\s+go|before\s+we\s+finish)[,\s]+)*)");
    return s;
}

// The time expression the deadline patterns embed; the order of the alternatives matters.
const QString& timeExpr() {
    // The engine takes the first alternative that fits, not the longest. The day-and-month form
    // therefore stands before the bare "the 5th": the other way round, "the 5th of May" would
    // match only as "the 5th".
    static const QString s = cat({
        QStringLiteral("(?:"),
        QStringLiteral(R"((?:next|this|the\s+coming|the\s+following)\s+(?:week|month|term|semester|class|session|lecture|seminar|tutorial|time|meeting|)"),
        weekday(), QStringLiteral(")"),
        QStringLiteral(R"(|(?:tomorrow|tonight|today|midnight|noon)(?:\s+(?:morning|afternoon|evening|night))?)"),
        QStringLiteral(R"(|(?:a|one|two|three|four)\s+weeks?(?:'s)?\s+time)"),
        QStringLiteral(R"(|the\s+end\s+of\s+(?:the\s+|this\s+|next\s+)?(?:week|month|term|semester|year|day))"),
        QStringLiteral(R"(|the\s+(?:start|beginning)\s+of\s+(?:the\s+|next\s+)?(?:week|month|term|semester))"),
        QStringLiteral(R"(|week\s+(?:\d{1,2}|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve))"),
        QStringLiteral(R"(|(?:the\s+)?\d{1,2}(?:st|nd|rd|th)?(?:\s+of)?\s+)"), month(),
        QStringLiteral("|"), month(), QStringLiteral(R"(\s+(?:the\s+)?\d{1,2}(?:st|nd|rd|th)?)"),
        QStringLiteral(R"(|the\s+\d{1,2}(?:st|nd|rd|th))"),
        QStringLiteral("|"), weekday(),
        QStringLiteral(R"((?:\s+(?:morning|afternoon|evening|night|week|at\s+\d{1,2}(?::\d{2})?\s*(?:am|pm|o'clock)?))?)"),
        QStringLiteral(R"(|(?:our\s+|the\s+)?next\s+(?:class|session|lecture|seminar|meeting|tutorial))"),
        QStringLiteral(")"),
    });
    return s;
}

// Each pattern is compiled once, on first use, and then only read.
#define PELMOR_PATTERN(name, flags, ...)                  \
    const IcuRegex& name() {                              \
        static const IcuRegex re(cat({__VA_ARGS__}), flags); \
        return re;                                        \
    }

PELMOR_PATTERN(dueExpr, kIx,
               QStringLiteral(R"((?:\b(?:by|before|until|till|no\s+later\s+than)\s+then\b|\b(?:(?:on|by|before|until|till|no\s+later\s+than|for|at|in|from)\s+)?)"),
               timeExpr(), QStringLiteral(R"(\b))"))

PELMOR_PATTERN(questionStart, kI,
               QStringLiteral(R"(^\s*(?:is|are|am|was|were|do|does|did|can|could|would|should|will|shall|may|might|has|have|had|what|which|when|where|how|why|who|whom|whose)\b)"))

PELMOR_PATTERN(pastNarrative, kIx,
               QStringLiteral(R"(\b(?:was|were|wasn't|weren't|had|hadn't|did|didn't|used\s+to|ago|back\s+in|back\s+then|at\s+the\s+time|historically|originally|yesterday|discussed|finished|completed|submitted|last\s+(?:week|time|year|term|century|lecture|session|month|night|semester)|in\s+(?:the\s+)?(?:1[0-9]{3}|20[0-2][0-9])|(?:nineteen|eighteen|seventeen|sixteen)\s+(?:hundred|\w+ty|\w+teen|oh)|centur(?:y|ies))\b)"))

PELMOR_PATTERN(notAnInstruction, kI,
               QStringLiteral("\\b(?:not|no|never|don['\u2019]t|doesn['\u2019]t|isn['\u2019]t|aren['\u2019]t|won['\u2019]t|cannot|can['\u2019]t|cancelled|canceled|optional|if|suppose|imagine|for\\s+example|for\\s+instance)\\b"))

PELMOR_PATTERN(submitImperative, kI, leadIn(),
               QStringLiteral(R"((?:please\s+)?(?:submit|hand\s+in|turn\s+in|upload|send\s+me|email\s+me)\b)"))

PELMOR_PATTERN(addressedToStudents, kI,
               QStringLiteral(R"(\b(?:you|your|yours|yourselves|please|everyone|everybody|all\s+of\s+you|class)\b)"))

PELMOR_PATTERN(forNextWeek, kIx, leadIn(),
               QStringLiteral(R"((?:please\s+)?(for\s+(?:next|this)\s+(?:week|time|class|session|lecture|seminar|tutorial|)"),
               weekday(),
               QStringLiteral(R"())\s*[,:]?\s*(?:please\s+)?(?:(?:i|we)\s+(?:want|'d\s+like|would\s+like|need)\s+you\s+(?:all\s+)?to\s+|you\s+(?:should|need\s+to|have\s+to|must|will\s+need\s+to|'ll\s+need\s+to)\s+|make\s+sure\s+(?:that\s+)?you\s+(?:all\s+)?)?(?:all\s+)?(?:also\s+)?(?:please\s+)?([a-z]+(?:\s+(?:up|on|at|over|through))?)\s+(.+)$)"))

PELMOR_PATTERN(readVerb, kI, QStringLiteral(R"(^(?:re-?read|read)$)"))

PELMOR_PATTERN(taskVerb, kI,
               QStringLiteral(R"(^(?:do|finish|complete|write|prepare|answer|solve|attempt|work\s+(?:on|through)|bring|revise|review|look\s+at|look\s+over|go\s+over|go\s+through|watch|listen\s+to|practice|practise|try|draft|outline|summarise|summarize|memorise|memorize|learn|study|fill\s+in|hand\s+in|submit|sketch|draw|calculate|derive|translate)$)"))

PELMOR_PATTERN(readImperative, kIx, QStringLiteral("(?:"), leadIn(),
               QStringLiteral(R"((?:(?:for|before|by|over|during|after)\s+(?:next|this|the)\s+\w+(?:\s+\w+)?[,:]?\s+)?(?:please\s+)?(?:go\s+(?:and|away\s+and)\s+)?(?:re-?)?read\s+)"
                              R"(|\b(?:please|(?:can|could|would)\s+you\s+(?:all\s+)?(?:please\s+)?|(?:i|we)\s+(?:want|'d\s+like|would\s+like|need|expect)\s+you\s+(?:all\s+)?to|you\s+(?:should|must|need\s+to|have\s+to|ought\s+to|'ll\s+need\s+to|will\s+need\s+to|are\s+expected\s+to|are\s+to|have\s+got\s+to|'ve\s+got\s+to)|make\s+sure\s+(?:that\s+)?you(?:\s+all)?|(?:try|remember|don't\s+forget|be\s+sure)\s+to|everyone\s+(?:should|needs\s+to|must|has\s+to)|your\s+(?:task|job|homework|assignment|reading)\s+(?:for\s+(?:next|this)\s+\w+\s+)?is\s+to)\s+(?:all\s+)?(?:also\s+)?(?:please\s+)?(?:go\s+(?:and|away\s+and)\s+)?(?:re-?)?read\s+))"
                              R"(((?:(?:through|over|up\s+on)\s+)?(?:(?:the|that|this|those|these|both|all|your|his|her|their|our|some|of|a|an)\s+|\w+'s\s+|(?:first|second|third|last|next|remaining|rest|whole|entire|short|long|two|three|four|five|few|opening|closing|final|introductory)\s+)*)"
                              R"((?:chapters?|chs?\.|sections?|pages?|pp\.|articles?|papers?|handouts?|essays?|books?|texts?|readings?|introduction|preface|conclusion|parts?|lecture\s+notes|notes|passage|extract|excerpt|appendix|appendices|abstract|summary|slides?|chapter|)"),
               QStringLiteral("(?-i:[A-Z][a-zA-Z'\u2019-]+)).*)$"))

PELMOR_PATTERN(readingFor, kI,
               QStringLiteral(R"(\b(?:the\s+)?readings?\s+(for\s+(?:next|this)\s+(?:week|time|class|session|lecture|seminar|tutorial|)"),
               weekday(), QStringLiteral(R"())\s+(?:is|are|will\s+be|'s)\s+(.+)$)"))

PELMOR_PATTERN(homeworkTrigger, kI,
               QStringLiteral(R"(\b(?:homework|assignments?|coursework|problem\s+sets?|problem\s+sheets?|exercise\s+sheets?|worksheets?)\b)"))

PELMOR_PATTERN(homeworkInstruction, kI,
               QStringLiteral(R"(\b(?:you\s+(?:all\s+)?(?:have|must|should|need\s+to|are\s+to)|everyone\s+(?:must|should|needs\s+to))\s+(?:(?:do|finish|complete|submit|hand\s+in)\s+)?(?:(?:the|your|an?|some|this)\s+)?(?:homework|assignments?|coursework|problem\s+sets?|worksheets?)\b)"))

PELMOR_PATTERN(homeworkNonTask, kI,
               QStringLiteral(R"(\b(?:assignments?\s+(?:of|problem|problems|mechanism|operator|statement|rule|model)|random\s+assignment|assignment\s+to\s+(?:treatment|groups?|conditions?))\b)"))

PELMOR_PATTERN(homeworkSet, kIx,
               QStringLiteral(R"(\b(?:(?:i|we)(?:'ve|\s+have|'ll|\s+will|\s+am\s+going\s+to|'m\s+going\s+to|\s+are\s+going\s+to)?\s+(?:set|posted|post|put\s+up|uploaded|upload|give\s+you|given\s+you|hand\s+out|handed\s+out)\s+(?:an?\s+|some\s+|the\s+|your\s+|this\s+week's\s+|next\s+week's\s+)?(?:\w+\s+)?(?:homework|assignments?|coursework|problem\s+sets?|problem\s+sheets?|exercise\s+sheets?|worksheets?))"
                              R"(|there(?:'s|\s+is|\s+will\s+be)\s+(?:an?\s+|some\s+|also\s+an?\s+)?(?:\w+\s+)?(?:homework|assignment|coursework|problem\s+set|problem\s+sheet|exercise\s+sheet|worksheet))"
                              R"(|(?:the|your|this\s+week's|next\s+week's|tonight's|today's)\s+(?:\w+\s+)?(?:homework|assignments?|coursework|problem\s+sets?|problem\s+sheets?|exercise\s+sheets?|worksheets?)\s+(?:is|are|will\s+be|'s)\s+(?:to\b|due\b|on\s+the\b|available|online|posted|up\b|as\s+follows|the\s+following|this\b|that\b|chapter|question|questions|exercise|exercises|problem|problems|page|pages)))"))

PELMOR_PATTERN(homeworkImperative, kIx, leadIn(),
               QStringLiteral(R"((?:please\s+)?(?:do|finish|complete|hand\s+in|submit|bring|start|attempt|work\s+on|work\s+through|try|have\s+a\s+go\s+at)\s+(?:the|your|this|that|this\s+week's|next\s+week's)\s+(?:\w+\s+)?(?:homework|assignments?|coursework|problem\s+sets?|problem\s+sheets?|exercise\s+sheets?|worksheets?)\b)"))

PELMOR_PATTERN(homeworkIsTo, kI,
               QStringLiteral(R"(\b(?:homework|assignment|coursework|task)\s+(?:for\s+(?:next|this)\s+\w+\s+)?(?:is|will\s+be|'s)\s+to\s+(.+)$)"))

PELMOR_PATTERN(homeworkNoun, kI,
               QStringLiteral(R"(((?:the|your|this|that|an?|this\s+week's|next\s+week's)\s+(?:\w+\s+)?(?:homework|assignments?|coursework|problem\s+sets?|problem\s+sheets?|exercise\s+sheets?|worksheets?))\b)"))

PELMOR_PATTERN(workNoun, kI,
               QStringLiteral(R"(\b(?:essays?|assignments?|homework|coursework|papers?|reports?|drafts?|submissions?|problem\s+sets?|problem\s+sheets?|worksheets?|projects?|presentations?|dissertations?|thesis|theses|portfolios?|exercises?|answers|write-?ups?|work|proposals?|summaries|summary|reviews?|responses?|reflections?)\b)"))

PELMOR_PATTERN(financeDue, kI,
               QStringLiteral(R"(\b(?:payments?|interest|rent|bonds?|coupons?|loans?|debts?|tax|taxes|bills?|invoices?|dividends?|installments?|instalments?|mortgages?|balance|fees?|wages?|salar(?:y|ies)|premiums?)\b|\bdue\s+to\b)"))

PELMOR_PATTERN(isDue, kI,
               QStringLiteral(R"(((?:(?:the|your|this|that|these|those|both|all|each|every|our|my)\s+)?(?:\w+\s+){0,2}?(?:essays?|assignments?|homework|coursework|papers?|reports?|drafts?|submissions?|problem\s+sets?|problem\s+sheets?|worksheets?|projects?|presentations?|dissertations?|thesis|portfolios?|exercises?|answers|write-?ups?|work|proposals?|summaries|summary|reviews?|responses?|reflections?)(?:\s+(?:on|about|for)\s+(?:\w+\s+){0,6}?)?)?\b(?:is|are|'s|'re|will\s+be|be|are\s+all|is\s+all)\s+(?:all\s+)?due\b(?!\s+to\b))"))

PELMOR_PATTERN(deadlineIs, kIx,
               QStringLiteral(R"(\bdeadline(?:\s+for\s+((?:\w+\s+){1,6}?))?\s*(?:is|will\s+be|'s|:)\s+(?:on\s+|at\s+|by\s+)?)"),
               timeExpr(), QStringLiteral(R"(\b)"))

PELMOR_PATTERN(submitBy, kIx,
               QStringLiteral(R"(\b(?:submit|hand\s+in|turn\s+in|upload|send\s+(?:to\s+)?me|email\s+(?:to\s+)?me|get\s+(?:them|it)\s+(?:in|to\s+me)|hand|turn)\s+((?:\w+\s+){0,8}?)\b(?:by|before|until|till|no\s+later\s+than)\s+(?:then\b|)"),
               timeExpr(), QStringLiteral(R"(\b))"))

#undef PELMOR_PATTERN

struct RuleHit {
    TodoItem::Kind kind;
    QString text;
    // Empty when the sentence holds no time expression; reading and homework hits are still made
    // without one.
    std::optional<QString> due;
};

// This prefix carries its own blank. kSubmit has none because it can also be the whole text, so
// its users add the blank themselves.
const QString kRead = QStringLiteral("阅读 ");
const QString kHomework = QStringLiteral("完成作业");
const QString kHomeworkColon = QStringLiteral("完成作业：");
const QString kSubmit = QStringLiteral("提交");

// The part of `object` in front of the first case-blind occurrence of `phrase`; all of it otherwise.
QString cutBefore(const QString& object, const std::optional<QString>& phrase) {
    if (!phrase) return object;
    const qsizetype at = object.indexOf(*phrase, 0, Qt::CaseInsensitive);
    // A phrase that stands ahead of the object in the sentence is not found here, and the object
    // stays whole.
    return at < 0 ? object : object.left(at);
}

QString group(const IcuRegex::Match& m, const QString& text, int n) { return m.captured(text, n); }
bool took(const IcuRegex::Match& m, int n) {
    // groups[0] holds group 1, so n must be at least 1. An optional group that took no part in the
    // match is unset, which differs from one that matched an empty string.
    return std::size_t(n) <= m.groups.size() && m.groups[std::size_t(n - 1)].has_value();
}

// "提交", then the work when the pattern captured some.
QString submitText(const IcuRegex::Match& m, const QString& sentence) {
    if (took(m, 1)) {
        const QString work = group(m, sentence, 1);
        if (!work.isEmpty()) return kSubmit + QLatin1Char(' ') + clip(work, 70);
    }
    return kSubmit;
}

// Filters first, then the rules in order: next-week task, reading, homework, deadline. Moving a
// rule changes results: "The assignment is due on Friday" is caught as homework and never reaches
// the deadline rules, while "The essay's due on Friday" does and becomes "提交 The essay".
std::optional<RuleHit> ruleHit(const QString& raw) {
    const QString s = trimWhitespace(raw);
    if (graphemeCount(s) < 8) return std::nullopt;
    if (s.endsWith(QLatin1Char('?')) || s.endsWith(QChar(0xFF1F))) return std::nullopt;
    // A question word at the start is enough to drop a sentence that has no question mark. The
    // other two patterns match anywhere in it.
    if (questionStart().contains(s) || pastNarrative().contains(s) || notAnInstruction().contains(s))
        return std::nullopt;

    // "For next week, <verb> <rest>": decides alone, even when the verb is no task.
    if (auto m = forNextWeek().firstMatch(s)) {
        // "For next week, finish the worksheet." gives due "For next week", verb "finish" and rest
        // "the worksheet.", hence "完成作业：finish the worksheet".
        const QString due = group(*m, s, 1);
        const QString verb = group(*m, s, 2).toLower();
        const QString rest = group(*m, s, 3);
        if (readVerb().contains(verb)) return RuleHit{TodoItem::Kind::reading, kRead + clip(rest, 70), due};
        if (taskVerb().contains(verb))
            return RuleHit{TodoItem::Kind::homework, kHomeworkColon + clip(verb + QLatin1Char(' ') + rest, 70), due};
        // The verb group accepts any word, so "For next week the seminar moves to room 4" also
        // matches, with "the" as its verb. It ends here, before the later rules can see it.
        return std::nullopt;
    }

    if (auto m = readImperative().firstMatch(s)) {
        // Searching from the object prefers a time that follows it. In "Please read chapter 3 by
        // Friday." the object starts at offset 12, the due phrase is "by Friday", and cutting the
        // object there leaves "chapter 3", so the deadline is not repeated in the text.
        const qsizetype objectStart = m->groups[0] ? m->groups[0]->location : m->range.location;
        const auto due = dueRef(s, objectStart);
        return RuleHit{TodoItem::Kind::reading, kRead + clip(cutBefore(group(*m, s, 1), due), 70), due};
    }

    if (auto m = readingFor().firstMatch(s)) {
        const QString due = group(*m, s, 1);
        // The due phrase comes from the pattern itself: "The reading for next week is chapter 4."
        // gives "for next week" and "chapter 4". The cut matters only if the speaker repeats the
        // phrase after the verb.
        return RuleHit{TodoItem::Kind::reading, kRead + clip(cutBefore(group(*m, s, 2), due), 70), due};
    }

    // Naming homework is not enough. The sentence must also tell students to do it, announce that
    // it is set, or open with an order to do it; otherwise control falls through to the deadline
    // rules. Phrases such as "random assignment" use the word in another sense and skip this rule.
    if (auto trigger = homeworkTrigger().firstMatch(s); trigger && !homeworkNonTask().contains(s)) {
        const bool instruction = homeworkInstruction().contains(s);
        const bool set = homeworkSet().contains(s);
        const bool imperative = homeworkImperative().contains(s);
        if (instruction || set || imperative) {
            const auto due = dueRef(s, trigger->range.location);
            // The task itself says more than the noun, so it is tried first: "Your homework is to
            // finish the worksheet by Monday." becomes "完成作业：finish the worksheet", where the noun
            // pattern would give only "Your homework".
            if (auto isTo = homeworkIsTo().firstMatch(s))
                return RuleHit{TodoItem::Kind::homework, kHomeworkColon + clip(cutBefore(group(*isTo, s, 1), due), 70), due};
            if (auto noun = homeworkNoun().firstMatch(s))
                return RuleHit{TodoItem::Kind::homework, kHomeworkColon + clip(group(*noun, s, 1), 70), due};
            return RuleHit{TodoItem::Kind::homework, kHomework, due};
        }
    }

    // Placed after the reading and homework rules so that it limits only the deadline ones: "The
    // rent is due on Friday" stops here, and so does "due to" as a cause, but an instruction to
    // read about taxes has already been accepted.
    if (financeDue().contains(s)) return std::nullopt;

    // The "is due" and "deadline is" patterns can match without naming any work, so both also need
    // a work noun somewhere in the sentence.
    const bool work = workNoun().contains(s);
    if (auto m = isDue().firstMatch(s); m && work) {
        const auto due = dueRef(s, m->range.location);
        // This pattern does not contain a time itself, so a sentence without one is refused
        // instead of becoming a deadline with no date.
        if (!due) return std::nullopt;
        return RuleHit{TodoItem::Kind::deadline, submitText(*m, s), due};
    }

    if (auto m = deadlineIs().firstMatch(s); m && work)
        return RuleHit{TodoItem::Kind::deadline, submitText(*m, s), dueRef(s, m->range.location)};

    if (auto m = submitBy().firstMatch(s)) {
        // The pattern also fits plain statements. "Firms submit bids by Friday" neither addresses
        // the students nor opens with the verb, so it is refused; "Please submit your reports by
        // Friday" passes and gives "提交 your reports".
        if (!addressedToStudents().contains(s) && !submitImperative().contains(s)) return std::nullopt;
        const auto due = dueRef(s, m->range.location);
        const QString between = group(*m, s, 1);
        // "Hand in by Friday" has no words between verb and deadline; joining them regardless
        // would leave a blank at the end of the text.
        if (between.isEmpty()) return RuleHit{TodoItem::Kind::deadline, kSubmit, due};
        return RuleHit{TodoItem::Kind::deadline, kSubmit + QLatin1Char(' ') + clip(cutBefore(between, due), 70), due};
    }
    return std::nullopt;
}

// The last grapheme cluster of the text, or nothing for an empty text.
QStringView lastCharacter(const QString& text, const std::vector<qsizetype>& bounds) {
    // The boundaries include both ends of the text, so one cluster needs two entries and fewer
    // means the text is empty.
    if (bounds.size() < 2) return {};
    const qsizetype start = bounds[bounds.size() - 2];
    return QStringView(text).mid(start);
}

bool startsWithBlank(QStringView cluster) {
    if (cluster.isEmpty()) return false;
    // A character outside the basic plane takes two UTF-16 units, which must be joined before it
    // can be classified.
    const char32_t c = QChar::isHighSurrogate(cluster[0].unicode()) && cluster.size() > 1
                           ? QChar::surrogateToUcs4(cluster[0], cluster[1])
                           : cluster[0].unicode();
    return isWhitespaceOrNewline(c);
}

} // namespace

std::vector<QString> sentences(const QString& text) {
    static const QString terminators = QStringLiteral(".!?。！？");
    std::vector<QString> out;
    const auto bounds = graphemeBoundaries(text);
    const auto keep = [&](qsizetype from, qsizetype to) {
        const QString piece = trimWhitespace(text.mid(from, to - from));
        if (!piece.isEmpty()) out.push_back(piece);
    };
    qsizetype cut = 0;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const QStringView c = QStringView(text).mid(bounds[i], bounds[i + 1] - bounds[i]);
        // Each terminator is a single UTF-16 unit, so a longer cluster, such as one with a
        // combining mark, cannot be one.
        if (c.size() != 1 || !terminators.contains(c[0])) continue;
        const bool last = i + 2 == bounds.size();
        // Keeps "3.5" in one piece, as the point is followed by a digit. In "Really?! Yes" the cut
        // waits for the "!", so both marks stay with the first sentence.
        if (!last && !startsWithBlank(QStringView(text).mid(bounds[i + 1], bounds[i + 2] - bounds[i + 1]))) continue;
        keep(cut, bounds[i + 1]);
        cut = bounds[i + 1];
    }
    // Takes the tail that has no terminator; after a final terminator it is empty and keep() drops
    // it.
    keep(cut, text.size());
    return out;
}

std::optional<QString> dueRef(const QString& sentence, qsizetype after) {
    const auto matches = dueExpr().matchAll(sentence);
    if (matches.empty()) return std::nullopt;
    // The fallback covers a deadline spoken first: in "By Friday, please read chapter 2" no time
    // follows the object, so "By Friday" is used.
    const IcuRegex::Match* chosen = &matches.front();
    for (const auto& m : matches)
        if (m.range.location >= after) {
            chosen = &m;
            break;
        }
    const QString phrase = trimWhitespace(chosen->captured(sentence, 0));
    if (phrase.isEmpty()) return std::nullopt;
    return phrase;
}

QString clip(const QString& text, qsizetype max) {
    QStringList words;
    QString word;
    for (QChar c : text) {
        if (isWhitespaceOrNewline(c.unicode())) {
            if (!word.isEmpty()) words << word;
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.isEmpty()) words << word;
    QString s = words.join(QLatin1Char(' '));

    static const QString trailing = QStringLiteral(".,;:!?。，；：、");
    for (;;) {
        // Recomputed on each pass because chopping moves the end. An emptied text yields an empty
        // last cluster, which ends the loop.
        const auto bounds = graphemeBoundaries(s);
        const QStringView last = lastCharacter(s, bounds);
        if (last.size() != 1 || !trailing.contains(last[0])) break;
        s.chop(1);
    }

    // One look at the lower-cased text: a dangling connective is dropped once.
    const QString lower = rootLower(s);
    // The leading blank keeps whole words intact: "also" and "sand" are not cut, and a text that
    // is only "and" stays.
    for (const char* tail : {" and", " so", " but", " then"}) {
        const QLatin1String t(tail);
        // The length is capped because lower-casing can change the size of a text, so the tail
        // found in one may not fit the other.
        if (lower.endsWith(t)) s.chop(std::min<qsizetype>(t.size(), s.size()));
    }
    s = trimWhitespace(s);

    // Counted in grapheme clusters so that the cut never splits a visible character: with max 70,
    // a text of 71 becomes 70 and "…". Trimming again avoids a blank before the "…".
    if (graphemeCount(s) > max) s = trimWhitespace(graphemePrefix(s, max)) + QStringLiteral("…");
    return s;
}

std::vector<TodoItem> ruleTodos(const Chunk& chunk) {
    std::vector<TodoItem> out;
    for (const QString& sentence : sentences(chunk.en)) {
        auto hit = ruleHit(sentence);
        if (!hit) continue;
        TodoItem t;
        // The id is built from the sentence as cut and trimmed, not from the clipped text, so
        // wording changes in the rules leave it alone while changes to sentences() can alter it.
        t.id = todoID(chunk.id, sentence);
        t.kind = hit->kind;
        t.text = hit->text;
        t.due = hit->due;
        t.quote = sentence;
        t.spans = {AudioSpan{chunk.startSec, chunk.endSec, chunk.id, AudioSpan::Precision::sentence}};
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<TodoItem> ruleTodos(const std::vector<Chunk>& chunks) {
    std::vector<TodoItem> out;
    for (const Chunk& c : chunks) {
        auto todos = ruleTodos(c);
        out.insert(out.end(), std::make_move_iterator(todos.begin()), std::make_move_iterator(todos.end()));
    }
    return out;
}

} // namespace pelmor::InsightsEngine
