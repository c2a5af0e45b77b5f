/*
 * Keeps a stored list of project requests (create, delete, leave, join) the server could not be
 * told about, and replays them later. The list lives as one compact JSON array string under
 * settingsKey in QSettings. pending() reads it fresh and every change writes it back whole, so
 * there is no in-memory copy to fall out of step. send() tries one request and keeps it on
 * failure, and retryPending() replays one user's stored requests, forgetting each that settles.
 * perform() decides which server errors count as settled.
 */
#include "ServerRequestQueue.h"

#include <APIError.h>
#include <AuthManager.h>
#include <VelkariAPIClient.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSettings>

#include <algorithm>

namespace velkari {

const char *const ServerRequestQueue::settingsKey = "pendingServerRequests";

namespace {

// These names are the stored form; an entry saved under a name no kind maps to is skipped by
// pending().
QString kindName(ServerRequestQueue::Request::Kind kind)
{
    switch (kind) {
    case ServerRequestQueue::Request::Kind::createProject:
        return QStringLiteral("create");
    case ServerRequestQueue::Request::Kind::deleteProject:
        return QStringLiteral("delete");
    case ServerRequestQueue::Request::Kind::leaveProject:
        return QStringLiteral("leave");
    case ServerRequestQueue::Request::Kind::joinProject:
        return QStringLiteral("join");
    }
    return {};
}

std::optional<ServerRequestQueue::Request::Kind> kindFromName(const QString &name)
{
    using Kind = ServerRequestQueue::Request::Kind;
    // A name that matches no kind gives nullopt.
    for (Kind kind : {Kind::createProject, Kind::deleteProject, Kind::leaveProject, Kind::joinProject})
        if (kindName(kind) == name)
            return kind;
    return std::nullopt;
}

void store(const QList<ServerRequestQueue::Request> &requests)
{
    QJsonArray array;
    for (const auto &request : requests)
        array.append(QJsonObject{{QStringLiteral("kind"), kindName(request.kind)},
                                 {QStringLiteral("id"), request.projectId},
                                 {QStringLiteral("name"), request.name},
                                 {QStringLiteral("userId"), request.userId}});
    QSettings settings;
    // An empty list removes the key rather than storing "[]".
    if (requests.isEmpty())
        settings.remove(QLatin1String(ServerRequestQueue::settingsKey));
    else
        settings.setValue(QLatin1String(ServerRequestQueue::settingsKey),
                          QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)));
    // Writing at once means a request kept just before the program quits is not lost.
    settings.sync();
}

} // namespace

QList<ServerRequestQueue::Request> ServerRequestQueue::pending()
{
    // A missing key or unparseable text yields an empty array, and so no requests.
    const QString text = QSettings().value(QLatin1String(settingsKey)).toString();
    QList<Request> requests;
    for (const QJsonValue &value : QJsonDocument::fromJson(text.toUtf8()).array()) {
        const QJsonObject object = value.toObject();
        const auto kind = kindFromName(object.value(QStringLiteral("kind")).toString());
        const QString id = object.value(QStringLiteral("id")).toString();
        // Entries with an unknown kind or no id are dropped; the name and userId may be empty.
        if (!kind || id.isEmpty())
            continue;
        requests.append({*kind, id, object.value(QStringLiteral("name")).toString(),
                         object.value(QStringLiteral("userId")).toString()});
    }
    return requests;
}

void ServerRequestQueue::keep(const Request &request)
{
    QList<Request> requests = pending();
    // Equality is Request's own, so an identical request is stored only once.
    if (requests.contains(request))
        return;
    if (request.kind == Request::Kind::deleteProject || request.kind == Request::Kind::leaveProject) {
        // A project (or a membership) the server never heard of needs neither its registration nor its removal.
        const auto registered = std::find_if(requests.begin(), requests.end(), [&](const Request &r) {
            return (r.kind == Request::Kind::createProject || r.kind == Request::Kind::joinProject) &&
                   r.projectId == request.projectId;
        });
        // A delete or leave cancels a pending create or join for the same id, and is not stored
        // itself. A pending create for X followed by a delete of X leaves nothing for X to send.
        // Only the first such registration is removed.
        if (registered != requests.end()) {
            requests.erase(registered);
            store(requests);
            return;
        }
    }
    // Everything else is appended, so a replay follows the order in which requests were kept.
    requests.append(request);
    store(requests);
}

