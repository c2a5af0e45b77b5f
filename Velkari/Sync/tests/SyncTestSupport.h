#pragma once

#include <AuthManager.h>
#include <Collaborator.h>
#include <EventLoopWait.h>
#include <FolderBookmark.h>
#include <LocalServer.h>
#include <ModelContext.h>
#include <Project.h>
#include <ProjectFileCoordinator.h>
#include <ProjectManager.h>
#include <SyncManager.h>
#include <TestFiles.h>
#include <document_bridge/SyncDocument.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <sstream>
#include <string>

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace velkari::testing {

// Runs the event loop until `condition` holds or a generous deadline passes.
inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 15000)
{
    return velkari::test::runEventsUntil(condition, timeoutMs);
}

// Lets queued calls run without waiting for anything in particular.
inline void drainEvents(int rounds = 5)
{
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents();
}

using velkari::test::writeFile;
using velkari::test::writeSparseFile;

// A room address nothing listens on: the room client exists and keeps trying, never connected.
inline const QString deadServer = QStringLiteral("ws://127.0.0.1:9");

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Everything written to standard output while it lives.
class CoutCapture
{
public:
    CoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(previous_); }
    std::string text() const { return buffer_.str(); }
    bool contains(const std::string &line) const { return text().find(line) != std::string::npos; }

private:
    std::stringstream buffer_;
    std::streambuf *previous_;
};

// An AuthManager whose user the test sets, and whose tokens come from the local server.
class TestAuthManager : public AuthManager
{
public:
    using AuthManager::AuthManager;
    std::function<QString()> tokenSource;

    void signIn(const VelkariUser &user) { setCurrentUser(user); }
    void signOutNow() { setCurrentUser(std::nullopt); }

    QCoro::Task<QString> getToken() override
    {
        const QString token = tokenSource ? tokenSource() : QString();
        if (token.isEmpty())
            throw AuthError::notAuthenticated();
        co_return token;
    }
};

inline VelkariUser makeUser(const QString &id, const QString &username, std::optional<QString> displayName)
{
    VelkariUser user;
    user.id = id;
    user.username = username;
    user.displayName = std::move(displayName);
    return user;
}

// The files the room holds, from its "meta" map, read from the server's copy of the document.
inline std::map<std::string, std::string> roomMeta(test::LocalServer &server, const QString &room)
{
    const QByteArray update = server.roomDocument(room);
    SyncDocument document;
    if (!update.isEmpty())
        document.applyUpdate(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(update.constData()), size_t(update.size())));
    return document.mapEntries("meta");
}

// A temporary store, the project manager over it, one coordinator and one sync manager wired the way the
// application wires them.
struct SyncWorld {
    explicit SyncWorld(SyncManager::Tuning tuning = {}) : sync(std::move(tuning))
    {
        projectManager.setModelContext(container->mainContext());
        sync.setAuthManager(&auth);
        sync.setFileCoordinator(&coordinator);
        coordinator.setProjectManager(&projectManager);
    }
    ~SyncWorld()
    {
        sync.stopAll();
        coordinator.stopAll();
    }

    ModelContext *context() const { return container->mainContext(); }

    // A project over a new folder of `folders` (created with the given files).
    Project *addProject(const QString &name, const QString &serverURL, const std::map<QString, QByteArray> &files = {},
                        const QString &roomID = Project::generateRoomID())
    {
        const QString path = folders.path() + QLatin1Char('/') + name;
        QDir().mkpath(path);
        for (const auto &[relative, bytes] : files)
            writeFile(path + QLatin1Char('/') + relative, bytes);
        auto *project = new Project(name, path, FolderBookmark::create(path), serverURL, roomID);
        context()->insert(project);
        if (joinRoom)
            joinRoom(roomID);
        return project;
    }

    // Called with the room of every project added: a world on the local server makes its user a member there, as
    // rooms admit only members (LocalServer::joinRoom).
    std::function<void(const QString &roomID)> joinRoom;

    std::unique_ptr<ModelContainer> container = ModelContainer::openInMemory();
    ProjectManager projectManager;
    TestAuthManager auth;
    ProjectFileCoordinator coordinator;
    SyncManager sync;
    QTemporaryDir folders;
};

} // namespace velkari::testing
