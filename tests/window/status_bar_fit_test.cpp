// The status bar at the main window's minimum width, in its most crowded states (a failed model
// download after a lesson with raw cards, no API key, a translation pack to download, a long status):
// no two of its elements overlap, none runs past the bar, and every text either shows whole or is cut
// with the whole text in its tooltip. The same test runs again at 1.5× scale (QT_SCALE_FACTOR).
#include "presentation_fixture.h"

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
        throw Error(QStringLiteral("WhisperHub"), 1, f.text, f.detail);
    }
    void fetchTokenizer(const WhisperTokenizerFetch&) override {}
    std::shared_ptr<WhisperPipeline> createPipeline(const WhisperPipelineConfig&) override { return nullptr; }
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
        QCoreApplication::processEvents();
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
            if (auto* label = qobject_cast<MiddleElidedLabel*>(w)) {
                if (label->elided()) {
                    EXPECT_TRUE(label->toolTip().contains(label->fullText())) << name << " cut without its tooltip";
                    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), r.width()) << name;
                }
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
    MiddleElidedLabel* status = bar->engineBadge()->findChild<MiddleElidedLabel*>(QStringLiteral("engine-status"));
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->toolTip().contains(QStringLiteral("Host huggingface.co not found")))
        << "the library's text stays in the tooltip";
    EXPECT_FALSE(status->text().contains(QStringLiteral("not found")));
    EXPECT_LE(status->width(), 260);

    // During a lesson: listening, with a long status naming the recogniser.
    model->document().open(lesson());
    model->sessionMachine().assume(State::listening);
    model->notices().showStatus(QStringLiteral("正在听课…（en-US 本地，本机无 en-GB 本地资源）"));
    expectFits("listening");
    model->sessionMachine().assume(State::paused);
    expectFits("paused");

    // After the lesson: raw cards to organise, the failure back in the badge, no API key.
    model->sessionMachine().assume(State::idle);
    const Chunk a = sentence(0, 3, QStringLiteral("a")), b = sentence(4, 7, QStringLiteral("b"));
    commit({a, b});
    setCards({*Organizer::rawCard({a}, 1), *Organizer::rawCard({b}, 2)});
    model->setApiKey(QString());
    model->notices().showStatus(QStringLiteral("已结束：共 2 句，原声已保存到课程文件夹；还有 2 张原文卡等待整理"));
    ASSERT_TRUE(bar->organizeAllButton()->isVisible());
    ASSERT_TRUE(bar->missingKeyNote()->isVisible());
    ASSERT_TRUE(bar->engineBadge()->actionButton()->isVisible());
    EXPECT_EQ(bar->engineBadge()->actionButton()->text(), QStringLiteral("重试"));
    expectFits("after the lesson");
}

} // namespace

namespace {

// A message too long for its place loses, in this order, its bracketed details, its clauses from
// the end and the end of what follows "…：": the verb and the reason stay.
TEST(StatusMessageShortening, CutsTheDetailsAndTheLastClausesBeforeTheVerbOrTheReason) {
    const QFont font = WindowStyle::caption(QApplication::font());
    const QFontMetrics m(font);
    const auto width = [&](const QString& s) { return m.horizontalAdvance(s); };
    const QString opened = QStringLiteral("已打开：2026-01-04 0900 Long lecture（27 句，2 张卡）");
    const QString listening = QStringLiteral("正在听课…（en-US 本地，本机无 en-GB 本地资源）");
    const QString failed = QStringLiteral("Whisper：模型下载失败：无法连接模型服务器（huggingface.co），请检查网络后重试");
    const QString ended = QStringLiteral("已结束：共 2 句，原声已保存到课程文件夹；还有 2 张原文卡等待整理");
    const struct {
        QString text;
        int width;
        QString expected;
    } cases[] = {
        {opened, width(opened), opened},
        {opened, width(QStringLiteral("已打开：2026-01-04 0900 Long lecture")), QStringLiteral("已打开：2026-01-04 0900 Long lecture")},
        {listening, width(QStringLiteral("正在听课…（en-US")), QStringLiteral("正在听课…")},
        {failed, width(QStringLiteral("Whisper：模型下载失败：无法连接模型服务器…")) + 2,
         QStringLiteral("Whisper：模型下载失败：无法连接模型服务器…")},
        {ended, width(QStringLiteral("已结束：共 2 句，原声已保存到课程文件夹…")) + 2,
         QStringLiteral("已结束：共 2 句，原声已保存到课程文件夹…")},
        {ended, width(QStringLiteral("已结束：共 2 句…")) + 2, QStringLiteral("已结束：共 2 句…")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString() + " in " + std::to_string(c.width));
        EXPECT_EQ(MiddleElidedLabel::concise(c.text, m, c.width, Qt::ElideRight), c.expected);
    }
    // Narrower than the object: the leading part stays whole and the name is cut from its end.
    const QString cut = MiddleElidedLabel::concise(opened, m, width(QStringLiteral("已打开：2026-01-04…")) + 1, Qt::ElideRight);
    EXPECT_TRUE(cut.startsWith(QStringLiteral("已打开：2026"))) << cut.toStdString();
    EXPECT_TRUE(cut.endsWith(QChar(0x2026))) << cut.toStdString();
    EXPECT_LE(width(cut), width(QStringLiteral("已打开：2026-01-04…")) + 1);
    // Whatever the width, what is shown fits.
    for (int w = 10; w < width(failed); w += 7)
        EXPECT_LE(width(MiddleElidedLabel::concise(failed, m, w, Qt::ElideRight)), w) << w;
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
