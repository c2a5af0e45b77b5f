#pragma once

#include "ConnectionStatus.h"

#include <document_bridge/SyncDocument.h>
#include <sync_engine/YjsMessageCoding.h>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace velkari {

class SyncProtocol;
class RoomSocket;
class SavedClientIDFile;
class WebSocketDelegate;

// Why the token provider could not give a token. Only `notAuthenticated` stops the room for good: any other
// failure (the network dropped while the token was refreshed) is retried with the reconnect back-off.
struct AuthTokenFailure {
    bool notAuthenticated = false;
    QString message;
};
using AuthTokenResult = std::variant<QString, AuthTokenFailure>;
using AuthTokenProvider = std::function<QCoro::Task<AuthTokenResult>()>;

// The client of one sync room: the room's WebSocket, its shared document (through the sync protocol), the
// connection state with reconnect back-off, the keep-alive ping and the local user's awareness state.
// Main thread only.
class SyncService final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(velkari::ConnectionStatus connectionStatus READ connectionStatus NOTIFY connectionStatusChanged)
    Q_PROPERTY(QString serverURL READ serverURL WRITE setServerURL NOTIFY serverURLChanged)
    Q_PROPERTY(QString roomName READ roomName CONSTANT)
    Q_PROPERTY(quint32 clientID READ clientID CONSTANT)
    Q_PROPERTY(quint32 awarenessClock READ awarenessClock NOTIFY awarenessClockChanged)
    Q_PROPERTY(bool isApplyingRemote READ isApplyingRemote WRITE setIsApplyingRemote NOTIFY isApplyingRemoteChanged)
    Q_PROPERTY(qint64 reconnectAttempts READ reconnectAttempts NOTIFY reconnectAttemptsChanged)

