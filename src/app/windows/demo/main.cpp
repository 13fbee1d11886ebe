// The app's windows with sample content, for a look at what the user sees (scripts/screenshot
// --demo, --word): the main window listening to a stored lesson with its bilingual subtitle strip, transcript
// pane and a skip notice, the subtitle window with a bilingual transcript, and the settings window.
// "--focus" shows the main window alone, filling the screen, in its focus view while a lecture-length
// sentence has just been translated ("--short-sentence": one of 21 words); "--subtitle-size N" sets the
// subtitle size (26 by default).
// Runs in a throw-away home folder and settings file, so nothing of the user's is read or written.
#include "app/windows/cjk_font.h"
#include "app/windows/lesson_presentation.h"
#include "app/windows/library_panels.h"
#include "app/windows/main_view_parts.h"
#include "app/windows/playback_skip_notice.h"
#include "app/windows/recording_consent_sheet.h"
#include "app/windows/settings_view.h"
#include "app/windows/subtitle_window.h"
#include "audio/playback.h"
#include "audio/player_output.h"
#include "recognition/translator.h"
#include "recognition/whisper_engine.h"
#include "records/ids.h"
#include "records/lesson_store.h"
#include "records/settings.h"
#include "session/lesson_model.h"
#include "session/session_recorder.h"
#include "window/screen_fit.h"

#include <QApplication>
#include <QDataStream>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QMainWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

using namespace pelmor;

namespace {

// Answers at once that the language pack is installed; never translates.
class DemoTranslation : public TranslationService {
public:
    void availability(const QString&, const QString&, std::function<void(TranslationAvailability)> done) override {
        done(TranslationAvailability::installed);
    }
    std::shared_ptr<TranslationSession> makeSession(const TranslationConfiguration&) override { return nullptr; }
};

// One second of 16 kHz mono silence as a WAV file.
bool writeSilence(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    QDataStream out(&f);
    out.setByteOrder(QDataStream::LittleEndian);
    const quint32 rate = 16000, bytes = rate * 2;
    out.writeRawData("RIFF", 4);
    out << quint32(36 + bytes);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << rate << quint32(rate * 2) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << bytes;
    f.write(QByteArray(int(bytes), '\0'));
    return true;
}

Chunk sentence(double start, const QString& en, const QString& zh) {
    Chunk c;
    c.id = newUuid();
    c.startSec = start;
    c.endSec = start + 4;
    c.en = en;
    c.zh = zh;
    return c;
}

std::vector<Chunk> sampleLesson() {
    return {
        sentence(0, QStringLiteral("Good morning, everyone, let's get started."), QStringLiteral("大家早上好，我们开始吧。")),
        sentence(5, QStringLiteral("Last week we looked at supply and demand curves."),
                 QStringLiteral("上周我们学习了供给和需求曲线。")),
        sentence(11, QStringLiteral("Today we will see what happens when the government sets a price ceiling."),
                 QStringLiteral("今天我们来看政府设定价格上限时会发生什么。")),
        sentence(18, QStringLiteral("A price ceiling is a legal maximum on the price of a good."),
                 QStringLiteral("价格上限是对商品价格规定的法定最高限。")),
        sentence(24, QStringLiteral("When the ceiling is below the equilibrium price, we get a shortage."),
                 QStringLiteral("当上限低于均衡价格时，就会出现短缺。")),
    };
}

// A sentence of the length lecturers speak (40 words, or 21 when `shorter`), with its translation.
Chunk lectureSentence(bool shorter) {
    if (shorter)
        return sentence(30,
                        QStringLiteral("Price ceilings are meant to help buyers, but when they are set too low they usually "
                                       "create shortages instead of savings."),
                        QStringLiteral("价格上限本来是为了帮助买家，但如果定得太低，它们通常会造成短缺，而不是让人省钱。"));
    return sentence(30,
                    QStringLiteral("So when the government sets the ceiling below the equilibrium price, sellers are willing to "
                                   "supply less while buyers want to buy more, and the gap between those two quantities is "
                                   "exactly the shortage that we see on the graph."),
                    QStringLiteral("所以当政府把价格上限定在市场均衡价格以下时，卖家愿意供给的更少，而买家想买的更多，"
                                   "这两个数量之间的差距正是我们在图上看到的那部分短缺。"));
}

enum class Ending { sample, lecture, shortLecture };

// The sample lesson as an earlier run left it in the library, opened and listened to again: the
// session is listening and recording, the recogniser has heard the start of the next sentence.
// Unless `ending` is sample, the lesson ends with a lecture-length sentence, and more of the next one
// is heard.
bool showLesson(LessonModel& model, const Settings& settings, Ending ending) {
    const bool lecture = ending != Ending::sample;
    const QString folder = LessonStore::newFolder(QStringLiteral("价格上限"), LessonStore::root(settings),
                                                  QDateTime(QDate(2026, 3, 4), QTime(9, 30)));
    try {
        LessonStore store(folder);
        for (const Chunk& c : sampleLesson()) store.append(c);
        if (lecture) store.append(lectureSentence(ending == Ending::shortLecture));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[demo] lesson: %s\n", e.what());
        return false;
    }
    // The lesson is read on a worker; the demo shows it once it is in place.
    QEventLoop opening;
    bool finished = false;
    QObject::connect(&model, &LessonModel::lessonOpenFinished, &opening, [&] {
        finished = true;
        opening.quit();
    });
    model.openLesson(folder);
    if (!finished) opening.exec();
    if (!model.store()) {
        std::fprintf(stderr, "[demo] lesson: %s\n", qPrintable(model.status()));
        return false;
    }
    model.sessionMachine().assume(LessonModel::SessionState::listening);
    if (!model.sessionRecorder().start(folder)) std::fprintf(stderr, "[demo] recording did not start\n");
    LiveLine& live = model.transcriptPipeline().liveLine();
    live.setEngine(QStringLiteral("系统识别"), QStringLiteral("PocketSphinx en-US"));
    live.setPartial(lecture ? QStringLiteral("and that is why in the real world you so often see long queues and black "
                                             "markets appearing around goods like")
                            : QStringLiteral("so the quantity demanded"));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    if (!home.isValid()) return 1;
    for (const char* sub : {"/.local/share", "/.config"}) QDir().mkpath(home.path() + QLatin1String(sub));
    ::setenv("HOME", QFile::encodeName(home.path()).constData(), 1);
    ::setenv("XDG_DATA_HOME", QFile::encodeName(home.path() + "/.local/share").constData(), 1);
    ::setenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + "/.config").constData(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); // the key file stays the only place a key is looked for

    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool focus = args.contains(QStringLiteral("--focus"));
    new ScreenFit(&app); // the windows fit the screen as the program's own do
    const QString cjk = CjkFont::ensure();
    std::fprintf(stderr, "[demo] Chinese font: %s\n", cjk.isEmpty() ? "the interface font" : qPrintable(cjk));

