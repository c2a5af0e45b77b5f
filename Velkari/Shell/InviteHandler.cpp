#include "InviteHandler.h"

#include "Engine.h"

#include <AuthManager.h>
#include <ConsoleOutput.h>
#include <Project.h>
#include <ProjectActions.h>
#include <ProjectManager.h>
#include <VelkariAPIClient.h>

#include <QUuid>

#include <algorithm>
#include <stdexcept>

namespace velkari {

InviteHandler::InviteHandler(const Services &services, QString webHost, QObject *parent)
    : QObject(parent), services_(services), webHost_(std::move(webHost)), queue_(new ServerRequestQueue(this))
{
    // Whoever signs in gets the invite that waited for them. Connected after the shell's own reaction to the
    // sign-in, so the projects it looks through are already those of the new user.
    if (services_.authManager)
        connect(services_.authManager, &AuthManager::authStateChanged, this, &InviteHandler::offerHeldInvite);
}

std::optional<QString> InviteHandler::signedInUserId() const
{
    return ProjectActions::signedInUserId(services_);
}

void InviteHandler::handleIncomingURL(const QUrl &url)
{
    writeOutputLine(QStringLiteral("🔗 [Invite] handleIncomingURL: ") + url.toString(QUrl::FullyEncoded));
    const ParsedInviteLink parsed = parseInviteLink(url, webHost_);
    if (!parsed.invite) {
        if (parsed.error && parsed.error->code() == InviteLinkError::noRoomID) {
            writeOutputLine(QStringLiteral("⚠️ [Invite] No roomID parsed from URL"));
            return;
        }
        // A link that looks like an invite but names a room no project can have: the person opened it and
        // expects something, so they are told why nothing happens.
        writeOutputLine(QStringLiteral("⚠️ [Invite] Refused: ") + parsed.error->description());
        emit notice(parsed.error->description());
        return;
    }
    const Invite &invite = *parsed.invite;
    writeOutputLine(QStringLiteral("🔗 [Invite] Parsed: roomID=") + invite.roomID + QStringLiteral(", name=") +
                    invite.name);
    if (!signedInUserId()) {
        // Joined now, the project would belong to whoever signs in next; it waits for the sign-in instead.
        writeOutputLine(QStringLiteral("🔗 [Invite] Waiting for sign-in"));
        heldInvite_ = invite;
        return;
    }
    offer(invite);
}

void InviteHandler::offerHeldInvite()
{
    if (!heldInvite_ || !services_.authManager || !services_.authManager->authState().isAuthenticated() ||
        !signedInUserId())
        return;
    offer(*std::exchange(heldInvite_, std::nullopt));
}

void InviteHandler::offer(const Invite &invite)
{
    const QList<Project *> projects =
        services_.projectManager ? services_.projectManager->projects() : QList<Project *>{};
    const bool alreadyJoined = std::any_of(projects.begin(), projects.end(),
                                           [&](Project *project) { return project->roomID() == invite.roomID; });
    writeOutputLine(QStringLiteral("🔗 [Invite] Local projects: %1, alreadyJoined=%2")
                        .arg(projects.size())
                        .arg(alreadyJoined ? QStringLiteral("true") : QStringLiteral("false")));
    if (alreadyJoined) {
        duplicateInvite_ = invite;
        emit duplicateInviteChanged();
    } else {
        pendingInvite_ = invite;
        emit pendingInviteChanged();
    }
}

void InviteHandler::cancelPendingInvite()
{
    if (!pendingInvite_)
        return;
    pendingInvite_.reset();
    emit pendingInviteChanged();
}

void InviteHandler::dismissDuplicateInvite()
{
    if (!duplicateInvite_)
        return;
    duplicateInvite_.reset();
    emit duplicateInviteChanged();
}

void InviteHandler::acceptPendingInvite(const Invite &shown)
{
    if (pendingInvite_ != shown)
        return;
    const Invite invite = *pendingInvite_;
    pendingInvite_.reset();
    emit pendingInviteChanged();

    if (!signedInUserId()) {
        // Signed out while the alert was open: the invite waits for the next sign-in, as one arriving now would.
        heldInvite_ = invite;
        return;
    }
    writeOutputLine(QStringLiteral("🔗 [Accept] Accepting invite: roomID=") + invite.roomID + QStringLiteral(", name=") +
                    invite.name);
    join(invite);
}

QCoro::Task<> InviteHandler::join(Invite invite)
{
    const std::shared_ptr<VelkariAPIClient> client =
        services_.apiClient ? services_.apiClient->current() : std::shared_ptr<VelkariAPIClient>();
    bool joinedOnServer = false;
    if (client) {
        QPointer<InviteHandler> self(this);
        ++joining_;
        std::optional<QString> refusal;
        try {
            const ServerProject project = co_await client->joinProject(invite.roomID);
            joinedOnServer = true;
            if (!invite.hasName())
                invite.name = project.name;
        } catch (const APIError &error) {
            refusal = error.errorDescription();
        } catch (const std::exception &error) {
            // No answer (offline, or no token at hand): made here now, and the join waits for the next server session.
            writeOutputLine(QStringLiteral("⚠️ [Accept] No answer from the server, joining here first: ") +
                            describeError(error));
        }
        if (!self)
            co_return;
        --joining_;
        if (refusal) {
            writeOutputLine(QStringLiteral("❌ [Accept] The server refused the join: ") + *refusal);
            emit notice(QStringLiteral("Could not join %1: %2").arg(invite.quotedName(), *refusal));
            co_return;
        }
        if (!signedInUserId()) {
            heldInvite_ = invite;
            co_return;
        }
    }
    // Without a name from the link or the server, the project is named as a link without a name item names it.
    if (!invite.hasName())
        invite.name = invite.roomID;
    makeJoinedProject(invite, joinedOnServer);
}

void InviteHandler::makeJoinedProject(const Invite &invite, bool joinedOnServer)
{
    Project *project = nullptr;
    try {
        if (!services_.projectManager)
            throw std::runtime_error("no project store");
        project = services_.projectManager->joinProject(invite.roomID, invite.name);
    } catch (const std::exception &error) {
        const QString description = describeError(error);
        writeOutputLine(QStringLiteral("❌ [Accept] Failed to join project: ") + description);
        emit notice(QStringLiteral("Could not join %1: %2").arg(invite.quotedName(), description));
        return;
    }
    writeOutputLine(QStringLiteral("✅ [Accept] Project ready: %1 (id=%2, userId=%3, path=%4)")
                        .arg(project->name(), project->id().toString(QUuid::WithoutBraces).toUpper(),
                             project->userId().value_or(QStringLiteral("nil")), project->folderPath()));
    // As an added project: watched and syncing at once. A join the server has not taken yet is sent after, and kept
    // for the next server session if it does not get through.
    ProjectActions::afterProjectAdded(services_, joinedOnServer ? nullptr : queue_, project,
                                      ServerRequestQueue::Request::Kind::joinProject);
    emit projectJoined(project);
}

} // namespace velkari
