/*
 * bench_mount.cpp -- reading an image through `dedovu mount` against
 * reading it through the library in one process, in the same run:
 *
 *   - the whole 4 GiB mixed ZEB image with `cat MOUNTPOINT/image.raw >
 *     /dev/null` against `dedovu convert` of the image to a raw file, and
 *     against a plain zb_read loop (1 MiB reads, written to /dev/null);
 *   - random 4 KiB reads at the same offsets through the mount (pread on
 *     image.raw) and through zb_read;
 *   - the two ways the mount shares the image's handles among FUSE's worker
 *     threads (-o handles=shared and -o handles=per-worker), with one reader
 *     and with four readers at once.
 *
 * Every timed run gets a fresh mount, so that neither the kernel's cache
 * of image.raw nor the handles' page caches carry over; the floors run in
 * a fresh process each.  Prints the ratios, the number of cores, and
 * whether the targets are met (exit status 1 when one is missed).  When
 * FUSE cannot mount here, says so and exits 0.
 *
 * usage: bench_mount DATA_DIR BUILD_DIR [RUNS]
 */
#include "bench_images.h"
#include "bench_run.h"

#include <zeblib.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

/* Runs a program (no shell) with standard output to /dev/null; its exit
 * status, or -1 when it did not exit. */
int run(const std::vector<std::string> &argv, bool quiet_stderr = false)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        if (quiet_stderr)
            dup2(null, 2);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Runs fn in a child process (so that its memory and caches are its own)
 * and returns its wall time; exits when it fails. */
template <class Fn> double timed_child(const char *what, Fn fn)
{
    const double t0 = now();
    const pid_t pid = fork();
    if (pid == 0)
        _exit(fn() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    const double t = now() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "bench: %s failed\n", what);
        exit(1);
    }
    return t;
}

/* The 4 GiB mixed ZEB image, as bench_diskprint makes it (16 MiB zlib
 * pages); written once and reused. */
