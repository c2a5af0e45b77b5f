#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <optional>

#include <ostream>

// Readable QString values in test failure messages.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace velkari::test {

// The result of a coroutine run to its end: its value or what it threw.
template <typename T> struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;

    // Rethrows the failure as E, for EXPECT_* on its fields; fails the test when there was none.
    template <typename E> std::optional<E> errorAs() const
    {
        if (!error)
            return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const E &e) {
            return e;
        } catch (...) {
            return std::nullopt;
        }
    }
};

struct Nothing {
};

namespace detail {
template <typename T> QCoro::Task<> capture(QCoro::Task<T> task, Outcome<T> &outcome, QEventLoop &loop)
{
    try {
        outcome.value = co_await std::move(task);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    outcome.finished = true;
    loop.quit();
}

inline QCoro::Task<> capture(QCoro::Task<> task, Outcome<Nothing> &outcome, QEventLoop &loop)
{
    try {
        co_await std::move(task);
        outcome.value = Nothing{};
    } catch (...) {
        outcome.error = std::current_exception();
    }
    outcome.finished = true;
    loop.quit();
}
} // namespace detail

// Runs a coroutine on a nested event loop until it ends (or the generous limit passes, which a test then
// reports as unfinished).
template <typename T> Outcome<T> run(QCoro::Task<T> task, int limitMs = 30'000)
{
    Outcome<T> outcome;
    QEventLoop loop;
    auto runner = detail::capture(std::move(task), outcome, loop);
    if (!outcome.finished) {
        QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return outcome;
}

inline Outcome<Nothing> run(QCoro::Task<> task, int limitMs = 30'000)
{
    Outcome<Nothing> outcome;
    QEventLoop loop;
    auto runner = detail::capture(std::move(task), outcome, loop);
    if (!outcome.finished) {
        QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return outcome;
}

// Spins the event loop until `condition` holds or the limit passes.
inline bool waitUntil(const std::function<bool()> &condition, int limitMs = 10'000)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    poll.start(5);
    if (!condition())
        loop.exec();
    return condition();
}

// One request as the scripted server saw it.
struct RecordedRequest {
    QByteArray method;
    QByteArray target;                     // path and query
    QHash<QByteArray, QByteArray> headers; // names lower-cased
    QByteArray body;

    QByteArray path() const { return target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')); }
    bool hasHeader(const QByteArray &name) const { return headers.contains(name.toLower()); }
    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

// An HTTP/1.1 server on a loopback port that records each request and answers from a script: each answer
// is the raw bytes written back before the connection closes. Stands in for a server where a test needs
// an answer the real one cannot give (a fault, a non-HTTP reply, exact bytes).
class ScriptedHttpServer : public QObject
{
public:
    ScriptedHttpServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }

    quint16 port() const { return m_server.serverPort(); }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

    static QByteArray answer(int status, const QByteArray &body, const QList<QByteArray> &extraHeaders = {},
                             const QByteArray &contentType = "application/json")
    {
        QByteArray text = "HTTP/1.1 " + QByteArray::number(status) + " Scripted\r\n";
        if (!contentType.isEmpty())
            text += "Content-Type: " + contentType + "\r\n";
        for (const QByteArray &header : extraHeaders)
            text += header + "\r\n";
        text += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        return text;
    }

    // Queues the raw bytes of the next answer; without one the server answers 200 with {}.
    void enqueue(QByteArray raw) { m_answers.append(std::move(raw)); }
    void enqueue(int status, const QByteArray &body, const QList<QByteArray> &extraHeaders = {})
    {
        enqueue(answer(status, body, extraHeaders));
    }

    // What the server answers once the queue is empty (at first 200 with {}).
    void setDefaultAnswer(QByteArray raw) { m_defaultAnswer = std::move(raw); }

    const QList<RecordedRequest> &requests() const { return m_requests; }
    int connectionCount() const { return m_connections; }

private:
    void serve(QTcpSocket *socket)
    {
        ++m_connections;
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
            if (headerEnd < 0)
                return;
            RecordedRequest request;
            const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.target = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
            }
            const qsizetype length = request.headers.value("content-length", "0").toLongLong();
            if (buffer->size() < headerEnd + 4 + length)
                return;
            request.body = buffer->mid(headerEnd + 4, length);
            buffer->clear();
            m_requests.append(request);
            const QByteArray reply = m_answers.isEmpty() ? m_defaultAnswer : m_answers.takeFirst();
            socket->write(reply);
            socket->flush();
            socket->disconnectFromHost();
        });
    }

    QTcpServer m_server;
    QList<QByteArray> m_answers;
    QByteArray m_defaultAnswer = answer(200, "{}");
    QList<RecordedRequest> m_requests;
    int m_connections = 0;
};

// A network access manager that notes how each request was set up before sending it as usual.
class RecordingNetworkAccessManager : public QNetworkAccessManager
{
public:
    QList<QNetworkRequest> requests;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *body) override
    {
        requests.append(request);
        return QNetworkAccessManager::createRequest(op, request, body);
    }
};

} // namespace velkari::test
