/*
 * Shared helpers for the room tests. They view and copy bytes between QByteArray frames and byte
 * buffers, decode captured frames, and build auth token providers that answer at once, fail, or
 * wait until the test lets them go.
 */
#pragma once

#include "ScriptedRoomServer.h"

#include <SyncService.h>
#include <sync_engine/YjsMessageCoding.h>

#include <QCoro/QCoroSignal>

#include <span>

namespace velkari::test {

inline std::span<const uint8_t> bytesOf(const QByteArray &frame)
{
    // A view, not a copy: it is valid only while frame lives unchanged.
    return {reinterpret_cast<const uint8_t *>(frame.constData()), size_t(frame.size())};
}

inline QByteArray toQByteArray(const Data &data)
{
    return QByteArray(reinterpret_cast<const char *>(data.data()), qsizetype(data.size()));
}

inline IncomingMessage decodeFrame(const QByteArray &frame)
{
    return YjsMessageCoding::decode(bytesOf(frame));
}

// The awareness entries of every awareness frame, in order.
inline std::vector<AwarenessEntry> awarenessEntries(const std::vector<QByteArray> &frames)
{
    std::vector<AwarenessEntry> out;
    for (const QByteArray &frame : frames) {
        const IncomingMessage message = decodeFrame(frame);
        // Sync and other frames are skipped, so only awareness entries appear, in frame order.
        if (message.kind != IncomingMessage::Kind::awareness)
            continue;
        for (const AwarenessEntry &entry : YjsMessageCoding::decodeAwareness(message.payload))
            out.push_back(entry);
    }
    return out;
}

inline AuthTokenProvider fixedToken(QString token)
{
    return [token]() -> QCoro::Task<AuthTokenResult> { co_return token; };
}

inline AuthTokenProvider failingToken(AuthTokenFailure failure)
{
    return [failure]() -> QCoro::Task<AuthTokenResult> { co_return failure; };
}

// Holds the provider's answer until the test releases it.
class TokenGate : public QObject
{
    Q_OBJECT
public:
    AuthTokenProvider provider(QString token)
    {
        return [this, token]() -> QCoro::Task<AuthTokenResult> {
            // The request is counted before suspending, so a test can see it arrive while it is
            // still held.
            ++asked;
            // Resumes on the next released signal; a release emitted before this point is not
            // seen, and the provider waits for another. TokenGate must outlive the call, since the
            // coroutine captures this.
            co_await qCoro(this, &TokenGate::released);
            co_return token;
        };
    }
    void release() { emit released(); }
    int asked = 0;
signals:
    void released();
};

} // namespace velkari::test
