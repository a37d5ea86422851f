/*
 * stored.h -- what the files of an image hold, read straight from their
 * bytes by the format table and decoded with zlib and liblzma directly, so
 * that images written through the library are checked without its readers.
 */
#ifndef ZEBLIB_TEST_STORED_H
#define ZEBLIB_TEST_STORED_H

#include "support/support.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zt {

struct stored_segment {
    uint32_t arg = 0;
    bytes value;
};
/* The named segments of one ZEB file (fillers left out).  A deviation from
 * the layout, or a name stored twice, fails the test. */
using stored_segments = std::map<std::string, stored_segment>;
stored_segments zeb_segments_of(const std::string &path);

/* The image held by the page segments of the given files: every page from
 * page0 up to the one holding byte imagesize - 1 exactly once, each of the
 * page size (the last one shorter), decoded by its arg (an LZMA value must
 * announce the 16 MiB dictionary and its own length).  The args met are
 * added to *args.  A missing, repeated or undecodable page fails the test. */
bytes image_of_pages(const std::vector<stored_segments> &files, uint32_t pagesize,
                     uint64_t imagesize, std::set<uint32_t> *args);

/* The bytes of a split raw series first, first+1, ... (name.000, name.001,
 * ...) concatenated; each file but the last must hold `each` bytes. */
bytes series_bytes(const std::string &first, uint64_t each, size_t *files);

} // namespace zt

#endif
