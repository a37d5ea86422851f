/*
 * split_raw_test.cpp -- the split raw driver: recognising and opening a
 * series with its consistency checks, the name increment, reads and writes
 * across file boundaries, sparse gap filling, the virtual segments, and the
 * diskprint of a series against the diskprint of the same bytes in one file.
 */
#include "split_raw.h"
#include "support/support.h"
#include "support/sys_faults.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

using zt::bytes;
using zt::handle_ptr;
using zt::slice;

/* The series is created and grown with mode 0666. */
handle_ptr open_image(const std::string &name, int flags = O_RDONLY)
{
    return zt::open_image(name, flags, 0666);
}

/* Writes the image bytes as a series of files of `each` bytes. */
void write_series(const zt::TempDir &dir, const std::string &first, const bytes &image, size_t each)
{
    // split_raw_next_name changes the name in place, so it needs a writable copy with its
    // terminating null.
    std::vector<char> name(first.begin(), first.end());
    name.push_back(0);
    // The test for at == 0 lets an empty image still produce one empty file.
    for (size_t at = 0; at < image.size() || at == 0; at += each) {
        size_t n = std::min(each, image.size() - at);
        zt::write_file(dir.file(name.data()), slice(image, at, n));
        // Leaves before the name is advanced, so a series may end on the last name of its scheme
        // without asking for one more.
        if (at + n >= image.size())
            break;
        // A failed ASSERT returns from this helper but not from the test that called it.
        ASSERT_EQ(split_raw_next_name(name.data()), 0);
    }
}

// Opens an image that must be refused and returns what was printed meanwhile. The capture ends
// before the check on the handle, so a failure reported by that check does not mix with the text.
std::string open_failure_stderr(const std::string &name)
{
    testing::internal::CaptureStderr();
    handle_ptr zb = open_image(name);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(zb, nullptr);
    return err;
}

TEST(SplitRawName, Increment)
{
    // Digits carry to the left, as in x.099 to x.100, and letters do too, as in x.aaz to x.aba.
    // The names after a failure are checked as well: x.999 comes back as x.900, while x.afl stays
    // whole, so a caller cannot count on the old name after -1.
    struct {
        const char *before;
        int result;
        const char *after;
    } cases[] = {
        {"x.000", 0, "x.001"},  {"x.009", 0, "x.010"},  {"x.099", 0, "x.100"},
        {"x.998", 0, "x.999"},  {"x.999", -1, "x.900"}, {"x.aaa", 0, "x.aab"},
        {"x.aaz", 0, "x.aba"},  {"x.AZZ", 0, "x.A[A"},  {"x.aek", 0, "x.ael"},
        {"x.ael", 0, "x.aem"},  {"x.afk", 0, "x.afl"},  {"x.afl", -1, "x.afl"},
        {"x.AFL", -1, "x.AFL"}, {"x.Afl", -1, "x.Afl"}, {"ab", -1, "ab"},
    };
    for (const auto &c : cases) {
        char name[16];
        strcpy(name, c.before);
        errno = 0;
        EXPECT_EQ(split_raw_next_name(name), c.result) << c.before;
        EXPECT_STREQ(name, c.after) << c.before;
    }
    char afl[] = "x.afl";
    errno = 0;
    split_raw_next_name(afl);
    EXPECT_EQ(errno, EINVAL);
}

TEST(SplitRawIdentify, Extensions)
{
    zt::TempDir dir;
    // The names marked as existing below are on disk, except new.000, which is there to be asked
    // for with both values of exists.
    for (const char *n : {"a.000", "a.001", "a.aaa", "b.AAA", "c.AaA", "a.002", "a.aab", "a.raw"})
        zt::write_file(dir.file(n), "x");
    struct {
        const char *name;
        int exists;
        int expected;
    } cases[] = {
        {"a.000", 1, 1}, {"a.001", 1, 1}, {"a.aaa", 1, 1}, {"b.AAA", 1, 1},   {"c.AaA", 1, 1},
        {"a.002", 1, 0}, {"a.aab", 1, 0}, {"a.raw", 1, 0}, {"new.000", 1, 0}, {"new.000", 0, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vnode_split_raw.identify(dir.file(c.name).c_str(), c.exists), c.expected)
            << c.name << " exists=" << c.exists;
    EXPECT_STREQ(zb_probe_driver_name(dir.file("a.000").c_str(), 1), "Split Raw");
}

TEST(SplitRawOpen, OneFile)
{
    zt::TempDir dir;
    bytes image = zt::pattern(100);
    zt::write_file(dir.file("image.000"), image);
    handle_ptr zb = open_image(dir.file("image.000"));
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb_get_driver_type(zb.get()), 5);
    EXPECT_EQ(zb_get_imagesize(zb.get()), 100);
    EXPECT_EQ(zb_page_size(zb.get()), 16777216u);
    // With no second file the file size of the series is not known, so maxsize is 0 and the page
    // size is the default instead of one derived from the 100 bytes.
    EXPECT_EQ(zb->maxsize, 0u);
    EXPECT_EQ(zt::read_at(zb.get(), 0, 200), image);
}

