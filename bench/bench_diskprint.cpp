/*
 * bench_diskprint.cpp -- times divovarazuz on large images against floor
 * programs run in the same session, and prints the ratio of the median wall
 * times and the peak resident memory of each.
 *
 * usage: bench_diskprint DATA_DIR BUILD_DIR [RUNS]
 * The images are made once in DATA_DIR (sparse where possible) and reused.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct sample {
    double seconds;
    long max_rss_kib;
};

sample run_once(const std::vector<std::string> &argv)
{
    timeval t0, t1;
    gettimeofday(&t0, nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    gettimeofday(&t1, nullptr);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "bench: %s failed (status %d)\n", argv[0].c_str(), status);
        exit(1);
    }
    return {static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_usec - t0.tv_usec) / 1e6,
            ru.ru_maxrss};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

uint64_t file_size(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void make_sparse(const std::string &path, uint64_t size)
{
    if (file_size(path) == size)
        return;
    fprintf(stderr, "bench: making %s\n", path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        perror(path.c_str());
        exit(1);
    }
    /* A little data at the start and end so that the digests are not all
     * of zeros. */
    const char text[] = "sparse benchmark image";
    pwrite(fd, text, sizeof text, 0);
    pwrite(fd, text, sizeof text, static_cast<off_t>(size - 4096));
    close(fd);
}

void make_random(const std::string &path, uint64_t size)
{
    if (file_size(path) == size)
        return;
    fprintf(stderr, "bench: making %s\n", path.c_str());
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        exit(1);
    }
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 88172645463325252ull;
    for (uint64_t done = 0; done < size; done += block.size() * 8) {
        for (auto &w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        fwrite(block.data(), 8, block.size(), f);
    }
    fclose(f);
}

struct comparison {
    std::string label;
    std::vector<std::string> tool, floor;
    double target;
};

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s DATA_DIR BUILD_DIR [RUNS]\n", argv[0]);
        return 2;
    }
    std::string data = argv[1], build = argv[2];
    int runs = argc > 3 ? atoi(argv[3]) : 7;
    std::string tool = build + "/tools/divovarazuz/divovarazuz";
    std::string floor_raw = build + "/bench/floor_raw";

    std::string sparse = data + "/sparse-8g.raw", random = data + "/random-1g.raw";
    make_sparse(sparse, 8ull << 30);
    make_random(random, 1ull << 30);

    std::vector<comparison> cases = {
        {"raw sparse 8 GiB", {tool, sparse}, {floor_raw, sparse}, 1.5},
        {"raw random 1 GiB", {tool, random}, {floor_raw, random}, 1.5},
    };

    printf("%-26s %12s %12s %8s %8s %12s %12s\n", "image", "tool s", "floor s", "ratio",
           "target", "tool KiB", "floor KiB");
    bool all_met = true;
    for (const auto &c : cases) {
        run_once(c.tool); /* warm the page cache */
        run_once(c.floor);
        std::vector<double> ts, fs;
        long trss = 0, frss = 0;
        for (int i = 0; i < runs; i++) {
            sample a = run_once(c.tool), b = run_once(c.floor);
            ts.push_back(a.seconds);
            fs.push_back(b.seconds);
            trss = std::max(trss, a.max_rss_kib);
            frss = std::max(frss, b.max_rss_kib);
        }
        double ratio = median(ts) / median(fs);
        bool met = ratio <= c.target;
        all_met = all_met && met;
        printf("%-26s %12.4f %12.4f %8.2f %7.1fx %12ld %12ld%s\n", c.label.c_str(), median(ts),
               median(fs), ratio, c.target, trss, frss, met ? "" : "  (target missed)");
    }
    printf("median of %d runs each; ratio = tool / floor\n", runs);
    return all_met ? 0 : 1;
}
