/*
 * raw_test.cpp -- the raw driver and the byte stream over it: sizes, the
 * virtual segments, reads and writes at any offset (past 4 GiB too), seeking
 * and its direction count.
 */
#include "handle.h"
#include "support/support.h"
#include "vnode_raw.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Holds one temporary directory and one handle slot per test. TearDown closes a handle still left
// in zb, also when an ASSERT leaves the test early, so a test that calls zb_close itself must
// clear or refill zb, or the handle is closed twice.
struct Raw : ::testing::Test {
    zt::TempDir dir;
    zb_handle *zb = nullptr;
    void TearDown() override
    {
        if (zb)
            zb_close(zb);
    }
    // Stores the new handle in zb without closing the one before, so an earlier handle must be
    // closed first. The result may be null, and it is returned for the test to check.
    zb_handle *open_file(const std::string &name, int flags = O_RDONLY)
    {
        zb = zb_open(dir.file(name).c_str(), flags, 0);
        return zb;
    }
};

TEST_F(Raw, EmptyFile)
{
    zt::write_file(dir.file("e.raw"), zt::bytes{});
    ASSERT_NE(open_file("e.raw"), nullptr);
    EXPECT_EQ(zb_get_driver_type(zb), 0);
    EXPECT_EQ(zb_get_imagesize(zb), 0);
    char name[64];
    // An image of 0 bytes has no page0 either: the first step of the enumeration already reports
    // the end.
    EXPECT_EQ(zb_get_next_seg(zb, name, sizeof name, nullptr, nullptr, nullptr), -1);
    char buf[10];
    EXPECT_EQ(zb_read(zb, buf, sizeof buf), 0);
    EXPECT_EQ(zb_at_end(zb), 1);
}

TEST_F(Raw, PageSegmentsOfAFileJustOverOnePage)
{
    const uint64_t size = 16777216 + 1;
    zt::make_sparse(dir.file("p.raw"), size);
    // Sets the one byte of page1. The rest of the sparse file reads as zeros, so the 0x5a found
    // below can come from no other offset.
    zt::patch_file(dir.file("p.raw"), 16777216, {0x5a});
    ASSERT_NE(open_file("p.raw"), nullptr);
    EXPECT_EQ(zb_get_imagesize(zb), static_cast<int64_t>(size));

    uint32_t arg = 99;
    char data[4] = {'k', 'e', 'e', 'p'};
    size_t len = 4;
    // The page size comes back through arg. The data buffer and len must stay as they were, which
    // the marker "keep" shows.
    ASSERT_EQ(zb_get_seg(zb, "pagesize", &arg, data, &len), 0);
    EXPECT_EQ(arg, 16777216u);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(memcmp(data, "keep", 4), 0);
    EXPECT_EQ(zb_get_seg(zb, "pagesize", nullptr, nullptr, nullptr), -1);

    unsigned char quad[8];
    len = 8;
    ASSERT_EQ(zb_get_seg(zb, "imagesize", nullptr, quad, &len), 0);
    EXPECT_EQ(zb_decode_quad(quad), size);
    // The value is an 8-byte quad, so room for 7 bytes is refused, here with -1 and not with
    // ZB_ERR_BUFFER_TOO_SMALL as for pages.
    len = 7;
    EXPECT_EQ(zb_get_seg(zb, "imagesize", nullptr, quad, &len), -1);

    // A null data pointer makes this a length query: len goes in as 0 and comes back as 16777217 -
    // 16777216 = 1.
    len = 0;
    ASSERT_EQ(zb_get_seg(zb, "page1", &arg, nullptr, &len), 0);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(arg, 0u);
    unsigned char one = 0;
    len = 1;
    ASSERT_EQ(zb_get_seg(zb, "seg1", nullptr, &one, &len), 0);
    EXPECT_EQ(one, 0x5a);
    len = 100;
    std::vector<unsigned char> small(100);
    // The error comes with the needed length in len, so a caller can allocate that much and ask
    // again.
    EXPECT_EQ(zb_get_seg(zb, "page0", nullptr, small.data(), &len), ZB_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 16777216u);
    EXPECT_EQ(zb_get_seg(zb, "page2", nullptr, nullptr, &len), -1) << "past the end";
    EXPECT_EQ(zb_get_seg(zb, "md5", nullptr, nullptr, nullptr), -1);

    /* Enumeration: page0, page1, end.  A name buffer one byte too small
     * fails that page and moves on. */
    char name[64];
    size_t l0 = 0;
    ASSERT_EQ(zb_get_next_seg(zb, name, sizeof name, nullptr, nullptr, &l0), 0);
    EXPECT_STREQ(name, "page0");
    EXPECT_EQ(l0, 16777216u);
    EXPECT_EQ(zb_get_next_seg(zb, name, 6, nullptr, nullptr, &l0), ZB_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(zb_get_next_seg(zb, name, sizeof name, nullptr, nullptr, &l0), -1);
    // The second pass fails page0 instead of page1, so that a page is left to show the walk going
    // on after the error.
    ASSERT_EQ(zb_rewind_seg(zb), 0);
    ASSERT_EQ(zb_get_next_seg(zb, name, 6, nullptr, nullptr, &l0), ZB_ERR_BUFFER_TOO_SMALL);
    ASSERT_EQ(zb_get_next_seg(zb, name, 7, nullptr, nullptr, &l0), 0);
    EXPECT_STREQ(name, "page1");
}

TEST_F(Raw, ExactMultipleOfThePageSizeHasNoPartialPage)
{
    zt::make_sparse(dir.file("m.raw"), 2 * 16777216);
    ASSERT_NE(open_file("m.raw"), nullptr);
    char name[64];
    int pages = 0;
    while (zb_get_next_seg(zb, name, sizeof name, nullptr, nullptr, nullptr) == 0)
        pages++;
    // The pages are page0 and page1. An empty page2 at offset 33554432 would make the count 3.
    EXPECT_EQ(pages, 2);
}

TEST_F(Raw, ReadsAndWritesPastFourGigabytes)
{
    const uint64_t size = (4ull << 30) + 1000;
    zt::make_sparse(dir.file("big.raw"), size);
    ASSERT_NE(open_file("big.raw", O_RDWR), nullptr);
    zt::bytes data = zt::pattern(300, 3);
    // The write starts 100 bytes before the end: of its 300 bytes 100 replace old ones and 200
    // extend the file. The offset, 4294968196, does not fit in 32 bits.
    const int64_t at = static_cast<int64_t>(size) - 100;
    EXPECT_EQ(zb_seek(zb, at, 0), at);
    EXPECT_EQ(zb_write(zb, data.data(), data.size()), 300);
    EXPECT_EQ(zb->image_size, size + 200) << "writing past the end grows the image";
    zb_close(zb);
    zb = nullptr;

    struct stat st;
    ASSERT_EQ(stat(dir.file("big.raw").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size + 200);
    ASSERT_NE(open_file("big.raw"), nullptr);
    zt::bytes back(400);
    // Starts 50 bytes ahead of the written data, so 50 old bytes and 300 new ones remain before
    // the end: 350 of the 400 asked for.
    zb_seek(zb, at - 50, 0);
    EXPECT_EQ(zb_read(zb, back.data(), back.size()), 350) << "short at the end";
    EXPECT_EQ(zb_tell(zb), static_cast<int64_t>(size + 200));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 50));
    EXPECT_EQ(zb_read(zb, back.data(), 10), 0) << "at the end";
    zb_seek(zb, static_cast<int64_t>(size) * 2, 0);
    EXPECT_EQ(zb_read(zb, back.data(), 10), 0) << "past the end";
}

