/*
 * held_files.cpp -- the test's own FUSE file system: a pass-through of one
 * directory (lookups, listing, open for reading, read, rename, removal),
 * every read going to the backing file, and a switch that holds the next
 * read until the test releases it.
 */
#define FUSE_USE_VERSION 312

#include "held_files.h"

#include "support/support.h"

#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace zm {

namespace {

held_files &self() { return *static_cast<held_files *>(fuse_get_context()->private_data); }

std::string backing_path(const char *path) { return self().backing() + path; }

void *held_init(fuse_conn_info *, fuse_config *cfg)
{
    /* Nothing cached by the kernel: every lookup and read comes here.  A
     * file renamed over while open is kept under a hidden name (and removed
     * at its last close), so that fstat on it, which comes by path, still
     * finds it. */
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->use_ino = 1;
    return fuse_get_context()->private_data;
}

int held_getattr(const char *path, struct stat *st, fuse_file_info *fi)
{
    const int r = fi ? fstat(static_cast<int>(fi->fh), st) : lstat(backing_path(path).c_str(), st);
    return r == 0 ? 0 : -errno;
}

int held_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
                 fuse_readdir_flags)
{
    DIR *d = opendir(backing_path(path).c_str());
    if (!d)
        return -errno;
    while (dirent *e = readdir(d))
        fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(d);
    return 0;
}

int held_open(const char *path, fuse_file_info *fi)
{
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    const int fd = open(backing_path(path).c_str(), O_RDONLY);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    fi->direct_io = 1;
    return 0;
}

int held_read(const char *, char *buf, size_t size, off_t offset, fuse_file_info *fi)
{
    return self().read(static_cast<int>(fi->fh), buf, size, offset);
}

int held_release(const char *, fuse_file_info *fi)
{
    close(static_cast<int>(fi->fh));
    return 0;
}

int held_unlink(const char *path) { return unlink(backing_path(path).c_str()) == 0 ? 0 : -errno; }

int held_rename(const char *from, const char *to, unsigned int flags)
{
    if (flags != 0)
        return -EINVAL;
    return rename(backing_path(from).c_str(), backing_path(to).c_str()) == 0 ? 0 : -errno;
}

fuse_operations operations()
{
    fuse_operations ops{};
    ops.init = held_init;
    ops.getattr = held_getattr;
    ops.readdir = held_readdir;
    ops.open = held_open;
    ops.read = held_read;
    ops.release = held_release;
    ops.rename = held_rename;
    ops.unlink = held_unlink;
    return ops;
}

} // namespace

held_files::held_files(const std::string &backing, const std::string &point)
    : backing_(backing), point_(point)
{
    mkdir(point_.c_str(), 0755);
    std::vector<std::string> words{"held_files", "-o", "fsname=zeblib-test-held"};
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    const fuse_operations ops = operations();
    fuse *f = fuse_new(&args, &ops, sizeof ops, this);
    /* The parser may have copied the arguments. */
    fuse_opt_free_args(&args);
    if (!f) {
        failure_ = "fuse_new failed";
        return;
    }
    if (fuse_mount(f, point_.c_str()) != 0) {
        failure_ = "cannot mount the held files at " + point_;
        fuse_destroy(f);
        return;
    }
    fuse_ = f;
    loop_ = std::thread([f] {
        fuse_loop_config *config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, 16);
        fuse_loop_mt(f, config);
        fuse_loop_cfg_destroy(config);
    });
}

held_files::~held_files()
{
    if (!fuse_)
        return;
    release();
    /* The loop ends through the kernel: an unmount ends the connection and
     * the loop's threads see it in their reads.  Only then does FUSE's own
     * unmount close the device, which no thread reads any more. */
    if (umount2(point_.c_str(), MNT_DETACH) != 0)
        zt::run({"/bin/fusermount3", "-u", "-z", point_});
    loop_.join();
    fuse_unmount(fuse_);
    fuse_destroy(fuse_);
}

void held_files::hold_next_read()
{
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
}

bool held_files::wait_until_held()
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return holding_; });
}

void held_files::release()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = false;
        holding_ = false;
    }
    changed_.notify_all();
}

int held_files::read(int fd, char *buf, size_t size, off_t offset)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (armed_) {
            armed_ = false;
            holding_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !holding_; });
        }
    }
    const ssize_t n = pread(fd, buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

} // namespace zm
