/*
 * Implements the exception types of the REST API layer. Each constructor renders its description
 * once into an std::string member, so what() hands out a pointer that stays valid as long as the
 * exception does.
 */
#include "APIError.h"

namespace velkari {

APIError::APIError(Kind kind, int status, QString error, std::optional<QString> message)
    : m_kind(kind), m_status(status), m_error(std::move(error)), m_message(std::move(message))
{
    // Runs in the body, after every member is set, because errorDescription reads m_kind, m_status
    // and m_message.
    m_what = errorDescription().toStdString();
}

QString APIError::errorDescription() const
{
    switch (m_kind) {
    case Kind::httpError:
        return QStringLiteral("HTTP error %1").arg(m_status);
    case Kind::serverError:
        // A server error without a message falls back to the generic text; m_error never appears
        // in the description.
        return m_message.value_or(QStringLiteral("Server error"));
    case Kind::notAuthenticated:
        return QStringLiteral("Not authenticated");
    case Kind::invalidResponse:
        return QStringLiteral("Invalid server response");
    }
    return {};
}

NetworkError::NetworkError(QNetworkReply::NetworkError code, QString description)
    : m_code(code), m_description(std::move(description)), m_what(m_description.toStdString())
{
}

InvalidRequestError::InvalidRequestError(QString description)
    : m_description(std::move(description)), m_what(m_description.toStdString())
{
}

DecodingError::DecodingError(QString problem, QString path) : m_problem(std::move(problem)), m_path(std::move(path))
{
    m_what = errorDescription().toStdString();
}

QString DecodingError::errorDescription() const
{
    if (m_path.isEmpty())
        return QStringLiteral("The data couldn't be read: ") + m_problem;
    return QStringLiteral("The data couldn't be read: ") + m_problem + QStringLiteral(" at ") + m_path;
}

} // namespace velkari
