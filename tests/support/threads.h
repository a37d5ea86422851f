/*
 * threads.h -- waiting for another thread of the test to block, instead of
 * sleeping and hoping it has: a test that must know a thread is waiting
 * (for a handle, a lock, a condition) before it goes on asks the kernel.
 */
#ifndef ZEBLIB_TEST_THREADS_H
#define ZEBLIB_TEST_THREADS_H

#include <sys/types.h>

#include <atomic>

namespace zt {

/* The kernel's number of the calling thread. */
pid_t thread_id();

/* Waits until the thread of this process sleeps in a futex wait, as it does
 * inside a condition variable's wait or on a lock another thread holds.
 * `tid` is filled in by the thread itself (thread_id()) when it starts; 0
 * until then.  False after a minute without it (a bound on a hang, not a
 * timing). */
bool wait_until_blocked(const std::atomic<pid_t> &tid);

} // namespace zt

#endif
