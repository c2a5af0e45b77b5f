#pragma once

#include <malloc.h>

namespace velkari::bench {

// The allocator as the app and velkari-peer set it up (Velkari/App/main.cpp): what a release of a large structure,
// or a buffer of a few megabytes, costs the main thread, and when, depends on it.
inline void allocateAsTheApp()
{
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_MXFAST, 0);
}

} // namespace velkari::bench
