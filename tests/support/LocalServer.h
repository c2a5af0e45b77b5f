#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QNetworkAccessManager;

namespace velkari::test {

// Runs the local development server (server/index.js) for one test: a free port, a data folder of its own and
// the test controls switched on. The hook helpers block in a nested event loop until the server answers.
class LocalServer
{
public:
    struct Session {
        QString jwt;
        QString userId;
    };

    LocalServer();
    ~LocalServer();
    LocalServer(const LocalServer &) = delete;
    LocalServer &operator=(const LocalServer &) = delete;

    // Starts the server with `--port 0 --data <own folder> --test-hooks` followed by `extraArgs` (a later option
    // wins, so `--port N` fixes the port). Waits up to 15 s for the two start-up lines. Starting again after
    // stop() reuses the same data folder, which is how a test restarts the server over its stored data.
    bool start(QStringList extraArgs = {});
    // SIGTERM, then waits for the server to write its rooms and exit.
    void stop();
    // Holds the server's process still (SIGSTOP) until resume(): what peers send meanwhile waits in their sockets, so
    // that changes sent at once reach the server one after the other, their senders not having seen each other's.
    bool pause();
    bool resume();
    bool isRunning() const;

    QString httpUrl() const { return m_httpUrl; }
    QString wsUrl() const;
    QString publishableKey() const { return m_publishableKey; }
    quint16 port() const { return m_port; }
    QString dataDir() const;
    // What the server wrote to its log (standard error) so far; handy in failure messages.
    QString log() const;
    // Why the last start or hook call failed.
    QString lastError() const { return m_lastError; }

    // A real session token for that e-mail (the user is created with the password "password123" when new);
    // empty on failure.
    QString sessionToken(const QString &email);
    Session session(const QString &email);
    // Rooms admit only the members of their project: joinRoom makes the token's user one, making the project (with
    // that user as its owner, named `projectName` or else after the room) when the server has none and joining it
    // otherwise. memberSession and memberToken give
    // a session of that e-mail's user, a member of the room's project; empty on failure.
    bool joinRoom(const QString &roomId, const QString &jwt, const QString &projectName = {});
    Session memberSession(const QString &email, const QString &roomId);
    QString memberToken(const QString &email, const QString &roomId);
    // The owner's removal of a member, as the REST API takes it.
    bool removeMember(const QString &roomId, const QString &ownerJwt, const QString &userId);
    // The user ids of the room's project's members as the server last stored them, in joining order.
    QStringList members(const QString &roomId) const;

    bool closeRoom(const QString &roomId);
    bool refuseUpgrades(int count, int status = 401);
    // The next `count` sync step 2s and updates (any room) close their connection with `code` and `reason` instead
    // of being stored.
    bool refuseChanges(int count, int code, const QString &reason);
    bool delayStep2(int ms);
    bool injectUpdate(const QString &roomId, const QByteArray &update);
    // The room's whole document as one Yjs v1 update; empty on failure.
    QByteArray roomDocument(const QString &roomId);

private:
    struct Reply {
        int status = 0;
        QByteArray body;
    };

    bool hook(const QByteArray &method, const QString &path, const QByteArray &body, const QByteArray &contentType,
              Reply *reply, const QString &bearer = {});

    QTemporaryDir m_dataDir;
    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QString m_httpUrl;
    QString m_publishableKey;
    quint16 m_port = 0;
    QString m_lastError;
};

} // namespace velkari::test
