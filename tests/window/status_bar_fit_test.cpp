// The status bar at the main window's minimum width, in its most crowded states (a failed model
// download after a lesson with raw cards, no API key, a translation pack to download, a long status):
// no two of its elements overlap, none runs past the bar, and every text either shows whole or is cut
// with the whole text in its tooltip. The same test runs again at 1.5× scale (QT_SCALE_FACTOR).
#include "presentation_fixture.h"

#include "assistant/after_class.h"
#include "assistant/organizer.h"
#include "records/network_failure.h"
#include "window/lesson_control_views.h"
#include "window/lesson_status_bar.h"
#include "window/main_view.h"
#include "window/window_style.h"

#include <QApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace pelmor;
using namespace pelmor::presentationtest;
using State = LessonModel::SessionState;

namespace {

// A model download that fails the way an unreachable server does.
class UnreachableHubRuntime : public WhisperRuntime {
public:
    std::optional<QString> missingInferenceEngine() const override { return std::nullopt; }
    void downloadVariant(const WhisperVariantDownload&, const WhisperProgressCallback&) override {
        const NetworkFailure f = NetworkFailure::describe(
            QNetworkReply::HostNotFoundError, 0, QStringLiteral("Host huggingface.co not found"),
            QUrl(QStringLiteral("https://huggingface.co/api/models/openai/whisper-large-v3-turbo/tree/main")),
            QStringLiteral("模型服务器"));
        throw Error(QStringLiteral("WhisperHub"), 1, f.said, f.detail);
    }
    void fetchTokenizer(const WhisperTokenizerFetch&) override {}
    std::shared_ptr<WhisperPipeline> createPipeline(const WhisperPipelineConfig&) override { return nullptr; }
};

class PackToDownload : public TranslationService {
public:
    void availability(const QString&, const QString&, std::function<void(TranslationAvailability)> done) override {
        done(TranslationAvailability::supported);
    }
    std::shared_ptr<TranslationSession> makeSession(const TranslationConfiguration&) override { return nullptr; }
};

class StatusBarFit : public PresentationTest {
protected:
    WhisperEngine failing{std::make_shared<UnreachableHubRuntime>(),
                          WhisperModelLayout{dir.path() + QStringLiteral("/models"), WhisperModel::defaultRepository}};
    QWidget window;
    LessonStatusBar* bar = nullptr;

    void SetUp() override {
        PresentationTest::SetUp();
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        column->addStretch(1);
        bar = new LessonStatusBar(*model, *presentation, translator, failing, {}, &window);
        column->addWidget(bar);
        window.resize(MainView::minimumWidth, 200);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    // Fails the model download through the badge's own button, as the user would.
    void failDownload() {
        QPushButton* action = bar->engineBadge()->actionButton();
        if (!action->isVisible()) { // a fresh engine offers no button unless Whisper is preferred
            failing.prepare();
        } else {
            QTest::mouseClick(action, Qt::LeftButton);
        }
        ASSERT_TRUE(waitUntil([&] { return failing.state().kind == WhisperEngine::State::Kind::failed; }, 10000));
        QCoreApplication::processEvents();
    }

    // A changed text lays the row out again: the row decides its texts' widths, then places them.
    static void settle() {
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    }

    // Every visible leaf element of the bar, in the bar's coordinates.
    std::vector<std::pair<QWidget*, QRect>> elements() const {
        std::vector<std::pair<QWidget*, QRect>> out;
        const auto add = [&](QWidget* w) {
            if (w->isVisibleTo(bar)) out.emplace_back(w, QRect(w->mapTo(bar, QPoint(0, 0)), w->size()));
        };
        for (QWidget* w : bar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (w == bar->engineBadge()) {
                for (QWidget* part : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) add(part);
            } else {
                add(w);
            }
        }
        return out;
    }

    void expectFits(const char* when) {
        SCOPED_TRACE(when);
        window.resize(MainView::minimumWidth, 200);
        settle();
        ASSERT_EQ(bar->width(), MainView::minimumWidth);
        const auto parts = elements();
        ASSERT_GE(parts.size(), 6u);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const auto& [w, r] = parts[i];
            const std::string name = w->objectName().toStdString() + " " + w->metaObject()->className();
            EXPECT_TRUE(bar->rect().contains(r)) << name << " runs past the bar";
            EXPECT_GE(r.width(), w->minimumSizeHint().width()) << name << " squeezed below its minimum";
            for (std::size_t j = i + 1; j < parts.size(); ++j)
                EXPECT_FALSE(r.intersects(parts[j].second))
                    << name << " overlaps " << parts[j].first->objectName().toStdString();
            if (auto* label = qobject_cast<ShorteningLabel*>(w)) {
                const int drawn = label->fontMetrics().horizontalAdvance(label->text());
                EXPECT_LE(drawn, r.width()) << name;
                // The room a dropped part freed went to the others.
                EXPECT_LE(r.width() - drawn, 4) << name << " holds empty room beside \"" << label->text().toStdString() << "\"";
                if (label->elided())
                    EXPECT_TRUE(label->toolTip().contains(label->fullText())) << name << " cut without its tooltip";
            } else if (auto* plain = qobject_cast<QLabel*>(w)) {
                EXPECT_LE(plain->sizeHint().width(), r.width()) << name << " cut: " << plain->text().toStdString();
            } else if (auto* button = qobject_cast<QPushButton*>(w)) {
                EXPECT_GE(r.width(), button->sizeHint().width()) << name << " cut: " << button->text().toStdString();
            }
        }
    }
};

TEST_F(StatusBarFit, AFailedModelDownloadDuringAndAfterALessonFitsAtTheMinimumWidth) {
    settings.setValue(QStringLiteral("preferWhisper"), true);
    failDownload();
    EXPECT_EQ(failing.status(), QStringLiteral("Whisper：模型下载失败：无法连接模型服务器（huggingface.co），请检查网络后重试"));
    ShorteningLabel* status = bar->engineBadge()->statusLabel();
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->toolTip().contains(QStringLiteral("Host huggingface.co not found")))
        << "the library's text stays in the tooltip";
    EXPECT_FALSE(status->text().contains(QStringLiteral("not found")));
    EXPECT_LE(status->width(), 260);

