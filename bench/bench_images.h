/*
 * bench_images.h -- the benchmark images' makers, shared by the benchmarks
 * so that they read the same bytes: random and mixed raw files, and the
 * mixed content (mixed.h) written through the library in 16 MiB pages.
 */
#ifndef ZEBLIB_BENCH_IMAGES_H
#define ZEBLIB_BENCH_IMAGES_H

#include "mixed.h"

#include <zeblib.h>

#include <sys/stat.h>
#include <unistd.h>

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

/* Closes a file new_image gave; a write the close reports failed ends
 * the benchmark, which would otherwise time a short file. */
inline void close_image(FILE *f, const std::string &path)
{
    if (fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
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
    close_image(f, path);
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
    close_image(f, path);
}

/* The same content as make_mixed, with the blocks of zeros left as holes:
 * a large source costs its data only. */
inline void make_mixed_with_holes(const std::string &path, uint64_t size)
{
    FILE *f = new_image(path, size);
    if (!f)
        return;
    std::vector<unsigned char> block(1 << 20);
    for (uint64_t i = 0; i < size >> 20; i++) {
        mixed_block(i, block);
        if (std::all_of(block.begin(), block.end(), [](unsigned char c) { return c == 0; })) {
            fseeko(f, static_cast<off_t>(block.size()), SEEK_CUR);
            continue;
        }
        fwrite(block.data(), 1, block.size(), f);
    }
    if (fflush(f) != 0 || ftruncate(fileno(f), static_cast<off_t>(size)) != 0) {
        perror(path.c_str());
        exit(1);
    }
    close_image(f, path);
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
