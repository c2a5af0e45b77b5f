// velkari-peer: the sync engine for one folder and one room, without windows, for machines without a display and
// for the tests and benchmarks, which start several against one server. Each keeps its store, journal, sign-in,
// settings and Trash in a data folder of its own, and reports on standard output one JSON line per event (the
// list is in --help); everything else it prints goes to standard error.

#include "CommandLine.h"
#include "DataFolder.h"
#include "ProgressPacer.h"
#include "StallProbe.h"

#include <APIError.h>
#include <AppConfig.h>
#include <ClerkClient.h>
#include <ClientTokenStore.h>
#include <Engine.h>
#include <FileSyncBridge.h>
#include <PasswordAuthFlowManager.h>
#include <Presence.h>
#include <Project.h>
#include <ProjectFileCoordinator.h>
#include <PublishableKey.h>
#include <StoreErrors.h>
#include <ThreadExit.h>
#include <VelkariAPIClient.h>
#include <document_bridge/SyncDocument.h>
#include <file_tree/FileMetadata.h>
#include <sync_engine/SyncProtocol.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

using namespace velkari;
using namespace velkari::peer;

namespace {

int signalPipe[2] = {-1, -1};
// The real standard output, kept for the events; file descriptor 1 is pointed at standard error, so that whatever
// any part of the engine prints lands among the logs.
FILE *eventStream = stdout;

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto ignored = ::write(signalPipe[1], &byte, 1);
}

void separateEventsFromLogs()
{
    std::fflush(stdout);
    const int events = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (events < 0)
        return;
    FILE *stream = ::fdopen(events, "w");
    if (!stream || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        if (stream)
            std::fclose(stream);
        else
            ::close(events);
        return;
    }
    eventStream = stream;
}

void log(const QString &line)
{
    const QByteArray bytes = QStringLiteral("[velkari-peer] %1\n").arg(line).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void emitLine(const QJsonObject &object)
{
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), eventStream);
    std::fflush(eventStream);
}

// Programs read the event; a person reading the logs sees the same words there.
void emitError(const QString &message)
{
    log(message);
    emitLine({{QStringLiteral("event"), QStringLiteral("error")}, {QStringLiteral("message"), message}});
}

QString healthName(SyncHealth health)
{
    switch (health) {
    case SyncHealth::upToDate:
        return QStringLiteral("upToDate");
    case SyncHealth::syncing:
        return QStringLiteral("syncing");
    case SyncHealth::disconnected:
        return QStringLiteral("disconnected");
    case SyncHealth::connecting:
        return QStringLiteral("connecting");
    case SyncHealth::waiting:
        return QStringLiteral("waiting");
    case SyncHealth::error:
        return QStringLiteral("error");
    case SyncHealth::folderMissing:
        return QStringLiteral("folderMissing");
    }
    return QStringLiteral("unknown");
}

// Every place the engine keeps something for the user is derived from these variables, so pointing them into the
// data folder gives each peer a home of its own, down to its Trash.
bool isolateUnder(const QString &dataDir)
{
    const QDir root(dataDir);
    const QString share = root.filePath(QStringLiteral("share"));
    const QString config = root.filePath(QStringLiteral("config"));
    const QString cache = root.filePath(QStringLiteral("cache"));
    for (const QString &dir : {share, config, cache})
        if (!QDir().mkpath(dir))
            return false;
    qputenv("XDG_DATA_HOME", QFile::encodeName(share));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));
    return true;
}

// The sign-in service's answer when the address has no account; the only failure a sign-up can mend.
bool isMissingAccount(const std::optional<QString> &error)
{
    return error == QStringLiteral("No account found with that email.");
}

class Peer : public QObject
{
public:
    explicit Peer(Options options) : options_(std::move(options)), pacer_(250, [this] { return clock_.elapsed(); })
    {
        clock_.start();
        inSyncTimer_.setSingleShot(true);
        connect(&inSyncTimer_, &QTimer::timeout, this, [this] {
            if (!stopping_ && lastHealth_ == QLatin1String("upToDate"))
                reportInSync();
        });
    }

    QCoro::Task<> run()
    {
        const int rc = co_await setUp();
        if (rc != exitStopped && !stopping_)
            QCoreApplication::exit(rc);
    }

    ~Peer() override { forgetRoom(); }

