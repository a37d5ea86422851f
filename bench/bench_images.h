/*
 * bench_images.h -- the benchmark images written through the library: the
 * mixed content (mixed.h) in 16 MiB writes, as bench_diskprint makes its
 * paged images and bench_mount its ZEB image, so that both read the same
 * bytes.
 */
#ifndef ZEBLIB_BENCH_IMAGES_H
#define ZEBLIB_BENCH_IMAGES_H

#include "mixed.h"

#include <zeblib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

/* Writes size bytes of mixed content into an open image in 16 MiB writes,
 * each of sixteen 1 MiB blocks.  False when a write fails. */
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
