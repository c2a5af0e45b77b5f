/*
 * Turns velkari-peer's arguments into Options, or into text to print or an error to report, each
 * with an exit code. readCommandLine checks in a fixed order: parse errors, help and version,
 * stray positional arguments, repeated and missing options, room, server, auth key, where the
 * password comes from, the project folder, and whether the data folder overlaps it. Only then does
 * it read a password from standard input. The rule texts serve both the help epilogue and the
 * error messages, so both always say the same. Each result is built as {options, text to print,
 * error message, exit code}.
 */
#include "CommandLine.h"

#include "DataFolder.h"

#include <AppConfig.h>
#include <PublishableKey.h>
#include <SyncService.h>

#include <QCommandLineParser>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>

namespace velkari::peer {

namespace {

// Room and server rules appear wrapped in the help and verbatim in errors, followed by the
// rejected value.
const QString roomRule = QStringLiteral("--room must be 1 to 128 characters from A-Z, a-z, 0-9, \"_\" and \"-\"");
const QString serverRule =
    QStringLiteral("--server must be wss://HOST[:PORT][/PATH], or ws://HOST[:PORT][/PATH] with HOST on this machine "
                   "(localhost, 127.0.0.1, [::1]); no user name, query or fragment");
const QString authKeyRule =
    QStringLiteral("--auth-key must be a publishable key: pk_test_ or pk_live_ and the base64 of the service's "
                   "HOST[:PORT] followed by \"$\"");
const char *const passwordVariable = "VELKARI_PASSWORD";

// Two spaces in, lines of at most 100 characters, broken between words.
QString wrapped(const QString &text)
{
    // Greedy wrapping: a word moves to a new line when adding a space and the word would pass 98
    // characters, leaving room for the two-space indent. A line of 95 plus a 3-letter word gives
    // 99 and breaks. A word longer than 98 stays whole on its own line.
    QStringList lines;
    QString line;
    for (const QString &word : text.split(QLatin1Char(' '))) {
        if (!line.isEmpty() && line.size() + 1 + word.size() > 98) {
            lines << line;
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    lines << line;
    return QStringLiteral("  ") + lines.join(QStringLiteral("\n  "));
}

// QString::arg fills the lowest unfilled placeholder. The first call fills %1 and %2, and each
// later call fills %3 up to %12 in call order, not text order, so %12 (exitNotAMember) is filled
// last although it is listed before %7. A new placeholder must keep this numbering in step with
// the calls.
QString epilogue()
{
    return QStringLiteral(R"(
Rules:
%1
%2
  The password is read from the first line of standard input with --password-stdin, else from
  --password, else from the environment variable VELKARI_PASSWORD. A password on the command line
  can be read by every user of the machine (ps): prefer the other two.
  Without --sign-up, only an existing account is signed in to: a mistyped address is an error,
  never a new account.
  The data folder keeps the peer's store, sync journal, settings, sign-in and Trash. One peer at a
  time uses it, and it may not be inside the project folder, nor the project folder inside it (the
  peer's own state would be synced to every collaborator). Values given on the command line win
  over those an earlier run stored: the project's server address, and its room (a record of the
  same folder for another room is dropped; the folder stays as it is).
  Rooms admit only the members of their project: the first run for a folder and room joins the
  room's project on the server, or makes it (this account its owner) when the server has none. A
  member removed from the project is refused, reported as an error, and the peer exits.

Environment:
  VELKARI_SYNC_SERVER  server when --server is not given
  VELKARI_AUTH_KEY     publishable key when --auth-key is not given
  VELKARI_PASSWORD     password when neither --password-stdin nor --password is given
  XDG_STATE_HOME       where default data folders go (default ~/.local/state)

Events: standard output carries only JSON objects, one per line, whose "event" field names them
(logs go to standard error):
  {"event":"ready","userId":..,"projectId":..,"folder":..,"room":..,"server":..,"dataDir":..}
      signed in, and the project is recorded; syncing starts.
  {"event":"health","value":V}
      the project's state changed; V is one of "connecting", "waiting" (connected, not yet
      reconciled with the folder), "syncing", "upToDate", "disconnected", "error" (changes could
      not be written to the folder, or the server refuses what this peer sends), "folderMissing"
      (the folder is gone; the run ends).
  {"event":"progress","direction":"upload"|"download","files":N,"filesTotal":N,"bytes":N,"bytesTotal":N}
      how far a pass that moves files has got; only for passes longer than a quarter of a second,
      at most four a second, and the last one of such a pass has files equal to filesTotal. A pass
      of 1,000 files or more always ends with that last one.
  {"event":"synced"}
      a sync pass ended.
  {"event":"inSync","files":N,"bytes":N}
      the folder and the room hold the same files (health turned "upToDate"): how many, and their
      size; at most one a second, each for the state that holds when it is sent.
  {"event":"conflict","path":P}
      two versions of P were made without knowing of each other; the one that lost is in the Trash.
  {"event":"writeFailed","path":P,"reason":R}
      writing, renaming or deleting P in the folder failed; it is tried again.
  {"event":"notSynced","path":P,"size":N,"reason":"tooLarge"|"unreadable"|"unsupportedName"}
      P stays in the folder alone: it is larger than 24 MiB (25,165,824 bytes), it cannot be
      read here, or its name cannot go to the room (it holds a backslash, or bytes that are not
      UTF-8, shown as U+FFFD). A folder of such a name is one event for all it holds: P ends in
      "/" and N is 0. The other files are synced as usual ("upToDate" speaks of them). One per
      file, and again only when its reason changes.
  {"event":"notSyncedCleared","path":P}
      P, reported by notSynced, is no longer left out: it fits and can be read (it goes to the
      room), it was renamed, or it is gone.
  {"event":"peers","peers":[{"name":..,"initials":..,"userId":..},..]}
      the other people in the room changed.
  {"event":"error","message":M}
      something went wrong; when the peer cannot go on, it exits with one of the codes below.
      Also once for each connection the server closes because it refuses what this peer sent, M
      giving the server's reason: the peer sends it again on a new connection, with growing
      pauses, and reports neither "synced" nor "inSync" until a connection has what it sent
      acknowledged.
  {"event":"stopped"}
      SIGINT or SIGTERM: the peer saves its state, leaves the room and exits with 0.

Exit status:
  %3   stopped by SIGINT (Ctrl+C) or SIGTERM; --help, --version
  %4   the sign-in service cannot be reached or set up
  %5   sign-in failed: wrong password, no such account (without --sign-up), sign-up refused
  %6   the project cannot be recorded in the store
  %12   the server refused the peer's membership of the project, or ended it (removed)
  %7  bad usage: unknown or missing option, or a value that breaks its rule
  %8  the project folder does not exist, is not a folder, or cannot be read and written;
       or, while syncing, it was deleted or another folder took its place (the room keeps
       its files)
  %9  the system refused something every program needs
  %10  the data folder cannot be created or written
  %11  the data folder is in use by another velkari-peer
)")
        .arg(wrapped(roomRule + QLatin1Char('.')), wrapped(serverRule + QLatin1Char('.')))
        .arg(int(exitStopped))
        .arg(int(exitAuthUnavailable))
        .arg(int(exitSignInFailed))
        .arg(int(exitProjectFailed))
        .arg(int(exitUsage))
        .arg(int(exitFolderUnusable))
        .arg(int(exitSystem))
        .arg(int(exitDataUnusable))
        .arg(int(exitDataInUse))
        .arg(int(exitNotAMember));
}

CommandLine usageError(QString message)
{
    // The trailing period is dropped so the hint reads on: "Missing --email." becomes "Missing
    // --email (see velkari-peer --help)".
    if (message.endsWith(QLatin1Char('.')))
        message.chop(1);
    return {std::nullopt, {}, message + QStringLiteral(" (see velkari-peer --help)"), exitUsage};
}

std::optional<QString> readPasswordLine()
{
    // Reads one line only. Returns nullopt when input ends before any line. A trailing carriage
    // return from CRLF input is removed. An empty line gives an empty string, which is rejected
    // later as an empty password.
    QTextStream input(stdin);
    QString line;
    if (!input.readLineInto(&line))
        return std::nullopt;
    if (line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    return line;
}

} // namespace

QString serverProblem(const QString &server, const QString &room)
{
    // The server is judged by whether a room URL can be built from it together with the room, so
    // the room must be checked before this is called. An empty result means acceptable.
    if (SyncService::roomURL(server, room))
        return {};
    return serverRule + QStringLiteral(": got \"") + server + QLatin1Char('"');
}

QString authKeyProblem(const QString &key)
{
    // Acceptable exactly when a frontend API URL can be derived from the key.
    if (frontendApiUrlFromPublishableKey(key))
        return {};
    return authKeyRule + QStringLiteral(": got \"") + key + QLatin1Char('"');
}

CommandLine readCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Keeps one folder in sync with one room of a Velkari sync server, without windows.\n"
                       "Example: VELKARI_PASSWORD=... velkari-peer --email me@example.com --folder ~/Project "
                       "--room my-project"));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Shows this help, the events and the exit codes."));
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Shows the version."));
    const QCommandLineOption server(
        QStringLiteral("server"),
        QStringLiteral("Sync server. Default: $VELKARI_SYNC_SERVER, else the data folder's stored setting, else %1.")
            .arg(QString::fromLatin1(AppConfig::defaultSyncServer)),
        QStringLiteral("url"));
    const QCommandLineOption authKey(
        QStringLiteral("auth-key"),
        QStringLiteral("Publishable key of the sign-in service. Default: $VELKARI_AUTH_KEY, else the stored setting, "
                       "else the local server's, %1.")
            .arg(QString::fromLatin1(AppConfig::defaultPublishableKey)),
        QStringLiteral("key"));
    const QCommandLineOption email(QStringLiteral("email"), QStringLiteral("Account e-mail address. Required."),
                                   QStringLiteral("address"));
    const QCommandLineOption passwordStdin(QStringLiteral("password-stdin"),
                                           QStringLiteral("Reads the password from the first line of standard input."));
    const QCommandLineOption password(
        QStringLiteral("password"),
        QStringLiteral("Account password (visible to other users in ps; prefer $VELKARI_PASSWORD or "
                       "--password-stdin)."),
        QStringLiteral("password"));
    const QCommandLineOption signUp(
        QStringLiteral("sign-up"),
        QStringLiteral("Creates the account when none exists for the address. Default: off, only signs in."));
    const QCommandLineOption name(QStringLiteral("name"),
                                  QStringLiteral("First name of an account created with --sign-up. Default: none."),
                                  QStringLiteral("name"));
    const QCommandLineOption folder(QStringLiteral("folder"),
                                    QStringLiteral("Project folder to sync; it must exist. Required."),
                                    QStringLiteral("dir"));
    const QCommandLineOption room(QStringLiteral("room"),
                                  QStringLiteral("Room id (the project's id on the server). Required."),
                                  QStringLiteral("id"));
    const QCommandLineOption data(
        QStringLiteral("data"),
        QStringLiteral("Data folder for the store, journal, settings, sign-in and Trash. Default: "
                       "$XDG_STATE_HOME/velkari-peer/NAME-HASH, one per project folder."),
        QStringLiteral("dir"));
    parser.addOptions(
        {help, version, server, authKey, email, passwordStdin, password, signUp, name, folder, room, data});

    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    if (parser.isSet(help)) {
        // The usage line names the program as people type it, not by the path it was started from.
        QString text = parser.helpText();
        // Replaces the path after "Usage: " (seven characters) up to " [options]": "Usage:
        // /opt/bin/velkari-peer [options]" becomes "Usage: velkari-peer [options]".
        const qsizetype endOfUsage = text.indexOf(QLatin1String(" [options]"));
        if (text.startsWith(QLatin1String("Usage: ")) && endOfUsage > 0)
            text.replace(7, endOfUsage - 7, QStringLiteral("velkari-peer"));
        // Help and version print text and succeed, with no options, so no sign-in happens.
        return {std::nullopt, text + epilogue(), {}, exitStopped};
    }
    if (parser.isSet(version))
        return {
            std::nullopt, QStringLiteral("velkari-peer %1\n").arg(QStringLiteral(VELKARI_VERSION)), {}, exitStopped};
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("Unexpected argument \"%1\"").arg(parser.positionalArguments().first()));
    // Flags are not in this list: repeating --sign-up or --password-stdin is not an error.
    for (const QCommandLineOption *option : {&server, &authKey, &email, &password, &name, &folder, &room, &data}) {
        if (parser.values(*option).size() > 1)
            return usageError(QStringLiteral("--%1 is given more than once").arg(option->names().first()));
    }
    QStringList missing;
    for (const QCommandLineOption *option : {&email, &folder, &room}) {
        // An empty value counts as missing, so --email "" is reported like an absent --email.
        if (parser.value(*option).isEmpty())
            missing << QStringLiteral("--") + option->names().first();
    }
    if (!missing.isEmpty())
        return usageError(QStringLiteral("Missing %1").arg(missing.join(QStringLiteral(", "))));

    Options options;
    // Only the email is trimmed. A room with spaces is not trimmed and fails the room check below.
    options.email = parser.value(email).trimmed();
    options.name = parser.value(name);
    options.room = parser.value(room);
    options.signUp = parser.isSet(signUp);
    if (!SyncService::isValidRoomName(options.room))
        return usageError(roomRule + QStringLiteral(": got \"") + options.room + QLatin1Char('"'));
    // When --server is absent, options.server stays empty; it is checked only when given.
    if (parser.isSet(server)) {
        options.server = parser.value(server).trimmed();
        if (const QString problem = serverProblem(options.server, options.room); !problem.isEmpty())
            return usageError(problem);
    }
    if (parser.isSet(authKey)) {
        options.authKey = parser.value(authKey).trimmed();
        if (const QString problem = authKeyProblem(options.authKey); !problem.isEmpty())
            return usageError(problem);
    }

    if (parser.isSet(passwordStdin) && parser.isSet(password))
        return usageError(QStringLiteral("Give the password one way: --password-stdin or --password"));
    // An environment variable that is set but empty passes here and is rejected later as an empty
    // password. When it is set together with --password, the command line value is used.
    if (!parser.isSet(passwordStdin) && !parser.isSet(password) && !qEnvironmentVariableIsSet(passwordVariable))
        return usageError(QStringLiteral("No password: set VELKARI_PASSWORD, or use --password-stdin"));

    // Folder problems exit with exitFolderUnusable, not the usage code. The execute bit is checked
    // because a folder without it cannot be entered.
    options.folder = resolvedPath(parser.value(folder));
    const QFileInfo folderInfo(options.folder);
    if (!folderInfo.isDir())
        return {std::nullopt,
                {},
                QStringLiteral("The project folder %1 %2")
                    .arg(options.folder,
                         folderInfo.exists() ? QStringLiteral("is not a folder") : QStringLiteral("does not exist")),
                exitFolderUnusable};
    if (!folderInfo.isReadable() || !folderInfo.isWritable() || !folderInfo.isExecutable())
        return {std::nullopt,
                {},
                QStringLiteral("The project folder %1 cannot be read and written").arg(options.folder),
                exitFolderUnusable};

    options.data =
        parser.isSet(data) ? resolvedPath(parser.value(data)) : resolvedPath(defaultDataFolder(options.folder));
    // Both directions are checked: data inside the folder, and the folder inside data. Equal paths
    // count as overlap.
    if (isSameOrInside(options.data, options.folder) || isSameOrInside(options.folder, options.data))
        return usageError(
            QStringLiteral("The data folder %1 and the project folder %2 overlap: the peer's own store, journal "
                           "and sign-in would be synced. Choose a data folder outside the project folder with --data")
                .arg(options.data, options.folder));

    // Last: only a command line that is otherwise sound waits on standard input.
    if (parser.isSet(passwordStdin)) {
        // Reading waits on standard input, which is why every other check comes first and a bad
        // command line fails at once.
        const std::optional<QString> line = readPasswordLine();
        if (!line)
            return usageError(QStringLiteral("--password-stdin: standard input ended before a password line"));
        options.password = *line;
    } else if (parser.isSet(password)) {
        options.password = parser.value(password);
        // Recorded so later code can tell the password came from the command line, where other
        // users could see it.
        options.passwordOnCommandLine = true;
    } else {
        options.password = qEnvironmentVariable(passwordVariable);
    }
    if (options.password.isEmpty())
        return usageError(QStringLiteral("The password is empty"));
    // Success carries the options, nothing to print, no error, and the exitStopped code.
    return {std::move(options), {}, {}, exitStopped};
}

} // namespace velkari::peer
