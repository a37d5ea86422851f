/*
 * bench_pages.cpp -- the library's worker threads against one-thread floors
 * measured in the same run, for 1, 2, 4, 8 and all workers:
 *   - the diskprint of the 4 GiB mixed ZEB image (16 MiB zlib pages)
 *     against floor_zeb (each touched page inflated once with zlib on one
 *     thread, and the digests);
 *   - writing that image as ZEB with zlib pages against compress2 of the
 *     same pages on one thread;
 *   - writing a 256 MiB mixed image with 4 MiB LZMA pages against LZMA
 *     coding of the same pages on one thread with the page coder's settings.
 * Prints the ratios, the targets, the peak memory of each run in pages, and
 * the number of cores.
 *
 * usage: bench_pages DATA_DIR BUILD_DIR [RUNS]
 */
#include "bench_images.h"
#include "bench_run.h"

#include <zeblib.h>

#include <lzma.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

/* The pages of the mixed content, one at a time, as the writers get them. */
void mixed_page(uint64_t p, uint32_t pagesize, std::vector<unsigned char> &page,
                std::vector<unsigned char> &block)
{
    const uint32_t blocks = pagesize >> 20 ? pagesize >> 20 : 1;
    block.resize(std::min<uint32_t>(pagesize, 1 << 20));
    for (uint32_t b = 0; b < blocks; b++) {
        mixed_block(p * blocks + b, block);
        memcpy(page.data() + b * block.size(), block.data(), block.size());
    }
}

/* Writes size bytes of mixed content as a new ZEB image. */
int library_write(const std::string &path, uint64_t size, uint32_t pagesize, int type, int threads)
{
    unlink(path.c_str());
    zb_handle *zb = zb_open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (!zb || zb_set_threads(zb, threads) != 0 || zb_change_pagesize(zb, pagesize) != 0)
        return 1;
    zb_set_compression(zb, type, -1);
    std::vector<unsigned char> page(pagesize), block;
    for (uint64_t p = 0; p < size / pagesize; p++) {
        mixed_page(p, pagesize, page, block);
        if (zb_write(zb, page.data(), page.size()) != static_cast<ptrdiff_t>(page.size()))
            return 1;
    }
    return zb_close(zb) == 0 ? 0 : 1;
}

/* The floors: the same pages made and coded one after the other. */
int zlib_floor(uint64_t size, uint32_t pagesize)
{
    std::vector<unsigned char> page(pagesize), block, out(compressBound(pagesize));
    unsigned sum = 0;
    for (uint64_t p = 0; p < size / pagesize; p++) {
        mixed_page(p, pagesize, page, block);
        uLongf n = out.size();
        if (compress2(out.data(), &n, page.data(), page.size(), Z_DEFAULT_COMPRESSION) != Z_OK)
            return 1;
        sum += out[n / 2];
    }
    return sum == 0xFFFFFFFFu ? 1 : 0; /* the result is used */
}