public:
    static constexpr int maxReconnectAttempts = 5;
    static constexpr double baseReconnectDelay = 2.0;
    static constexpr double stableConnectionThreshold = 5.0;
    static constexpr double pingInterval = 25.0;
    static constexpr double awarenessHeartbeatInterval = 15.0;
    static constexpr double handshakeTimeout = 60.0;
    // After giving up, the room is tried again about this often (with a quarter of it as jitter either way, so
    // that many clients cut off together do not come back together), and at once when the network returns.
    static constexpr double retryAfterGivingUpInterval = 60.0;
    // Rooms of any size travel in pieces of a few MiB (one file of up to 24 MiB, as base64, in one of its own);
    // both sides of a room accept messages up to this.
    static constexpr qint64 defaultMaxMessageSize = qint64(64) * 1024 * 1024;
    // How the server ends the connection of someone who is no longer a member of the room's project: this close
    // code on an open connection, this HTTP status on an upgrade. Either stops the room for good.
    static constexpr int membershipEndedCloseCode = 4403;
    static constexpr int notAMemberStatus = 403;

    // Knobs for tests: the back-off, retry-after-giving-up, stable, ping and heartbeat periods are multiplied by
    // timeScale (log lines keep the nominal values); the handshake deadline and the receive limit can be lowered on
    // their own.
    struct Tuning {
        double timeScale = 1.0;
        double handshakeTimeout = SyncService::handshakeTimeout;
        qint64 maxMessageSize = defaultMaxMessageSize;
        // A sender that checks canSendMore() before each message holds at most this much (plus one message) in
        // the socket's buffer, rather than as much as it outruns the server by.
        qint64 maxUnsentBytes = qint64(16) * 1024 * 1024;
        // Received messages waiting to be applied hold at most this much (plus one message) before the socket stops
        // reading and the server waits.
        qint64 maxUnreadBytes = qint64(16) * 1024 * 1024;
        // The size of the pieces the answer to the server's sync step 1 goes in.
        size_t pieceBytes = SyncDocument::defaultPieceBytes;
    };

    SyncService(const QString &roomName, const QString &serverURL, QObject *parent = nullptr);
    SyncService(const QString &roomName, const QString &serverURL, Tuning tuning, QObject *parent = nullptr);
    ~SyncService() override;

    // The room URL: the server's ws:// or wss:// URL, "/parties/sync-room/" and the room id. Empty when the room
    // id is not [A-Za-z0-9_-]{1,128}, the server URL does not parse or carries a query, fragment or user info, or
    // the scheme is ws:// to anything but a loopback address (the bearer token must not travel in clear text).
    static std::optional<QUrl> roomURL(const QString &serverURL, const QString &roomName);
    static bool isValidRoomName(const QString &roomName);

    ConnectionStatus connectionStatus() const { return connectionStatus_; }
    // The server refused what this side sent (closed with 1007 or 1008): the text to show, with the server's reason.
    // It holds from the refusal until a connection on which everything sent is acknowledged, across the reconnects
    // in between (whose status alone would say connecting and connected while nothing is stored), and ends with
    // disconnect.
    std::optional<QString> refusal() const { return refusal_; }
    // What to show of the room's connection: the refusal while there is one, else the connection status.
    ConnectionStatus shownStatus() const;
    QString serverURL() const { return serverURL_; }
    void setServerURL(const QString &url);
    QString roomName() const { return roomName_; }
    // The id of this session's presence (awareness) states; the document writes under an id of its own.
    quint32 clientID() const { return clientID_; }
    // Keeps the document's client id in `file` across sessions: before connect. The session's document takes up the
    // saved id only where that is safe (see ClientIDDecision), decided when the room's answer to its first step 1 has
    // been applied, before anything of this side's can go out; otherwise it draws a fresh one. The file says the id is
    // in use until disconnect saves how far the session wrote with it. Without a file every session writes under a
    // new id.
    void keepClientIDIn(const std::filesystem::path &file);
    // Tests only, before connect: the session writes under `id` whatever the saved one says, as the copy of a cloned
    // disk would.
    void writeUnderClientIDForTests(quint64 id) { forcedClientID_ = id; }
    // The server refuses what this session writes: another copy writes with its client id (close reason
    // "Client id N is written by another copy"). The reason's id as said when it names one.
    static std::optional<quint64> clientIDWrittenByAnotherCopy(std::optional<int> code, const QString &reason);
    SyncProtocol &syncProtocol() { return *syncProtocol_; }
    SyncDocument &document();
    quint32 awarenessClock() const { return awarenessClock_; }
    std::optional<QString> currentAwarenessJSON() const { return currentAwarenessJSON_; }
    bool isApplyingRemote() const { return isApplyingRemote_; }
    // True once the current connection delivered the room's sync step 2; false again when it ends.
    bool hasReceivedSyncStep2() const { return hasReceivedSyncStep2_; }
    void setIsApplyingRemote(bool value);
    qint64 reconnectAttempts() const { return reconnectAttempts_; }

    // Whether frames handed to the current socket are still waiting in its buffer: a large upload has been "sent"
    // only once they have left.
    bool hasUnsentFrames() const { return hasUnsentFrames_; }
    // Whether the current socket holds at most Tuning::maxUnsentBytes not yet sent; true without a socket (what is
    // sent then is dropped). A long pass sends while this holds and otherwise awaits sendBufferDrained: sending
    // never waits.
    bool canSendMore() const;
    // Whether a change of this side's may go now: canSendMore() holds and the answer to the server's step 1 is out.
    // A change sent before that waits in the protocol behind the answer (SyncProtocol::sendLocalUpdate), so that it
    // never reaches the room ahead of what it builds on; a long upload asks this instead of piling its changes up
    // there. A sender told no goes on at sendBufferDrained or catchUpSent.
    bool canSendLocalChanges() const;
    // Whether a sender heard "no" from canSendMore() and has not heard sendBufferDrained since.
    bool isWaitingForDrain() const { return sendBufferFull_; }
    // Whether sync steps 2 and updates sent on the current connection still wait for the server's acknowledgement
    // (an empty update, one per message, in order, once the message is stored): until then what they carry may
    // not have reached the server's disk. False on a new connection, whose catch-up sends again what the room
    // lacks.
    bool hasUnacknowledgedUpdates() const { return unacknowledgedUpdates_ > 0; }
    qint64 unacknowledgedUpdates() const { return unacknowledgedUpdates_; }

    // The current connection's socket and delegate, empty between connections.
    RoomSocket *webSocket() const { return webSocket_; }
    WebSocketDelegate *wsDelegate() const { return wsDelegate_; }
    bool isPingTimerActive() const { return pingTimer_.isActive(); }
    bool isAwarenessTimerActive() const { return awarenessTimer_.isActive(); }
    bool isStableConnectionTimerActive() const { return stableConnectionTimer_.isActive(); }
    bool isReconnectScheduled() const { return reconnectTimer_.isActive(); }
    bool isRetryAfterGivingUpScheduled() const { return retryAfterGivingUpTimer_.isActive(); }

    AuthTokenProvider authTokenProvider;
    std::function<void()> onRemoteDocumentUpdated;
    std::function<void(const std::vector<AwarenessEntry> &)> onAwarenessUpdated;
    std::function<void()> onConnected;

    void connect();
    void disconnect();
    // The network became reachable again: a room that gave up, or is waiting out a back-off delay, is tried at
    // once. Called by the system's reachability report where one is available.
    void handleNetworkReachable();

    // Sends one binary frame on the current socket; dropped when there is no open socket.
    void sendMessage(const Data &bytes);
    // The state text is {"user":<userJSON>} with ,"lastEditAt":<whole seconds> before the brace when an edit
    // time is given. The user JSON is inserted as given.
    void setLocalAwareness(const QString &userJSON, std::optional<double> editTime = std::nullopt);
    void clearLocalAwareness();

    static QString awarenessStateText(const QString &userJSON, std::optional<double> editTime);

