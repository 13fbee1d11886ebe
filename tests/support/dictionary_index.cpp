// Builds the dictionary index of the installed data once for a test run, into the folder given:
//   pelmor_test_dictionary FOLDER
// Without installed data there is nothing to build; the tests that need it say so themselves.
#include "library/cedict_index.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const pelmor::CedictIndex::Sources sources = pelmor::CedictIndex::installedSources();
    if (!QFile::exists(sources.cedict)) {
        std::fprintf(stderr, "[dict] %s missing: no index built (scripts/install-deps installs it)\n", qPrintable(sources.cedict));
        return 0;
    }
    return pelmor::CedictIndex::open(sources, QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