TEST_F(Raw, PageUpdatesAndUnsupportedSegments)
{
    zt::write_file(dir.file("u.raw"), zt::bytes(1000));
    ASSERT_NE(open_file("u.raw", O_RDWR), nullptr);
    ASSERT_EQ(zb_change_pagesize(zb, 512), 0); /* the page size may change on raw images */
    // With pages of 512 bytes, page1 begins at offset 512, which is where the file is checked
    // after closing.
    EXPECT_EQ(zb_update_seg(zb, "page1", 0, "abc", 3), 0);
    EXPECT_EQ(zb_update_seg(zb, "page1", 0, "", 0), -1) << "an empty page is no write";
    errno = 0;
    EXPECT_EQ(zb_update_seg(zb, "case_num", 0, "x", 1), -1);
    EXPECT_EQ(errno, ZB_ERROR_UNSUPPORTED);
    errno = 0;
    EXPECT_EQ(zb_del_seg(zb, "page1"), -1);
    EXPECT_EQ(errno, ZB_ERROR_UNSUPPORTED);
    zb_close(zb);
    zb = nullptr;
    zt::bytes f = zt::read_file(dir.file("u.raw"));
    EXPECT_EQ(std::string(f.begin() + 512, f.begin() + 515), "abc");
}

TEST_F(Raw, ReadOnlyFileRefusesWriteAccess)
{
    zt::write_file(dir.file("ro.raw"), zt::bytes(100, 1));
    chmod(dir.file("ro.raw").c_str(), 0444);
    ASSERT_NE(open_file("ro.raw"), nullptr);
    unsigned char b[100];
    EXPECT_EQ(zb_read(zb, b, sizeof b), 100);
    zb_close(zb);
    zb = nullptr;
    // Root is not bound by the mode bits, so the open below would succeed. The slot is already
    // cleared here, which leaves TearDown nothing to close.
    if (geteuid() == 0)
        GTEST_SKIP() << "root may open any file for writing";
    EXPECT_EQ(open_file("ro.raw", O_RDWR), nullptr);
}

