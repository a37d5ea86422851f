/*
 * plan.h -- the 116 sampled ranges of a diskprint, for the floor programs
 * of the benchmarks: eight 128 KiB ranges at the start, eight at the end and
 * one hundred 64 KiB ranges at sector offsets drawn from the never-reseeded
 * generator.
 */
#ifndef ZEBLIB_BENCH_PLAN_H
#define ZEBLIB_BENCH_PLAN_H

#include <cstdint>
#include <vector>

struct bench_range {
    uint64_t start;
    uint64_t bytes;
};

inline std::vector<bench_range> diskprint_plan(int64_t size, uint32_t sectorsize = 512)
{
    std::vector<bench_range> plan;
    auto add = [&](int64_t start, uint64_t bytes) {
        if (start >= 0 && static_cast<uint64_t>(start) + bytes <= static_cast<uint64_t>(size))
            plan.push_back({static_cast<uint64_t>(start), bytes});
    };
    for (int i = 0; i < 8; i++)
        add(i * 131072LL, 131072);
    for (int j = 0; j < 8; j++)
        add(size - (8 - j) * 131072LL, 131072);
    int64_t sectors = size / sectorsize;
    uint32_t state = 1;
    auto draw = [&state]() {
        state = state * 214013u + 2531011u;
        return static_cast<uint64_t>((state >> 16) & 0x7fff);
    };
    if (sectors > 128)
        for (int k = 0; k < 100; k++) {
            uint64_t hi = draw(), lo = draw();
            add(static_cast<int64_t>(((hi << 32) + lo) % static_cast<uint64_t>(sectors - 128) *
                                     sectorsize),
                65536);
        }
    return plan;
}

#endif
