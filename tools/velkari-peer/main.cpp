// velkari-peer: the sync engine for one folder and one room, without windows. Tests and benchmarks start several
// of them against one server; each keeps its store, journal, client token, settings and Trash under its own --data
// folder, and reports on stdout one JSON line per change of the room's health or of the peers present.

#include <AppConfig.h>
#include <ClerkClient.h>
#include <ClientTokenStore.h>
#include <Engine.h>
#include <FileSyncBridge.h>
#include <PasswordAuthFlowManager.h>
#include <Presence.h>
#include <Project.h>
#include <ThreadExit.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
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
#include <memory>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

using namespace velkari;

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto ignored = ::write(signalPipe[1], &byte, 1);
}

void emitLine(const QJsonObject &object)
{
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void emitError(const QString &message)
{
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
    }
    return QStringLiteral("unknown");
}

struct Options {
    QString server;
    QString authKey;
    QString email;
    QString password;
    QString name;
    QString folder;
    QString room;
    QString data;
};

// Every place the engine keeps something for the user is derived from these variables, so pointing them into
// --data gives each peer a home of its own, down to its Trash.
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

class Peer : public QObject
{
public:
    explicit Peer(Options options) : options_(std::move(options)) {}

    QCoro::Task<> run()
    {
        const int rc = co_await setUp();
        if (rc != 0)
            QCoreApplication::exit(rc);
    }

    void stop()
    {
        if (stopping_)
            return;
        stopping_ = true;
        try {
            engine_.shutdown();
        } catch (const std::exception &error) {
            emitError(QStringLiteral("Could not save the store: ") + QString::fromUtf8(error.what()));
        }
        emitLine({{QStringLiteral("event"), QStringLiteral("stopped")}});
        // The room's leave message and the socket's close frame still have to go out.
        QTimer::singleShot(300, qApp, [] { QCoreApplication::quit(); });
    }

private:
    QCoro::Task<int> setUp()
    {
        engine_.openStore(ModelContainer::defaultStorePath());
        if (engine_.storeError())
            emitError(QStringLiteral("Store unavailable, working in memory: ") + *engine_.storeError());
        engine_.wire();

        co_await authManager_.configure(options_.authKey);
        if (stopping_)
            co_return 0;
        if (authManager_.authState().kind() == AuthState::Case::error) {
            emitError(authManager_.authState().errorMessage());
            co_return 2;
        }
        if (!authManager_.authState().isAuthenticated() || !signedInAs(options_.email)) {
            if (!co_await signIn())
                co_return 3;
        }
        if (stopping_)
            co_return 0;
        const VelkariUser user = *authManager_.currentUser();
        projectManager_.setCurrentUserId(user.id);

        Project *project = nullptr;
        try {
            project =
                projectManager_.joinProjectInFolder(options_.room, options_.room, QUrl::fromLocalFile(options_.folder));
        } catch (const std::exception &error) {
            emitError(QStringLiteral("Could not set up the project: ") + QString::fromUtf8(error.what()));
            co_return 4;
        }
        project_ = project;
        projectID_ = project->id();

        connect(&syncManager_, &SyncManager::healthChanged, this, [this](const QUuid &id) {
            if (id == projectID_)
                reportHealth();
        });
        connect(&syncManager_, &SyncManager::presencePeersChanged, this, &Peer::reportPeers);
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
        connect(project, &Project::lastSyncedAtChanged, this, [] {
            emitLine({{QStringLiteral("event"), QStringLiteral("synced")}});
        });

        emitLine({{QStringLiteral("event"), QStringLiteral("ready")},
                  {QStringLiteral("userId"), user.id},
                  {QStringLiteral("projectId"), projectID_.toString(QUuid::WithoutBraces)},
                  {QStringLiteral("dataDir"), QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)}});

