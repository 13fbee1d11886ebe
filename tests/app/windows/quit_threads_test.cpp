// Quitting while a job runs on each of the program's own queues (the history's load and its search, the
// library's log reads, a lesson's read): the job ends or is given up, and the queue's thread is gone,
// when the application object goes, before the static destructors run what such a job still uses. Each
// case is a child process of this program that quits in the middle of its job and returns from main()
// (under AddressSanitizer, a job still running into the static destructors fails there as well).
#include "windows_fixture.h"

#include "library/history_panel.h"
#include "library/library_store.h"
#include "synthetic_library.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QTimer>

#include <cstdio>
#include <cstring>

using namespace pelmor;

namespace {

constexpr char quitChildFlag[] = "--quit-child";
const char* const queueNames[] = {"pelmor.library", "pelmor.search", "pelmor.liblogs", "pelmor.open"};

// The CPU time (clock ticks) of this process's thread named `name`; none while it does not exist.
std::optional<long long> threadTicks(const char* name) {
    const QString tasks = QStringLiteral("/proc/self/task/");
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + tid + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name) continue;
        QFile stat(tasks + tid + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly)) return 0;
        const QByteArray line = stat.readAll();
        // After the name's closing parenthesis: state is field 3, utime and stime fields 14 and 15.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        return fields.value(11).toLongLong() + fields.value(12).toLongLong();
    }
    return std::nullopt;
}

// The library the children share: lessons enough that loading them or searching them takes seconds,
// one long lesson to open, and a large vocabulary log.
struct QuitLibrary {
    QTemporaryDir dir;
    QString root() const { return dir.path() + QStringLiteral("/Pelmora"); }
    QString longLesson;

    QuitLibrary() {
        libtest::SyntheticLibraryShape shape;
        shape.lessons = 120;
        shape.sentences = 400;
        shape.seed = 9;
        libtest::writeSyntheticLibrary(root(), shape);
        libtest::SyntheticLibraryShape longOne;
        longOne.lessons = 1;
        longOne.sentences = 20000;
        longOne.cards = 400;
        longOne.seed = 10;
        longLesson = libtest::writeSyntheticLibrary(dir.path() + QStringLiteral("/long"), longOne).value(0);
        // The vocabulary log: one entry written as the program writes it, then repeated (each line is
        // read and parsed).
        QByteArray line;
        {
            LibraryStore store(root());
            Chunk chunk;
            chunk.id = newUuid();
            chunk.en = QStringLiteral("The entropy rises.");
            store.addVocabulary({QStringLiteral("entropy"), QStringLiteral("entropy"), std::nullopt, QStringLiteral("熵"),
                                 QStringLiteral("dictionary")},
                                QStringLiteral("2025-03-04 0910 A"), chunk);
            QFile log(root() + QStringLiteral("/vocab.jsonl"));
            if (log.open(QIODevice::ReadOnly)) line = log.readAll();
        }
        QFile log(root() + QStringLiteral("/vocab.jsonl"));
        if (log.open(QIODevice::Append) && !line.isEmpty())
            for (qint64 written = 0; written < (qint64(24) << 20); written += line.size()) log.write(line);
    }
};

} // namespace

// The child: starts the job of one queue, quits once the queue's thread is there for it, and says
// whether the job was still under way then and which queue threads are left once the application is gone.
int quitChild(int argc, char** argv) {
    if (argc < 4) return 2;
    const QByteArray mode = argv[2];
    const QString root = QString::fromLocal8Bit(argv[3]);
    const QString lesson = argc > 4 ? QString::fromLocal8Bit(argv[4]) : QString();
    const char* queue = mode == "library" ? "pelmor.library"
                      : mode == "search"  ? "pelmor.search"
                      : mode == "logs"    ? "pelmor.liblogs"
                      : mode == "open"    ? "pelmor.open"
                                          : nullptr;
    if (!queue) return 2;
    QTemporaryDir scratch;
    bool underWay = false;
    {
        QApplication app(argc, argv);
        Settings settings(scratch.filePath(QStringLiteral("settings.ini")));
        Translator translator(std::make_shared<windowtest::QuietTranslationService>());
        WhisperEngine whisper(std::make_shared<windowtest::SteeredRuntime>(),
                              WhisperModelLayout{scratch.path(), WhisperModel::defaultRepository});
        // Made and gone in the order of a window: before the application object goes.
        std::unique_ptr<LessonModel> model;
        std::unique_ptr<LibraryStore> store;
        std::unique_ptr<HistoryPanel> panel;
        bool vocabRead = false;
        std::function<bool()> working = [] { return true; };
        QTimer typing;
        int typed = 0;
        if (mode == "logs") {
            store = std::make_unique<LibraryStore>(root, LibraryStore::FirstRead::background);
            QObject::connect(store.get(), &LibraryStore::vocabChanged, [&] { vocabRead = true; });
            working = [&] { return !vocabRead; };
        } else if (mode == "open") {
            model = std::make_unique<LessonModel>(&translator, &whisper, settings);
            model->openLesson(lesson);
            working = [&] { return model->opening(); };
        } else {
            store = std::make_unique<LibraryStore>(root);
            panel = std::make_unique<HistoryPanel>(*store, [](const QString&, const std::optional<QUuid>&, const std::optional<QUuid>&) {},
                                                   [] {}, scratch.filePath(QStringLiteral("cache")));
            panel->resize(HistoryPanel::panelWidth, HistoryPanel::idealPanelHeight);
            working = [&] { return panel->loading(); };
            if (mode == "search") {
                // A search for every keystroke, from when the lessons are read until the end.
                auto* field = panel->findChild<QLineEdit*>(QStringLiteral("history-search"));
                if (!field) return 2;
                QObject::connect(&typing, &QTimer::timeout, [&, field] {
                    if (!panel->loading()) field->setText(typed++ % 2 ? QStringLiteral("entropy matrix") : QStringLiteral("signal"));
                });
                typing.start(2);
                working = [&] { return !panel->loading() && typed > 0; };
            }
        }
        // Quit as soon as the queue's thread is there (it is made for its first job) while the job is under way.
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!threadTicks(queue) || !working()) return;
            underWay = true;
            watch.stop();
            QCoreApplication::quit();
        });
        watch.start(5);
        QTimer::singleShot(240000, &app, &QCoreApplication::quit);
        app.exec();
        typing.stop();
        panel.reset();
        store.reset();
        model.reset();
    }
    QStringList left;
    for (const char* name : queueNames)
        if (threadTicks(name)) left << QString::fromLatin1(name);
    std::printf("%s\n", underWay ? "quit while under way" : "quit after the job");
    std::printf("left: %s\n", left.isEmpty() ? "none" : qPrintable(left.join(QLatin1Char(' '))));
    std::fflush(stdout);
    return 0; // on through the static destructors
}

namespace {

TEST(QuitThreads, EachQueueEndsWithTheApplicationWhileItsJobRuns) {
    QuitLibrary library;
    ASSERT_FALSE(library.longLesson.isEmpty());
    for (const char* mode : {"library", "search", "logs", "open"}) {
        SCOPED_TRACE(mode);
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QString::fromLatin1(quitChildFlag), QString::fromLatin1(mode), library.root(), library.longLesson});
        ASSERT_TRUE(child.waitForFinished(300000)) << "the child did not end";
        const QByteArray err = child.readAllStandardError();
        ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << err.toStdString();
        EXPECT_EQ(child.exitCode(), 0) << err.toStdString();
        EXPECT_EQ(child.readAllStandardOutput(), QByteArray("quit while under way\nleft: none\n")) << err.toStdString();
    }
}

} // namespace
