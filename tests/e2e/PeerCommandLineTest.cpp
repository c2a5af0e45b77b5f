// velkari-peer as people run it: what it refuses before it goes anywhere, how it signs in, its data folder, and
// the events it reports, against the local server.

#include "LocalServer.h"
#include "PeerHarness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using namespace velkari::e2e;
using velkari::test::LocalServer;

namespace {

const QString password = QStringLiteral("a long password 2026");

QString eventName(const QJsonObject &event)
{
    return event.value(QLatin1String("event")).toString();
}

QString lastError(const LineProcess &process)
{
    const QList<QJsonObject> errors = process.eventsOf(QStringLiteral("error"));
    return errors.isEmpty() ? QString() : errors.last().value(QLatin1String("message")).toString();
}

class PeerCommandLine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // When node cannot be found, GTEST_SKIP ends SetUp and the test body never runs, so no
        // server is started for that test.
        if (nodeExecutable().isEmpty())
            GTEST_SKIP() << "node is not installed";
        ASSERT_TRUE(base_.isValid());
        // Each test gets its own freshly started local server; a start failure ends the test with
        // the server's own error text.
        ASSERT_TRUE(server_.start()) << server_.lastError().toStdString();
        // Only a path is recorded and the folder itself is not created here, so a test can tell
        // from its presence whether a peer made a default data folder under it.
        stateHome_ = base_.filePath(QStringLiteral("state"));
    }

    // mkpath also makes missing parents, as for "elsewhere/first"; a failure is recorded with
    // EXPECT but the path is still returned.
    QString makeFolder(const QString &name)
    {
        const QString path = base_.filePath(name);
        EXPECT_TRUE(QDir().mkpath(path));
        return path;
    }

    // The server and key of `server`, the account and the folder; the rest is up to the caller.
    QStringList connection(const QString &email, const QString &folder, const LocalServer &server) const
    {
        // The order matters to callers: valid.mid(2) drops just the --server pair, and
        // valid.mid(4) also drops the --auth-key pair, leaving only --email and --folder.
        return {QStringLiteral("--server"), server.wsUrl(), QStringLiteral("--auth-key"), server.publishableKey(),
                QStringLiteral("--email"),  email,          QStringLiteral("--folder"),   folder};
    }

    // Default data folders go under the test's own state home.
    QMap<QString, QString> environment(const QMap<QString, QString> &more = {}) const
    {
        // XDG_STATE_HOME is set first so that QMap::insert of `more` replaces it if a caller
        // supplies its own value.
        QMap<QString, QString> env{{QStringLiteral("XDG_STATE_HOME"), stateHome_}};
        env.insert(more);
        return env;
    }

    // Starts a peer and waits for it to end by itself.
    void runToEnd(LineProcess &peer, const QStringList &arguments, const QMap<QString, QString> &env,
                  const QByteArray &input = {})
    {
        // The per-call env is passed through environment(), so every peer started here also gets
        // the test's XDG_STATE_HOME.
        ASSERT_TRUE(peer.start(QStringLiteral(VELKARI_PEER_PATH), arguments, environment(env)));
        // A null input leaves the peer's standard input open and untouched; a non-null but empty
        // one, like QByteArray(""), closes it without writing, so the peer sees end of input at
        // once.
        if (!input.isNull()) {
            if (!input.isEmpty())
                peer.write(input);
            peer.closeWriteChannel();
        }
        // ASSERT here only returns from this helper, so a caller's loop goes on to its own checks
        // even after a timeout; the recent output shows where the peer stopped.
        ASSERT_TRUE(peer.waitForExit(60000)) << peer.recentOutput().toStdString();
    }

    // Starts a peer and waits until it is signed in and has its project.
    ::testing::AssertionResult
    startReady(LineProcess &peer, const QStringList &arguments,
               const QMap<QString, QString> &env = {{QStringLiteral("VELKARI_PASSWORD"), password}},
               const QByteArray &input = {})
    {
        // Unlike runToEnd, this reports failure through an AssertionResult, so callers wrap it in
        // ASSERT_TRUE and get the peer's recent output as the message.
        if (!peer.start(QStringLiteral(VELKARI_PEER_PATH), arguments, environment(env)))
            return ::testing::AssertionFailure() << "did not start";
        // Any non-null input is written, even an empty one, and stdin is then closed; callers pass
        // a null QByteArray to leave stdin open.
        if (!input.isNull()) {
            peer.write(input);
            peer.closeWriteChannel();
        }
        // Readiness is the first "ready" event on the peer's output within 60 s; an exit before
        // then also ends in failure.
        if (!peer.waitForEvent([](const QJsonObject &e) { return eventName(e) == QLatin1String("ready"); }, 60000))
            return ::testing::AssertionFailure() << peer.recentOutput().toStdString();
        return ::testing::AssertionSuccess();
    }

    static bool waitForInSync(LineProcess &peer, int timeoutMs = 60000)
    {
        return peer.waitForEvent([](const QJsonObject &e) { return eventName(e) == QLatin1String("inSync"); },
                                 timeoutMs);
    }

    // SIGTERM: the peer says it stops, and ends with 0; it printed nothing but events on stdout.
    static void stopCleanly(LineProcess &peer)
    {
        // Each check uses EXPECT so all four are reported together; the stray-output check means
        // stdout held nothing except event lines.
        EXPECT_TRUE(peer.terminate());
        EXPECT_EQ(peer.exitCode(), 0) << peer.recentOutput().toStdString();
        EXPECT_EQ(peer.eventsOf(QStringLiteral("stopped")).size(), 1);
        EXPECT_EQ(peer.strayOutput(), QStringList());
    }

    // Holds the project, data and state folders of the test.
    QTemporaryDir base_;
    LocalServer server_;
    QString stateHome_;
};

