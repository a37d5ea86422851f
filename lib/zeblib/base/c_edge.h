/*
 * c_edge.h -- the edge of the C interface.  Every exported call runs its
 * body through zb_guard, which turns an exception (an allocation that
 * failed inside a std::string or vector, say) into the call's documented
 * failure result with errno set (ENOMEM for an allocation, EIO for anything
 * else), so that no exception reaches a C caller.
 */
#ifndef ZEBLIB_C_EDGE_H
#define ZEBLIB_C_EDGE_H

#include <cerrno>
#include <new>

template <class R, class F> R zb_guard(R failure, F &&body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
    } catch (...) {
        errno = EIO;
    }
    return failure;
}

template <class F> void zb_guard_void(F &&body) noexcept
{
    try {
        body();
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
    } catch (...) {
        errno = EIO;
    }
}

#endif
