/*
 * Turns any std::exception into readable text by testing it against each known error type and
 * using that type's own description, falling back to what() decoded as UTF-8.
 */
#include "ErrorDescription.h"

#include <APIError.h>
#include <AuthManager.h>
#include <StoreErrors.h>

namespace velkari {

QString describeError(const std::exception &error)
{
    // The casts run in a fixed order, so an error deriving from several listed types gets the text
    // of the first match.
    if (const auto *e = dynamic_cast<const APIError *>(&error))
        return e->errorDescription();
    if (const auto *e = dynamic_cast<const AuthError *>(&error))
        return e->errorDescription();
    if (const auto *e = dynamic_cast<const NetworkError *>(&error))
        return e->errorDescription();
    if (const auto *e = dynamic_cast<const InvalidRequestError *>(&error))
        return e->errorDescription();
    if (const auto *e = dynamic_cast<const DecodingError *>(&error))
        return e->errorDescription();
    if (const auto *e = dynamic_cast<const StoreError *>(&error))
        return e->description();
    return QString::fromUtf8(error.what());
}

} // namespace velkari
