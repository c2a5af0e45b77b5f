#include "VelkariApp.h"

#include "InviteAlerts.h"
#include "InviteHandler.h"
#include "LoadingPage.h"
#include "MainWindow.h"

#include <AppConfig.h>
#include <ConsoleOutput.h>
#include <SidebarSelection.h>

#include <FolderPicker.h>
#include <LoginView.h>
#include <MainContentView.h>
#include <MenuBarExtra.h>
#include <MiniPlayerWindowController.h>
#include <OnboardingView.h>
#include <SettingsView.h>

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QMenu>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

namespace velkari {

const char *const VelkariApp::hasCompletedOnboardingKey = "hasCompletedOnboarding";

VelkariApp::VelkariApp(Options options, QObject *parent)
    : QObject(parent), options_(std::move(options)), engine_(options_.authClient)
{
    nextRetryMs_ = options_.firstRetryMs;
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, [this] { loadSession(); });

    // The handler lives here, not in a view: views come and go with the route, the reaction to a sign-in or
    // sign-out must not.
    connect(&engine_.authManager(), &AuthManager::authStateChanged, this, &VelkariApp::handleAuthState);

    folderPicker_ = std::make_unique<FileDialogFolderPicker>();
    engine_.openStore(options_.storePath.isEmpty() ? ModelContainer::defaultStorePath() : options_.storePath);

    window_ = std::make_unique<MainWindow>();
    window_->keepsRunningWhenClosed = [this] {
        if (keepsRunningWhenClosed)
            return keepsRunningWhenClosed();
        return tray_ && QSystemTrayIcon::isSystemTrayAvailable();
    };
    connect(window_.get(), &MainWindow::quitRequested, this, &VelkariApp::quit);
    connect(window_->settingsAction(), &QAction::triggered, this, &VelkariApp::openSettings);
    connect(window_->showWelcomeAction(), &QAction::triggered, this, &VelkariApp::showWelcome);

    invites_ = std::make_unique<InviteHandler>(services(), AppConfig::current().webHost);
    inviteAlerts_ = std::make_unique<InviteAlerts>(invites_.get(), window_.get());
    connect(invites_.get(), &InviteHandler::notice, window_.get(), &MainWindow::setNotice);
    connect(invites_->requestQueue(), &ServerRequestQueue::failed, window_.get(), &MainWindow::setNotice);
    connect(&engine_.syncManager(), &SyncManager::membershipEnded, window_.get(),
            [window = window_.get()](const QUuid &, const QString &message) { window->setNotice(message); });
    connect(this, &VelkariApp::urlsPending, this, &VelkariApp::handlePendingURLs);

    miniPlayer_ = std::make_unique<MiniPlayerWindowController>();
    // Qt picks the kind of tray once, at start: a tray that appears later is not used, one that goes away and
    // comes back gets the icon again.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = std::make_unique<MenuBarExtra>(services());
        connect(tray_.get(), &MenuBarExtra::openRequested, this, &VelkariApp::openMainWindow);
        connect(tray_.get(), &MenuBarExtra::toggleMiniStatusRequested, this, &VelkariApp::toggleMiniStatus);
        connect(tray_.get(), &MenuBarExtra::quitRequested, this, &VelkariApp::quit);
    } else {
        showMiniStatus_ = window_->windowMenu()->addAction(QStringLiteral("Show Mini Status"));
        connect(showMiniStatus_, &QAction::triggered, this, &VelkariApp::toggleMiniStatus);
    }
    if (const auto &error = engine_.storeError()) {
        writeOutputLine(QStringLiteral("⚠️ SQLite failed to load persistent store: ") + *error +
                        QStringLiteral(". Using in-memory fallback."));
        window_->setWarning(QStringLiteral("Your projects could not be loaded: ") + *error +
                            QStringLiteral(". Velkari is using a temporary store; changes made now are lost when it "
                                           "quits. The store on disk was left untouched."));
    }
    showRoute();
}

VelkariApp::~VelkariApp()
{
    // The windows' views hold the services' addresses; they go first.
    inviteAlerts_.reset();
    invites_.reset();
    tray_.reset();
    miniPlayer_.reset();
    delete settingsWindow_;
    window_.reset();
}

Services VelkariApp::services()
{
    Services services = engine_.services();
    services.folderPicker = folderPicker_.get();
    return services;
}

bool VelkariApp::hasCompletedOnboarding() const
{
    return QSettings().value(QLatin1String(hasCompletedOnboardingKey), false).toBool();
}

void VelkariApp::setHasCompletedOnboarding(bool completed)
{
    QSettings settings;
    settings.setValue(QLatin1String(hasCompletedOnboardingKey), completed);
    settings.sync();
}