/* Series of three files with a short last one, under each naming scheme. */
TEST(SplitRawOpen, ThreeFilesShortLast)
{
    for (const char *first : {"image.000", "image.001", "image.aaa", "IMAGE.AAA"}) {
        zt::TempDir dir;
        // Makes 8202 bytes, held in files of 4096, 4096 and 10. The first file sets both maxsize
        // and the page size, and the short last one does not disturb them.
        bytes image = zt::pattern(2 * 4096 + 10, 7);
        write_series(dir, first, image, 4096);
        handle_ptr zb = open_image(dir.file(first));
        ASSERT_NE(zb, nullptr) << first;
        EXPECT_EQ(zb->image_size, image.size()) << first;
        EXPECT_EQ(zb->maxsize, 4096u) << first;
        EXPECT_EQ(zb_page_size(zb.get()), 4096u) << first;
        /* Offset 4096 is the first byte of the second file. */
    }
}

TEST(SplitRawOpen, PageSizeFromFileSize)
{
    // The expected page size is the largest power of two that divides the first file's size, up to
    // 16777216. For example 1536 = 3 * 512 gives 512, and 650 MiB = 325 * 2 MiB gives 2097152.
    // 1000 is not a multiple of 512, the smallest page, and is refused.
    struct {
        uint64_t first_size;
        uint32_t pagesize; /* 0: refused */
    } cases[] = {
        {1536, 512},
        {12288, 4096},
        {650ull * 1048576, 2097152},
        {1073741824ull, 16777216},
        {3ull * 16777216 * 2, 16777216},
        {1000, 0},
    };
    for (const auto &c : cases) {
        zt::TempDir dir;
        zt::make_sparse(dir.file("d.000"), c.first_size);
        // The second file is what makes the size of the first one count; a lone file keeps the
        // default page size. Its 4 bytes are the + 4 in the image size below.
        zt::write_file(dir.file("d.001"), "tail");
        if (c.pagesize == 0) {
            EXPECT_EQ(open_failure_stderr(dir.file("d.000")),
                      "split_raw_open: " + dir.file("d.000") +
                          ": raw_file_size (1000 not a multiple of pagesize 512\n");
            continue;
        }
        handle_ptr zb = open_image(dir.file("d.000"));
        ASSERT_NE(zb, nullptr) << c.first_size;
        EXPECT_EQ(zb_page_size(zb.get()), c.pagesize) << c.first_size;
        EXPECT_EQ(zb->image_size, c.first_size + 4);
    }
}

TEST(SplitRawOpen, SeriesEndsAtFirstMissingName)
{
    zt::TempDir dir;
    zt::write_file(dir.file("g.000"), zt::pattern(1024));
    // With g.001 absent, g.002 is not looked at, and the image opens just like a single file: 1024
    // bytes and no maxsize.
    zt::write_file(dir.file("g.002"), zt::pattern(1024, 2));
    handle_ptr zb = open_image(dir.file("g.000"));
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb->image_size, 1024u);
    EXPECT_EQ(zb->maxsize, 0u);
}

TEST(SplitRawOpen, MismatchingMiddleFile)
{
    zt::TempDir dir;
    bytes image = zt::pattern(1536, 3);
    zt::write_file(dir.file("m.000"), slice(image, 0, 1024));
    zt::write_file(dir.file("m.001"), slice(image, 1024, 512));
    // This file turns m.001 into a middle file, which must be as long as m.000. With 512 bytes
    // instead of 1024 it would put the offsets of what follows out of step.
    zt::write_file(dir.file("m.002"), "x");
    EXPECT_EQ(open_failure_stderr(dir.file("m.000")),
              "split_raw_open_internal: " + dir.file("m.000") +
                  " exists, but previous file didn't match expected file size\n");

    // Now m.001 is the last file and may be short: 1024 + 512 = 1536.
    unlink(dir.file("m.002").c_str());
    handle_ptr zb = open_image(dir.file("m.000"));
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb->image_size, 1536u);
    EXPECT_EQ(zt::read_at(zb.get(), 0, 2000), image);
}