// Everything that can be judged from the command line is judged before the data folder is made and before the
// network: the run ends at once with the rule that was broken.
TEST_F(PeerCommandLine, BadCommandLinesStopAtOnceWithTheRule)
{
    // Shared by every case; none of them may leave a .state folder inside it (checked below).
    const QString folder = makeFolder(QStringLiteral("project"));
    ASSERT_TRUE(QDir(folder).mkpath(QStringLiteral("inner")));
    const QString aFile = base_.filePath(QStringLiteral("a-file"));
    ASSERT_TRUE(writeFile(aFile, "not a folder"));
    // A symbolic link from outside the project that points into project/inner, so that the last
    // case's --data path only lands inside the folder once the link is resolved.
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("/inner"), base_.filePath(QStringLiteral("link-into-project"))));
    const QStringList valid = connection(QStringLiteral("ann@example.com"), folder, server_);
    const QStringList room{QStringLiteral("--room"), QStringLiteral("room-1")};
    const QMap<QString, QString> withPassword{{QStringLiteral("VELKARI_PASSWORD"), password}};
    // With the first two entries dropped, valid has no --server, so the cases below can give their
    // own.
    const QStringList noServer = valid.mid(2);

    // `input` defaults to a null QByteArray, which makes runToEnd leave standard input open; only
    // the "standard input without a line" case closes it empty.
    struct Case {
        const char *what;
        QStringList arguments;
        QMap<QString, QString> env;
        int exitCode;
        QString says;
        QByteArray input = QByteArray();
    };
    // The rule texts are shared because several cases expect the rule alone, while the slash case
    // also expects the offending value after ": got".
    const QString roomRule = QStringLiteral("--room must be 1 to 128 characters from A-Z, a-z, 0-9, \"_\" and \"-\"");
    const QString serverRule = QStringLiteral("--server must be wss://HOST[:PORT][/PATH], or ws://HOST[:PORT][/PATH]");
    const QList<Case> cases = {
        {"unknown option", valid + room + QStringList{QStringLiteral("--colour")}, withPassword, 64,
         QStringLiteral("Unknown option 'colour'")},
        {"stray argument", valid + room + QStringList{QStringLiteral("extra")}, withPassword, 64,
         QStringLiteral("Unexpected argument \"extra\"")},
        {"no room", valid, withPassword, 64, QStringLiteral("Missing --room")},
        {"no e-mail or folder", room, withPassword, 64, QStringLiteral("Missing --email, --folder")},
        {"room twice", valid + room + room, withPassword, 64, QStringLiteral("--room is given more than once")},
        {"room with a slash", valid + QStringList{QStringLiteral("--room"), QStringLiteral("a/b")}, withPassword, 64,
         roomRule + QStringLiteral(": got \"a/b\"")},
        {"room with a space", valid + QStringList{QStringLiteral("--room"), QStringLiteral("my room")}, withPassword,
         64, roomRule},
        {"room of 129 characters", valid + QStringList{QStringLiteral("--room"), QString(129, QLatin1Char('r'))},
         withPassword, 64, roomRule},
        {"room with a letter outside ASCII", valid + QStringList{QStringLiteral("--room"), QStringLiteral("caf\u00e9")},
         withPassword, 64, roomRule},
        {"server over HTTP", noServer + room + QStringList{QStringLiteral("--server"), server_.httpUrl()}, withPassword,
         64, serverRule + QStringLiteral(" with HOST on this machine")},
        {"unencrypted server elsewhere",
         noServer + room + QStringList{QStringLiteral("--server"), QStringLiteral("ws://example.com:8787")},
         withPassword, 64, QStringLiteral(": got \"ws://example.com:8787\"")},
        {"server with a user name",
         noServer + room + QStringList{QStringLiteral("--server"), QStringLiteral("wss://ann:pw@example.com")},
         withPassword, 64, serverRule},
        {"malformed publishable key",
         QStringList{QStringLiteral("--auth-key"), QStringLiteral("pk_test_bm90IGEgaG9zdA")} + valid.mid(4) + room,
         withPassword, 64, QStringLiteral("--auth-key must be a publishable key")},
        {"no password",
         valid + room,
         {},
         64,
         QStringLiteral("No password: set VELKARI_PASSWORD, or use --password-stdin")},
        {"two passwords",
         valid + room + QStringList{QStringLiteral("--password"), password, QStringLiteral("--password-stdin")},
         {},
         64,
         QStringLiteral("Give the password one way")},
        {"standard input without a line",
         valid + room + QStringList{QStringLiteral("--password-stdin")},
         {},
         64,
         QStringLiteral("standard input ended before a password line"),
         QByteArray("")},
        {"missing folder",
         connection(QStringLiteral("ann@example.com"), base_.filePath(QStringLiteral("nowhere")), server_) + room,
         withPassword, 66, QStringLiteral("does not exist")},
        {"file for a folder", connection(QStringLiteral("ann@example.com"), aFile, server_) + room, withPassword, 66,
         QStringLiteral("is not a folder")},
        {"data inside the folder",
         valid + room + QStringList{QStringLiteral("--data"), folder + QStringLiteral("/.state")}, withPassword, 64,
         QStringLiteral("overlap")},
        {"folder inside the data", valid + room + QStringList{QStringLiteral("--data"), base_.path()}, withPassword, 64,
         QStringLiteral("overlap")},
        {"data folder that cannot be made",
         valid + room + QStringList{QStringLiteral("--data"), QStringLiteral("/proc/velkari-peer-test/data")},
         withPassword, 73, QStringLiteral("Cannot create the data folder /proc/velkari-peer-test/data")},
        {"data through a link into the folder",
         valid + room + QStringList{QStringLiteral("--data"), base_.filePath(QStringLiteral("link-into-project/s"))},
         withPassword, 64, QStringLiteral("overlap")},
    };
    // Each case uses a fresh peer, so no state carries over between cases except what the shared
    // folders hold.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LineProcess peer;
        runToEnd(peer, c.arguments, c.env, c.input);
        EXPECT_EQ(peer.exitCode(), c.exitCode);
        EXPECT_TRUE(lastError(peer).contains(c.says)) << lastError(peer).toStdString();
        EXPECT_EQ(peer.strayOutput(), QStringList());
        // No "Attempting sign-in" log line means the run ended before it reached the network.
        EXPECT_EQ(peer.countLog(QStringLiteral("Attempting sign-in")), 0);
        // The state home still being absent shows no default data folder was created, even in the
        // cases that are refused for reasons found on disk.
        EXPECT_FALSE(QFileInfo::exists(stateHome_));
        EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/.state")));
    }

    // A server from the environment is judged once the data folder's settings could have given one instead, and
    // still before any sign-in.
    LineProcess peer;
    // No --server is given and the environment's VELKARI_SYNC_SERVER is the only server source, so
    // its rule is what has to trip.
    runToEnd(peer, noServer + room,
             {{QStringLiteral("VELKARI_PASSWORD"), password},
              {QStringLiteral("VELKARI_SYNC_SERVER"), QStringLiteral("ftp://x")}});
    EXPECT_EQ(peer.exitCode(), 64);
    EXPECT_TRUE(lastError(peer).contains(serverRule + QStringLiteral(" with HOST on this machine")))
        << lastError(peer).toStdString();
    EXPECT_EQ(peer.countLog(QStringLiteral("Attempting sign-in")), 0);
}