    Settings settings(home.path() + QStringLiteral("/settings.ini"));
    const qsizetype sizeAt = args.indexOf(QStringLiteral("--subtitle-size"));
    settings.setValue(QStringLiteral("subtitleFontSize"),
                      sizeAt >= 0 && sizeAt + 1 < args.size() ? args[sizeAt + 1].toDouble() : 26.0);
    Translator translator(std::make_shared<DemoTranslation>());
    WhisperEngine whisper;
    LessonModel model(&translator, &whisper, settings);
    const Ending ending = !focus                                             ? Ending::sample
                          : args.contains(QStringLiteral("--short-sentence")) ? Ending::shortLecture
                                                                              : Ending::lecture;
    if (!showLesson(model, settings, ending)) return 1;

    // A player with a missing second segment, played through, leaves a skip notice.
    auto output = std::make_unique<ManualPlayerOutput>();
    ManualPlayerOutput* manual = output.get();
    Playback player(std::move(output));
    writeSilence(home.path() + QStringLiteral("/a.wav"));
    writeSilence(home.path() + QStringLiteral("/c.wav"));
    const std::vector<RecordingSegment> segments{
        {QStringLiteral("a.wav"), 0, 1, false}, {QStringLiteral("b.wav"), 1, 1, false}, {QStringLiteral("c.wav"), 2, 1, false}};
    try {
        player.playContinuous(0, segments, home.path(), 0);
        for (int i = 0; i < 200 && player.isPlaying(); ++i) {
            manual->render(320);
            QCoreApplication::processEvents();
            player.tick();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[demo] playback: %s\n", e.what());
    }

    // A plain desktop behind the windows, so that the dark subtitle window stands out from it.
    QWidget desktop(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint);
    desktop.setAutoFillBackground(true);
    QPalette backdrop = desktop.palette();
    backdrop.setColor(QPalette::Window, QColor(88, 110, 140));
    desktop.setPalette(backdrop);
    desktop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    desktop.show();

    // The real main window content over the sample lesson; its skip notice shows the player above.
    QMainWindow main;
    main.setWindowTitle(QStringLiteral("Quindora"));
    MainViewParts parts = mainViewParts(model, {});
    parts.skipNotice = [&player](QWidget* parent) -> QWidget* { return new PlaybackSkipNotice(player, parent); };
    auto* view = new MainView(model, translator, whisper, std::move(parts), windowLibrary(LessonStore::root(settings)), &main);
    view->presentation().setShowTranscript(true);
    main.setCentralWidget(view);
    SettingsView settingsWindow(model, translator, whisper);
    settingsWindow.move(60, 720);
    SubtitleWindow subtitles(model);
    subtitles.move(1218, 10);
    if (focus) {
        model.setFocusMode(true);
        main.setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
        main.showMaximized();
    } else {
        main.setGeometry(10, 10, 1190, 680);
        main.show();
        settingsWindow.show();
        subtitles.show();
        subtitles.raise();
    }
    // "--consent" also asks the recording question over the main window (it only prints the answer).
    std::unique_ptr<RecordingConsentSheet> sheet;
    if (args.contains(QStringLiteral("--consent"))) {
        sheet = std::make_unique<RecordingConsentSheet>(
            [&](bool save) {
                std::fprintf(stderr, "[demo] consent: %s\n", save ? "save" : "do not save");
                sheet->done(QDialog::Accepted);
            },
            [&] {
                std::fprintf(stderr, "[demo] consent: cancelled\n");
                sheet->done(QDialog::Rejected);
            },
            &main);
        sheet->move(190, 200);
        sheet->show();
    }

    // "--word WORD" also opens the word popover of WORD over the main window, as a click on it would.
    std::unique_ptr<QWidget> wordPopover;
    if (const qsizetype word = args.indexOf(QStringLiteral("--word")); word >= 0 && word + 1 < args.size()) {
        const Chunk chunk{QUuid::createUuid(), 1, 3, args[word + 1], {}, std::nullopt};
        wordPopover.reset(LibraryPanels::wordPopover(view->presentation(), &translator, args[word + 1], chunk, {}, nullptr));
        wordPopover->setWindowFlag(Qt::FramelessWindowHint);
        wordPopover->move(300, 200);
        wordPopover->show();
    }

    // "--quit-after MS" ends the demo by itself (for screenshots).
    const qsizetype at = args.indexOf(QStringLiteral("--quit-after"));
    if (at >= 0 && at + 1 < args.size()) QTimer::singleShot(args[at + 1].toInt(), &app, &QApplication::quit);
    return app.exec();
}
