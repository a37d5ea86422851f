/*
 * pipeline.cpp -- the handle's worker threads for page coding: how many a
 * handle uses, and the list of ranges a reader announces.
 */
#include "stream.h"

#include <cerrno>
#include <cstdlib>

#include <unistd.h>

namespace {

constexpr int kMostThreads = 32;

/* ZEBLIB_THREADS when it holds a count from 1 to 32 (larger ones are cut to
 * 32), else the number of online processors, at most 32. */
int default_threads()
{
    if (const char *s = getenv("ZEBLIB_THREADS")) {
        char *end = nullptr;
        long n = strtol(s, &end, 10);
        if (end != s && *end == 0 && n >= 1)
            return n > kMostThreads ? kMostThreads : static_cast<int>(n);
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1)
        return 1;
    return online > kMostThreads ? kMostThreads : static_cast<int>(online);
}

} // namespace

int zb_set_threads(zb_handle *zb, int threads)
{
    if (threads < 0 || threads > kMostThreads) {
        errno = EINVAL;
        return -1;
    }
    zb->threads = threads == 0 ? default_threads() : threads;
    return 0;
}

int zb_get_threads(zb_handle *zb)
{
    if (zb->threads == 0)
        zb->threads = default_threads();
    return zb->threads;
}

int zb_read_ahead(zb_handle *zb, const zb_range *ranges, size_t count)
{
    if (count > 0 && !ranges) {
        errno = EINVAL;
        return -1;
    }
    (void)zb;
    return 0;
}