TEST_F(PeerCommandLine, HelpNamesTheDefaultsRulesEventsAndExitCodes)
{
    LineProcess help;
    // An empty env map still goes through environment(), so --help also runs with the test's
    // XDG_STATE_HOME.
    runToEnd(help, {QStringLiteral("--help")}, {});
    EXPECT_EQ(help.exitCode(), 0);
    // Help text is not event JSON, so it arrives as stray output; the lines are joined back into
    // one text for searching.
    const QString text = help.strayOutput().join(QLatin1Char('\n'));
    // Each event must appear in help as the start of its JSON form, e.g. {"event":"ready".
    for (const char *event : {"ready", "health", "progress", "synced", "inSync", "conflict", "writeFailed", "notSynced",
                              "notSyncedCleared", "peers", "error", "stopped"})
        EXPECT_TRUE(text.contains(QStringLiteral("{\"event\":\"%1\"").arg(QLatin1String(event)))) << event;
    // Each exit code must start a help line indented by two spaces and be followed by at least one
    // space and then text, e.g. a line "  64  " with a description after it.
    for (const int code : {0, 2, 3, 4, 64, 66, 71, 73, 75})
        EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral("\\n  %1 +\\S").arg(code)))) << code;
    for (const char *words :
         {"Usage: velkari-peer [options]", "--room must be 1 to 128 characters", "else ws://127.0.0.1:8787",
          "$XDG_STATE_HOME/velkari-peer/NAME-HASH", "VELKARI_PASSWORD", "--sign-up", "--password-stdin"})
        EXPECT_TRUE(text.contains(QLatin1String(words))) << words;

    LineProcess version;
    runToEnd(version, {QStringLiteral("--version")}, {});
    EXPECT_EQ(version.exitCode(), 0);
    // The first stray output line must be exactly the program name and a three-part numeric
    // version, with nothing before or after it.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^velkari-peer \\d+\\.\\d+\\.\\d+$"))
                    .match(version.strayOutput().value(0))
                    .hasMatch())
        << version.strayOutput().join(QLatin1Char('\n')).toStdString();
}

