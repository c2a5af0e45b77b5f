/*
 * Checks the configuration lookup: with no environment overrides the values are the local
 * defaults, an overriding sync server and web host change the derived REST and web URLs, and a
 * table of hosts fixes which ones count as loopback.
 */
#include "AppConfig.h"

#include <gtest/gtest.h>

using namespace velkari;

TEST(AppConfig, DefaultsPointAtTheLocalServerAndEnvironmentOverrides)
{
    // Clears the overrides so that the lookup falls through to QSettings and the defaults.
    qunsetenv("VELKARI_AUTH_KEY");
    qunsetenv("VELKARI_SYNC_SERVER");
    qunsetenv("VELKARI_WEB_HOST");
    AppConfig config = AppConfig::current();
    EXPECT_EQ(config.publishableKey, QStringLiteral("pk_test_MTI3LjAuMC4xOjg3ODck"));
    EXPECT_EQ(QByteArray::fromBase64("MTI3LjAuMC4xOjg3ODck"), QByteArray("127.0.0.1:8787$"));
    EXPECT_EQ(config.syncServer, QStringLiteral("ws://127.0.0.1:8787"));
    EXPECT_EQ(config.restBaseURL(), QStringLiteral("http://127.0.0.1:8787"));
    EXPECT_EQ(config.webBaseURL(), QStringLiteral("http://127.0.0.1:8787"));

    // The trailing slash is expected to be stripped, wss becomes https, and a non-loopback web
    // host gets https.
    qputenv("VELKARI_SYNC_SERVER", "wss://sync.example.com/");
    qputenv("VELKARI_WEB_HOST", "example.com");
    config = AppConfig::current();
    EXPECT_EQ(config.syncServer, QStringLiteral("wss://sync.example.com"));
    EXPECT_EQ(config.restBaseURL(), QStringLiteral("https://sync.example.com"));
    EXPECT_EQ(config.webBaseURL(), QStringLiteral("https://example.com"));
    // Removes the overrides again so that later tests in the same process see the defaults.
    qunsetenv("VELKARI_SYNC_SERVER");
    qunsetenv("VELKARI_WEB_HOST");
}

TEST(AppConfig, LoopbackHosts)
{
    struct Case {
        const char *host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},        {"127.0.0.1:8787", true}, {"127.5.6.7", true},       {"localhost:80", true},
        {"[::1]:8787", true},       {"[::1]", true},          {"::1", true},             {"10.0.0.1", false},
        {"example.com", false},     {"localhost.evil.com", false}, {"", false},
    };
    // Each host is printed when it fails, so one bad case can be told apart from the others.
    for (const Case &c : cases)
        EXPECT_EQ(isLoopbackHost(QString::fromLatin1(c.host)), c.loopback) << c.host;
}