void ServerRequestQueue::forget(const Request &request)
{
    QList<Request> requests = pending();
    // removeAll drops every equal entry; settings are written only when something was removed.
    if (requests.removeAll(request) > 0)
        store(requests);
}

QString ServerRequestQueue::failureMessage(const Request &request)
{
    switch (request.kind) {
    case Request::Kind::createProject:
        return QStringLiteral("The server could not be told about the new project \"%1\". Velkari will try again "
                              "at the next sign-in.")
            .arg(request.name);
    case Request::Kind::deleteProject:
        return QStringLiteral("\"%1\" was removed here, but the server could not be told to delete it. Velkari will "
                              "try again at the next sign-in.")
            .arg(request.name);
    case Request::Kind::leaveProject:
        return QStringLiteral("\"%1\" was removed here, but the server could not be told that you left it. Velkari "
                              "will try again at the next sign-in.")
            .arg(request.name);
    case Request::Kind::joinProject:
        return QStringLiteral("You joined \"%1\" on this computer, but the server could not be told. Velkari will "
                              "try again at the next sign-in.")
            .arg(request.name);
    }
    return {};
}

QCoro::Task<ServerRequestQueue::Outcome> ServerRequestQueue::perform(std::shared_ptr<VelkariAPIClient> client,
                                                                     Request request)
{
    try {
        switch (request.kind) {
        case Request::Kind::createProject:
            co_await client->createProject(request.projectId, request.name);
            break;
        case Request::Kind::deleteProject:
            co_await client->deleteProject(request.projectId);
            break;
        case Request::Kind::leaveProject:
            co_await client->leaveProject(request.projectId);
            break;
        case Request::Kind::joinProject:
            co_await client->joinProject(request.projectId);
            break;
        }
        co_return Outcome::done;
    } catch (const APIError &error) {
        // Gone (404) is what a deletion or a leave wanted, and leaves a join nothing to join; a registration the
        // server already holds (409) is done.
        const bool settled = (request.kind != Request::Kind::createProject && error.status() == 404) ||
                             (request.kind == Request::Kind::createProject && error.status() == 409);
        co_return settled ? Outcome::done : Outcome::retryLater;
    } catch (const InvalidRequestError &) {
        // Refused before sending: the id can never be sent, so keeping it would retry forever.
        co_return Outcome::done;
    } catch (const std::exception &) {
        // Handlers are tried in order, so the specific ones must stay above this one; any other
        // standard exception retries later.
        co_return Outcome::retryLater;
    }
}

QCoro::Task<bool> ServerRequestQueue::send(std::shared_ptr<VelkariAPIClient> client, Request request)
{
    // The coroutine can resume after the queue is destroyed; the guarded pointer is then null and
    // no signal is emitted.
    const QPointer<ServerRequestQueue> self(this);
    Outcome outcome = Outcome::retryLater;
    // A null client counts as retryLater, so the request is kept and the failure is reported.
    if (client)
        outcome = co_await perform(client, request);
    if (outcome == Outcome::done)
        co_return true;
    // The request is stored before the signal, so anything reacting to it already finds it in
    // pending().
    keep(request);
    if (self)
        emit self->failed(failureMessage(request));
    co_return false;
}

QCoro::Task<> ServerRequestQueue::retryPending(std::shared_ptr<VelkariAPIClient> client, QString userId)
{
    // A second call while a replay is running returns at once, so no request is sent twice
    // concurrently.
    if (retrying_ || !client)
        co_return;
    retrying_ = true;
    const QPointer<ServerRequestQueue> self(this);
    // pending() is read once here; requests kept during the loop wait for the next retry.
    for (const Request &request : pending()) {
        // Requests of other users stay stored untouched.
        if (request.userId != userId)
            continue;
        // A request that fails again simply stays stored, and no failure signal is emitted during
        // a retry.
        if (co_await perform(client, request) == Outcome::done)
            forget(request);
    }
    // The flag is cleared through the guarded pointer, since the queue may be gone by the time the
    // replay ends.
    if (self)
        self->retrying_ = false;
}

} // namespace velkari
