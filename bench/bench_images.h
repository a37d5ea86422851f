/*
 * bench_images.h -- the benchmark images' contents and their makers, shared
 * by the benchmarks so that they read the same bytes: sparse, random and
 * mixed raw files, and mixed content written through the library in 16 MiB
 * pages.
 */
#ifndef ZEBLIB_BENCH_IMAGES_H
#define ZEBLIB_BENCH_IMAGES_H

#include <zeblib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

inline uint64_t file_size(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

/* A new image file to fill, or nullptr when one of that size is already
 * there. */
inline FILE *new_image(const std::string &path, uint64_t size)
{
    if (file_size(path) == size)
        return nullptr;
    fprintf(stderr, "bench: making %s\n", path.c_str());
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        exit(1);
    }
    return f;
}

/* One xorshift64 step: advances x and returns it. */
inline uint64_t xorshift64(uint64_t &x)
{
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

inline void make_random(const std::string &path, uint64_t size)
{
    FILE *f = new_image(path, size);
    if (!f)
        return;
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 88172645463325252ull;
    for (uint64_t done = 0; done < size; done += block.size() * 8) {
        for (auto &w : block)
            w = xorshift64(x);
        fwrite(block.data(), 8, block.size(), f);
    }
    fclose(f);
}

/* Mixed content, the same bytes for the same offset: 1 MiB blocks of
 * text-like data (half of them), pseudo-random data and zeros. */
inline void mixed_block(uint64_t index, std::vector<unsigned char> &block)
{
    static const char words[] = "the examiner imaged the drive and recorded the hash values of "
                                "every partition table entry, file record and journal block; ";
    uint64_t kind = (index * 2654435761u) % 4;
    uint64_t x = 0x9E3779B97F4A7C15ull ^ (index + 1);
    if (kind < 2) {
        for (size_t i = 0; i < block.size(); i++)
            block[i] = static_cast<unsigned char>(
                words[(i * 3 + index * 7 + i / 4096) % (sizeof words - 1)]);
        /* Numbers here and there so that it is not one repeated phrase. */
        for (size_t i = 0; i < block.size(); i += 97)
            block[i] = static_cast<unsigned char>('0' + xorshift64(x) % 10);
    } else if (kind == 2) {
        for (size_t i = 0; i + 8 <= block.size(); i += 8) {
            xorshift64(x);
            memcpy(block.data() + i, &x, 8);
        }
    } else {
        std::fill(block.begin(), block.end(), 0);
    }
}

inline void make_mixed(const std::string &path, uint64_t size)
{
    FILE *f = new_image(path, size);
    if (!f)
        return;
    std::vector<unsigned char> block(1 << 20);
    for (uint64_t i = 0; i < size >> 20; i++) {
        mixed_block(i, block);
        fwrite(block.data(), 1, block.size(), f);
    }
    fclose(f);
}

/* Writes size bytes of mixed content into an open image in 16 MiB
 * writes, the content of every 1 MiB block set by its index.  False when a
 * write fails. */
inline bool write_mixed_content(zb_handle *zb, uint64_t size)
{
    std::vector<unsigned char> page(16 << 20), block(1 << 20);
    for (uint64_t p = 0; p < size / page.size(); p++) {
        for (size_t b = 0; b < 16; b++) {
            mixed_block(p * 16 + b, block);
            memcpy(page.data() + b * block.size(), block.data(), block.size());
        }
        if (zb_write(zb, page.data(), page.size()) != static_cast<ptrdiff_t>(page.size()))
            return false;
    }
    return true;
}

#endif