// Each run starts from a data folder of its own, so every one of them signs in.
TEST_F(PeerCommandLine, SignInSaysWhatWentWrongAndOnlySignUpMakesAnAccount)
{
    const QString folder = makeFolder(QStringLiteral("project"));
    // Every step uses the same address and room, so whether a step finds an account depends on the
    // steps before it.
    const QStringList account = connection(QStringLiteral("ann@example.com"), folder, server_) +
                                QStringList{QStringLiteral("--room"), QStringLiteral("ann-room")};
    const QStringList signUp{QStringLiteral("--sign-up"), QStringLiteral("--name"), QStringLiteral("Ann")};
    const QMap<QString, QString> inEnvironment{{QStringLiteral("VELKARI_PASSWORD"), password}};
    const QStringList fromStdin{QStringLiteral("--password-stdin")};

    struct Step {
        const char *what;
        QStringList arguments;
        QMap<QString, QString> env;
        QByteArray input;
        int exitCode; // -1: signs in and runs until stopped
        QString says;
    };
    // The order is load-bearing: the first two steps run before any sign-up, the third makes the
    // account, and the wrong-password steps rely on that account existing, even the one that also
    // passes --sign-up.
    const QList<Step> steps = {
        {"no account, no sign-up",
         account,
         inEnvironment,
         {},
         3,
         QStringLiteral("Sign-in failed: No account found with that email. To create the account, run again with "
                        "--sign-up.")},
        {"still none: the failed sign-in made none",
         account,
         inEnvironment,
         {},
         3,
         QStringLiteral("No account found with that email.")},
        {"sign-up, password on standard input", account + signUp + fromStdin, {}, password.toUtf8(), -1, {}},
        {"wrong password",
         account + signUp,
         {{QStringLiteral("VELKARI_PASSWORD"), QStringLiteral("not it at all")}},
         {},
         3,
         QStringLiteral("Sign-in failed: Incorrect password.")},
        {"wrong password on standard input",
         account + fromStdin,
         {},
         "not it either",
         3,
         QStringLiteral("Incorrect password.")},
        {"sign-in, password in the environment", account, inEnvironment, {}, -1, {}},
        {"sign-in, password on the command line",
         account + QStringList{QStringLiteral("--password"), password},
         {},
         {},
         -1,
         QStringLiteral("can be read by every user of this machine")},
    };
    // Numbering each step's data folder data-1, data-2 and so on keeps any step from reusing what
    // an earlier one stored.
    int run = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        const QStringList arguments =
            step.arguments +
            QStringList{QStringLiteral("--data"), base_.filePath(QStringLiteral("data-%1").arg(++run))};
        LineProcess peer;
        // A non-negative exitCode marks a step that must end by itself with that code and without
        // a "ready" event.
        if (step.exitCode >= 0) {
            // An empty input is turned into a null one, so steps with no input leave stdin open
            // rather than closing it empty.
            runToEnd(peer, arguments, step.env, step.input.isEmpty() ? QByteArray() : step.input);
            EXPECT_EQ(peer.exitCode(), step.exitCode);
            EXPECT_TRUE(lastError(peer).contains(step.says)) << lastError(peer).toStdString();
            EXPECT_EQ(peer.eventsOf(QStringLiteral("ready")).size(), 0);
            EXPECT_EQ(peer.strayOutput(), QStringList());
            continue;
        }
        // The steps that sign in must reach "ready"; for the command-line password step, `says` is
        // looked for among the log lines rather than the errors.
        ASSERT_TRUE(startReady(peer, arguments, step.env, step.input.isEmpty() ? QByteArray() : step.input));
        EXPECT_TRUE(step.says.isEmpty() || peer.countLog(step.says) > 0);
        // A run that signs in must report no error event at all, even with a warning logged.
        EXPECT_EQ(peer.eventsOf(QStringLiteral("error")).size(), 0) << lastError(peer).toStdString();
        // Ctrl+C, as in a terminal.
        ::kill(pid_t(peer.processId()), SIGINT);
        ASSERT_TRUE(peer.waitForExit());
        EXPECT_EQ(peer.exitCode(), 0) << peer.recentOutput().toStdString();
        EXPECT_EQ(peer.eventsOf(QStringLiteral("stopped")).size(), 1);
        EXPECT_EQ(peer.strayOutput(), QStringList());
    }

    // No sign-in service to ask: neither a wrong password nor a missing account, and a status of its own.
    const QString service = server_.httpUrl();
    server_.stop();
    LineProcess offline;
    runToEnd(offline, account + QStringList{QStringLiteral("--data"), base_.filePath(QStringLiteral("data-offline"))},
             inEnvironment);
    // Exit code 2 sets this case apart from the 3 of a wrong password or a missing account above.
    EXPECT_EQ(offline.exitCode(), 2);
    EXPECT_EQ(lastError(offline), QStringLiteral("Failed to initialize authentication"));
    // The unreachable-service log line has to appear exactly once, with the server's HTTP address
    // in parentheses.
    EXPECT_EQ(offline.countLog(QStringLiteral("cannot be reached (") + service + QLatin1Char(')')), 1)
        << offline.recentOutput().toStdString();
}

