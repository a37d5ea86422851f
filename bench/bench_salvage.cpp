/*
 * bench_salvage.cpp -- the salvage open on hostile input: a ZEB file header
 * followed by 1 GiB of random bytes (no segment in it checks, so the walk
 * scans the whole file for the next segment), against a sequential read of
 * the same file measured in the same run.  Prints the time ratio (target: at
 * most 2x the read) and the salvage open's peak memory (target: at most 64
 * MiB).
 *
 * usage: bench_salvage DATA_DIR [GIB] [RUNS]
 * The file is made once in DATA_DIR and reused; every run finds it in the
 * page cache (a first read puts it there).  Both sides run as this program
 * started anew (bench_salvage --open PATH, --read PATH), so that the memory
 * counted is that of a program doing only that.
 */
#include "bench_images.h"
#include "bench_run.h"

#include <zeblib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* The file header and size bytes from a xorshift generator. */
void make_random_zeb(const std::string &path, uint64_t size)
{
    FILE *f = new_image(path, size + 8);
    if (!f)
        return;
    fwrite("ZEB10\r\n\0", 1, 8, f);
    std::vector<uint64_t> block(1 << 17); /* 1 MiB */
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t done = 0; done < size; done += block.size() * 8) {
        for (uint64_t &w : block)
            w = xorshift64(x);
        fwrite(block.data(), 8, block.size(), f);
    }
    close_image(f, path);
}

/* The floor: the file read from start to end in blocks of 1 MiB. */
int sequential_read(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return 1;
    std::vector<unsigned char> buf(1 << 20);
    unsigned long long sum = 0;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0)
            return 1;
        if (n == 0)
            break;
        sum += buf[static_cast<size_t>(n) - 1];
    }
    close(fd);
    return sum == 1 ? 2 : 0; /* uses the bytes, so that the read is not left out */
}

void quiet(void *, const char *) {}

/* The salvage open: the walk finds no segment and records one range. */
int salvage_open(const std::string &path)
{
    zb_open_options o = ZB_OPEN_OPTIONS_INIT;
    o.flags = ZB_OPEN_OPT_SALVAGE | ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS;
    o.reporter = quiet;
    zb_handle *zb = zb_open_with_options(path.c_str(), O_RDONLY, 0, &o);
    if (!zb) {
        fprintf(stderr, "bench: %s: %s\n", path.c_str(), zb_get_last_open_error());
        return 1;
    }
    const zb_salvage_entry *e = nullptr;
    size_t n = 0;
    zb_get_salvage_record(zb, &e, &n);
    const bool as_expected = n >= 1 && e[0].kind == ZB_SALVAGE_DAMAGED && e[0].offset == 8 &&
                             e[0].length == file_size(path) - 8;
    if (!as_expected)
        fprintf(stderr, "bench: the salvage record is not one damaged range over the file\n");
    zb_close(zb);
    return as_expected ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && !strcmp(argv[1], "--open"))
        return salvage_open(argv[2]);
    if (argc == 3 && !strcmp(argv[1], "--read"))
        return sequential_read(argv[2]);
    if (argc < 2) {
        fprintf(stderr, "usage: %s DATA_DIR [GIB] [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string data = argv[1];
    const uint64_t gib = argc > 2 ? std::max<uint64_t>(1, strtoull(argv[2], nullptr, 10)) : 1;
    const int runs = argc > 3 ? std::max(1, atoi(argv[3])) : 3;
    const std::string path = data + "/random-" + std::to_string(gib) + "g.zeb";
    make_random_zeb(path, gib << 30);

    char self_path[4096];
    const ssize_t self_len = readlink("/proc/self/exe", self_path, sizeof self_path - 1);
    if (self_len <= 0) {
        perror("/proc/self/exe");
        return 1;
    }
    const std::string self(self_path, static_cast<size_t>(self_len));

    run_program({self, "--read", path}); /* into the page cache */
    std::vector<double> open_s, read_s;
    long open_kib = 0, read_kib = 0;
    for (int i = 0; i < runs; i++) {
        const sample a = run_program({self, "--open", path});
        const sample b = run_program({self, "--read", path});
        open_s.push_back(a.seconds);
        read_s.push_back(b.seconds);
        open_kib = std::max(open_kib, a.max_rss_kib);
        read_kib = std::max(read_kib, b.max_rss_kib);
    }
    const double t_open = median(open_s), t_read = median(read_s);
    const double ratio = t_open / t_read;
    const double mib = static_cast<double>(open_kib) / 1024.0;
    const bool time_met = ratio <= 2.0, memory_met = mib <= 64.0;
    const double mb = static_cast<double>(gib << 30) / 1e6;
    printf("salvage open of %llu GiB of random bytes after a ZEB header, median of %d runs\n",
           static_cast<unsigned long long>(gib), runs);
    printf("  salvage open %.2f s (%.0f MB/s), sequential read %.2f s (%.0f MB/s): %.2fx the "
           "read (target at most 2.00x)%s\n",
           t_open, mb / t_open, t_read, mb / t_read, ratio, time_met ? "" : "  (target missed)");
    printf("  peak memory: salvage open %.1f MiB (target at most 64 MiB), sequential read %.1f "
           "MiB%s\n",
           mib, static_cast<double>(read_kib) / 1024.0, memory_met ? "" : "  (target missed)");
    return time_met && memory_met ? 0 : 1;
}
