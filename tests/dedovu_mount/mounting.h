/*
 * mounting.h -- `dedovu mount` run by the tests: whether FUSE can mount
 * here at all, a mount in the foreground held by an object that always
 * unmounts it and reaps its process (also when a test fails), and the
 * processes and mounts left on the system.
 */
#ifndef DEDOVU_MOUNT_TEST_MOUNTING_H
#define DEDOVU_MOUNT_TEST_MOUNTING_H

#include "support/support.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace zm {

/* Empty when FUSE mounts can be tried here, else why they cannot. */
std::string fuse_unavailable();

/* True while a dedovu file system is mounted on the directory. */
bool is_mounted(const std::string &point);
/* The options of that mount as /proc/self/mountinfo lists them (the
 * per-mount ones, then the file system's), "" when it is not mounted. */
std::string mount_options(const std::string &point);

/* The processes whose command line has an argument equal to text. */
std::vector<pid_t> processes_with_argument(const std::string &text);

/* Waits until no process has the argument; false after the timeout. */
bool no_process_with_argument(const std::string &text, double seconds = 30);

/* Runs fusermount3 -u on the directory: its exit status. */
int fusermount_unmount(const std::string &point, bool lazy = false);

/* `dedovu mount -f [options] IMAGE POINT` in a child process.  The mount
 * point is POINT = dir/mnt, made here; standard error of the process goes
 * to dir/mount.err.  The destructor unmounts and reaps the process whatever
 * state it is in (killing it when it does not end). */
class mount_session {
  public:
    mount_session(const zt::TempDir &dir, const std::string &image,
                  const std::vector<std::string> &options = {});
    ~mount_session();
    mount_session(const mount_session &) = delete;
    mount_session &operator=(const mount_session &) = delete;

    /* Mounted and answering. */
    bool ready() const { return ready_; }
    /* Why the mount did not become ready: what the process said. */
    std::string failure() const;
    /* True when it failed for want of permission to mount. */
    bool refused_permission() const;

    const std::string &point() const { return point_; }
    std::string path(const std::string &relative) const { return point_ + "/" + relative; }
    pid_t pid() const { return pid_; }
    /* What the process wrote to standard error so far. */
    std::string err() const;

    /* Unmounts with fusermount3 -u and waits for the process to end: its
     * exit status (128 + signal), or -1 when it had to be killed. */
    int unmount();
    /* Sends the signal and waits likewise. */
    int stop_with(int signal);

  private:
    int wait_for_exit(double seconds);

    std::string point_, err_file_;
    pid_t pid_ = -1;
    bool ready_ = false;
    int status_ = -1; /* once the process ended */
};

/* Skips the test, with the reason, when the session could not mount for
 * want of FUSE or of permission; fails it when it could not mount for
 * another reason. */
#define MOUNT_OR_SKIP(session)                                                                     \
    do {                                                                                           \
        if (!(session).ready()) {                                                                  \
            if ((session).refused_permission())                                                    \
                GTEST_SKIP() << "no permission to mount a FUSE file system here: "                 \
                             << (session).failure();                                               \
            FAIL() << "dedovu mount did not mount: " << (session).failure();                       \
        }                                                                                          \
    } while (0)

#define SKIP_WITHOUT_FUSE()                                                                        \
    do {                                                                                           \
        const std::string why_ = zm::fuse_unavailable();                                           \
        if (!why_.empty())                                                                         \
            GTEST_SKIP() << why_;                                                                  \
    } while (0)

/* A whole file through read(2); errno in error when a read fails (the bytes
 * before it are kept). */
zt::bytes read_through(const std::string &path, int &error);
/* pread of count bytes at offset: the bytes, or an empty vector with errno
 * in error. */
zt::bytes pread_at(const std::string &path, uint64_t offset, size_t count, int &error);

} // namespace zm

#endif
