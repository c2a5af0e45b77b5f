#include "SyncService.h"

#include "Graphemes.h"
#include "RoomSocket.h"
#include "SavedClientID.h"
#include "SyncLog.h"
#include "WebSocketDelegate.h"

#include <AppConfig.h>
#include <document_bridge/SyncDocument.h>
#include <sync_engine/SyncProtocol.h>

#include <QElapsedTimer>
#include <QNetworkInformation>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace velkari {

namespace {

QString closeCodeText(std::optional<int> code)
{
    return code ? QStringLiteral("code=%1").arg(*code) : QStringLiteral("no close code");
}

// The server closes with these when it refuses what this client sent (data it cannot read, a limit passed): nothing
// of it was stored, and the same data would be refused again.
bool isRefusal(std::optional<int> code)
{
    return code && (*code == 1007 || *code == 1008);
}

bool isHeaderSafe(const QString &token)
{
    for (const QChar c : token)
        if (c.unicode() < 0x21 || c.unicode() > 0x7E)
            return false;
    return true;
}

QString bearerHeader(const QString &token)
{
    return QStringLiteral("Bearer ") + token;
}

} // namespace

SyncService::SyncService(const QString &roomName, const QString &serverURL, QObject *parent)
    : SyncService(roomName, serverURL, Tuning{}, parent)
{
}

SyncService::SyncService(const QString &roomName, const QString &serverURL, Tuning tuning, QObject *parent)
    : QObject(parent), serverURL_(serverURL), roomName_(roomName), tuning_(tuning),
      // 0 and 2^32 - 1 are never drawn: bounded() excludes its upper bound.
      clientID_(QRandomGenerator::system()->bounded(quint32(1), quint32(4294967295u))),
      syncProtocol_(std::make_unique<SyncProtocol>(std::make_unique<SyncDocument>(), tuning.pieceBytes))
{
    // The protocol replies from inside handleMessage; the replies go straight to the socket, while the reports
    // to the owner wait until the message has been handled completely.
    QPointer<SyncService> self(this);
    syncProtocol_->onSendMessage = [self](const Data &bytes) {
        if (self)
            self->sendMessage(bytes);
    };
    syncProtocol_->onDocumentUpdated = [self] {
        if (!self)
            return;
        self->post([self] {
            if (self && self->onRemoteDocumentUpdated)
                self->onRemoteDocumentUpdated();
        });
    };
    // The catch-up goes on as the socket drains, never further ahead of the server than the send buffer's limit.
    syncProtocol_->canSendMore = [self] {
        return self && self->webSocket_ && self->webSocket_->state() == QAbstractSocket::ConnectedState &&
               self->canSendMore();
    };
    QObject::connect(this, &SyncService::sendBufferDrained, this, [this] { syncProtocol_->continueCatchUp(); });
    syncProtocol_->onCatchUpSent = [self] {
        if (!self)
            return;
        self->post([self] {
            if (self)
                emit self->catchUpSent();
        });
    };
    syncProtocol_->onAwarenessReceived = [self](const std::vector<AwarenessEntry> &entries) {
        if (!self)
            return;
        self->post([self, entries] {
            if (self && self->onAwarenessUpdated)
                self->onAwarenessUpdated(entries);
        });
    };

    pingTimer_.setInterval(scaledMs(pingInterval));
    QObject::connect(&pingTimer_, &QTimer::timeout, this, &SyncService::sendPing);
    awarenessTimer_.setInterval(scaledMs(awarenessHeartbeatInterval));
    QObject::connect(&awarenessTimer_, &QTimer::timeout, this, [this] { post([this] { resendAwareness(); }); });
    stableConnectionTimer_.setSingleShot(true);
    stableConnectionTimer_.setInterval(scaledMs(stableConnectionThreshold));
    QObject::connect(&stableConnectionTimer_, &QTimer::timeout, this,
                     [this] { post([this] { handleConnectionStable(); }); });
    reconnectTimer_.setSingleShot(true);
    QObject::connect(&reconnectTimer_, &QTimer::timeout, this, &SyncService::connect);
    retryAfterGivingUpTimer_.setSingleShot(true);
    QObject::connect(&retryAfterGivingUpTimer_, &QTimer::timeout, this, &SyncService::connect);
    handshakeTimer_.setSingleShot(true);
    handshakeTimer_.setInterval(int(std::clamp(tuning_.handshakeTimeout * 1000.0, 1.0, 1e9)));
}

SyncService::~SyncService()
{
    // The owner normally disconnects first; a client destroyed while live must not leave callbacks behind.
    reconnectTimer_.stop();
    retryAfterGivingUpTimer_.stop();
    handshakeTimer_.stop();
    if (webSocket_) {
        if (wsDelegate_)
            wsDelegate_->detach();
        QObject::disconnect(webSocket_, nullptr, this, nullptr);
        webSocket_->abort();
    }
    syncProtocol_->onSendMessage = nullptr;
    syncProtocol_->canSendMore = nullptr;
    syncProtocol_->onDocumentUpdated = nullptr;
    syncProtocol_->onAwarenessReceived = nullptr;
}

SyncDocument &SyncService::document()
{
    return syncProtocol_->document();
}