    // Stops as stop() does, exiting with `exitCode`.
    void stop(int exitCode = exitStopped)
    {
        if (stopping_)
            return;
        finish(exitCode);
    }

private:
    // Saves the state, leaves the room and exits with `code`.
    void finish(int code)
    {
        stopping_ = true;
        try {
            engine_.shutdown();
        } catch (const std::exception &error) {
            emitError(QStringLiteral("Could not save the store: ") + describeError(error));
        }
        if (code == exitStopped)
            emitLine({{QStringLiteral("event"), QStringLiteral("stopped")}});
        // The room's leave message and the socket's close frame still have to go out.
        QTimer::singleShot(300, qApp, [code] { QCoreApplication::exit(code); });
    }

    QCoro::Task<int> setUp()
    {
        engine_.openStore(ModelContainer::defaultStorePath());
        if (engine_.storeError())
            emitError(QStringLiteral("Store unavailable, working in memory: ") + *engine_.storeError());
        engine_.wire();

        co_await authManager_.configure(options_.authKey);
        if (stopping_)
            co_return exitStopped;
        if (authManager_.authState().kind() == AuthState::Case::error) {
            if (authManager_.isServerUnreachable())
                log(QStringLiteral("The sign-in service named by the publishable key cannot be reached (%1)")
                        .arg(frontendApiUrlFromPublishableKey(options_.authKey).value_or(QUrl()).toString()));
            emitError(authManager_.authState().errorMessage());
            co_return exitAuthUnavailable;
        }
        if (!authManager_.authState().isAuthenticated() || !signedInAs(options_.email)) {
            const bool signedIn = co_await signIn();
            if (stopping_)
                co_return exitStopped;
            if (!signedIn)
                co_return exitSignInFailed;
        }
        const VelkariUser user = *authManager_.currentUser();
        projectManager_.setCurrentUserId(user.id);
        // Joined once, with the first run for this folder and room, as a person joins once through an invite: a
        // member removed since is refused by the room rather than let in again.
        const QList<Project *> known = projectManager_.allProjects();
        const bool recorded = std::any_of(known.begin(), known.end(), [this](Project *p) {
            return p->folderPath() == options_.folder && p->roomID() == options_.room;
        });
        if (!recorded && !co_await becomeMember())
            co_return stopping_ ? exitStopped : exitNotAMember;
        if (stopping_)
            co_return exitStopped;

        Project *project = nullptr;
        try {
            project = recordProject();
        } catch (const std::exception &error) {
            emitError(QStringLiteral("Could not set up the project: ") + describeError(error));
            co_return exitProjectFailed;
        }
        project_ = project;
        projectID_ = project->id();

        connect(&syncManager_, &SyncManager::healthChanged, this, [this](const QUuid &id) {
            if (id == projectID_)
                reportHealth();
        });
        connect(&syncManager_, &SyncManager::presencePeersChanged, this, &Peer::reportPeers);
        connect(&syncManager_, &SyncManager::membershipEnded, this, [this](const QUuid &id, const QString &message) {
            if (id != projectID_)
                return;
            emitError(message);
            stop(exitNotAMember);
        });
        // Said once per refused connection: the room client tries again with growing pauses, and until a connection
        // has what it sent acknowledged the health stays "error" and nothing is reported synced.
        connect(&syncManager_, &SyncManager::changesRefused, this, [this](const QUuid &id, const QString &message) {
            if (id == projectID_ && !stopping_)
                emitError(message);
        });
        connect(&syncManager_, &SyncManager::conflictDetected, this, [this](const QUuid &id, const QString &path) {
            if (id == projectID_)
                emitLine({{QStringLiteral("event"), QStringLiteral("conflict")}, {QStringLiteral("path"), path}});
        });
        connect(&syncManager_, &SyncManager::writeFailed, this,
                [this](const QUuid &id, const QString &path, const QString &reason) {
                    if (id == projectID_)
                        emitLine({{QStringLiteral("event"), QStringLiteral("writeFailed")},
                                  {QStringLiteral("path"), path},
                                  {QStringLiteral("reason"), reason}});
                });
        connect(&syncManager_, &SyncManager::bridgesChanged, this, &Peer::followBridge);
        // The folder this peer was started on is what it syncs: when it is deleted (or replaced), the run ends, and
        // the files it held stay in the room.
        connect(&coordinator_, &ProjectFileCoordinator::folderLost, this, [this](const QUuid &id) {
            if (id != projectID_ || stopping_)
                return;
            emitError(QStringLiteral("The project folder %1 was deleted or replaced by another folder: syncing "
                                     "stopped, and the room keeps its files")
                          .arg(options_.folder));
            finish(exitFolderUnusable);
        });
        connect(project, &Project::lastSyncedAtChanged, this, [] {
            emitLine({{QStringLiteral("event"), QStringLiteral("synced")}});
        });

        emitLine({{QStringLiteral("event"), QStringLiteral("ready")},
                  {QStringLiteral("userId"), user.id},
                  {QStringLiteral("projectId"), projectID_.toString(QUuid::WithoutBraces)},
                  {QStringLiteral("folder"), options_.folder},
                  {QStringLiteral("room"), options_.room},
                  {QStringLiteral("server"), options_.server},
                  {QStringLiteral("dataDir"), options_.data}});

        // Tests play two copies writing with one client id (a cloned disk) by forcing it on the first session; a
        // session started afresh after the server refused it draws its own.
        bool ok = false;
        const quint64 forced = qEnvironmentVariable("VELKARI_TEST_FORCE_CLIENT_ID").toULongLong(&ok);
        if (ok && forced > 0) {
            auto forcing = std::make_shared<QMetaObject::Connection>();
            *forcing = connect(&syncManager_, &SyncManager::servicesChanged, this, [this, forced, forcing] {
                if (SyncService *service = syncManager_.service(projectID_)) {
                    service->writeUnderClientIDForTests(forced);
                    disconnect(*forcing);
                }
            });
        }

        // The same order as after a sign-in in the app: watching starts, and the room follows while the folder
        // may still be being scanned.
        auto watching = coordinator_.startWatching(project);
        syncManager_.startAllAutoSync({project});
        co_await std::move(watching);
        reportHealth();
        co_return exitStopped;
    }