signals:
    void connectionStatusChanged(const velkari::ConnectionStatus &status);
    void serverURLChanged();
    void awarenessClockChanged();
    void currentAwarenessJSONChanged();
    void isApplyingRemoteChanged();
    void reconnectAttemptsChanged();
    void webSocketChanged();
    // The current connection's first sync step 2 has been applied (after its onRemoteDocumentUpdated).
    void syncStep2Received();
    void hasUnsentFramesChanged();
    // The socket's unsent bytes fell to a quarter of Tuning::maxUnsentBytes or less after having been above it,
    // or the socket went away: a sender waiting for canSendMore() goes on.
    void sendBufferDrained();
    // The answer to the server's step 1 has been handed to the socket.
    void catchUpSent();
    void hasUnacknowledgedUpdatesChanged();
    // The server no longer admits the signed-in user to the room (removed from its project); the status is now an
    // error and nothing is tried again.
    void membershipEnded();
    // The server closed the connection refusing what this side sent; `message` is refusal()'s text. Once per
    // refused connection.
    void changesRefused(const QString &message);
    void refusalChanged();
    // The server refused what this session wrote because another copy writes with the same client id: what the
    // document holds of the id differs from the room's, so this document can never be sent again. The saved record
    // offers the id to no session any more; the owner starts the project afresh under a new id (and releases this
    // client: not from the handler). After changesRefused.
    void clientIDRefused(quint64 clientID);

