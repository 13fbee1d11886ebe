// The real program over a library whose "vocab.jsonl" or "folders.jsonl" is hostile: how long the
// vocabulary book and the history panel take to answer after their buttons are clicked, what they say,
// the main thread's longest task (its own CPU time) and the whole program's peak resident memory.
//
//   pelmor_library_logs make <library-root> <case>    writes one lesson and the case's library log
//   pelmor_library_logs measure <library-root>         starts the program and clicks 生词本, then 历史课程
//
// Cases: "empty" (no library logs: the idle figure), "vocab-definitions" (120 entries whose definitions
// hold 3.9 MB each, 468 MB), "folders-names" (120 folders whose names hold 3.9 MB each),
// "vocab-definitions-within" and "folders-names-within" (16 of them, 62 MB), and for each log ("vocab-…",
// "folders-…"): "bound" (ordinary lines up to just under the logs' size bound), "large" (544 MB of valid
// lines), "random" (200 MB of random bytes), "junk" (10 M lines that are no record), "sparse" (a 40 GB
// sparse file).
// Run it with HOME and XDG_CACHE_HOME pointing at throw-away folders, under /usr/bin/time -v for the peak.
#include "app/main_window.h"
#include "app/pelmor_app.h"
#include "app/windows/lesson_presentation.h"
#include "library/history_panel.h"
#include "library/library_records.h"
#include "library/library_store.h"
#include "library/vocab_book_view.h"
#include "records/codec.h"
#include "window/main_view.h"

#include "frames/timed_application.h"
#include "heap/resident.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>
#include <QTimeZone>

#include <cstdio>
#include <limits>

using namespace pelmor;

namespace {

using resident::statusKb;

void report(const char* step, qint64 ms, const QString& says) {
    std::printf("%-10s answered in %6lld ms, longest main-thread task %7.1f ms CPU, peak %7.1f MB: %s\n", step, ms,
                framebench::app()->longestMs, double(statusKb("VmHWM:")) / 1024.0, qPrintable(says.left(160)));
    std::fflush(stdout);
}

// Writes `lines` lines made by `line` (numbered from 0) to `path`, no more than `budget` bytes of them.
bool writeLines(const QString& path, qint64 lines, const std::function<QByteArray(qint64)>& line,
                qint64 budget = std::numeric_limits<qint64>::max()) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    QByteArray block;
    for (qint64 i = 0, written = 0; i < lines; ++i) {
        const QByteArray next = line(i);
        if ((written += next.size() + 1) > budget) break;
        block += next;
        block += '\n';
        if (block.size() > (8 << 20)) {
            if (file.write(block) != block.size()) return false;
            block.clear();
        }
    }
    return file.write(block) == block.size();
}

VocabEntry entry(qint64 i, const QString& definition) {
    VocabEntry e;
    e.id = QUuid::createUuid();
    e.word = QStringLiteral("word%1").arg(i);
    e.lemma = e.word;
    e.definition = definition;
    e.lesson = QStringLiteral("2026-03-05 1000 Finance");
    e.chunkID = QUuid::createUuid();
    e.sentence = QStringLiteral("Sentence %1 of the lecture, where the word was heard.").arg(i);
    e.addedAt = QDateTime(QDate(2026, 3, 5), QTime(10, 0), Qt::UTC);
    return e;
}

FolderOp folder(qint64 i, const QString& name) {
    return FolderOp{FolderOp::Kind::create, QUuid::createUuid(), name.isEmpty() ? QStringLiteral("文件夹 %1").arg(i) : name,
                    std::nullopt, QDateTime(QDate(2026, 3, 5), QTime(10, 0), Qt::UTC)};
}

