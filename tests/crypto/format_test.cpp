/*
 * format_test.cpp -- encrypted ZEB images against bytes worked out by hand
 * with the cipher called directly: a file built segment by segment opens and
 * reads with its passphrase, and what the library writes under a passphrase
 * deciphers by hand from the file's bytes.
 */
#include "../conformance/stored.h"
#include "hand_cipher.h"
#include "support/environment.h"

#include <gtest/gtest.h>
#include <zeblib.h>

#include <fcntl.h>

#include <cerrno>

namespace {

using zt::bytes;

// The image key is 32 bytes because aes256() expects that length; being fixed, it lets the tests
// work out the ciphertext themselves.
const bytes kImageKey = zt::pattern(32, 501);

/* 4096 bytes in page 0 and 1000 in page 1. */
const bytes kData = zt::pattern(4096 + 1000, 502);
// 20 bytes is one block and 4 over: encrypted_form() adds 12 padding bytes, enciphers 32 and
// appends 4 filler bytes, so 36 are stored.
const bytes kNotes = zt::text("twenty bytes of note");

/* By hand: the key wrapped under "hand-made", pages, the size and a
 * value whose name is longer than the 15 characters of an IV, encrypted;
 * the page size, the sector size and the case number plain, as written
 * before a key was installed. */
bytes hand_made_image()
{
    // At 22 characters the name is cut by name_iv() to "acquisition_not". The IV comes from the
    // plain name, so the "/aes256" suffix is added only to the stored name.
    const std::string notes = "acquisition_notes_long";
    return zt::zeb_file({
        {"zebkey_aes256", 0, zt::key_record("hand-made", kImageKey)},
        {"pagesize", 4096, {}},
        {"sectorsize", 512, {}},
        {"imagesize/aes256", ZB_ARG_QUAD,
         zt::encrypted_form(kImageKey, "imagesize", zt::quad(kData.size()))},
        {"page0/aes256", 0, zt::encrypted_form(kImageKey, "page0", zt::slice(kData, 0, 4096))},
        {"page1/aes256", 0, zt::encrypted_form(kImageKey, "page1", zt::slice(kData, 4096, 1000))},
        {notes + "/aes256", 7, zt::encrypted_form(kImageKey, notes, kNotes)},
        {"case_num", 0, zt::text("CASE-1")},
    });
}

TEST(EncryptedFormat, HandMadeImageReadsWithItsPassphrase)
{
    zt::TempDir dir;
    const std::string name = dir.file("hand.zeb");
    zt::write_file(name, hand_made_image());

    // The passphrase has to be in the environment before the open, since the key is unlocked while
    // the image opens.
    zt::scoped_env pass("ZEBLIB_PASSPHRASE", "hand-made");
    zt::handle_ptr zb = zt::open_image(name);
    ASSERT_TRUE(zb);
    EXPECT_EQ(zb_get_imagesize(zb.get()), static_cast<int64_t>(kData.size()));
    // One byte more than the image holds is asked for, 5097 against 5096, so the read must stop at
    // the image size. Page 1 is stored as 1016 bytes (1000, 8 of padding, 8 of filler), and none
    // of the 16 extra bytes may show up as data.
    EXPECT_TRUE(zt::read_at(zb.get(), 0, kData.size() + 1) == kData);
    uint32_t arg = 0;
    bytes notes(64);
    // len goes in as the room in the buffer and comes back as the length of the value, here 20.
    size_t len = notes.size();
    ASSERT_EQ(zb_get_seg(zb.get(), "acquisition_notes_long", &arg, notes.data(), &len), 0);
    notes.resize(len);
    EXPECT_TRUE(notes == kNotes);
    EXPECT_EQ(arg, 7u);
    EXPECT_TRUE(zt::segment(zb.get(), "case_num") == zt::text("CASE-1"));
    EXPECT_EQ(zt::segment_names(zb.get(), false),
              (std::vector<std::string>{"zebkey_aes256", "pagesize", "sectorsize", "imagesize",
                                        "page0", "page1", "acquisition_notes_long", "case_num"}));
    EXPECT_EQ(zb_has_undecrypted_segments(zb.get()), 0);
}

TEST(EncryptedFormat, HandMadeImageWithoutItsKeyShowsOnlyStoredForms)
{
    zt::TempDir dir;
    const std::string name = dir.file("hand.zeb");
    zt::write_file(name, hand_made_image());

    // The open must succeed even while the image is locked; what fails is reading the values that
    // need the key.
    zt::handle_ptr zb = zt::open_image(name);
    ASSERT_TRUE(zb);
    // Cleared first, so that EPERM can only come from the size query.
    errno = 0;
    EXPECT_EQ(zb_get_imagesize(zb.get()), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(zb_has_undecrypted_segments(zb.get()), 1);
    // A locked segment is not found under its plain name; its suffixed name, asked for next, gives
    // the stored bytes untouched.
    EXPECT_EQ(zb_get_seg(zb.get(), "page0", nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(zt::segment(zb.get(), "page1/aes256") ==
                zt::encrypted_form(kImageKey, "page1", zt::slice(kData, 4096, 1000)));
    EXPECT_EQ(zt::segment_names(zb.get(), false),
              (std::vector<std::string>{"zebkey_aes256", "pagesize", "sectorsize",
                                        "imagesize/aes256", "page0/aes256", "page1/aes256",
                                        "acquisition_notes_long/aes256", "case_num"}));
}

/* The library's image, taken apart by hand: the key unwrapped with the
 * passphrase's digest, every value deciphered with it. */
TEST(EncryptedFormat, WrittenValuesDecipherByHand)
{
    zt::TempDir dir;
    const std::string name = dir.file("written.zeb");
    const std::string passphrase = "written by the library";
    const bytes data = zt::pattern(2 * 4096 + 100, 503);
    struct value_case {
        std::string name;
        size_t length, stored;
    };
    // A value of n bytes is stored as n rounded up to whole blocks plus n mod 16 filler bytes: 20
    // gives 32 + 4 = 36, and 5 gives 16 + 5 = 21. The remainder is what lets decrypted_form()
    // recover the length: 36 - 4 - 12 = 20.
    const value_case values[] = {{"v0", 0, 0},    {"v1", 1, 17},   {"v16", 16, 16},
                                 {"v20", 20, 36}, {"v32", 32, 32}, {"name_of_more_than_15", 5, 21}};
    {
        // No key call is made here: creating the image with a passphrase set is what makes its
        // key. The block ends before the file is examined, so the handle is gone by then.
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", passphrase.c_str());
        zt::handle_ptr zb = zt::open_image(name, O_RDWR | O_CREAT);
        ASSERT_TRUE(zb);
        ASSERT_EQ(zb_change_pagesize(zb.get(), 4096), 0);
        // Pages are compared with the raw data after deciphering, which holds only if they are
        // stored uncompressed.
        zb_set_compression(zb.get(), ZB_COMPRESSION_NONE, 0);
        for (const value_case &v : values)
            ASSERT_EQ(zb_update_seg(zb.get(), v.name.c_str(), 40 + static_cast<uint32_t>(v.length),
                                    zt::pattern(v.length, 9).data(), v.length),
                      0);
        ASSERT_EQ(zb_write(zb.get(), data.data(), data.size()),
                  static_cast<ptrdiff_t>(data.size()));
    }

    zt::stored_segments segs = zt::zeb_segments_of(name);
    // Presence is asserted before indexing, because operator[] on a map would add an empty entry
    // for a missing name.
    ASSERT_TRUE(segs.count("zebkey_aes256"));
    const zt::stored_segment &record = segs["zebkey_aes256"];
    EXPECT_EQ(record.arg, 0u);
    // 4 bytes of version, 32 of wrapped key and 16 of check block.
    ASSERT_EQ(record.value.size(), 52u);
    zt::unwrapped k = zt::unwrap_record(passphrase, record.value);
    EXPECT_EQ(k.version, 1u);
    // ECB blocks are independent, so this shows only that the passphrase digest is right; the key
    // itself is proved by the values deciphered below.
    EXPECT_TRUE(k.check == zt::kCheckConstant) << "check block under SHA-256 of the passphrase";

    for (const value_case &v : values) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(segs.count(v.name), 0u) << "stored plain";
        ASSERT_EQ(segs.count(v.name + "/aes256"), 1u);
        const zt::stored_segment &s = segs[v.name + "/aes256"];
        EXPECT_EQ(s.arg, 40 + v.length) << "the arg is stored as it is";
        EXPECT_EQ(s.value.size(), v.stored);
        EXPECT_TRUE(zt::decrypted_form(k.key, v.name, s.value) == zt::pattern(v.length, 9));
    }
    for (size_t p = 0; p < 3; p++) {
        const std::string page = "page" + std::to_string(p);
        SCOPED_TRACE(page);
        ASSERT_EQ(segs.count(page + "/aes256"), 1u);
        EXPECT_EQ(segs[page + "/aes256"].arg, 0u);
        // The 8292 bytes fill two pages and leave 100, and the last page must keep that length
        // rather than be filled up to 4096.
        const size_t n = p < 2 ? 4096 : 100;
        EXPECT_TRUE(zt::decrypted_form(k.key, page, segs[page + "/aes256"].value) ==
                    zt::slice(data, p * 4096, n));
    }
    ASSERT_EQ(segs.count("imagesize/aes256"), 1u);
    EXPECT_TRUE(zt::decrypted_form(k.key, "imagesize", segs["imagesize/aes256"].value) ==
                zt::quad(data.size()));
    EXPECT_EQ(segs.count("imagesize"), 0u);
}

} // namespace
