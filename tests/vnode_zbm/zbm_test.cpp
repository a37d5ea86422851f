/*
 * zbm_test.cpp -- the ZBM driver: a ZEB metadata file name.zbm beside a
 * split raw series name.000, ... joined as one image.  Creating images with
 * and without a file size limit, opening metadata files written byte by
 * byte, the refusals of open and of the first byte access, the forwarding of
 * segments and the enumeration order.
 */
#include "handle.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

// Checks the ZBM driver from both sides: images written through the zb_ calls by create_image()
// are examined as raw files, and images laid down file by file by make_image() are read through
// the driver. The second way allows metadata that contradicts the raw series, which the refusal
// tests need. Some refusals come at open and others only when bytes are first read or written, and
// the tests keep the two apart. The salvage test cuts one metadata file at each length in turn and
// predicts the result from a segment table read out of the uncut bytes.
extern const zb_vnode vnode_zbm;
extern const zb_vnode vnode_zeb;

namespace {

using zt::bytes;
using zt::handle_ptr;
using zt::open_image;
using zt::quad;
using zt::segment;
using zt::slice;
using zt::text;
using zt::zeb_file;

// A file that is not there gives UINT64_MAX, which keeps it apart from an empty one. The tests use
// this to show that a series has no further file.
uint64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

/* A hand-made image: metadata as given, raw files of the given contents
 * named name.<ext>, name.<next ext>, ... */
void make_image(const zt::TempDir &dir, const std::vector<zt::zeb_seg> &meta,
                const std::vector<std::pair<std::string, bytes>> &raw_files)
{
    // Nothing checks that metadata and raw files agree, so a test can describe a series that does
    // not match its files. The base name is fixed, which allows one such image per directory.
    zt::write_file(dir.file("hand.zbm"), zeb_file(meta));
    for (const auto &f : raw_files)
        zt::write_file(dir.file("hand." + f.first), f.second);
}

/* Creates new.zbm with the given page size and limit and writes data. */
void create_image(const zt::TempDir &dir, const bytes &data, uint32_t pagesize, int64_t limit)
{
    // The ASSERT macros need a function returning void. A failure leaves this function but not the
    // calling test, which goes on and then fails on the files it expects. The handle closes on
    // return, so the caller finds finished files.
    handle_ptr zb = open_image(dir.file("new.zbm"), O_RDWR | O_CREAT);
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb_get_driver_type(zb.get()), 6);
    EXPECT_EQ(zb_page_size(zb.get()), 16777216u); /* the page size of a new image */
    // The order matters: a limit has to be a multiple of the page size in force, and the first
    // write fixes the layout of the series. A limit of 0 puts everything into one raw file.
    ASSERT_EQ(zb_change_pagesize(zb.get(), pagesize), 0);
    ASSERT_EQ(zb_set_max_file_size(zb.get(), limit), 0);
    ASSERT_EQ(zb_write(zb.get(), data.data(), data.size()), static_cast<ptrdiff_t>(data.size()));
    EXPECT_EQ(zb_get_imagesize(zb.get()), static_cast<int64_t>(data.size()));
}

TEST(ZbmCreate, WithASizeLimit)
{
    zt::TempDir dir;
    bytes data = zt::pattern(10 * 4096, 21);
    create_image(dir, data, 4096, 4 * 4096);
    // Ten pages under a limit of four per file split into 4, 4 and 2, and no fourth file is begun.
    EXPECT_EQ(file_size(dir.file("new.000")), 4u * 4096);
    EXPECT_EQ(file_size(dir.file("new.001")), 4u * 4096);
    EXPECT_EQ(file_size(dir.file("new.002")), 2u * 4096);
    EXPECT_EQ(file_size(dir.file("new.003")), UINT64_MAX);

    handle_ptr zb = open_image(dir.file("new.zbm"));
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb_get_driver_type(zb.get()), 6);
    uint64_t v = 0;
    ASSERT_EQ(zb_get_quad(zb.get(), "pages_per_raw_image_file", &v), 0);
    // The limit is stored in pages and not in bytes: 16384 / 4096 = 4.
    EXPECT_EQ(v, 4u);
    ASSERT_EQ(zb_get_quad(zb.get(), "imagesize", &v), 0);
    EXPECT_EQ(v, data.size());
    EXPECT_EQ(segment(zb.get(), "raw_image_file_extension"), text("000"));
    EXPECT_EQ(segment(zb.get(), "zeb_file_type"), text("ZBM"));
    EXPECT_EQ(zb_page_size(zb.get()), 4096u);
    EXPECT_EQ(zb_get_imagesize(zb.get()), static_cast<int64_t>(data.size()));
    EXPECT_EQ(zt::read_at(zb.get(), 0, data.size() + 10), data);
    /* The series is plain raw data, readable on its own. */
    EXPECT_EQ(zt::read_file(dir.file("new.001")), slice(data, 4 * 4096, 4 * 4096));
}

