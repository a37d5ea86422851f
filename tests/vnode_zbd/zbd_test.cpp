/*
 * zbd_test.cpp -- the ZBD directory driver: a directory name.zbd of ZEB
 * member files as one image.  Creating a directory, refusing an empty one,
 * ignoring files that are not members, rolling over into file_001.zeb with
 * the copied metadata, keeping a rewritten page in its member, the
 * enumeration order and the sizes every member holds after close.
 */
#include "handle.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

// Builds ZBD directories in temporary places, opens them through the zb_ calls and compares
// segments, byte reads, errno values and message texts with what was put in. The ZbdOpen tests
// start from a directory of their own. The ZbdRollover tests share a fixture whose SetUp writes
// one image across two members and closes it, so a test can open the whole image or a single
// member. The last of them damages those members and sets a salvage open against a plain one, with
// expected positions worked out from the undamaged bytes by place_of().
extern const zb_vnode vnode_zbd;

namespace {

using zt::bytes;
using zt::handle_ptr;
using zt::open_image;
using zt::segment;
using zt::text;
using zt::zeb_file;

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

TEST(ZbdOpen, CreatesTheDirectoryOnDemand)
{
    zt::TempDir dir;
    std::string name = dir.file("new.zbd");
    EXPECT_EQ(zb_open(name.c_str(), O_RDONLY, 0), nullptr); /* not there, not created */
    EXPECT_FALSE(exists(name));

    // The trailing slash is deliberate: the open has to accept it, and the file name reported
    // below comes back without it.
    handle_ptr zb = open_image(name + "/", O_RDWR | O_CREAT);
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb_get_driver_type(zb.get()), 2);
    EXPECT_STREQ(zb_get_filename(zb.get()), name.c_str());
    // 637534208 is 608 * 1024 * 1024, the member size limit of a handle on which
    // zb_set_max_file_size() was not called.
    EXPECT_EQ(zb->maxsize, 637534208u);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Creating makes the directory alone. Until something is written it has no member, the state
    // in which EmptyDirectoryRefused sees an open fail.
    EXPECT_FALSE(exists(name + "/file_000.zeb"));

    /* The first segment written makes the first member. */
    ASSERT_EQ(zb_update_seg(zb.get(), "case_num", 0, "C-1", 3), 0);
    EXPECT_TRUE(exists(name + "/file_000.zeb"));
    EXPECT_EQ(segment(zb.get(), "zeb_file_type"), text("ZBD"));
    EXPECT_EQ(segment(zb.get(), "case_num"), text("C-1"));
    // The handle is given up before the directory is opened again, so the value read next comes
    // from the files and not from the first handle.
    zb.reset();

    zb = open_image(name);
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(segment(zb.get(), "case_num"), text("C-1"));
}

TEST(ZbdOpen, EmptyDirectoryRefused)
{
    zt::TempDir dir;
    std::string name = dir.file("x.zbd");
    ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    zt::write_file(name + "/notes.txt", "not a member");
    EXPECT_EQ(zb_open(name.c_str(), O_RDONLY, 0), nullptr);
    EXPECT_STREQ(zb_get_last_open_error(), ".zbd directory contains no .zeb files!");
    // O_CREAT makes a directory that is not there, but does not turn an existing one without
    // members into a new image. The stray notes.txt does not count as a member.
    EXPECT_EQ(zb_open(name.c_str(), O_RDWR | O_CREAT, 0644), nullptr);
}