TEST_F(Raw, CharacterDeviceHasNoSize)
{
    zb = zb_open("/dev/null", O_RDONLY, 0);
    ASSERT_NE(zb, nullptr);
    // A size that cannot be told is -1, unlike the 0 of an empty regular file.
    EXPECT_EQ(zb_get_imagesize(zb), -1);
    char b[4];
    EXPECT_EQ(zb_read(zb, b, sizeof b), 0);
}

TEST_F(Raw, BlockDeviceSizeComesFromTheKernel)
{
    /* A loop device over a file: needs root and a free loop device. */
    zt::bytes data = zt::pattern(3 * 1048576 + 512, 6);
    // The length, 3146240, is a multiple of 512. A loop device is sized in 512-byte sectors, so a
    // partial last sector would make the sizes differ.
    zt::write_file(dir.file("backing.img"), data);
    zt::run_result attach = zt::run({"/sbin/losetup", "-f", "--show", dir.file("backing.img")});
    if (geteuid() != 0 || attach.status != 0)
        GTEST_SKIP() << "no loop device to be had: " << attach.err;
    std::string device = attach.out.substr(0, attach.out.find('\n'));
    zb = zb_open(device.c_str(), O_RDONLY, 0);
    // EXPECT and the if below, not ASSERT: a failed open must still reach the detach at the end,
    // or the loop device stays attached.
    EXPECT_NE(zb, nullptr);
    if (zb) {
        EXPECT_EQ(zb_get_imagesize(zb), static_cast<int64_t>(data.size()));
        zt::bytes back(1000);
        zb_seek(zb, static_cast<int64_t>(data.size()) - 1000, 0);
        EXPECT_EQ(zb_read(zb, back.data(), back.size()), 1000);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.end() - 1000));
        // The handle is closed before the detach, since an open descriptor keeps the loop device
        // busy.
        zb_close(zb);
        zb = nullptr;
    }
    zt::run({"/sbin/losetup", "-d", device});
}

TEST_F(Raw, DirectoryIsNoImage)
{
    errno = 0;
    EXPECT_EQ(zb_open(dir.path().c_str(), O_RDONLY, 0), nullptr);
    EXPECT_EQ(errno, EISDIR);
}

TEST_F(Raw, OpenStreamAdoptsAStream)
{
    zt::write_file(dir.file("s.raw"), zt::pattern(5000, 8));
    FILE *f = fopen(dir.file("s.raw").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    zb = zb_open_stream(f);
    ASSERT_NE(zb, nullptr);
    // No path was given, so there is no name to report.
    EXPECT_EQ(zb_get_filename(zb), nullptr);
    EXPECT_EQ(zb_get_imagesize(zb), 5000);
    unsigned char b[10];
    zb_seek(zb, 4995, 0);
    EXPECT_EQ(zb_read(zb, b, sizeof b), 5);
}

TEST_F(Raw, SeekArithmeticAndDirectionChanges)
{
    zt::write_file(dir.file("k.raw"), zt::bytes(1000));
    ASSERT_NE(open_file("k.raw"), nullptr);
    // For whence 2 the offset is subtracted from the size, 1000 - 10 = 990, the reverse of the
    // sign that lseek uses.
    EXPECT_EQ(zb_seek(zb, 10, 2), 990) << "counts back from the end";
    // 990 - 2000 would be negative, so the position stops at 0.
    EXPECT_EQ(zb_seek(zb, -2000, 1), 0);
    EXPECT_EQ(zb_seek(zb, 50, 7), 0) << "unknown whence";
    EXPECT_EQ(zb_seek(zb, -5, 0), 0);
    EXPECT_EQ(zb_seek(zb, 5000, 0), 5000) << "past the end is allowed";
    zb_close(zb);

    /* Five changes of direction leave sequential access; the sixth makes
     * it random.  A seek to the same place counts as a change (to 0). */
    ASSERT_NE(open_file("k.raw"), nullptr);
    // From position 0 the first five steps go forward, back, forward, back, forward. The first
    // already counts as a change, which makes five. The handle is reopened above so that the
    // earlier seeks do not add to the count.
    const int64_t steps[] = {100, 50, 200, 10, 300, 300};
    for (int i = 0; i < 5; i++)
        zb_seek(zb, steps[i], 0);
    EXPECT_EQ(zb->direction_changes, 5u);
    EXPECT_EQ(zb->access_flags & ZB_ACCESS_RANDOM, 0u);
    zb_seek(zb, steps[5], 0);
    EXPECT_EQ(zb->direction_changes, 6u);
    EXPECT_EQ(zb->access_flags & ZB_ACCESS_RANDOM, static_cast<uint32_t>(ZB_ACCESS_RANDOM));
}

TEST_F(Raw, PopenIsNotSupported)
{
    zt::write_file(dir.file("x.raw"), zt::bytes(1));
    ASSERT_NE(open_file("x.raw"), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zb_popen(zb, "cat x"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zb_popen: popen not supported on this platform.");
}

} // namespace
