// The vocabulary book's main thread and memory with a year of words (or five): each main-thread task
// is timed around QApplication::notify while the book opens, switches its order, scrolls to its end,
// is turned by the wheel, takes a word added from a popover, loses one to its trash button, closes and
// opens again; and the memory the library holds for the book before it opens.
//
//   pelmor_vocab_frames [words...]     (default: 2000 10000; 0: the largest book read, 64 MiB)
//
// Per phase: the main thread's CPU summed over the phase, its longest task, the tasks over 33 ms, and
// the resident memory above the window without the book. Run it under xvfb-run with QT_QPA_PLATFORM=xcb
// for a real window, or offscreen.
#include "library/library_store.h"
#include "library/vocab_book_list.h"
#include "library/vocab_book_view.h"
#include "records/codec.h"

#include <QAbstractButton>
#include "timed_application.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWheelEvent>

#include <malloc.h>
#include <cstdio>
#include <ctime>
#include <memory>
#include <unistd.h>

using namespace pelmor;
using framebench::TimedApplication;
using framebench::app;
using framebench::cpuMs;

namespace {

double residentMB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Runs `step` as the first task of a phase (posted, so it is timed as a task) and lets the window
// settle; prints the phase's figures. The phase is timed from its step on: a paint of the host window
// still queued before it (the offscreen platform exposes a new window again late) is not the book's.
void phase(const char* name, int words, double baseMB, const std::function<void()>& step) {
    QTest::qWait(200);
    QTimer::singleShot(0, [&step] {
        app()->resetFigures();
        step();
    });
    QTest::qWait(700);
    std::printf("%6d words  %-10s main thread %7.1f ms, longest task %6.1f ms, tasks > 33 ms: %d, memory +%.1f MB\n",
                words, name, app()->totalMs, app()->longestMs, app()->over33, residentMB() - baseMB);
    std::fflush(stdout);
}

// Writes `words` entries, or (words 0) the largest book the program reads: entries of about 420 bytes
// up to LibraryStore::logLimit, some 159,000 of them. Returns how many were written.
int writeVocabulary(const QString& root, int words) {
    QDir().mkpath(root);
    QFile file(root + QStringLiteral("/vocab.jsonl"));
    if (!file.open(QIODevice::WriteOnly)) std::abort();
    const QDateTime start(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC);
    const bool largest = words == 0;
    for (int i = 0; largest || i < words; ++i) {
        VocabEntry e;
        e.id = QUuid::createUuid();
        e.word = QStringLiteral("word%1").arg(i);
        e.lemma = i % 3 ? e.word : QStringLiteral("lemma%1").arg(i);
        e.definition = QStringLiteral("n. 释义 %1：一个相当长的解释，足以在窄的窗口里换行。").arg(i).repeated(1 + i % (largest ? 2 : 4));
        e.source = i % 5 ? QStringLiteral("dictionary") : QStringLiteral("translation");
        e.lesson = QStringLiteral("2026-%1 Lecture").arg(i / 15, 4, 10, QLatin1Char('0'));
        e.chunkID = QUuid::createUuid();
        e.sentence = QStringLiteral("Sentence %1 in which the word was met during the lecture, long enough to wrap once.").arg(i);
        e.addedAt = start.addSecs(1800 * i);
        const QByteArray line = encodeLogLine(e) + '\n';
        // Room for the two lines the phases below append.
        if (largest && file.size() + line.size() > LibraryStore::logLimit - 4096) return i;
        file.write(line);
    }
    return words;
}

void run(int words) {
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/Pelmora");
    words = writeVocabulary(root, words);

    QWidget window;
    window.resize(1200, 800);
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
    QTest::qWait(300);
    malloc_trim(0);
    const double windowMB = residentMB();
    LibraryStore library(root, LibraryStore::FirstRead::background);
    (void)QTest::qWaitFor([&] { return library.vocabularyLoaded(); }, 60000);
    QTest::qWait(300);
    malloc_trim(0);
    const double baseMB = residentMB();
    std::printf("%6d words  held by the library before the book opens: +%.1f MB (log %.1f MiB)\n", words, baseMB - windowMB,
                double(QFileInfo(root + QStringLiteral("/vocab.jsonl")).size()) / (1 << 20));

    std::unique_ptr<VocabBookView> book;
    auto open = [&] {
        book = std::make_unique<VocabBookView>(library, [](const QString&, const QUuid&) {}, &window);
        book->setWindowFlag(Qt::Dialog);
        book->show();
    };
    phase("open", words, baseMB, open);
    phase("by lesson", words, baseMB, [&] {
        for (auto* b : book->findChildren<QAbstractButton*>())
            if (b->text() == QStringLiteral("按课程")) b->click();
    });
    phase("wheel", words, baseMB, [&] {
        // Ten notches down the middle of the book, each a task of its own.
        if (auto* bar = book->list()->verticalScrollBar()) bar->setValue(bar->maximum() / 2);
        for (int notch = 0; notch < 10; ++notch)
            QTimer::singleShot(20 * notch, book.get(), [&] {
                QWidget* port = book->list()->viewport();
                const QPoint at = port->rect().center();
                QWheelEvent wheel(at, port->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                                  Qt::NoScrollPhase, false);
                QApplication::sendEvent(port, &wheel);
            });
    });
    phase("scroll end", words, baseMB, [&] {
        if (auto* bar = book->list()->verticalScrollBar()) bar->setValue(bar->maximum());
    });
    phase("add word", words, baseMB, [&] {
        Chunk chunk;
        chunk.id = QUuid::createUuid();
        chunk.en = QStringLiteral("A new sentence with a new word.");
        library.addVocabulary(WordLookupResult{QStringLiteral("novel"), QStringLiteral("novel"), std::nullopt,
                                               QStringLiteral("新的"), QStringLiteral("dictionary")},
                              QStringLiteral("2027-0001 Lecture"), chunk);
    });
    phase("delete", words, baseMB, [&] {
        const VocabEntry* e = book->model()->entry(1);
        const QRect at = book->targetRect(QStringLiteral("vocab-delete-") + e->id.toString(QUuid::WithoutBraces));
        QTest::mouseClick(book->list()->viewport(), Qt::LeftButton, {}, at.center());
    });
    phase("close", words, baseMB, [&] { book.reset(); });
    QTest::qWait(300);
    malloc_trim(0);
    std::printf("%6d words  after close: memory +%.1f MB\n", words, residentMB() - baseMB);
    phase("reopen", words, baseMB, open);
    book.reset();
}

} // namespace

int main(int argc, char** argv) {
    TimedApplication application(argc, argv);
    QStringList args = application.arguments().mid(1);
    if (args.isEmpty()) args = {QStringLiteral("2000"), QStringLiteral("10000")};
    for (const QString& a : args) run(a.toInt());
    return 0;
}