void VelkariApp::start()
{
    window_->show();
    configureServices();
}

void VelkariApp::configureServices()
{
    if (servicesConfigured_)
        return;
    servicesConfigured_ = true;
    engine_.wire();
    miniPlayer_->followConnections(services());
    SidebarSelectionKey::setFocusedWindowProvider([]() -> QObject * { return QApplication::activeWindow(); });
    loadSession();
}

QCoro::Task<> VelkariApp::loadSession()
{
    const QPointer<VelkariApp> self(this);
    co_await engine_.authManager().configure(AppConfig::current().publishableKey);
    if (!self || self->quitting_)
        co_return;
    if (self->engine_.authManager().isServerUnreachable()) {
        self->serverUnreachable();
        co_return;
    }
    self->nextRetryMs_ = self->options_.firstRetryMs;
    self->markReadyForURLs();
}

void VelkariApp::serverUnreachable()
{
    if (retryTimer_.isActive())
        return;
    const int wait = nextRetryMs_;
    nextRetryMs_ = std::min(nextRetryMs_ * 2, options_.maxRetryMs);
    retryTimer_.start(wait);
    const int seconds = std::max(1, (wait + 500) / 1000);
    loadingPage_->setStatus(QStringLiteral("Cannot reach the server at %1. Trying again in %2 seconds...")
                                .arg(AppConfig::current().restBaseURL())
                                .arg(seconds));
}

void VelkariApp::markReadyForURLs()
{
    if (readyForURLs_)
        return;
    readyForURLs_ = true;
    if (!pendingURLs_.isEmpty())
        emit urlsPending();
}

void VelkariApp::handleAuthState()
{
    const AuthState &state = engine_.authManager().authState();
    switch (state.kind()) {
    case AuthState::Case::authenticated:
        handleAuthenticated(*state.user());
        break;
    case AuthState::Case::unauthenticated:
        handleSignedOut();
        break;
    case AuthState::Case::error:
        // A server that cannot be reached at start says nothing about the stored session: keep it and try again.
        if (route_ == AppRoute::loading && engine_.authManager().isServerUnreachable())
            serverUnreachable();
        else
            handleSignedOut();
        break;
    case AuthState::Case::loading:
        break;
    }
}

void VelkariApp::handleAuthenticated(const VelkariUser &user)
{
    retryTimer_.stop();
    loadingPage_->setStatus({});
    // Somebody else without a sign-out between: the first person's session ends as a sign-out would end it.
    if (const auto current = engine_.projectManager().currentUserId(); current && *current != user.id) {
        endSession();
        discardPage(mainPage_);
    }
    engine_.recordSignIn(user);
    if (hasCompletedOnboarding())
        setRoute(AppRoute::main);
    else if (route_ == AppRoute::loading)
        // A stored session with the first-run flow unfinished: the flow continues where it stands.
        setRoute(AppRoute::signIn);
    engine_.startSignedInWork(user);
}

void VelkariApp::handleSignedOut()
{
    retryTimer_.stop();
    loadingPage_->setStatus({});
    endSession();
    setRoute(AppRoute::signIn);
}

void VelkariApp::endSession()
{
    engine_.endSession();
    // A notice names the projects of the person who is leaving; what their sign-out itself has to say comes after.
    window_->setNotice({});
}

void VelkariApp::routeAfterOnboarding()
{
    if (engine_.authManager().authState().isAuthenticated())
        setRoute(AppRoute::main);
    else
        showRoute();
}

void VelkariApp::setRoute(AppRoute route)
{
    const bool changed = route != route_;
    route_ = route;
    showRoute();
    if (changed)
        emit routeChanged();
}

QWidget *VelkariApp::makeSignInView()
{
    return new LoginView(services());
}

namespace {

// For the start-up benchmark: prints the wall-clock time at which a route's page was first painted.
class FirstPaintReporter : public QObject
{
public:
    FirstPaintReporter(QWidget *page, const char *route) : QObject(page), route_(route)
    {
        page->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            writeOutputLine(QStringLiteral("[Startup] %1 drawn at %2")
                                .arg(QLatin1String(route_))
                                .arg(QDateTime::currentMSecsSinceEpoch()));
        }
        return false;
    }

private:
    const char *route_;
};

void reportFirstPaint(QWidget *page, const char *route)
{
    if (qEnvironmentVariableIsSet("VELKARI_REPORT_FIRST_PAINT"))
        new FirstPaintReporter(page, route);
}

} // namespace

void VelkariApp::showRoute()
{
    QWidget *shown = routePage();
    window_->setPage(shown);
    // What one person typed, selected or left open on a route is never there for whoever comes to it next: a page
    // lives only while it is shown, and a return to its route builds it again from nothing.
    for (QWidget **page : {&signInPage_, &onboardingPage_, &mainPage_})
        if (*page != shown)
            discardPage(*page);
}