TEST(ZbmCreate, WithoutASizeLimit)
{
    zt::TempDir dir;
    // 41037 bytes, so the single raw file ends inside a page and the append further down continues
    // from there.
    bytes data = zt::pattern(10 * 4096 + 77, 22);
    create_image(dir, data, 4096, 0);
    EXPECT_EQ(zt::read_file(dir.file("new.000")), data);
    EXPECT_EQ(file_size(dir.file("new.001")), UINT64_MAX);
    handle_ptr zb = open_image(dir.file("new.zbm"), O_RDWR);
    ASSERT_NE(zb, nullptr);
    // Preset to a value the test does not expect, so the 0 has to come from the stored segment. 0
    // stands for a series without a limit.
    uint64_t v = 99;
    ASSERT_EQ(zb_get_quad(zb.get(), "pages_per_raw_image_file", &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(zt::read_at(zb.get(), 0, data.size()), data);
    /* Appending on reopen keeps growing the one file. */
    zb_seek(zb.get(), 0, 2);
    ASSERT_EQ(zb_write(zb.get(), "tail", 4), 4);
    // The handle is given up before the raw file is measured, which should then hold 41037 + 4 =
    // 41041 bytes.
    zb.reset();
    EXPECT_EQ(file_size(dir.file("new.000")), data.size() + 4);
    zb = open_image(dir.file("new.zbm"));
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb_get_imagesize(zb.get()), static_cast<int64_t>(data.size() + 4));
}

/* A page written as a segment obeys the stored layout like a byte write, and
 * the image size follows it. */
TEST(ZbmCreate, PageSegmentWrite)
{
    zt::TempDir dir;
    {
        handle_ptr zb = open_image(dir.file("new.zbm"), O_RDWR | O_CREAT);
        ASSERT_NE(zb, nullptr);
        ASSERT_EQ(zb_change_pagesize(zb.get(), 4096), 0);
        ASSERT_EQ(zb_set_max_file_size(zb.get(), 2 * 4096), 0);
        bytes page = zt::pattern(4096, 23);
        // With two pages to a file, page 2 is the first page of the second file. Nothing is ever
        // written to pages 0 and 1.
        ASSERT_EQ(zb_update_seg(zb.get(), "page2", 0, page.data(), page.size()), 0);
        EXPECT_EQ(zb->image_size, 3u * 4096);
    }
    // The first file still has its full 8192 bytes, although no page of it was written. The second
    // file's pages start at a fixed offset in the image, so the first cannot stay short.
    EXPECT_EQ(file_size(dir.file("new.000")), 2u * 4096);
    EXPECT_EQ(file_size(dir.file("new.001")), 4096u);
    handle_ptr zb = open_image(dir.file("new.zbm"));
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zt::read_at(zb.get(), 2 * 4096, 4096), zt::pattern(4096, 23));
}

