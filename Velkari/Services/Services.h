#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

namespace velkari {

class AuthManager;
class FolderPicker;
class ModelContext;
class ProjectFileCoordinator;
class ProjectManager;
class SyncManager;
class VelkariAPIClient;

// The REST client exists only while somebody is signed in. Views ask for it when they need it and hold the
// returned reference until their request ends, so a window closed mid-request cannot take the client with it.
class APIClientSource : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    std::shared_ptr<VelkariAPIClient> current() const { return client_; }
    void set(std::shared_ptr<VelkariAPIClient> client)
    {
        if (client == client_)
            return;
        client_ = std::move(client);
        emit changed();
    }

signals:
    // The client appeared (after sign-in) or went away (sign-out).
    void changed();

private:
    std::shared_ptr<VelkariAPIClient> client_;
};

// What the shell hands every view: the long-lived services, each of which may be missing (a view skips what it
// cannot reach). The shell owns all of them; views observe them through their signals.
struct Services {
    QPointer<ModelContext> modelContext;
    QPointer<ProjectManager> projectManager;
    QPointer<SyncManager> syncManager;
    QPointer<AuthManager> authManager;
    QPointer<ProjectFileCoordinator> fileCoordinator;
    QPointer<APIClientSource> apiClient;
    QPointer<FolderPicker> folderPicker;
};

} // namespace velkari
