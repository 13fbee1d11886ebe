// A status line in its parts: the whole line is the texts as the program always wrote them, and its
// shorter forms drop the details, then cut and drop the lesson's name (its date stamp first), never
// what happened or why.
#include "records/network_failure.h"
#include "records/status_message.h"

#include <gtest/gtest.h>

using namespace pelmor;
using Part = StatusMessage::Part;
using Step = StatusMessage::Step;

namespace {

QStringList texts(const std::vector<StatusMessage::Form>& forms) {
    QStringList out;
    for (const auto& f : forms) out << f.text;
    return out;
}

TEST(StatusMessageForms, DropTheDetailsThenTheNameButKeepWhatHappenedAndWhy) {
    const StatusMessage opened = StatusMessage(QStringLiteral("已打开"))
                                     .subject(QStringLiteral("2026-01-04 0900 Long lecture on optics"), QStringLiteral("："))
                                     .add(Part::detail, QStringLiteral("27 句，2 张卡"), QStringLiteral("（"), QStringLiteral("）"));
    const StatusMessage listening = StatusMessage().state(QStringLiteral("正在听课…")).bracketedDetail(QStringLiteral("en-US 本地"));
    const StatusMessage ruleOnly = StatusMessage()
                                       .detail(QStringLiteral("仅保留规则待办"))
                                       .happened(QStringLiteral("总结和复习题未生成"), QStringLiteral("；"))
                                       .reason(QStringLiteral("未填写 Claude API Key"), QStringLiteral("："));
    const StatusMessage failed = StatusMessage(QStringLiteral("启动失败")).reason(QStringLiteral("麦克风被占用"), QStringLiteral("："));
    // An ended lesson names its folder: shortened, the folders above go first and its own name stays.
    const StatusMessage ended = StatusMessage()
                                    .state(QStringLiteral("已结束"))
                                    .then(StatusMessage(QStringLiteral("12 句，3 张卡"))
                                              .folder(QStringLiteral("/home/ana/Pelmora/2026-01-04 0900 Long lecture"),
                                                      QStringLiteral(" → ")),
                                          QStringLiteral("："));
    const struct {
        const char* what;
        StatusMessage message;
        bool withoutState;
        QString whole;
        QStringList forms;
    } cases[] = {
        // The name is known by its title: the stamp goes before any of the title's words.
        {"opened", opened, false, QStringLiteral("已打开：2026-01-04 0900 Long lecture on optics（27 句，2 张卡）"),
         {QStringLiteral("已打开：2026-01-04 0900 Long lecture on optics（27 句，2 张卡）"),
          QStringLiteral("已打开：2026-01-04 0900 Long lecture on optics"), QStringLiteral("已打开：Long lecture on optics"),
          QStringLiteral("已打开：Long lecture on…"), QStringLiteral("已打开：Long lecture…"), QStringLiteral("已打开")}},
        {"listening", listening, false, QStringLiteral("正在听课…（en-US 本地）"),
         {QStringLiteral("正在听课…（en-US 本地）"), QStringLiteral("正在听课…")}},
        // Beside the session status, which says 正在听课 itself: the detail alone, without brackets.
        {"listening beside the state", listening, true, QStringLiteral("正在听课…（en-US 本地）"), {QStringLiteral("en-US 本地"), QString()}},
        {"rule-only insights", ruleOnly, false, QStringLiteral("仅保留规则待办；总结和复习题未生成：未填写 Claude API Key"),
         {QStringLiteral("仅保留规则待办；总结和复习题未生成：未填写 Claude API Key"),
          QStringLiteral("总结和复习题未生成：未填写 Claude API Key")}},
        {"an ended lesson's folder", ended, false, QStringLiteral("已结束：12 句，3 张卡 → /home/ana/Pelmora/2026-01-04 0900 Long lecture"),
         {QStringLiteral("已结束：12 句，3 张卡 → /home/ana/Pelmora/2026-01-04 0900 Long lecture"),
          QStringLiteral("已结束：12 句，3 张卡 → …/ana/Pelmora/2026-01-04 0900 Long lecture"),
          QStringLiteral("已结束：12 句，3 张卡 → …/Pelmora/2026-01-04 0900 Long lecture"),
          QStringLiteral("已结束：12 句，3 张卡 → …/2026-01-04 0900 Long lecture"),
          QStringLiteral("已结束：12 句，3 张卡 → …/Long lecture"), QStringLiteral("已结束：12 句，3 张卡")}},
        {"a folder at the top", StatusMessage(QStringLiteral("3 句，0 张卡")).folder(QStringLiteral("/Optics 2"), QStringLiteral(" → ")),
         false, QStringLiteral("3 句，0 张卡 → /Optics 2"), {QStringLiteral("3 句，0 张卡 → /Optics 2"), QStringLiteral("3 句，0 张卡")}},
        {"a failure keeps its reason", failed, false, QStringLiteral("启动失败：麦克风被占用"), {QStringLiteral("启动失败：麦克风被占用")}},
        {"a plain line", StatusMessage(QStringLiteral("就绪")), false, QStringLiteral("就绪"), {QStringLiteral("就绪")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.message.text(), c.whole);
        EXPECT_EQ(texts(c.message.forms(c.withoutState)), c.forms);
    }
    const auto steps = opened.forms();
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps[1].step, Step::detailDropped);
    EXPECT_EQ(steps[2].step, Step::subjectCut);
    EXPECT_EQ(steps[4].step, Step::subjectCut);
    EXPECT_EQ(steps[5].step, Step::subjectDropped);
}

TEST(StatusMessageForms, ANameIsCutAfterItsFirstWordsOnly) {
    const struct {
        QString name;
        QStringList prefixes; // where it may be cut, longest last
    } cases[] = {
        {QStringLiteral("2026-01-04 0900 Long lecture"), {QStringLiteral("2026-01-04 0900"), QStringLiteral("2026-01-04 0900 Long")}},
        // Between its words, never inside one: 光合作用 and 作用 stay whole.
        {QStringLiteral("线性代数第三讲"), {QStringLiteral("线性代数"), QStringLiteral("线性代数第三")}},
        {QStringLiteral("光合作用与呼吸作用"), {QStringLiteral("光合作用"), QStringLiteral("光合作用与"), QStringLiteral("光合作用与呼吸")}},
        {QStringLiteral("Eigenvalues"), {}},
        {QStringLiteral("Two words"), {}},
        {QStringLiteral(""), {}},
    };
    for (const auto& c : cases) {
        QStringList prefixes;
        for (qsizetype end : StatusMessage::wordEnds(c.name)) prefixes << c.name.left(end);
        EXPECT_EQ(prefixes, c.prefixes) << c.name.toStdString();
    }
}

// A failure told in parts inside another message: what it says happened becomes the reason, its
// details stay details; the network's host and advice are details of their own.
TEST(StatusMessageForms, AFailureInsideAnotherMessageIsItsReason) {
    const NetworkFailure f = NetworkFailure::describe(QNetworkReply::HostNotFoundError, 0, QStringLiteral("Host not found"),
                                                      QUrl(QStringLiteral("https://huggingface.co/x")), QStringLiteral("模型服务器"));
    EXPECT_EQ(f.text, QStringLiteral("无法连接模型服务器（huggingface.co），请检查网络后重试"));
    EXPECT_EQ(f.said.text(), f.text);
    const StatusMessage badge = StatusMessage(QStringLiteral("Whisper"))
                                    .then(StatusMessage(QStringLiteral("模型下载失败")).because(f.said, QStringLiteral("：")),
                                          QStringLiteral("："));
    EXPECT_EQ(badge.text(), QStringLiteral("Whisper：模型下载失败：无法连接模型服务器（huggingface.co），请检查网络后重试"));
    EXPECT_EQ(texts(badge.forms()),
              (QStringList{badge.text(), QStringLiteral("Whisper：模型下载失败：无法连接模型服务器（huggingface.co）"),
                           QStringLiteral("Whisper：模型下载失败：无法连接模型服务器")}));
    EXPECT_EQ(badge.pieces()[2].part, Part::reason);
}

} // namespace
