/*
 * bench_dedovu.cpp -- times `dedovu convert` against floors measured in
 * the same run and prints the ratios:
 *
 *   - a raw image of mixed content converted to ZEB with 16 MiB zlib pages,
 *     against the library writing the same bytes into a ZEB image itself
 *     (made in memory, with the handle's default workers): throughput and
 *     peak memory, although dedovu also reads the source and makes three
 *     whole-image digests;
 *   - the raw image converted to a raw image, against cp.
 *
 * usage: bench_dedovu DATA_DIR BUILD_DIR [GIB] [RUNS]
 * The source image (GIB GiB, default 4) is made once in DATA_DIR and reused.
 * The library's write runs as this program started anew (bench_dedovu
 * --library-write PATH GIB), so that its memory is counted as that of a
 * program, as dedovu's is, not as that of a forked copy of the benchmark.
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

/* The library's own write of the same bytes: 16 MiB zlib pages, each made
 * of sixteen mixed blocks, written whole. */
int library_write(const std::string &path, uint64_t size)
{
    unlink(path.c_str());
    zb_handle *zb = zb_open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (!zb)
        return 1;
    zb_set_compression(zb, ZB_COMPRESSION_ZLIB, -1);
    zb_set_threads(zb, 0);
    if (zb_change_pagesize(zb, 16u << 20) != 0)
        return 1;
    std::vector<unsigned char> page(16 << 20), block(1 << 20);
    for (uint64_t p = 0; p < size / page.size(); p++) {
        for (size_t b = 0; b < 16; b++) {
            mixed_block(p * 16 + b, block);
            memcpy(page.data() + b * block.size(), block.data(), block.size());
        }
        if (zb_write(zb, page.data(), page.size()) != static_cast<ptrdiff_t>(page.size()))
            return 1;
    }
    return zb_close(zb) == 0 ? 0 : 1;
}

struct figures {
    double tool_s, floor_s;
    long tool_kib, floor_kib;
};

/* Alternate runs of the tool and the floor, each after removing what the
 * previous run made: the medians and the largest peaks. */
figures compare(int runs, const std::function<sample()> &tool, const std::function<sample()> &floor)
{
    std::vector<double> t, f;
    figures out{0, 0, 0, 0};
    for (int i = 0; i < runs; i++) {
        const sample a = tool(), b = floor();
        t.push_back(a.seconds);
        f.push_back(b.seconds);
        out.tool_kib = std::max(out.tool_kib, a.max_rss_kib);
        out.floor_kib = std::max(out.floor_kib, b.max_rss_kib);
    }
    out.tool_s = median(t);
    out.floor_s = median(f);
    return out;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 4 && !strcmp(argv[1], "--library-write"))
        return library_write(argv[2], strtoull(argv[3], nullptr, 10) << 30);
    if (argc < 3) {
        fprintf(stderr, "usage: %s DATA_DIR BUILD_DIR [GIB] [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string data = argv[1], build = argv[2];
    const uint64_t gib = argc > 3 ? strtoull(argv[3], nullptr, 10) : 4;
    const int runs = argc > 4 ? std::max(1, atoi(argv[4])) : 3;
    const uint64_t size = gib << 30;
    const std::string tool = build + "/tools/dedovu/dedovu";
    const std::string source = data + "/mixed-" + std::to_string(gib) + "g.raw";
    const std::string zeb_out = data + "/dedovu-out.zeb", zeb_floor = data + "/library-out.zeb";
    const std::string raw_out = data + "/dedovu-out.raw", raw_floor = data + "/cp-out.raw";
    make_mixed(source, size);
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    char self_path[4096];
    const ssize_t self_len = readlink("/proc/self/exe", self_path, sizeof self_path - 1);
    if (self_len <= 0) {
        perror("/proc/self/exe");
        return 1;
    }
    const std::string self(self_path, static_cast<size_t>(self_len));

    /* The source in the page cache for every run. */
    run_program({"/bin/cp", source, raw_floor});

    const figures zeb = compare(
        runs,
        [&] {
            return run_program({tool, "convert", "-q", "--force", "--page-size=16M",
                                "--compress=zlib", source, zeb_out});
        },
        [&] {
            return run_program({self, "--library-write", zeb_floor, std::to_string(gib)});
        });
    unlink(zeb_out.c_str());
    unlink(zeb_floor.c_str());

    const figures raw = compare(
        runs,
        [&] {
            return run_program({tool, "convert", "-q", "--force", source, raw_out});
        },
        [&] {
            unlink(raw_floor.c_str());
            return run_program({"/bin/cp", source, raw_floor});
        });
    unlink(raw_out.c_str());
    unlink(raw_floor.c_str());

    const double mb = static_cast<double>(size) / 1e6;
    const double zeb_ratio = zeb.floor_s / zeb.tool_s;
    const double zeb_mem = static_cast<double>(zeb.tool_kib) / static_cast<double>(zeb.floor_kib);
    const double raw_ratio = raw.floor_s / raw.tool_s;
    const bool zeb_met = zeb_ratio >= 0.9, mem_met = zeb_mem <= 1.2, raw_met = raw_ratio >= 0.8;
    printf("dedovu convert, %llu GiB of mixed content, %ld cores, median of %d runs\n",
           static_cast<unsigned long long>(gib), cores, runs);
    printf("raw to ZEB zlib 16 MiB pages: dedovu %.1f s (%.0f MB/s), library write %.1f s "
           "(%.0f MB/s): throughput %.2fx (target 0.90x)%s\n",
           zeb.tool_s, mb / zeb.tool_s, zeb.floor_s, mb / zeb.floor_s, zeb_ratio,
           zeb_met ? "" : "  (target missed)");
    printf("  peak memory: dedovu %ld KiB, library write %ld KiB: %.2fx (target 1.20x)%s\n",
           zeb.tool_kib, zeb.floor_kib, zeb_mem, mem_met ? "" : "  (target missed)");
    printf("raw to raw: dedovu %.1f s (%.0f MB/s), cp %.1f s (%.0f MB/s): throughput %.2fx "
           "(target 0.80x)%s\n",
           raw.tool_s, mb / raw.tool_s, raw.floor_s, mb / raw.floor_s, raw_ratio,
           raw_met ? "" : "  (target missed)");
    return zeb_met && mem_met && raw_met ? 0 : 1;
}
