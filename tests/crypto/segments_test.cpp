/*
 * segments_test.cpp -- segment access on a ZEB image with an image key
 * installed: stored lengths, reads into buffers of every size that matters,
 * short stored values, unloading the key, the plain and encrypted variants
 * of a name, long names, reads with decryption switched off, and a short
 * last page.  What the file stores is read by the format table.
 */
#include "../conformance/stored.h"
#include "hand_cipher.h"
#include "support/environment.h"

#include <gtest/gtest.h>
#include <zeblib.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace {

using zt::bytes;

const bytes kKey = zt::pattern(32, 601);

class EncryptedSegments : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(open(O_RDWR | O_CREAT)); }

    void open(int flags)
    {
        zb.reset(zb_open(name.c_str(), flags, 0644));
        ASSERT_TRUE(zb);
        ASSERT_EQ(zb_install_key(zb.get(), kKey.data(), 256), 0);
    }
    /* The segments as the file stores them, after closing the handle; the
     * image is opened again with the key. */
    zt::stored_segments stored()
    {
        zb.reset();
        zt::stored_segments s = zt::zeb_segments_of(name);
        EXPECT_NO_FATAL_FAILURE(open(O_RDWR));
        return s;
    }
    int put(const std::string &seg, const bytes &value, int flags = 0)
    {
        return zb_update_segf(zb.get(), seg.c_str(), 0, value.data(), value.size(), flags);
    }
    /* zb_get_seg into a buffer of the given capacity; *len the length after. */
    int get(const std::string &seg, size_t capacity, bytes *value, size_t *len)
    {
        value->assign(capacity + 1, 0xAA);
        *len = capacity;
        int r = zb_get_seg(zb.get(), seg.c_str(), nullptr, value->data(), len);
        value->resize(std::min(*len, capacity));
        return r;
    }
    std::vector<std::string> names() { return zt::segment_names(zb.get(), false); }
    bool listed(const std::string &seg)
    {
        std::vector<std::string> n = names();
        return std::find(n.begin(), n.end(), seg) != n.end();
    }

    zt::TempDir dir;
    std::string name = dir.file("segments.zeb");
    zt::handle_ptr zb;
};

/* A value is read whenever its plain length fits the buffer, whatever the
 * buffer's size; a buffer one byte short is refused with E2BIG and the
 * caller's length left as it was. */
TEST_F(EncryptedSegments, StoredLengthsAndReadsIntoEveryBufferThatHoldsThePlainValue)
{
    const struct {
        size_t plain, stored;
    } cases[] = {{32, 32}, {1, 17}, {0, 0}, {20, 36}, {16, 16}, {17, 33}};
    for (const auto &c : cases)
        ASSERT_EQ(put("v" + std::to_string(c.plain), zt::pattern(c.plain, 3)), 0);
    zt::stored_segments s = stored();

    for (const auto &c : cases) {
        const std::string seg = "v" + std::to_string(c.plain);
        SCOPED_TRACE(seg);
        ASSERT_EQ(s.count(seg + "/aes256"), 1u);
        EXPECT_EQ(s[seg + "/aes256"].value.size(), c.stored);
        size_t len = 12345;
        ASSERT_EQ(zb_get_seg(zb.get(), seg.c_str(), nullptr, nullptr, &len), 0);
        EXPECT_EQ(len, c.plain) << "a length query answers the plain length";
        for (size_t capacity : {c.plain, (c.plain + 15) / 16 * 16, c.stored, size_t{4096}}) {
            bytes v;
            EXPECT_EQ(get(seg, capacity, &v, &len), 0) << "buffer of " << capacity;
            EXPECT_EQ(len, c.plain) << "buffer of " << capacity;
            EXPECT_TRUE(v == zt::pattern(c.plain, 3)) << "buffer of " << capacity;
        }
        if (c.plain > 0) {
            bytes v;
            errno = 0;
            EXPECT_EQ(get(seg, c.plain - 1, &v, &len), ZB_ERR_BUFFER_TOO_SMALL);
            EXPECT_EQ(errno, E2BIG);
            EXPECT_EQ(len, c.plain - 1);
        }
    }
}

