#pragma once

#include "Services.h"

#include <InviteLink.h>
#include <ServerRequestQueue.h>

#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <optional>

namespace velkari {

class Project;

// What the application does with an invite link: reads it, tells the person when the project is already here, and
// otherwise asks (through the alerts that follow `pendingInvite` and `duplicateInvite`) whether to join it. Joining
// asks the server first: a project it refuses (one it does not know, say) is not made here, and its name is used
// when the link gives none. Then the project is made here and watched and synced as an added project is. Without
// an answer (offline) the project is made under the link's name and the join is sent at the next server session.
//
// Links come from anyone. A link that names no valid project is refused with a message; an invite that arrives
// while nobody is signed in waits for the sign-in instead of making a project that belongs to nobody; a later link
// replaces the one still waiting for an answer.
class InviteHandler : public QObject
{
    Q_OBJECT
public:
    // `webHost` is the host (with its port) of the web form of links.
    InviteHandler(const Services &services, QString webHost, QObject *parent = nullptr);

    void handleIncomingURL(const QUrl &url);

    // The invite waiting for the "Join Project" answer, and the one shown as "Already Connected".
    const std::optional<Invite> &pendingInvite() const { return pendingInvite_; }
    const std::optional<Invite> &duplicateInvite() const { return duplicateInvite_; }
    // The invite that waits for somebody to sign in.
    const std::optional<Invite> &heldInvite() const { return heldInvite_; }

    // "Join" on an alert that shows `shown`: joins exactly that project, and only while it is still the pending
    // one (a link that replaced it is what the alert shows now).
    void acceptPendingInvite(const Invite &shown);
    void cancelPendingInvite();
    void dismissDuplicateInvite();

    // Whether an accepted invite is still waiting for the server's answer to its join.
    bool isJoining() const { return joining_ > 0; }

    // Where a server join that did not get through is kept for the next server session.
    ServerRequestQueue *requestQueue() const { return queue_; }

signals:
    void pendingInviteChanged();
    void duplicateInviteChanged();
    // Something the person must read: a link refused, or a join that failed here.
    void notice(const QString &message);
    // A joined project is here, watched and syncing.
    void projectJoined(Project *project);

private:
    void offer(const Invite &invite);
    void offerHeldInvite();
    std::optional<QString> signedInUserId() const;
    QCoro::Task<> join(Invite invite);
    void makeJoinedProject(const Invite &invite, bool joinedOnServer);

    Services services_;
    QString webHost_;
    ServerRequestQueue *queue_ = nullptr;
    std::optional<Invite> pendingInvite_;
    std::optional<Invite> duplicateInvite_;
    std::optional<Invite> heldInvite_;
    int joining_ = 0;
};

} // namespace velkari