// Two runs signing up one new address at once both find no account and both ask for one: the one that loses signs in
// to the account the other made, with the password it was given, as a run on an existing account does.
TEST_F(PeerCommandLine, TwoSignUpsAtOnceForANewAddressBothSignIn)
{
    const QString email = QStringLiteral("twins@example.com");
    // Each call makes a separate project folder, so the two peers share the address, password and
    // room but not a folder.
    auto arguments = [&](const QString &name) {
        return connection(email, makeFolder(name), server_) +
               QStringList{QStringLiteral("--room"), QStringLiteral("twin-room"), QStringLiteral("--sign-up")};
    };
    LineProcess a;
    LineProcess b;
    const QMap<QString, QString> env = environment({{QStringLiteral("VELKARI_PASSWORD"), password}});
    // Both peers are started before either is waited on, so their sign-ups can overlap.
    ASSERT_TRUE(a.start(QStringLiteral(VELKARI_PEER_PATH), arguments(QStringLiteral("a")), env));
    ASSERT_TRUE(b.start(QStringLiteral(VELKARI_PEER_PATH), arguments(QStringLiteral("b")), env));
    for (LineProcess *peer : {&a, &b}) {
        // The wait's result is ignored because the next line gives the real verdict: a peer that
        // exited without "ready" fails the count of one.
        waitUntil([&] { return !peer->eventsOf(QStringLiteral("ready")).isEmpty() || !peer->isRunning(); }, 60000);
        EXPECT_EQ(peer->eventsOf(QStringLiteral("ready")).size(), 1) << peer->recentOutput().toStdString();
        // Both peers must finish without any error event, including the one whose sign-up found
        // the account already made.
        EXPECT_EQ(lastError(*peer), QString());
    }
    stopCleanly(a);
    stopCleanly(b);
}