TEST(ZbmOpen, ExtensionOneSeries)
{
    zt::TempDir dir;
    // 8292 bytes: two full pages and 100 bytes. At one page per file that fills 001, 002 and 003,
    // and the numbering has to start from the recorded extension and not from 000.
    bytes data = zt::pattern(2 * 4096 + 100, 24);
    make_image(dir,
               {{"raw_image_file_extension", 0, text("001")},
                {"pagesize", 4096, {}},
                {"imagesize", 2, quad(data.size())},
                {"pages_per_raw_image_file", 2, quad(1)},
                {"case_num", 0, text("C-17")}},
               {{"001", slice(data, 0, 4096)},
                {"002", slice(data, 4096, 4096)},
                {"003", slice(data, 8192, 100)}});
    EXPECT_STREQ(zb_probe_driver_name(dir.file("hand.zbm").c_str(), 1),
                 "ZBM (ZEB metadata with split raw file)");
    handle_ptr zb = open_image(dir.file("hand.zbm"));
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb_get_driver_type(zb.get()), 6);
    EXPECT_EQ(zb_get_imagesize(zb.get()), static_cast<int64_t>(data.size()));
    EXPECT_EQ(zb_page_size(zb.get()), 4096u);
    EXPECT_EQ(zt::read_at(zb.get(), 0, data.size() + 1), data);
    // Bytes 4000 to 4199 take 96 bytes from the end of hand.001 and 104 from the start of
    // hand.002.
    EXPECT_EQ(zt::read_at(zb.get(), 4000, 200), slice(data, 4000, 200));
    EXPECT_EQ(segment(zb.get(), "case_num"), text("C-17"));
    // The metadata file holds no page segment; page1 is made from the raw bytes, here the whole of
    // hand.002.
    EXPECT_EQ(segment(zb.get(), "page1"), slice(data, 4096, 4096));

    zb_vnode_info info{};
    ASSERT_EQ(zb_vstat(zb.get(), &info), 0);
    EXPECT_EQ(info.imagesize, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(info.metadata_segments);
    EXPECT_FALSE(info.compressed_storage);
}

/* Refusals at open, with the message each one reports. */
TEST(ZbmOpen, RefusedExtensions)
{
    // Three characters are what the length checks leave: two are too short and four too large. In
    // the messages %r stands for the raw file hand.007, as %s does for the metadata file.
    struct {
        const char *label;
        std::vector<zt::zeb_seg> meta;
        std::string message; /* %s: the metadata file's name */
    } cases[] = {
        {"dot",
         {{"raw_image_file_extension", 0, text("0.0")}},
         "zbm_open: file extension contains invalid character\n"},
        {"slash",
         {{"raw_image_file_extension", 0, text("0/0")}},
         "zbm_open: file extension contains invalid character\n"},
        {"zero byte",
         {{"raw_image_file_extension", 0, bytes{'0', 0, '0'}}},
         "zbm_open: file extension contains invalid character\n"},
        {"two characters",
         {{"raw_image_file_extension", 0, text("00")}},
         "zbm_open: file extension in '%s' too short"},
        {"four characters",
         {{"raw_image_file_extension", 0, text("0000")}},
         "zbm_open: %s: raw_image_file_extension segment missing or too large\n"},
        {"missing",
         {{"case_num", 0, text("x")}},
         "zbm_open: %s: raw_image_file_extension segment missing or too large\n"},
        {"raw file missing",
         {{"raw_image_file_extension", 0, text("007")}},
         "split_raw_open_internal: open(%r): zbm_open: could not open '%r'"},
    };
    for (const auto &c : cases) {
        zt::TempDir dir;
        // hand.000 is there in every case, so the first six refusals come from the extension
        // segment and not from a raw file that cannot be found. Only the last case names a file
        // that does not exist.
        make_image(dir, c.meta, {{"000", zt::pattern(512)}});
        std::string want = c.message;
        for (size_t at; (at = want.find("%s")) != std::string::npos;)
            want.replace(at, 2, dir.file("hand.zbm"));
        // The placeholder occurs twice in one message, hence the loop. It ends once no placeholder
        // is left in the text.
        for (size_t at; (at = want.find("%r")) != std::string::npos;)
            want.replace(at, 2, dir.file("hand.007"));
        testing::internal::CaptureStderr();
        handle_ptr zb = open_image(dir.file("hand.zbm"));
        // The comparison is exact, down to the line end: some of these messages close with a
        // newline and others do not.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), want) << c.label;
        EXPECT_EQ(zb, nullptr) << c.label;
    }
}

