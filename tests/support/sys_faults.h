/*
 * sys_faults.h -- faults injected into the library's table of system calls,
 * for tests of what the library does when a write fails part way: a full
 * disk (ENOSPC from some call on), a single I/O error (EIO once), or a call
 * that did its work and still reported failure; and a worker thread that
 * cannot be started.  Also a counter of the library's lseek calls.  One
 * object of a kind at a time; the table is restored when it goes out of
 * scope.
 */
#ifndef ZEBLIB_TEST_SYS_FAULTS_H
#define ZEBLIB_TEST_SYS_FAULTS_H

#include <cerrno>

namespace zt {

/* Fails the nth (from 1) write-family call of the library: write, pwrite,
 * fwrite, fflush, ftruncate or fsync, with the error number err.  With
 * `sticky` every later one fails too (a full disk), but for ftruncate, since
 * cutting a file needs no space.  With `after_transfer`
 * the failing call first does its real work, so its bytes reach the file
 * although it reports failure; otherwise it transfers nothing. */
class write_faults {
  public:
    write_faults(int nth, int err, bool sticky = false, bool after_transfer = false);
    ~write_faults();
    write_faults(const write_faults &) = delete;
    write_faults &operator=(const write_faults &) = delete;
    /* Write-family calls seen so far, failed ones included. */
    int calls() const;
    /* Calls that were made to fail. */
    int failures() const;
};

/* Fails the nth (from 1) start of a worker thread with err (EAGAIN, as
 * when the process may have no more threads); 0 fails none.  Every other
 * start is the system's. */
class thread_start_faults {
  public:
    explicit thread_start_faults(int nth, int err = EAGAIN);
    ~thread_start_faults();
    thread_start_faults(const thread_start_faults &) = delete;
    thread_start_faults &operator=(const thread_start_faults &) = delete;
    /* Starts asked for so far, the failed one included. */
    int calls() const;
};

/* Counts the library's lseek calls while it lives. */
class lseek_counter {
  public:
    lseek_counter();
    ~lseek_counter();
    lseek_counter(const lseek_counter &) = delete;
    lseek_counter &operator=(const lseek_counter &) = delete;
    int count() const;
    void reset();
};

} // namespace zt

#endif
