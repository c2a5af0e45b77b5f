#pragma once

#include <QString>

#include <exception>

namespace velkari {

// The text of an error thrown by the REST client, the accounts code or the store, as a person reads it.
QString describeError(const std::exception &error);

} // namespace velkari
