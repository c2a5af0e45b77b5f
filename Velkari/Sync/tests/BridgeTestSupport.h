#pragma once

#include "FileSyncBridge.h"
#include <EventLoopWait.h>
#include <TestFiles.h>

#include <ProjectFileManager.h>
#include <SyncService.h>
#include <document_bridge/SyncDocument.h>
#include <sync_engine/SyncProtocol.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace velkari::test {

namespace fs = std::filesystem;

inline bool waitFor(const std::function<bool()> &condition, int timeoutMs = 20000)
{
    return velkari::test::runEventsUntil(condition, timeoutMs);
}

// Files moved to the Trash of the test's XDG_DATA_HOME, by their names there.
inline std::vector<std::string> trashedNames()
{
    std::vector<std::string> names;
    const fs::path files = fs::path(qgetenv("XDG_DATA_HOME").toStdString()) / "Trash" / "files";
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(files, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// One side of a room: a folder with its manager, a room client and the bridge between them, wired the way the sync
// manager wires them (first remote update after a connection: initial sync; later ones: remote changes).
struct Peer {
    explicit Peer(const fs::path &root, const QString &room = QStringLiteral("room-test"),
                  const QString &server = QStringLiteral("ws://127.0.0.1:9"), SyncService::Tuning tuning = {})
        : root(root), projectID(QUuid::createUuid())
    {
        fs::create_directories(root);
        service = std::make_unique<SyncService>(room, server, tuning);
        manager = std::make_unique<ProjectFileManager>(projectID, QUrl::fromLocalFile(QString::fromStdString(root)));
        journal = std::make_shared<SyncJournal>(root.parent_path() / (root.filename().string() + ".journal.json"));
    }

    // Scans and watches the folder, then makes the bridge (a bridge never meets a half-built snapshot).
    bool start()
    {
        QCoro::waitFor(manager->startWatching());
        bridge = std::make_unique<FileSyncBridge>(projectID, service.get(), manager.get(), journal);
        manager->setOnFileTreeChanged([this](const FileTreeSnapshot::Diff &diff) {
            ++diffs;
            bridge->pushLocalChanges(diff);
        });
        return manager->isWatching();
    }

    void wireToRoom(const QString &token)
    {
        service->authTokenProvider = [token]() -> QCoro::Task<AuthTokenResult> { co_return AuthTokenResult(token); };
        service->onConnected = [this] { firstUpdate = true; };
        service->onRemoteDocumentUpdated = [this] {
            if (!service->hasReceivedSyncStep2())
                return;
            if (std::exchange(firstUpdate, false))
                bridge->performInitialSync();
            else
                bridge->applyRemoteUpdate();
        };
        service->connect();
    }

    SyncDocument &document() { return service->syncProtocol().document(); }
    fs::path path(const std::string &relative) const { return root / relative; }

    fs::path root;
    QUuid projectID;
    std::unique_ptr<SyncService> service;
    std::unique_ptr<ProjectFileManager> manager;
    std::shared_ptr<SyncJournal> journal;
    std::unique_ptr<FileSyncBridge> bridge;
    bool firstUpdate = true;
    int diffs = 0;
};

// HOME and XDG_DATA_HOME inside a temporary folder, so trashed files and journals stay in the test.
class TemporaryHome
{
public:
    TemporaryHome()
    {
        saved_ = {qgetenv("HOME"), qgetenv("XDG_DATA_HOME")};
        qputenv("HOME", dir.path().toUtf8());
        qputenv("XDG_DATA_HOME", (dir.path() + QStringLiteral("/data")).toUtf8());
    }
    ~TemporaryHome()
    {
        qputenv("HOME", saved_.first);
        qputenv("XDG_DATA_HOME", saved_.second);
    }
    fs::path path() const { return dir.path().toStdString(); }

    QTemporaryDir dir;

private:
    std::pair<QByteArray, QByteArray> saved_;
};

} // namespace velkari::test