TEST(SplitRawOpen, EmptyFirstFileCannotBeginASeries)
{
    zt::TempDir dir;
    zt::write_file(dir.file("e.000"), "");
    // Once a second file exists, the first must have the full file size of the series, and a
    // length of 0 cannot serve as one.
    zt::write_file(dir.file("e.001"), "data");
    EXPECT_EQ(open_failure_stderr(dir.file("e.000")),
              "split_raw_open_internal: " + dir.file("e.000") +
                  " exists, but previous file didn't match expected file size\n");
}

TEST(SplitRawOpen, MissingFirstFile)
{
    zt::TempDir dir;
    testing::internal::CaptureStderr();
    // The driver is named outright, so the failure comes from its own open and not from the choice
    // of a driver.
    handle_ptr zb(zb_open_with(dir.file("none.000").c_str(), O_RDONLY, 0, &vnode_split_raw));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(zb, nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(err, "split_raw_open_internal: open(" + dir.file("none.000") + "): ");
}

/* A series that has used every name of its scheme is complete and opens. */
TEST(SplitRawOpen, SeriesUpToItsLastName)
{
    zt::TempDir dir;
    bytes image = zt::pattern(3 * 512, 4);
    // The files are s.afj, s.afk and s.afl, the last name there is. The driver has to be named
    // below because afj is not an extension that identify accepts as a first name.
    write_series(dir, "s.afj", image, 512);
    ASSERT_EQ(access(dir.file("s.afl").c_str(), F_OK), 0);
    testing::internal::CaptureStderr();
    handle_ptr zb(zb_open_with(dir.file("s.afj").c_str(), O_RDONLY, 0, &vnode_split_raw));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zt::read_at(zb.get(), 0, image.size()), image);
}

TEST(SplitRawRead, AcrossFilesWithoutSeeking)
{
    zt::TempDir dir;
    bytes image = zt::pattern(3 * 4096 + 100, 5);
    // Gives three files of 4096 bytes and r.003 with 100. The first read of 5000 bytes thus ends
    // 904 bytes into r.001, and the second goes on from there through the remaining files.
    write_series(dir, "r.000", image, 4096);
    handle_ptr zb = open_image(dir.file("r.000"));
    ASSERT_NE(zb, nullptr);

    /* Reading the series from its start in two parts needs no seek: every
     * descriptor stands where the next byte is. */
    zt::lseek_counter lseeks;
    bytes first(5000), rest(image.size() - 5000);
    ASSERT_EQ(zb_read(zb.get(), first.data(), first.size()), 5000);
    ASSERT_EQ(zb_read(zb.get(), rest.data(), rest.size()), static_cast<ptrdiff_t>(rest.size()));
    EXPECT_EQ(lseeks.count(), 0);
    EXPECT_EQ(first, slice(image, 0, 5000));
    EXPECT_EQ(rest, slice(image, 5000, rest.size()));
    /* One read spanning all files returns the bytes of all of them. */
    EXPECT_EQ(zt::read_at(zb.get(), 4000, 8300), slice(image, 4000, 8300));
    /* Going back does seek (and shows that seeks are counted). */
    EXPECT_EQ(zt::read_at(zb.get(), 100, 10), slice(image, 100, 10));
    EXPECT_GT(lseeks.count(), 0);
    /* At and past the end. */
    EXPECT_EQ(zt::read_at(zb.get(), image.size(), 10).size(), 0u);
    EXPECT_EQ(zt::read_at(zb.get(), image.size() + 5000, 10).size(), 0u);
    // Three bytes are left before the end, so 10 asked for give 3.
    EXPECT_EQ(zt::read_at(zb.get(), image.size() - 3, 10), slice(image, image.size() - 3, 3));
}

/* A last file longer than the others: its bytes past the file size of the
 * series still read as part of the image. */
