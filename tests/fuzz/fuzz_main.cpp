// One fuzz harness over every decoder of outside data: the JSON lines of every log, the canvas
// snapshot, the language model's envelopes and its answers for organising and insights, the
// translation server's answers, the model hub's listing and the command line. Built with
// AddressSanitizer and UBSan; any fault aborts the run after the input is written next to it.
//
//   pelmor_fuzz [--seconds N] [--artifacts DIR] CORPUS   mutate the seeds of CORPUS/<target>/ for N s
//   pelmor_fuzz --run TARGET FILE…                       run single inputs (a kept finding)
#include "fuzz_targets.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// The input running now, written out when a sanitizer ends the process.
const pelmorfuzz::Target* current = nullptr;
QByteArray currentInput;
QString artifacts = QStringLiteral(".");

void keepInput() {
    if (!current) return;
    const QString name = QStringLiteral("%1/crash-%2-%3")
                             .arg(artifacts, QString::fromLatin1(current->name),
                                  QString::fromLatin1(QCryptographicHash::hash(currentInput, QCryptographicHash::Sha1).toHex().left(12)));
    QFile out(name);
    if (out.open(QIODevice::WriteOnly)) out.write(currentInput);
    std::fprintf(stderr, "[fuzz] input kept: %s\n", qPrintable(name));
}

void runOne(const pelmorfuzz::Target& target, const QByteArray& input) {
    current = &target;
    currentInput = input;
    target.run(input);
    current = nullptr;
}

// Tokens that steer mutations towards the decoders' corners.
const std::vector<QByteArray>& dictionary() {
    static const std::vector<QByteArray> words = {
        "{", "}", "[", "]", "\"", ":", ",", "null", "true", "false", "0", "-0", "1e400", "-1e400", "1e-400",
        "9223372036854775807", "9223372036854775808", "-9223372036854775809", "9007199254740993", "1.5", "NaN",
        "\"\"", "\\u0000", "\\ud800", "\xF0\x9F\x98\x80", "\xE4\xB8\xAD", "\xFF", "\"id\"", "\"kind\"",
        "\"startSec\"", "\"endSec\"", "\"at\"", "\"2025-03-04T01:30:00Z\"", "\"AAAAAAAA-0000-0000-0000-000000000001\"",
        "\"src\"", "\"points\"", "\"cards\"", "\"todos\"", "\"quiz\"", "\"summary\"", "\"spans\"", "\"type\"",
        "\"content\"", "\"text\"", "\"path\"", "\"size\"", "\"code\"", "\"targets\"", "--file", "--out", "--speed",
        "--open", "--duration", "--pause-at", "--pause-for", "--engine", "-", "\n",
    };
    return words;
}

QByteArray mutate(QByteArray data, const std::vector<QByteArray>& seeds, std::mt19937_64& rng) {
    auto pick = [&](std::size_t n) { return n ? std::size_t(rng() % n) : 0; };
    const int rounds = 1 + int(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        const auto size = std::size_t(data.size());
        switch (rng() % 7) {
        case 0: // flip a bit
            if (size) data[qsizetype(pick(size))] ^= char(1 << (rng() % 8));
            break;
        case 1: // a random byte
            data.insert(qsizetype(pick(size + 1)), char(rng() % 256));
            break;
        case 2: { // cut a stretch
            if (!size) break;
            const std::size_t at = pick(size);
            data.remove(qsizetype(at), qsizetype(1 + pick(std::min<std::size_t>(size - at, 16))));
            break;
        }
        case 3: { // repeat a stretch
            if (!size) break;
            const std::size_t at = pick(size);
            const QByteArray piece = data.mid(qsizetype(at), qsizetype(1 + pick(std::min<std::size_t>(size - at, 32))));
            data.insert(qsizetype(pick(size + 1)), piece);
            break;
        }
        case 4: // a token
            data.insert(qsizetype(pick(size + 1)), dictionary()[pick(dictionary().size())]);
            break;
        case 5: { // a token in place of a stretch
            if (!size) break;
            const std::size_t at = pick(size);
            data.replace(qsizetype(at), qsizetype(1 + pick(std::min<std::size_t>(size - at, 8))),
                         dictionary()[pick(dictionary().size())]);
            break;
        }
        case 6: { // splice with another seed
            const QByteArray& other = seeds[pick(seeds.size())];
            data = data.left(qsizetype(pick(size + 1))) + other.mid(qsizetype(pick(std::size_t(other.size()) + 1)));
            break;
        }
        }
        if (data.size() > 64 * 1024) data.truncate(64 * 1024);
    }
    return data;
}

std::vector<QByteArray> seedsOf(const QString& folder) {
    std::vector<QByteArray> seeds;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::ReadOnly)) seeds.push_back(f.readAll());
    }
    return seeds;
}

} // namespace

[[noreturn]] void pelmorfuzz::finding(const char* what) {
    std::fprintf(stderr, "[fuzz] %s: %s\n", current ? current->name : "?", what);
    keepInput();
    std::abort();
}

namespace {

int usage() {
    std::fprintf(stderr, "usage: pelmor_fuzz [--seconds N] [--artifacts DIR] CORPUS | --run TARGET FILE...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    __sanitizer_set_death_callback(keepInput);
    const auto& targets = pelmorfuzz::targets();

    if (args.value(0) == QLatin1String("--run")) {
        const pelmorfuzz::Target* target = pelmorfuzz::find(args.value(1));
        if (!target || args.size() < 3) return usage();
        for (const QString& file : args.mid(2)) {
            QFile f(file);
            if (!f.open(QIODevice::ReadOnly)) return usage();
            runOne(*target, f.readAll());
        }
        return 0;
    }

    double seconds = 10;
    QString corpus;
    while (!args.isEmpty()) {
        const QString word = args.takeFirst();
        if (word == QLatin1String("--seconds") && !args.isEmpty()) seconds = args.takeFirst().toDouble();
        else if (word == QLatin1String("--artifacts") && !args.isEmpty()) artifacts = args.takeFirst();
        else corpus = word;
    }
    if (corpus.isEmpty() || !(seconds >= 0)) return usage();

    std::mt19937_64 rng(0x5eed1234u ^ std::uint64_t(QCoreApplication::applicationPid()));
    const qint64 perTargetMs = qint64(seconds * 1000.0 / double(targets.size()));
    for (const pelmorfuzz::Target& target : targets) {
        std::vector<QByteArray> seeds = seedsOf(corpus + QLatin1Char('/') + QString::fromLatin1(target.name));
        if (seeds.empty()) {
            std::fprintf(stderr, "[fuzz] %s: no seeds in the corpus\n", target.name);
            return 1;
        }
        // Every kept input first, as it is; then mutations for the target's share of the time.
        for (const QByteArray& seed : seeds) runOne(target, seed);
        QElapsedTimer clock;
        clock.start();
        std::uint64_t runs = seeds.size();
        while (clock.elapsed() < perTargetMs) {
            runOne(target, mutate(seeds[std::size_t(rng() % seeds.size())], seeds, rng));
            ++runs;
        }
        std::fprintf(stderr, "[fuzz] %s: %llu inputs, %zu seeds\n", target.name, (unsigned long long)runs, seeds.size());
    }
    return 0;
}
