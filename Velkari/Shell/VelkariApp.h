#pragma once

#include "Engine.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

class QAction;

namespace velkari {

class FolderPicker;
class InviteAlerts;
class InviteHandler;
class LoadingPage;
class MainWindow;
class MenuBarExtra;
class MiniPlayerWindowController;

// Where the main window is: waiting for the stored session, signing in (or the first-run flow), or the content.
enum class AppRoute { loading, signIn, main };

// The application object: owns the engine and the main window, wires the services once, follows the
// authentication state with its route and with what runs for the signed-in user, and ends the run cleanly.
class VelkariApp : public QObject
{
    Q_OBJECT
public:
    static const char *const hasCompletedOnboardingKey;

    struct Options {
        // The on-disk store; the default store path when empty.
        QString storePath;
        // The authentication client; the shared one when null.
        AuthClient *authClient = nullptr;
        // The wait before the first new attempt to reach an unreachable server, doubled after each failure up to
        // the maximum.
        int firstRetryMs = 2000;
        int maxRetryMs = 60000;
    };

    explicit VelkariApp(Options options, QObject *parent = nullptr);
    ~VelkariApp() override;

    Engine &engine() { return engine_; }
    // The engine's services and the folder picker of the windows.
    Services services();
    MainWindow *mainWindow() const { return window_.get(); }
    // The tray icon; absent when the desktop had no tray when the app started.
    MenuBarExtra *menuBarExtra() const { return tray_.get(); }
    MiniPlayerWindowController *miniPlayer() const { return miniPlayer_.get(); }
    // Present only without a tray: the main window's own way to the mini status panel.
    QAction *showMiniStatusAction() const { return showMiniStatus_; }
    // The settings in a window of their own, while one is open.
    QWidget *settingsWindow() const { return settingsWindow_; }
    AppRoute route() const { return route_; }

    bool hasCompletedOnboarding() const;
    void setHasCompletedOnboarding(bool completed);

    // Shows the main window and, the first time, wires the services and loads the stored session.
    void start();
    void configureServices();

    // The reaction to a change of the authentication state.
    void handleAuthState();
    // The first-run flow calls this once it has recorded that it is finished.
    void routeAfterOnboarding();

    // Menu commands.
    void openMainWindow();
    void toggleMiniStatus();
    void showWelcome();
    void openSettings();
    // Stops every room and watcher, saves the store and ends the event loop.
    void quit();
    // Signs out; the session is forgotten on this computer even when the server cannot be told, and the person is
    // told so then.
    QCoro::Task<> signOut();

    // Another launch: its URLs join the queue, and the window comes forward.
    void handleLaunch(const QStringList &arguments);
    // Links that arrived; held until the services are wired and the stored session was loaded.
    bool isReadyForURLs() const { return readyForURLs_; }
    QList<QUrl> takePendingURLs();
    // What the app does with invite links, and the alerts that ask about them.
    InviteHandler *inviteHandler() const { return invites_.get(); }
    InviteAlerts *inviteAlerts() const { return inviteAlerts_.get(); }

    // Says whether the window may close while the app keeps running (a tray icon shows it is still there). When
    // unset: while the tray icon exists and a tray shows it, so a missing tray never leaves the app running unseen.
    std::function<bool()> keepsRunningWhenClosed;

signals:
    void routeChanged();
    // URLs wait in the queue and the app can take them now.
    void urlsPending();

private:
    void setRoute(AppRoute route);
    void showRoute();
    QWidget *routePage();
    void discardPage(QWidget *&page);
    void handleAuthenticated(const VelkariUser &user);
    void handleSignedOut();
    void endSession();
    QCoro::Task<> loadSession();
    void serverUnreachable();
    void markReadyForURLs();
    void handlePendingURLs();
    QWidget *makeSignInView();

    Options options_;
    Engine engine_;
    std::unique_ptr<FolderPicker> folderPicker_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<MiniPlayerWindowController> miniPlayer_;
    std::unique_ptr<MenuBarExtra> tray_;
    std::unique_ptr<InviteHandler> invites_;
    std::unique_ptr<InviteAlerts> inviteAlerts_;
    QAction *showMiniStatus_ = nullptr;
    LoadingPage *loadingPage_ = nullptr;
    // Built when their route is shown, discarded as soon as the window shows another.
    QWidget *signInPage_ = nullptr;
    QWidget *onboardingPage_ = nullptr;
    QWidget *mainPage_ = nullptr;
    QPointer<QWidget> settingsWindow_;
    AppRoute route_ = AppRoute::loading;
    bool servicesConfigured_ = false;
    bool readyForURLs_ = false;
    bool quitting_ = false;
    QList<QUrl> pendingURLs_;
    QTimer retryTimer_;
    int nextRetryMs_ = 0;
};

} // namespace velkari
