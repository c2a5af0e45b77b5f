#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// Every test of the program runs with a throwaway home, data (journals, Trash) and settings folder, set before the
// application object exists so that nothing reads or writes the real user's files.
class TemporaryHome : public ::testing::Environment
{
public:
    TemporaryHome()
    {
        char pattern[] = "/tmp/velkari-sync-test-XXXXXX";
        const char *dir = ::mkdtemp(pattern);
        root_ = QString::fromLocal8Bit(dir ? dir : "/tmp/velkari-sync-test");
        const QByteArray home = QFile::encodeName(root_ + QStringLiteral("/home"));
        QDir().mkpath(root_ + QStringLiteral("/home/.local/share"));
        qputenv("HOME", home);
        qputenv("XDG_DATA_HOME", home + "/.local/share");
        qputenv("XDG_CONFIG_HOME", home + "/.config");
        qputenv("XDG_CACHE_HOME", home + "/.cache");
        const QString runtime = root_ + QStringLiteral("/runtime");
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        QStandardPaths::setTestModeEnabled(true);
    }

    void TearDown() override { QDir(root_).removeRecursively(); }

private:
    QString root_;
};

[[maybe_unused]] ::testing::Environment *const temporaryHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

} // namespace
