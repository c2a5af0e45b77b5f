/*
 * Keeps one process-wide count, under one mutex, of how often each folder's scope was entered, so
 * a folder is forgotten only once every start has a matching stop. A test switch makes
 * startAccessing refuse.
 */
#include "SecurityScope.h"

#include <QHash>
#include <QMutex>

namespace velkari::SecurityScope {

namespace {

// Like the platform's, the record of entered scopes is process-wide.
struct Registry {
    QMutex mutex;
    QHash<QString, int> counts;
    bool refuses = false;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

QString keyOf(const QUrl &folder)
{
    return folder.adjusted(QUrl::StripTrailingSlash | QUrl::NormalizePathSegments).toString();
}

} // namespace

bool startAccessing(const QUrl &folder)
{
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    if (r.refuses)
        return false;
    ++r.counts[keyOf(folder)];
    return true;
}

void stopAccessing(const QUrl &folder)
{
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    auto it = r.counts.find(keyOf(folder));
    if (it == r.counts.end())
        return;
    // A stop with no start before it is ignored, so a count never goes below zero.
    if (--it.value() <= 0)
        r.counts.erase(it);
}

int accessCount(const QUrl &folder)
{
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    return r.counts.value(keyOf(folder));
}

void setRefusesForTesting(bool refuses)
{
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    r.refuses = refuses;
}

} // namespace velkari::SecurityScope
