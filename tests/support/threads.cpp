/*
 * threads.cpp -- a thread's state from /proc/self/task/<tid>/syscall, whose
 * first field is the number of the system call the thread sleeps in.
 */
#include "support/threads.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace zt {

pid_t thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

namespace {

bool in_futex_wait(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    /* "running" when it is not in a system call. */
    return in >> number && number == SYS_futex;
}

} // namespace

bool wait_until_blocked(const std::atomic<pid_t> &tid)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
        const pid_t t = tid.load();
        if (t != 0 && in_futex_wait(t))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace zt
