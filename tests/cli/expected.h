/*
 * expected.h -- what a diskprint of a raw image must say, worked out here
 * from the documented sampling plan and the file's own bytes (read with
 * pread and digested with the digest library directly), so that the tool's
 * output is checked against code that shares nothing with it.
 */
#ifndef ZEBLIB_TEST_EXPECTED_H
#define ZEBLIB_TEST_EXPECTED_H

#include <cstdint>
#include <string>
#include <vector>

namespace zt {

/* The sampled ranges of an image of this size, before sorting. */
struct range {
    int64_t start;
    uint64_t bytes;
};
std::vector<range> sample_plan(int64_t imagesize, uint32_t sectorsize = 512);

/* The hash lines (two blanks, the hash element) for the ranges that fit in
 * the file, SHA256 then SHA1 per range, in plan order. */
std::vector<std::string> expected_hash_lines(const std::string &path, int64_t imagesize,
                                             uint32_t sectorsize = 512);

/* Checks a whole document printed by the tool for a raw image with no
 * metadata: exact frame and header lines, hash lines sorted by start and
 * equal as a multiset to the expected ones.  Returns "" or what differs. */
std::string check_raw_document(const std::string &doc, const std::string &path,
                               const std::string &name_in_doc);

std::vector<std::string> lines_of(const std::string &text);

} // namespace zt

#endif
