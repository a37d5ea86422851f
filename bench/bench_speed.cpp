/*
 * bench_speed.cpp -- what copying and reading images cost, against their
 * floors and against other programs, all measured in the same run:
 *
 *   1. page buffers: `dedovu convert` of an 8 GiB sparse raw file to ZEB
 *      with 1 MiB, 64 KiB and the default 16 MiB pages, against md5sum of
 *      the file (the MD5 a copy stores bounds it), and the share of its wall
 *      time spent in the kernel;
 *   2. pages written in pieces: 1 GiB of mixed content read from a raw file
 *      in 1 MiB pieces and written through zb_write as ZEB with 16 MiB zlib
 *      pages, with one worker, eight and all, against the one-worker speed;
 *      the same in whole pages for comparison;
 *   3. the diskprint of the 1 GiB mixed image as ZEB with 1, 2, 4, 8 and
 *      all workers;
 *   4. `dedovu convert` of the 1 GiB mixed raw file to ZEB with 1, 2, 4, 8
 *      and all workers, against md5sum and beside ewfacquirestream (E01,
 *      -c fast -d sha1), qemu-img convert (-c -m N -W -O qcow2) and
 *      pigz -6 -p N, with their output sizes; then the same on two cores
 *      (taskset -c 0,1).
 *
 * Every figure is the median of RUNS runs, the commands of a table taken in
 * turn, each in a process of its own; peak memory is the largest of the
 * runs.  Prints each target as a ratio beside the figure; the exit status
 * is 1 when one is missed.  With BENCH_BEFORE set to the build directory
 * of an earlier version (one with this program built), its figures are
 * measured in turn with these and shown under them.
 *
 * usage: bench_speed DATA_DIR BUILD_DIR [RUNS]
 *        bench_speed --write SOURCE DEST PIECE THREADS   (the writer of 2)
 */
#include "bench_images.h"
#include "bench_run.h"

#include <zeblib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr uint32_t kPage = 16u << 20; /* the default page size */

/* Writes the raw file `source` as a ZEB image with 16 MiB zlib pages
 * through zb_write, in pieces of `piece` bytes read with read(), as a
 * program copying with a buffer of that size does. */
int write_in_pieces(const char *source, const char *dest, size_t piece, int threads)
{
    unlink(dest);
    const int in = open(source, O_RDONLY);
    zb_handle *zb = zb_open(dest, O_RDWR | O_CREAT, 0644);
    if (in < 0 || !zb || zb_set_threads(zb, threads) != 0 || zb_change_pagesize(zb, kPage) != 0)
        return 1;
    zb_set_compression(zb, ZB_COMPRESSION_ZLIB, -1);
    std::vector<unsigned char> buf(piece);
    for (;;) {
        size_t n = 0;
        while (n < piece) {
            const ssize_t got = read(in, buf.data() + n, piece - n);
            if (got < 0)
                return 1;
            if (got == 0)
                break;
            n += static_cast<size_t>(got);
        }
        if (n == 0)
            break;
        if (zb_write(zb, buf.data(), n) != static_cast<ptrdiff_t>(n))
            return 1;
    }
    close(in);
    return zb_close(zb) == 0 ? 0 : 1;
}

void make_sparse(const std::string &path, uint64_t size)
{
    if (file_size(path) == size)
        return;
    fprintf(stderr, "bench: making %s\n", path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char text[] = "sparse benchmark image";
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        pwrite(fd, text, sizeof text, 0) != static_cast<ssize_t>(sizeof text) ||
        pwrite(fd, text, sizeof text, static_cast<off_t>(size - 4096)) !=
            static_cast<ssize_t>(sizeof text)) {
        perror(path.c_str());
        exit(1);
    }
    close(fd);
}

/* One command of a table. */
struct command {
    std::string label;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string in, out;   /* standard input and output files, when given */
    std::string removes;   /* a file removed before each run */
    std::string produces;  /* the output whose size is shown */
};

struct figures {
    double seconds = 0, user = 0, sys = 0;
    long peak_kib = 0;
    uint64_t output = 0;
};

/* With BENCH_BEFORE (the build directory of an earlier version), every
 * command that runs a program of this build also runs, in turn with it,
 * as the same program of that build, writing its output beside; the
 * tables show both, the targets are this build's. */
struct before_build {
    std::string now_dir, dir, now_self, self;
} before;