TEST_F(EncryptedSegments, StoredValuesOfOneToFifteenBytesReadAsEmpty)
{
    for (size_t n = 1; n <= 15; n++) {
        SCOPED_TRACE(n);
        ASSERT_EQ(put("short/aes256", zt::pattern(n, 4), ZB_UPDATE_NO_ENCRYPT), 0);
        size_t len = 99;
        EXPECT_EQ(zb_get_seg(zb.get(), "short", nullptr, nullptr, &len), 0);
        EXPECT_EQ(len, 0u);
        bytes v;
        EXPECT_EQ(get("short", 64, &v, &len), 0);
        EXPECT_EQ(len, 0u);
    }
}

/* Unloaded, the key no longer encrypts, but still deciphers; it can be
 * installed again, but not twice. */
TEST_F(EncryptedSegments, UnloadingTheKey)
{
    ASSERT_EQ(put("before", zt::text("written with the key")), 0);
    ASSERT_EQ(zb_install_key(zb.get(), nullptr, 256), 0);
    ASSERT_EQ(put("after", zt::text("written without it")), 0);
    EXPECT_TRUE(zt::segment(zb.get(), "before") == zt::text("written with the key"));
    EXPECT_TRUE(zt::segment(zb.get(), "after") == zt::text("written without it"));
    EXPECT_EQ(zb_install_key(zb.get(), kKey.data(), 256), 0);
    EXPECT_EQ(zb_install_key(zb.get(), kKey.data(), 256), ZB_ERR_KEY_INSTALLED);
    ASSERT_EQ(put("again", zt::text("with the key again")), 0);

    zt::stored_segments s = stored();
    EXPECT_EQ(s.count("before/aes256"), 1u);
    EXPECT_EQ(s.count("before"), 0u);
    ASSERT_EQ(s.count("after"), 1u);
    EXPECT_TRUE(s["after"].value == zt::text("written without it"));
    EXPECT_EQ(s.count("after/aes256"), 0u);
    EXPECT_EQ(s.count("again/aes256"), 1u);
}

/* A name never exists plain and encrypted after a write; the encrypted
 * variant is read first; deleting removes both. */
TEST_F(EncryptedSegments, WritingReplacesThePlainVariantAndDeletingRemovesBoth)
{
    ASSERT_EQ(put("n", zt::text("plain"), ZB_UPDATE_NO_ENCRYPT), 0);
    ASSERT_EQ(put("n", zt::text("encrypted")), 0);
    zt::stored_segments s = stored();
    EXPECT_EQ(s.count("n"), 0u);
    EXPECT_EQ(s.count("n/aes256"), 1u);

    ASSERT_EQ(put("n", zt::text("plain again"), ZB_UPDATE_NO_ENCRYPT), 0);
    EXPECT_TRUE(zt::segment(zb.get(), "n") == zt::text("encrypted"));
    s = stored();
    EXPECT_EQ(s.count("n"), 1u);
    EXPECT_EQ(s.count("n/aes256"), 1u);

    EXPECT_EQ(zb_del_seg(zb.get(), "n"), 0);
    s = stored();
    EXPECT_EQ(s.count("n"), 0u);
    EXPECT_EQ(s.count("n/aes256"), 0u);
}

/* Names have at most 63 characters: the suffix is cut to what fits, and a
 * name with no room for any of it is refused rather than stored plain. */
