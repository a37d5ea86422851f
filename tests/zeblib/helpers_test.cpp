/*
 * helpers_test.cpp -- the shared helpers and formatting helpers: suffix
 * test, segment digest, layer predicates, segment list, hex strings, digit
 * grouping, page names.
 */
#include "support/mem_image.h"

#include <gtest/gtest.h>
#include <zb_segment_list.h>

#include <fcntl.h>

#include <cstring>

namespace {

// Pins down the exact results of the library's name tests, the segment digest and the text
// formatters. Most cases run a table of literal inputs through one helper and compare return value
// or text, without opening anything. The segment list case is the exception: it registers an
// in-memory image, opens a handle on it and loads the list through that handle. The buffer cases
// pass sizes just around the limit, since the helpers differ in how much room they need and in
// what they return when text is cut.
TEST(Helpers, HasSuffix)
{
    // A name that consists of the suffix alone gives 0: at least one character has to stand before
    // it.
    EXPECT_EQ(zb_has_suffix("/sha256", "/sha256"), 0);
    EXPECT_EQ(zb_has_suffix("page0/sha256", "/sha256"), 1);
    EXPECT_EQ(zb_has_suffix("page0/SHA256", "/sha256"), 0);
    EXPECT_EQ(zb_has_suffix(nullptr, "/sha256"), 0);
    EXPECT_EQ(zb_has_suffix("x", nullptr), 0);
    EXPECT_TRUE(zb_has_suffix(std::string("md5/aes256"), std::string("/aes256")));
}

TEST(Helpers, LayerPredicates)
{
    struct {
        const char *name;
        int encryption, signature;
    } cases[] = {
        {"zebkey_evp0", 1, 0},  {"zebkey_evp12", 1, 0},   {"zebkey_aes256", 1, 0},
        {"page3/aes256", 1, 0}, {"zebkey_aes256x", 0, 0}, {"zebbom1", 0, 1},
        {"zebbom42", 0, 1},     {"zebbom1x", 0, 0},       {"zebbom", 0, 0},
        {"page0/sha256", 0, 1}, {"page0", 0, 0},
        /* A bill's name is "zebbom" and decimal digits only. */
        {"zebbom0", 0, 1}, {"zebbom007", 0, 1}, {"zebbom99999999999", 0, 1},
        {"zebbom-1", 0, 0}, {"zebbom 7", 0, 0}, {"zebbom+0", 0, 0}, {"zebbom\t1", 0, 0},
        {"zebbom0x1", 0, 0}, {"zebbom1 ", 0, 0}, {"Zebbom1", 0, 0}, {"xzebbom1", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zb_is_encryption_segment(c.name), c.encryption) << c.name;
        EXPECT_EQ(zb_is_signature_segment(c.name), c.signature) << c.name;
        // The third expectation is derived from the signature column. "page0/sha256" is a
        // signature but lacks the prefix, so 0 is expected; "zebbom1x" has the prefix but is no
        // signature, so 0 again.
        const bool bill = !strncmp(c.name, "zebbom", 6) && c.signature;
        EXPECT_EQ(zb_is_bill_of_materials_name(c.name), bill ? 1 : 0) << c.name;
    }
    EXPECT_EQ(zb_is_bill_of_materials_name(nullptr), 0);
}

TEST(Helpers, SegmentDigestCoversNameNulArgAndValue)
{
    unsigned char got[32], want[32];
    ASSERT_EQ(zb_segment_digest(got, 1, "a", "", 0), 1);
    // The digest input written out: 0x61 is the name "a", the next 0x00 its NUL, and 00 00 00 01
    // the arg 1 as four big-endian bytes. The empty value adds nothing.
    const unsigned char six[] = {0x61, 0x00, 0x00, 0x00, 0x00, 0x01};
    zb_sha256(six, sizeof six, want);
    EXPECT_EQ(memcmp(got, want, 32), 0);
    char hex[66]; /* 64 digits need two bytes of room beyond them */
    zb_hex_string(hex, sizeof hex, got, 32, 0);
    EXPECT_EQ(std::string(hex), zt::sha256_hex(six, sizeof six));
}

TEST(Helpers, HexString)
{
    unsigned char b[16];
    for (int i = 0; i < 16; i++)
        b[i] = static_cast<unsigned char>(0xa0 + i);
    char out[40];
    // 16 bytes make 32 digits, and with a NUL would fit in 33, but the helper wants two spare
    // bytes: size 33 stops after 15 bytes, size 34 gives all 16.
    EXPECT_STREQ(zb_hex_string(out, 33, b, 16, 0), "a0a1a2a3a4a5a6a7a8a9aaabacadae");
    EXPECT_STREQ(zb_hex_string(out, 34, b, 16, 0), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    // Flag 0x2 puts a blank after every second byte, the last pair included; 0x1000 gives capital
    // digits.
    EXPECT_STREQ(zb_hex_string(out, sizeof out, b, 4, 0x2), "a0a1 a2a3 ");
    EXPECT_STREQ(zb_hex_string(out, sizeof out, b, 2, 0x1000), "A0A1");
    EXPECT_STREQ(zb_hex_string(out, 3, b, 2, 0), "");
}

TEST(Helpers, Thousands)
{
    struct {
        int64_t v;
        const char *s;
    } cases[] = {{0, "0"},
                 {999, "999"},
                 {1000, "1,000"},
                 {1000000, "1,000,000"},
                 {1234567, "1,234,567"},
                 {-1000, "-1,000"},
                 {INT64_MIN, "-9,223,372,036,854,775,808"}};
    // The longest row, INT64_MIN, takes 26 characters and a NUL. Its magnitude does not fit in an
    // int64_t, so plainly negating the value would overflow.
    char out[32];
    for (const auto &c : cases)
        EXPECT_STREQ(zb_thousands(out, c.v), c.s);
}

TEST(Helpers, ShellChars)
{
    for (const char *s : {"a&b", "(x", "x)", "*", "?", "`cmd`"})
        EXPECT_EQ(zb_has_shell_chars(s), 1) << s;
    EXPECT_EQ(zb_has_shell_chars("plain-name_1.raw"), 0);
}

TEST(Helpers, PageNumbers)
{
    // Numbers follow C prefixes: "page0x10" is 16 and "page010" is octal 8. A blank before the
    // number is accepted, but one after it, or no digits at all, gives -1.
    struct {
        const char *name;
        int64_t page;
    } cases[] = {{"page0", 0},     {"page12", 12}, {"seg7", 7},        {"page 3", 3},
                 {"page0x10", 16}, {"page010", 8}, {"page12_md5", -1}, {"pagesize", -1},
                 {"page", -1},     {"seg", -1},    {"xpage1", -1},     {"page1 ", -1}};
    for (const auto &c : cases)
        EXPECT_EQ(zb_page_number_of(c.name), c.page) << c.name;
}

TEST(Helpers, SegmentListSkipsEmptyNames)
{
    zt::mem_image image;
    image.put("b", 3, zt::bytes(5));
    image.put("a/sha256", 0, zt::bytes(32));
    image.put("", 0, zt::bytes(1));
    // Has to come before the open, which is given only the name "mem" and no image.
    zt::mem_image_for_next_open(&image);
    zb_handle *zb = zb_open_with("mem", O_RDONLY, 0, &zt::mem_vnode);
    ASSERT_NE(zb, nullptr);
    zb_segment_list list;
    ASSERT_EQ(list.load(zb), 0);
    ASSERT_EQ(list.size(), 2u);
    // "a/sha256" is listed first although "b" was put first.
    EXPECT_EQ(list[0].name, "a/sha256");
    EXPECT_EQ(list[1].name, "b");
    EXPECT_EQ(list[1].datalen, 5u);
    EXPECT_EQ(list[1].arg, 3u);
    EXPECT_TRUE(list.has_signatures());
    EXPECT_TRUE(list.contains("b"));
    // Names are matched whole: "a" is not found through "a/sha256".
    EXPECT_FALSE(list.contains("a"));
    zb_close(zb);
}

} // namespace

namespace {

/* The C form of the redacted name: bounded and terminated like snprintf. */
TEST(Helpers, RedactNameIntoABuffer)
{
    char out[64];
    // The result is the length of the redacted text, 24, not that of the 25-character input: six
    // letters of password become five stars.
    EXPECT_EQ(zb_redact_name("file://u:secret@h/img.raw", out, sizeof out), 24u);
    EXPECT_STREQ(out, "file://u:*****@h/img.raw");
    // Room for seven characters and the NUL; the return value stays the full 24, so a caller can
    // detect the cut.
    char small[8];
    EXPECT_EQ(zb_redact_name("file://u:secret@h/img.raw", small, sizeof small), 24u);
    EXPECT_STREQ(small, "file://");
    EXPECT_EQ(zb_redact_name("disk.raw", nullptr, 0), 8u);
}

} // namespace