TEST(SplitRawRead, LongLastFile)
{
    zt::TempDir dir;
    bytes image = zt::pattern(1024 + 3000, 6);
    zt::write_file(dir.file("l.000"), slice(image, 0, 1024));
    zt::write_file(dir.file("l.001"), slice(image, 1024, 3000));
    handle_ptr zb = open_image(dir.file("l.000"), O_RDWR);
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb->image_size, image.size());
    EXPECT_EQ(zt::read_at(zb.get(), 0, image.size()), image);
    // Dividing by the file size gives 2500 / 1024 = 2, but there is no third file. The offset has
    // to be held to the last one, at 2500 - 1024 = 1476.
    EXPECT_EQ(zt::read_at(zb.get(), 2500, 100), slice(image, 2500, 100));
    /* No file may begin inside the long last file. */
    zb_seek(zb.get(), static_cast<int64_t>(image.size()), 0);
    EXPECT_EQ(zb_write(zb.get(), "abc", 3), -1);
    EXPECT_EQ(access(dir.file("l.002").c_str(), F_OK), -1);
}

TEST(SplitRawWrite, GapIntoEmptySeriesIsSparse)
{
    zt::TempDir dir;
    const uint64_t M = 1048576;
    handle_ptr zb = open_image(dir.file("w.000"), O_RDWR | O_CREAT);
    ASSERT_NE(zb, nullptr);
    // Has to come before the file size, which must be a multiple of the page size: 1048576 is 16 *
    // 65536, while 1000 is refused.
    ASSERT_EQ(zb_change_pagesize(zb.get(), 65536), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zb_set_max_file_size(zb.get(), 1000), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot set maxsize to 1000 --- not multiple of pagesize=65536\n");
    ASSERT_EQ(zb_set_max_file_size(zb.get(), static_cast<int64_t>(M)), 0);

    std::vector<int> phases;
    // The callback lambda captures nothing, so it reaches the local vector through this static
    // pointer. The pointer is good just until the test returns.
    static std::vector<int> *seen;
    seen = &phases;
    zb_set_page_write_callback(zb.get(), [](const zb_page_write_info *info) {
        seen->push_back(info->phase);
    });
    // Starts 5 bytes into the fourth file of an empty series. The gap becomes three full files of
    // 1048576 bytes and 5 bytes of w.003, and the ten data bytes bring the size to 3 * M + 15.
    zb_seek(zb.get(), static_cast<int64_t>(3 * M + 5), 0);
    ASSERT_EQ(zb_write(zb.get(), "0123456789", 10), 10);
    EXPECT_EQ(zb->image_size, 3 * M + 15);
    EXPECT_EQ(zb_get_imagesize(zb.get()), static_cast<int64_t>(3 * M + 15));
    /* Four gap fills and the data write, each announced and reported. */
    EXPECT_EQ(phases, (std::vector<int>{3, 4, 3, 4, 3, 4, 3, 4, 3, 4}));
    zb_set_page_write_callback(zb.get(), nullptr);
    zb.reset();

    for (const char *n : {"w.000", "w.001", "w.002"}) {
        struct stat st;
        ASSERT_EQ(stat(dir.file(n).c_str(), &st), 0) << n;
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), M) << n;
        // st_blocks counts units of 512 bytes. A quarter of the length leaves the file system some
        // room for its own blocks and still tells a hole from written zeros.
        EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, M / 4) << n << " is not sparse";
        bytes content = zt::read_file(dir.file(n));
        EXPECT_EQ(content, bytes(M, 0)) << n;
    }
    bytes last = zt::read_file(dir.file("w.003"));
    bytes expected(5, 0);
    expected.insert(expected.end(), {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    EXPECT_EQ(last, expected);
    EXPECT_EQ(access(dir.file("w.004").c_str(), F_OK), -1);

    zb = open_image(dir.file("w.000"));
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb->image_size, 3 * M + 15);
    // The page size of 65536 was a setting of the closed handle. On reopening it is derived anew
    // from the file size, which gives 1048576.
    EXPECT_EQ(zb_page_size(zb.get()), M);
    // Begins 3 bytes into w.003, so the last two zeros of the gap come before the digits.
    EXPECT_EQ(zt::read_at(zb.get(), 3 * M + 3, 10),
              bytes({0, 0, '0', '1', '2', '3', '4', '5', '6', '7'}));
}