TEST(ZbmOpen, NameWithoutDot)
{
    zt::TempDir dir;
    zt::write_file(dir.file("nodot"), zeb_file({{"raw_image_file_extension", 0, text("000")}}));
    testing::internal::CaptureStderr();
    // The driver is named outright, because a file without an extension would not lead to it by
    // name. This brings the driver to its own check of the name.
    handle_ptr zb(zb_open_with(dir.file("nodot").c_str(), O_RDONLY, 0, &vnode_zbm));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zbm_open: cannot find extension in '" + dir.file("nodot") + "'");
    EXPECT_EQ(zb, nullptr);
}

/* Refusals at the first byte access, which are tried again by the next. */
TEST(ZbmSetup, Refusals)
{
    // Each case breaks one rule and keeps the others. In "per-file size" the raw files add up to
    // 4096 + 4096 + 100 = 8292, just as recorded, so only the two pages per file disagree with a
    // first file of one page.
    struct {
        const char *label;
        std::vector<zt::zeb_seg> meta;
        std::vector<std::pair<std::string, bytes>> raw;
        std::string message;
    } cases[] = {
        {"sizes disagree",
         {{"raw_image_file_extension", 0, text("000")},
          {"pagesize", 4096, {}},
          {"imagesize", 2, quad(8192)},
          {"pages_per_raw_image_file", 2, quad(0)}},
         {{"000", zt::pattern(8198)}},
         "zbm_split_raw_setup: internal error. ZEB image_size 8192 != SR image_size 8198\n"},
        {"per-file size",
         {{"raw_image_file_extension", 0, text("000")},
          {"pagesize", 4096, {}},
          {"imagesize", 2, quad(8292)},
          {"pages_per_raw_image_file", 2, quad(2)}},
         {{"000", zt::pattern(4096)}, {"001", zt::pattern(4096)}, {"002", zt::pattern(100)}},
         "zbm_split_raw_setup: %s: per size indicated by metadata (2 * 4096) doesn't match maxsize "
         "(4096)\n"},
        {"no page size",
         {{"raw_image_file_extension", 0, text("000")}, {"imagesize", 2, quad(512)}},
         {{"000", zt::pattern(512)}},
         "zbm_split_raw_setup: image_pagesize==0\n"},
    };
    for (const auto &c : cases) {
        zt::TempDir dir;
        make_image(dir, c.meta, c.raw);
        std::string want = c.message;
        if (size_t at = want.find("%s"); at != std::string::npos)
            want.replace(at, 2, dir.file("hand.zbm"));
        // The open itself has to succeed, since the series is checked against the metadata only at
        // the first byte access. Write access is asked for so that the zb_write() below gets as
        // far as that check too.
        handle_ptr zb = open_image(dir.file("hand.zbm"), O_RDWR);
        ASSERT_NE(zb, nullptr) << c.label;
        unsigned char b[16];
        testing::internal::CaptureStderr();
        EXPECT_EQ(zb_read(zb.get(), b, sizeof b), -1) << c.label;
        EXPECT_EQ(zb_read(zb.get(), b, sizeof b), -1) << c.label;
        EXPECT_EQ(zb_write(zb.get(), b, sizeof b), -1) << c.label;
        // Two reads and one write give the message three times. A setup that remembered its
        // failure and stayed silent afterwards would be caught here.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), want + want + want) << c.label;
    }
}

