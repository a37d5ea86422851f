/*
 * segments_test.cpp -- segment access through the handle: the quad
 * encoding, the standard metadata helpers, listing, and the bounded name
 * helpers used for derived names.
 */
#include "handle.h"
#include "support/mem_image.h"
#include "support/signing_keys.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>

namespace {

// Runs the library's segment calls on a handle over an in-memory image and compares what is
// stored, byte by byte, with hand-written values. The fixture opens a fresh image for each test,
// and seg() looks straight into it, past the handle. The DriverDoor tests open handles of their
// own on a driver that counts calls arriving while pages are pending; its flag and counter are
// globals, so they are set anew for each row. The remaining tests cover bounded text copying and
// the stored form of the bad sector map.
struct Segments : ::testing::Test {
    zt::mem_image image;
    zb_handle *zb = nullptr;
    void SetUp() override
    {
        // The open takes whatever image was registered last, so this order cannot be swapped.
        zt::mem_image_for_next_open(&image);
        zb = zb_open_with("mem", O_RDWR, 0, &zt::mem_vnode);
        ASSERT_NE(zb, nullptr);
    }
    void TearDown() override { zb_close(zb); }
    const zt::mem_segment &seg(const std::string &name) { return image.at(name); }
};

TEST_F(Segments, QuadEncoding)
{
    // The low 32-bit word is stored first, and each word is big-endian: (1 << 32) + 5 becomes 0 0
    // 0 5 for the low half, then 0 0 0 1 for the high half.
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
        // Starts at 1 so that the row with value 0 shows the result was really written.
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
    // The first four bytes, 00 00 00 09, are the low word, hence 9.
    EXPECT_EQ(v, 9u);
}

TEST_F(Segments, LookupResultsAndBufferTooSmall)
{
    ASSERT_EQ(zb_update_seg(zb, "creator", 77, "examiner", 8), 0);
    uint32_t arg = 0;
    size_t len = 0;
    // A null buffer asks for arg and length only.
    EXPECT_EQ(zb_get_seg(zb, "creator", &arg, nullptr, &len), 0);
    EXPECT_EQ(arg, 77u);
    EXPECT_EQ(len, 8u);
    char buf[4];
    len = sizeof buf;
    EXPECT_EQ(zb_get_seg(zb, "creator", nullptr, buf, &len), ZB_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(zb_get_seg(zb, "nothing", nullptr, nullptr, nullptr), -1);
    // Just the 8 bytes of the value are counted, neither name nor arg; the lookups add nothing.
    EXPECT_EQ(zb->bytes_written, 8u);
    ASSERT_EQ(zb_del_seg(zb, "creator"), 0);
    EXPECT_EQ(zb_get_seg(zb, "creator", nullptr, nullptr, nullptr), -1);
}

TEST_F(Segments, StandardMetadataHelpers)
{
    EXPECT_EQ(zb_create_image_gid(zb), 1);
    // A copy, not a reference: it is compared below with what the segment holds after the second
    // call, and a reference would follow any change.
    zt::bytes gid = seg("image_gid").value;
    EXPECT_EQ(gid.size(), 16u);
    // 1 means an identifier was made, 0 that one was already there and has been kept.
    EXPECT_EQ(zb_create_image_gid(zb), 0);
    EXPECT_EQ(seg("image_gid").value, gid);

    // The marker takes its length from the sector size, so this has to be set before
    // zb_create_badflag.
    ASSERT_EQ(zb_change_sectorsize(zb, 1024), 0);
    ASSERT_EQ(zb_create_badflag(zb), 0);
    const zt::bytes &marker = seg("badflag").value;
    ASSERT_EQ(marker.size(), 1024u);
    // 11 bytes are the ten characters of the text and its NUL.
    EXPECT_EQ(memcmp(marker.data(), "BAD SECTOR", 11), 0);
    EXPECT_EQ(marker, zb->badflag);
    EXPECT_TRUE(zb->badflag_loaded);
    // Creating the marker also starts the count of bad sectors at zero.
    EXPECT_EQ(seg("badsectors").value, (zt::bytes{0, 0, 0, 0, 0, 0, 0, 0}));

    const char *old_tz = getenv("TZ");
    // Copied, since the setenv below may invalidate the pointer that getenv returned.
    std::string saved = old_tz ? old_tz : "";
    // The date is written in local time, so the zone is fixed to make 1700000000 come out as
    // 22:13:20 on any machine.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(zb_store_acquisition_date(zb, 1700000000), 0);
    // An unset TZ and an empty one mean different things, so each is put back as it was.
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
    // The arg 99 given here is not what is stored: the segment is expected to carry 0.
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
    // Another case, a trailing blank, a mere prefix and an extra digit each make a different name.
    for (const char *n : {"MD5", "md5 ", "sha", "image_gid2"})
        EXPECT_EQ(zb_is_hex_segment(n), 0) << n;
    for (const char *n : {"imagesize", "badsectors", "blanksectors", "devicesectors"})
        EXPECT_EQ(zb_is_quad_segment(n), 1) << n;
    EXPECT_EQ(zb_is_quad_segment("pagesize"), 0);
}

/* The door to the driver's segment calls: while pages are pending (a
 * settle hook is set), no segment call of any layer above the drivers
 * reaches the driver before the hook has stored them.  The record below is
 * the in-memory driver with every segment slot counting the calls that
 * come while pages are still pending. */
namespace door {

bool pending = false;
// Driver calls that came while pending was still true; a correct order leaves it at 0.
int early_calls = 0;

// Stands in for storing the pages: it only clears the flag and removes itself from the handle, so
// it runs once each time it is set.
void settle(zb_handle *zb)
{
    pending = false;
    zb->settle_pages = nullptr;
}

void check()
{
    if (pending)
        early_calls++;
}

int get_seg(zb_handle *zb, const char *name, uint32_t *arg, void *data, size_t *datalen)
{
    // Checked before forwarding, as in each slot below, so a call is counted whatever its result.
    check();
    return zt::mem_vnode.get_seg(zb, name, arg, data, datalen);
}
int get_next_seg(zb_handle *zb, char *name, size_t namelen, uint32_t *arg, void *data,
                 size_t *datalen)
{
    check();
    return zt::mem_vnode.get_next_seg(zb, name, namelen, arg, data, datalen);
}
int rewind_seg(zb_handle *zb)
{
    check();
    return zt::mem_vnode.rewind_seg(zb);
}
int update_seg(zb_handle *zb, const char *name, uint32_t arg, const void *value, size_t vallen)
{
    check();
    return zt::mem_vnode.update_seg(zb, name, arg, value, vallen);
}
int del_seg(zb_handle *zb, const char *name)
{
    check();
    return zt::mem_vnode.del_seg(zb, name);
}

// A copy of the in-memory record with five segment slots replaced; all its other entries, such as
// open and close, remain those of the original driver.
const zb_vnode vnode = [] {
    zb_vnode v = zt::mem_vnode;
    v.get_seg = get_seg;
    v.get_next_seg = get_next_seg;
    v.rewind_seg = rewind_seg;
    v.update_seg = update_seg;
    v.del_seg = del_seg;
    return v;
}();

} // namespace door

TEST(DriverDoor, PendingPagesAreStoredBeforeAnySegmentCallReachesTheDriver)
{
    zt::TempDir keys;
    const zt::pem_identity signer = zt::make_identity(keys.path(), "signer");
    zt::mem_image image;
    zt::mem_image_for_next_open(&image);
    zb_handle *zb = zb_open_with("mem", O_RDWR, 0, &door::vnode);
    zt::mem_image_for_next_open(nullptr);
    ASSERT_NE(zb, nullptr);
    zb_set_reporter(zb, zt::collecting_reporter);
    // The signing rows below need a key and certificate on the handle.
    ASSERT_EQ(zb_load_signing_identity(zb, signer.key_file.c_str(), signer.cert_file.c_str()), 0);
    struct call {
        const char *name;
        std::function<int()> run;
        int result;
    };
    // The lambdas capture these by reference, so they have to live until the loop has run.
    char name[64];
    unsigned char buf[64];
    size_t len = 0;
    // The order of rows matters: "b" is written before it is deleted, the listing is rewound
    // before it is read, and "a" is signed before it is verified. Deleting its signature then
    // leaves the last row something to sign.
    const call calls[] = {
        {"get_seg",
         [&] {
             // The length is capacity on the way in and is overwritten with the value's length, so
             // it is set again before each use.
             len = sizeof buf;
             return zb_get_seg(zb, "a", nullptr, buf, &len);
         },
         0},
        {"rewind_seg", [&] { return zb_rewind_seg(zb); }, 0},
        {"get_next_seg",
         [&] {
             len = sizeof buf;
             return zb_get_next_seg(zb, name, sizeof name, nullptr, buf, &len);
         },
         0},
        {"update_seg", [&] { return zb_update_seg(zb, "b", 1, "y", 1); }, 0},
        {"del_seg", [&] { return zb_del_seg(zb, "b"); }, 0},
        {"sign_segment_value", [&] { return zb_sign_segment_value(zb, "a", 0, "x", 1, 0); }, 0},
        {"sign_segment", [&] { return zb_sign_segment(zb, "a"); }, 0},
        {"verify_segment", [&] { return zb_verify_segment(zb, "a"); }, 0},
        {"delete_signature",
         [&] { return zb_sign_segment_value(zb, "a", 0, nullptr, 0, ZB_SIGMODE_DELETE); }, 0},
        {"sign_unsigned_segments", [&] { return zb_sign_unsigned_segments(zb) > 0 ? 0 : -1; }, 0},
    };
    for (const call &c : calls) {
        SCOPED_TRACE(c.name);
        // Put directly into the image, so that setting up a row makes no driver call of its own.
        image.put("a", 0, zt::text("x"));
        door::early_calls = 0;
        door::pending = true;
        // Set again for each row because settle() removes the hook when it runs.
        zb->settle_pages = door::settle;
        EXPECT_EQ(c.run(), c.result);
        EXPECT_FALSE(door::pending) << "the pages were not stored";
        EXPECT_EQ(door::early_calls, 0) << "a segment call reached the driver before them";
    }
    // Even if a row failed to run the hook, the close then starts with nothing pending.
    door::pending = false;
    zb->settle_pages = nullptr;
    EXPECT_EQ(zb_close(zb), 0);
}

/* A read of a page segment above the pages pending needs none of them and
 * does not wait for them (a writer filling pages in pieces looks for the
 * next page's old bytes); a read of any other segment stores them first. */
TEST(DriverDoor, AReadOfAPageAboveThePendingOnesDoesNotStoreThem)
{
    zt::mem_image image;
    zt::mem_image_for_next_open(&image);
    zb_handle *zb = zb_open_with("mem", O_RDWR, 0, &door::vnode);
    zt::mem_image_for_next_open(nullptr);
    ASSERT_NE(zb, nullptr);
    struct row {
        const char *name;
        bool waits;
    };
    // Pages up to 5 are pending. "page6", its encrypted form and "seg9" lie above them and go
    // straight through; "page5" does not. Signature names such as "page6/sha256" wait although
    // their page is above the limit, and so do names that give no page number, like "page6x".
    const row rows[] = {
        {"page6", false},   {"page6/aes256", false}, {"seg9", false},      {"page5", true},
        {"page2", true},    {"page5/aes256", true},  {"page6_sha1", true}, {"page6/sha256", true},
        {"pagesize", true}, {"imagesize", true},     {"page", true},       {"page6x", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        door::early_calls = 0;
        door::pending = true;
        zb->settle_pages = door::settle;
        zb->pages_pending_through = 5;
        size_t len = 0;
        // The result is ignored: these segments do not exist, and only whether the hook ran is of
        // interest.
        zb_get_seg(zb, r.name, nullptr, nullptr, &len);
        zb_seg_location where;
        zb_driver_locate_seg(zb, r.name, &where);
        EXPECT_EQ(!door::pending, r.waits);
        // A row that does not wait counts one call, the lookup's. The door record replaces no
        // locate slot, so locating adds none.
        EXPECT_EQ(door::early_calls, r.waits ? 0 : 1);
    }
    door::pending = false;
    zb->settle_pages = nullptr;
    // Below page 0, so no page counts as pending.
    zb->pages_pending_through = -1;
    EXPECT_EQ(zb_close(zb), 0);
}

/* Above the drivers, only the door names a driver's segment slots: no
 * other source of the library or the programs reaches them, so none can
 * reach the driver before the pending pages. */
TEST(DriverDoor, NoOtherSourceAboveTheDriversUsesTheirSegmentSlots)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::path(TEST_SOURCE_DIR).parent_path();
    // Matches a slot reached through a pointer spelled v, with blanks allowed around the arrow.
    // The word boundaries keep out longer names: "zb->v->get_seg" matches, "zv->get_seg" does not.
    const std::regex slot(
        R"(\bv\s*->\s*(get_seg|get_next_seg|rewind_seg|update_seg|del_seg|locate_seg)\b)");
    int scanned = 0;
    for (const char *top : {"lib", "tools"}) {
        for (const auto &entry : fs::recursive_directory_iterator(root / top)) {
            const fs::path &p = entry.path();
            // Relative to the root, so the exclusions below can compare whole paths; rfind with
            // position 0 serves as a test for a prefix.
            const std::string rel = fs::relative(p, root).string();
            if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h"))
                continue;
            /* The drivers themselves, and the door. */
            if (rel.rfind("lib/vnode_", 0) == 0 || rel == "lib/zeblib/base/driver_segments.cpp")
                continue;
            std::ifstream in(p);
            std::stringstream text;
            text << in.rdbuf();
            // Kept in a named string because the match holds iterators into it, which m.str()
            // reads in the failure message.
            const std::string body = text.str();
            scanned++;
            std::smatch m;
            EXPECT_FALSE(std::regex_search(body, m, slot)) << rel << ": " << m.str();
        }
    }
    // Without a minimum, a wrong root with few or no sources would pass unnoticed.
    EXPECT_GT(scanned, 20) << "the sources were not found under " << root;
}

TEST(BoundedText, CopyAndAppend)
{
    char buf[64];
    std::string n60(60, 'n'), n56(56, 'm');
    zb_copy_bounded(buf, n60.c_str(), sizeof buf);
    // 60 + 7 characters do not fit in 64 bytes with the NUL, so only "/ae" is added. Below, 56 + 7
    // = 63 fits exactly. Both return 63, the length now in the buffer, so the result alone does
    // not tell a cut from an exact fit.
    EXPECT_EQ(zb_append_bounded(buf, "/aes256", sizeof buf), 63u);
    EXPECT_EQ(std::string(buf), n60 + "/ae");
    zb_copy_bounded(buf, n56.c_str(), sizeof buf);
    EXPECT_EQ(zb_append_bounded(buf, "/aes256", sizeof buf), 63u);
    EXPECT_EQ(std::string(buf), n56 + "/aes256");

    char small[8];
    // Filled with 'x' first, so that the zeros checked below must come from the copy.
    memset(small, 'x', sizeof small);
    EXPECT_EQ(zb_copy_bounded(small, "abc", sizeof small), 3u);
    for (size_t i = 3; i < sizeof small; i++)
        EXPECT_EQ(small[i], 0) << "rest of the buffer is zero-filled";
    // The length kept is returned, not the 10 characters of the source, unlike snprintf.
    EXPECT_EQ(zb_copy_bounded(small, "0123456789", sizeof small), 7u);
    EXPECT_STREQ(small, "0123456");
}

} // namespace

namespace {

/* The stored form by hand: the runs as written, and what the library makes
 * of runs given in any order, overlapping or touching. */
TEST_F(Segments, BadSectorMapIsStoredJoinedAndInOrder)
{
    // Sectors 20480-20487, 20484-20489 and 20490-20491 overlap or touch and become one run of 12
    // from 20480. The run of length 0 is dropped, and 40000 moves to the end.
    const zb_sector_run given[] = {{40000, 1}, {20480, 8}, {20484, 6}, {20490, 2}, {7, 0}};
    ASSERT_EQ(zb_store_bad_sector_map(zb, given, std::size(given)), 0);
    EXPECT_EQ(seg("bad_sector_map").value, zt::text("20480 12\n40000 1\n"));
    EXPECT_EQ(seg("bad_sector_map").arg, 0u);
    uint64_t total = 0;
    ASSERT_EQ(zb_get_quad(zb, "badsectors", &total), 0);
    // Counted after joining, 12 + 1; adding up the runs as given would make 17, with the overlap
    // counted twice.
    EXPECT_EQ(total, 13u);

    // The array is handed to the caller, who releases it with free().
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
    // A missing map is no error: it reads as zero runs and a null array.
    ASSERT_EQ(zb_get_bad_sector_map(zb, &runs, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(runs, nullptr);

    // Two sectors starting at the largest 64-bit number would run beyond it, so the map is
    // refused.
    const zb_sector_run past_the_end[] = {{UINT64_MAX, 2}};
    errno = 0;
    EXPECT_EQ(zb_store_bad_sector_map(zb, past_the_end, 1), -1);
    EXPECT_EQ(errno, EINVAL);
}

/* A map read from an image is taken only in its exact form: anything else
 * is refused whole, so that a damaged map is never read as a shorter one. */
TEST_F(Segments, BadSectorMapInAnyOtherFormIsRefused)
{
    // "1 2" covers sectors 1 and 2, so "3 1" after it touches and would have been written joined,
    // as "1 3". The run at 18446744073709551615 is refused even with one sector, as its end no
    // longer fits in 64 bits. The row with a NUL gives its length, 5, since the literal would
    // otherwise end there.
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
        // Written as a plain segment, which takes the bytes unexamined; the form is judged when
        // the map is read.
        ASSERT_EQ(zb_update_seg(zb, "bad_sector_map", 0, c.stored.data(), c.stored.size()), 0);
        zb_sector_run *runs = nullptr;
        // Starts at 99 so that the 0 expected of a refused map shows the call reset it.
        size_t count = 99;
        // Cleared for each row, so an EINVAL left by the row before cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(zb_get_bad_sector_map(zb, &runs, &count), c.taken ? 0 : -1);
        EXPECT_EQ(count, c.runs);
        if (!c.taken) {
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(runs, nullptr);
        }
        // Also reached by refused rows, where the pointer is null and free() does nothing.
        free(runs);
    }
}

} // namespace
