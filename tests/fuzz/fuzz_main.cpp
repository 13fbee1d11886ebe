// The fuzz harness: libFuzzer's engine over one target, chosen by name, of the readers of outside data
// (fuzz_targets.cpp). Built with AddressSanitizer and UBSan; a crash, a sanitizer report, a leak or a
// broken property of a reader ends the run and libFuzzer keeps the input.
//
//   pelmor_fuzz TARGET [libFuzzer options] [CORPUS…]   fuzz TARGET (scripts/fuzz runs it for a while)
//   pelmor_fuzz --run TARGET FILE…                      run single inputs (a kept finding)
//   pelmor_fuzz --list                                  the targets' names
//   pelmor_fuzz --check-corpus DIR                      every target has seeds in DIR/<target>/, and
//                                                       every folder there names a target
//   pelmor_fuzz --seeds TARGET DIR                      writes the seeds of a target whose seeds the
//                                                       program makes (search-cache)
#include "fuzz_targets.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv, int (*callback)(const std::uint8_t* data, std::size_t size));

namespace {

const pelmorfuzz::Target* current = nullptr;

int runInput(const std::uint8_t* data, std::size_t size) {
    current->run(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)));
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: pelmor_fuzz TARGET [libFuzzer options] [CORPUS...]\n"
                 "       pelmor_fuzz --run TARGET FILE...\n"
                 "       pelmor_fuzz --list\n"
                 "       pelmor_fuzz --check-corpus DIR\n"
                 "       pelmor_fuzz --seeds TARGET DIR\n");
    return 2;
}

int checkCorpus(const QString& folder) {
    int problems = 0;
    for (const pelmorfuzz::Target& t : pelmorfuzz::targets())
        if (QDir(folder + u'/' + QString::fromLatin1(t.name)).entryList(QDir::Files).isEmpty()) {
            std::fprintf(stderr, "[fuzz] %s: no seeds in %s/%s\n", t.name, qPrintable(folder), t.name);
            ++problems;
        }
    for (const QString& name : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (!pelmorfuzz::find(name)) {
            std::fprintf(stderr, "[fuzz] %s/%s names no target\n", qPrintable(folder), qPrintable(name));
            ++problems;
        }
    return problems ? 1 : 0;
}

} // namespace

[[noreturn]] void pelmorfuzz::finding(const char* what) {
    std::fprintf(stderr, "[fuzz] %s: %s\n", current ? current->name : "?", what);
    std::abort(); // libFuzzer keeps the input
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string first = argc > 1 ? argv[1] : "";

    if (first == "--list") {
        for (const pelmorfuzz::Target& t : pelmorfuzz::targets()) std::printf("%s\n", t.name);
        return 0;
    }
    if (first == "--check-corpus") return argc == 3 ? checkCorpus(QString::fromLocal8Bit(argv[2])) : usage();
    if (first == "--seeds") {
        if (argc != 4 || !(current = pelmorfuzz::find(QString::fromLocal8Bit(argv[2]))) || !current->seeds) return usage();
        current->seeds(QString::fromLocal8Bit(argv[3]));
        return 0;
    }
    if (first == "--run") {
        if (argc < 4 || !(current = pelmorfuzz::find(QString::fromLocal8Bit(argv[2])))) return usage();
        for (int i = 3; i < argc; ++i) {
            QFile f(QString::fromLocal8Bit(argv[i]));
            if (!f.open(QIODevice::ReadOnly)) return usage();
            const QByteArray input = f.readAll();
            runInput(reinterpret_cast<const std::uint8_t*>(input.constData()), std::size_t(input.size()));
        }
        return 0;
    }

    current = pelmorfuzz::find(QString::fromLocal8Bit(first.c_str()));
    if (!current) return usage();
    // libFuzzer reads its options from the arguments after the program's name: drop the target's name,
    // and add the target's dictionary unless one is given.
    std::vector<char*> args{argv[0]};
    bool dictionary = false;
    for (int i = 2; i < argc; ++i) {
        args.push_back(argv[i]);
        dictionary = dictionary || std::strncmp(argv[i], "-dict=", 6) == 0;
    }
    std::string dictOption;
    if (!dictionary && current->dictionary) {
        dictOption = std::string("-dict=" PELMOR_FUZZ_DIR "/dict/") + current->dictionary;
        args.insert(args.begin() + 1, dictOption.data());
    }
    args.push_back(nullptr);
    int count = int(args.size()) - 1;
    char** list = args.data();
    return LLVMFuzzerRunDriver(&count, &list, runInput);
}
