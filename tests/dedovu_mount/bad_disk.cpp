/*
 * bad_disk.cpp -- a failing disk for tests and measurements: a FUSE file
 * system in the foreground that shows one read-only file, MOUNTPOINT/disk,
 * holding the bytes of BACKING, except that a read touching one of the
 * listed sectors (of 512 bytes) fails with EIO, as a drive's unreadable
 * sectors do.  The file is opened with direct_io, so that each read the
 * kernel makes reaches this program as it is (a read of one sector fails
 * only when that sector is bad).  Put under a read-only loop device
 * (`losetup -r -f --show MOUNTPOINT/disk`) it is a block device with bad
 * sectors.
 *
 *   bad_disk BACKING FIRST[-LAST][,FIRST[-LAST]...] MOUNTPOINT
 *
 * Ends when unmounted (fusermount3 -u MOUNTPOINT) or on SIGINT/SIGTERM.
 */
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t kSector = 512;
int backing = -1;
uint64_t size = 0;
std::vector<std::pair<uint64_t, uint64_t>> bad; /* first and last sector */

bool touches_bad(uint64_t offset, size_t n)
{
    if (n == 0)
        return false;
    const uint64_t first = offset / kSector, last = (offset + n - 1) / kSector;
    for (const auto &[a, b] : bad)
        if (a <= last && b >= first)
            return true;
    return false;
}

int do_getattr(const char *path, struct stat *st, fuse_file_info *)
{
    memset(st, 0, sizeof *st);
    if (!strcmp(path, "/")) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, "/disk") != 0)
        return -ENOENT;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(size);
    return 0;
}

int do_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
               fuse_readdir_flags)
{
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "disk", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int do_open(const char *path, fuse_file_info *fi)
{
    if (strcmp(path, "/disk") != 0)
        return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    fi->direct_io = 1;
    return 0;
}

int do_read(const char *, char *buf, size_t n, off_t offset, fuse_file_info *)
{
    const auto at = static_cast<uint64_t>(offset);
    if (at >= size)
        return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, size - at));
    if (touches_bad(at, n))
        return -EIO;
    size_t done = 0;
    while (done < n) {
        const ssize_t r = pread(backing, buf + done, n - done, offset + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return r < 0 ? -errno : static_cast<int>(done);
        done += static_cast<size_t>(r);
    }
    return static_cast<int>(done);
}

bool parse_sectors(const char *text)
{
    std::string s = text;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t comma = s.find(',', start);
        const std::string item =
            s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char *end = nullptr;
        const unsigned long long a = strtoull(item.c_str(), &end, 10);
        unsigned long long b = a;
        if (end == item.c_str())
            return false;
        if (*end == '-')
            b = strtoull(end + 1, &end, 10);
        if (*end != 0 || b < a)
            return false;
        bad.emplace_back(a, b);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || !parse_sectors(argv[2])) {
        fprintf(stderr, "usage: bad_disk BACKING FIRST[-LAST][,...] MOUNTPOINT\n");
        return 2;
    }
    backing = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (backing < 0 || fstat(backing, &st) != 0) {
        perror(argv[1]);
        return 1;
    }
    size = static_cast<uint64_t>(st.st_size);
    fuse_operations ops{};
    ops.getattr = do_getattr;
    ops.readdir = do_readdir;
    ops.open = do_open;
    ops.read = do_read;
    char prog[] = "bad_disk", fg[] = "-f", opts[] = "-o", opt_value[] = "ro,default_permissions";
    char *fuse_argv[] = {prog, fg, opts, opt_value, argv[3], nullptr};
    return fuse_main(5, fuse_argv, &ops, nullptr);
}
