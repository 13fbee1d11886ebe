#include "records/settings.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace pelmor;

TEST(Settings, TypedReadsFallBackOnAbsentOrMismatchedValues) {
    QTemporaryDir tmp;
    const QString ini = tmp.filePath(QStringLiteral("pelmor.ini"));
    {
        QSettings raw(ini, QSettings::IniFormat);
        raw.setValue("flagTrue", true);
        raw.setValue("flagText", "No");
        raw.setValue("flagOdd", "maybe");
        raw.setValue("count", 42);
        raw.setValue("ratio", 0.25);
        raw.setValue("ratioText", " 1.5 ");
        raw.setValue("huge", "1e300");
        raw.setValue("nan", "nan");
        raw.setValue("path", "/data/x, y");
        raw.setValue("list", QStringList{"a", "b"});
    }
    Settings s(ini);
    EXPECT_TRUE(s.boolean("flagTrue", false));
    EXPECT_FALSE(s.boolean("flagText", true));
    EXPECT_TRUE(s.boolean("flagOdd", true));
    EXPECT_FALSE(s.boolean("missing", false));
    EXPECT_EQ(s.integer("count", -1), 42);
    EXPECT_EQ(s.number("count", -1), 42.0);
    EXPECT_EQ(s.number("ratio", -1), 0.25);
    EXPECT_EQ(s.integer("ratio", -1), -1); // not whole
    EXPECT_EQ(s.number("ratioText", -1), 1.5);
    EXPECT_EQ(s.integer("huge", 7), 7);   // beyond the 64-bit range
    EXPECT_EQ(s.number("nan", 3), 3.0);   // not finite
    EXPECT_EQ(s.number("flagOdd", 3), 3.0);
    EXPECT_EQ(s.string("path"), QStringLiteral("/data/x, y"));
    EXPECT_EQ(s.string("list"), std::nullopt);
    EXPECT_EQ(s.string("missing"), std::nullopt);
    EXPECT_EQ(s.string("missing", QStringLiteral("d")), QStringLiteral("d"));
}

TEST(Settings, LaunchArgumentsOverrideForOneRun) {
    EXPECT_EQ(Settings::parseLaunchArguments({"pelmor", "-dataRoot", "/tmp/a", "--verbose", "x", "-offset", "-5", "-dangling"}),
              (QHash<QString, QString>{{"dataRoot", "/tmp/a"}, {"offset", "-5"}}));

    QTemporaryDir tmp;
    const QString ini = tmp.filePath(QStringLiteral("pelmor.ini"));
    {
        Settings s(ini);
        s.setValue("dataRoot", "/stored");
        s.setValue("autoScroll", true);
        s.setLaunchArguments({"pelmor", "-dataRoot", "/from/args", "-autoScroll", "NO", "-dataRoot", "/later"});
        EXPECT_EQ(s.string("dataRoot"), QStringLiteral("/later"));
        EXPECT_FALSE(s.boolean("autoScroll", true));
        EXPECT_EQ(s.integer("offset", 0), 0);
        s.sync();
    }
    // Overrides are never stored.
    Settings again(ini);
    EXPECT_EQ(again.string("dataRoot"), QStringLiteral("/stored"));
    EXPECT_TRUE(again.boolean("autoScroll", false));
}

TEST(Settings, ProcessLaunchArgumentsReachEverySettingsObjectAndAreNeverStored) {
    QTemporaryDir tmp;
    const QString ini = tmp.filePath(QStringLiteral("pelmor.ini"));
    {
        QSettings raw(ini, QSettings::IniFormat);
        raw.setValue("procEndpoint", "http://stored");
        raw.setValue("procMuted", false);
    }
    Settings before(ini); // made before the arguments arrive: sees them too
    Settings::setProcessLaunchArguments({"pelmor", "--file", "a.wav", "-procEndpoint", "http://127.0.0.1:9", "-procMuted", "1"});
    Settings after(ini);
    for (const Settings* s : {&before, &after}) {
        EXPECT_EQ(s->string("procEndpoint"), QStringLiteral("http://127.0.0.1:9"));
        EXPECT_TRUE(s->boolean("procMuted", false));
    }
    // An object's own overrides come first.
    after.setLaunchArguments({"-procEndpoint", "http://own"});
    EXPECT_EQ(after.string("procEndpoint"), QStringLiteral("http://own"));
    EXPECT_EQ(before.string("procEndpoint"), QStringLiteral("http://127.0.0.1:9"));
    after.sync();
    before.sync();
    {
        QSettings raw(ini, QSettings::IniFormat);
        EXPECT_EQ(raw.value("procEndpoint").toString(), QStringLiteral("http://stored"));
        EXPECT_FALSE(raw.value("procMuted").toBool());
    }
    // A value stored during the run replaces the launch argument, as for an object's own overrides.
    before.setValue("procMuted", false);
    EXPECT_FALSE(after.boolean("procMuted", true));
}