void make_mixed_zeb(const std::string &path, uint64_t size)
{
    if (file_size(path) > 0)
        return;
    fprintf(stderr, "bench: writing %s through the library\n", path.c_str());
    /* A new image's container is chosen by its extension. */
    const std::string part = path.substr(0, path.size() - 4) + ".part.zeb";
    unlink(part.c_str());
    timed_child("writing the mixed ZEB image", [&] {
        zb_handle *zb = zb_open(part.c_str(), O_RDWR | O_CREAT, 0644);
        if (!zb)
            return false;
        zb_set_compression(zb, ZB_COMPRESSION_ZLIB, -1);
        return write_mixed_content(zb, size) && zb_close(zb) == 0;
    });
    if (rename(part.c_str(), path.c_str()) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

/* True once the kernel lists a dedovu mount on the directory. */
bool is_mounted(const std::string &point)
{
    FILE *f = fopen("/proc/self/mountinfo", "r");
    if (!f)
        return false;
    char line[4096];
    bool found = false;
    const std::string where = " " + point + " ";
    while (!found && fgets(line, sizeof line, f))
        found = strstr(line, where.c_str()) && strstr(line, " - fuse.dedovu ");
    fclose(f);
    return found;
}

/* One mount of the image, `dedovu mount -f` in a child, for as long as the
 * object lives; at the end, the peak memory of the mount's process. */
class mounted {
  public:
    mounted(const std::string &dedovu, const std::string &image, const std::string &point,
            const std::string &handles)
        : point_(point)
    {
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            const std::string option = "handles=" + handles;
            execl(dedovu.c_str(), dedovu.c_str(), "mount", "-f", "-o", option.c_str(),
                  image.c_str(), point.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 6000 && pid_ > 0; i++) {
            if (is_mounted(point_))
                return;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                pid_ = -1;
            usleep(10000);
        }
        stop();
    }
    ~mounted() { stop(); }
    bool ok() const { return pid_ > 0; }
    std::string raw() const { return point_ + "/image.raw"; }
    /* Unmounts and waits for the process: its peak resident memory in KiB. */
    long stop()
    {
        if (pid_ <= 0)
            return peak_kib_;
        run({"/bin/fusermount3", "-u", point_}, true);
        int status = 0;
        rusage ru{};
        wait4(pid_, &status, 0, &ru);
        pid_ = -1;
        peak_kib_ = ru.ru_maxrss;
        return peak_kib_;
    }

  private:
    std::string point_;
    pid_t pid_ = -1;
    long peak_kib_ = 0;
};

/* Pseudo-random 4 KiB-aligned offsets inside the image, the same on every
 * run. */
std::vector<uint64_t> random_offsets(uint64_t size, size_t count, uint64_t seed)
{
    std::vector<uint64_t> offsets;
    uint64_t x = seed;
    for (size_t i = 0; i < count; i++)
        offsets.push_back(xorshift64(x) % (size / 4096) * 4096);
    return offsets;
}

/* Reads 4 KiB at each offset from a file with pread, in `readers` threads
 * at once (each its own descriptor, each its share of the offsets). */
bool pread_all(const std::string &file, const std::vector<uint64_t> &offsets, int readers)
{
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; r++)
        threads.emplace_back([&, r] {
            const int fd = open(file.c_str(), O_RDONLY);
            if (fd < 0) {
                ok = false;
                return;
            }
            char buf[4096];
            for (size_t i = static_cast<size_t>(r); i < offsets.size();
                 i += static_cast<size_t>(readers))
                if (pread(fd, buf, sizeof buf, static_cast<off_t>(offsets[i])) != sizeof buf)
                    ok = false;
            close(fd);
        });
    for (auto &t : threads)
        t.join();
    return ok;
}

/* The same reads through zb_read on one handle. */
bool zb_read_all(const std::string &image, const std::vector<uint64_t> &offsets)
{
    zb_handle *zb = zb_open(image.c_str(), O_RDONLY, 0);
    if (!zb)
        return false;
    char buf[4096];
    bool ok = true;
    for (uint64_t off : offsets)
        if (zb_seek(zb, static_cast<int64_t>(off), 0) != static_cast<int64_t>(off) ||
            zb_read(zb, buf, sizeof buf) != static_cast<ptrdiff_t>(sizeof buf))
            ok = false;
    return zb_close(zb) == 0 && ok;
}

/* The whole image as raw bytes through zb_read, to /dev/null. */
bool zb_copy_all(const std::string &image)
{
    zb_handle *zb = zb_open(image.c_str(), O_RDONLY, 0);
    if (!zb)
        return false;
    const int null = open("/dev/null", O_WRONLY);
    std::vector<char> buf(1 << 20);
    bool ok = null >= 0;
    for (;;) {
        const ptrdiff_t n = zb_read(zb, buf.data(), buf.size());
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        if (write(null, buf.data(), static_cast<size_t>(n)) != n)
            ok = false;
    }
    if (null >= 0)
        close(null);
    return zb_close(zb) == 0 && ok;
}

/* Reads the whole file in `readers` threads at once, each its own
 * contiguous part in 128 KiB reads. */
bool read_parts(const std::string &file, uint64_t size, int readers)
{
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    const uint64_t part = size / static_cast<uint64_t>(readers);
    for (int r = 0; r < readers; r++)
        threads.emplace_back([&, r] {
            const int fd = open(file.c_str(), O_RDONLY);
            if (fd < 0) {
                ok = false;
                return;
            }
            std::vector<char> buf(128 << 10);
            const uint64_t from = part * static_cast<uint64_t>(r);
            for (uint64_t at = from; at < from + part; at += buf.size())
                if (pread(fd, buf.data(), buf.size(), static_cast<off_t>(at)) <= 0)
                    ok = false;
            close(fd);
        });
    for (auto &t : threads)
        t.join();
    return ok;
}

bool fuse_usable(std::string &why)
{
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        why = "/dev/fuse: " + std::string(strerror(errno));
        return false;
    }
    if (access("/bin/fusermount3", X_OK) != 0) {
        why = "fusermount3 is not installed";
        return false;
    }
    return true;
}