QWidget *VelkariApp::routePage()
{
    switch (route_) {
    case AppRoute::loading:
        if (!loadingPage_) {
            loadingPage_ = new LoadingPage;
            reportFirstPaint(loadingPage_, "loading");
        }
        return loadingPage_;
    case AppRoute::signIn:
        if (hasCompletedOnboarding()) {
            if (!signInPage_) {
                // The sign-in view keeps its own width; the window centres it.
                signInPage_ = new QWidget;
                auto *layout = new QVBoxLayout(signInPage_);
                layout->addWidget(makeSignInView(), 0, Qt::AlignCenter);
                reportFirstPaint(signInPage_, "signIn");
            }
            return signInPage_;
        }
        if (!onboardingPage_) {
            onboardingPage_ = new OnboardingView(
                services(), [this] { setHasCompletedOnboarding(true); }, [this] { routeAfterOnboarding(); });
            reportFirstPaint(onboardingPage_, "onboarding");
        }
        return onboardingPage_;
    case AppRoute::main:
        if (!mainPage_) {
            auto *content = new MainContentView(services());
            connect(content, &MainContentView::noticeRequested, window_.get(), &MainWindow::setNotice);
            mainPage_ = content;
            reportFirstPaint(mainPage_, "main");
        }
        return mainPage_;
    }
    return nullptr;
}

void VelkariApp::discardPage(QWidget *&page)
{
    window_->discardPage(std::exchange(page, nullptr));
}

void VelkariApp::openMainWindow()
{
    if (quitting_)
        return;
    if (window_->isMinimized())
        window_->showNormal();
    else
        window_->show();
    window_->raise();
    window_->activateWindow();
}

void VelkariApp::toggleMiniStatus()
{
    miniPlayer_->toggle(services());
}

void VelkariApp::showWelcome()
{
    setHasCompletedOnboarding(false);
    // The flow starts again at its welcome, also when it is on screen now.
    discardPage(onboardingPage_);
    setRoute(AppRoute::signIn);
}

void VelkariApp::openSettings()
{
    if (const auto selection = SidebarSelectionKey::sidebarSelection()) {
        selection->set(SidebarItem::settings());
        window_->raise();
        window_->activateWindow();
        return;
    }
    // No sidebar to select the settings in (the main route is not shown): the settings get a window of their own.
    if (!settingsWindow_) {
        auto *view = new SettingsView(services());
        view->setAttribute(Qt::WA_DeleteOnClose);
        view->resize(560, 680);
        connect(view, &SettingsView::notice, window_.get(), &MainWindow::setNotice);
        settingsWindow_ = view;
    }
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->activateWindow();
}

QCoro::Task<> VelkariApp::signOut()
{
    const QPointer<VelkariApp> self(this);
    try {
        co_await engine_.authManager().signOut();
    } catch (const std::exception &error) {
        const QString text = describeError(error);
        writeOutputLine(QStringLiteral("Sign out error: ") + text);
        if (self)
            self->window_->setNotice(QStringLiteral("Signed out on this computer, but the server could not be "
                                                    "told: ") +
                                     text);
    }
}

void VelkariApp::quit()
{
    if (quitting_)
        return;
    quitting_ = true;
    retryTimer_.stop();
    window_->hide();
    miniPlayer_->hide();
    if (tray_)
        tray_->trayIcon()->hide();
    try {
        engine_.shutdown();
    } catch (const std::exception &error) {
        writeOutputLine(QStringLiteral("Could not save the store: ") + describeError(error));
    }
    // The rooms' leave messages and the sockets' close frames still go out before the loop ends.
    QTimer::singleShot(300, qApp, [] { QCoreApplication::quit(); });
}

void VelkariApp::handleLaunch(const QStringList &arguments)
{
    for (const QString &argument : arguments) {
        // Tolerant: chat programs and browsers hand over links with raw spaces in the name; the invite reader
        // checks everything that matters.
        const QUrl url(argument, QUrl::TolerantMode);
        if (url.isValid() && !url.scheme().isEmpty() && !argument.startsWith(QLatin1Char('-')))
            pendingURLs_.append(url);
    }
    openMainWindow();
    if (readyForURLs_ && !pendingURLs_.isEmpty())
        emit urlsPending();
}

QList<QUrl> VelkariApp::takePendingURLs()
{
    return std::exchange(pendingURLs_, {});
}

void VelkariApp::handlePendingURLs()
{
    for (const QUrl &url : takePendingURLs())
        invites_->handleIncomingURL(url);
}

} // namespace velkari