    // Rooms admit only the members of their project: the peer joins the room's project, or makes it (as its owner)
    // when the server has none. A server that cannot be reached now is left to the room, which tries again.
    QCoro::Task<bool> becomeMember()
    {
        QPointer<Peer> self(this);
        const std::shared_ptr<VelkariAPIClient> client = engine_.makeAPIClient(&authManager_);
        QString failure;
        try {
            try {
                co_await client->joinProject(options_.room);
                co_return true;
            } catch (const APIError &error) {
                if (error.status() != 404)
                    throw;
            }
            if (!self || stopping_)
                co_return false;
            log(QStringLiteral("The server has no project %1; making it").arg(options_.room));
            bool madeElsewhere = false;
            try {
                co_await client->createProject(options_.room, options_.room);
                co_return true;
            } catch (const APIError &error) {
                // Another member's first run made it in the meantime: joining it now works.
                if (error.status() != 409)
                    throw;
                madeElsewhere = true;
            }
            if (!self || stopping_)
                co_return false;
            if (madeElsewhere)
                co_await client->joinProject(options_.room);
            co_return true;
        } catch (const APIError &error) {
            failure = error.errorDescription();
        } catch (const NetworkError &error) {
            log(QStringLiteral("Could not reach the server to join the project (%1); the room will try")
                    .arg(error.errorDescription()));
            co_return true;
        } catch (const std::exception &error) {
            failure = describeError(error);
        }
        if (self && !stopping_)
            emitError(QStringLiteral("Could not join the project: ") + failure);
        co_return false;
    }

    // The project of this folder and room, as the command line says: what an earlier run stored for the folder
    // gives way (another room's record of it is dropped, the stored server address replaced).
    Project *recordProject()
    {
        for (Project *other : projectManager_.allProjects()) {
            if (other->folderPath() == options_.folder && other->roomID() != options_.room) {
                log(QStringLiteral("Dropping the record of room %1 for this folder: it now syncs with room %2")
                        .arg(other->roomID(), options_.room));
                engine_.removeProjectLocally(other);
            }
        }
        Project *project =
            projectManager_.joinProjectInFolder(options_.room, options_.room, QUrl::fromLocalFile(options_.folder));
        if (project->serverURL() != options_.server) {
            log(QStringLiteral("Server for room %1: %2 (was %3)")
                    .arg(options_.room, options_.server, project->serverURL()));
            project->setServerURL(options_.server);
            engine_.modelContext()->save();
        }
        return project;
    }

    bool signedInAs(const QString &email) const
    {
        const auto &user = authManager_.currentUser();
        return user && user->username.compare(email, Qt::CaseInsensitive) == 0;
    }