bool twin_of(const command &c, command &twin)
{
    if (before.dir.empty())
        return false;
    twin = c;
    twin.label = "  before: " + c.label;
    bool found = false;
    auto moved = [&](std::string &s) {
        if (s == before.now_self) {
            s = before.self;
            found = true;
        } else if (s.rfind(before.now_dir + "/tools/", 0) == 0) {
            s = before.dir + s.substr(before.now_dir.size());
            found = true;
        }
    };
    for (std::string &a : twin.argv)
        moved(a);
    if (!found)
        return false;
    /* The name keeps its extension, which tells the container. */
    auto beside = [&c](std::string &s) {
        for (const std::string *out : {&c.removes, &c.produces})
            if (!out->empty() && s == *out) {
                const size_t dot = s.rfind('.');
                const size_t slash = s.rfind('/');
                s.insert(dot != std::string::npos && (slash == std::string::npos || dot > slash)
                             ? dot
                             : s.size(),
                         "-before");
                return;
            }
    };
    for (std::string &a : twin.argv)
        beside(a);
    beside(twin.removes);
    beside(twin.produces);
    return true;
}

/* The rows of the earlier build, by the index of the command they follow. */
std::vector<std::pair<bool, std::pair<command, struct figures>>> before_rows;

/* The commands in turn, `runs` rounds: the medians and the largest peaks. */
std::vector<figures> measure(const std::vector<command> &given, int runs)
{
    std::vector<command> cmds = given;
    std::vector<size_t> twin_at(given.size(), 0);
    for (size_t i = 0; i < given.size(); i++) {
        command twin;
        if (twin_of(given[i], twin)) {
            twin_at[i] = cmds.size();
            cmds.push_back(twin);
        }
    }
    std::vector<std::vector<sample>> all(cmds.size());
    for (int r = 0; r < runs; r++)
        for (size_t i = 0; i < cmds.size(); i++) {
            const command &c = cmds[i];
            if (!c.removes.empty())
                unlink(c.removes.c_str());
            all[i].push_back(run_program(c.argv, c.env, c.in, c.out));
        }
    std::vector<figures> out(cmds.size());
    for (size_t i = 0; i < cmds.size(); i++) {
        std::vector<double> t, u, s;
        for (const sample &x : all[i]) {
            t.push_back(x.seconds);
            u.push_back(x.user);
            s.push_back(x.sys);
            out[i].peak_kib = std::max(out[i].peak_kib, x.max_rss_kib);
        }
        out[i].seconds = median(t);
        out[i].user = median(u);
        out[i].sys = median(s);
        if (!cmds[i].produces.empty())
            out[i].output = file_size(cmds[i].produces);
    }
    before_rows.assign(given.size(), {});
    for (size_t i = 0; i < given.size(); i++)
        if (twin_at[i] != 0) {
            before_rows[i] = {true, {cmds[twin_at[i]], out[twin_at[i]]}};
            if (!cmds[twin_at[i]].produces.empty())
                unlink(cmds[twin_at[i]].produces.c_str());
        }
    out.resize(given.size());
    return out;
}

bool all_met = true;

/* "(target ...)" after a figure, and whether it is met. */
void target(const char *what, double value, double bound, bool at_most = true)
{
    const bool met = at_most ? value <= bound : value >= bound;
    all_met = all_met && met;
    printf("      %s %.2f, target %s %.2f%s\n", what, value, at_most ? "at most" : "at least", bound,
           met ? "" : "  (target missed)");
}

