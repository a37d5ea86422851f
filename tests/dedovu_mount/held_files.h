/*
 * held_files.h -- a directory served through FUSE by the test process
 * itself (its files open for reading only), whose next read can be held
 * until the test lets it go.
 * An image placed there keeps one of dedovu mount's handles busy for as long
 * as the test wants, so that a second read at once has to find another
 * handle: readers that overlap without leaving it to the scheduler.
 */
#ifndef DEDOVU_MOUNT_TEST_HELD_FILES_H
#define DEDOVU_MOUNT_TEST_HELD_FILES_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct fuse;

namespace zm {

class held_files {
  public:
    /* Serves the files of `backing` at `point` (made here).  Renames through
     * the mount rename the backing files; every read reaches the backing
     * file (no page cache). */
    held_files(const std::string &backing, const std::string &point);
    ~held_files();
    held_files(const held_files &) = delete;
    held_files &operator=(const held_files &) = delete;

    /* Mounted; else why not, and whether for want of permission. */
    bool ready() const { return fuse_ != nullptr; }
    const std::string &failure() const { return failure_; }
    std::string path(const std::string &name) const { return point_ + "/" + name; }

    /* The next read that arrives waits in the file system until release(). */
    void hold_next_read();
    /* Waits until the read is held: false after a minute without one (a
     * bound on a hang, not a timing). */
    bool wait_until_held();
    /* Lets the held read go on (and holds no later one). */
    void release();

    /* The file system's side, called on its threads. */
    int read(int fd, char *buf, size_t size, off_t offset);
    const std::string &backing() const { return backing_; }

  private:
    std::string backing_, point_, failure_;
    struct fuse *fuse_ = nullptr;
    std::thread loop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false, holding_ = false;
};

} // namespace zm

#endif