TEST_F(EncryptedSegments, LongNames)
{
    const struct {
        size_t length;
        const char *suffix; /* of the stored name */
        bool listed_plain;  /* listed under its plain name */
    } cases[] = {{56, "/aes256", true}, {57, "/aes25", false}, {62, "/", false}};
    auto name_of = [](size_t n) { return std::to_string(n) + std::string(n - 2, 'x'); };
    for (const auto &c : cases)
        ASSERT_EQ(put(name_of(c.length), zt::pattern(c.length, 5)), 0) << c.length;
    const std::string longest = name_of(63);
    ASSERT_EQ(put(longest, zt::text("kept"), ZB_UPDATE_NO_ENCRYPT), 0);
    errno = 0;
    EXPECT_EQ(put(longest, zt::text("refused")), -1);
    EXPECT_EQ(errno, EINVAL);

    zt::stored_segments s = stored();
    for (const auto &c : cases) {
        const std::string plain = name_of(c.length), kept = plain + c.suffix;
        SCOPED_TRACE(c.length);
        EXPECT_EQ(kept.size(), std::min<size_t>(63, c.length + 7));
        ASSERT_EQ(s.count(kept), 1u);
        EXPECT_EQ(s.count(plain), 0u);
        EXPECT_TRUE(zt::decrypted_form(kKey, plain, s[kept].value) == zt::pattern(c.length, 5));
        EXPECT_TRUE(zt::segment(zb.get(), plain.c_str()) == zt::pattern(c.length, 5));
        EXPECT_TRUE(listed(c.listed_plain ? plain : kept));
    }
    ASSERT_EQ(s.count(longest), 1u);
    EXPECT_TRUE(s[longest].value == zt::text("kept")) << "the refused write changed it";
}

TEST_F(EncryptedSegments, DecryptionSwitchedOff)
{
    const bytes notes = zt::pattern(20, 7);
    ASSERT_EQ(put("notes", notes), 0);
    EXPECT_EQ(zb_has_undecrypted_segments(zb.get()), 0);

    ASSERT_EQ(zb_set_option(zb.get(), ZB_OPTION_AUTO_DECRYPT, 0), 0);
    EXPECT_EQ(zb_has_undecrypted_segments(zb.get()), 1);
    EXPECT_TRUE(listed("notes/aes256"));
    EXPECT_FALSE(listed("notes"));
    EXPECT_EQ(zb_get_seg(zb.get(), "notes", nullptr, nullptr, nullptr), -1);
    const bytes stored_form = zt::segment(zb.get(), "notes/aes256");
    EXPECT_EQ(stored_form.size(), 36u);
    EXPECT_TRUE(zt::decrypted_form(kKey, "notes", stored_form) == notes);

    ASSERT_EQ(zb_set_option(zb.get(), ZB_OPTION_AUTO_DECRYPT, 1), 0);
    EXPECT_EQ(zb_has_undecrypted_segments(zb.get()), 0);
    EXPECT_TRUE(listed("notes"));
    /* The iteration deciphers the values it delivers. */
    ASSERT_EQ(zb_rewind_seg(zb.get()), 0);
    char seg[64];
    bytes value(65536);
    for (;;) {
        size_t len = value.size();
        ASSERT_EQ(zb_get_next_seg(zb.get(), seg, sizeof seg, nullptr, value.data(), &len), 0)
            << "notes not listed";
        if (std::string(seg) == "notes") {
            EXPECT_TRUE(zt::slice(value, 0, len) == notes);
            break;
        }
    }

    zt::handle_ptr plain = zt::open_image(dir.file("plain.zeb"), O_RDWR | O_CREAT);
    ASSERT_TRUE(plain);
    EXPECT_EQ(zb_has_undecrypted_segments(plain.get()), 0);
}

/* The iteration delivers a value whose stored form exceeds the buffer when
 * its plain form fits, and goes on with the next segment. */
