/*
 * dedovu_support.h -- fixtures of the dedovu tests: images of every
 * container made through the library or ewf-tools, digests computed with
 * the digest library directly, the program run with its words, segments
 * read back, and offsets of stored values in a ZEB file for corrupting
 * them.
 */
#ifndef DEDOVU_TEST_SUPPORT_H
#define DEDOVU_TEST_SUPPORT_H

#include "support/support.h"

#include <zeblib.h>

#include <string>
#include <vector>

namespace dt {

using zt::bytes;

/* Noise, a run of zeros and text, one sector short of 17 pages of 64 KiB
 * (so that the last page is a short one). */
bytes image_data(size_t size = 16 * 65536 + 65024);

struct digests {
    std::string md5, sha1, sha256;
};
digests digests_of(const bytes &data);

/* A number with a comma between each three digits, as dedovu writes sizes. */
std::string thousands(uint64_t n);

/* convert's summary of a copy of `data` that went well: the names and
 * drivers, the size, the digests, the bad-sector lines (`bad`, ending in a
 * newline), the lines about SOURCE's stored digests, then SUCCESS. */
std::string convert_summary(const std::string &source, const char *source_driver,
                            const std::string &dest, const char *dest_driver, const bytes &data,
                            const std::string &bad = "0\n", const std::string &source_digests = "");

/* Runs dedovu with the words in the directory. */
zt::run_result dedovu(const std::vector<std::string> &words, const std::string &cwd,
                      const std::vector<std::string> &env = {});

/* Source images holding data, made without dedovu: a raw file, through the
 * library (a name the library's probing takes: .zeb, .zbd, .zbm, .000;
 * pages of page_size, files of at most max_file bytes when not 0), or an
 * EWF image through ewfacquirestream (returns the name of its first file). */
void make_raw(const std::string &path, const bytes &data);
void make_through_library(const std::string &path, const bytes &data, uint32_t page_size = 65536,
                          int64_t max_file = 0);
std::string make_ewf(const std::string &dir, const std::string &stem, const bytes &data);

/* An E01 image made through the library (zb_open of NAME.E01): the
 * metadata segments as its header values, the bytes, then the stored MD5
 * and SHA-1 (of `digested`, the bytes themselves when empty; none when
 * `digests` is false) and the acquiry errors. */
struct e01_plan {
    std::vector<std::pair<std::string, std::string>> segments;
    std::vector<zb_sector_run> errors;
    bool digests = true;
    bytes digested;
    int compression = ZB_COMPRESSION_ZLIB;
    int64_t max_file = 0;
};
void make_e01(const std::string &path, const bytes &data, const e01_plan &plan);

/* The record of an EWF image, read through the library; null when it has
 * none. */
struct ewf_record_ptr {
    zb_ewf_record *r = nullptr;
    ewf_record_ptr() = default;
    ewf_record_ptr(const ewf_record_ptr &) = delete;
    ewf_record_ptr &operator=(const ewf_record_ptr &) = delete;
    ~ewf_record_ptr() { zb_free_ewf_record(r); }
};
void read_ewf_record(const std::string &path, ewf_record_ptr &out);
/* One header value of a record by libewf's identifier ("" when absent). */
std::string ewf_value(const zb_ewf_record *r, const std::string &identifier);

/* Every byte of an image read through the library (empty when it cannot
 * be opened). */
bytes image_bytes(const std::string &path);

/* A segment's value, read through the library ("" when absent), as hex or
 * as text. */
std::string stored_hex(const std::string &path, const char *name);
std::string stored_text(const std::string &path, const char *name);
/* Whether the image has the segment. */
bool has_segment(const std::string &path, const char *name);

/* The hash lines of the image's diskprint, made by divovarazuz. */
std::string diskprint_hashes(const std::string &path, const std::vector<std::string> &env = {});

/* The names in a directory, sorted (without . and ..). */
std::vector<std::string> entries(const std::string &dir);

/* The offset in a ZEB file of the value of the segment with that stored
 * name (the header is found by the name and its length); -1 when there is
 * none. */
int64_t value_offset(const bytes &file, const std::string &name);

/* The line of text that contains `part`, or "". */
std::string line_with(const std::string &text, const std::string &part);
/* The lines of a text, without their line feeds. */
std::vector<std::string> lines_of(const std::string &text);

/* An RSA key (or, with ec, a P-256 key) and a self-signed certificate
 * "CN=zeblib test STEM" valid from not_before to not_after seconds from
 * now (negative: in the past), as PEM files DIR/STEM.key and DIR/STEM.crt. */
struct dated_identity {
    std::string key_file, cert_file;
};
dated_identity make_dated_identity(const std::string &dir, const std::string &stem, long not_before,
                                   long not_after, bool ec = false);

/* A ZEB source through the library: the data in pages of 64 KiB and the
 * segments, stored as they are (no digests). */
void make_zeb_with_segments(const std::string &path, const bytes &data,
                            const std::vector<std::pair<std::string, std::string>> &segments);

} // namespace dt

#endif