        // The same order as after a sign-in in the app: watching starts, and the room follows while the folder
        // may still be being scanned.
        auto watching = coordinator_.startWatching(project);
        syncManager_.startAllAutoSync({project});
        co_await std::move(watching);
        reportHealth();
        co_return 0;
    }

    bool signedInAs(const QString &email) const
    {
        const auto &user = authManager_.currentUser();
        return user && user->username.compare(email, Qt::CaseInsensitive) == 0;
    }

    QCoro::Task<bool> signIn()
    {
        if (authManager_.authState().isAuthenticated())
            co_await authManager_.signOut();
        PasswordAuthFlowManager flow;
        flow.setEmail(options_.email);
        flow.setPassword(options_.password);
        flow.setFirstName(options_.name);
        bool ok = co_await flow.signIn();
        if (!ok)
            ok = co_await flow.signUp(AuthClient::shared());
        authManager_.refreshAuthState();
        if (!ok || !authManager_.authState().isAuthenticated()) {
            emitError(QStringLiteral("Sign-in failed: ") + flow.error().value_or(QStringLiteral("no session")));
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
    QString lastHealth_;
    QJsonArray lastPeers_{QJsonValue::Undefined};
    bool stopping_ = false;
};

int run(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Velkari"));
    QCoreApplication::setApplicationName(QStringLiteral("Velkari"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Syncs one folder with one room, without windows."));
    parser.addHelpOption();
    const QCommandLineOption server(QStringLiteral("server"), QStringLiteral("Sync server, e.g. ws://127.0.0.1:8787."),
                                    QStringLiteral("url"));
    const QCommandLineOption authKey(QStringLiteral("auth-key"), QStringLiteral("Publishable key."),
                                     QStringLiteral("key"));
    const QCommandLineOption email(QStringLiteral("email"), QStringLiteral("Account e-mail."), QStringLiteral("email"));
    const QCommandLineOption password(QStringLiteral("password"), QStringLiteral("Account password."),
                                      QStringLiteral("password"));
    const QCommandLineOption name(QStringLiteral("name"), QStringLiteral("First name when the account is created."),
                                  QStringLiteral("name"));
    const QCommandLineOption folder(QStringLiteral("folder"), QStringLiteral("Project folder."), QStringLiteral("dir"));
    const QCommandLineOption room(QStringLiteral("room"), QStringLiteral("Room id."), QStringLiteral("room"));
    const QCommandLineOption data(QStringLiteral("data"),
                                  QStringLiteral("Folder for the store, journal, settings, token and Trash."),
                                  QStringLiteral("dir"));
    parser.addOptions({server, authKey, email, password, name, folder, room, data});
    parser.process(app);

    Options options;
    options.email = parser.value(email);
    options.password = parser.value(password);
    options.name = parser.value(name);
    options.room = parser.value(room);
    options.folder = parser.isSet(folder) ? QFileInfo(parser.value(folder)).absoluteFilePath() : QString();
    options.data = parser.isSet(data) ? QFileInfo(parser.value(data)).absoluteFilePath() : QString();
    if (options.email.isEmpty() || options.password.isEmpty() || options.folder.isEmpty() || options.room.isEmpty()) {
        emitError(QStringLiteral("--email, --password, --folder and --room are required"));
        return 64;
    }
    if (!QFileInfo(options.folder).isDir()) {
        emitError(QStringLiteral("Not a folder: ") + options.folder);
        return 66;
    }
    if (!options.data.isEmpty() && !isolateUnder(options.data)) {
        emitError(QStringLiteral("Cannot create the data folder ") + options.data);
        return 73;
    }
    // The flags win over the environment and the settings; the engine reads its addresses through AppConfig.
    if (parser.isSet(server))
        qputenv("VELKARI_SYNC_SERVER", parser.value(server).toUtf8());
    if (parser.isSet(authKey))
        qputenv("VELKARI_AUTH_KEY", parser.value(authKey).toUtf8());
    const AppConfig config = AppConfig::current();
    options.server = config.syncServer;
    options.authKey = config.publishableKey;

    // The client token goes to a file in this peer's own data folder: a secret store on the session bus would be
    // shared by every peer of the machine.
    auto *clerk = new ClerkClient(&app);
    auto tokenStore = std::make_unique<ClientTokenStore>(
        AuthManager::bundleIdentifier(), QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    tokenStore->setSecretStoreEnabled(false);
    clerk->setTokenStore(std::move(tokenStore));
    AuthClient::setShared(clerk);

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        emitError(QStringLiteral("pipe failed"));
        return 71;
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

    QTimer::singleShot(0, &peer, [&peer] { peer.run(); });
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    // As in the app: large buffers (updates, frames, file contents) go straight back to the system when freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    const int rc = run(argc, argv);
    velkari::test::waitForOtherThreads();
    return rc;
}