TEST(EncryptedListing, ValuesIntoABufferOfThePlainLength)
{
    zt::TempDir dir;
    const std::string name = dir.file("listing.zeb");
    const struct {
        const char *name;
        size_t length; /* stored as 36, 21 and 49 bytes */
    } segs[] = {{"a", 20}, {"b", 5}, {"c", 33}};
    std::vector<zt::zeb_seg> file;
    for (const auto &s : segs)
        file.push_back({std::string(s.name) + "/aes256", 3,
                        zt::encrypted_form(kKey, s.name, zt::pattern(s.length, 8))});
    zt::write_file(name, zt::zeb_file(file));

    zt::handle_ptr zb = zt::open_image(name);
    ASSERT_TRUE(zb);
    ASSERT_EQ(zb_install_key(zb.get(), kKey.data(), 256), 0);
    ASSERT_EQ(zb_rewind_seg(zb.get()), 0);
    for (const auto &s : segs) {
        SCOPED_TRACE(s.name);
        char seg[64] = {};
        uint32_t arg = 0;
        bytes value(33);
        size_t len = value.size();
        ASSERT_EQ(zb_get_next_seg(zb.get(), seg, sizeof seg, &arg, value.data(), &len), 0);
        EXPECT_STREQ(seg, s.name);
        EXPECT_EQ(arg, 3u);
        ASSERT_EQ(len, s.length);
        EXPECT_TRUE(zt::slice(value, 0, len) == zt::pattern(s.length, 8));
    }
    char seg[64];
    size_t len = 0;
    EXPECT_EQ(zb_get_next_seg(zb.get(), seg, sizeof seg, nullptr, nullptr, &len), -1);
}

/* A last page of 4090 bytes is stored as 4106, more than a page: it still
 * reads through the byte stream.  (The image is opened with its passphrase:
 * the sizes are read at open, so a key installed later would come too late
 * for them.) */
TEST(EncryptedPages, ShortLastPageWithinSixteenBytesOfThePageSize)
{
    zt::TempDir dir;
    const std::string name = dir.file("pages.zeb");
    const bytes data = zt::pattern(4096 * 3 + 4090, 6);
    zt::scoped_env pass("ZEBLIB_PASSPHRASE", "pages");
    {
        zt::handle_ptr zb = zt::open_image(name, O_RDWR | O_CREAT);
        ASSERT_TRUE(zb);
        ASSERT_EQ(zb_change_pagesize(zb.get(), 4096), 0);
        zb_set_compression(zb.get(), ZB_COMPRESSION_NONE, 0);
        ASSERT_EQ(zb_write(zb.get(), data.data(), data.size()),
                  static_cast<ptrdiff_t>(data.size()));
    }
    zt::stored_segments s = zt::zeb_segments_of(name);
    ASSERT_EQ(s.count("page3/aes256"), 1u);
    EXPECT_EQ(s["page3/aes256"].value.size(), 4106u);
    EXPECT_EQ(s["page0/aes256"].value.size(), 4096u);

    zt::handle_ptr zb = zt::open_image(name);
    ASSERT_TRUE(zb);
    EXPECT_EQ(zb_get_imagesize(zb.get()), static_cast<int64_t>(data.size()));
    EXPECT_TRUE(zt::read_at(zb.get(), 4096 * 3, 4096) == zt::slice(data, 4096 * 3, 4090));
    EXPECT_TRUE(zt::read_at(zb.get(), 0, data.size() + 1) == data);
}

} // namespace

/* An image key is taken only where new data is stored in segments: a
 * container that keeps its data elsewhere refuses it while being written,
 * so that nothing is stored plain under an image said to be encrypted. */
TEST(ImageKey, RefusedWhereDataIsNotStoredInSegments)
{
    const struct {
        const char *name;
        bool taken;
    } cases[] = {{"i.zeb", true}, {"i.zbd", true}, {"i.raw", false},
                 {"i.000", false}, {"i.zbm", false}, {"i.E01", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zt::TempDir dir;
        zt::stderr_capture quiet;
        if (std::string(c.name) == "i.raw") /* a raw image is written in place */
            zt::write_file(dir.file(c.name), bytes(4096, 0));
        zt::handle_ptr zb = zt::open_image(dir.file(c.name), O_RDWR | O_CREAT, 0644);
        ASSERT_TRUE(zb);
        errno = 0;
        const int r = zb_install_key(zb.get(), kKey.data(), 256);
        if (c.taken) {
            EXPECT_EQ(r, 0);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, ZB_ERROR_UNSUPPORTED);
        }
    }
}
