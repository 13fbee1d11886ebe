// What the status bar says about translation when a translation server is named
// ("-translationEndpoint"): the server, not a language pack, and whether it answers; in a live lesson,
// what the server answered when it refuses the sentences, until it translates again.
#include "journey_fixture.h"

#include "app/windows/recording_consent_sheet.h"
#include "app/windows/subtitle_strip.h"
#include "app/windows/elided_text.h"
#include "session/lesson_model.h"
#include "window/lesson_status_bar.h"
#include "window/main_view.h"
#include "window/window_style.h"

#include <QPushButton>

using namespace pelmor;
using namespace journey;

namespace {

using TranslationStatusJourney = JourneyTest;
using LiveTranslationStatus = LiveJourney;

TEST_F(TranslationStatusJourney, WithAServerNamedTheBarSaysWhatTheServerAnswered) {
    const int closed = pelmor::test::closedPort();
    struct Case {
        const char* what;
        QStringList words;
        QString said;
        QString where; // the start of its tooltip's detail
    };
    const Case cases[] = {
        {"a server that translates", {}, QStringLiteral("翻译：本机翻译服务已就绪"), translation.url().toString()},
        {"no server at the address",
         {QStringLiteral("-translationEndpoint"), QStringLiteral("http://127.0.0.1:%1").arg(closed)},
         QStringLiteral("翻译：连不上本机翻译服务"), QStringLiteral("http://127.0.0.1:%1：").arg(closed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        launch(c.words);
        ShorteningLabel* status = window->mainView()->statusBar()->translationStatus();
        EXPECT_TRUE(waitUntil([&] { return status->fullText() == c.said; }, 10000)) << status->fullText().toStdString();
        EXPECT_FALSE(status->fullText().contains(QStringLiteral("语言包"))) << "no language pack is involved";
        EXPECT_TRUE(status->toolTip().contains(c.where)) << "the tooltip does not name the server: " << status->toolTip().toStdString();
        app.reset();
    }
}

// A server that lists English → Chinese but answers every sentence with HTTP 429: the bar says so in
// orange, as a file run does, and standard error too; once the server translates again the bar says it
// is ready and the Chinese shows.
TEST_F(LiveTranslationStatus, ARefusingServerIsSaidInTheBarUntilItTranslatesAgain) {
    ShorteningLabel* status = window->mainView()->statusBar()->translationStatus();
    const QString ready = QStringLiteral("翻译：本机翻译服务已就绪");
    const QString refused = QStringLiteral("翻译失败：本机翻译服务出错（HTTP 429）");
    ASSERT_TRUE(waitUntil([&] { return status->fullText() == ready; }, 10000)) << status->fullText().toStdString();
    const QColor grey = status->palette().color(QPalette::WindowText);
    translation.refuse(429);
    testsupport::StderrCapture err;

    click(visibleChild<QPushButton>(window->mainView(), QStringLiteral("lesson-start")));
    auto* consent = qobject_cast<RecordingConsentSheet*>(window->shownSheet());
    ASSERT_TRUE(consent);
    click(consent->findChild<QPushButton*>(QStringLiteral("consent-save")));
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::listening; }, 20000))
        << model().status().toStdString();
    ASSERT_TRUE(engine);
    auto* strip = qobject_cast<SubtitleStrip*>(window->mainView()->subtitleStrip());
    ASSERT_TRUE(strip);

    // Said as the lecturer says it: a sentence of some twenty words, a timing for each.
    const auto say = [&](const QString& en) {
        Chunk c = heard(en);
        const QStringList words = en.split(QLatin1Char(' '));
        c.endSec = c.startSec + 0.3 * double(words.size());
        std::vector<TranscriptWordTiming> timings;
        for (int w = 0; w < words.size(); ++w) timings.push_back({words[w], c.startSec + 0.3 * w, c.startSec + 0.3 * w + 0.25});
        c.wordTimings = std::move(timings);
        engine->say(c);
        return c;
    };
    const int looked = translation.languageRequests();
    say(QStringLiteral("Enzymes lower the activation energy of a reaction so that it can proceed quickly at the "
                       "temperature of the body."));
    ASSERT_TRUE(waitUntil([&] { return status->fullText() == refused; }, 15000)) << status->fullText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return model().chunks().size() == 1; }));
    // After the refusal the server is asked for its languages again, and lists English → Chinese: the
    // refusal stays all the same.
    ASSERT_TRUE(waitUntil([&] { return translation.languageRequests() > looked; }, 10000));
    EXPECT_FALSE(waitUntil([&] { return status->fullText() != refused; }, 2000)) << status->fullText().toStdString();
    EXPECT_TRUE(status->isVisible());
    EXPECT_TRUE(status->text().contains(QStringLiteral("HTTP 429"))) << status->text().toStdString();
    EXPECT_EQ(status->palette().color(QPalette::WindowText),
              WindowStyle::readable(WindowStyle::orange(), status->palette().color(QPalette::Window)))
        << "a refusal is shown as trouble, not in the grey of a ready service";
    EXPECT_TRUE(model().chunks()[0].zh.isEmpty());

    // The server translates again: the next sentence gets its Chinese and the bar its ready text.
    translation.refuse(0);
    const Chunk second = say(QStringLiteral("Each enzyme fits its substrate like a key fits a lock, which is why most enzymes "
                                            "catch only one kind of molecule."));
    const QString zh = QStringLiteral("译:") + second.en;
    EXPECT_TRUE(waitUntil([&] { return model().chunks().size() == 2 && model().chunks()[1].zh == zh; }, 15000));
    EXPECT_TRUE(waitUntil([&] { return status->fullText() == ready; }, 10000)) << status->fullText().toStdString();
    EXPECT_EQ(status->palette().color(QPalette::WindowText), grey);
    EXPECT_TRUE(waitUntil([&] { return strip->chinese()->text() == zh; })) << strip->chinese()->text().toStdString();

    click(visibleChild<QPushButton>(window->mainView(), QStringLiteral("lesson-end")));
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::idle; }, 30000));
    const QString log = QString::fromUtf8(err.finish());
    EXPECT_EQ(log.count(QStringLiteral("[translate] ") + refused), 1) << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("[translate] 翻译恢复")), 1) << log.toStdString();
}

} // namespace