TEST(SplitRawWrite, SequentialWritesCrossFilesAndGrowTheSeries)
{
    zt::TempDir dir;
    bytes image = zt::pattern(2 * 2048 + 100, 8);
    write_series(dir, "q.000", image, 2048);
    handle_ptr zb = open_image(dir.file("q.000"), O_RDWR);
    ASSERT_NE(zb, nullptr);

    bytes patch = zt::pattern(3000, 9);
    zb_seek(zb.get(), 1500, 0);
    // Covers 1500 to 2500 and so passes from q.000 to q.001 at 2048.
    ASSERT_EQ(zb_write(zb.get(), patch.data(), 1000), 1000);
    zt::lseek_counter lseeks;
    // Goes on from 2500 to 4500, crossing into q.002 at 4096. The descriptor of q.001 already
    // stands at 452 and that of q.002 at 0, so no seek is due.
    ASSERT_EQ(zb_write(zb.get(), patch.data() + 1000, 2000), 2000);
    EXPECT_EQ(lseeks.count(), 0);
    image.resize(4500);
    std::copy(patch.begin(), patch.end(), image.begin() + 1500);
    EXPECT_EQ(zb->image_size, 4500u);
    /* A page written by segment update lands in the fourth file. */
    bytes page3 = zt::pattern(2048, 10);
    // page3 begins at 3 * 2048 = 6144, but the image ends at 4500. The gap between them fills
    // q.002 up to its full 2048 bytes with zeros, as the resize to 6 * 1024 mirrors.
    ASSERT_EQ(zb_update_seg(zb.get(), "page3", 0, page3.data(), page3.size()), 0);
    image.resize(6 * 1024, 0);
    image.insert(image.end(), page3.begin(), page3.end());
    // Closes the image before its files are read directly.
    zb.reset();

    EXPECT_EQ(zt::read_file(dir.file("q.002")).size(), 2048u);
    EXPECT_EQ(zt::read_file(dir.file("q.003")), page3);
    zb = open_image(dir.file("q.000"));
    ASSERT_NE(zb, nullptr);
    // Asks for one byte more than expected, which would show anything left over after page3.
    EXPECT_EQ(zt::read_at(zb.get(), 0, image.size() + 1), image);
}

TEST(SplitRawWrite, NoNameAfterTheLast)
{
    zt::TempDir dir;
    // 999 is the last numeric name, so this series can hold one file.
    handle_ptr zb(zb_open_with(dir.file("t.999").c_str(), O_RDWR | O_CREAT, 0666,
                               &vnode_split_raw));
    ASSERT_NE(zb, nullptr);
    ASSERT_EQ(zb_change_pagesize(zb.get(), 512), 0);
    ASSERT_EQ(zb_set_max_file_size(zb.get(), 1024), 0);
    bytes data = zt::pattern(1500);
    testing::internal::CaptureStderr();
    // The first 1024 bytes fit in t.999, and the other 476 would need a new file. The result is
    // the count written so far, not -1, so a caller must compare it with the length asked for.
    EXPECT_EQ(zb_write(zb.get(), data.data(), data.size()), 1024);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "split_raw_write: too many files\n");
    EXPECT_EQ(zt::read_file(dir.file("t.999")), slice(data, 0, 1024));

    /* A write that would need a file after the last name of the scheme:
     * t.afl is still created and written, the one after it is refused. */
    zt::TempDir dir2;
    zt::write_file(dir2.file("u.afk"), zt::pattern(1024));
    zb.reset(zb_open_with(dir2.file("u.afk").c_str(), O_RDWR, 0666, &vnode_split_raw));
    ASSERT_NE(zb, nullptr);
    ASSERT_EQ(zb_change_pagesize(zb.get(), 512), 0);
    zb->maxsize = 1024; /* as the ZBM driver sets it */
    // Starts at the end of the full u.afk, so the data goes to u.afl from its first byte, and
    // again 476 bytes have no file to go to.
    zb_seek(zb.get(), 1024, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zb_write(zb.get(), data.data(), data.size()), 1024);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "split_raw_write: too many files\n");
    EXPECT_EQ(zt::read_file(dir2.file("u.afl")), slice(data, 0, 1024));
}

TEST(SplitRawWrite, NextFileAlreadyExists)
{
    zt::TempDir dir;
    zt::write_file(dir.file("v.000"), zt::pattern(1024));
    handle_ptr zb = open_image(dir.file("v.000"), O_RDWR);
    ASSERT_NE(zb, nullptr);
    zb->maxsize = 1024;
    // Made after the open, so the handle does not count it as part of the series. Had it been
    // there earlier, it would have been taken as the last file.
    zt::write_file(dir.file("v.001"), "in the way");
    zb_seek(zb.get(), 1024, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zb_write(zb.get(), "abc", 3), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "split_raw_write: open(" + dir.file("v.000") + "): ");
    // The new file must be created exclusively: opening or truncating the existing one would
    // overwrite bytes that do not belong to this image.
    EXPECT_EQ(zt::read_file(dir.file("v.001")),
              bytes({'i', 'n', ' ', 't', 'h', 'e', ' ', 'w', 'a', 'y'}));
}