    QCoro::Task<bool> signIn()
    {
        QPointer<Peer> self(this);
        if (authManager_.authState().isAuthenticated())
            co_await authManager_.signOut();
        if (!self || stopping_)
            co_return false;
        PasswordAuthFlowManager flow;
        flow.setEmail(options_.email);
        flow.setPassword(options_.password);
        flow.setFirstName(options_.name);
        bool ok = co_await flow.signIn();
        if (!self || stopping_)
            co_return false;
        std::optional<QString> error = flow.error();
        if (!ok && isMissingAccount(error)) {
            if (options_.signUp) {
                ok = co_await flow.signUpOrSignIn(AuthClient::shared());
                if (!self || stopping_)
                    co_return false;
                error = flow.error();
            } else {
                error = *error + QStringLiteral(" To create the account, run again with --sign-up.");
            }
        }
        authManager_.refreshAuthState();
        if (!ok || !authManager_.authState().isAuthenticated()) {
            emitError(QStringLiteral("Sign-in failed: ") + error.value_or(QStringLiteral("no session")));
            co_return false;
        }
        co_return true;
    }

    void reportHealth()
    {
        if (!project_ || stopping_)
            return;
        const QString health = healthName(syncManager_.health(project_));
        if (health == lastHealth_)
            return;
        lastHealth_ = health;
        emitLine({{QStringLiteral("event"), QStringLiteral("health")}, {QStringLiteral("value"), health}});
        if (health == QLatin1String("upToDate"))
            scheduleInSync();
    }

    // Counting walks the room's whole list, and a large sync turns "upToDate" between every two bursts of updates:
    // the count is made at most once a second, for the state that holds when it is made.
    void scheduleInSync()
    {
        if (inSyncTimer_.isActive() || inSyncSliced_)
            return;
        const qint64 wait = lastInSyncAt_ < 0 ? 0 : lastInSyncAt_ + inSyncInterval - clock_.elapsed();
        if (wait <= 0)
            reportInSync();
        else
            inSyncTimer_.start(int(wait));
    }

    // Counted from the room's list: the folder's own snapshot may not have seen the files just written into it. The
    // sizes are kept per path and only the paths changed since the last report are read again, a slice per turn of
    // the event loop, so that a large room never holds the thread (the report goes out once none is left).
    void reportInSync()
    {
        observeRoom();
        if (!observed_) {
            emitInSync(0, 0);
            return;
        }
        SyncDocument &document = observed_->syncProtocol().document();
        std::size_t read = 0;
        while (!roomChanged_.empty() && read < inSyncSlice) {
            const std::string path = std::move(roomChanged_.front());
            roomChanged_.pop_front();
            ++read;
            qint64 size = -1;
            document.readMapValue("meta", path, [&size](std::string_view json) {
                const std::optional<FileMetadata> metadata = FileMetadata::fromJSON(json);
                size = metadata ? metadata->size : 0;
            });
            const auto known = roomSizes_.find(path);
            if (known != roomSizes_.end()) {
                roomBytes_ -= known->second;
                if (size < 0)
                    roomSizes_.erase(known);
                else
                    known->second = size;
            } else if (size >= 0) {
                roomSizes_.emplace(path, size);
            }
            if (size > 0)
                roomBytes_ += size;
        }
        if (!roomChanged_.empty()) {
            inSyncSliced_ = true;
            QTimer::singleShot(0, this, [this] {
                inSyncSliced_ = false;
                if (!stopping_ && lastHealth_ == QLatin1String("upToDate"))
                    reportInSync();
            });
            return;
        }
        emitInSync(qint64(roomSizes_.size()), roomBytes_);
    }

    void emitInSync(qint64 files, qint64 bytes)
    {
        lastInSyncAt_ = clock_.elapsed();
        emitLine({{QStringLiteral("event"), QStringLiteral("inSync")},
                  {QStringLiteral("files"), files},
                  {QStringLiteral("bytes"), bytes}});
    }

    // Follows the keys the room's list changes, from the first moment the project's connection exists (its
    // document is empty or small then: the one walk of what it already holds costs little).
    void observeRoom()
    {
        SyncService *service = syncManager_.service(projectID_);
        if (service == observed_.data() && service)
            return;
        forgetRoom();
        observed_ = service;
        if (!service)
            return;
        SyncDocument &document = service->syncProtocol().document();
        document.visitMapEntries("meta",
                                 [this](std::string_view path, std::string_view) { roomChanged_.emplace_back(path); });
        // Kept in arrival order, a path changed twice read twice: appending costs the transaction nothing, where a
        // set of 100,000 paths grew by rehashing inside it.
        document.observeMapKeys([this](std::string_view map, const std::set<std::string> &keys) {
            if (map == "meta")
                roomChanged_.insert(roomChanged_.end(), keys.begin(), keys.end());
        });
    }

