/*
 * lzma_codec_test.cpp -- the LZMA page codec against values laid out by hand
 * (header bytes from the format table, coded data from liblzma directly) and
 * against its own output.
 */
#include "lzma_codec.h"
#include "support/mem_image.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstring>

namespace {

using zt::bytes;

using zt::lzma_page_value;
using zt::raw_lzma;
using zt::text_like;

bytes page_value(const bytes &coded, uint64_t declared, uint32_t dict = 0x01000000)
{
    return lzma_page_value(coded, declared, dict);
}

int decompress(const bytes &value, bytes &out, size_t cap)
{
    out.assign(cap, 0xAA);
    size_t len = cap;
    int r = zb_lzma_decompress(out.data(), &len, value.data(), value.size());
    if (r == 0)
        out.resize(len);
    return r;
}

TEST(LzmaCodec, RoundTripWritesTheFixedHeader)
{
    for (size_t n : {size_t{0}, size_t{1}, size_t{4096}, size_t{65536}}) {
        SCOPED_TRACE(n);
        const bytes in = text_like(n);
        bytes out(n + 4096);
        size_t len = out.size();
        ASSERT_EQ(zb_lzma_compress(out.data(), &len, in.data(), static_cast<uint32_t>(n), 9), 0);
        ASSERT_GE(len, 13u);
        out.resize(len);
        const bytes header = zt::builder().u8(0x5D).le32(0x01000000).le64(n).b;
        EXPECT_EQ(bytes(out.begin(), out.begin() + 13), header);
        if (n >= 4096) {
            EXPECT_LT(len, n * 3 / 4);
        }
        bytes back;
        ASSERT_EQ(decompress(out, back, n), 0);
        EXPECT_EQ(back, in);
    }
}

TEST(LzmaCodec, CompressFailures)
{
    const bytes random = zt::pattern(4096, 3);
    bytes out(4096);
    size_t len = out.size();
    /* Random bytes do not shrink: the coded data does not fit the capacity. */
    EXPECT_EQ(zb_lzma_compress(out.data(), &len, random.data(), 4096, 9), ZB_LZMA_E_FAIL);
    EXPECT_EQ(ZB_LZMA_E_FAIL, static_cast<int>(0x80004005u));
    /* A capacity below the header. */
    for (size_t cap : {size_t{0}, size_t{4}, size_t{12}}) {
        bytes small(16, 0xEE);
        len = cap;
        EXPECT_EQ(zb_lzma_compress(small.data(), &len, random.data(), 10, 9), -1) << cap;
        EXPECT_EQ(small[cap], 0xEE) << "wrote past the capacity " << cap;
    }
}

TEST(LzmaCodec, DecodesHandMadeValuesWithAndWithoutEndMarker)
{
    const bytes in = text_like(10000, 11);
    /* The marker costs a few bytes at the end of the coded data. */
    EXPECT_GT(raw_lzma(in, true).size(), raw_lzma(in, false).size());
    for (bool marker : {false, true}) {
        SCOPED_TRACE(marker);
        bytes back;
        ASSERT_EQ(decompress(page_value(raw_lzma(in, marker), in.size()), back, in.size()), 0);
        EXPECT_EQ(back, in);
    }
    /* Any valid properties are accepted: lc 0, lp 2, pb 0 is (0*5+2)*9+0 = 18. */
    lzma_options_lzma o;
    lzma_lzma_preset(&o, 1);
    o.lc = 0;
    o.lp = 2;
    o.pb = 0;
    o.ext_flags = 0;
    o.ext_size_low = 0;
    o.ext_size_high = 0;
    lzma_filter f[2] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    bytes coded(20000);
    size_t pos = 0;
    ASSERT_EQ(lzma_raw_buffer_encode(f, nullptr, in.data(), in.size(), coded.data(), &pos,
                                     coded.size()),
              LZMA_OK);
    coded.resize(pos);
    bytes value = zt::builder().u8(18).le32(1u << 20).le64(in.size()).raw(coded).b;
    bytes back;
    ASSERT_EQ(decompress(value, back, in.size()), 0);
    EXPECT_EQ(back, in);
    /* A header announcing a 4 GiB dictionary decodes a small page without
     * reserving that window. */
    value = page_value(raw_lzma(in, false), in.size(), 0xFFFFFFFFu);
    ASSERT_EQ(decompress(value, back, in.size()), 0);
    EXPECT_EQ(back, in);
}

TEST(LzmaCodec, DecompressFailures)
{
    const bytes in = text_like(5000, 5);
    const bytes good = page_value(raw_lzma(in, false), in.size());
    bytes out;

    /* Shorter than the header. */
    for (size_t n : {size_t{0}, size_t{4}, size_t{5}, size_t{12}})
        EXPECT_EQ(decompress(zt::slice(good, 0, n), out, 8192), -1) << n;
    /* Properties out of range (lc 9) and lc + lp above 4 (lc 3, lp 2) (which this coder
     * does not support). */
    for (uint8_t props : {uint8_t{225}, uint8_t{2 * 9 + 3}}) {
        bytes bad = good;
        bad[0] = props;
        EXPECT_EQ(decompress(bad, out, 8192), -1) << int(props);
    }
    /* The declared size exceeds the capacity: refused before decoding, and
     * nothing is written. */
    EXPECT_EQ(decompress(good, out, in.size() - 1), ZB_LZMA_E_FAIL);
    EXPECT_EQ(out, bytes(in.size() - 1, 0xAA));
    bytes huge = good;
    for (size_t i = 5; i < 13; i++)
        huge[i] = 0xFF;
    EXPECT_EQ(decompress(huge, out, 8192), ZB_LZMA_E_FAIL);
    /* Coded data cut short, and damaged. */
    EXPECT_EQ(decompress(bytes(good.begin(), good.end() - 100), out, 8192), ZB_LZMA_CORRUPT);
    bytes damaged = good;
    for (size_t i = 20; i < 60; i++)
        damaged[i] ^= 0x5A;
    int r = decompress(damaged, out, 8192);
    EXPECT_EQ(r, ZB_LZMA_CORRUPT);
    /* A declared size larger than what the data holds. */
    bytes longer = page_value(raw_lzma(in, false), in.size() + 10);
    EXPECT_EQ(decompress(longer, out, 8192), ZB_LZMA_CORRUPT);
}

TEST(LzmaCodec, DeclaredSizeZeroGivesLengthZero)
{
    bytes out(16);
    size_t len = 16;
    unsigned char in[1] = {0};
    bytes value(32);
    size_t vlen = value.size();
    ASSERT_EQ(zb_lzma_compress(value.data(), &vlen, in, 0, 9), 0);
    ASSERT_EQ(zb_lzma_decompress(out.data(), &len, value.data(), vlen), 0);
    EXPECT_EQ(len, 0u);
}

} // namespace