    // During a lesson: listening, with a long status naming the recogniser.
    model->document().open(lesson());
    model->sessionMachine().assume(State::listening);
    model->notices().showStatus(
        StatusMessage().state(QStringLiteral("正在听课…")).bracketedDetail(QStringLiteral("en-US 本地（本机无 en-GB 本地资源）")));
    expectFits("listening");
    model->sessionMachine().assume(State::paused);
    expectFits("paused");

    // After the lesson: raw cards to organise, the failure back in the badge, no API key.
    model->sessionMachine().assume(State::idle);
    const Chunk a = sentence(0, 3, QStringLiteral("a")), b = sentence(4, 7, QStringLiteral("b"));
    commit({a, b});
    setCards({*Organizer::rawCard({a}, 1), *Organizer::rawCard({b}, 2)});
    model->setApiKey(QString());
    model->notices().sessionEnded(StatusMessage(QStringLiteral("2 句，2 张卡")).subject(lesson(), QStringLiteral(" → ")), true, 0);
    ASSERT_TRUE(bar->organizeAllButton()->isVisible());
    ASSERT_TRUE(bar->missingKeyNote()->isVisible());
    ASSERT_TRUE(bar->engineBadge()->actionButton()->isVisible());
    EXPECT_EQ(bar->engineBadge()->actionButton()->text(), QStringLiteral("重试"));
    expectFits("after the lesson");
}

} // namespace

