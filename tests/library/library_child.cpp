/*
 * Runs one command in a process of its own and reports the outcome on standard output, so that a
 * parent test can see how the library behaves across processes and at application exit. runChild
 * first handles the commands that build and destroy their own application object, then makes one
 * application object for the store commands, whose second argument is the library root. The store
 * commands end with exit code 0, 1 for a store error or 2 for a command line that does not fit.
 * startChild is the parent's side: it builds the argument order that runChild expects.
 */
#include "library_child.h"

#include "library/cedict_index.h"
#include "library/library_store.h"
#include "library/word_lookup.h"
#include "records/ids.h"

#include <QCoreApplication>
#include <QFile>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sys/resource.h>
#include <vector>
#include <cstring>

namespace libtest {

int runChild(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[2], "lookup-at-quit") == 0) {
        std::atomic<int> read{0}; // 1 while the dictionary reads, 2 once it has read
        {
            QCoreApplication app(argc, argv);
            // The reader passed in takes 300 ms, so the application object goes away in the middle
            // of a read. The lookup is declared after the application object and is therefore
            // destroyed before it.
            pelmor::WordLookup lookup(8, 5, [&](const QString&) -> std::optional<QString> {
                read = 1;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                read = 2;
                return std::nullopt;
            }, {});
            lookup.lookup(QStringLiteral("entropy"), nullptr, [](std::optional<pelmor::WordLookup::Result>) {});
            while (read == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::printf(read == 2 ? "waited\n" : "still reading\n");
        // _Exit does not flush stdio buffers, so without this the parent could receive no output.
        std::fflush(stdout);
        std::_Exit(0); // a read still running would write into this frame
    }
    if (argc >= 4 && (std::strcmp(argv[2], "index-at-quit") == 0 || std::strcmp(argv[2], "index-in-a-read-at-quit") == 0)) {
        // The installed data, whose build takes seconds, not the sample the test program reads.
        qunsetenv("PELMOR_CEDICT");
        qunsetenv("PELMOR_WORD_FREQUENCIES");
        // Set before the index's path is worked out, so that both the build and the check below
        // use the cache home the parent gave.
        qputenv("XDG_CACHE_HOME", argv[3]);
        QString cached;
        {
            QCoreApplication app(argc, argv);
            cached = pelmor::CedictIndex::defaultCacheDirectory() + QStringLiteral("/cedict-en-zh.tsv");
            // The build started ahead of any word, or by the first word a click looks up.
            std::optional<pelmor::WordLookup> lookup;
            if (std::strcmp(argv[2], "index-at-quit") == 0) {
                pelmor::WordLookup::prepareDictionary();
            } else {
                lookup.emplace(nullptr);
                lookup->lookup(QStringLiteral("consumption"), nullptr, [](std::optional<pelmor::WordLookup::Result>) {});
            }
            // Gives the build time to get going before the scope ends and the application object
            // is destroyed under it.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        std::printf(QFile::exists(cached) ? "built\n" : "stopped\n");
        std::fflush(stdout);
        std::_Exit(0);
    }
    QCoreApplication app(argc, argv);
    // Drops the program name and childFlag, so args[0] is the command and args[1] the library
    // root.
    const QStringList args = app.arguments().mid(2);
    if (args.size() < 2) return 2;
    if (args[0] == QLatin1String("read-bounded")) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // 2 GiB of address space (the program and its libraries' threads take about one): a log of
        // 3 GiB read whole cannot fit.
        const rlimit tight{rlim_t(2) << 30, rlim_t(2) << 30};
        ::setrlimit(RLIMIT_AS, &tight);
#endif
        pelmor::LibraryStore store(args[1]);
        std::printf("folders %zu\nvocab %zu\n", store.state().folders.size(), store.vocab().size());
        for (const QString& p : store.logProblems()) std::printf("problem %s\n", qPrintable(p));
        pelmor::Chunk chunk;
        chunk.id = QUuid::createUuid();
        // Each write has its own try, so a refused folder does not keep the word from being
        // attempted. The parent relies on this order, folder first and word second, when it checks
        // the end of the output.
        for (const auto& write : std::vector<std::function<void()>>{
                 [&] { store.createHistoryFolder(QStringLiteral("Physics")); },
                 [&] {
                     store.addVocabulary({QStringLiteral("bank"), QStringLiteral("bank"), std::nullopt, QString(),
                                          QStringLiteral("dictionary")},
                                         QStringLiteral("2025-03-04 0910 A"), chunk);
                 }}) {
            try {
                write();
                std::printf("written\n");
            } catch (const pelmor::Error& e) {
                std::printf("refused %s\n", qPrintable(e.description()));
            }
        }
        // Out now: at exit, the BLAS library's threads retry allocating their buffers in the tight
        // address space for ever.
        std::fflush(stdout);
        std::_Exit(0);
    }
    try {
        pelmor::LibraryStore store(args[1]);
        if (args[0] == QLatin1String("add-vocab") && args.size() == 5) {
            const pelmor::WordLookupResult result{args[2], args[2], std::nullopt, QStringLiteral("释义"),
                                                  QStringLiteral("dictionary")};
            pelmor::Chunk chunk;
            // The parent chooses the chunk id, which lets two children add the same word for the
            // same sentence.
            chunk.id = *pelmor::parseUuid(args[4]);
            chunk.en = QStringLiteral("A sentence.");
            std::printf("%s\n", qPrintable(pelmor::uuidText(store.addVocabulary(result, args[3], chunk).id)));
            return 0;
        }
        if (args[0] == QLatin1String("create-folder") && args.size() == 3) {
            std::printf("%s\n", qPrintable(pelmor::uuidText(store.createHistoryFolder(args[2]))));
            return 0;
        }
    } catch (const pelmor::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 2;
}

// Needs an application object in the parent, because the program path comes from it. It returns
// without waiting, so callers use waitForStarted and waitForFinished; destroying the returned
// QProcess kills a child that is still running.
std::unique_ptr<QProcess> startChild(const QString& command, const QStringList& args) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(QCoreApplication::applicationFilePath());
    process->setArguments(QStringList{QString::fromLatin1(childFlag), command} + args);
    process->start();
    return process;
}

} // namespace libtest