void print_table(const std::vector<command> &cmds, const std::vector<figures> &f,
                 double reference_s, const char *reference)
{
    printf("  %-34s %8s %8s %8s %6s %9s %10s %8s\n", "", "wall s", "user s", "sys s", "sys %",
           "peak MiB", "output MB", reference);
    auto row = [reference_s](const command &c, const figures &x) {
        char output[32] = "";
        if (x.output > 0)
            snprintf(output, sizeof output, "%.0f", static_cast<double>(x.output) / 1e6);
        printf("  %-34s %8.2f %8.2f %8.2f %5.0f%% %9.0f %10s %7.2fx\n", c.label.c_str(), x.seconds,
               x.user, x.sys, 100.0 * x.sys / x.seconds, static_cast<double>(x.peak_kib) / 1024.0,
               output, x.seconds / reference_s);
    };
    for (size_t i = 0; i < cmds.size(); i++) {
        row(cmds[i], f[i]);
        if (i < before_rows.size() && before_rows[i].first)
            row(before_rows[i].second.first, before_rows[i].second.second);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 6 && !strcmp(argv[1], "--write"))
        return write_in_pieces(argv[2], argv[3], strtoull(argv[4], nullptr, 10), atoi(argv[5]));
    if (argc < 3) {
        fprintf(stderr, "usage: %s DATA_DIR BUILD_DIR [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string data = argv[1], build = argv[2];
    const int runs = argc > 3 ? std::max(1, atoi(argv[3])) : 3;
    const std::string dedovu = build + "/tools/dedovu/dedovu";
    const std::string divovarazuz = build + "/tools/divovarazuz/divovarazuz";
    char self_path[4096];
    const ssize_t self_len = readlink("/proc/self/exe", self_path, sizeof self_path - 1);
    if (self_len <= 0) {
        perror("/proc/self/exe");
        return 1;
    }
    const std::string self(self_path, static_cast<size_t>(self_len));
    if (const char *earlier = getenv("BENCH_BEFORE"); earlier && *earlier)
        before = {build, earlier, self, std::string(earlier) + "/bench/bench_speed"};
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const int all = static_cast<int>(std::min<long>(std::max<long>(cores, 1), 32));
    const int eight = std::min(all, 8);
    const std::string n_all = std::to_string(all);
    auto threads = [](int t) { return std::vector<std::string>{"ZEBLIB_THREADS=" + std::to_string(t)}; };

    const std::string sparse = data + "/sparse-8g.raw", mixed = data + "/mixed-1g.raw";
    const std::string mixed_zeb = data + "/mixed-1g-speed.zeb";
    const std::string out_zeb = data + "/speed-out.zeb";
    make_sparse(sparse, 8 * kGiB);
    make_mixed(mixed, kGiB);
    if (file_size(mixed_zeb) == 0)
        run_program({dedovu, "convert", "-q", "--force", mixed, mixed_zeb});
    /* The sources in the page cache. */
    run_program({"md5sum", sparse});
    run_program({"md5sum", mixed});
    printf("bench_speed: %ld cores, median of %d runs; peak = largest resident set of the runs\n",
           cores, runs);

    /* ---- 1. page buffers ---- */
    {
        auto convert = [&](const char *label, const char *page) {
            command c{label, {dedovu, "convert", "-q", "--force"}, {}, "", "", out_zeb, out_zeb};
            if (page)
                c.argv.push_back(std::string("--page-size=") + page);
            c.argv.push_back(sparse);
            c.argv.push_back(out_zeb);
            return c;
        };
        const std::vector<command> cmds = {
            {"md5sum", {"md5sum", sparse}, {}, "", "", "", ""},
            convert("dedovu convert, 1 MiB pages", "1M"),
            convert("dedovu convert, 64 KiB pages", "64K"),
            convert("dedovu convert, 16 MiB pages", nullptr),
        };
        const auto f = measure(cmds, runs);
        printf("\n1. 8 GiB sparse raw -> ZEB, all workers, against md5sum of the file\n");
        print_table(cmds, f, f[0].seconds, "/md5sum");
        printf("    1 MiB pages:\n");
        target("kernel share of the wall time", f[1].sys / f[1].seconds, 0.15);
        target("time / md5sum", f[1].seconds / f[0].seconds, 1.2);
        printf("    64 KiB pages:\n");
        target("time / md5sum", f[2].seconds / f[0].seconds, 1.5);
        printf("    16 MiB pages (the default):\n");
        target("time / md5sum", f[3].seconds / f[0].seconds, 1.1);
    }

    /* ---- 2. pages written in pieces ---- */
    {
        const std::string piece = std::to_string(1u << 20), whole = std::to_string(kPage);
        auto writer = [&](const std::string &label, const std::string &size, int t) {
            return command{label,
                           {self, "--write", mixed, out_zeb, size, std::to_string(t)},
                           {},
                           "",
                           "",
                           out_zeb,
                           out_zeb};
        };
        std::vector<command> cmds = {
            writer("1 MiB pieces, 1 worker", piece, 1),
            writer("1 MiB pieces, " + std::to_string(eight) + " workers", piece, eight),
            writer("1 MiB pieces, " + n_all + " workers", piece, all),
            writer("16 MiB pages, 1 worker", whole, 1),
            writer("16 MiB pages, " + n_all + " workers", whole, all),
        };
        const auto f = measure(cmds, runs);
        printf("\n2. 1 GiB of mixed content through zb_write, 16 MiB zlib pages\n");
        print_table(cmds, f, f[0].seconds, "/1 wkr");
        const int counts[] = {eight, all};
        for (size_t i = 0; i < 2; i++) {
            const int w = counts[i];
            printf("    pieces, %d workers:\n", w);
            target("speed / one worker's", f[0].seconds / f[1 + i].seconds,
                   0.7 * std::min(w, 8), false);
            target("peak MiB", static_cast<double>(f[1 + i].peak_kib) / 1024.0,
                   (w + 4) * (kPage / kMiB) + 32);
        }
    }

    /* ---- 3. diskprint with workers ---- */
    {
        std::vector<command> cmds;
        std::vector<int> counts = {1, 2, 4, 8};
        if (all > 8)
            counts.push_back(all);
        for (int t : counts)
            cmds.push_back({"diskprint, " + std::to_string(t) + " workers",
                            {divovarazuz, mixed_zeb},
                            threads(t),
                            "",
                            "",
                            "",
                            ""});
        const auto f = measure(cmds, std::max(runs, 5));
        printf("\n3. diskprint of the 1 GiB mixed ZEB image (16 MiB zlib pages)\n");
        print_table(cmds, f, f[0].seconds, "/1 wkr");
        printf("    8 workers:\n");
        target("time / one worker's", f[3].seconds / f[0].seconds, 0.15);
        if (all > 8) {
            printf("    %d workers:\n", all);
            target("time / eight workers'", f[4].seconds / f[3].seconds, 1.1);
        }
        for (size_t i = 0; i < counts.size(); i++) {
            printf("    peak, %d workers:\n", counts[i]);
            target("MiB", static_cast<double>(f[i].peak_kib) / 1024.0,
                   64 + 2.0 * counts[i] * (kPage / kMiB));
        }
    }

    /* ---- 4. the copy against md5sum and the peers ---- */
    auto copy_table = [&](const std::vector<std::string> &pin, int n, const std::vector<int> &counts,
                          const char *title) {
        auto with_pin = [&pin](std::vector<std::string> args) {
            args.insert(args.begin(), pin.begin(), pin.end());
            return args;
        };
        const std::string e01 = data + "/speed-out", qcow2 = data + "/speed-out.qcow2",
                          gz = data + "/speed-out.gz";
        std::vector<command> cmds = {{"md5sum", with_pin({"md5sum", mixed}), {}, "", "", "", ""}};
        for (int t : counts)
            cmds.push_back({"dedovu convert, " + std::to_string(t) + " workers",
                            with_pin({dedovu, "convert", "-q", "--force", mixed, out_zeb}),
                            threads(t),
                            "",
                            "",
                            out_zeb,
                            out_zeb});
        const std::string ns = std::to_string(n);
        cmds.push_back({"ewfacquirestream -c fast -d sha1",
                        with_pin({"ewfacquirestream", "-q", "-c", "fast", "-d", "sha1", "-t", e01}),
                        {},
                        mixed,
                        "",
                        e01 + ".E01",
                        e01 + ".E01"});
        cmds.push_back({"qemu-img convert -c -m " + ns + " -W",
                        with_pin({"qemu-img", "convert", "-c", "-m", ns, "-W", "-O", "qcow2", mixed,
                                  qcow2}),
                        {},
                        "",
                        "",
                        qcow2,
                        qcow2});
        cmds.push_back({"pigz -6 -p " + ns, with_pin({"pigz", "-6", "-p", ns}), {}, mixed, gz, gz,
                        gz});
        const auto f = measure(cmds, runs);
        printf("\n%s\n", title);
        print_table(cmds, f, f[0].seconds, "/md5sum");
        const size_t first_peer = counts.size() + 1;
        /* The one with all workers here, beside each peer. */
        const figures &ours = f[counts.size()];
        printf("    dedovu with %d workers beside:", counts.back());
        for (size_t i = first_peer; i < cmds.size(); i++)
            printf(" %s %.2fx time %.2fx size;", cmds[i].argv[pin.size()].c_str(),
                   ours.seconds / f[i].seconds,
                   f[i].output ? static_cast<double>(ours.output) / static_cast<double>(f[i].output)
                               : 0.0);
        printf("\n");
        unlink((e01 + ".E01").c_str());
        unlink(qcow2.c_str());
        unlink(gz.c_str());
        return f;
    };
    {
        std::vector<int> counts = {1, 2, 4, 8};
        if (all > 8)
            counts.push_back(all);
        const auto f = copy_table({}, eight, counts,
                                  "4. 1 GiB of mixed content, raw -> ZEB (16 MiB zlib pages), "
                                  "against md5sum and beside the peers");
        for (size_t i = 0; i < counts.size(); i++) {
            const int w = counts[i];
            printf("    %d workers:\n", w);
            if (w >= 8)
                target("time / md5sum", f[1 + i].seconds / f[0].seconds, 1.25);
            target("peak MiB", static_cast<double>(f[1 + i].peak_kib) / 1024.0,
                   64 + 3.0 * w * (kPage / kMiB));
        }
    }
    {
        const auto f = copy_table({"taskset", "-c", "0,1"}, 2, {1, 2},
                                  "4b. the same on two cores (taskset -c 0,1)");
        printf("    2 workers on 2 cores:\n");
        target("time / one worker's", f[2].seconds / f[1].seconds, 0.6);
    }
    unlink(out_zeb.c_str());
    return all_met ? 0 : 1;
}
