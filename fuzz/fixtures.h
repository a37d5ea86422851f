/*
 * fixtures.h -- the fixed files that some targets put beside the input, made
 * with the library's own writers, and shared with the seed maker so that the
 * seeds fit them.
 */
#ifndef ZEBLIB_FUZZ_FIXTURES_H
#define ZEBLIB_FUZZ_FIXTURES_H

#include "common.h"

#include <string>

namespace fz {

/* Deterministic bytes (xorshift), the same for the same seed. */
bytes pattern(size_t n, uint32_t seed);

/* Bytes of the raw series of the ZBM target: two files of kZbmRawFileSize
 * bytes, base.000 and base.001. */
constexpr size_t kZbmRawFileSize = 8192;
constexpr uint32_t kZbmPageSize = 4096;
bytes zbm_raw_content();
void make_zbm_raw_series(const std::string &base);
/* Creates base.zbm with its raw series through the library: page size
 * kZbmPageSize, files of kZbmRawFileSize bytes, the content above. */
void make_zbm_image(const std::string &base);

/* Creates the directory dir (name ending in .zbd) through the library: page
 * size 4096, members of at most 20000 bytes, some metadata, and an image of
 * zero, text-like and patterned pages that fills file_000.zeb and
 * file_001.zeb. */
void make_zbd_image(const std::string &dir);

/* A ZEB file written by hand: the header and the given segments. */
struct segment {
    std::string name;
    uint32_t arg;
    bytes value;
};
bytes zeb_file(const std::vector<segment> &segs);
/* The 8-byte quad value as the ZEB format stores it. */
bytes quad(uint64_t v);

} // namespace fz

#endif