TEST(SplitRawSegments, PagesAndImageSize)
{
    zt::TempDir dir;
    bytes image = zt::pattern(2 * 1024 + 10, 11);
    write_series(dir, "p.000", image, 1024);
    handle_ptr zb = open_image(dir.file("p.000"), O_RDWR);
    ASSERT_NE(zb, nullptr);
    ASSERT_EQ(zb_page_size(zb.get()), 1024u);

    std::vector<std::string> names;
    ASSERT_EQ(zb_rewind_seg(zb.get()), 0);
    char name[64];
    uint32_t arg = 7;
    size_t len = 0;
    while (zb_get_next_seg(zb.get(), name, sizeof name, &arg, nullptr, &len) == 0) {
        names.push_back(name);
        EXPECT_EQ(arg, 0u);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"page0", "page1", "page2"}));
    // The failing call that ends the loop leaves len alone, so it still holds the length of page2:
    // 2058 - 2 * 1024 = 10.
    EXPECT_EQ(len, 10u);

    bytes buf(1024);
    len = buf.size();
    ASSERT_EQ(zb_get_seg(zb.get(), "seg1", &arg, buf.data(), &len), 0);
    EXPECT_EQ(len, 1024u);
    EXPECT_EQ(buf, slice(image, 1024, 1024));
    len = 100;
    EXPECT_EQ(zb_get_seg(zb.get(), "page1", nullptr, buf.data(), &len), ZB_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 1024u);
    EXPECT_EQ(zb_get_seg(zb.get(), "page3", nullptr, nullptr, &len), -1);
    // This number times 1024 is more than 64 bits can hold. The product must not wrap round to an
    // offset inside the image.
    EXPECT_EQ(zb_get_seg(zb.get(), "page99999999999999999", nullptr, nullptr, &len), -1);
    EXPECT_EQ(zb_get_seg(zb.get(), "md5", nullptr, nullptr, &len), -1);
    EXPECT_EQ(errno, ZB_ERROR_UNSUPPORTED);

    // The image size is worked out from the files, so it can be read as a segment but not set.
    EXPECT_EQ(zb_update_quad(zb.get(), "imagesize", 5), -1);
    EXPECT_EQ(errno, ZB_ERROR_UNSUPPORTED);
    uint64_t size = 0;
    ASSERT_EQ(zb_get_quad(zb.get(), "imagesize", &size), 0);
    EXPECT_EQ(size, image.size());

    zb_vnode_info info{};
    ASSERT_EQ(zb_vstat(zb.get(), &info), 0);
    EXPECT_EQ(info.imagesize, static_cast<int64_t>(image.size()));
    EXPECT_EQ(info.pagesize, 1024u);
    EXPECT_TRUE(info.raw_data && info.pagesize_changeable && info.sectorsize_changeable);
    EXPECT_FALSE(info.paged || info.metadata_segments || info.compressed_storage);
    EXPECT_EQ(zb_del_seg(zb.get(), "page0"), -1);
    EXPECT_EQ(errno, ZB_ERROR_UNSUPPORTED);
}

TEST(SplitRawDiskprint, SameHashesAsTheRawBytes)
{
    zt::TempDir dir;
    // Makes three files of 1048576 bytes and one of 5120, 3150848 in all, which is the imagesize
    // looked for at the end.
    bytes image = zt::pattern(3 * 1048576 + 5120, 12);
    zt::write_file(dir.file("whole.raw"), image);
    write_series(dir, "part.000", image, 1048576);
    zt::run_result raw = zt::run({DIVOVARAZUZ_PATH, dir.file("whole.raw")});
    zt::run_result split = zt::run({DIVOVARAZUZ_PATH, dir.file("part.000")});
    ASSERT_EQ(raw.status, 0) << raw.err;
    ASSERT_EQ(split.status, 0) << split.err;
    std::string hashes = zt::hash_lines(raw.out);
    // Without this check, two runs that printed no hashes would compare as equal.
    EXPECT_NE(hashes, "");
    EXPECT_EQ(zt::hash_lines(split.out), hashes);
    EXPECT_NE(split.out.find("<imagesize>3150848</imagesize>"), std::string::npos);
}

} // namespace
