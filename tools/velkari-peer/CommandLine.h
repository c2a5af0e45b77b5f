#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace velkari::peer {

// How the peer ends; the list in --help is written from the same names.
enum ExitCode : int {
    exitStopped = 0,         // SIGINT (Ctrl+C) or SIGTERM, and --help, --version
    exitAuthUnavailable = 2, // the sign-in service cannot be reached or set up
    exitSignInFailed = 3,    // wrong password, no such account without --sign-up, refused sign-up
    exitProjectFailed = 4,   // the project cannot be recorded in the store
    exitNotAMember = 5,      // the server refused the membership of the project, or ended it
    exitUsage = 64,          // unknown or missing option, or a value that breaks its rule
    exitFolderUnusable = 66, // the project folder is missing, not a folder, or not readable and writable
    exitSystem = 71,         // the system refused something every program needs
    exitDataUnusable = 73,   // the data folder cannot be created or written
    exitDataInUse = 75,      // another peer holds the data folder
};

struct Options {
    QString server;  // as given; empty: the configured one
    QString authKey; // as given; empty: the configured one
    QString email;
    QString password;
    QString name;
    QString folder; // resolved
    QString room;
    QString data; // resolved; the per-folder default when none was given
    bool signUp = false;
    bool passwordOnCommandLine = false;
};

// What reading the command line came to: options to run with, or a text for standard output and an exit status
// (help and version), or an error message and an exit status.
struct CommandLine {
    std::optional<Options> options;
    QString output;
    QString error;
    int exitCode = exitStopped;
};

// Reads and checks everything that can be checked before the data folder is touched and before anything goes over
// the network. Reads standard input when the password is to come from there.
CommandLine readCommandLine(const QStringList &arguments);

// The rule a server address must meet, with the address that broke it; empty when it meets it. `room` must be
// valid already.
QString serverProblem(const QString &server, const QString &room);
QString authKeyProblem(const QString &key);

} // namespace velkari::peer
