// The two readers of the command line: the run options that choose an unattended run, and the model
// options that tune the lesson model.
#include "app/core/command_line.h"

#include <QDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace pelmor;

namespace {

QStringList args(std::initializer_list<const char*> words) {
    QStringList out{QStringLiteral("/usr/bin/pelmor")};
    for (const char* w : words) out << QString::fromUtf8(w);
    return out;
}

QString abs(const QString& path) { return QDir::cleanPath(QDir::current().absoluteFilePath(path)); }

FileMode fileRun(const QString& in, const QString& out, double speed = 1, const QString& title = {}) {
    FileMode m;
    m.input = abs(in);
    m.out = abs(out);
    m.speed = speed;
    m.title = title;
    return m;
}

FileMode liveRun(const QString& title = {}, double duration = 0, bool system = false) {
    FileMode m;
    m.title = title;
    m.duration = duration;
    m.system = system;
    return m;
}

FileMode openRun(const QString& folder) {
    FileMode m;
    m.open = abs(folder);
    return m;
}

} // namespace

TEST(CommandLine, NumbersAreWholeFiniteCLocaleTexts) {
    struct Case {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"4", 4}, {"0.2", 0.2}, {"-3.5", -3.5}, {"+2", 2}, {"1e3", 1000}, {".5", 0.5}, {"0x10", 16},
        {"", std::nullopt}, {" 4", std::nullopt}, {"4 ", std::nullopt}, {"4s", std::nullopt},
        {"1,5", std::nullopt}, {"fast", std::nullopt},
        // Non-finite values are no numbers: they could never pace, pause or end anything.
        {"inf", std::nullopt}, {"-infinity", std::nullopt}, {"nan", std::nullopt}, {"NaN", std::nullopt},
        {"1e999", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(CommandLine::number(QString::fromUtf8(c.text)), c.value) << c.text;
    EXPECT_EQ(CommandLine::number(QStringLiteral("4\u00002")), std::nullopt);
}

TEST(CommandLine, NumbersIgnoreTheProcessLocale) {
    const char* saved = setlocale(LC_NUMERIC, nullptr);
    const std::string restore = saved ? saved : "C";
    if (!setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no German locale on this machine";
    EXPECT_EQ(CommandLine::number(QStringLiteral("0.5")), 0.5);
    EXPECT_EQ(CommandLine::number(QStringLiteral("0,5")), std::nullopt);
    setlocale(LC_NUMERIC, restore.c_str());
}

TEST(CommandLine, RunOptionsChooseAtMostOneRun) {
    struct Case {
        const char* name;
        QStringList arguments;
        std::optional<FileMode> mode;
    } cases[] = {
        {"program path alone", QStringList{QStringLiteral("pelmor")}, std::nullopt},
        {"empty list", QStringList{}, std::nullopt},
        {"unknown words only", args({"-foo", "bar", "--verbose"}), std::nullopt},
        {"file without out", args({"--file", "a.wav"}), std::nullopt},
        {"out without file", args({"--out", "dir"}), std::nullopt},
        {"file run", args({"--file", "a.wav", "--out", "dir"}), fileRun("a.wav", "dir")},
        {"absolute paths stay", args({"--file", "/x/a.wav", "--out", "/y/../z"}), fileRun("/x/a.wav", "/z")},
        {"speed below the floor", args({"--file", "a.wav", "--out", "d", "--speed", "0.2"}), fileRun("a.wav", "d", 0.5)},
        {"speed not a number", args({"--file", "a.wav", "--out", "d", "--speed", "fast"}), fileRun("a.wav", "d", 1)},
        {"speed infinite", args({"--file", "a.wav", "--out", "d", "--speed", "inf"}), fileRun("a.wav", "d", 1)},
        {"speed last", args({"--file", "a.wav", "--out", "d", "--speed", "4", "--speed"}), fileRun("a.wav", "d", 1)},
        {"speed taken", args({"--speed", "4", "--file", "a.wav", "--out", "d"}), fileRun("a.wav", "d", 4)},
        {"duration ignored for a file run", args({"--file", "a.wav", "--out", "d", "--duration", "9"}), fileRun("a.wav", "d")},
        {"second title counts", args({"--file", "a.wav", "--out", "d", "--title", "A", "--title", "B"}),
         fileRun("a.wav", "d", 1, "B")},
        // A title is the heading of the Markdown transcript: a second line would be a second heading.
        {"title on one line", args({"--file", "a.wav", "--out", "d", "--title", "A\n# B\r\nC\u2028D"}),
         fileRun("a.wav", "d", 1, "A # B  C D")},
        {"live title on one line", args({"--live", "mic", "--title", "A\nB"}), liveRun("A B")},
        {"second file as last word clears it", args({"--file", "a.wav", "--out", "d", "--file"}), std::nullopt},
        {"file options then live", args({"--file", "a.wav", "--out", "d", "--live", "mic"}), liveRun()},
        {"live swallows an option name", args({"--live", "--title", "Algebra"}), liveRun()},
        {"live system with duration", args({"--live", "system", "--duration", "600"}), liveRun({}, 600, true)},
        {"live as last word", args({"--title", "T", "--live"}), liveRun("T")},
        {"live stays given", args({"--live", "system", "--live"}), liveRun()},
        {"live duration not a number", args({"--live", "x", "--duration", "nan"}), liveRun()},
        {"speed ignored for a live run", args({"--live", "x", "--speed", "3"}), liveRun()},
        {"open wins over file", args({"--file", "a.wav", "--out", "d", "--open", "lesson"}), openRun("lesson")},
        {"open wins over live", args({"--open", "lesson", "--live", "system", "--title", "x"}), openRun("lesson")},
        {"open as last word", args({"--open", "lesson", "--open"}), std::nullopt},
        {"option as a value", args({"--file", "--out", "--out", "d"}), fileRun("--out", "d")},
        {"model options are skipped word by word", args({"--engine", "--file", "a.wav", "--out", "d"}), fileRun("a.wav", "d")},
        {"options are case-sensitive", args({"--FILE", "a.wav", "--out", "d"}), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseArgs(c.arguments), c.mode) << c.name;
    EXPECT_EQ(fileRun("a", "b").kind(), FileMode::Kind::file);
    EXPECT_EQ(liveRun().kind(), FileMode::Kind::live);
    EXPECT_EQ(openRun("x").kind(), FileMode::Kind::open);
}

TEST(CommandLine, ModelOptionsCountAtTheirFirstOccurrenceAnywhere) {
    using MO = CommandLine::ModelOptions;
    struct Case {
        const char* name;
        QStringList arguments;
        MO options;
    } cases[] = {
        {"none", args({"--file", "a.wav"}), MO{}},
        {"whisper", args({"--engine", "whisper"}), MO{true, std::nullopt, 0}},
        {"anything else is the platform recogniser", args({"--engine", "Whisper"}), MO{false, std::nullopt, 0}},
        {"first occurrence counts", args({"--engine", "system", "--engine", "whisper"}), MO{false, std::nullopt, 0}},
        {"engine as last word", args({"--engine"}), MO{}},
        {"first occurrence last", args({"--file", "x", "--engine"}), MO{}},
        {"pause point and length", args({"--pause-at", "12.5", "--pause-for", "3"}), MO{std::nullopt, 12.5, 3}},
        {"pause words that are not numbers", args({"--pause-at", "soon", "--pause-for", "long"}), MO{}},
        {"infinite pause", args({"--pause-at", "inf", "--pause-for", "infinity"}), MO{}},
        {"inside a run option's value", args({"--title", "--engine", "whisper"}), MO{true, std::nullopt, 0}},
        {"the program path counts as a word", QStringList{QStringLiteral("--engine"), QStringLiteral("whisper")},
         MO{true, std::nullopt, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(CommandLine::modelOptions(c.arguments), c.options) << c.name;
}

TEST(CommandLine, PathsNotInUtf8AreRefusedNotChanged) {
    struct Case {
        const char* name;
        QList<QByteArray> raw;
        std::optional<QString> refused;
    } cases[] = {
        {"UTF-8 paths", {"pelmor", "--file", "课.wav", "--out", "/tmp/线性代数"}, std::nullopt},
        {"GBK lesson to open", {"pelmor", "--open", "2026-01-01 0900 \xca\xfd\xd1\xa7"},
         QStringLiteral("2026-01-01 0900 \uFFFD\uFFFD\u0467")},
        {"out with stray bytes", {"pelmor", "--file", "a.wav", "--out", "/tmp/lec\xff\xfe"},
         QStringLiteral("/tmp/lec\uFFFD\uFFFD")},
        {"audio file", {"pelmor", "--file", "a\xff.wav", "--out", "d"}, QStringLiteral("a\uFFFD.wav")},
        // Only paths count: a title is text, and a word after an unknown option is skipped anyway.
        {"title", {"pelmor", "--file", "a.wav", "--out", "d", "--title", "\xff"}, std::nullopt},
        {"option as last word", {"pelmor", "--out"}, std::nullopt},
        {"program path", {"/opt/\xff/pelmor", "--open", "x"}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(unusablePath(c.raw), c.refused) << c.name;
}

TEST(CommandLine, HelpIsAskedForByAWordOfItsOwn) {
    const struct {
        const char* name;
        QStringList arguments;
        bool help;
    } cases[] = {
        {"--help", args({"--help"}), true},
        {"-h", args({"-h"}), true},
        {"after a run", args({"--file", "a.wav", "--out", "d", "--help"}), true},
        {"a normal start", args({}), false},
        {"a title", args({"--file", "a.wav", "--out", "d", "--title", "--help"}), false},
        {"a setting's value", args({"-dataRoot", "-h"}), false},
        {"the program path", QStringList{QStringLiteral("--help")}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(wantsHelp(c.arguments), c.help) << c.name;
    EXPECT_TRUE(usage().startsWith(QStringLiteral("Usage:\n")));
    EXPECT_TRUE(usage().endsWith(u'\n'));
}
