/*
 * input_files.cpp -- non-blocking opens of the files options name, and the
 * check that they are regular files.
 */
#include "input_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zbtool {

const char *file_kind(mode_t mode)
{
    if (S_ISREG(mode))
        return "a regular file";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISCHR(mode))
        return "a character device";
    // Seen only for a mode from lstat: stat and fstat follow links and report what the link leads
    // to.
    if (S_ISLNK(mode))
        return "a symbolic link";
    return "not a file";
}

int open_regular_file(const std::string &path, std::string &why)
{
    /* A socket cannot be opened at all; its kind is told from its name. */
    struct stat st {};
    // A failing stat is passed over here, because the open below fails for the same name and its
    // errno gives the message.
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        why = path + ": is a socket, not a regular file";
        return -1;
    }
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = path + ": " + strerror(errno);
        return -1;
    }
    // The descriptor is asked, not the name, so the answer holds for the file that was opened even
    // if the name was replaced since the stat.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = path + ": is " + file_kind(st.st_mode) + ", not a regular file";
        close(fd);
        return -1;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

bool read_regular_file(const std::string &path, size_t limit, std::string &out, std::string &why)
{
    const int fd = open_regular_file(path, why);
    if (fd < 0)
        return false;
    // Cleared only after a successful open, and filled piece by piece below: on false it may hold
    // old or partial bytes, so callers use it only on true.
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        // Tested before the append, so out never grows past limit, and a file of exactly limit
        // bytes passes.
        if (out.size() + static_cast<size_t>(n) > limit) {
            why = path + ": larger than " + std::to_string(limit / 1024) + " KiB";
            close(fd);
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

std::string regular_file_problem(const std::string &path)
{
    std::string why;
    const int fd = open_regular_file(path, why);
    if (fd < 0)
        return why;
    close(fd);
    return "";
}

} // namespace zbtool
