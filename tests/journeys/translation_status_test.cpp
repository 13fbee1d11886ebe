// What the status bar says about translation when a translation server is named
// ("-translationEndpoint"): the server, not a language pack, and whether it answers.
#include "journey_fixture.h"

#include "window/lesson_status_bar.h"
#include "window/main_view.h"

using namespace pelmor;
using namespace journey;

namespace {

using TranslationStatusJourney = JourneyTest;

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

} // namespace
