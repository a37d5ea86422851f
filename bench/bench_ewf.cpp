/*
 * bench_ewf.cpp -- times the library writing an EWF image against
 * ewfacquirestream on the same bytes, measured in the same run, and prints
 * the ratio:
 *
 *   - ewfacquirestream -c fast (deflate, libewf's fast level; it digests
 *     the bytes with MD5 as it goes), reading a raw image of mixed content
 *     from its standard input;
 *   - this program reading the same file, digesting it with MD5 on a thread
 *     beside the writing as a tool does, and writing it through zb_write
 *     into name.E01 with the fast level and 8 or more worker threads, the
 *     MD5 stored at the end.
 *
 *   - `dedovu convert` of the same file into NAME.E01 (its defaults: the
 *     fast level, workers on every core), which also makes the SHA-1 and
 *     SHA-256 beside the MD5, stores MD5 and SHA-1, and writes into a
 *     temporary directory beside DEST that it moves into place.
 *
 * The target is at most 0.33 of ewfacquirestream's time, for the library
 * and for dedovu.  All write EnCase 6 images with 32 KiB chunks into
 * segment files of up to the default size, which is split the same way for
 * all; the bytes shown are those of all the segment files.
 *
 * usage: bench_ewf DATA_DIR BUILD_DIR [GIB] [RUNS]
 * The source image (GIB GiB, default 1) is made once in DATA_DIR and reused.
 * The library's write runs as this program started anew (bench_ewf
 * --library-write SOURCE TARGET.E01 THREADS), so that its time and memory
 * are those of a program.
 */
#include "bench_images.h"
#include "bench_run.h"

#include <zeblib.h>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

/* The name of segment file j (1: name.E01) of the image named by its .E01. */
std::string segment_file(const std::string &e01, int j)
{
    char ext[8];
    snprintf(ext, sizeof ext, ".E%02d", j);
    return e01.substr(0, e01.size() - 4) + ext;
}

/* Removes name.E01, name.E02, ... */
void remove_image(const std::string &e01)
{
    unlink(e01.c_str());
    for (int j = 2; j <= 99; j++)
        if (unlink(segment_file(e01, j).c_str()) != 0)
            break;
}

/* The bytes of name.E01, name.E02, ...: an image larger than one segment
 * file's size goes on in the next. */
uint64_t image_bytes(const std::string &e01)
{
    uint64_t total = 0;
    for (int j = 1; j <= 99; j++) {
        const uint64_t n = file_size(segment_file(e01, j));
        if (n == 0)
            break;
        total += n;
    }
    return total;
}

/* The MD5 of the pieces handed to it, on a thread of its own, as a tool
 * digests what it copies beside the writing. */
class md5_thread {
  public:
    md5_thread() : ctx_(EVP_MD_CTX_new()), thread_([this] { run(); })
    {
        EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr);
    }
    ~md5_thread() { EVP_MD_CTX_free(ctx_); }
    /* Digests the piece; wait_for(ticket) tells when it is done with it. */
    uint64_t submit(const unsigned char *p, size_t n)
    {
        std::lock_guard<std::mutex> g(lock_);
        queue_.push_back({p, n});
        changed_.notify_all();
        return ++submitted_;
    }
    void wait_for(uint64_t ticket)
    {
        std::unique_lock<std::mutex> g(lock_);
        changed_.wait(g, [&] { return done_ >= ticket; });
    }
    void finish(unsigned char out[16])
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            stop_ = true;
            changed_.notify_all();
        }
        thread_.join();
        EVP_DigestFinal_ex(ctx_, out, nullptr);
    }

  private:
    void run()
    {
        for (;;) {
            std::pair<const unsigned char *, size_t> piece;
            {
                std::unique_lock<std::mutex> g(lock_);
                changed_.wait(g, [&] { return stop_ || !queue_.empty(); });
                if (queue_.empty())
                    return;
                piece = queue_.front();
                queue_.pop_front();
            }
            EVP_DigestUpdate(ctx_, piece.first, piece.second);
            std::lock_guard<std::mutex> g(lock_);
            done_++;
            changed_.notify_all();
        }
    }
    EVP_MD_CTX *ctx_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::pair<const unsigned char *, size_t>> queue_;
    uint64_t submitted_ = 0, done_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

/* The library's write: the source read in 1 MiB pieces, each digested
 * (beside the writing) and written. */
