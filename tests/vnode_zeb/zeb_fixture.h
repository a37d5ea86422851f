/*
 * zeb_fixture.h -- ZEB files taken apart byte by byte from the format table,
 * independent of the driver: a parser that lists the segments of a file's
 * bytes (header "ZEB\0", name_len, data_len, arg, name, data, tail "ATT\0",
 * segsize), and views of a handle's segments.  Files are made by hand with
 * zeb_header and zeb_segment from support.h.
 */
#ifndef ZEBLIB_TEST_ZEB_FIXTURE_H
#define ZEBLIB_TEST_ZEB_FIXTURE_H

#include "support/support.h"
#include "zeb_internal.h"

#include <zeblib.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <vector>

namespace zt {

inline uint32_t get_be32(const bytes &b, size_t at)
{
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

struct parsed_segment {
    uint64_t offset;
    std::string name;
    uint32_t arg;
    bytes data;
};

/* The segments of a ZEB file's bytes, in file order; fails the test on any
 * deviation from the format. */
inline std::vector<parsed_segment> parse_zeb(const bytes &f)
{
    std::vector<parsed_segment> out;
    EXPECT_GE(f.size(), 8u);
    if (f.size() < 8)
        return out;
    EXPECT_EQ(bytes(f.begin(), f.begin() + 8), text(std::string("ZEB10\r\n\0", 8)));
    size_t at = 8;
    while (at < f.size()) {
        EXPECT_LE(at + 16, f.size()) << "header cut at " << at;
        if (at + 16 > f.size())
            break;
        EXPECT_EQ(slice(f, at, 4), text(std::string("ZEB\0", 4)));
        uint32_t nlen = get_be32(f, at + 4), dlen = get_be32(f, at + 8);
        size_t end = at + 16 + nlen + dlen + 8;
        EXPECT_LE(end, f.size()) << "segment cut at " << at;
        if (end > f.size())
            break;
        const bytes name = slice(f, at + 16, nlen);
        parsed_segment s{at, std::string(name.begin(), name.end()), get_be32(f, at + 12),
                         slice(f, at + 16 + nlen, dlen)};
        EXPECT_EQ(slice(f, end - 8, 4), text(std::string("ATT\0", 4)));
        EXPECT_EQ(get_be32(f, end - 4), nlen + dlen + 24u);
        out.push_back(s);
        at = end;
    }
    return out;
}

inline std::vector<std::string> names_of(const std::vector<parsed_segment> &segs)
{
    std::vector<std::string> n;
    for (const auto &s : segs)
        n.push_back(s.name);
    return n;
}

/* The handle's table of contents as (name or "<free>", offset) pairs. */
inline std::vector<std::pair<std::string, uint64_t>> toc_of(zb_handle *zb)
{
    std::vector<std::pair<std::string, uint64_t>> t;
    for (const auto &e : zeb_private_of(zb)->toc)
        t.push_back({e.name ? *e.name : "<free>", e.offset});
    return t;
}

/* A value of one segment read through the library. */
inline bytes get_value(zb_handle *zb, const std::string &name, uint32_t *arg = nullptr)
{
    size_t len = 0;
    if (zb_get_seg(zb, name.c_str(), arg, nullptr, &len) != 0)
        return text("<absent>");
    bytes v(len);
    if (zb_get_seg(zb, name.c_str(), arg, v.data(), &len) != 0)
        return text("<unreadable>");
    v.resize(len);
    return v;
}

inline const std::string kHeaderText = std::string("ZEB10\r\n\0", 8);

} // namespace zt

#endif
