/*
 * bench_scale.cpp -- whether the cost of an image grows faster than the
 * image: `dedovu convert` raw -> ZEB (16 MiB zlib pages, all workers),
 * `dedovu verify` of the result and its diskprint, for sparse images and
 * for images of mixed content of 1, 4 and 16 GiB (sparse also 64 GiB).
 * Prints seconds and seconds per GiB, peak memory, and the ratio of the
 * largest image's seconds per GiB to the smallest's for convert and verify
 * (the diskprint samples a fixed number of ranges: its seconds are
 * compared, not per GiB), against a target of 1.2; and the largest peak of
 * each size's convert and diskprint against their bounds, 64 MiB and three
 * pages (convert) or two pages (diskprint) per worker.
 *
 * The sources are made once in DATA_DIR and kept (the mixed ones with their
 * blocks of zeros as holes); the ZEB images are removed after each size.
 * BENCH_SCALE (a number of GiB: 1, 4 or 16, default 16) is the largest
 * mixed image; the largest sparse one is four times that, at most 64 GiB.
 * Images up to 4 GiB are timed RUNS times (median), larger ones once.
 *
 * usage: bench_scale DATA_DIR BUILD_DIR [RUNS]
 */
#include "bench_images.h"
#include "bench_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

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

struct row {
    uint64_t gib;
    int runs;
    sample convert, verify, print;
};

/* The median of runs samples of one command; the largest peak. */
sample timed(int runs, const std::vector<std::string> &argv)
{
    std::vector<double> t;
    long peak = 0;
    for (int i = 0; i < runs; i++) {
        const sample s = run_program(argv);
        t.push_back(s.seconds);
        peak = std::max(peak, s.max_rss_kib);
    }
    return {median(t), peak};
}

bool all_met = true;

void ratio(const char *what, double value)
{
    const bool met = value <= 1.2;
    all_met = all_met && met;
    printf("    %s: largest / smallest %.2f, target at most 1.20%s\n", what, value,
           met ? "" : "  (target missed)");
}

/* The largest peak of the rows against 64 MiB and `pages` pages of 16 MiB
 * per worker. */
void peak_bound(const char *what, long largest_kib, int pages, long workers)
{
    const double mib = static_cast<double>(largest_kib) / 1024.0;
    const double bound = 64.0 + 16.0 * pages * static_cast<double>(workers);
    const bool met = mib <= bound;
    all_met = all_met && met;
    printf("    %s peak: %.0f MiB, target at most %.0f MiB%s\n", what, mib, bound,
           met ? "" : "  (target missed)");
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s DATA_DIR BUILD_DIR [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string data = argv[1], build = argv[2];
    const int runs = argc > 3 ? std::max(1, atoi(argv[3])) : 3;
    const char *scale_text = getenv("BENCH_SCALE");
    uint64_t largest = scale_text ? strtoull(scale_text, nullptr, 10) : 16;
    if (largest < 1)
        largest = 1;
    const std::string dedovu = build + "/tools/dedovu/dedovu";
    const std::string divovarazuz = build + "/tools/divovarazuz/divovarazuz";
    const std::string zeb = data + "/scale-out.zeb";
    /* The workers the programs start: one per processor, at most 32. */
    const long workers = std::min<long>(std::max<long>(sysconf(_SC_NPROCESSORS_ONLN), 1), 32);
    printf("bench_scale: %ld cores; images to %llu GiB mixed, %llu GiB sparse; median of %d runs "
           "up to 4 GiB, one run above\n",
           sysconf(_SC_NPROCESSORS_ONLN), static_cast<unsigned long long>(largest),
           static_cast<unsigned long long>(std::min<uint64_t>(4 * largest, 64)), runs);

    for (const bool sparse : {true, false}) {
        std::vector<uint64_t> sizes;
        for (uint64_t g : {uint64_t{1}, uint64_t{4}, uint64_t{16}, uint64_t{64}})
            if (g <= (sparse ? std::min<uint64_t>(4 * largest, 64) : std::min<uint64_t>(largest, 16)))
                sizes.push_back(g);
        std::vector<row> rows;
        for (uint64_t g : sizes) {
            const std::string source =
                data + (sparse ? "/sparse-" : "/mixed-") + std::to_string(g) + "g.raw";
            if (sparse)
                make_sparse(source, g * kGiB);
            else
                make_mixed_with_holes(source, g * kGiB);
            run_program({"md5sum", source}); /* in the page cache, as far as it fits */
            row r{g, g <= 4 ? runs : 1, {0, 0}, {0, 0}, {0, 0}};
            unlink(zeb.c_str());
            r.convert = timed(r.runs, {dedovu, "convert", "-q", "--force", source, zeb});
            r.verify = timed(r.runs, {dedovu, "verify", "-q", zeb});
            r.print = timed(std::max(r.runs, 5), {divovarazuz, zeb});
            unlink(zeb.c_str());
            rows.push_back(r);
        }
        printf("\n%s images\n", sparse ? "sparse" : "mixed");
        printf("  %6s %4s %10s %8s %9s %10s %8s %9s %11s %9s\n", "GiB", "runs", "convert s",
               "s/GiB", "peak MiB", "verify s", "s/GiB", "peak MiB", "diskprint s", "peak MiB");
        for (const row &r : rows) {
            const double g = static_cast<double>(r.gib);
            printf("  %6llu %4d %10.2f %8.2f %9.0f %10.2f %8.2f %9.0f %11.3f %9.0f\n",
                   static_cast<unsigned long long>(r.gib), r.runs, r.convert.seconds,
                   r.convert.seconds / g, static_cast<double>(r.convert.max_rss_kib) / 1024.0,
                   r.verify.seconds, r.verify.seconds / g,
                   static_cast<double>(r.verify.max_rss_kib) / 1024.0, r.print.seconds,
                   static_cast<double>(r.print.max_rss_kib) / 1024.0);
        }
        long convert_peak = 0, print_peak = 0;
        for (const row &r : rows) {
            convert_peak = std::max(convert_peak, r.convert.max_rss_kib);
            print_peak = std::max(print_peak, r.print.max_rss_kib);
        }
        peak_bound("convert", convert_peak, 3, workers);
        peak_bound("diskprint", print_peak, 2, workers);
        if (rows.size() > 1) {
            const row &a = rows.front(), &b = rows.back();
            const double ga = static_cast<double>(a.gib), gb = static_cast<double>(b.gib);
            ratio("convert s/GiB", (b.convert.seconds / gb) / (a.convert.seconds / ga));
            ratio("verify s/GiB", (b.verify.seconds / gb) / (a.verify.seconds / ga));
            ratio("diskprint s", b.print.seconds / a.print.seconds);
        }
    }
    return all_met ? 0 : 1;
}