// Without --data each folder has a data folder of its own, the same one every time; a second peer on a data folder
// in use is turned away, and the first goes on undisturbed.
TEST_F(PeerCommandLine, DataFoldersAreOnePerProjectFolderAndServeOnePeerAtATime)
{
    const QString first = makeFolder(QStringLiteral("first"));
    // Both folders end in "first", so their default data folders share the "first-" prefix and
    // have to be told apart by the rest of the name.
    const QString second = makeFolder(QStringLiteral("elsewhere/first"));
    auto arguments = [&](const QString &folder) {
        return connection(QStringLiteral("ann@example.com"), folder, server_) +
               QStringList{QStringLiteral("--room"), QStringLiteral("shared-room"), QStringLiteral("--sign-up")};
    };
    auto dataDir = [](const LineProcess &peer) {
        // Reads dataDir from the first "ready" event; a peer without one yields an empty string.
        return peer.eventsOf(QStringLiteral("ready")).value(0).value(QLatin1String("dataDir")).toString();
    };

    LineProcess a;
    LineProcess b;
    ASSERT_TRUE(startReady(a, arguments(first)));
    ASSERT_TRUE(startReady(b, arguments(second)));
    EXPECT_TRUE(dataDir(a).startsWith(stateHome_ + QStringLiteral("/velkari-peer/first-"))) << dataDir(a).toStdString();
    EXPECT_TRUE(dataDir(b).startsWith(stateHome_ + QStringLiteral("/velkari-peer/first-"))) << dataDir(b).toStdString();
    EXPECT_NE(dataDir(a), dataDir(b));

    struct Case {
        const char *what;
        QStringList arguments;
    };
    const QString third = makeFolder(QStringLiteral("third"));
    // Both refusals name a's data folder; the second reaches it through an explicit --data from a
    // different project folder.
    const QList<Case> refused = {
        {"the same folder again", arguments(first)},
        {"another folder, the data folder in use",
         arguments(third) + QStringList{QStringLiteral("--data"), dataDir(a)}},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.what);
        LineProcess late;
        runToEnd(late, c.arguments, {{QStringLiteral("VELKARI_PASSWORD"), password}});
        EXPECT_EQ(late.exitCode(), 75);
        // The message must name the data folder and the running peer's process id exactly, e.g.
        // a's dataDir and a.processId().
        EXPECT_EQ(lastError(late), QStringLiteral("The data folder %1 is in use by another velkari-peer (process %2). "
                                                  "Stop that one first, or give this one a data folder of its own "
                                                  "with --data.")
                                       .arg(dataDir(a))
                                       .arg(a.processId()));
    }
    // After both refusals, a must still be running and still syncing: a file saved in first has to
    // reach second within 30 s.
    EXPECT_TRUE(a.isRunning());
    ASSERT_TRUE(saveFile(first + QStringLiteral("/after.txt"), "still syncing"));
    EXPECT_TRUE(waitUntil([&] { return readFile(second + QStringLiteral("/after.txt")) == "still syncing"; }, 30000))
        << a.recentOutput().toStdString();

    stopCleanly(a);
    // Once a has stopped, its data folder can be taken again, and the same folder maps to the same
    // data folder.
    LineProcess again;
    ASSERT_TRUE(startReady(again, arguments(first)));
    EXPECT_EQ(dataDir(again), dataDir(a));
    stopCleanly(again);
    stopCleanly(b);
}

