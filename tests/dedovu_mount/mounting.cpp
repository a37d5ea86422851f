/*
 * mounting.cpp -- running `dedovu mount` in the tests and cleaning up
 * after it.
 */
#include "mounting.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zm {

namespace {

const char kFusermount[] = "/bin/fusermount3";

double seconds_now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void pause_briefly()
{
    timespec t{0, 5 * 1000 * 1000};
    nanosleep(&t, nullptr);
}

std::string absolute(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

/* A mount point as mountinfo writes it: space, tab, line feed and
 * backslash as octal escapes. */
std::string escaped(const std::string &path)
{
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char oct[8];
            snprintf(oct, sizeof oct, "\\%03o", static_cast<unsigned char>(c));
            out += oct;
        } else {
            out += c;
        }
    }
    return out;
}

/* The mountinfo line of a dedovu mount on the point, or "". */
std::string mountinfo_line(const std::string &point)
{
    const std::string want = escaped(absolute(point));
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, where;
        fields >> id >> parent >> dev >> root >> where;
        if (where == want && line.find(" - fuse.dedovu ") != std::string::npos)
            return line;
    }
    return "";
}

} // namespace

std::string fuse_unavailable()
{
    if (access("/dev/fuse", F_OK) != 0)
        return "/dev/fuse is missing: FUSE mounts cannot be tested here";
    const int fd = open("/dev/fuse", O_RDWR);
    if (fd < 0)
        return std::string("/dev/fuse cannot be opened (") + strerror(errno) +
               "): no permission to mount FUSE file systems here";
    close(fd);
    if (access(kFusermount, X_OK) != 0)
        return "fusermount3 is missing (package fuse3): FUSE mounts cannot be tested here";
    return "";
}

bool is_mounted(const std::string &point) { return !mountinfo_line(point).empty(); }

std::string mount_options(const std::string &point)
{
    const std::string line = mountinfo_line(point);
    if (line.empty())
        return "";
    std::istringstream fields(line);
    std::string id, parent, dev, root, where, per_mount;
    fields >> id >> parent >> dev >> root >> where >> per_mount;
    const size_t dash = line.find(" - ");
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source, super;
    tail >> type >> source >> super;
    return per_mount + "," + super;
}

std::vector<pid_t> processes_with_argument(const std::string &text)
{
    std::vector<pid_t> found;
    DIR *d = opendir("/proc");
    if (!d)
        return found;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (*end != 0 || pid <= 0)
            continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t start = 0;
        while (start < all.size()) {
            size_t stop = all.find('\0', start);
            if (stop == std::string::npos)
                stop = all.size();
            if (all.compare(start, stop - start, text) == 0) {
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
            start = stop + 1;
        }
    }
    closedir(d);
    return found;
}

bool no_process_with_argument(const std::string &text, double seconds)
{
    const double until = seconds_now() + seconds;
    while (!processes_with_argument(text).empty()) {
        if (seconds_now() > until)
            return false;
        pause_briefly();
    }
    return true;
}

int fusermount_unmount(const std::string &point, bool lazy)
{
    std::vector<std::string> argv{kFusermount, lazy ? "-uz" : "-u", point};
    return zt::run(argv).status;
}

mount_session::mount_session(const zt::TempDir &dir, const std::string &image,
                             const std::vector<std::string> &options)
    : point_(dir.file("mnt")), err_file_(dir.file("mount.err"))
{
    mkdir(point_.c_str(), 0755);
    std::vector<std::string> argv{DEDOVU_PATH, "mount", "-f"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image);
    argv.push_back(point_);
    pid_ = fork();
    if (pid_ == 0) {
        /* The signals a test sends reach the mount as they reach one started
         * from a terminal, whatever this process inherited (a job started in
         * the background of a script ignores SIGINT). */
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int in = open("/dev/null", O_RDONLY);
        const int err = open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(err, 1);
        dup2(err, 2);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    if (pid_ < 0)
        return;
    /* Ready once the kernel lists the mount; a process that ends first has
     * failed.  The limit only bounds a hang. */
    const double until = seconds_now() + 60;
    while (seconds_now() < until) {
        if (is_mounted(point_)) {
            ready_ = true;
            return;
        }
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid_ = -1;
            return;
        }
        pause_briefly();
    }
}

mount_session::~mount_session()
{
    if (pid_ > 0) {
        if (is_mounted(point_))
            fusermount_unmount(point_);
        if (wait_for_exit(30) < 0 && pid_ > 0) {
            kill(pid_, SIGKILL);
            int st = 0;
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }
    if (is_mounted(point_))
        fusermount_unmount(point_, true);
}

int mount_session::wait_for_exit(double seconds)
{
    if (pid_ <= 0)
        return status_;
    const double until = seconds_now() + seconds;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid_ = -1;
            return status_;
        }
        if (r < 0 || seconds_now() > until)
            return -1;
        pause_briefly();
    }
}

int mount_session::unmount()
{
    if (pid_ <= 0)
        return status_;
    fusermount_unmount(point_);
    return wait_for_exit(30);
}

int mount_session::stop_with(int signal)
{
    if (pid_ <= 0)
        return status_;
    kill(pid_, signal);
    return wait_for_exit(30);
}

std::string mount_session::err() const
{
    std::ifstream in(err_file_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string mount_session::failure() const
{
    return "status " + std::to_string(status_) + ", standard error: " + err();
}

bool mount_session::refused_permission() const
{
    const std::string e = err();
    return !ready_ &&
           (e.find("Operation not permitted") != std::string::npos ||
            e.find("Permission denied") != std::string::npos) &&
           e.find("fuse") != std::string::npos;
}

zt::bytes read_through(const std::string &path, int &error)
{
    error = 0;
    zt::bytes all;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        error = errno;
        return all;
    }
    unsigned char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0)
            break;
        all.insert(all.end(), buf, buf + n);
    }
    close(fd);
    return all;
}

zt::bytes pread_at(const std::string &path, uint64_t offset, size_t count, int &error)
{
    error = 0;
    zt::bytes out(count);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        error = errno;
        return {};
    }
    const ssize_t n = pread(fd, out.data(), count, static_cast<off_t>(offset));
    if (n < 0) {
        error = errno;
        out.clear();
    } else {
        out.resize(static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

} // namespace zm