int make(const QString& root, const QString& kase) {
    const QString lesson = root + QStringLiteral("/2026-03-05 1000 Finance");
    QDir().mkpath(lesson);
    QFile transcript(lesson + QStringLiteral("/transcript.jsonl"));
    if (!transcript.open(QIODevice::WriteOnly)) return 3;
    transcript.write(R"({"id":"8A8F2F4C-6A43-4C59-9C4E-2C2D4B0F1A11","startSec":1,"endSec":3,"en":"A bank.","zh":""})"
                     "\n");
    transcript.close();
    if (kase == QLatin1String("empty")) return 0;
    const bool vocab = kase.startsWith(QLatin1String("vocab-"));
    const QString log = root + (vocab ? QStringLiteral("/vocab.jsonl") : QStringLiteral("/folders.jsonl"));
    const QString what = kase.mid(kase.indexOf(QLatin1Char('-')) + 1);
    bool ok = false;
    if (what == QLatin1String("definitions") || what == QLatin1String("names") || what.endsWith(QLatin1String("-within"))) {
        const QString big(3'900'000 / 3, QChar(0x91CA)); // 3.9 MB of UTF-8
        // 120 of them (468 MB), or 16 (62 MB: within the logs' size bound, so that they are read).
        ok = writeLines(log, what.endsWith(QLatin1String("-within")) ? 16 : 120, [&](qint64 i) {
            return vocab ? encodeLogLine(entry(i, big)) : encodeLogLine(folder(i, big));
        });
    } else if (what == QLatin1String("bound")) {
        // Words of ordinary size up to just under the logs' size bound.
        ok = writeLines(
            log, std::numeric_limits<qint64>::max(),
            [&](qint64 i) { return vocab ? encodeLogLine(entry(i, QStringLiteral("银行；河岸"))) : encodeLogLine(folder(i, {})); },
            LibraryStore::logLimit - (1 << 20));
    } else if (what == QLatin1String("large")) {
        const QByteArray line = vocab ? encodeLogLine(entry(0, QStringLiteral("银行；河岸"))) : encodeLogLine(folder(0, {}));
        ok = writeLines(log, 544'000'000 / (line.size() + 1) + 1, [&](qint64 i) {
            return vocab ? encodeLogLine(entry(i, QStringLiteral("银行；河岸"))) : encodeLogLine(folder(i, {}));
        });
    } else if (what == QLatin1String("random")) {
        QFile file(log);
        ok = file.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (int i = 0; ok && i < 200; ++i) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
            ok = file.write(block) == block.size();
        }
    } else if (what == QLatin1String("junk")) {
        ok = writeLines(log, 10'000'000, [](qint64 i) -> QByteArray { return QByteArray("not a record ") + QByteArray::number(i); });
    } else if (what == QLatin1String("sparse")) {
        QFile file(log);
        ok = file.open(QIODevice::WriteOnly) && file.resize(qint64(40) << 30);
    }
    if (!ok) std::fprintf(stderr, "could not write %s for \"%s\"\n", qPrintable(log), qPrintable(kase));
    return ok ? 0 : 3;
}

int measure(int argc, char** argv, const QString& root) {
    qputenv("PELMOR_DATA_ROOT", root.toLocal8Bit());
    framebench::TimedApplication application(argc, argv);
    PelmorApp::nameApplication();
    QApplication::setQuitOnLastWindowClosed(false);
    // The start, outside the event loop: its main-thread CPU is taken as one task.
    QElapsedTimer clock;
    clock.start();
    const double startCpu = framebench::cpuMs();
    PelmorApp app({QStringLiteral("pelmor"), QStringLiteral("-translationEndpoint"), QStringLiteral("http://127.0.0.1:9")});
    app.openMainWindow();
    framebench::app()->longestMs = framebench::cpuMs() - startCpu;
    QTimer::singleShot(0, &app, &PelmorApp::launched);
    MainWindow* window = app.mainWindows().value(0);
    if (!window || !window->presentation()) return 3;
    QTest::qWait(50);
    report("started", clock.elapsed(), QStringLiteral("the window shows"));

    // 生词本: answered once the book says how many words it holds or why it holds none.
    framebench::app()->resetFigures();
    clock.restart();
    QTest::mouseClick(window->mainView()->vocabularyButton(), Qt::LeftButton);
    auto* book = window->findChild<VocabBookView*>();
    if (!book) return 4;
    LibraryStore& library = window->presentation()->library();
    if (!QTest::qWaitFor([&] { return library.vocabularyLoaded(); }, 600000)) return 5;
    QTest::qWait(0);
    QString says = book->countLabel()->text();
    for (auto* label : book->findChildren<QLabel*>())
        if (label->isVisible() && label != book->countLabel() && !label->text().isEmpty() && label->text() != QStringLiteral("生词本") &&
            label->text() != QStringLiteral("排序"))
            says += QStringLiteral(" | ") + label->text();
    report("book", clock.elapsed(), says);
    if (QWidget* sheet = window->shownSheet()) QTest::keyClick(sheet, Qt::Key_Escape);
    QTest::qWait(100);

    // 历史课程: answered once the lessons are listed.
    framebench::app()->resetFigures();
    clock.restart();
    QTest::mouseClick(window->mainView()->historyButton(), Qt::LeftButton);
    auto* panel = window->findChild<HistoryPanel*>();
    if (!panel) return 6;
    if (!QTest::qWaitFor([&] { return !panel->loading(); }, 600000)) return 7;
    QTest::qWait(0);
    says = QStringLiteral("%1 lessons, %2 folders").arg(panel->lessons().size()).arg(library.state().folders.size());
    if (panel->logProblem()->isVisible()) says += QStringLiteral(" | ") + panel->logProblem()->text();
    report("history", clock.elapsed(), says);
    std::_Exit(0); // the figures are taken; no teardown
}

} // namespace

int main(int argc, char** argv) {
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (argc < 3 || (mode != QLatin1String("make") && mode != QLatin1String("measure")) || (mode == QLatin1String("make") && argc < 4)) {
        std::fprintf(stderr, "usage: %s make <library-root> <case> | measure <library-root>\n", argv[0]);
        return 2;
    }
    const QString root = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
    if (mode == QLatin1String("make")) return make(root, QString::fromLocal8Bit(argv[3]));
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    return measure(argc, argv, root);
}
