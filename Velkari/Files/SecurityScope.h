#pragma once

#include <QUrl>

namespace velkari {

// Stands in for the sandbox's security-scoped folder access. Linux has no such scopes: access is
// whatever the process already has, so entering always succeeds. The layer still counts entries
// per folder so that pairing mistakes (a scope entered twice, or never left) can be seen.
namespace SecurityScope {

// True when access was granted (always, unless a test asks for refusals).
bool startAccessing(const QUrl &folder);
void stopAccessing(const QUrl &folder);
// How many times the folder's scope is currently entered.
int accessCount(const QUrl &folder);

// Makes startAccessing refuse, to exercise callers' handling of a refused scope.
void setRefusesForTesting(bool refuses);

} // namespace SecurityScope

} // namespace velkari
