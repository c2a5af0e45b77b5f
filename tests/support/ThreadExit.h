#pragma once

#include <chrono>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>

namespace velkari::test {

// Qt reports a worker thread (the network access manager's, for one) as finished before the thread has run its
// thread-local destructors, which then race with the process's exit: OpenSSL's per-thread state may or may not be
// freed yet when a sanitizer's leak check looks. Returning from main only once this is the last thread settles it.
inline void waitForOtherThreads(std::chrono::milliseconds timeout = std::chrono::seconds(2))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        const auto tasks = std::distance(std::filesystem::directory_iterator("/proc/self/task", error),
                                         std::filesystem::directory_iterator());
        if (error || tasks <= 1)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace velkari::test
