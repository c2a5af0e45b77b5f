#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>

namespace velkari {

class VelkariAPIClient;

// The server requests that follow a local change (registering a new project, joining, deleting or leaving one). The
// local change always stands; a request the server did not take is kept on disk and sent again at the next server
// session of the same user, until the server takes it or answers that there is nothing left to do.
class ServerRequestQueue : public QObject
{
    Q_OBJECT
public:
    struct Request {
        enum class Kind { createProject, deleteProject, leaveProject, joinProject };
        Kind kind = Kind::createProject;
        QString projectId;
        // The project's name, for registering it and for telling the user.
        QString name;
        // Whose session may send it: another account's token would be refused anyway.
        QString userId;

        bool operator==(const Request &) const = default;
    };

    // The user default holding the requests still to send.
    static const char *const settingsKey;

    using QObject::QObject;

    static QList<Request> pending();

    // Sends the request now; when the server does not take it, keeps it for later and announces `failed`. Answers
    // whether the server took it.
    QCoro::Task<bool> send(std::shared_ptr<VelkariAPIClient> client, Request request);
    // Sends, in order, every kept request of `userId`; those the server still does not take stay kept. A second call
    // while one runs does nothing.
    QCoro::Task<> retryPending(std::shared_ptr<VelkariAPIClient> client, QString userId);

signals:
    // The server could not be told; `message` says so in the user's words.
    void failed(const QString &message);

private:
    enum class Outcome { done, retryLater };
    static QCoro::Task<Outcome> perform(std::shared_ptr<VelkariAPIClient> client, Request request);
    static void keep(const Request &request);
    static void forget(const Request &request);
    static QString failureMessage(const Request &request);

    bool retrying_ = false;
};

} // namespace velkari
