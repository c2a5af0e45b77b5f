// One app per session: the second launch hands its arguments over, a socket left by a crash is taken over.
#include "SingleInstance.h"
#include "EventLoopWait.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace velkari;
using velkari::test::runEventsUntil;

TEST(SingleInstance, TheFirstListensAndLaterLaunchesHandOverTheirArguments)
{
    QTemporaryDir dir;
    // The socket sits in a temporary folder, so the test never meets the socket of an app running
    // at the default path.
    const QString path = dir.filePath(QStringLiteral("velkari.socket"));
    SingleInstance first(path);
    // With nobody listening, forwarding fails and this instance starts listening itself.
    ASSERT_FALSE(first.forwardToRunningInstance({})) << "nobody runs yet";
    ASSERT_TRUE(first.isListening());
    QSignalSpy launched(&first, &SingleInstance::launched);

    // One case carries a link and the other no arguments; even an empty list must be delivered.
    const QStringList cases[] = {{QStringLiteral("velkari://join?room=project-1a2b3c4d&name=Film")}, {}};
    for (const QStringList &arguments : cases) {
        launched.clear();
        // Each second instance is destroyed at the end of its loop turn, while first keeps
        // listening for the next one.
        SingleInstance second(path);
        EXPECT_TRUE(second.forwardToRunningInstance(arguments));
        EXPECT_FALSE(second.isListening());
        ASSERT_TRUE(runEventsUntil([&] { return launched.count() == 1; }, 5000));
        // The first argument of the launched signal carries the forwarded list unchanged.
        EXPECT_EQ(launched.first().first().toStringList(), arguments);
    }
}

TEST(SingleInstance, ASocketLeftBehindIsReplaced)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("velkari.socket"));
    {
        // A plain file at the socket path with nobody listening on it; the new instance must take
        // the path over and listen.
        QFile stale(path);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    SingleInstance instance(path);
    EXPECT_FALSE(instance.forwardToRunningInstance({}));
    EXPECT_TRUE(instance.isListening());
}

TEST(SingleInstance, TheSocketLivesInTheRuntimeFolder)
{
    // The expected path is velkari.socket directly inside XDG_RUNTIME_DIR.
    EXPECT_EQ(SingleInstance::defaultSocketPath(),
              qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/velkari.socket"));
}