    void forgetRoom()
    {
        if (observed_)
            observed_->syncProtocol().document().observeMapKeys({});
        observed_.clear();
        roomSizes_.clear();
        roomChanged_.clear();
        roomBytes_ = 0;
    }

    // A new bridge comes with every (re)start of watching; progress is followed on the current one.
    void followBridge()
    {
        FileSyncBridge *bridge = syncManager_.bridge(projectID_);
        if (bridge == followed_)
            return;
        if (followed_)
            disconnect(followed_, nullptr, this, nullptr);
        followed_ = bridge;
        observeRoom();
        if (bridge) {
            connect(bridge, &FileSyncBridge::progressed, this, &Peer::reportProgress, Qt::DirectConnection);
            connect(bridge, &FileSyncBridge::notSyncedFilesChanged, this, &Peer::reportNotSynced);
        }
        reportNotSynced();
    }

    static QString reasonName(NotSyncedFile::Reason reason)
    {
        switch (reason) {
        case NotSyncedFile::Reason::tooLarge:
            return QStringLiteral("tooLarge");
        case NotSyncedFile::Reason::unreadable:
            return QStringLiteral("unreadable");
        case NotSyncedFile::Reason::unsupportedName:
            break;
        }
        return QStringLiteral("unsupportedName");
    }

    // One event per file the room does not get, and one when it no longer is left out.
    void reportNotSynced()
    {
        if (stopping_)
            return;
        std::map<QString, NotSyncedFile> now;
        for (const NotSyncedFile &file : followed_ ? followed_->notSyncedFiles() : NotSyncedFiles())
            now.emplace(file.path, file);
        for (const auto &[path, file] : now) {
            const auto before = reportedNotSynced_.find(path);
            if (before != reportedNotSynced_.end() && before->second.reason == file.reason)
                continue;
            emitLine({{QStringLiteral("event"), QStringLiteral("notSynced")},
                      {QStringLiteral("path"), path},
                      {QStringLiteral("size"), qint64(file.size)},
                      {QStringLiteral("reason"), reasonName(file.reason)}});
        }
        for (const auto &[path, file] : reportedNotSynced_)
            if (!now.contains(path))
                emitLine(
                    {{QStringLiteral("event"), QStringLiteral("notSyncedCleared")}, {QStringLiteral("path"), path}});
        reportedNotSynced_ = std::move(now);
    }

    void reportProgress(const FileSyncBridge::Progress &progress)
    {
        if (stopping_ || !pacer_.shouldShow(progress.filesDone, progress.filesTotal))
            return;
        const bool upload = progress.direction == FileSyncBridge::Progress::Direction::upload;
        emitLine({{QStringLiteral("event"), QStringLiteral("progress")},
                  {QStringLiteral("direction"), upload ? QStringLiteral("upload") : QStringLiteral("download")},
                  {QStringLiteral("files"), qint64(progress.filesDone)},
                  {QStringLiteral("filesTotal"), qint64(progress.filesTotal)},
                  {QStringLiteral("bytes"), qint64(progress.bytesDone)},
                  {QStringLiteral("bytesTotal"), qint64(progress.bytesTotal)}});
    }

    void reportPeers()
    {
        if (!project_ || stopping_)
            return;
        QList<PresencePeer> peers = syncManager_.peers(projectID_);
        std::sort(peers.begin(), peers.end(), [](const PresencePeer &a, const PresencePeer &b) {
            return std::tie(a.displayName, a.clientID) < std::tie(b.displayName, b.clientID);
        });
        QJsonArray list;
        for (const PresencePeer &peer : peers) {
            QJsonObject entry{{QStringLiteral("name"), peer.displayName}, {QStringLiteral("initials"), peer.initials}};
            if (peer.userID)
                entry.insert(QStringLiteral("userId"), *peer.userID);
            list.append(entry);
        }
        if (list == lastPeers_)
            return;
        lastPeers_ = list;
        emitLine({{QStringLiteral("event"), QStringLiteral("peers")}, {QStringLiteral("peers"), list}});
    }

