/*
 * fixtures.cpp -- fixed files beside the fuzzed input, written through the
 * library, and ZEB files written by hand.
 */
#include "fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fz {

namespace {

// Builds inputs whose bytes are the same on each run. The image makers create a container through
// the library, set its page and file sizes, add segments and then write the content; a step they
// check aborts the process on failure. The raw series and the ZBM image take their bytes from one
// function, so their contents agree. By contrast, zeb_file lays out segments in memory just as the
// caller lists them, without checking names or duplicates.
[[noreturn]] void fail(const char *what, const std::string &name)
{
    fprintf(stderr, "fixture: %s: %s\n", what, name.c_str());
    abort();
}

// Most significant byte first: 0x01020304 appends 01 02 03 04.
void put_be32(bytes &b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<unsigned char>(v >> s));
}

} // namespace

bytes pattern(size_t n, uint32_t seed)
{
    bytes out(n);
    // Xorshift never leaves zero, so seed 0 is replaced by 1 and gives the same bytes as seed 1.
    uint32_t x = seed ? seed : 1;
    for (auto &c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<unsigned char>(x);
    }
    return out;
}

bytes zbm_raw_content() { return pattern(2 * kZbmRawFileSize, 3); }

void make_zbm_raw_series(const std::string &base)
{
    // Cut in the middle: .000 followed by .001 gives back the whole content.
    bytes all = zbm_raw_content();
    write_file(base + ".000", all.data(), kZbmRawFileSize);
    write_file(base + ".001", all.data() + kZbmRawFileSize, kZbmRawFileSize);
}

void make_zbm_image(const std::string &base)
{
    std::string name = base + ".zbm";
    zb_handle *zb = zb_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (!zb)
        fail("cannot create", name);
    bytes data = zbm_raw_content();
    if (zb_change_pagesize(zb, kZbmPageSize) != 0 ||
        zb_set_max_file_size(zb, static_cast<int64_t>(kZbmRawFileSize)) != 0 ||
        zb_update_seg(zb, "case_num", 0, "F-1", 3) != 0 ||
        zb_write(zb, data.data(), data.size()) != static_cast<ptrdiff_t>(data.size()))
        fail("cannot write", name);
    zb_close(zb);
}

void make_zbd_image(const std::string &dir)
{
    zb_handle *zb = zb_open((dir + "/").c_str(), O_RDWR | O_CREAT, 0755);
    if (!zb)
        fail("cannot create", dir);
    // Six 4096-byte pages of three kinds: page 0 stays zero, 1 and 2 hold repeating text, 3 to 5
    // noise.
    bytes data(6 * 4096, 0);
    const char text[] = "the quick brown fox jumps over the lazy dog. ";
    for (size_t i = 4096; i < 3 * 4096; i++)
        data[i] = static_cast<unsigned char>(text[i % (sizeof text - 1)]);
    bytes noise = pattern(3 * 4096, 5);
    memcpy(data.data() + 3 * 4096, noise.data(), noise.size());
    if (zb_change_pagesize(zb, 4096) != 0 || zb_set_max_file_size(zb, 20000) != 0 ||
        zb_update_seg(zb, "case_num", 0, "D-7", 3) != 0 ||
        zb_update_seg(zb, "acquisition_notes", 0, "fixture", 7) != 0 ||
        zb_write(zb, data.data(), data.size()) != static_cast<ptrdiff_t>(data.size()))
        fail("cannot write", dir);
    zb_close(zb);
}

bytes quad(uint64_t v)
{
    bytes b(8);
    zb_encode_quad(v, b.data());
    return b;
}

bytes zeb_file(const std::vector<segment> &segs)
{
    bytes b = {'Z', 'E', 'B', '1', '0', '\r', '\n', 0};
    for (const segment &s : segs) {
        b.insert(b.end(), {'Z', 'E', 'B', 0});
        put_be32(b, static_cast<uint32_t>(s.name.size()));
        put_be32(b, static_cast<uint32_t>(s.value.size()));
        put_be32(b, s.arg);
        b.insert(b.end(), s.name.begin(), s.name.end());
        b.insert(b.end(), s.value.begin(), s.value.end());
        b.insert(b.end(), {'A', 'T', 'T', 0});
        // The whole segment's length: 16 header bytes, name, value and this 8-byte tail. An 8-byte
        // name without a value gives 32.
        put_be32(b, static_cast<uint32_t>(s.name.size() + s.value.size() + 24));
    }
    return b;
}

} // namespace fz
