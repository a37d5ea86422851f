/*
 * segments_test.cpp -- segment access through the handle: the quad
 * encoding, the standard metadata helpers, listing, and the bounded name
 * helpers used for derived names.
 */
#include "handle.h"
#include "support/mem_image.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

namespace {

struct Segments : ::testing::Test {
    zt::mem_image image;
    zb_handle *zb = nullptr;
    void SetUp() override
    {
        zt::mem_image_for_next_open(&image);
        zb = zb_open_with("mem", O_RDWR, 0, &zt::mem_vnode);
        ASSERT_NE(zb, nullptr);
    }
    void TearDown() override { zb_close(zb); }
    const zt::mem_segment &seg(const std::string &name) { return image.at(name); }
};

TEST_F(Segments, QuadEncoding)
{
    struct {
        uint64_t value;
        zt::bytes stored;
    } cases[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {(1ull << 32) + 5, {0, 0, 0, 5, 0, 0, 0, 1}},
        {0x0102030405060708ull, {5, 6, 7, 8, 1, 2, 3, 4}},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(zb_update_quad(zb, "imagesize", c.value), 0);
        EXPECT_EQ(seg("imagesize").arg, static_cast<uint32_t>(ZB_ARG_QUAD));
        EXPECT_EQ(seg("imagesize").value, c.stored);
        uint64_t back = 1;
        ASSERT_EQ(zb_get_quad(zb, "imagesize", &back), 0);
        EXPECT_EQ(back, c.value);
    }
    ASSERT_EQ(zb_update_seg(zb, "badsectors", 2, "1234567", 7), 0);
    uint64_t v = 0;
    EXPECT_EQ(zb_get_quad(zb, "badsectors", &v), -1) << "7 bytes are not a quad";
    EXPECT_EQ(zb_get_quad(zb, "absent", &v), -1);
    /* The arg is not checked on reading. */
    ASSERT_EQ(zb_update_seg(zb, "devicesectors", 0, "\0\0\0\x09\0\0\0\0", 8), 0);
    ASSERT_EQ(zb_get_quad(zb, "devicesectors", &v), 0);
    EXPECT_EQ(v, 9u);
}

TEST_F(Segments, LookupResultsAndBufferTooSmall)
{
    ASSERT_EQ(zb_update_seg(zb, "creator", 77, "examiner", 8), 0);
    uint32_t arg = 0;
    size_t len = 0;
    EXPECT_EQ(zb_get_seg(zb, "creator", &arg, nullptr, &len), 0);
    EXPECT_EQ(arg, 77u);
    EXPECT_EQ(len, 8u);
    char buf[4];
    len = sizeof buf;
    EXPECT_EQ(zb_get_seg(zb, "creator", nullptr, buf, &len), -2);
    EXPECT_EQ(zb_get_seg(zb, "nothing", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(zb->bytes_written, 8u);
    ASSERT_EQ(zb_del_seg(zb, "creator"), 0);
    EXPECT_EQ(zb_get_seg(zb, "creator", nullptr, nullptr, nullptr), -1);
}

TEST_F(Segments, StandardMetadataHelpers)
{
    EXPECT_EQ(zb_create_image_gid(zb), 1);
    zt::bytes gid = seg("image_gid").value;
    EXPECT_EQ(gid.size(), 16u);
    EXPECT_EQ(zb_create_image_gid(zb), 0);
    EXPECT_EQ(seg("image_gid").value, gid);

    zb->image_sectorsize = 1024;
    ASSERT_EQ(zb_create_badflag(zb), 0);
    const zt::bytes &marker = seg("badflag").value;
    ASSERT_EQ(marker.size(), 1024u);
    EXPECT_EQ(memcmp(marker.data(), "BAD SECTOR", 11), 0);
    EXPECT_EQ(marker, zb->badflag);
    EXPECT_TRUE(zb->badflag_loaded);
    EXPECT_EQ(seg("badsectors").value, (zt::bytes{0, 0, 0, 0, 0, 0, 0, 0}));

    const char *old_tz = getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(zb_store_acquisition_date(zb, 1700000000), 0);
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    const zt::bytes &date = seg("acquisition_date").value;
    EXPECT_EQ(std::string(date.begin(), date.end()), "2023-11-14 22:13:20\n");
    EXPECT_EQ(seg("acquisition_date").arg, 0u);

    BIO *bio = BIO_new(BIO_s_mem());
    BIO_printf(bio, "<bom>%d</bom>", 42);
    ASSERT_EQ(zb_update_seg_from_bio(zb, "zebbom0", 99, bio), 0);
    BIO_free(bio);
    EXPECT_EQ(seg("zebbom0").arg, 0u);
    EXPECT_EQ(std::string(seg("zebbom0").value.begin(), seg("zebbom0").value.end()),
              "<bom>42</bom>");
}

TEST_F(Segments, NamePredicatesAreExact)
{
    for (const char *n : {"md5", "sha1", "sha256", "image_gid"})
        EXPECT_EQ(zb_is_hex_segment(n), 1) << n;
    for (const char *n : {"MD5", "md5 ", "sha", "image_gid2"})
        EXPECT_EQ(zb_is_hex_segment(n), 0) << n;
    for (const char *n : {"imagesize", "badsectors", "blanksectors", "devicesectors"})
        EXPECT_EQ(zb_is_quad_segment(n), 1) << n;
    EXPECT_EQ(zb_is_quad_segment("pagesize"), 0);
}

TEST(BoundedText, CopyAndAppend)
{
    char buf[64];
    std::string n60(60, 'n'), n56(56, 'm');
    zb_copy_bounded(buf, n60.c_str(), sizeof buf);
    EXPECT_EQ(zb_append_bounded(buf, "/aes256", sizeof buf), 63u);
    EXPECT_EQ(std::string(buf), n60 + "/ae");
    zb_copy_bounded(buf, n56.c_str(), sizeof buf);
    EXPECT_EQ(zb_append_bounded(buf, "/aes256", sizeof buf), 63u);
    EXPECT_EQ(std::string(buf), n56 + "/aes256");

    char small[8];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(zb_copy_bounded(small, "abc", sizeof small), 3u);
    for (size_t i = 3; i < sizeof small; i++)
        EXPECT_EQ(small[i], 0) << "rest of the buffer is zero-filled";
    EXPECT_EQ(zb_copy_bounded(small, "0123456789", sizeof small), 7u);
    EXPECT_STREQ(small, "0123456");
}

} // namespace

namespace {

/* The stored form by hand: the runs as written, and what the library makes
 * of runs given in any order, overlapping or touching. */
TEST_F(Segments, BadSectorMapIsStoredJoinedAndInOrder)
{
    const zb_sector_run given[] = {{40000, 1}, {20480, 8}, {20484, 6}, {20490, 2}, {7, 0}};
    ASSERT_EQ(zb_store_bad_sector_map(zb, given, std::size(given)), 0);
    EXPECT_EQ(seg("bad_sector_map").value, zt::text("20480 12\n40000 1\n"));
    EXPECT_EQ(seg("bad_sector_map").arg, 0u);
    uint64_t total = 0;
    ASSERT_EQ(zb_get_quad(zb, "badsectors", &total), 0);
    EXPECT_EQ(total, 13u);

    zb_sector_run *runs = nullptr;
    size_t count = 0;
    ASSERT_EQ(zb_get_bad_sector_map(zb, &runs, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(runs[0].first, 20480u);
    EXPECT_EQ(runs[0].count, 12u);
    EXPECT_EQ(runs[1].first, 40000u);
    EXPECT_EQ(runs[1].count, 1u);
    free(runs);

    /* No runs: the map goes, the count is 0. */
    ASSERT_EQ(zb_store_bad_sector_map(zb, nullptr, 0), 0);
    EXPECT_FALSE(image.has("bad_sector_map"));
    ASSERT_EQ(zb_get_quad(zb, "badsectors", &total), 0);
    EXPECT_EQ(total, 0u);
    ASSERT_EQ(zb_get_bad_sector_map(zb, &runs, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(runs, nullptr);

    const zb_sector_run past_the_end[] = {{UINT64_MAX, 2}};
    errno = 0;
    EXPECT_EQ(zb_store_bad_sector_map(zb, past_the_end, 1), -1);
    EXPECT_EQ(errno, EINVAL);
}

/* A map read from an image is taken only in its exact form: anything else
 * is refused whole, so that a damaged map is never read as a shorter one. */
TEST_F(Segments, BadSectorMapInAnyOtherFormIsRefused)
{
    const struct {
        const char *label;
        std::string stored;
        size_t runs; /* when taken */
        bool taken;
    } cases[] = {
        {"two runs", "1 2\n9 1\n", 2, true},
        {"empty value", "", 0, true},
        {"no final line feed", "1 2", 0, false},
        {"two blanks", "1  2\n", 0, false},
        {"a sign", "+1 2\n", 0, false},
        {"hex", "0x10 2\n", 0, false},
        {"zero count", "5 0\n", 0, false},
        {"out of order", "9 1\n1 2\n", 0, false},
        {"overlapping", "1 5\n3 1\n", 0, false},
        {"touching", "1 2\n3 1\n", 0, false},
        {"overflowing number", "99999999999999999999 1\n", 0, false},
        {"run past the end", "18446744073709551615 1\n", 0, false},
        {"a NUL inside", std::string("1 2\n\0", 5), 0, false},
        {"carriage return", "1 2\r\n", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(zb_update_seg(zb, "bad_sector_map", 0, c.stored.data(), c.stored.size()), 0);
        zb_sector_run *runs = nullptr;
        size_t count = 99;
        errno = 0;
        EXPECT_EQ(zb_get_bad_sector_map(zb, &runs, &count), c.taken ? 0 : -1);
        EXPECT_EQ(count, c.runs);
        if (!c.taken) {
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(runs, nullptr);
        }
        free(runs);
    }
}

} // namespace
