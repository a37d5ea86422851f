/*
 * mixed.h -- the mixed content of the benchmark images, the same bytes for
 * the same offset: 1 MiB blocks of text-like data (half of them),
 * pseudo-random data and zeros.  Shared by the benchmarks that make such
 * images and those that write the same bytes through the library.
 */
#ifndef ZEBLIB_BENCH_MIXED_H
#define ZEBLIB_BENCH_MIXED_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

/* One xorshift64 step: advances x and returns it. */
inline uint64_t xorshift64(uint64_t &x)
{
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

/* Block `index` of 1 MiB (block holds 1 MiB). */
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

#endif