bool SyncService::isValidRoomName(const QString &roomName)
{
    // Anchored as a whole: a plain "$" would also match before a trailing line break.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{1,128}")));
    return pattern.match(roomName).hasMatch();
}

std::optional<QUrl> SyncService::roomURL(const QString &serverURL, const QString &roomName)
{
    if (!isValidRoomName(roomName))
        return std::nullopt;
    QUrl url(serverURL.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("ws")) {
        if (!isLoopbackHost(url.host()))
            return std::nullopt;
    } else if (scheme != QLatin1String("wss")) {
        return std::nullopt;
    }
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    // The room id is plain [A-Za-z0-9_-], so as one path segment it cannot reach another path or the query.
    url.setPath(path + QStringLiteral("/parties/sync-room/") + roomName, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

void SyncService::setServerURL(const QString &url)
{
    if (serverURL_ == url)
        return;
    serverURL_ = url;
    emit serverURLChanged();
}

ConnectionStatus SyncService::shownStatus() const
{
    return refusal_ ? ConnectionStatus::error(*refusal_) : connectionStatus_;
}

void SyncService::setRefusal(const std::optional<QString> &refusal)
{
    if (refusal_ == refusal)
        return;
    refusal_ = refusal;
    emit refusalChanged();
}

void SyncService::keepClientIDIn(const std::filesystem::path &file)
{
    clientIDFile_ = std::make_unique<SavedClientIDFile>(file);
}

quint32 SyncService::freshClientID() const
{
    // 32 bits, as yjs draws them; never one the room already holds, which would make two writers of it.
    for (;;) {
        const quint32 id = QRandomGenerator::system()->bounded(quint32(1), quint32(4294967295u));
        if (syncProtocol_->document().nextClock(id) == 0 && !syncProtocol_->document().hasPendingFrom(id))
            return id;
    }
}

std::optional<quint64> SyncService::clientIDWrittenByAnotherCopy(std::optional<int> code, const QString &reason)
{
    static const QRegularExpression said(QStringLiteral("^Client id (\\d{1,16}) is written by another copy$"));
    if (code != 1008)
        return std::nullopt;
    const QRegularExpressionMatch match = said.match(reason);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toULongLong();
}

void SyncService::decideClientID()
{
    clientIDKeeping_ = ClientIDKeeping::inUse;
    SyncDocument &document = syncProtocol_->document();
    if (forcedClientID_ && document.setClientID(*forcedClientID_)) {
        qCWarning(lcClientID, "%s Client id %llu forced for a test", qUtf8Printable(prefix()),
                  static_cast<unsigned long long>(*forcedClientID_));
        if (clientIDFile_)
            clientIDFile_->write(*forcedClientID_, document.nextClock(*forcedClientID_), true, nullptr);
        return;
    }
    if (!clientIDFile_)
        return;
    ClientIDDecision::Inputs inputs;
    inputs.file = clientIDFile_->read();
    if (inputs.file.saved) {
        inputs.roomNextClock = document.nextClock(inputs.file.saved->clientID);
        inputs.roomWaits = document.hasPendingFrom(inputs.file.saved->clientID);
    }
    inputs.documentWrote = document.hasWrittenLocally();
    ClientIDDecision::Decision decision = ClientIDDecision::decide(inputs);
    // Only a write that raced the decision (a caller of document() on another thread) can make this fail.
    if (decision.takeUp && !document.setClientID(inputs.file.saved->clientID))
        decision = {false, ClientIDDecision::Reason::documentWrote};
    QString why = ClientIDDecision::describe(decision, inputs);
    QString error;
    if (decision.takeUp) {
        // In use from now until a clean stop: a session that ends otherwise leaves unknown what it sent.
        if (clientIDFile_->write(document.clientID(), document.nextClock(document.clientID()), true, &error)) {
            qCInfo(lcClientID, "%s Client id %llu taken up again: %s", qUtf8Printable(prefix()),
                   static_cast<unsigned long long>(document.clientID()), qUtf8Printable(why));
            return;
        }
        // Unmarked, a crash of this session would leave the id looking free to take up, with what it sent unknown.
        why = QStringLiteral("%1 could not be marked in use (%2)").arg(document.clientID()).arg(error);
    }
    // Nothing written yet: the id the document was made with is replaced by one drawn against the room's. Otherwise
    // it already wrote (a caller of document()) and stays.
    if (!document.hasWrittenLocally())
        document.setClientID(freshClientID());
    const quint64 id = document.clientID();
    qCInfo(lcClientID, "%s New client id %llu: %s", qUtf8Printable(prefix()), static_cast<unsigned long long>(id),
           qUtf8Printable(why));
    if (!clientIDFile_->write(id, document.nextClock(id), true, &error))
        qCWarning(lcClientID, "%s Client id %llu could not be saved: %s", qUtf8Printable(prefix()),
                  static_cast<unsigned long long>(id), qUtf8Printable(error));
}

void SyncService::handleClientIDRefused(quint64 id)
{
    // What this session sent again would be refused again, and a clean stop must not offer the id to the next one.
    clientIDKeeping_ = ClientIDKeeping::refused;
    qCWarning(lcClientID, "%s Client id %llu is written by another copy: this copy starts afresh under a new one",
              qUtf8Printable(prefix()), static_cast<unsigned long long>(id));
    QString error;
    // Should this fail, the record still says the id is in use (as since this session took it), which no session
    // takes up either.
    if (clientIDFile_ && !clientIDFile_->markRefused(id, &error))
        qCWarning(lcClientID, "%s Client id %llu could not be marked refused: %s", qUtf8Printable(prefix()),
                  static_cast<unsigned long long>(id), qUtf8Printable(error));
    // Without an owner that starts the project afresh, this client is tried again with the growing pauses, and
    // refused again.
    emit clientIDRefused(id);
}

void SyncService::saveClientID(bool inUse)
{
    if (!clientIDFile_)
        return;
    SyncDocument &document = syncProtocol_->document();
    const quint64 id = document.clientID();
    // All this session wrote, sent or not: a room holding less of it later has lost some (see ClientIDDecision).
    const quint64 nextClock = document.nextClock(id);
    QString error;
    if (!clientIDFile_->write(id, nextClock, inUse, &error)) {
        qCWarning(lcClientID, "%s Client id %llu could not be saved: %s", qUtf8Printable(prefix()),
                  static_cast<unsigned long long>(id), qUtf8Printable(error));
        return;
    }
    qCDebug(lcClientID, "%s Client id %llu saved %s (next clock %llu)", qUtf8Printable(prefix()),
            static_cast<unsigned long long>(id), inUse ? "in use" : "after a clean stop",
            static_cast<unsigned long long>(nextClock));
}

void SyncService::setIsApplyingRemote(bool value)
{
    if (isApplyingRemote_ == value)
        return;
    isApplyingRemote_ = value;
    emit isApplyingRemoteChanged();
}

void SyncService::setConnectionStatus(const ConnectionStatus &status)
{
    if (connectionStatus_ == status)
        return;
    connectionStatus_ = status;
    if (!status.isConnected())
        hasReceivedSyncStep2_ = false;
    emit connectionStatusChanged(status);
}

void SyncService::setReconnectAttempts(qint64 value)
{
    if (reconnectAttempts_ == value)
        return;
    reconnectAttempts_ = value;
    emit reconnectAttemptsChanged();
}

void SyncService::setAwarenessClock(quint32 value)
{
    if (awarenessClock_ == value)
        return;
    awarenessClock_ = value;
    emit awarenessClockChanged();
}

void SyncService::setCurrentAwarenessJSON(const std::optional<QString> &value)
{
    if (currentAwarenessJSON_ == value)
        return;
    currentAwarenessJSON_ = value;
    emit currentAwarenessJSONChanged();
}

void SyncService::post(std::function<void()> work)
{
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void SyncService::postSocketEvent(std::function<void()> event)
{
    socketEvents_.push_back(std::move(event));
    if (std::exchange(socketEventsScheduled_, true))
        return;
    post([this] { handleSocketEvents(); });
}

void SyncService::handleSocketEvents()
{
    socketEventsScheduled_ = false;
    // In arrival order, as many per turn as fit in a few milliseconds (at least one): the socket's thread can hand
    // over a burst of large updates, and applying them all in one turn would hold the window's thread that long.
    constexpr qint64 budgetNs = 8'000'000;
    QElapsedTimer clock;
    clock.start();
    QPointer<SyncService> self(this);
    while (!socketEvents_.empty()) {
        const std::function<void()> event = std::move(socketEvents_.front());
        socketEvents_.pop_front();
        event();
        if (!self)
            return;
        if (!socketEvents_.empty() && clock.nsecsElapsed() >= budgetNs) {
            socketEventsScheduled_ = true;
            post([this] { handleSocketEvents(); });
            return;
        }
    }
}

int SyncService::scaledMs(double seconds) const
{
    const double ms = seconds * 1000.0 * tuning_.timeScale;
    return int(std::clamp(std::round(ms), 1.0, double(std::numeric_limits<int>::max())));
}

QString SyncService::prefix() const
{
    // A valid room id has at most 128 characters; a hostile one from a link must not flood the log.
    return QLatin1Char('[') + logSafe(roomName_.left(128)) + QLatin1Char(']');
}

// ---- connection ----------------------------------------------------------------------------------------------

void SyncService::connect()
{
    if (connectionStatus_.kind == ConnectionStatus::Kind::connecting ||
        connectionStatus_.kind == ConnectionStatus::Kind::connected) {
        qCDebug(lcSync, "%s connect() skipped — already %s", qUtf8Printable(prefix()),
                qUtf8Printable(connectionStatus_.logText()));
        return;
    }
    reconnectTimer_.stop();
    retryAfterGivingUpTimer_.stop();
    // After giving up, the failed attempt's socket is still here; it must not linger beside the new one.
    cancelSocket();
    // Started again after a clean stop: the id goes on being written with, so the file says so again first.
    if (clientIDKeeping_ == ClientIDKeeping::stopped) {
        clientIDKeeping_ = ClientIDKeeping::inUse;
        saveClientID(true);
    }
    // Reports of an earlier socket may still be queued; while the token is awaited they would otherwise pass for
    // reports of this attempt and end it.
    ++socketGeneration_;
    const quint64 attempt = ++connectAttempt_;
    setConnectionStatus(ConnectionStatus::connecting());

    const std::optional<QUrl> url = roomURL(serverURL_, roomName_);
    if (!url) {
        setConnectionStatus(ConnectionStatus::error(QStringLiteral("Invalid URL")));
        // A user name and password in the address (refused above) stay out of the log.
        static const QRegularExpression userInfo(QStringLiteral("^([^:/?#]*://)[^/?#]*@"));
        QString shown = serverURL_.trimmed();
        shown.replace(userInfo, QStringLiteral("\\1"));
        qCCritical(lcSync, "%s Invalid URL: %s", qUtf8Printable(prefix()),
                   qUtf8Printable(logSafe((shown + QStringLiteral("/parties/sync-room/") + roomName_).left(400))));
        return;
    }
    const QString urlText = url->toString(QUrl::FullyEncoded);
    qCInfo(lcSync, "%s Connecting to %s (attempt %ld/%ld)", qUtf8Printable(prefix()), qUtf8Printable(urlText),
           long(reconnectAttempts_ + 1), long(maxReconnectAttempts));

    if (!authTokenProvider) {
        qCCritical(lcSync, "%s No auth token provider — connecting without auth", qUtf8Printable(prefix()));
        openWebSocket(*url, std::nullopt);
        return;
    }
    fetchToken(QPointer<SyncService>(this), authTokenProvider, attempt, *url);
}

QCoro::Task<> SyncService::fetchToken(QPointer<SyncService> self, AuthTokenProvider provider, quint64 attempt, QUrl url)
{
    AuthTokenResult result;
    try {
        result = co_await provider();
    } catch (const std::exception &e) {
        result = AuthTokenFailure{false, QString::fromUtf8(e.what())};
    } catch (...) {
        result = AuthTokenFailure{false, QStringLiteral("unknown error")};
    }
    if (self)
        self->handleToken(attempt, url, result);
}

void SyncService::handleToken(quint64 attempt, const QUrl &url, const AuthTokenResult &result)
{
    // disconnect (or a newer connect) ended this attempt while the provider was busy: nothing may open now.
    if (attempt != connectAttempt_ || connectionStatus_.kind != ConnectionStatus::Kind::connecting) {
        qCDebug(lcSync, "%s Auth token answer ignored — status is %s", qUtf8Printable(prefix()),
                qUtf8Printable(connectionStatus_.logText()));
        return;
    }
    if (const auto *token = std::get_if<QString>(&result); token && !isHeaderSafe(*token)) {
        // Qt writes the header line as given: a line break in the token would add headers of its own.
        qCCritical(lcSync, "%s Auth token failed: the token is not a single line of printable ASCII",
                   qUtf8Printable(prefix()));
        setConnectionStatus(ConnectionStatus::disconnected());
        scheduleReconnect();
        return;
    }
    if (const auto *token = std::get_if<QString>(&result)) {
        // The token is a credential: its length is all the log may know of it.
        qCInfo(lcSync, "%s Auth token acquired (%ld characters)", qUtf8Printable(prefix()), long(token->size()));
        openWebSocket(url, *token);
        return;
    }
    const auto &failure = std::get<AuthTokenFailure>(result);
    qCCritical(lcSync, "%s Auth token failed: %s", qUtf8Printable(prefix()), qUtf8Printable(logSafe(failure.message)));
    if (failure.notAuthenticated) {
        setConnectionStatus(ConnectionStatus::error(QStringLiteral("Auth required")));
        return;
    }
    // A passing failure (no network while the token was refreshed) is retried like a dropped connection.
    setConnectionStatus(ConnectionStatus::disconnected());
    scheduleReconnect();
}

void SyncService::openWebSocket(const QUrl &url, const std::optional<QString> &token)
{
    QNetworkRequest request(url);
    if (token)
        request.setRawHeader("Authorization", bearerHeader(*token).toUtf8());

    const quint64 generation = ++socketGeneration_;
    QPointer<SyncService> self(this);
    auto *delegate = new WebSocketDelegate(
        roomName_,
        [self, generation] {
            if (self)
                self->postSocketEvent([self, generation] {
                    if (self)
                        self->handleOpened(generation);
                });
        },
        [self, generation](std::optional<int> code, std::optional<QString> reason) {
            if (self)
                self->postSocketEvent([self, generation, code, reason] {
                    if (self)
                        self->handleClosedFrom(generation, code, reason);
                });
        },
        [self, generation](const QString &error) {
            if (self)
                self->postSocketEvent([self, generation, error] {
                    if (self)
                        self->handleTransportError(generation, error);
                });
        },
        this);

    auto *socket = new RoomSocket(this);
    socket->setMaxAllowedIncomingMessageSize(quint64(tuning_.maxMessageSize));
    socket->setMaxAllowedIncomingFrameSize(quint64(tuning_.maxMessageSize));
    delegate->attach(socket);
    // The receive side: every frame becomes a task of its own, in arrival order, bound to this socket. What waits
    // for its turn is bounded: the socket reads on once the messages before it have been applied.
    socket->setReceiveLimit(tuning_.maxUnreadBytes);
    QObject::connect(socket, &RoomSocket::binaryMessageReceived, this,
                     [this, generation, socket](const QByteArray &bytes) {
                         postSocketEvent([this, generation, bytes, socket = QPointer<RoomSocket>(socket)] {
                             handleReceiveResult(generation, {ReceiveResult::Kind::binary, bytes, {}});
                             if (socket)
                                 socket->consumed(bytes.size());
                         });
                     });
    QObject::connect(socket, &RoomSocket::textMessageReceived, this, [this, generation](const QString &text) {
        postSocketEvent([this, generation, text] {
            handleReceiveResult(generation, {ReceiveResult::Kind::text, {}, text});
        });
    });
    QObject::connect(socket, &RoomSocket::bytesToWriteChanged, this, &SyncService::updateUnsentFrames);
    QObject::connect(socket, &RoomSocket::sendFailed, this, [this, generation](qint64 size, const QString &error) {
        postSocketEvent([this, generation, size, error] { handleSendFailure(generation, size, error); });
    });

    wsDelegate_ = delegate;
    webSocket_ = socket;
    emit webSocketChanged();

    // QWebSocket in Qt 6.4 has no handshake deadline of its own.
    handshakeTimer_.disconnect();
    QObject::connect(&handshakeTimer_, &QTimer::timeout, this, [this, generation] {
        if (!webSocket_ || generation != socketGeneration_)
            return;
        // A request that timed out is over. Ending the socket here matters when the back-off gives up: the socket
        // then stays in its field, and a server that answered late would otherwise open it after all.
        if (wsDelegate_)
            wsDelegate_->detach();
        QObject::disconnect(webSocket_, nullptr, this, nullptr);
        webSocket_->abort();
        handleTransportError(generation, QStringLiteral("The opening handshake timed out"));
    });
    handshakeTimer_.start();
    socket->open(request);
}

bool SyncService::isCurrentSocket(quint64 generation, const char *event) const
{
    if (generation == socketGeneration_)
        return true;
    qCDebug(lcSync, "%s %s ignored — the event belongs to a replaced socket", qUtf8Printable(prefix()), event);
    return false;
}

void SyncService::handleOpened(quint64 generation)
{
    if (!isCurrentSocket(generation, "handleOpened()"))
        return;
    handshakeTimer_.stop();
    if (connectionStatus_.kind != ConnectionStatus::Kind::connecting) {
        qCCritical(lcSync, "%s handleOpened() ignored — status is %s, not .connecting", qUtf8Printable(prefix()),
                   qUtf8Printable(connectionStatus_.logText()));
        return;
    }
    qCInfo(lcSync, "%s WebSocket opened", qUtf8Printable(prefix()));
    endConnectionState();
    setConnectionStatus(ConnectionStatus::connected());
    startStableConnectionTimer();
    sendSyncStep1();
    startPingTimer();
    if (onConnected)
        onConnected();
}

void SyncService::handleClosedFrom(quint64 generation, std::optional<int> code, std::optional<QString> reason)
{
    if (!isCurrentSocket(generation, "handleClosed()"))
        return;
    handleClosed(code, reason);
}

void SyncService::handleClosed(std::optional<int> code, std::optional<QString> reason)
{
    if (connectionStatus_.kind != ConnectionStatus::Kind::connecting &&
        connectionStatus_.kind != ConnectionStatus::Kind::connected) {
        qCDebug(lcSync, "%s handleClosed() ignored — already %s", qUtf8Printable(prefix()),
                qUtf8Printable(connectionStatus_.logText()));
        return;
    }
    const QString reasonText = reason ? logSafe(*reason) : QStringLiteral("no reason");
    qCCritical(lcSync, "%s WebSocket closed (%s, %s) — was %s", qUtf8Printable(prefix()),
               qUtf8Printable(closeCodeText(code)), qUtf8Printable(reasonText),
               qUtf8Printable(connectionStatus_.logText()));
    if (code == membershipEndedCloseCode) {
        handleMembershipEnded();
        return;
    }
    pingTimer_.stop();
    awarenessTimer_.stop();
    stableConnectionTimer_.stop();
    handshakeTimer_.stop();
    setCurrentAwarenessJSON(std::nullopt);
    endConnectionState();
    if (isRefusal(code)) {
        // Shown until a connection has what it sent acknowledged; the reason is the server's, set as plain text.
        const QString message = QStringLiteral("The server refused this project's changes: %1")
                                    .arg(reason && !reason->isEmpty() ? *reason : closeCodeText(code));
        setRefusal(message);
        setConnectionStatus(ConnectionStatus::error(message));
        emit changesRefused(message);
        const std::optional<quint64> taken = clientIDWrittenByAnotherCopy(code, reason.value_or(QString()));
        // Only the id this document writes under: one it never wrote with says nothing about what it holds.
        if (taken && *taken == syncProtocol_->document().clientID() && clientIDKeeping_ != ClientIDKeeping::refused)
            handleClientIDRefused(*taken);
    } else {
        // A connection that merely dropped proves nothing about what the server takes: a refusal stays.
        setConnectionStatus(ConnectionStatus::disconnected());
    }
    updateUnsentFrames();
    scheduleReconnect();
}

void SyncService::handleTransportError(quint64 generation, const QString &error)
{
    if (!isCurrentSocket(generation, "Transport error"))
        return;
    qCCritical(lcSync, "%s Transport error: %s", qUtf8Printable(prefix()), qUtf8Printable(logSafe(error)));
    // Only "not a member" ends the room: any other refusal (a project the server does not know yet, whose creation
    // may still be on its way, or a token it did not take) is tried again with the back-off.
    if (WebSocketDelegate::upgradeRejectionStatus(error) == notAMemberStatus &&
        connectionStatus_.kind == ConnectionStatus::Kind::connecting) {
        handleMembershipEnded();
        return;
    }
    handleClosed(std::nullopt, std::nullopt);
}

void SyncService::handleMembershipEnded()
{
    qCCritical(lcSync, "%s No longer a member of the room's project — stopping", qUtf8Printable(prefix()));
    ++connectAttempt_;
    pingTimer_.stop();
    awarenessTimer_.stop();
    stableConnectionTimer_.stop();
    reconnectTimer_.stop();
    retryAfterGivingUpTimer_.stop();
    setCurrentAwarenessJSON(std::nullopt);
    endConnectionState();
    cancelSocket();
    updateUnsentFrames();
    setReconnectAttempts(0);
    setConnectionStatus(ConnectionStatus::error(QStringLiteral("Removed from project")));
    emit membershipEnded();
}

void SyncService::scheduleReconnect()
{
    if (reconnectAttempts_ >= maxReconnectAttempts) {
        qCCritical(lcSync, "%s Giving up after %ld attempts", qUtf8Printable(prefix()), long(maxReconnectAttempts));
        setConnectionStatus(ConnectionStatus::error(
            refusal_.value_or(QStringLiteral("Connection failed after %1 attempts").arg(maxReconnectAttempts))));
        scheduleRetryAfterGivingUp();
        return;
    }
    setReconnectAttempts(reconnectAttempts_ + 1);
    const double delay = baseReconnectDelay * std::pow(2.0, double(reconnectAttempts_ - 1));
    qCInfo(lcSync, "%s Reconnecting in %ss (attempt %ld/%ld)", qUtf8Printable(prefix()),
           qUtf8Printable(QString::number(delay, 'f', 1)), long(reconnectAttempts_), long(maxReconnectAttempts));
    cancelSocket();
    reconnectTimer_.start(scaledMs(delay));
}

void SyncService::scheduleRetryAfterGivingUp()
{
    // An outage longer than the back-off must not end syncing for the rest of the run: the status keeps saying
    // that the room could not be reached, and a slow, capped series of single attempts goes on underneath. Each
    // one that fails gives up again at once (the counter stays at its limit until a connection lasts).
    watchNetworkReachability();
    const double jitter = 0.75 + 0.5 * QRandomGenerator::global()->generateDouble();
    const double delay = retryAfterGivingUpInterval * jitter;
    qCInfo(lcSync, "%s Trying again in %ss", qUtf8Printable(prefix()), qUtf8Printable(QString::number(delay, 'f', 1)));
    retryAfterGivingUpTimer_.start(scaledMs(delay));
}

void SyncService::watchNetworkReachability()
{
    if (watchingNetwork_)
        return;
    watchingNetwork_ = true;
    // One backend serves the whole process; where none loads (no network manager), the timer alone retries. It is
    // loaded only once some room has given up, and from a task of its own: asking the system bus for it can take a
    // moment, which the handling of the failed connection should not wait for.
    post([this] {
        static const bool loaded =
            QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
        QNetworkInformation *info = loaded ? QNetworkInformation::instance() : nullptr;
        if (!info)
            return;
        QObject::connect(info, &QNetworkInformation::reachabilityChanged, this,
                         [this](QNetworkInformation::Reachability reachability) {
                             if (reachability == QNetworkInformation::Reachability::Online)
                                 handleNetworkReachable();
                         });
    });
}

void SyncService::handleNetworkReachable()
{
    // Only a room that is waiting to be tried again; one that was never started or was stopped stays as it is,
    // and "Auth required" or "Invalid URL" need the user, not the network.
    if (!retryAfterGivingUpTimer_.isActive() && !reconnectTimer_.isActive())
        return;
    qCInfo(lcSync, "%s Network reachable — trying now", qUtf8Printable(prefix()));
    connect();
}

void SyncService::cancelSocket()
{
    handshakeTimer_.stop();
    if (wsDelegate_) {
        wsDelegate_->detach();
        wsDelegate_->deleteLater();
        wsDelegate_ = nullptr;
    }
    if (!webSocket_)
        return;
    RoomSocket *socket = webSocket_;
    webSocket_ = nullptr;
    QObject::disconnect(socket, nullptr, this, nullptr);
    // Nothing it still receives is applied: it must not wait for that.
    socket->setReceiveLimit(0);
    // "Going away": the close frame goes out, and the socket lives on just long enough to send it.
    QObject::connect(socket, &RoomSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(5000, socket, &QObject::deleteLater);
    if (socket->state() == QAbstractSocket::ConnectedState)
        socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    else
        socket->abort();
    emit webSocketChanged();
    // What was still buffered goes nowhere now; the next connection's initial sync sends what the room lacks.
    endConnectionState();
    updateUnsentFrames();
}

void SyncService::endConnectionState()
{
    // Before a waiter hears that the buffer drained: a catch-up of a connection that is gone must not go on.
    syncProtocol_->abandonCatchUp();
    setUnacknowledgedUpdates(0);
}

void SyncService::setUnacknowledgedUpdates(qint64 value)
{
    const bool had = unacknowledgedUpdates_ > 0;
    unacknowledgedUpdates_ = value;
    if (had != (value > 0))
        emit hasUnacknowledgedUpdatesChanged();
}

void SyncService::handleAcknowledgement()
{
    if (unacknowledgedUpdates_ == 0) {
        qCWarning(lcSync, "%s Acknowledgement with nothing left to acknowledge — ignored", qUtf8Printable(prefix()));
        return;
    }
    setUnacknowledgedUpdates(unacknowledgedUpdates_ - 1);
    if (unacknowledgedUpdates_ == 0 && refusal_) {
        qCInfo(lcSync, "%s What was sent is acknowledged — the server takes this side's changes again",
               qUtf8Printable(prefix()));
        setRefusal(std::nullopt);
        // The stable timer passed over this connection while it was refused; from now on it counts.
        if (connectionStatus_.isConnected() && !stableConnectionTimer_.isActive())
            startStableConnectionTimer();
    }
}

qint64 SyncService::unsentBytes() const
{
    // A socket that is no longer open sends nothing more: what it still holds is as good as gone.
    return webSocket_ && webSocket_->state() == QAbstractSocket::ConnectedState ? webSocket_->bytesToWrite() : 0;
}

bool SyncService::canSendMore() const
{
    if (unsentBytes() <= tuning_.maxUnsentBytes)
        return true;
    // Whoever hears "no" hears sendBufferDrained later, however the buffer got this full (a ping counts too).
    sendBufferFull_ = true;
    return false;
}

bool SyncService::canSendLocalChanges() const
{
    return !syncProtocol_->isCatchingUp() && canSendMore();
}

void SyncService::updateUnsentFrames()
{
    const qint64 left = unsentBytes();
    // Resuming only well below the limit lets a sender hand over a run of messages per wake-up, not one each time
    // the server takes a few bytes.
    const bool drained = sendBufferFull_ && left <= tuning_.maxUnsentBytes / 4;
    if (drained)
        sendBufferFull_ = false;
    const bool unsent = left > 0;
    if (unsent != hasUnsentFrames_) {
        hasUnsentFrames_ = unsent;
        emit hasUnsentFramesChanged();
    }
    if (drained)
        emit sendBufferDrained();
}

void SyncService::startStableConnectionTimer()
{
    stableConnectionTimer_.start();
}

void SyncService::handleConnectionStable()
{
    if (connectionStatus_.kind != ConnectionStatus::Kind::connected)
        return;
    // After a refusal a lasting connection proves nothing: the refused data goes out again once it is set up, and
    // would be refused again, so the back-off goes on growing instead of retrying every few seconds.
    if (refusal_)
        return;
    setReconnectAttempts(0);
    qCInfo(lcSync, "%s Connection stable — reconnect counter reset", qUtf8Printable(prefix()));
}

void SyncService::disconnect()
{
    qCInfo(lcSync, "%s Intentional disconnect (was %s)", qUtf8Printable(prefix()),
           qUtf8Printable(connectionStatus_.logText()));
    ++connectAttempt_;
    if (connectionStatus_.kind == ConnectionStatus::Kind::connected)
        clearLocalAwareness();
    awarenessTimer_.stop();
    pingTimer_.stop();
    stableConnectionTimer_.stop();
    // A reconnect queued before the owner let go would bring the room back against its will.
    reconnectTimer_.stop();
    retryAfterGivingUpTimer_.stop();
    cancelSocket();
    setRefusal(std::nullopt);
    setConnectionStatus(ConnectionStatus::disconnected());
    setReconnectAttempts(0);
    if (clientIDKeeping_ == ClientIDKeeping::inUse) {
        clientIDKeeping_ = ClientIDKeeping::stopped;
        saveClientID(false);
    }
}

// ---- traffic -------------------------------------------------------------------------------------------------

void SyncService::sendMessage(const Data &bytes)
{
    // Before the socket opens there is nothing to send on; like a missing socket, the frame is dropped.
    if (!webSocket_ || webSocket_->state() != QAbstractSocket::ConnectedState)
        return;
    // The socket takes its own copy (framed and sent on its thread): the message is only lent here.
    const QByteArray frame =
        QByteArray::fromRawData(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
    const qint64 written = webSocket_->sendBinaryMessage(frame);
    if (unsentBytes() > tuning_.maxUnsentBytes)
        sendBufferFull_ = true;
    // The server acknowledges every step 2 and update it stores (type 0, subtype 1 or 2; one byte each). A message
    // the socket fails to take ends the connection, and the unacknowledged count with it.
    if (written == frame.size() && bytes.size() >= 2 && bytes[0] == 0 && (bytes[1] == 1 || bytes[1] == 2))
        setUnacknowledgedUpdates(unacknowledgedUpdates_ + 1);
    updateUnsentFrames();
}

void SyncService::handleSendFailure(quint64 generation, qint64 size, const QString &error)
{
    if (!isCurrentSocket(generation, "Send failure"))
        return;
    qCCritical(lcSync, "%s Send failed (%ld bytes): %s", qUtf8Printable(prefix()), long(size),
               qUtf8Printable(logSafe(error)));
    handleClosed(std::nullopt, std::nullopt);
}

void SyncService::handleReceiveResult(quint64 generation, const ReceiveResult &result)
{
    if (!isCurrentSocket(generation, "Received frame"))
        return;
    switch (result.kind) {
    case ReceiveResult::Kind::binary: {
        // The server never forwards an empty update: this one acknowledges the oldest of ours it has stored. The
        // document has nothing to learn from it.
        static const QByteArray acknowledgement("\x00\x02\x02\x00\x00", 5);
        if (result.binary == acknowledgement) {
            handleAcknowledgement();
            break;
        }
        // Sync step 2 (type 0, subtype 1) is the room's whole document: only after it is the local copy complete.
        const bool isFirstStep2 =
            !hasReceivedSyncStep2_ && result.binary.size() >= 2 && result.binary[0] == 0 && result.binary[1] == 1;
        if (isFirstStep2)
            hasReceivedSyncStep2_ = true;
        syncProtocol_->handleMessage(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t *>(result.binary.constData()), size_t(result.binary.size())));
        // The room is whole in the document now, and nothing of this side's has been written into it yet (that
        // waits for the room, see onRemoteDocumentUpdated, which runs later): the moment to pick the id it is
        // written under.
        if (isFirstStep2 && clientIDKeeping_ == ClientIDKeeping::undecided)
            decideClientID();
        if (isFirstStep2) {
            QPointer<SyncService> self(this);
            post([self] {
                if (self && self->hasReceivedSyncStep2_)
                    emit self->syncStep2Received();
            });
        }
        break;
    }
    case ReceiveResult::Kind::text:
        qCCritical(lcSync, "%s Received unexpected text message: %s", qUtf8Printable(prefix()),
                   qUtf8Printable(logSafe(leadingGraphemes(result.text, 100))));
        break;
    }
}

void SyncService::sendSyncStep1()
{
    const Data message = YjsMessageCoding::encodeSyncStep1(document().encodeStateVector());
    if (syncProtocol_->onSendMessage)
        syncProtocol_->onSendMessage(message);
}

void SyncService::startPingTimer()
{
    pingTimer_.start();
}

void SyncService::sendPing()
{
    if (!webSocket_)
        return;
    if (webSocket_->state() != QAbstractSocket::ConnectedState) {
        // The ping cannot go out: the connection is gone even if its close has not been reported yet.
        const quint64 generation = socketGeneration_;
        post([this, generation] { handleClosedFrom(generation, std::nullopt, std::nullopt); });
        return;
    }
    webSocket_->ping();
}

QString SyncService::awarenessStateText(const QString &userJSON, std::optional<double> editTime)
{
    QString text = QStringLiteral("{\"user\":") + userJSON;
    // A time that is not a number of seconds within 64 bits cannot be written as one; such a state goes out
    // without an edit time rather than with a made-up one.
    if (editTime && std::isfinite(*editTime) && std::fabs(*editTime) < 9.2e18)
        text += QStringLiteral(",\"lastEditAt\":") + QString::number(qint64(std::trunc(*editTime)));
    text += QLatin1Char('}');
    return text;
}

void SyncService::advanceAwarenessClock()
{
    // The clock saturates: at one message every 15 seconds the limit lies some two thousand years away.
    if (awarenessClock_ < std::numeric_limits<quint32>::max())
        setAwarenessClock(awarenessClock_ + 1);
}

void SyncService::sendAwarenessState(const QString &stateText)
{
    const QByteArray utf8 = stateText.toUtf8();
    const Data message = YjsMessageCoding::encodeAwareness(clientID_, awarenessClock_,
                                                           std::string_view(utf8.constData(), size_t(utf8.size())));
    if (syncProtocol_->onSendMessage)
        syncProtocol_->onSendMessage(message);
}

void SyncService::setLocalAwareness(const QString &userJSON, std::optional<double> editTime)
{
    advanceAwarenessClock();
    const QString state = awarenessStateText(userJSON, editTime);
    setCurrentAwarenessJSON(state);
    sendAwarenessState(state);
    startAwarenessHeartbeat();
}

void SyncService::clearLocalAwareness()
{
    advanceAwarenessClock();
    sendAwarenessState(QStringLiteral("null"));
    awarenessTimer_.stop();
    setCurrentAwarenessJSON(std::nullopt);
}

void SyncService::startAwarenessHeartbeat()
{
    awarenessTimer_.start();
}

void SyncService::resendAwareness()
{
    if (!currentAwarenessJSON_)
        return;
    advanceAwarenessClock();
    sendAwarenessState(*currentAwarenessJSON_);
}

} // namespace velkari