int lzma_floor(uint64_t size, uint32_t pagesize)
{
    std::vector<unsigned char> page(pagesize), block, out(pagesize + pagesize / 2 + 4096);
    unsigned sum = 0;
    for (uint64_t p = 0; p < size / pagesize; p++) {
        mixed_page(p, pagesize, page, block);
        /* The page coder's settings: preset 6 with a 128-byte nice length,
         * bt4, and a dictionary of the page's size. */
        lzma_options_lzma o;
        if (lzma_lzma_preset(&o, 6))
            return 1;
        o.nice_len = 128;
        o.mf = LZMA_MF_BT4;
        o.depth = 0;
        o.dict_size = std::max<uint32_t>(pagesize, 4096);
        lzma_filter f[2] = {{LZMA_FILTER_LZMA1, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
        size_t pos = 0;
        if (lzma_raw_buffer_encode(f, nullptr, page.data(), page.size(), out.data(), &pos,
                                   out.size()) != LZMA_OK)
            sum++; /* did not fit: stored plain by the library too */
        else
            sum += out[pos / 2];
    }
    return sum == 0xFFFFFFFFu ? 1 : 0; /* the result is used */
}

std::vector<int> worker_counts(int cores)
{
    std::vector<int> counts;
    const int all = std::min(cores, 32);
    for (int t : {1, 2, 4, 8, all})
        if (t <= all && std::find(counts.begin(), counts.end(), t) == counts.end())
            counts.push_back(t);
    return counts;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s DATA_DIR BUILD_DIR [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string data = argv[1], build = argv[2];
    const int runs = argc > 3 ? std::max(1, atoi(argv[3])) : 5;
    const int cores = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    const std::string tool = build + "/tools/divovarazuz/divovarazuz";
    const std::string floor_zeb = build + "/bench/floor_zeb";
    const uint64_t size = 4ull << 30;
    const uint32_t page = 16u << 20;
    const double page_kib = page / 1024.0;
    bool all_met = true;
    setvbuf(stdout, nullptr, _IOLBF, 0); /* progress shows as it comes */
    printf("cores: %d\n", cores);

    const std::string zeb = data + "/mixed-4g.zeb";
    if (file_size(zeb) == 0) {
        fprintf(stderr, "bench: writing %s through the library\n", zeb.c_str());
        in_child(
            [&] {
                return library_write(zeb, size, page, ZB_COMPRESSION_ZLIB, std::min(cores, 32));
            },
            "writing the image");
    }

    /* Diskprints. */
    run_program({tool, zeb}, {"ZEBLIB_THREADS=1"}); /* warm the page cache */
    std::vector<double> floor_s;
    long floor_rss = 0;
    for (int i = 0; i < runs; i++) {
        sample s = run_program({floor_zeb, zeb});
        floor_s.push_back(s.seconds);
        floor_rss = std::max(floor_rss, s.max_rss_kib);
    }
    const double floor_median = median(floor_s);
    printf("\ndiskprint of %s, 16 MiB zlib pages; floor (zlib, one thread): %.3f s, peak %ld "
           "KiB\n",
           zeb.c_str(), floor_median, floor_rss);
    printf("%8s %10s %8s %8s %12s %8s %8s\n", "workers", "tool s", "ratio", "target", "peak KiB",
           "pages", "limit");
    for (int t : worker_counts(cores)) {
        std::vector<double> ts;
        long rss = 0;
        for (int i = 0; i < runs; i++) {
            sample s = run_program({tool, zeb}, {"ZEBLIB_THREADS=" + std::to_string(t)});
            ts.push_back(s.seconds);
            rss = std::max(rss, s.max_rss_kib);
        }
        const double ratio = median(ts) / floor_median;
        const double target = t >= 8 ? 0.12 : t == 2 ? 0.35 : 0;
        const double pages = static_cast<double>(rss) / page_kib;
        const bool met = (target == 0 || ratio <= target) && pages <= t + 4;
        all_met = all_met && met;
        char target_text[16] = "-";
        if (target > 0)
            snprintf(target_text, sizeof target_text, "%.2fx", target);
        printf("%8d %10.3f %8.3f %8s %12ld %8.1f %8d%s\n", t, median(ts), ratio, target_text, rss,
               pages, t + 4, met ? "" : "  (target missed)");
    }

    /* Writes with zlib pages. */
    const std::string scratch = data + "/scratch-pages.zeb";
    const sample zf = in_child([&] { return zlib_floor(size, page); }, "the zlib floor");
    const double floor_rate = size / zf.seconds / 1e6;
    printf("\nZEB write of 4 GiB, 16 MiB zlib pages; floor (compress2, one thread): %.1f s, "
           "%.1f MB/s\n",
           zf.seconds, floor_rate);
    printf("%8s %10s %10s %8s %8s %12s %8s %8s\n", "workers", "seconds", "MB/s", "x floor",
           "target", "peak KiB", "pages", "limit");
    for (int t : worker_counts(cores)) {
        const sample s =
            in_child([&] { return library_write(scratch, size, page, ZB_COMPRESSION_ZLIB, t); },
                     "the zlib write");
        const double speedup = zf.seconds / s.seconds;
        const double target = 0.7 * std::min(t, 8);
        const double pages = static_cast<double>(s.max_rss_kib) / page_kib;
        const bool met = speedup >= target && pages <= 2 * t + 4;
        all_met = all_met && met;
        printf("%8d %10.2f %10.1f %8.2f %7.2fx %12ld %8.1f %8d%s\n", t, s.seconds,
               size / s.seconds / 1e6, speedup, target, s.max_rss_kib, pages, 2 * t + 4,
               met ? "" : "  (target missed)");
    }

    /* Writes with LZMA pages: a 16 MiB page takes seconds to code, so a
     * smaller image in 4 MiB pages (four blocks of the mixed content each,
     * so that pages cost about the same). */
    const uint64_t lzma_size = 256ull << 20;
    const uint32_t lzma_page = 4u << 20;
    const sample lf = in_child([&] { return lzma_floor(lzma_size, lzma_page); }, "the LZMA floor");
    printf("\nZEB write of 256 MiB, 4 MiB LZMA pages; floor (LZMA, one thread): %.1f s, "
           "%.2f MB/s\n",
           lf.seconds, lzma_size / lf.seconds / 1e6);
    printf("%8s %10s %10s %8s %8s %12s\n", "workers", "seconds", "MB/s", "x floor", "target",
           "peak KiB");
    for (int t : worker_counts(cores)) {
        const sample s = in_child(
            [&] { return library_write(scratch, lzma_size, lzma_page, ZB_COMPRESSION_LZMA, t); },
            "the LZMA write");
        const double speedup = lf.seconds / s.seconds;
        const double target = 0.7 * std::min(t, 8);
        const bool met = speedup >= target;
        all_met = all_met && met;
        printf("%8d %10.2f %10.2f %8.2f %7.2fx %12ld%s\n", t, s.seconds,
               lzma_size / s.seconds / 1e6, speedup, target, s.max_rss_kib,
               met ? "" : "  (target missed)");
    }
    unlink(scratch.c_str());
    printf("\nratio = tool / floor (diskprint, median of %d), x floor = floor / tool (writes)\n",
           runs);
    return all_met ? 0 : 1;
}