struct result {
    const char *label;
    double mount_s, floor_s, target; /* target: least mount rate / floor rate */
};

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s DATA_DIR BUILD_DIR [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string data = argv[1], build = argv[2];
    const int runs = argc > 3 ? std::max(1, atoi(argv[3])) : 3;
    const std::string dedovu = build + "/tools/dedovu/dedovu";
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);

    std::string why;
    if (!fuse_usable(why)) {
        printf("mount benchmark skipped: %s\n", why.c_str());
        return 0;
    }
    const uint64_t size = 4ull << 30;
    const std::string zeb = data + "/mixed-4g.zeb";
    make_mixed_zeb(zeb, size);
    /* Absolute, as the kernel lists mounts. */
    char resolved[PATH_MAX];
    const std::string point =
        std::string(realpath(data.c_str(), resolved) ? resolved : data.c_str()) + "/mount-point";
    mkdir(point.c_str(), 0755);
    run({"/bin/fusermount3", "-u", point}, true); /* one left by an interrupted run */
    {
        mounted probe(dedovu, zeb, point, "per-worker");
        if (!probe.ok()) {
            printf("mount benchmark skipped: dedovu mount failed here (no permission to "
                   "mount?)\n");
            return 0;
        }
    }

    const std::vector<uint64_t> offsets = random_offsets(size, 400, 0x2545F4914F6CDD1Dull);
    /* The time of reads through a fresh mount; the mount's peak memory
     * goes to *peak_kib. */
    auto mount_and = [&](const char *handles, auto reads, long *peak_kib = nullptr) {
        mounted m(dedovu, zeb, point, handles);
        if (!m.ok()) {
            fprintf(stderr, "bench: dedovu mount failed\n");
            exit(1);
        }
        const std::string raw = m.raw();
        const double t = timed_child("reading through the mount", [&] { return reads(raw); });
        const long kib = m.stop();
        if (peak_kib)
            *peak_kib = std::max(*peak_kib, kib);
        return t;
    };
    auto cat = [](const std::string &raw) { return run({"/bin/cat", raw}) == 0; };
    auto random_one = [&](const std::string &raw) { return pread_all(raw, offsets, 1); };

    /* The whole image against `dedovu convert` to raw and against a plain
     * zb_read copy, and the random reads against zb_read, alternately. */
    const std::string converted = data + "/mount-bench-convert.raw";
    auto convert = [&] {
        unlink(converted.c_str());
        const int status = run({dedovu, "convert", "-q", zeb, converted});
        unlink(converted.c_str());
        return status == 0;
    };
    std::vector<double> cat_s, convert_s, copy_s, rnd_s, zbr_s;
    for (int i = 0; i < runs; i++) {
        cat_s.push_back(mount_and("per-worker", cat));
        convert_s.push_back(timed_child("dedovu convert", convert));
        copy_s.push_back(timed_child("the zb_read copy", [&] { return zb_copy_all(zeb); }));
        rnd_s.push_back(mount_and("per-worker", random_one));
        zbr_s.push_back(timed_child("the zb_read reads",
                                    [&] { return zb_read_all(zeb, offsets); }));
    }
    const result results[] = {
        {"whole image: cat of image.raw / convert to raw", median(cat_s), median(convert_s), 0.7},
        {"whole image: cat of image.raw / zb_read copy", median(cat_s), median(copy_s), 0},
        {"random 4 KiB: pread of image.raw / zb_read", median(rnd_s), median(zbr_s), 0.5},
    };
    printf("mount benchmark, %ld cores, 4 GiB mixed ZEB image (16 MiB zlib pages), median of "
           "%d runs\n",
           cores, runs);
    printf("%-48s %9s %9s %7s %7s\n", "case", "mount s", "floor s", "rate", "target");
    bool met = true;
    for (const result &r : results) {
        const double rate = r.floor_s / r.mount_s;
        const bool ok = rate >= r.target;
        met = met && ok;
        char target[16] = "-";
        if (r.target > 0)
            snprintf(target, sizeof target, "%.2fx", r.target);
        printf("%-48s %9.2f %9.2f %6.2fx %7s%s\n", r.label, r.mount_s, r.floor_s, rate, target,
               ok ? "" : "  (target missed)");
    }
    printf("rate = floor time / mount time.  Floors: dedovu convert writing a raw file (with its "
           "three digests);\na zb_read loop in 1 MiB reads to /dev/null; the same 4 KiB reads "
           "through zb_read in one process\n");

    /* How the handles are shared: one reader, and four at once. */
    auto random_four = [&](const std::string &raw) { return pread_all(raw, offsets, 4); };
    auto parts_four = [&](const std::string &raw) { return read_parts(raw, size, 4); };
    struct policy_case {
        const char *label;
        double shared_s, per_worker_s;
        long shared_kib, per_worker_kib;
    };
    std::vector<policy_case> policies;
    auto both = [&](const char *label, auto reads) {
        std::vector<double> s, p;
        long s_kib = 0, p_kib = 0;
        for (int i = 0; i < runs; i++) {
            s.push_back(mount_and("shared", reads, &s_kib));
            p.push_back(mount_and("per-worker", reads, &p_kib));
        }
        policies.push_back({label, median(s), median(p), s_kib, p_kib});
    };
    both("cat of image.raw", cat);
    both("random 4 KiB, one reader", random_one);
    both("random 4 KiB, four readers", random_four);
    both("four readers of a quarter each", parts_four);
    printf("\nhandles of the mount: -o handles=shared against -o handles=per-worker\n");
    printf("%-34s %9s %9s %8s %12s %12s\n", "case", "shared s", "worker s", "speed-up",
           "shared KiB", "worker KiB");
    for (const policy_case &c : policies)
        printf("%-34s %9.2f %9.2f %7.2fx %12ld %12ld\n", c.label, c.shared_s, c.per_worker_s,
               c.shared_s / c.per_worker_s, c.shared_kib, c.per_worker_kib);
    printf("KiB: peak resident memory of the mount's process\n");
    rmdir(point.c_str());
    return met ? 0 : 1;
}
