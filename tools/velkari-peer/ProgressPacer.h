#pragma once

#include <QtGlobal>

#include <functional>

namespace velkari::peer {

// Chooses which of a pass's reports (one before each file, one at the end) are shown, so that a large sync is
// seen moving while a small one adds nothing: a pass is shown once it has run for an interval, then at most once
// per interval, and a pass that was long enough to be shown ends with its last report (everything done). A pass of
// `largePassFiles` or more always ends with that report, however fast it went: a script that follows a large sync
// learns that it finished whatever the speed of the machine.
class ProgressPacer
{
public:
    // `now` gives monotonic milliseconds.
    ProgressPacer(qint64 intervalMs, std::function<qint64()> now, qint64 largePassFiles = 1000)
        : intervalMs_(intervalMs), largePassFiles_(largePassFiles), now_(std::move(now))
    {
    }

    // `filesDone` 0 starts a pass; `filesDone` == `filesTotal` ends it.
    bool shouldShow(qint64 filesDone, qint64 filesTotal)
    {
        const qint64 now = now_();
        if (filesDone == 0) {
            passStart_ = now;
            lastShown_ = now;
            return false;
        }
        if (filesDone >= filesTotal)
            return now - passStart_ >= intervalMs_ || filesTotal >= largePassFiles_;
        if (now - lastShown_ < intervalMs_)
            return false;
        lastShown_ = now;
        return true;
    }

private:
    const qint64 intervalMs_;
    const qint64 largePassFiles_;
    std::function<qint64()> now_;
    qint64 passStart_ = 0;
    qint64 lastShown_ = 0;
};

} // namespace velkari::peer
