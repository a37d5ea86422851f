/*
 * record_test.cpp -- what `dedovu convert` records around the bytes, run as
 * a program: the case metadata of the options in every container that
 * keeps segments (each member of a ZBD image too) and in later
 * conversions; the acquisition's own record (program, command line with
 * secrets replaced, times with their UTC offset, host), kept from the
 * first acquisition; the identity of a block device; the bad-sector map,
 * carried through conversions, told by verify, and taken from a ddrescue
 * mapfile written by hand.
 */
#include "dedovu_support.h"
#include "provenance.h"

#include <gtest/gtest.h>
#include <zeblib.h>

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <regex>

namespace {

using dt::bytes;

const std::vector<std::string> kCaseOptions = {
    "--case-number=2024-117",    "--evidence-number=E-7",  "--examiner=Zoë Examiner",
    "--description=laptop disk", "--notes=seized at home", "--batch-name=B1",
    "--batch-item-name=item 3",  "--country=de",
};
const std::vector<std::pair<const char *, std::string>> kCaseSegments = {
    {"case_num", "2024-117"},
    {"evidence_number", "E-7"},
    {"acquisition_tecnician", "Zoë Examiner"},
    {"description", "laptop disk"},
    {"acquisition_notes", "seized at home"},
    {"batch_name", "B1"},
    {"batch_item_name", "item 3"},
    {"acquisition_iso_country", "DE"},
};

/* The members of a ZBD image, each opened on its own. */
std::vector<std::string> members(const std::string &dir)
{
    std::vector<std::string> out;
    for (const std::string &e : dt::entries(dir))
        out.push_back(dir + "/" + e);
    return out;
}

TEST(DedovuRecord, CaseMetadataInEveryContainerThatKeepsSegments)
{
    const bytes data = dt::image_data();
    const struct {
        const char *dest, *driver;
        std::vector<std::string> options;
    } dests[] = {
        {"d.zeb", "ZEB", {"--page-size=64K"}},
        {"d.zbd", "ZEB Directory", {"--page-size=64K", "--max-file-size=256K"}},
        {"d.zbm", "ZBM (ZEB metadata with split raw file)", {"--max-file-size=256K"}},
    };
    for (const auto &d : dests) {
        SCOPED_TRACE(d.dest);
        zt::TempDir dir;
        dt::make_raw(dir.file("s.raw"), data);
        std::vector<std::string> words = {"convert"};
        words.insert(words.end(), kCaseOptions.begin(), kCaseOptions.end());
        words.insert(words.end(), d.options.begin(), d.options.end());
        words.insert(words.end(), {"s.raw", d.dest});
        const zt::run_result r = dt::dedovu(words, dir.path());
        EXPECT_EQ(r.out, dt::convert_summary("s.raw", "Raw", d.dest, d.driver, data));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> holders = {dir.file(d.dest)};
        if (std::string(d.dest) == "d.zbd") {
            holders = members(dir.file(d.dest));
            EXPECT_GE(holders.size(), 3u) << "members of at most 256 KiB";
        }
        for (const std::string &h : holders)
            for (const auto &[segment, value] : kCaseSegments)
                EXPECT_EQ(dt::stored_text(h, segment), value) << h << " " << segment;

        /* info shows them, labelled. */
        const zt::run_result info = dt::dedovu({"info", d.dest}, dir.path());
        EXPECT_EQ(dt::line_with(info.out, "examiner:"), "examiner:           Zoë Examiner");
        EXPECT_EQ(dt::line_with(info.out, "evidence number:"), "evidence number:    E-7");
        EXPECT_EQ(dt::line_with(info.out, "country:"), "country:            DE");
    }
}

/* A later conversion copies the case metadata and the first acquisition's
 * record; an option given again replaces its item alone. */
TEST(DedovuRecord, LaterConversionsKeepTheRecord)
{
    zt::TempDir dir;
    const bytes data = dt::image_data();
    dt::make_raw(dir.file("s.raw"), data);
    std::vector<std::string> words = {"convert", "--page-size=64K"};
    words.insert(words.end(), kCaseOptions.begin(), kCaseOptions.end());
    words.insert(words.end(), {"s.raw", "a.zeb"});
    ASSERT_EQ(dt::dedovu(words, dir.path()).status, 0);
    const std::string times = dt::stored_text(dir.file("a.zeb"), "acquisition_times");
    const std::string line = dt::stored_text(dir.file("a.zeb"), "acquisition_commandline");
    ASSERT_FALSE(times.empty());
    const zt::run_result r = dt::dedovu({"convert", "--examiner=Second Examiner",
                                         "--max-file-size=300K", "a.zeb", "b.zbd"},
                                        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto &[segment, value] : kCaseSegments)
        EXPECT_EQ(dt::stored_text(dir.file("b.zbd"), segment),
                  std::string(segment) == "acquisition_tecnician" ? "Second Examiner" : value)
            << segment;
    EXPECT_EQ(dt::stored_text(dir.file("b.zbd"), "acquisition_times"), times);
    EXPECT_EQ(dt::stored_text(dir.file("b.zbd"), "acquisition_commandline"), line);
}

/* What the tool records by itself, the command line with the password of
 * a URL replaced; the times in the time zone of the run, with its offset. */
TEST(DedovuRecord, WhatTheToolRecordsByItself)
{
    zt::TempDir dir;
    const bytes data = dt::image_data();
    dt::make_raw(dir.file("s.raw"), data);
    const zt::run_result r =
        dt::dedovu({"convert", "-q", "--description=from sftp://ann:s3cret@host/disk it's", "s.raw",
                    "d.zeb"},
                   dir.path(), {"TZ=XYZ-5:30"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string d = dir.file("d.zeb");
    EXPECT_EQ(dt::stored_text(d, "creator"),
              std::string("dedovu ") + DEDOVU_VERSION + " (zeblib " + ZEBLIB_VERSION + ")");
    EXPECT_EQ(dt::stored_text(d, "acquisition_commandline"),
              "dedovu convert -q '--description=from sftp://ann:*****@host/disk it'\\''s' "
              "s.raw d.zeb");
    EXPECT_EQ(dt::stored_text(d, "description"), "from sftp://ann:s3cret@host/disk it's");
    const std::string times = dt::stored_text(d, "acquisition_times");
    std::smatch m;
    const std::regex form("start (\\d{4}-\\d\\d-\\d\\dT(\\d\\d:\\d\\d:\\d\\d))\\+05:30\\n"
                          "end (\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)\\+05:30\\n");
    ASSERT_TRUE(std::regex_match(times, m, form)) << times;
    EXPECT_LE(m[1].str(), m[3].str()) << "the end is not before the start";
    /* "acquisition_date" is the start, in the same local time. */
    std::string date = m[1].str();
    date[10] = ' ';
    EXPECT_EQ(dt::stored_text(d, "acquisition_date"), date + "\n");
    struct utsname u {};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_NE(dt::stored_text(d, "acquisition_os").find(std::string(u.sysname) + " " + u.release),
              std::string::npos);
    EXPECT_FALSE(dt::has_segment(d, "acquisition_device")) << "not a device";
}

TEST(DedovuRecord, CommandLineQuotingAndSecrets)
{
    const struct {
        std::vector<std::string> words;
        const char *line;
    } cases[] = {
        {{"convert", "s.raw", "d.zeb"}, "dedovu convert s.raw d.zeb"},
        {{"convert", "a b", "d.zeb"}, "dedovu convert 'a b' d.zeb"},
        {{"convert", "", "x$y", "it's"}, "dedovu convert '' 'x$y' 'it'\\''s'"},
        {{"convert", "ftp://user:pass@host/img.raw", "d.zeb"},
         "dedovu convert 'ftp://user:*****@host/img.raw' d.zeb"},
        {{"convert", "--notes=see http://a:b@c/ now"},
         "dedovu convert '--notes=see http://a:*****@c/ now'"},
        {{"convert", "http://host/no-password"}, "dedovu convert http://host/no-password"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dedovu::command_line_text(c.words), c.line);
}

/* A block device: its identity as the kernel gives it (a loop device has
 * no model or serial number), its path, its sector size and count.  Needs
 * root and a free loop device; skipped without. */
TEST(DedovuRecord, TheIdentityOfABlockDevice)
{
    zt::TempDir dir;
    const bytes data = dt::image_data(1u << 20);
    dt::make_raw(dir.file("disk.img"), data);
    const zt::run_result made =
        zt::run({"/sbin/losetup", "-f", "--show", "-r", dir.file("disk.img")});
    std::string dev = made.out;
    while (!dev.empty() && dev.back() == '\n')
        dev.pop_back();
    if (made.status != 0 || dev.empty())
        GTEST_SKIP() << "no loop device: " << made.err;
    const zt::run_result r = dt::dedovu({"convert", "-q", dev, "d.zeb"}, dir.path());
    zt::run({"/sbin/losetup", "-d", dev});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string d = dir.file("d.zeb");
    EXPECT_EQ(dt::stored_text(d, "acquisition_device"), dev);
    EXPECT_EQ(dt::stored_text(d, "lbasize"), "512");
    zt::handle_ptr zb = zt::open_image(d);
    uint64_t sectors = 0;
    EXPECT_EQ(zb_get_quad(zb.get(), "devicesectors", &sectors), 0);
    EXPECT_EQ(sectors, data.size() / 512);
    EXPECT_FALSE(dt::has_segment(d, "device_model"));
    EXPECT_TRUE(dt::image_bytes(d) == data);
}

/* The source's bad-sector map stays: a ZEB, ZBD or ZEB-to-raw copy keeps
 * the marker bytes where they are, ZEB and ZBD keep the map (in a new
 * image with a marker of its own), and verify warns of the sectors without
 * changing its verdict. */
TEST(DedovuRecord, TheBadSectorMapIsCarriedThrough)
{
    zt::TempDir dir;
    bytes data = dt::image_data();
    const std::string source = dir.file("s.zeb");
    {
        zb_handle *zb = zb_open(source.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_NE(zb, nullptr);
        ASSERT_EQ(zb_change_pagesize(zb, 65536), 0);
        const unsigned char *marker = zb_badflag_buffer(zb);
        for (const uint64_t s : {3u, 4u, 40u})
            memcpy(data.data() + s * 512, marker, 512);
        ASSERT_EQ(zb_write(zb, data.data(), data.size()), static_cast<ptrdiff_t>(data.size()));
        const zb_sector_run runs[] = {{40, 1}, {3, 2}};
        ASSERT_EQ(zb_store_bad_sector_map(zb, runs, 2), 0);
        ASSERT_EQ(zb_close(zb), 0);
    }
    const std::string listing = "3\n  from sector 3: 2 sectors\n  from sector 40: 1 sector\n";
    for (const char *dest : {"d.zeb", "d.zbd", "d.raw"}) {
        SCOPED_TRACE(dest);
        const zt::run_result r = dt::dedovu({"convert", "s.zeb", dest}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const char *driver = std::string(dest) == "d.zeb"   ? "ZEB"
                             : std::string(dest) == "d.zbd" ? "ZEB Directory"
                                                            : "Raw";
        EXPECT_EQ(r.out, dt::convert_summary("s.zeb", "ZEB", dest, driver, data, listing));
        EXPECT_TRUE(dt::image_bytes(dir.file(dest)) == data);
        if (std::string(dest) == "d.raw")
            continue;
        EXPECT_EQ(dt::stored_text(dir.file(dest), "bad_sector_map"), "3 2\n40 1\n");
        EXPECT_EQ(dt::stored_hex(dir.file(dest), "badsectors"), "0000000300000000");
        EXPECT_NE(dt::stored_hex(dir.file(dest), "badflag"), dt::stored_hex(source, "badflag"));
        const zt::run_result v = dt::dedovu({"verify", dest}, dir.path());
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_EQ(dt::line_with(v.out, "warning:"),
                  "warning: 3 bad sectors (unreadable when the image was made; they hold the "
                  "bad-sector marker): from 3: 2, from 40: 1");
        EXPECT_EQ(v.out.substr(v.out.size() - 16), "dedovu: SUCCESS\n");
        const zt::run_result i = dt::dedovu({"info", dest}, dir.path());
        EXPECT_EQ(dt::line_with(i.out, "bad sectors:"),
                  "bad sectors:        3: from 3: 2, from 40: 1");
    }
    /* A source that counts bad sectors without a map (older images), or
     * whose map is damaged: the count stays, with a warning. */
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged map" : "count alone");
        std::vector<zt::zeb_seg> segs = {{"pagesize", 4096, {}},
                                         {"imagesize", 2, zt::quad(4096)},
                                         {"badsectors", 2, zt::quad(5)},
                                         {"page0", 0, zt::pattern(4096, 2)}};
        if (damaged)
            segs.push_back({"bad_sector_map", 0, zt::text("5 x\n")});
        zt::write_file(dir.file("old.zeb"), zt::zeb_file(segs));
        const zt::run_result r =
            dt::dedovu({"convert", "-q", "--force", "old.zeb", "new.zeb"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, damaged ? "dedovu: warning: old.zeb: its bad-sector map is not in its "
                                   "documented form; the copy keeps the count of \"badsectors\" "
                                   "(5) but not where they are\n"
                                 : "dedovu: warning: old.zeb: records 5 bad sectors but not where "
                                   "they are; the copy keeps the count\n");
        EXPECT_EQ(dt::stored_hex(dir.file("new.zeb"), "badsectors"), "0000000500000000");
        EXPECT_FALSE(dt::has_segment(dir.file("new.zeb"), "bad_sector_map"));
    }

    /* Without bad sectors verify says nothing of them. */
    dt::make_raw(dir.file("clean.raw"), dt::image_data());
    ASSERT_EQ(dt::dedovu({"convert", "-q", "clean.raw", "clean.zeb"}, dir.path()).status, 0);
    const zt::run_result v = dt::dedovu({"verify", "clean.zeb"}, dir.path());
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.find("warning"), std::string::npos) << v.out;
}

/* A ddrescue mapfile written by hand for a rescued image: its bad,
 * untried, untrimmed and unscraped areas become DEST's bad sectors, which
 * hold DEST's marker; every other byte is the image's. */
TEST(DedovuRecord, ABadMapFromDdrescue)
{
    zt::TempDir dir;
    const bytes data = dt::image_data();
    dt::make_raw(dir.file("rescued.img"), data);
    /* 1,113,600 bytes = 0x10FE00: bad sector 2, untried 10-11, non-trimmed
     * 100, non-scraped 200 and 201 (the second only in part), bad 2174 (the
     * last). */
    zt::write_file(dir.file("rescued.map"),
                   std::string("# Mapfile. Created by GNU ddrescue version 1.27\n"
                               "# current_pos  current_status  current_pass\n"
                               "0x00000000     +               1\n"
                               "#      pos        size  status\n"
                               "0x00000000  0x00000400  +\n"
                               "0x00000400  0x00000200  -\n"
                               "0x00000600  0x00000E00  +\n"
                               "0x00001400  0x00000400  ?\n"
                               "0x00001800  0x0000B000  +\n"
                               "0x0000C800  0x00000200  *\n"
                               "0x0000CA00  0x0000C600  +\n"
                               "0x00019000  0x00000300  /\n"
                               "0x00019300  0x000F6900  +\n"
                               "0x0010FC00  0x00000200  -\n"));
    const zt::run_result r =
        dt::dedovu({"convert", "--bad-map=rescued.map", "rescued.img", "d.zeb"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<uint64_t> bad = {2, 10, 11, 100, 200, 201, 2174};
    EXPECT_EQ(dt::stored_text(dir.file("d.zeb"), "bad_sector_map"),
              "2 1\n10 2\n100 1\n200 2\n2174 1\n");
    const bytes written = dt::image_bytes(dir.file("d.zeb"));
    ASSERT_EQ(written.size(), data.size());
    zt::handle_ptr zb = zt::open_image(dir.file("d.zeb"));
    const bytes marker = zt::segment(zb.get(), "badflag");
    ASSERT_EQ(marker.size(), 512u);
    bytes want = data;
    for (uint64_t s : bad)
        std::copy(marker.begin(), marker.end(), want.begin() + static_cast<ptrdiff_t>(s * 512));
    EXPECT_TRUE(written == want);
    EXPECT_EQ(r.out,
              dt::convert_summary("rescued.img", "Raw", "d.zeb", "ZEB", want,
                                  "7\n  from sector 2: 1 sector\n  from sector 10: 2 sectors\n"
                                  "  from sector 100: 1 sector\n  from sector 200: 2 sectors\n"
                                  "  from sector 2174: 1 sector\n"));
}

} // namespace

namespace {

/* An EWF image keeps more than its segments tell (zb_get_ewf_record): a
 * conversion copies its examiner, evidence number, description, acquiry
 * date and operating system, and its acquiry errors become the map.  The
 * EWF image's acquisition is the acquisition: the conversion records
 * none of its own. */
TEST(DedovuRecord, AnEwfImagesRecordIsKept)
{
    zt::TempDir dir;
    const bytes data = dt::image_data(1u << 20);
    /* Each value as stored in the EWF image, and as the copy holds it. */
    const struct {
        const char *name, *put, *kept;
    } record[] = {
        {"case_num", "2024-117", "2024-117"},
        {"evidence_number", "E-7", "E-7"},
        {"acquisition_tecnician", "A. Examiner", "A. Examiner"},
        {"description", "laptop disk", "laptop disk"},
        {"acquisition_date", "2024-05-01 12:00:00", "2024-05-01 12:00:00\n"},
        {"acquisition_os", "Linux", "Linux"},
    };
    {
        zb_handle *zb = zb_open(dir.file("s.E01").c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_NE(zb, nullptr);
        for (const auto &v : record)
            ASSERT_EQ(zb_update_seg(zb, v.name, 0, v.put, strlen(v.put)), 0) << v.name;
        ASSERT_EQ(zb_write(zb, data.data(), data.size()), static_cast<ptrdiff_t>(data.size()));
        const zb_sector_run runs[] = {{8, 8}, {100, 1}};
        ASSERT_EQ(zb_store_bad_sector_map(zb, runs, 2), 0);
        ASSERT_EQ(zb_close(zb), 0);
    }
    const zt::run_result r = dt::dedovu({"convert", "s.E01", "d.zeb"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const size_t from = r.out.find("bad sectors:");
    ASSERT_NE(from, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(from), "bad sectors:  9\n  from sector 8: 8 sectors\n"
                                  "  from sector 100: 1 sector\ndedovu: SUCCESS\n");
    const std::string d = dir.file("d.zeb");
    for (const auto &v : record)
        EXPECT_EQ(dt::stored_text(d, v.name), v.kept) << v.name;
    EXPECT_EQ(dt::stored_text(d, "bad_sector_map"), "8 8\n100 1\n");
    EXPECT_FALSE(dt::has_segment(d, "acquisition_commandline"));
    EXPECT_FALSE(dt::has_segment(d, "acquisition_times"));
    EXPECT_TRUE(dt::image_bytes(d) == data);
}

} // namespace
