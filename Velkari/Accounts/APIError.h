#pragma once

#include <QNetworkReply>
#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace velkari {

// A failed answer of the sync server's REST API.
class APIError : public std::exception
{
public:
    enum class Kind { httpError, serverError, notAuthenticated, invalidResponse };

    static APIError httpError(int status) { return APIError(Kind::httpError, status, {}, std::nullopt); }
    static APIError serverError(int status, QString error, std::optional<QString> message)
    {
        return APIError(Kind::serverError, status, std::move(error), std::move(message));
    }
    static APIError notAuthenticated() { return APIError(Kind::notAuthenticated, 0, {}, std::nullopt); }
    static APIError invalidResponse() { return APIError(Kind::invalidResponse, 0, {}, std::nullopt); }

    Kind kind() const { return m_kind; }
    // The HTTP status of httpError and serverError.
    int status() const { return m_status; }
    // The error record's "error" and "message" of serverError.
    const QString &error() const { return m_error; }
    const std::optional<QString> &message() const { return m_message; }

    QString errorDescription() const;
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    APIError(Kind kind, int status, QString error, std::optional<QString> message);

    Kind m_kind;
    int m_status;
    QString m_error;
    std::optional<QString> m_message;
    std::string m_what;
};

// A request that never reached the server's answer: no connection, a timeout, a refused redirect, a TLS
// failure. Carries Qt's own error code and text.
class NetworkError : public std::exception
{
public:
    NetworkError(QNetworkReply::NetworkError code, QString description);

    QNetworkReply::NetworkError code() const { return m_code; }
    const QString &errorDescription() const { return m_description; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    QNetworkReply::NetworkError m_code;
    QString m_description;
    std::string m_what;
};

// A request refused before anything was sent: an id that cannot be a path segment, a URL that does not
// form, or a bearer token that would travel over plain HTTP to another machine.
class InvalidRequestError : public std::exception
{
public:
    explicit InvalidRequestError(QString description);

    const QString &errorDescription() const { return m_description; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    QString m_description;
    std::string m_what;
};

// A JSON answer that does not have the shape of the record it is read as.
class DecodingError : public std::exception
{
public:
    // `path` locates the fault ("projects[2].role"); empty for the whole document.
    DecodingError(QString problem, QString path);

    const QString &problem() const { return m_problem; }
    const QString &path() const { return m_path; }
    QString errorDescription() const;
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    QString m_problem;
    QString m_path;
    std::string m_what;
};

} // namespace velkari