// What the command line says wins over what an earlier run stored in the data folder: the folder's room and the
// room's server. The first server is gone by the second run, so the second run can only be in sync through the
// new one.
TEST_F(PeerCommandLine, TheCommandLineWinsOverWhatAnEarlierRunStored)
{
    const QString folder = makeFolder(QStringLiteral("project"));
    const QString data = base_.filePath(QStringLiteral("data"));
    // The file exists before the first run so both runs have content to sync, and the new room can
    // only get it from this folder.
    ASSERT_TRUE(writeFile(folder + QStringLiteral("/notes.txt"), "kept across servers"));
    // Both runs share one --data folder, so the second one starts from what the first one stored.
    auto arguments = [&](const LocalServer &server, const QString &room) {
        return connection(QStringLiteral("ann@example.com"), folder, server) +
               QStringList{QStringLiteral("--room"), room, QStringLiteral("--sign-up"), QStringLiteral("--data"), data};
    };

    LineProcess before;
    ASSERT_TRUE(startReady(before, arguments(server_, QStringLiteral("old-room"))));
    ASSERT_TRUE(waitForInSync(before)) << before.recentOutput().toStdString();
    stopCleanly(before);

    // The new server is started before the old one is stopped, and the old one stays down for the
    // whole second run.
    LocalServer moved;
    ASSERT_TRUE(moved.start()) << moved.lastError().toStdString();
    server_.stop();
    LineProcess after;
    ASSERT_TRUE(startReady(after, arguments(moved, QStringLiteral("new-room"))));
    ASSERT_TRUE(waitForInSync(after)) << after.recentOutput().toStdString();
    // The new room's document on the new server holding the file's text shows the second run
    // uploaded to the new server and room.
    EXPECT_TRUE(moved.roomDocument(QStringLiteral("new-room")).contains("kept across servers"));
    stopCleanly(after);

    // The store's one project record: the room and server of the second run.
    QStringList projects;
    {
        // A named connection is used so that it can be removed by name once the inner block has
        // destroyed the database and query handles.
        QSqlDatabase store = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peer-store"));
        // The store is read straight from its SQLite file under the data folder given with --data.
        store.setDatabaseName(data + QStringLiteral("/share/Velkari/Velkari/Velkari.store"));
        ASSERT_TRUE(store.open());
        QSqlQuery query(QStringLiteral("SELECT roomID, serverURL, folderPath FROM Project"), store);
        while (query.next())
            projects << QStringList{query.value(0).toString(), query.value(1).toString(), query.value(2).toString()}
                            .join(QLatin1Char(' '));
        // A failed query would leave the loop with no rows; checking isActive reports the SQL
        // error rather than only an empty result.
        EXPECT_TRUE(query.isActive()) << query.lastError().text().toStdString();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("peer-store"));
    // Exactly one project row must remain, holding the second run's room, the new server's
    // WebSocket URL and the project folder.
    EXPECT_EQ(projects, QStringList{QStringLiteral("new-room ") + moved.wsUrl() + QLatin1Char(' ') + folder});
}

