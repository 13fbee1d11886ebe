// How many of the most frequent English words of the project's lecture texts the word lookup answers
// from the dictionary (in Chinese), without the translation fallback.
//
//   pelmor_dict_coverage [--top N] [--misses] [SOURCE_ROOT]
//   pelmor_dict_coverage --show WORD…      (the raw entry and the popover's explanation of each word)
//   pelmor_dict_coverage --senses [LIST]   (how often the first sense is the one a lecture means)
//
// The texts are the sentence-like string literals of tests/ and bench/ (transcript fixtures, spoken
// lecture scripts, grammars): literals of at least four words made of letters, spaces and punctuation.
// Prints the share covered, then (with --misses) the words that got no Chinese entry, most frequent first.
//
// --senses reads a list of lecture words (default: lecture_senses.txt beside this file), each with the
// Chinese words a lecture means by it, and counts the words whose popover puts one of those first; it
// prints the others with what they got. It also counts the words whose first sense (①, the words shown
// together on the popover's first line) holds one of them. lecture_senses_heldout.txt is a second
// list, never tuned on.
#include "library/cedict_index.h"
#include "library/word_lookup.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace pelmor;

namespace {

bool sentenceLike(const QString& text, int words) {
    static const QRegularExpression code(QStringLiteral(R"re([{}<>=_\\/%@#|]|::|\(\))re"));
    if (words < 4 || code.match(text).hasMatch()) return false;
    qsizetype plain = 0;
    for (const QChar c : text)
        if (c.isLetter() || QStringLiteral(" ,.'?!-;:").contains(c)) ++plain;
    return plain >= 0.9 * double(text.size());
}

QHash<QString, int> lectureWords(const QString& root) {
    static const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\\n]|\\.)*)")re"));
    static const QRegularExpression word(QStringLiteral("[A-Za-z]+(?:'[a-z]+)?"));
    QHash<QString, int> counts;
    for (const char* folder : {"tests", "bench"}) {
        QDirIterator it(root + QLatin1Char('/') + QLatin1String(folder), {"*.cpp", "*.h", "*.gram", "*.sh"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (!file.open(QIODevice::ReadOnly)) continue;
            const QString text = QString::fromUtf8(file.readAll());
            for (auto m = literal.globalMatch(text); m.hasNext();) {
                const QString body = m.next().captured(1);
                QStringList found;
                for (auto w = word.globalMatch(body); w.hasNext();) found << w.next().captured().toLower();
                if (!sentenceLike(body, int(found.size()))) continue;
                for (const QString& w : std::as_const(found)) ++counts[w];
            }
        }
    }
    return counts;
}

// The headwords of a popover explanation's first sense: "① 消费；消耗\n② …" → {"消费", "消耗"}.
QStringList firstSense(const QString& definition) {
    QString first = definition.section(QLatin1Char('\n'), 0, 0);
    if (!first.isEmpty() && first[0].unicode() >= 0x2460 && first[0].unicode() <= 0x2473) first.remove(0, 1);
    QStringList words = first.split(QChar(0xFF1B), Qt::SkipEmptyParts);
    for (QString& w : words) w = w.trimmed();
    return words;
}

int senses(const QString& listPath) {
    QFile file(listPath);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(listPath));
        return 1;
    }
    int total = 0, right = 0, inFirstSense = 0;
    QStringList wrong;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() < 3 || fields[0].startsWith(QLatin1Char('#'))) continue;
        const QString& word = fields[0];
        const QStringList accepted = fields.mid(2);
        const std::optional<QString> text = WordLookup::systemDefinition(word);
        const std::optional<WordLookup::Result> result = text ? WordLookup::parseDefinition(*text, word) : std::nullopt;
        ++total;
        const QStringList sense = result ? firstSense(result->definition) : QStringList();
        if (std::any_of(sense.begin(), sense.end(), [&](const QString& w) { return accepted.contains(w); })) ++inFirstSense;
        if (!sense.isEmpty() && accepted.contains(sense.front())) {
            ++right;
            continue;
        }
        wrong << QStringLiteral("%1 (%2): %3").arg(word, accepted.join(QLatin1Char('/')),
                                                   result ? QString(result->lemma + QLatin1Char(' ') + result->definition)
                                                                .replace(QLatin1Char('\n'), QLatin1Char(' '))
                                                          : QStringLiteral("no Chinese entry"));
    }
    if (total == 0) {
        std::fprintf(stderr, "no words in %s\n", qPrintable(listPath));
        return 1;
    }
    std::printf("first sense as a lecture means it: %d of %d lecture words (%.1f %%)\n", inFirstSense, total,
                100.0 * inFirstSense / total);
    std::printf("first headword as a lecture means it: %d of %d lecture words (%.1f %%); the others:\n", right, total,
                100.0 * right / total);
    for (const QString& w : std::as_const(wrong)) std::printf("  %s\n", qPrintable(w));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int top = 2000;
    bool misses = false;
    QString root = QStringLiteral(PELMOR_SOURCE_DIR);
    if (args.value(0) == QLatin1String("--show")) {
        for (const QString& word : args.mid(1)) {
            const std::optional<QString> text = WordLookup::systemDefinition(word);
            const std::optional<WordLookup::Result> result = text ? WordLookup::parseDefinition(*text, word) : std::nullopt;
            const std::optional<double> strength = CedictIndex::shared() ? CedictIndex::shared()->strength(word) : std::nullopt;
            std::printf("%s (own strength %s)\n  entry: %s\n  lemma: %s\n  %s\n", qPrintable(word),
                        qPrintable(strength ? QString::number(*strength, 'f', 2) : QStringLiteral("-")), qPrintable(text.value_or("-")),
                        qPrintable(result ? result->lemma : "-"),
                        qPrintable(result ? QString(result->definition).replace('\n', " / ") : "no Chinese entry"));
        }
        return 0;
    }
    if (args.value(0) == QLatin1String("--senses"))
        return senses(args.value(1, root + QStringLiteral("/bench/dictionary/lecture_senses.txt")));
    while (!args.isEmpty()) {
        const QString a = args.takeFirst();
        if (a == QLatin1String("--top") && !args.isEmpty()) top = args.takeFirst().toInt();
        else if (a == QLatin1String("--misses")) misses = true;
        else root = a;
    }
    const QHash<QString, int> counts = lectureWords(root);
    std::vector<std::pair<QString, int>> ranked(counts.keyValueBegin(), counts.keyValueEnd());
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (int(ranked.size()) > top) ranked.resize(std::size_t(top));
    if (ranked.empty()) {
        std::fprintf(stderr, "no lecture texts under %s\n", qPrintable(root));
        return 1;
    }

    int covered = 0;
    QStringList missed;
    for (const auto& [word, count] : ranked) {
        const std::optional<QString> text = WordLookup::systemDefinition(word);
        if (text && WordLookup::parseDefinition(*text, word)) ++covered;
        else missed << QStringLiteral("%1 (%2)").arg(word).arg(count);
    }
    std::printf("dictionary coverage: %d of the %d most frequent lecture words (%.1f %%)\n", covered, int(ranked.size()),
                100.0 * covered / double(ranked.size()));
    if (misses) std::printf("no Chinese entry: %s\n", qPrintable(missed.join(QStringLiteral(", "))));
    return 0;
}
