#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Every test of a program linked with this runs with a throwaway home, data (journals, Trash), settings and runtime
// folder, set before the application object exists so that nothing ever reads or writes the real user's files. A
// static object rather than a test environment, so the folder also goes when the program only lists its tests.
class TemporaryHome
{
public:
    TemporaryHome()
    {
        char pattern[] = "/tmp/velkari-test-XXXXXX";
        if (const char *dir = ::mkdtemp(pattern))
            root_ = dir;
        else
            std::abort();
        const QString root = QString::fromStdString(root_);
        const QString home = root + QStringLiteral("/home");
        const QString runtime = root + QStringLiteral("/runtime");
        QDir().mkpath(home + QStringLiteral("/.local/share"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("HOME", QFile::encodeName(home));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home + QStringLiteral("/.local/share")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(home + QStringLiteral("/.cache")));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        QStandardPaths::setTestModeEnabled(true);
    }

    ~TemporaryHome()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

private:
    std::string root_;
};

TemporaryHome temporaryHome;

} // namespace