private:
    // One frame received on the socket of some generation.
    struct ReceiveResult {
        enum class Kind { binary, text } kind;
        QByteArray binary;
        QString text;
    };

    void openWebSocket(const QUrl &url, const std::optional<QString> &token);
    void handleOpened(quint64 generation);
    void handleClosed(std::optional<int> code, std::optional<QString> reason);
    void handleClosedFrom(quint64 generation, std::optional<int> code, std::optional<QString> reason);
    void handleTransportError(quint64 generation, const QString &error);
    void handleMembershipEnded();
    void handleReceiveResult(quint64 generation, const ReceiveResult &result);
    void handleSendFailure(quint64 generation, qint64 size, const QString &error);
    void scheduleReconnect();
    void scheduleRetryAfterGivingUp();
    void watchNetworkReachability();
    void startStableConnectionTimer();
    void handleConnectionStable();
    void startPingTimer();
    void sendPing();
    void startAwarenessHeartbeat();
    void resendAwareness();
    void sendSyncStep1();
    void advanceAwarenessClock();
    // Encodes one awareness message with the current clock and hands it to the protocol's sender.
    void sendAwarenessState(const QString &stateText);
    void cancelSocket();
    void updateUnsentFrames();
    // What belongs to one connection ends with it: its catch-up and its unacknowledged count.
    void endConnectionState();
    void handleAcknowledgement();
    void setUnacknowledgedUpdates(qint64 value);
    qint64 unsentBytes() const;
    bool isCurrentSocket(quint64 generation, const char *event) const;
    void handleToken(quint64 attempt, const QUrl &url, const AuthTokenResult &result);
    static QCoro::Task<> fetchToken(QPointer<SyncService> self, AuthTokenProvider provider, quint64 attempt, QUrl url);

    void setConnectionStatus(const ConnectionStatus &status);
    void setRefusal(const std::optional<QString> &refusal);
    // Takes up the saved client id or draws a fresh one (see keepClientIDIn), and marks it in use.
    void decideClientID();
    // Saves the document's client id and how far this session wrote with it, as in use or not.
    void saveClientID(bool inUse);
    // The server refused the document's id as written by another copy (see clientIDRefused).
    void handleClientIDRefused(quint64 id);
    quint32 freshClientID() const;
    void setReconnectAttempts(qint64 value);
    void setAwarenessClock(quint32 value);
    void setCurrentAwarenessJSON(const std::optional<QString> &value);
    // Runs work on the main thread after the current handling has returned, unless this client is gone.
    void post(std::function<void()> work);
    // The same for what the socket reports (opened, closed, failed, a message), in the order it happened; a turn
    // handles as many as fit in its time.
    void postSocketEvent(std::function<void()> event);
    void handleSocketEvents();
    int scaledMs(double seconds) const;
    QString prefix() const;

    ConnectionStatus connectionStatus_;
    QString serverURL_;
    const QString roomName_;
    const Tuning tuning_;
    const quint32 clientID_;
    std::unique_ptr<SyncProtocol> syncProtocol_;
    RoomSocket *webSocket_ = nullptr;
    WebSocketDelegate *wsDelegate_ = nullptr;
    QTimer pingTimer_;
    QTimer awarenessTimer_;
    QTimer stableConnectionTimer_;
    QTimer reconnectTimer_;
    QTimer retryAfterGivingUpTimer_;
    QTimer handshakeTimer_;
    quint32 awarenessClock_ = 0;
    std::optional<QString> currentAwarenessJSON_;
    bool isApplyingRemote_ = false;
    bool hasReceivedSyncStep2_ = false;
    bool watchingNetwork_ = false;
    bool hasUnsentFrames_ = false;
    // Set when a send left more than Tuning::maxUnsentBytes in the socket, or canSendMore() said no; cleared with
    // sendBufferDrained.
    mutable bool sendBufferFull_ = false;
    qint64 unacknowledgedUpdates_ = 0;
    qint64 reconnectAttempts_ = 0;
    // Why the server closed the last connection, when it refused what this client sent.
    std::optional<QString> refusal_;
    std::unique_ptr<SavedClientIDFile> clientIDFile_;
    // undecided until the first answer to a step 1; inUse while the file says so; stopped once disconnect saved it;
    // refused once the server said another copy writes with it (and then never saved again).
    enum class ClientIDKeeping { undecided, inUse, stopped, refused } clientIDKeeping_ = ClientIDKeeping::undecided;
    std::optional<quint64> forcedClientID_;
    // Each socket's events carry the generation it was opened with; events of a replaced socket are dropped.
    quint64 socketGeneration_ = 0;
    std::deque<std::function<void()>> socketEvents_;
    bool socketEventsScheduled_ = false;
    // Each connect (and each disconnect) starts a new attempt; a token that answers an older attempt opens nothing.
    quint64 connectAttempt_ = 0;
};

} // namespace velkari