int library_write(const std::string &source, const std::string &e01, int threads)
{
    remove_image(e01);
    const int fd = open(source.c_str(), O_RDONLY);
    if (fd < 0)
        return 1;
    zb_handle *zb = zb_open(e01.c_str(), O_RDWR | O_CREAT, 0644);
    if (!zb)
        return 1;
    zb_set_compression(zb, ZB_COMPRESSION_ZLIB, 1);
    if (zb_set_threads(zb, threads) != 0)
        return 1;
    md5_thread md5;
    constexpr size_t kBuffers = 4;
    std::vector<std::vector<unsigned char>> bufs(kBuffers, std::vector<unsigned char>(1 << 20));
    std::vector<uint64_t> tickets(kBuffers, 0);
    for (size_t i = 0;; i++) {
        auto &buf = bufs[i % kBuffers];
        md5.wait_for(tickets[i % kBuffers]);
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0)
            return 1;
        if (n == 0)
            break;
        tickets[i % kBuffers] = md5.submit(buf.data(), static_cast<size_t>(n));
        if (zb_write(zb, buf.data(), static_cast<size_t>(n)) != n)
            return 1;
    }
    close(fd);
    unsigned char digest[16];
    md5.finish(digest);
    if (zb_update_seg(zb, "md5", 0, digest, sizeof digest) != 0)
        return 1;
    return zb_close(zb) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 5 && !strcmp(argv[1], "--library-write"))
        return library_write(argv[2], argv[3], atoi(argv[4]));
    if (argc < 3) {
        fprintf(stderr, "usage: %s DATA_DIR BUILD_DIR [GIB] [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string data = argv[1];
    const uint64_t gib = argc > 3 ? strtoull(argv[3], nullptr, 10) : 1;
    const int runs = argc > 4 ? std::max(1, atoi(argv[4])) : 3;
    const uint64_t size = gib << 30;
    const std::string source = data + "/mixed-" + std::to_string(gib) + "g.raw";
    const std::string floor_out = data + "/ewfacquirestream-out";
    const std::string lib_out = data + "/library-out.E01";
    const std::string tool_out = data + "/dedovu-out.E01";
    const std::string tool = std::string(argv[2]) + "/tools/dedovu/dedovu";
    make_mixed(source, size);
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const int threads = static_cast<int>(std::clamp<long>(cores, 8, 32));
    char self_path[4096];
    const ssize_t self_len = readlink("/proc/self/exe", self_path, sizeof self_path - 1);
    if (self_len <= 0) {
        perror("/proc/self/exe");
        return 1;
    }
    const std::string self(self_path, static_cast<size_t>(self_len));

    /* The source in the page cache for every run. */
    run_program({"/bin/cat", source});

    std::vector<double> floor_s, lib_s, tool_s;
    long lib_kib = 0, tool_kib = 0;
    uint64_t floor_bytes = 0, lib_bytes = 0, tool_bytes = 0;
    /* Each run starts with the previous output removed and written back,
     * so that neither pays for the other's dirty pages. */
    for (int i = 0; i < runs; i++) {
        remove_image(floor_out + ".E01");
        remove_image(lib_out);
        sync();
        floor_s.push_back(run_program({"/bin/sh", "-c",
                                       "exec ewfacquirestream -q -c fast -t '" + floor_out +
                                           "' < '" + source + "'"})
                              .seconds);
        floor_bytes = image_bytes(floor_out + ".E01");
        remove_image(floor_out + ".E01");
        sync();
        const sample s =
            run_program({self, "--library-write", source, lib_out, std::to_string(threads)});
        lib_s.push_back(s.seconds);
        lib_kib = std::max(lib_kib, s.max_rss_kib);
        lib_bytes = image_bytes(lib_out);
        remove_image(lib_out);
        remove_image(tool_out);
        sync();
        const sample t = run_program({tool, "convert", "-q", source, tool_out});
        tool_s.push_back(t.seconds);
        tool_kib = std::max(tool_kib, t.max_rss_kib);
        tool_bytes = image_bytes(tool_out);
    }
    remove_image(tool_out);

    const double f = median(floor_s), l = median(lib_s), t = median(tool_s);
    const double ratio = l / f, tool_ratio = t / f;
    const bool met = ratio <= 0.33, tool_met = tool_ratio <= 0.33;
    const double mb = static_cast<double>(size) / 1e6;
    printf("EWF write, %llu GiB of mixed content, %ld cores, median of %d runs\n",
           static_cast<unsigned long long>(gib), cores, runs);
    printf("ewfacquirestream -c fast %.1f s (%.0f MB/s, %llu bytes); library, %d workers, "
           "%.1f s (%.0f MB/s, %llu bytes, peak %ld KiB): time %.2fx (target at most 0.33x)%s\n",
           f, mb / f, static_cast<unsigned long long>(floor_bytes), threads, l, mb / l,
           static_cast<unsigned long long>(lib_bytes), lib_kib, ratio,
           met ? "" : "  (target missed)");
    printf("dedovu convert raw to E01 %.1f s (%.0f MB/s, %llu bytes, peak %ld KiB): time %.2fx "
           "(target at most 0.33x)%s\n",
           t, mb / t, static_cast<unsigned long long>(tool_bytes), tool_kib, tool_ratio,
           tool_met ? "" : "  (target missed)");
    return met && tool_met ? 0 : 1;
}