    Options options_;
    Engine engine_;
    ProjectManager &projectManager_ = engine_.projectManager();
    AuthManager &authManager_ = engine_.authManager();
    ProjectFileCoordinator &coordinator_ = engine_.fileCoordinator();
    SyncManager &syncManager_ = engine_.syncManager();
    QPointer<Project> project_;
    QUuid projectID_;
    QPointer<FileSyncBridge> followed_;
    QPointer<SyncService> observed_;
    std::unordered_map<std::string, qint64> roomSizes_;
    std::deque<std::string> roomChanged_;
    qint64 roomBytes_ = 0;
    static constexpr std::size_t inSyncSlice = 1024;
    bool inSyncSliced_ = false;
    QElapsedTimer clock_;
    ProgressPacer pacer_;
    QString lastHealth_;
    static constexpr qint64 inSyncInterval = 1000;
    qint64 lastInSyncAt_ = -1;
    QTimer inSyncTimer_;
    QJsonArray lastPeers_{QJsonValue::Undefined};
    std::map<QString, NotSyncedFile> reportedNotSynced_;
    bool stopping_ = false;
};

int run(int argc, char **argv)
{
    separateEventsFromLogs();
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Velkari"));
    QCoreApplication::setApplicationName(QStringLiteral("Velkari"));

    const CommandLine commandLine = readCommandLine(QCoreApplication::arguments());
    if (!commandLine.output.isEmpty()) {
        const QByteArray text = commandLine.output.toUtf8();
        std::fwrite(text.constData(), 1, size_t(text.size()), eventStream);
        std::fflush(eventStream);
    }
    if (!commandLine.error.isEmpty())
        emitError(commandLine.error);
    if (!commandLine.options)
        return commandLine.exitCode;
    Options options = *commandLine.options;

    if (!QDir().mkpath(options.data)) {
        emitError(QStringLiteral("Cannot create the data folder ") + options.data);
        return exitDataUnusable;
    }
    DataFolderLock lock;
    QString lockError;
    if (const DataFolderLock::Result locked = lock.acquire(options.data, &lockError);
        locked != DataFolderLock::Result::acquired) {
        emitError(lockError);
        return locked == DataFolderLock::Result::inUse ? exitDataInUse : exitDataUnusable;
    }
    if (!isolateUnder(options.data)) {
        emitError(QStringLiteral("Cannot create the data folder's contents in ") + options.data);
        return exitDataUnusable;
    }
    log(QStringLiteral("Data folder: ") + options.data);
    if (options.passwordOnCommandLine)
        log(QStringLiteral("The password on the command line can be read by every user of this machine (ps); "
                           "prefer VELKARI_PASSWORD or --password-stdin."));

    // The flags win over the environment and the stored settings; the engine reads its addresses through AppConfig.
    if (!options.server.isEmpty())
        qputenv("VELKARI_SYNC_SERVER", options.server.toUtf8());
    if (!options.authKey.isEmpty())
        qputenv("VELKARI_AUTH_KEY", options.authKey.toUtf8());
    const AppConfig config = AppConfig::current();
    options.server = config.syncServer;
    options.authKey = config.publishableKey;
    // Given by the environment or a stored setting rather than the command line, they are checked only now.
    for (const QString &problem : {serverProblem(options.server, options.room), authKeyProblem(options.authKey)}) {
        if (!problem.isEmpty()) {
            emitError(problem);
            return exitUsage;
        }
    }

    // The client token goes to a file in this peer's own data folder: a secret store on the session bus would be
    // shared by every peer of the machine.
    auto *clerk = new ClerkClient(&app);
    auto tokenStore = std::make_unique<ClientTokenStore>(
        AuthManager::bundleIdentifier(), QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    tokenStore->setSecretStoreEnabled(false);
    clerk->setTokenStore(std::move(tokenStore));
    AuthClient::setShared(clerk);

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        emitError(QStringLiteral("Cannot create the pipe for signals"));
        return exitSystem;
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    Peer peer(options);
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &peer, [&peer] {
        char buffer[16];
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        peer.stop();
    });

    std::unique_ptr<StallProbe> stallProbe;
    if (qEnvironmentVariableIsSet("VELKARI_STALL_PROBE"))
        stallProbe = std::make_unique<StallProbe>(10.0, qgetenv("VELKARI_STALL_PROBE") == "stacks");

    QTimer::singleShot(0, &peer, [&peer] { peer.run(); });
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    // The same values as the app's (see there): the buffers of one update (file contents, the update, its frames)
    // are reused from the heap, and only larger ones (a whole room) go straight back to the system when freed; no
    // fast bins, so that tables released on worker threads are merged there.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_MXFAST, 0);
    const int rc = run(argc, argv);
    velkari::test::waitForOtherThreads();
    return rc;
}
