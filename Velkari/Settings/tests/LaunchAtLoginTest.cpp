/*
 * Tests LaunchAtLogin against a temporary HOME and XDG_CONFIG_HOME that the fixture sets before
 * each test and restores after it. Each test reads and writes the entry file directly under that
 * folder, then compares the result with what the functions report. The tests cover path choice,
 * turning the entry on and off, how Hidden is read, how the program path is quoted in Exec, the
 * icon name and failures that must leave the disk unchanged.
 */
#include "LaunchAtLogin.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velkari;

namespace {

// A missing or unreadable file reads as an empty array, the same as an empty file.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Parent folders are created first. A failed open ends only this helper, marking the test failed.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Every test gets its own home and configuration folder; the real ones are never touched.
class LaunchAtLoginTest : public ::testing::Test
{
protected:
    // Whether the variable was set is saved apart from its value, because an empty and an unset
    // XDG_CONFIG_HOME are different states to restore.
    void SetUp() override
    {
        ASSERT_TRUE(root_.isValid());
        savedHome_ = qgetenv("HOME");
        savedConfig_ = qgetenv("XDG_CONFIG_HOME");
        hadConfig_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        qputenv("HOME", QFile::encodeName(root_.filePath(QStringLiteral("home"))));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
    }
    void TearDown() override
    {
        qputenv("HOME", savedHome_);
        if (hadConfig_)
            qputenv("XDG_CONFIG_HOME", savedConfig_);
        else
            qunsetenv("XDG_CONFIG_HOME");
    }

    QString configHome() const { return root_.filePath(QStringLiteral("config")); }
    QString entryPath() const { return configHome() + QStringLiteral("/autostart/velkari.desktop"); }

    QTemporaryDir root_;
    QByteArray savedHome_;
    QByteArray savedConfig_;
    bool hadConfig_ = false;
};

// Both an empty value and a relative path fall back to HOME/.config, as does an unset variable.
TEST_F(LaunchAtLoginTest, TheEntryFollowsTheConfigurationFolder)
{
    EXPECT_EQ(LaunchAtLogin::autostartEntryPath(), entryPath());
    const QString fallback =
        root_.filePath(QStringLiteral("home")) + QStringLiteral("/.config/autostart/velkari.desktop");
    for (const QByteArray &value : {QByteArray(), QByteArray("relative/config")}) {
        qputenv("XDG_CONFIG_HOME", value);
        EXPECT_EQ(LaunchAtLogin::autostartEntryPath(), fallback) << value.constData();
    }
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(LaunchAtLogin::autostartEntryPath(), fallback);
}

TEST_F(LaunchAtLoginTest, TurningOnWritesTheEntryAndTurningOffRemovesIt)
{
    EXPECT_FALSE(LaunchAtLogin::isEnabled());
    // Turning off what is not on is not a failure.
    EXPECT_NO_THROW(LaunchAtLogin::setEnabled(false, QStringLiteral("/opt/velkari/bin/velkari")));

    LaunchAtLogin::setEnabled(true, QStringLiteral("/opt/velkari/bin/velkari"));
    EXPECT_TRUE(LaunchAtLogin::isEnabled());
    const QByteArray entry = readFile(entryPath());
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(entry.contains("\nType=Application\n"));
    EXPECT_TRUE(entry.contains("\nExec=\"/opt/velkari/bin/velkari\"\n"));
    // Written in one step: no temporary file is left beside it.
    EXPECT_EQ(QDir(configHome() + QStringLiteral("/autostart")).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("velkari.desktop")});

    LaunchAtLogin::setEnabled(false, QString());
    EXPECT_FALSE(QFile::exists(entryPath()));
    EXPECT_FALSE(LaunchAtLogin::isEnabled());
}

// The session shows the entry with the app's own icon: the name the app's desktop entry gives, whose image the
// install puts into the icon theme (Velkari/App).
TEST_F(LaunchAtLoginTest, TheEntryNamesTheIconOfTheAppsOwnEntry)
{
    // Returns the text after the five characters of "Icon=" on the first such line, or an empty
    // string when there is none.
    const auto iconOf = [](const QByteArray &entry) {
        for (const QByteArray &line : entry.split('\n'))
            if (line.startsWith("Icon="))
                return QString::fromUtf8(line.mid(5));
        return QString();
    };
    // The source folder comes from the environment; when it is unset the app's entry cannot be
    // read, and the assertion below stops the test.
    const QString app = qEnvironmentVariable("VELKARI_SOURCE_DIR") + QStringLiteral("/Velkari/App/");
    const QString icon = iconOf(readFile(app + QStringLiteral("velkari.desktop")));
    ASSERT_FALSE(icon.isEmpty()) << "the app's desktop entry names no icon";
    EXPECT_EQ(iconOf(LaunchAtLogin::autostartEntry(QStringLiteral("/usr/bin/velkari"))), icon);
    EXPECT_TRUE(QFile::exists(app + icon + QStringLiteral(".svg")));
}

