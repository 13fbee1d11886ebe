// The playback skip notice under the main windows: hidden without a notice, shown in every window
// from the one player, cut after two lines, dismissed everywhere at once.
#include "app/windows/elided_text.h"
#include "app/windows/playback_skip_notice.h"
#include "audio/playback.h"
#include "audio/player_output.h"

#include <QApplication>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <set>

#include <gtest/gtest.h>

using namespace pelmor;

namespace {

// `seconds` of 16 kHz mono silence as a WAV file.
void writeSilence(const QString& path, double seconds) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    QDataStream out(&f);
    out.setByteOrder(QDataStream::LittleEndian);
    const quint32 rate = 16000, bytes = quint32(rate * seconds) * 2;
    out.writeRawData("RIFF", 4);
    out << quint32(36 + bytes);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << rate << quint32(rate * 2) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << bytes;
    f.write(QByteArray(int(bytes), '\0'));
}

// A main window stand-in: content above, the notice strip at the bottom.
struct Window {
    QWidget widget;
    QWidget* content;
    PlaybackSkipNotice* notice;
    explicit Window(Playback& playback) {
        auto* layout = new QVBoxLayout(&widget);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        content = new QWidget(&widget);
        content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        layout->addWidget(content, 1);
        notice = new PlaybackSkipNotice(playback, &widget);
        layout->addWidget(notice);
        widget.resize(900, 640);
        widget.show();
    }
};

class SkipNotice : public ::testing::Test {
protected:
    QTemporaryDir dir;
    ManualPlayerOutput* output = nullptr;
    int runs = 0;
    std::unique_ptr<Playback> playback;

    void SetUp() override {
        auto out = std::make_unique<ManualPlayerOutput>();
        output = out.get();
        playback = std::make_unique<Playback>(std::move(out));
    }
    // Plays segments of one second each through; those named in `missing` have no file.
    void playThrough(int segments, std::set<int> missing) {
        const QString folder = dir.filePath(QString::number(++runs));
        QDir().mkpath(folder);
        std::vector<RecordingSegment> list;
        for (int i = 0; i < segments; ++i) {
            const QString name = QStringLiteral("s%1.wav").arg(i);
            if (!missing.count(i)) writeSilence(folder + "/" + name, 1);
            list.push_back({name, double(i), 1, false});
        }
        playback->playContinuous(0, list, folder, 0);
        for (int step = 0; step < 2000 && playback->isPlaying(); ++step) {
            output->render(320);
            QCoreApplication::processEvents();
            playback->tick();
        }
        QCoreApplication::processEvents();
    }
};

TEST_F(SkipNotice, WithoutANoticeTheStripTakesNoSpace) {
    Window w(*playback);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.widget));
    EXPECT_FALSE(w.notice->isVisible());
    EXPECT_EQ(w.content->height(), w.widget.height());
}

TEST_F(SkipNotice, EveryWindowShowsTheNoticeAndOneDismissalHidesItEverywhere) {
    Window first(*playback), second(*playback);
    playThrough(3, {1});
    ASSERT_TRUE(playback->skipNotice().has_value());
    for (Window* w : {&first, &second}) {
        EXPECT_TRUE(w->notice->isVisible());
        EXPECT_EQ(w->notice->textLabel()->text(), *playback->skipNotice());
        EXPECT_LT(w->content->height(), w->widget.height());
    }
    // Found by automation; the text can be selected and copied.
    EXPECT_EQ(first.notice->objectName(), "playback-skip-notice");
    EXPECT_EQ(first.notice->closeButton()->accessibleName(), "关闭缺段提示");
    EXPECT_EQ(first.notice->closeButton()->toolTip(), "知道了");
    EXPECT_TRUE(first.notice->textLabel()->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));

    QTest::mouseClick(second.notice->closeButton(), Qt::LeftButton);
    EXPECT_FALSE(playback->skipNotice().has_value());
    for (Window* w : {&first, &second}) EXPECT_FALSE(w->notice->isVisible());

    // A later skip lists only what was skipped from then on.
    playThrough(4, {2});
    ASSERT_TRUE(playback->skipNotice().has_value());
    EXPECT_TRUE(first.notice->isVisible());
    EXPECT_TRUE(first.notice->textLabel()->text().startsWith("第 3 段原声")) << first.notice->textLabel()->text().toStdString();
    EXPECT_FALSE(first.notice->textLabel()->text().contains("第 2 段"));
}

TEST_F(SkipNotice, ALongNoticeIsCutAfterTheSecondLine) {
    Window w(*playback);
    std::set<int> missing;
    for (int i = 1; i < 40; i += 2) missing.insert(i);
    playThrough(41, missing);
    ASSERT_TRUE(playback->skipNotice().has_value());
    QApplication::processEvents();
    QLabel* label = w.notice->textLabel();
    const QString shown = label->text();
    EXPECT_TRUE(shown.endsWith("…")) << shown.toStdString();
    EXPECT_TRUE(playback->skipNotice()->startsWith(shown.chopped(1)));
    EXPECT_EQ(wrappedLineCount(shown, label->font(), label->width()), 2);
    EXPECT_LE(label->heightForWidth(label->width()), 2 * QFontMetrics(label->font()).lineSpacing() + 2);
}

} // namespace
