// How many of the most frequent English words of the project's lecture texts the word lookup answers
// from the dictionary (in Chinese), without the translation fallback.
//
//   pelmor_dict_coverage [--top N] [--misses] [SOURCE_ROOT]
//   pelmor_dict_coverage --show WORD…      (the raw entry and the popover's explanation of each word)
//
// The texts are the sentence-like string literals of tests/ and bench/ (transcript fixtures, spoken
// lecture scripts, grammars): literals of at least four words made of letters, spaces and punctuation.
// Prints the share covered, then (with --misses) the words that got no Chinese entry, most frequent first.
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
            std::printf("%s\n  entry: %s\n  lemma: %s\n  %s\n", qPrintable(word), qPrintable(text.value_or("-")),
                        qPrintable(result ? result->lemma : "-"),
                        qPrintable(result ? QString(result->definition).replace('\n', " / ") : "no Chinese entry"));
        }
        return 0;
    }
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