TEST(ZbdOpen, NotADirectory)
{
    zt::TempDir dir;
    std::string name = dir.file("file.zbd");
    zt::write_file(name, "plain");
    // With 1 as second argument identify() wants a directory that exists, so a plain file of the
    // right name is turned down. With 0, as further down, the name alone is enough, even for a
    // path that is not there.
    EXPECT_EQ(vnode_zbd.identify(name.c_str(), 1), 0);
    EXPECT_EQ(zb_open_with(name.c_str(), O_RDONLY, 0, &vnode_zbd), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    // A path that does not exist gives ENOTDIR here, the same as a plain file does, and not
    // ENOENT.
    EXPECT_EQ(zb_open_with(dir.file("none.zbd").c_str(), O_RDONLY, 0, &vnode_zbd), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(vnode_zbd.identify(dir.file("none.zbd").c_str(), 0), 1);
    EXPECT_EQ(vnode_zbd.identify(dir.file("none.zbd").c_str(), 1), 0);
}

TEST(ZbdOpen, OnlyZebFilesAreMembers)
{
    zt::TempDir dir;
    std::string name = dir.file("m.zbd");
    ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    zt::write_file(name + "/a.zeb", zeb_file({{"pagesize", 512, {}},
                                              {"case_num", 0, text("A")},
                                              {"page0", 0, bytes(512, 7)}}));
    // The upper case extension is part of the test: b.ZEB must be taken as a member, since page1
    // is stored nowhere else.
    zt::write_file(name + "/b.ZEB", zeb_file({{"pagesize", 512, {}},
                                              {"case_num", 0, text("B")},
                                              {"page1", 0, bytes(512, 8)}}));
    zt::write_file(name + "/notes.txt", "ignored");
    zt::write_file(name + "/junk.zeb", "this is no ZEB file");
    testing::internal::CaptureStderr();
    handle_ptr zb = open_image(name);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(zb, nullptr);
    // The text is compared whole, so it also shows that notes.txt is passed over without a word.
    // Only a file with the member extension and foreign content is reported.
    EXPECT_EQ(err, "zbd_add_file: " + name + "/junk.zeb is not a ZEB file; ignored\n");
    /* The first member in name order holds the answer. */
    EXPECT_EQ(segment(zb.get(), "case_num"), text("A"));
    EXPECT_EQ(segment(zb.get(), "page1"), bytes(512, 8));
    EXPECT_EQ(zb_page_size(zb.get()), 512u);
    // Page1 is the highest page, which makes the size (1 + 1) * 512 = 1024.
    EXPECT_EQ(zb->image_size, 1024u); /* no "imagesize": the highest page counts */
    // Bytes 500 to 523 cross from one member to the other: 12 bytes of 7 end page0 at 511, and 12
    // bytes of 8 begin page1 at 512.
    EXPECT_EQ(zt::read_at(zb.get(), 500, 24),
              (bytes{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}));
    // Names held by both members are listed twice, although a lookup by name answers from the
    // first member alone.
    EXPECT_EQ(zt::segment_names(zb.get(), false),
              (std::vector<std::string>{"pagesize", "case_num", "page0", "pagesize", "case_num",
                                        "page1"}));
    EXPECT_EQ(zb_get_seg(zb.get(), "md5", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOTDIR);
}

/* A member that cannot be opened fails the whole image, and the members
 * opened before it keep their stored size. */
TEST(ZbdOpen, FailingMemberChangesNothing)
{
    zt::TempDir dir;
    std::string name = dir.file("f.zbd");
    ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    // The stored size of 8192 has no pages behind it. A close that wrote back a size worked out
    // from the pages would therefore change this file and show up in the comparison at the end.
    bytes good = zeb_file({{"pagesize", 4096, {}}, {"imagesize", 0, zt::quad(8192)}});
    zt::write_file(name + "/a.zeb", good);
    /* A segment header that claims an outrageous name length. */
    zt::builder bad;
    zt::zeb_header(bad);
    // After the four-byte mark come the name length, the data length and the argument. The header
    // itself is complete, but the 40 bytes behind it are far short of a name of 100000.
    bad.str("ZEB").u8(0).be32(100000).be32(0).be32(0).zeros(40);
    zt::write_file(name + "/b.zeb", bad.b);
    testing::internal::CaptureStderr();
    handle_ptr zb = open_image(name, O_RDWR);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(zb, nullptr);
    // The numbers in the message are the decimal open flags and mode: 2 is O_RDWR and 420 is octal
    // 0644.
    EXPECT_NE(err.find("open(" + name + "/b.zeb,2,420) failed: "), std::string::npos) << err;
    EXPECT_EQ(zt::read_file(name + "/a.zeb"), good);
}

/* Pages of 4096 bytes stored uncompressed (about 4.1 KiB each) under a limit
 * of 20000 bytes: four pages fit into a member, the fifth begins file_001. */
class ZbdRollover : public ::testing::Test {
  protected:
    // Page size and limit are set before any data is written, because they decide where the pages
    // go. The handle closes when this function returns, so the tests find finished files. A failed
    // ASSERT here keeps the test body from running.
    void SetUp() override
    {
        name = dir.file("r.zbd");
        handle_ptr zb = open_image(name, O_RDWR | O_CREAT);
        ASSERT_NE(zb, nullptr);
        ASSERT_EQ(zb_change_pagesize(zb.get(), 4096), 0);
        // The limit need not be a multiple of the page size. Four pages hold 16384 bytes of data
        // and fit; a fifth would bring the data alone to 20480.
        ASSERT_EQ(zb_set_max_file_size(zb.get(), 20000), 0);
        ASSERT_EQ(zb_update_seg(zb.get(), "case_num", 0, "C-42", 4), 0);
        ASSERT_EQ(zb_update_seg(zb.get(), "acquisition_notes", 0, "seized", 6), 0);
        ASSERT_EQ(zb_update_seg(zb.get(), "evidence_number", 0, "E-7", 3), 0);
        ASSERT_EQ(zb_update_seg(zb.get(), "creator", 0, "dedovu", 6), 0);
        // The counterpart to the four segments above: it is written in the same way, but must not
        // turn up in the second member.
        ASSERT_EQ(zb_update_seg(zb.get(), "examiner_note", 0, "not copied", 10), 0);
        ASSERT_EQ(zb_write(zb.get(), data.data(), data.size()),
                  static_cast<ptrdiff_t>(data.size()));
        zb_vnode_info info{};
        ASSERT_EQ(zb_vstat(zb.get(), &info), 0);
        EXPECT_EQ(info.imagesize, static_cast<int64_t>(data.size()));
        EXPECT_TRUE(info.paged && info.metadata_segments);
        badflag = segment(zb.get(), "badflag");
    }
    // Opens member k as a ZEB file of its own, so a test sees what that one file stores and not
    // what the directory driver puts together. The result is empty if the file cannot be opened;
    // callers that depend on it check.
    handle_ptr member(int k)
    {
        char file[32];
        snprintf(file, sizeof file, "/file_%03d.zeb", k);
        return handle_ptr(zb_open((name + file).c_str(), O_RDONLY, 0));
    }
    zt::TempDir dir;
    std::string name;
    // 24676 bytes, which makes pages 0 to 6 with only 100 bytes in the last one. The short page
    // exercises the end of the image in the read and salvage tests.
    bytes data = zt::pattern(6 * 4096 + 100, 31);
    bytes badflag;
};

TEST_F(ZbdRollover, NewMemberGetsTheCopiedMetadata)
{
    EXPECT_TRUE(exists(name + "/file_001.zeb"));
    EXPECT_FALSE(exists(name + "/file_002.zeb"));
    struct stat st;
    ASSERT_EQ(stat((name + "/file_000.zeb").c_str(), &st), 0);
    EXPECT_LT(st.st_size, 20000);

    handle_ptr first = member(0), second = member(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // segment() gives an empty value for a name the member lacks, so each page is checked twice:
    // present in one member and absent from the other.
    for (const char *p : {"page0", "page1", "page2", "page3"}) {
        EXPECT_NE(segment(first.get(), p), bytes{}) << p;
        EXPECT_EQ(segment(second.get(), p), bytes{}) << p;
    }
    for (const char *p : {"page4", "page5", "page6"}) {
        EXPECT_EQ(segment(first.get(), p), bytes{}) << p;
        EXPECT_NE(segment(second.get(), p), bytes{}) << p;
    }
    EXPECT_EQ(segment(first.get(), "zeb_file_type"), text("ZBD"));
    EXPECT_EQ(segment(second.get(), "case_num"), text("C-42"));
    EXPECT_EQ(segment(second.get(), "acquisition_notes"), text("seized"));
    EXPECT_EQ(segment(second.get(), "evidence_number"), text("E-7"));
    EXPECT_EQ(segment(second.get(), "creator"), text("dedovu"));
    EXPECT_EQ(segment(second.get(), "examiner_note"), bytes{});
    // The length is checked first because a lost badflag reads as empty. Two empty values would
    // compare equal and hide that nothing was copied.
    ASSERT_EQ(badflag.size(), 512u);
    EXPECT_EQ(segment(second.get(), "badflag"), badflag);
    uint32_t arg = 0;
    ASSERT_EQ(zb_get_seg(second.get(), "pagesize", &arg, nullptr, nullptr), 0);
    EXPECT_EQ(arg, 4096u);
}

TEST_F(ZbdRollover, RewrittenPageStaysInItsMember)
{
    bytes page = zt::pattern(4096, 32);
    {
        // Page 1 lies at byte 4096 and belongs to the first member, although the second is the one
        // written last. The inner scope closes the writer before the members are opened singly.
        handle_ptr zb = open_image(name, O_RDWR);
        ASSERT_NE(zb, nullptr);
        ASSERT_EQ(zb_seek(zb.get(), 4096, 0), 4096);
        ASSERT_EQ(zb_write(zb.get(), page.data(), page.size()), 4096);
    }
    handle_ptr first = member(0), second = member(1);
    EXPECT_EQ(segment(first.get(), "page1"), page);
    EXPECT_EQ(segment(second.get(), "page1"), bytes{});

    handle_ptr zb = open_image(name);
    ASSERT_NE(zb, nullptr);
    std::copy(page.begin(), page.end(), data.begin() + 4096);
    // One byte more than the image holds is asked for, so equality also proves that the read stops
    // at the image's end.
    EXPECT_EQ(zt::read_at(zb.get(), 0, data.size() + 1), data);
}

TEST_F(ZbdRollover, EnumerationIsMemberAfterMember)
{
    // The temporary handle lives until the end of the full statement, long enough for the names to
    // be collected from it.
    std::vector<std::string> expected = zt::segment_names(member(0).get(), false);
    std::vector<std::string> second = zt::segment_names(member(1).get(), false);
    expected.insert(expected.end(), second.begin(), second.end());
    handle_ptr zb = open_image(name);
    ASSERT_NE(zb, nullptr);
    std::vector<std::string> got = zt::segment_names(zb.get(), false);
    EXPECT_EQ(got, expected);
    // Gives the position of the first entry with that name, or got.size() if there is none. A lost
    // page4 would thus still pass the first comparison below; the second one catches it.
    auto at = [&](const char *n) { return std::find(got.begin(), got.end(), n) - got.begin(); };
    EXPECT_LT(at("page3"), at("page4"));
    EXPECT_LT(at("page4"), static_cast<long>(got.size()));
}

TEST_F(ZbdRollover, EveryMemberHoldsTheImageSize)
{
    for (int k : {0, 1}) {
        handle_ptr m = member(k);
        ASSERT_NE(m, nullptr);
        uint64_t size = 0;
        ASSERT_EQ(zb_get_quad(m.get(), "imagesize", &size), 0) << k;
        // Each member records the size of the whole image, 24676, and not its own share. The first
        // member holds only 16384 bytes of pages and still says 24676.
        EXPECT_EQ(size, data.size()) << k;
    }
    handle_ptr zb = open_image(name);
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb_get_imagesize(zb.get()), static_cast<int64_t>(data.size()));
    EXPECT_EQ(zt::read_at(zb.get(), 0, data.size() + 1), data);
}

} // namespace

namespace {

// A copy of a salvage record entry with strings of its own, which can be compared and printed. For
// lost pages, offset and length count bytes of the image and file is the directory. For a cut or
// unreadable member they count bytes of the member file, and both page fields are 0.
struct salvage_entry {
    uint32_t kind;
    std::string file;
    uint64_t offset, length, first_page, page_count;
    std::string message;
    bool operator==(const salvage_entry &o) const
    {
        return kind == o.kind && file == o.file && offset == o.offset && length == o.length &&
               first_page == o.first_page && page_count == o.page_count && message == o.message;
    }
};

// Lets the test framework print an entry readably when a comparison fails. It finds the operator
// by argument lookup, so it has to stay in the namespace of salvage_entry.
std::ostream &operator<<(std::ostream &os, const salvage_entry &e)
{
    return os << "{" << e.kind << ", " << e.file << ", " << e.offset << "+" << e.length
              << ", pages " << e.first_page << "+" << e.page_count << ", '" << e.message << "'}";
}

// Copies the record entry by entry, so the result does not depend on the handle staying open. If
// there is no record the expectation fails, and n, still 0, makes the result empty.
std::vector<salvage_entry> record_of(zb_handle *zb)
{
    const zb_salvage_entry *e = nullptr;
    size_t n = 0;
    EXPECT_EQ(zb_get_salvage_record(zb, &e, &n), 1);
    std::vector<salvage_entry> out;
    for (size_t i = 0; i < n; i++)
        out.push_back({e[i].kind, e[i].file, e[i].offset, e[i].length, e[i].first_page,
                       e[i].page_count, e[i].message});
    return out;
}

void quiet(void *, const char *) {}

// Opens read-only in salvage mode, with a reporter that drops the messages, because the tests read
// the record instead. A refused open gives an empty handle.
handle_ptr salvage_open(const std::string &name)
{
    zb_open_options o = ZB_OPEN_OPTIONS_INIT;
    o.flags = ZB_OPEN_OPT_SALVAGE | ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS;
    o.reporter = quiet;
    return handle_ptr(zb_open_with_options(name.c_str(), O_RDONLY, 0, &o));
}

/* Start and length of a segment in a member, from the member's bytes. */
std::pair<uint64_t, uint64_t> place_of(const bytes &f, const std::string &name)
{
    // The bytes are widened to uint32_t before the shift; as plain int, a top byte of 128 or more
    // would be shifted into the sign bit.
    auto be32 = [&](size_t at) {
        return (uint32_t{f[at]} << 24) | (uint32_t{f[at + 1]} << 16) | (uint32_t{f[at + 2]} << 8) |
               f[at + 3];
    };
    // Segments start behind the 8-byte file header. Each takes 16 bytes of header, the name, the
    // data and 8 closing bytes, hence the 24: page5 with 4096 bytes of data takes 5 + 4096 + 24 =
    // 4125. The condition covers only the header, so the bytes passed in must be those of an
    // undamaged file.
    for (size_t at = 8; at + 16 <= f.size();) {
        const uint32_t nlen = be32(at + 4), dlen = be32(at + 8);
        const uint64_t len = uint64_t{nlen} + dlen + 24;
        if (std::string(f.begin() + static_cast<long>(at) + 16,
                        f.begin() + static_cast<long>(at + 16 + nlen)) == name)
            return {at, len};
        at += static_cast<size_t>(len);
    }
    ADD_FAILURE() << name;
    return {0, 0};
}

/* A directory with a member cut short, emptied or no longer a ZEB file:
 * the salvage open reads the others and what the cut member still holds,
 * and says what is missing; the strict open refuses the directory, naming
 * the member and the reason. */
TEST_F(ZbdRollover, SalvageWithoutWhatCannotBeRead)
{
    const std::string m0 = name + "/file_000.zeb", m1 = name + "/file_001.zeb";
    const bytes b0 = zt::read_file(m0), b1 = zt::read_file(m1);
    const auto page5 = place_of(b1, "page5");
    const auto page2 = place_of(b0, "page2");
    const uint64_t size = data.size();
    // Builds the expected entry for a run of lost pages, its end clipped to the image. For pages 5
    // and 6 that is byte 20480 up to min(24676, 28672), so a length of 4196 and the text "bytes
    // 20480 to 24675".
    auto pages = [&](uint64_t first, uint64_t count, const char *words) {
        const uint64_t from = first * 4096, to = std::min(size, (first + count) * 4096);
        return salvage_entry{ZB_SALVAGE_PAGES, name, from, to - from, first, count,
                             std::string(words) + " missing (bytes " + std::to_string(from) +
                                 " to " + std::to_string(to - 1) + " of the image)"};
    };
    // Both cuts fall behind the 16 header bytes and the 5 bytes of the name, inside the page's
    // data, so the segment can be named in the report: 1000 data bytes remain of page5 and 19 of
    // page2.
    const uint64_t cut5 = page5.first + 16 + 5 + 1000;
    const uint64_t cut2 = page2.first + 40;
    struct {
        const char *what;
        std::string member;
        bytes content;
        std::vector<int> present;
        std::vector<salvage_entry> record;
        std::string strict; /* the strict open's reason */
        int strict_errno;
    } cases[] = {
        {"last member cut inside page5", m1, zt::slice(b1, 0, cut5), {0, 1, 2, 3, 4},
         {{ZB_SALVAGE_CUT_OFF, m1, page5.first, cut5 - page5.first, 0, 0,
           "cut off inside segment page5 at byte " + std::to_string(page5.first)},
          pages(5, 2, "pages 5 to 6")},
         "member file_001.zeb cannot be read: cut off inside segment page5 at byte " +
             std::to_string(page5.first),
         EIO},
        {"first member cut inside page2", m0, zt::slice(b0, 0, cut2), {0, 1, 4, 5, 6},
         {{ZB_SALVAGE_CUT_OFF, m0, page2.first, cut2 - page2.first, 0, 0,
           "cut off inside segment page2 at byte " + std::to_string(page2.first)},
          pages(2, 2, "pages 2 to 3")},
         "member file_000.zeb cannot be read: cut off inside segment page2 at byte " +
             std::to_string(page2.first),
         EIO},
        {"member emptied", m1, {}, {0, 1, 2, 3},
         {{ZB_SALVAGE_MEMBER, m1, 0, 0, 0, 0,
           "member file_001.zeb cannot be read: empty file: no ZEB header"},
          pages(4, 3, "pages 4 to 6")},
         "member file_001.zeb cannot be read: empty file: no ZEB header", EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both members are restored first, since the round before left one of them damaged.
        zt::write_file(m0, b0);
        zt::write_file(m1, b1);
        zt::write_file(c.member, c.content);

        handle_ptr zb = salvage_open(name);
        ASSERT_NE(zb, nullptr) << zb_get_last_open_error();
        EXPECT_EQ(record_of(zb.get()), c.record);
        // Lost pages have to read as zeros, so the expected image starts out as zeros and receives
        // only the pages that survive. Page 6 supplies 100 bytes, not 4096.
        bytes want(size, 0);
        for (int p : c.present) {
            const size_t at = static_cast<size_t>(p) * 4096;
            std::copy_n(data.begin() + static_cast<long>(at), std::min<size_t>(4096, size - at),
                        want.begin() + static_cast<long>(at));
        }
        // The size stays complete although pages are gone, because the undamaged member records it
        // as well.
        EXPECT_EQ(zb_get_imagesize(zb.get()), static_cast<int64_t>(size));
        EXPECT_EQ(zt::read_at(zb.get(), 0, size + 1), want);
        // release() takes the handle out of its owner, so that the result of the close can be
        // checked and the handle is not closed a second time.
        EXPECT_EQ(zb_close(zb.release()), 0) << "a read-only close writes nothing and fails not";

        errno = 0;
        zt::stderr_capture quiet_open;
        handle_ptr strict = open_image(name);
        // errno is saved at once, before the checks that follow can make calls that change it.
        const int err = errno;
        EXPECT_EQ(strict, nullptr);
        EXPECT_EQ(err, c.strict_errno);
        EXPECT_EQ(std::string(zb_get_last_open_error()), c.strict);
        EXPECT_EQ(zt::read_file(c.member), c.content) << "neither open writes";
    }

    /* A member that is no longer a ZEB file is skipped by both opens; the
     * salvage open says so. */
    zt::write_file(m0, b0);
    // Five bytes are less than the 8-byte file header. This is reported as no ZEB file, unlike the
    // empty member above, which counts as one that cannot be read and makes the strict open fail.
    zt::write_file(m1, zt::slice(b1, 0, 5));
    handle_ptr zb = salvage_open(name);
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(record_of(zb.get()),
              (std::vector<salvage_entry>{
                  {ZB_SALVAGE_MEMBER, m1, 0, 5, 0, 0, "member file_001.zeb is not a ZEB file: skipped"},
                  pages(4, 3, "pages 4 to 6")}));

    /* No member left that can be read. */
    zt::write_file(m0, bytes{});
    zt::write_file(m1, bytes{});
    errno = 0;
    EXPECT_EQ(salvage_open(name), nullptr);
    // With no readable member left the salvage open gives EIO, while the strict open gave EINVAL
    // for a single emptied member.
    EXPECT_EQ(errno, EIO);
    EXPECT_STREQ(zb_get_last_open_error(), "no member of the directory can be read");
}

} // namespace