// The rows show that Hidden counts only inside the [Desktop Entry] group, that spaces around the
// equals sign are allowed, that a commented line or Hidden=false leaves the entry on, and that an
// empty file counts as on.
TEST_F(LaunchAtLoginTest, AnEntryThatSaysHiddenIsOff)
{
    const struct {
        QByteArray entry;
        bool enabled;
    } cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=velkari\n", true},
        {"[Desktop Entry]\nType=Application\nHidden=true\nExec=velkari\n", false},
        {"[Desktop Entry]\nHidden = true\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Desktop Entry]\n#Hidden=true\n", true},
        {"[Desktop Entry]\nExec=velkari\n[Desktop Action x]\nHidden=true\n", true},
        {"", true},
    };
    for (const auto &c : cases) {
        writeFile(entryPath(), c.entry);
        EXPECT_EQ(LaunchAtLogin::isEnabled(), c.enabled) << c.entry.constData();
    }
    // Turning on again replaces the hidden entry with a working one.
    writeFile(entryPath(), "[Desktop Entry]\nHidden=true\n");
    LaunchAtLogin::setEnabled(true, QStringLiteral("/usr/bin/velkari"));
    EXPECT_TRUE(LaunchAtLogin::isEnabled());
}

// The expected lines are C++ literals, so the file holds half the backslashes shown. For example,
// a quote in the path becomes two backslashes and the quote in the file, and a percent sign is
// doubled. Non-ASCII letters pass through unchanged.
TEST_F(LaunchAtLoginTest, TheProgramPathIsQuotedSoTheSessionRunsExactlyIt)
{
    const struct {
        QString executable;
        QByteArray exec;
    } cases[] = {
        {QStringLiteral("/home/ann/My Apps/velkari"), "Exec=\"/home/ann/My Apps/velkari\""},
        {QStringLiteral("/opt/a\"b/velkari"), "Exec=\"/opt/a\\\\\"b/velkari\""},
        {QStringLiteral("/opt/$HOME/`x`/velkari"), "Exec=\"/opt/\\\\$HOME/\\\\`x\\\\`/velkari\""},
        {QStringLiteral("/opt/back\\slash/velkari"), "Exec=\"/opt/back\\\\\\\\slash/velkari\""},
        {QStringLiteral("/opt/100%u/velkari"), "Exec=\"/opt/100%%u/velkari\""},
        {QStringLiteral("/opt/Вэлкари/velkari"), "Exec=\"/opt/Вэлкари/velkari\""},
    };
    for (const auto &c : cases) {
        const QByteArray entry = LaunchAtLogin::autostartEntry(c.executable);
        EXPECT_TRUE(entry.contains("\n" + c.exec + "\n")) << entry.constData();
    }
}

// A regular file stands where the autostart folder should be. The error must name that folder, the
// file must keep its content, and the entry must still read as off. A path with a line break and
// an empty path are both refused before any file appears.
TEST_F(LaunchAtLoginTest, AFailureSaysWhereAndChangesNothing)
{
    // A file where the autostart folder should be: nothing can be written there.
    writeFile(configHome() + QStringLiteral("/autostart"), "not a folder");
    try {
        LaunchAtLogin::setEnabled(true, QStringLiteral("/usr/bin/velkari"));
        FAIL() << "turning on succeeded without a folder";
    } catch (const LaunchAtLoginError &error) {
        EXPECT_TRUE(error.description().contains(configHome() + QStringLiteral("/autostart")))
            << error.description().toStdString();
    }
    EXPECT_FALSE(LaunchAtLogin::isEnabled());
    EXPECT_EQ(readFile(configHome() + QStringLiteral("/autostart")), QByteArray("not a folder"));

    // A program path that would break the entry's lines is refused before anything is written.
    QFile::remove(configHome() + QStringLiteral("/autostart"));
    EXPECT_THROW(LaunchAtLogin::setEnabled(true, QStringLiteral("/usr/bin/velkari\nHidden=true")), LaunchAtLoginError);
    EXPECT_THROW(LaunchAtLogin::setEnabled(true, QString()), LaunchAtLoginError);
    EXPECT_FALSE(QFile::exists(entryPath()));
}

} // namespace
