/*
 * bench_python_floor.cpp -- the C side of the Python benchmark
 * (bench_python.py): makes its images, and does through the C API the same
 * random 4 KiB reads the Python package is timed doing, so that the two
 * times are those of the same work.
 *
 * usage: bench_python_floor make PATH GIB PAGESIZE
 *            a ZEB image of GIB GiB of the mixed content (mixed.h) in zlib
 *            pages of PAGESIZE bytes, unless one of that size is there
 *        bench_python_floor reads PATH COUNT SEED SPAN
 *            COUNT reads of 4 KiB at offsets drawn by xorshift64 from SEED
 *            (multiples of 512 below SPAN bytes, or the image size when SPAN
 *            is 0), each a zb_seek and a zb_read; prints the seconds of the
 *            reads (the open not counted) and a check value of the bytes
 */
#include "bench_images.h"
#include "bench_run.h"

#include <zeblib.h>

#include <fcntl.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kRead = 4096;

int make(const std::string &path, uint64_t gib, uint32_t pagesize)
{
    const uint64_t size = gib << 30;
    if (zb_handle *zb = zb_open(path.c_str(), O_RDONLY, 0)) {
        const bool there = zb_get_imagesize(zb) == static_cast<int64_t>(size) &&
                           zb_page_size(zb) == pagesize;
        zb_close(zb);
        if (there)
            return 0;
    }
    fprintf(stderr, "bench: making %s\n", path.c_str());
    unlink(path.c_str());
    zb_handle *zb = zb_open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (!zb || zb_change_pagesize(zb, pagesize) != 0)
        return 1;
    zb_set_compression(zb, ZB_COMPRESSION_ZLIB, -1);
    zb_set_threads(zb, 0);
    if (!write_mixed_content(zb, size))
        return 1;
    return zb_close(zb) == 0 ? 0 : 1;
}

int reads(const std::string &path, uint64_t count, uint64_t seed, uint64_t span)
{
    zb_handle *zb = zb_open(path.c_str(), O_RDONLY, 0);
    if (!zb)
        return 1;
    const int64_t size = zb_get_imagesize(zb);
    if (size < static_cast<int64_t>(kRead))
        return 1;
    if (span == 0 || span > static_cast<uint64_t>(size))
        span = static_cast<uint64_t>(size);
    const uint64_t sectors = (span - kRead) / 512 + 1;
    std::vector<unsigned char> buf(kRead);
    uint64_t x = seed, check = 0;
    const double t0 = now();
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t offset = xorshift64(x) % sectors * 512;
        if (zb_seek(zb, static_cast<int64_t>(offset), 0) != static_cast<int64_t>(offset) ||
            zb_read(zb, buf.data(), kRead) != static_cast<ptrdiff_t>(kRead))
            return 1;
        check = check * 31 + buf[i % kRead];
    }
    const double t1 = now();
    printf("%.6f %" PRIu64 "\n", t1 - t0, check);
    zb_close(zb);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 5 && !strcmp(argv[1], "make"))
        return make(argv[2], strtoull(argv[3], nullptr, 10),
                    static_cast<uint32_t>(strtoul(argv[4], nullptr, 10)));
    if (argc == 6 && !strcmp(argv[1], "reads"))
        return reads(argv[2], strtoull(argv[3], nullptr, 10), strtoull(argv[4], nullptr, 10),
                     strtoull(argv[5], nullptr, 10));
    fprintf(stderr, "usage: %s make PATH GIB PAGESIZE | reads PATH COUNT SEED SPAN\n", argv[0]);
    return 2;
}