namespace {

/* A page value is a complete file in the legacy .lzma format (properties,
 * dictionary size, known uncompressed size, no end marker), so the stock
 * .lzma reader of liblzma must decode it: a check of the layout by a reader
 * that shares nothing with ours. */
TEST(LzmaCodec, ValuesAreLegacyLzmaFiles)
{
    for (size_t n : {size_t{1}, size_t{5000}, size_t{65536}}) {
        bytes plain = text_like(n, static_cast<uint32_t>(n));
        bytes value(n + 4096);
        size_t len = value.size();
        ASSERT_EQ(zb_lzma_compress(value.data(), &len, plain.data(), static_cast<uint32_t>(n), 9),
                  0);
        value.resize(len);

        lzma_stream s = LZMA_STREAM_INIT;
        ASSERT_EQ(lzma_alone_decoder(&s, UINT64_MAX), LZMA_OK);
        bytes out(n + 100);
        s.next_in = value.data();
        s.avail_in = value.size();
        s.next_out = out.data();
        s.avail_out = out.size();
        lzma_ret r = lzma_code(&s, LZMA_FINISH);
        size_t produced = out.size() - s.avail_out;
        lzma_end(&s);
        EXPECT_EQ(r, LZMA_STREAM_END) << n;
        out.resize(produced);
        EXPECT_TRUE(out == plain) << n;
    }
}

} // namespace
