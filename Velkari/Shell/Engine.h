#pragma once

#include <ErrorDescription.h>
#include <Services.h>

#include <AuthManager.h>
#include <ModelContext.h>
#include <ProjectFileCoordinator.h>
#include <ProjectManager.h>
#include <SyncManager.h>

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace velkari {

class Project;
class VelkariAPIClient;

// The engine as one piece: the store, authentication, the sync rooms, folder watching and the server session of
// the signed-in user, created once and wired to each other once. Both the app and the headless peer run on it, so
// the wiring exists in one place.
//
// Everything a sign-in starts belongs to one sign-in generation. Signing out (or in as somebody else) starts a new
// one, and every step still under way for an older generation stops at its next check instead of acting for a
// user who is gone.
class Engine : public QObject
{
    Q_OBJECT
public:
    // The authentication client is the shared one unless given.
    explicit Engine(AuthClient *authClient = nullptr, QObject *parent = nullptr);
    ~Engine() override;

    // Opens the store at `path`; a store that cannot be opened is left exactly as it is on disk and an empty one
    // in memory takes its place for this run (`storeError` then says why).
    void openStore(const QString &path);
    const std::optional<QString> &storeError() const { return storeError_; }
    ModelContainer *container() const { return container_.get(); }
    ModelContext *modelContext() const;

    // Gives the services their references to each other. Only the first call does anything.
    void wire();
    bool isWired() const { return wired_; }

    ProjectManager &projectManager() { return projectManager_; }
    SyncManager &syncManager() { return syncManager_; }
    AuthManager &authManager() { return authManager_; }
    ProjectFileCoordinator &fileCoordinator() { return fileCoordinator_; }
    APIClientSource &apiClient() { return apiClient_; }
    Services services();

    quint64 signInGeneration() const { return generation_; }
    // Server sessions that have not reached their end yet (a stopped one still finishes its request under way).
    int runningServerSessions() const { return runningSessions_; }

    // A sign-in in two halves, between which the shell moves its route: first the user is recorded with the store
    // and the projects nobody owns are given to them; then watching, the rooms and the server session start for
    // the projects visible at that moment.
    void recordSignIn(const VelkariUser &user);
    void startSignedInWork(const VelkariUser &user);
    // Stops every room and watcher, forgets the user and drops the REST client.
    void endSession();
    // Gives every project without an owner to the user; saves when one changed.
    void claimUnownedProjects(const QString &userId);

    // The REST client, the profile, then the reconciliation of `projectIDs` with the server's list. Each step
    // checks that its sign-in is still the current one.
    QCoro::Task<> startServerSession(VelkariUser user, QList<QUuid> projectIDs, quint64 generation);
    QCoro::Task<> syncUserProfile(std::shared_ptr<VelkariAPIClient> client, VelkariUser user, quint64 generation);
    QCoro::Task<> backfillProjects(std::shared_ptr<VelkariAPIClient> client, QList<QUuid> projectIDs,
                                   quint64 generation);
    // Stops the project's room and watcher and deletes its record; the folder stays on disk.
    void removeProjectLocally(Project *project);

    // Stops every room and watcher and saves the store; for the end of the process.
    void shutdown();

    // Makes the REST client of a server session; tests replace it.
    std::function<std::shared_ptr<VelkariAPIClient>(AuthManager *)> makeAPIClient;

signals:
    // A server session ran to its end (or stopped because its sign-in is over).
    void serverSessionFinished(quint64 generation);
    // The projects of a sign-in are all watched (or the walk stopped because its sign-in is over).
    void watchingFinished(quint64 generation);

private:
    bool isCurrent(quint64 generation) const { return generation == generation_; }
    QCoro::Task<> watchAll(QList<QUuid> projectIDs, quint64 generation);
    void saveQuietly();

    std::unique_ptr<ModelContainer> container_;
    std::optional<QString> storeError_;
    // Destroyed in reverse: the rooms and their bridges go before the watchers they feed on.
    ProjectManager projectManager_;
    AuthManager authManager_;
    ProjectFileCoordinator fileCoordinator_;
    SyncManager syncManager_;
    APIClientSource apiClient_;
    bool wired_ = false;
    quint64 generation_ = 0;
    int runningSessions_ = 0;
};

} // namespace velkari