namespace {

// After a lesson that ended without an API key, in the bar's most crowded state: the message keeps
// what was not made (not "仅保留…") and why, the missing-key note that would say the same again is
// gone, and no text keeps room it does not draw in (the translation status that dropped its bracket
// gives the room to the message).
TEST_F(StatusBarFit, AfterALessonWithoutAKeyTheMessageGetsTheRoomItsNeighboursFreed) {
    settings.setValue(QStringLiteral("preferWhisper"), true);
    failDownload();
    model->document().open(lesson());
    const Chunk a = sentence(0, 3, QStringLiteral("a"));
    commit({a});
    setCards({*Organizer::rawCard({a}, 1)});
    model->setApiKey(QString());
    // A translator whose language pack is still to download: "翻译：需下载英文→中文语言包（设置里点“下载”）".
    Translator needing{std::make_shared<PackToDownload>()};
    needing.refreshAvailability();
    delete bar;
    bar = new LessonStatusBar(*model, *presentation, needing, failing, {}, &window);
    window.layout()->addWidget(bar);
    ASSERT_TRUE(bar->translationStatus()->fullText().endsWith(QStringLiteral("（设置里点“下载”）")));
    model->notices().showStatus(InsightsEngine::ruleOnlyText(QStringLiteral("未填写 Claude API Key")));
    for (const int width : {int(MainView::minimumWidth), 1100, 1440}) {
        SCOPED_TRACE(width);
        window.resize(width, 200);
        settle();
        EXPECT_FALSE(bar->missingKeyNote()->isVisible()) << "the message says the key is missing";
        EXPECT_TRUE(bar->statusMessage()->text().contains(QStringLiteral("未填写 Claude API Key")))
            << bar->statusMessage()->text().toStdString();
        for (ShorteningLabel* label : {bar->statusMessage(), bar->translationStatus(), bar->engineBadge()->statusLabel()}) {
            const int drawn = label->fontMetrics().horizontalAdvance(label->text());
            EXPECT_LE(label->width() - drawn, 4) << label->objectName().toStdString() << " holds empty room beside \""
                                                 << label->text().toStdString() << "\" allotted " << label->allotted()
                                                 << " hint " << label->sizeHint().width();
        }
        const QString message = bar->statusMessage()->text();
        if (width >= 1100)
            EXPECT_TRUE(message == model->status() || message.startsWith(QStringLiteral("总结和复习题未生成")))
                << message.toStdString();
        if (width >= 1440) EXPECT_EQ(message, model->status()) << "room for the whole line";
    }
}

// Where a text of the bar may be cut: before a blank, a clause mark or an opening bracket, never between
// two Chinese characters (a word may go on) and never inside brackets (the cut would leave one open).
TEST(StatusCuts, ATextIsCutOnlyAtAWordOrAClause) {
    const struct {
        QString text;
        QStringList kept;
    } cases[] = {
        {QStringLiteral("Whisper：模型下载失败：模型服务器拒绝连接"), {QStringLiteral("Whisper"), QStringLiteral("Whisper：模型下载失败")}},
        {QStringLiteral("翻译失败：本机翻译服务出错（HTTP 429）"), {QStringLiteral("翻译失败"), QStringLiteral("翻译失败：本机翻译服务出错")}},
        {QStringLiteral("en-US 本地，本机无 en-GB 本地资源"),
         {QStringLiteral("en-US"), QStringLiteral("en-US 本地"), QStringLiteral("en-US 本地，本机无"),
          QStringLiteral("en-US 本地，本机无 en-GB")}},
        {QStringLiteral("批量整理完成：已整理 2 张，跳过 1 张（已修改或正在整理的卡不会覆盖）"),
         {QStringLiteral("批量整理完成"), QStringLiteral("批量整理完成：已整理"), QStringLiteral("批量整理完成：已整理 2"),
          QStringLiteral("批量整理完成：已整理 2 张"), QStringLiteral("批量整理完成：已整理 2 张，跳过"),
          QStringLiteral("批量整理完成：已整理 2 张，跳过 1"), QStringLiteral("批量整理完成：已整理 2 张，跳过 1 张")}},
        {QStringLiteral("本机翻译服务已就绪"), {}},
        {QStringLiteral("（12 句，3 张卡）"), {}},
    };
    for (const auto& c : cases) {
        QStringList kept;
        for (const qsizetype end : ShorteningLabel::boundaries(c.text)) kept << c.text.left(end);
        EXPECT_EQ(kept, c.kept) << c.text.toStdString();
    }
}

// The warnings of the bar are orange or red; their text reads at 4.5:1 on the window's background.
TEST(StatusColours, AccentTextReadsAgainstLightAndDarkBackgrounds) {
    for (const QColor& background : {QColor(0xef, 0xef, 0xef), QColor(Qt::white), QColor(0x1e, 0x1e, 0x1e), QColor(Qt::black)})
        for (const QColor& accent : {WindowStyle::orange(), WindowStyle::red(), WindowStyle::green()}) {
            const QColor text = WindowStyle::readable(accent, background);
            EXPECT_GE(WindowStyle::contrast(text, background), 4.5) << accent.name().toStdString() << " on "
                                                                    << background.name().toStdString();
        }
    EXPECT_LT(WindowStyle::contrast(WindowStyle::orange(), QColor(0xef, 0xef, 0xef)), 2.0) << "the plain accent is for fills";
    EXPECT_NEAR(WindowStyle::contrast(Qt::black, Qt::white), 21.0, 0.01);
}

} // namespace