TEST(ZbmSetup, LimitNoLongerAMultipleOfThePageSize)
{
    zt::TempDir dir;
    handle_ptr zb = open_image(dir.file("new.zbm"), O_RDWR | O_CREAT);
    ASSERT_NE(zb, nullptr);
    ASSERT_EQ(zb_change_pagesize(zb.get(), 4096), 0);
    testing::internal::CaptureStderr();
    // 5000 is no multiple of 4096 and is refused straight away, while the page size is already
    // known.
    EXPECT_EQ(zb_set_max_file_size(zb.get(), 5000), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot set maxsize to 5000 --- not multiple of pagesize=4096\n");
    ASSERT_EQ(zb_set_max_file_size(zb.get(), 3 * 4096), 0);
    // The page size may still change after the limit was set, and this call does not look at the
    // limit. 12288 is one and a half pages of 8192, which is noticed only when the write sets up
    // the series.
    ASSERT_EQ(zb_change_pagesize(zb.get(), 8192), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zb_write(zb.get(), "x", 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zbm_split_raw_setup: maxsize (12288) not a multiple of image_pagesize (8192)\n");
}

/* A read-only image whose layout was never recorded is read as its series
 * stands; a writable one records it at the first access. */
TEST(ZbmSetup, LayoutNotYetRecorded)
{
    zt::TempDir dir;
    bytes data = zt::pattern(3000, 25);
    make_image(dir,
               {{"raw_image_file_extension", 0, text("000")},
                {"pagesize", 4096, {}},
                {"imagesize", 2, quad(data.size())}},
               {{"000", data}});
    handle_ptr zb = open_image(dir.file("hand.zbm"));
    ASSERT_NE(zb, nullptr);
    // Asks for 4000 bytes and gets the 3000 that are there, without needing the segment that
    // records the layout.
    EXPECT_EQ(zt::read_at(zb.get(), 0, 4000), data);
    // The new handle is opened before the assignment gives up the old read-only one, so both exist
    // for a moment.
    zb = open_image(dir.file("hand.zbm"), O_RDWR);
    ASSERT_NE(zb, nullptr);
    // This read is what records the layout; no write is needed. The segment checked next was not
    // in the metadata the test laid down.
    EXPECT_EQ(zt::read_at(zb.get(), 10, 10), slice(data, 10, 10));
    uint64_t v = 99;
    ASSERT_EQ(zb_get_quad(zb.get(), "pages_per_raw_image_file", &v), 0);
    EXPECT_EQ(v, 0u);
}

TEST(ZbmSegments, EnumerationAndDeletion)
{
    zt::TempDir dir;
    // 8193 bytes, so a third page exists with a single byte in it and has to be listed as page2.
    bytes data = zt::pattern(2 * 4096 + 1, 26);
    std::vector<zt::zeb_seg> meta = {{"raw_image_file_extension", 0, text("000")},
                                     {"pagesize", 4096, {}},
                                     {"imagesize", 2, quad(data.size())},
                                     {"pages_per_raw_image_file", 2, quad(0)},
                                     {"case_num", 0, text("C-9")}};
    make_image(dir, meta, {{"000", data}});
    handle_ptr zb = open_image(dir.file("hand.zbm"), O_RDWR);
    ASSERT_NE(zb, nullptr);

    // The metadata comes first, in the order in which it is stored, followed by the pages of the
    // raw series in ascending order.
    EXPECT_EQ(zt::segment_names(zb.get(), true),
              (std::vector<std::string>{"raw_image_file_extension", "pagesize", "imagesize",
                                        "pages_per_raw_image_file", "case_num", "page0", "page1",
                                        "page2"}));

    // Pages are stretches of the raw files and cannot be taken out. Metadata lives in the ZEB
    // file, where deleting works, as the next call shows.
    EXPECT_EQ(zb_del_seg(zb.get(), "page0"), -1);
    EXPECT_EQ(errno, ZB_ERROR_UNSUPPORTED);
    EXPECT_EQ(zb_del_seg(zb.get(), "case_num"), 0);
    EXPECT_EQ(segment(zb.get(), "case_num"), bytes{});
    /* Metadata goes to the metadata file, never into the raw data. */
    ASSERT_EQ(zb_update_seg(zb.get(), "acquisition_notes", 0, "notes", 5), 0);
    zb.reset();
    EXPECT_EQ(zt::read_file(dir.file("hand.000")), data);

    zb = open_image(dir.file("hand.zbm"));
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(segment(zb.get(), "case_num"), bytes{});
    EXPECT_EQ(segment(zb.get(), "acquisition_notes"), text("notes"));
    /* The metadata file on its own holds the change. */
    handle_ptr meta_only(zb_open_with(dir.file("hand.zbm").c_str(), O_RDONLY, 0, &vnode_zeb));
    ASSERT_NE(meta_only, nullptr);
    EXPECT_EQ(segment(meta_only.get(), "acquisition_notes"), text("notes"));
    // Opened as a plain ZEB file, the same metadata file has no page0: the pages listed earlier
    // come from the raw series alone.
    EXPECT_EQ(segment(meta_only.get(), "page0"), bytes{});
}

} // namespace

namespace {

void quiet(void *, const char *) {}

// Opens read-only in salvage mode with the messages discarded; what was found is read from the
// salvage record instead. A refused open gives an empty handle, which the test expects for cuts
// inside the file header.
handle_ptr salvage_open(const std::string &name)
{
    zb_open_options o = ZB_OPEN_OPTIONS_INIT;
    o.flags = ZB_OPEN_OPT_SALVAGE | ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS;
    o.reporter = quiet;
    return handle_ptr(zb_open_with_options(name.c_str(), O_RDONLY, 0, &o));
}

/* The metadata file cut at every byte: past its file header the salvage
 * open reads the whole raw series, with the metadata that survived, and
 * says what the metadata file lost (the bytes of its cut-off segment, the
 * image size, then taken from the raw series); the strict open refuses it
 * once the cut passes a segment's name.  A metadata file without its own
 * header cannot be read at all, and says so. */
TEST(ZbmSalvage, MetadataFileCutAtEveryByte)
{
    zt::TempDir dir;
    // 41260 bytes, which a limit of 16384 spreads over three raw files. These stay untouched
    // throughout; only the metadata file is cut.
    const bytes data = zt::pattern(10 * 4096 + 300, 41);
    create_image(dir, data, 4096, 4 * 4096);
    {
        handle_ptr zb = open_image(dir.file("new.zbm"), O_RDWR);
        ASSERT_NE(zb, nullptr);
        // Added on a second open so that it lands behind the segments written at creation. Being
        // last, it is complete only in the final round, where the file is not cut.
        ASSERT_EQ(zb_update_seg(zb.get(), "case_num", 0, "C-9", 3), 0);
    }
    const std::string meta = dir.file("new.zbm");
    const bytes whole = zt::read_file(meta);
    /* The metadata file's segments, from its bytes. */
    struct placed {
        std::string name;
        uint64_t start, end;
    };
    std::vector<placed> segs;
    // Walks the segments from behind the 8-byte file header. Each takes 16 header bytes, the name,
    // the data and 8 closing bytes, so case_num with its 3 bytes of data ends 8 + 3 + 24 = 35
    // bytes after its start.
    for (uint64_t at = 8; at < whole.size();) {
        auto be32 = [&](uint64_t o) {
            return (uint32_t{whole[o]} << 24) | (uint32_t{whole[o + 1]} << 16) |
                   (uint32_t{whole[o + 2]} << 8) | whole[o + 3];
        };
        const uint32_t nlen = be32(at + 4), dlen = be32(at + 8);
        const bytes name = slice(whole, at + 16, nlen);
        segs.push_back({std::string(name.begin(), name.end()), at, at + nlen + dlen + 24});
        at = segs.back().end;
    }
    ASSERT_EQ(segs.back().name, "case_num");

    // The upper bound is included, so the last round opens the uncut file and checks that an
    // undamaged image yields an empty record.
    for (uint64_t n = 0; n <= whole.size(); n++) {
        SCOPED_TRACE("cut at " + std::to_string(n));
        zt::write_file(meta, slice(whole, 0, n));
        handle_ptr zb = salvage_open(meta);
        // Fewer than 8 bytes do not make up the file header, and even the salvage open gives up.
        // An empty file is worded differently from one that breaks off inside the header.
        if (n < 8) {
            EXPECT_EQ(zb, nullptr);
            EXPECT_EQ(std::string(zb_get_last_open_error()),
                      n == 0 ? "metadata file new.zbm cannot be read: empty file: no ZEB header"
                             : "metadata file new.zbm cannot be read: cut off inside the file "
                               "header (" + std::to_string(n) + " bytes)");
            continue;
        }
        ASSERT_NE(zb, nullptr) << zb_get_last_open_error();
        EXPECT_EQ(zb_get_imagesize(zb.get()), static_cast<int64_t>(data.size()));
        // The whole series must be readable even at a cut of 8, where no segment is left and
        // neither the extension nor the layout is on record.
        EXPECT_EQ(zt::read_at(zb.get(), 0, data.size() + 1), data);

        const placed *cut = nullptr;
        bool size_kept = false, case_kept = false, extension_kept = false;
        // A segment ending at or before the cut survives, one that straddles it is the cut one,
        // and one starting at or after it is gone without an entry. Segments follow each other
        // without gaps, so no more than one can be cut.
        for (const placed &sg : segs) {
            if (sg.end <= n) {
                size_kept |= sg.name == "imagesize";
                case_kept |= sg.name == "case_num";
                extension_kept |= sg.name == "raw_image_file_extension";
            } else if (sg.start < n) {
                cut = &sg;
            }
        }
        std::vector<std::string> want;
        std::string strict_reason;
        if (cut) {
            // How far the cut reaches into the segment decides the wording. For case_num, 1 to 15
            // bytes end inside the header and 16 to 23 inside the name; from 24 on the name is
            // complete and the report can give it.
            const uint64_t into = n - cut->start;
            const std::string at = std::to_string(cut->start);
            if (into < 16)
                want.push_back("1 " + at + "+" + std::to_string(into) +
                               " cut off inside a segment header at byte " + at);
            else if (into < 16 + cut->name.size())
                want.push_back("1 " + at + "+" + std::to_string(into) +
                               " cut off inside the name of a segment at byte " + at);
            else {
                want.push_back("1 " + at + "+" + std::to_string(into) +
                               " cut off inside segment " + cut->name + " at byte " + at);
                // Only this branch makes the strict open fail over the cut. A segment broken off
                // in its header or name leaves the reason empty, so the strict open is then
                // expected to work if the extension survived.
                strict_reason = "metadata file new.zbm cannot be read: cut off inside segment " +
                                cut->name + " at byte " + at;
            }
        }
        // This entry comes after the one for the cut, and the lists are compared in order. Its
        // length is the size added up from the raw files, 41260.
        if (!size_kept)
            want.push_back("6 0+" + std::to_string(data.size()) +
                           " no image size is stored in the metadata file: the " +
                           std::to_string(data.size()) + " bytes of the raw series are taken");
        const zb_salvage_entry *e = nullptr;
        size_t count = 0;
        ASSERT_EQ(zb_get_salvage_record(zb.get(), &e, &count), 1);
        std::vector<std::string> got;
        for (size_t i = 0; i < count; i++) {
            // Every entry names the metadata file, including the one about the image size, whose
            // length comes from the raw series.
            EXPECT_EQ(std::string(e[i].file), meta);
            got.push_back(std::to_string(e[i].kind) + " " + std::to_string(e[i].offset) + "+" +
                          std::to_string(e[i].length) + " " + e[i].message);
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(segment(zb.get(), "case_num"), case_kept ? text("C-9") : bytes{});
        // release() hands the handle over, so that the close is done here once and its result can
        // be checked.
        EXPECT_EQ(zb_close(zb.release()), 0);

        errno = 0;
        zt::stderr_capture quiet_open;
        handle_ptr strict = open_image(meta);
        /* Without the extension of the raw files the strict open cannot
         * find them. */
        int strict_errno = EIO;
        // A cut behind a complete name is reported first and keeps EIO. Only without such a cut
        // does the lost extension become the reason, with EINVAL, as for a cut at byte 8, where
        // the file has a header and nothing else.
        if (strict_reason.empty() && !extension_kept) {
            strict_reason = "zbm_open: " + meta + ": raw_image_file_extension segment missing "
                            "or too large";
            strict_errno = EINVAL;
        }
        // Checks both directions: the strict open has to fail when a reason was predicted and has
        // to succeed when none was.
        EXPECT_EQ(strict == nullptr, !strict_reason.empty());
        if (!strict) {
            EXPECT_EQ(errno, strict_errno);
            EXPECT_EQ(std::string(zb_get_last_open_error()), strict_reason);
        }
    }
}

} // namespace
