/*
 * sys_faults.cpp -- replacements for entries of the library's system-call
 * table that count calls and fail the chosen ones.
 */
#include "sys_faults.h"

#include "zb_sys.h"

#include <cerrno>

namespace zt {

namespace {

// Swaps entries of zb_sys for functions that count calls and fail the chosen ones, and puts the
// zb_sys_default entries back on destruction. A constructor first resets its file-level state,
// then installs the replacements, so a call through the table finds the counters at zero. The
// replacements forward to zb_sys_default and not to zb_sys, which would lead back to themselves.
// The counters are shared by the whole process, so a second object of the same kind would reset
// those of the first.
struct fault_plan {
    int nth = 0;
    int err = 0;
    bool sticky = false;
    bool after_transfer = false;
    int calls = 0;
    int failures = 0;
} plan;

int lseeks = 0;

struct thread_plan {
    int nth = 0;
    int err = 0;
    int calls = 0;
} threads;

int fault_thread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                        void *arg)
{
    // The count rises before the comparison, so the first start is number 1 and an nth of 0
    // matches none. The error is the return value and not errno, as pthread_create reports it.
    if (++threads.calls == threads.nth)
        return threads.err;
    return zb_sys_default.thread_create(thread, attr, start, arg);
}

/* Counts one write-family call; true when this one is to fail. */
bool this_call_fails()
{
    plan.calls++;
    // With nth 3, a plan that is not sticky fails call 3 alone, while a sticky one fails 3, 4, 5
    // and so on. All the write-family functions share this count, so the third call may be of any
    // of them.
    bool fail = plan.calls == plan.nth || (plan.sticky && plan.calls > plan.nth);
    if (fail)
        plan.failures++;
    return fail;
}

ssize_t fault_write(int fd, const void *buf, size_t n)
{
    if (!this_call_fails())
        return zb_sys_default.write(fd, buf, n);
    if (plan.after_transfer)
        zb_sys_default.write(fd, buf, n);
    // Set last, so that the real call above, if it was made, cannot leave another error number
    // behind.
    errno = plan.err;
    return -1;
}

ssize_t fault_pwrite(int fd, const void *buf, size_t n, off_t off)
{
    if (!this_call_fails())
        return zb_sys_default.pwrite(fd, buf, n, off);
    if (plan.after_transfer)
        zb_sys_default.pwrite(fd, buf, n, off);
    errno = plan.err;
    return -1;
}

size_t fault_fwrite(const void *buf, size_t size, size_t n, FILE *f)
{
    if (!this_call_fails())
        return zb_sys_default.fwrite(buf, size, n, f);
    if (plan.after_transfer)
        zb_sys_default.fwrite(buf, size, n, f);
    errno = plan.err;
    return 0;
}

int fault_fflush(FILE *f)
{
    if (!this_call_fails())
        return zb_sys_default.fflush(f);
    if (plan.after_transfer)
        zb_sys_default.fflush(f);
    errno = plan.err;
    return EOF;
}

int fault_ftruncate(int fd, off_t len)
{
    /* A full disk does not stop a file from being cut short: only the
     * chosen call itself fails. */
    if (plan.sticky && plan.calls >= plan.nth) {
        // Counted by hand because this_call_fails is passed by. With a sticky nth of 2 and one
        // call seen, a truncation goes on below and fails as call 2; a later one lands here and
        // does its work.
        plan.calls++;
        return zb_sys_default.ftruncate(fd, len);
    }
    if (!this_call_fails())
        return zb_sys_default.ftruncate(fd, len);
    if (plan.after_transfer)
        zb_sys_default.ftruncate(fd, len);
    errno = plan.err;
    return -1;
}

int fault_fsync(int fd)
{
    if (!this_call_fails())
        return zb_sys_default.fsync(fd);
    errno = plan.err;
    return -1;
}

off_t counting_lseek(int fd, off_t off, int whence)
{
    lseeks++;
    return zb_sys_default.lseek(fd, off, whence);
}

} // namespace

write_faults::write_faults(int nth, int err, bool sticky, bool after_transfer)
{
    plan = fault_plan{nth, err, sticky, after_transfer, 0, 0};
    zb_sys.write = fault_write;
    zb_sys.pwrite = fault_pwrite;
    zb_sys.fwrite = fault_fwrite;
    zb_sys.fflush = fault_fflush;
    zb_sys.ftruncate = fault_ftruncate;
    zb_sys.fsync = fault_fsync;
}

write_faults::~write_faults()
{
    zb_sys.write = zb_sys_default.write;
    zb_sys.pwrite = zb_sys_default.pwrite;
    zb_sys.fwrite = zb_sys_default.fwrite;
    zb_sys.fflush = zb_sys_default.fflush;
    zb_sys.ftruncate = zb_sys_default.ftruncate;
    zb_sys.fsync = zb_sys_default.fsync;
}

int write_faults::calls() const { return plan.calls; }

int write_faults::failures() const { return plan.failures; }

thread_start_faults::thread_start_faults(int nth, int err)
{
    threads = thread_plan{nth, err, 0};
    zb_sys.thread_create = fault_thread_create;
}

thread_start_faults::~thread_start_faults() { zb_sys.thread_create = zb_sys_default.thread_create; }

int thread_start_faults::calls() const { return threads.calls; }

lseek_counter::lseek_counter()
{
    lseeks = 0;
    zb_sys.lseek = counting_lseek;
}

lseek_counter::~lseek_counter() { zb_sys.lseek = zb_sys_default.lseek; }

int lseek_counter::count() const { return lseeks; }

void lseek_counter::reset() { lseeks = 0; }

} // namespace zt
