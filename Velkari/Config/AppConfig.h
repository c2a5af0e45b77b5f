#pragma once

#include <QString>

namespace velkari {

// Where the app finds its services. Each value comes from an environment variable, else from
// QSettings, else from the built-in default, which points at the local development server so
// that a fresh checkout runs with no account anywhere.
//
//   publishableKey  VELKARI_AUTH_KEY     / "auth/publishableKey"
//   syncServer      VELKARI_SYNC_SERVER  / "server/syncServer"   e.g. "ws://127.0.0.1:8787"
//   webHost         VELKARI_WEB_HOST     / "server/webHost"      e.g. "127.0.0.1:8787"
struct AppConfig {
    QString publishableKey;
    QString syncServer;
    QString webHost;

    static AppConfig current();

    // The sync server address new projects store as their server URL.
    QString defaultServerURL() const { return syncServer; }
    // The REST base URL follows the sync server: wss -> https, ws -> http.
    QString restBaseURL() const;
    // The scheme the web form of invite links uses with webHost: https, or http for loopback.
    QString webBaseURL() const;

    static const char *const defaultPublishableKey;
    static const char *const defaultSyncServer;
    static const char *const defaultWebHost;
};

// True for 127.0.0.0/8, localhost and [::1], with or without a port.
bool isLoopbackHost(const QString &host);

} // namespace velkari
