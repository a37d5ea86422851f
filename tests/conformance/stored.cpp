/*
 * stored.cpp -- reading image files by the format table.
 */
#include "stored.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace zt {

namespace {

// There is no bounds check here, so callers first make sure that at + 4 does not pass the end of
// b. The bytes 00 00 01 02 give 258.
uint32_t be32_at(const bytes &b, size_t at)
{
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

// The length test comes first, so a range running past the end gives false instead of being read.
// n is passed explicitly because the markers contain NUL bytes that must be compared too.
bool text_at(const bytes &b, size_t at, const char *s, size_t n)
{
    return at + n <= b.size() && std::equal(s, s + n, b.begin() + static_cast<long>(at));
}

// Starts at the highest address, the most significant byte, and shifts down to b[at]: 00 80 00 00
// with n = 4 gives 32768. n may be at most 8.
uint64_t le_at(const bytes &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = (v << 8) | b[at + static_cast<size_t>(i)];
    return v;
}

/* A page value that is a .lzma stream (properties 0x5D, the 16 MiB
 * dictionary, the length, data without end marker), through liblzma's own
 * .lzma reader. */
bytes lzma_alone(const bytes &v, size_t cap)
{
    // 13 bytes is the whole .lzma header: 1 of properties, 4 of dictionary size, 8 of length. The
    // reads at offsets 0, 1 and 5 below rely on it.
    if (v.size() < 13) {
        ADD_FAILURE() << "LZMA value of " << v.size() << " bytes";
        return {};
    }
    EXPECT_EQ(v[0], 0x5D);
    EXPECT_EQ(le_at(v, 1, 4), 16777216u);
    lzma_stream s = LZMA_STREAM_INIT;
    bytes out(cap);
    if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK)
        return {};
    s.next_in = v.data();
    s.avail_in = v.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    // All input is supplied at once, so one call must reach LZMA_STREAM_END; data that needs more
    // than cap bytes of output ends with another code and fails.
    lzma_ret r = lzma_code(&s, LZMA_FINISH);
    out.resize(s.total_out);
    lzma_end(&s);
    if (r != LZMA_STREAM_END)
        ADD_FAILURE() << "lzma_code: " << r;
    EXPECT_EQ(le_at(v, 5, 8), out.size()) << "the length in the LZMA header";
    return out;
}

/* A page value decoded by its arg: plain, zlib (at any level), LZMA or all
 * zeros (the value is the length, 4 bytes big-endian). */
bytes decode_page(uint32_t arg, const bytes &v, size_t cap)
{
    switch (arg) {
    case 0x00: return v;
    case 0x01:
    case 0x03: {
        bytes out(cap);
        // n goes in as the room in out and comes back as the number of bytes produced.
        uLongf n = static_cast<uLongf>(cap);
        EXPECT_EQ(uncompress(out.data(), &n, v.data(), static_cast<uLong>(v.size())), Z_OK);
        out.resize(n);
        return out;
    }
    case 0x21: return lzma_alone(v, cap);
    case 0x33: EXPECT_EQ(v.size(), 4u); return v.size() == 4 ? bytes(be32_at(v, 0)) : bytes{};
    default: ADD_FAILURE() << "page arg " << arg; return {};
    }
}

} // namespace

stored_segments zeb_segments_of(const std::string &path)
{
    SCOPED_TRACE(path);
    stored_segments out;
    bytes f = read_file(path);
    EXPECT_TRUE(text_at(f, 0, "ZEB10\r\n\0", 8)) << "file header";
    size_t at = 8;
    while (at < f.size()) {
        if (!text_at(f, at, "ZEB\0", 4) || at + 16 > f.size()) {
            ADD_FAILURE() << "no segment header at " << at;
            break;
        }
        // Held in 64 bits so that the sum below cannot wrap for large 32-bit lengths. With nlen 5
        // and dlen 100 the segment takes 16 + 5 + 100 + 8 = 129 bytes, the figure its tail must
        // repeat.
        uint64_t nlen = be32_at(f, at + 4), dlen = be32_at(f, at + 8);
        uint64_t end = at + 16 + nlen + dlen + 8;
        if (end > f.size()) {
            ADD_FAILURE() << "segment at " << at << " runs past the end";
            break;
        }
        EXPECT_TRUE(text_at(f, end - 8, "ATT\0", 4)) << "tail of the segment at " << at;
        EXPECT_EQ(be32_at(f, end - 4), nlen + dlen + 24) << "length in the tail at " << at;
        std::string name(f.begin() + static_cast<long>(at + 16),
                         f.begin() + static_cast<long>(at + 16 + nlen));
        auto value_at = f.begin() + static_cast<long>(at + 16 + nlen);
        // Fillers have an empty name; their layout is checked like any other, but they are not
        // recorded.
        if (!name.empty()) {
            bool fresh =
                out.emplace(name,
                            stored_segment{be32_at(f, at + 12),
                                           bytes(value_at, value_at + static_cast<long>(dlen))})
                    .second;
            EXPECT_TRUE(fresh) << name << " stored twice";
        }
        at = end;
    }
    return out;
}

bytes image_of_pages(const std::vector<stored_segments> &files, uint32_t pagesize,
                     uint64_t imagesize, std::set<uint32_t> *args)
{
    bytes image;
    // Rounds up: 100000 bytes in pages of 32768 make 4 pages, the last of 1696 bytes.
    const uint64_t pages = (imagesize + pagesize - 1) / pagesize;
    for (uint64_t p = 0; p < pages; p++) {
        const std::string name = "page" + std::to_string(p);
        const stored_segment *found = nullptr;
        // The search goes on after a match so that a page repeated in another file is noticed.
        for (const stored_segments &f : files) {
            auto it = f.find(name);
            if (it == f.end())
                continue;
            EXPECT_EQ(found, nullptr) << name << " in more than one file";
            found = &it->second;
        }
        if (!found) {
            ADD_FAILURE() << name << " missing";
            return image;
        }
        args->insert(found->arg);
        bytes page = decode_page(found->arg, found->value, pagesize);
        EXPECT_EQ(page.size(), std::min<uint64_t>(pagesize, imagesize - p * pagesize)) << name;
        image.insert(image.end(), page.begin(), page.end());
    }
    for (const stored_segments &f : files)
        EXPECT_EQ(f.count("page" + std::to_string(pages)), 0u) << "a page after the end";
    return image;
}

bytes series_bytes(const std::string &first, uint64_t each, size_t *files)
{
    bytes all;
    std::string stem = first.substr(0, first.size() - 3);
    size_t k = 0;
    for (;; k++) {
        char ext[8];
        snprintf(ext, sizeof ext, "%03zu", k);
        std::string name = stem + ext;
        if (access(name.c_str(), F_OK) != 0)
            break;
        // Checks the files read before this one, which is why the last may be of a different size;
        // at k = 0 it compares 0 with 0.
        EXPECT_EQ(all.size(), k * each) << "file " << k - 1 << " is not of the series' size";
        bytes part = read_file(name);
        all.insert(all.end(), part.begin(), part.end());
    }
    *files = k;
    return all;
}

} // namespace zt