// A large first sync is seen moving, upload on one side and download on the other, and each side then says it is
// in sync with the number of files and their size.
TEST_F(PeerCommandLine, ALargeSyncReportsItsProgressAndThenThatItIsInSync)
{
    constexpr int fileCount = 1200;
    // 1200 files of 16 KiB each come to 1200 × 16384 = 19,660,800 bytes in all; fileSize is
    // qint64, so the product is computed in 64 bits.
    constexpr qint64 fileSize = 16 * 1024;
    const QString upFolder = makeFolder(QStringLiteral("up"));
    const QString downFolder = makeFolder(QStringLiteral("down"));
    // A fixed seed gives the same file contents on every run of the test.
    QRandomGenerator random(7);
    for (int i = 0; i < fileCount; ++i) {
        QByteArray bytes(fileSize, Qt::Uninitialized);
        // fillRange writes 32-bit words, so 16384 / 4 = 4096 words fill the 16384-byte buffer
        // exactly.
        random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), fileSize / 4);
        // i / 100 puts 100 files in each subfolder, d0 to d11, e.g. file 250 goes to d2/f250.bin.
        ASSERT_TRUE(writeFile(upFolder + QStringLiteral("/d%1/f%2.bin").arg(i / 100).arg(i), bytes));
    }
    auto arguments = [&](const QString &who, const QString &folder) {
        return connection(who + QStringLiteral("@example.com"), folder, server_) +
               QStringList{QStringLiteral("--room"), QStringLiteral("big-room"), QStringLiteral("--sign-up")};
    };

    LineProcess up;
    ASSERT_TRUE(startReady(up, arguments(QStringLiteral("ann"), upFolder)));
    // The uploading side has to be in sync before the second peer starts, so all of the download
    // comes from what was already uploaded.
    ASSERT_TRUE(waitForInSync(up, 180000)) << up.recentOutput().toStdString();
    LineProcess down;
    ASSERT_TRUE(startReady(down, arguments(QStringLiteral("bob"), downFolder)));
    ASSERT_TRUE(waitForInSync(down, 180000)) << down.recentOutput().toStdString();

    // The uploader's progress must all say "upload", and the downloader's all say "download".
    for (auto [peer, direction] : {std::pair{&up, "upload"}, std::pair{&down, "download"}}) {
        SCOPED_TRACE(direction);
        const QList<QJsonObject> progress = peer->eventsOf(QStringLiteral("progress"));
        ASSERT_FALSE(progress.isEmpty()) << peer->recentOutput().toStdString();
        qint64 files = 0;
        // Every progress event carries the full totals, and its file count has to grow strictly
        // from one event to the next, starting above zero.
        for (const QJsonObject &event : progress) {
            EXPECT_EQ(event.value(QLatin1String("direction")).toString(), QLatin1String(direction));
            EXPECT_EQ(event.value(QLatin1String("filesTotal")).toInteger(), fileCount);
            EXPECT_EQ(event.value(QLatin1String("bytesTotal")).toInteger(), fileCount * fileSize);
            EXPECT_GT(event.value(QLatin1String("files")).toInteger(), files);
            files = event.value(QLatin1String("files")).toInteger();
        }
        // The last progress event must account for every file and byte, and the last inSync event
        // must match the same totals.
        EXPECT_EQ(progress.last().value(QLatin1String("files")).toInteger(), fileCount);
        EXPECT_EQ(progress.last().value(QLatin1String("bytes")).toInteger(), fileCount * fileSize);
        // last() is only reached after waitForInSync has seen at least one inSync event on this
        // peer.
        const QJsonObject inSync = peer->eventsOf(QStringLiteral("inSync")).last();
        EXPECT_EQ(inSync.value(QLatin1String("files")).toInteger(), fileCount);
        EXPECT_EQ(inSync.value(QLatin1String("bytes")).toInteger(), fileCount * fileSize);
    }
    // The downloaded tree must hold exactly the 1200 files that were written on the uploading
    // side.
    EXPECT_EQ(readTree(downFolder).size(), fileCount);
    stopCleanly(up);
    stopCleanly(down);
}

} // namespace
