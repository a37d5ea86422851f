/*
 * ewf_test.cpp -- dedovu and EWF images, run as a program.  E01 images made
 * by convert are judged by the peer tools: ewfverify (the stored digests
 * are those of the bytes), ewfinfo (the header values and acquiry errors
 * as given) and ewfexport (the bytes).  The record of an E01 source (header
 * values, acquiry errors, GUID, stored digests) is carried into copies of
 * every kind; stored digests that do not hold are found by convert and
 * verify; verify and info show the record as exact text; and the files of
 * an E01 image are put in place, with stale ones next to DEST handled.
 */
#include "dedovu_support.h"
#include "provenance.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <zeblib.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <tuple>

namespace {

using dt::bytes;

/* The header values the tests give, as metadata segments. */
const std::vector<std::pair<std::string, std::string>> kHeader = zt::ewf_test_header("imager 1.0");

/* A GUID, and how EWF tools show it (the first three fields least
 * significant byte first). */
const unsigned char kGuid[16] = {0xa0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xff};
// The first four bytes of kGuid, a0 01 02 03, read backwards as 030201a0, the next two pairs as
// 0504 and 0706, and the last eight bytes keep their order. Change both constants together.
const char kGuidShown[] = "030201a0-0504-0706-0809-0a0b0c0d0eff";

// The bad-sector part of convert's summary, in the form dt::convert_summary takes as its `bad`
// argument: first the total in sectors (8 + 1 = 9), then the runs by ascending first sector. It
// matches the runs in both make_zeb_source and full_spec, so those three must change together.
const std::string kBadRuns = "9\n"
                             "  from sector 40: 8 sectors\n"
                             "  from sector 100: 1 sector\n";

/* A ZEB source holding the header values and a bad-sector map. */
void make_zeb_source(const std::string &path, const bytes &data)
{
    // The ASSERT macros return from this helper alone and not from the test that called it.
    // Callers therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a
    // source that was never finished.
    zb_handle *zb = zb_open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(zb, nullptr);
    ASSERT_EQ(zb_change_pagesize(zb, 65536), 0);
    // zb_write returns a signed count, so the size is cast for the comparison; a short write fails
    // here as well as an error.
    ASSERT_EQ(zb_write(zb, data.data(), data.size()), static_cast<ptrdiff_t>(data.size()));
    for (const auto &[name, value] : kHeader)
        ASSERT_EQ(zb_update_seg(zb, name.c_str(), 0, value.data(), value.size()), 0) << name;
    // The runs are given with sector 100 before sector 40, while kBadRuns expects 40 first. A
    // convert that printed them in the order given here would fail the comparison of its summary.
    const zb_sector_run runs[] = {{100, 1}, {40, 8}};
    ASSERT_EQ(zb_store_bad_sector_map(zb, runs, 2), 0);
    // The result of closing is checked too, so that a file that was not completed is not used as a
    // source.
    ASSERT_EQ(zb_close(zb), 0);
}

// The plan of an E01 source with the full record: header values, GUID and two acquiry errors. What
// is not set here keeps the defaults of e01_plan: digests of the bytes themselves, zlib
// compression and no limit on the file size. Tests change single members of the returned copy.
dt::e01_plan full_spec()
{
    dt::e01_plan plan;
    plan.segments = kHeader;
    // The length is passed explicitly because kGuid is a plain array of 16 bytes with no
    // terminating zero; building the string from the pointer alone would read past its end.
    plan.segments.emplace_back("image_gid", std::string(reinterpret_cast<const char *>(kGuid), 16));
    // The same runs as in make_zeb_source, so kBadRuns describes copies of either source.
    plan.errors = {{40, 8}, {100, 1}};
    return plan;
}

/* ---- E01 images made by convert, judged by the peer tools ---- */

constexpr uint32_t kUnicode = 1, kSha1 = 2, kDevice = 4;

// One conversion to an E01 image and what the peer tools must say of it. The format and level
// strings are the wording of ewfinfo, not the words of convert's options: the level 5 given in one
// case is shown as "good (fast) compression".
struct peer_case {
    const char *label;
    std::vector<std::string> options;
    std::vector<std::string> files; /* DEST's files */
    const char *format_shown;       /* ewfinfo's "File format" */
    const char *level_shown;        /* its "Compression level" */
    int sectors_per_chunk;
    // A set of the bits kUnicode, kSha1 and kDevice: what the chosen EWF format can store. It
    // selects the expected header lines and whether a SHA-1 is expected; linen6 has 2 + 4 = 6,
    // encase5 just 1.
    uint32_t holds;
    std::string err; /* what the library says of what the format cannot hold */
};

// Each case converts a ZEB source with a known record and lets other tools read the result, so an
// error that writer and reader of the library have in common would still show. The same source
// goes through all cases; only the options, and with them the losses the format brings, differ.
TEST(DedovuEwf, PeerToolsJudgeWhatConvertWrote)
{
    const bytes data = dt::image_data();
    const dt::digests want = dt::digests_of(data);
    const std::vector<std::string> one = {"d.E01"};
    // The file lists follow from the size of the data: 1,113,600 bytes stored plain in files of at
    // most 262,144 bytes need five files, as four hold 1,048,576. Sectors per chunk are the chunk
    // size over 512: 64 for the default 32 KiB, 128 for --page-size=64K.
    const peer_case cases[] = {
        {"defaults",
         {},
         one,
         "EnCase 6",
         "good (fast) compression",
         64,
         kUnicode | kSha1 | kDevice,
         ""},
        {"plain, in files of 256 KiB",
         {"--compress=none", "--max-file-size=256K"},
         {"d.E01", "d.E02", "d.E03", "d.E04", "d.E05"},
         "EnCase 6",
         "no compression",
         64,
         kUnicode | kSha1 | kDevice,
         ""},
        {"best, chunks of 64 KiB",
         {"--level=9", "--page-size=64K"},
         one,
         "EnCase 6",
         "best compression",
         128,
         kUnicode | kSha1 | kDevice,
         ""},
        {"by --format, level 5 is fast",
         {"--format=ewf", "--level=5"},
         one,
         "EnCase 6",
         "good (fast) compression",
         64,
         kUnicode | kSha1 | kDevice,
         ""},
        {"linen6",
         {"--ewf-format=linen6"},
         one,
         "linen 6",
         "good (fast) compression",
         64,
         kSha1 | kDevice,
         "d.E01: acquisition_tecnician: the format linen6 holds ASCII header values only; other "
         "characters are replaced\n"},
        {"encase5",
         {"--ewf-format=encase5"},
         one,
         "EnCase 5",
         "good (fast) compression",
         64,
         kUnicode,
         "d.E01: the format encase5 holds no device_model: it is not stored\n"
         "d.E01: the format encase5 holds no device_sn: it is not stored\n"
         "d.E01: the format encase5 holds no SHA-1: it is not stored\n"},
    };
    // A fresh directory for each case keeps the segment files of one case, such as d.E02 to d.E05,
    // from being found next to the DEST of the next.
    for (const peer_case &c : cases) {
        SCOPED_TRACE(c.label);
        zt::TempDir dir;
        ASSERT_NO_FATAL_FAILURE(make_zeb_source(dir.file("s.zeb"), data));
        std::vector<std::string> words = {"convert"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        // The names are relative and the program runs in the directory, so its messages and
        // summary hold "s.zeb" and "d.E01" and can be compared as exact text.
        words.insert(words.end(), {"s.zeb", "d.E01"});
        const zt::run_result r = dt::dedovu(words, dir.path());
        EXPECT_EQ(r.out, dt::convert_summary("s.zeb", "ZEB", "d.E01", "LIBEWF", data, kBadRuns));
        // What the format cannot hold is reported on the error stream but is no failure: the
        // status below is 0 for linen6 and encase5 too.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 0);
        // dt::entries returns sorted names. The names of DEST sort before "s.zeb", so appending it
        // keeps the list in order. The exact comparison also shows that no temporary file was
        // left.
        std::vector<std::string> entries = c.files;
        entries.push_back("s.zeb");
        EXPECT_EQ(dt::entries(dir.path()), entries);
        const std::string e01 = dir.file("d.E01");

        /* ewfverify: the stored digests are those of the bytes. */
        zt::expect_ewfverify(e01, want.md5, c.holds & kSha1 ? want.sha1 : "N/A");

        /* ewfinfo: the header values as given, the acquiry errors. */
        const std::vector<std::string> info = zt::ewfinfo_lines(e01);
        std::vector<std::string> expected =
            zt::ewfinfo_header_lines("imager 1.0", c.holds & kUnicode, c.holds & kDevice);
        // ewfinfo counts runs, not sectors, as the total (2, where convert says 9), and gives the
        // last sector of a run inclusively: 40 + 8 - 1 = 47.
        expected.insert(expected.end(),
                        {
                            std::string("\tFile format:\t\t") + c.format_shown,
                            std::string("\tCompression level:\t") + c.level_shown,
                            "\tSectors per chunk:\t" + std::to_string(c.sectors_per_chunk),
                            "\tMD5:\t\t\t" + want.md5,
                            "Read errors during acquiry",
                            "\ttotal number: 2",
                            "\tat sector(s): 40 - 47 number: 8",
                            "\tat sector(s): 100 - 100 number: 1",
                        });
        // A format without SHA-1 has no such line to look for; that none is stored is what the
        // "N/A" given to the ewfverify check stands for.
        if (c.holds & kSha1)
            expected.push_back("\tSHA1:\t\t\t" + want.sha1);
        // The lines are looked for one by one, so their order and further lines of ewfinfo do not
        // matter.
        for (const std::string &line : expected)
            EXPECT_TRUE(zt::has_line(info, line)) << "missing: " << line;
        // HasFailure covers the whole test so far, not just this case: after one failed case the
        // output of ewfinfo is dumped for the following ones as well.
        if (HasFailure())
            for (const std::string &line : info)
                ADD_FAILURE() << "ewfinfo: " << line;

        /* ewfexport, the library and the diskprint: the bytes. */
        EXPECT_TRUE(zt::ewfexport_bytes(dir, e01) == data);
        // image_bytes gives an empty value when the image cannot be opened, which differs from the
        // data and so fails here too.
        EXPECT_TRUE(dt::image_bytes(e01) == data);
        // The two containers have different page and chunk sizes in most cases, yet the hash lines
        // of their diskprints must be equal, as these depend on the content.
        EXPECT_EQ(dt::diskprint_hashes(e01), dt::diskprint_hashes(dir.file("s.zeb")));
    }
}

/* ---- the case options of an acquisition into an E01 image ---- */

/* Each case option of an acquisition lands in the header value EWF has
 * for it, as ewfinfo shows it; the tool's own record (the software, the
 * host, the date) too.  info shows the same values from the E01. */
TEST(DedovuEwf, CaseOptionsReachTheHeaderValues)
{
    zt::TempDir dir;
    const bytes data = dt::image_data(65536);
    dt::make_raw(dir.file("s.raw"), data);
    // One row ties the option to the two places it must show up in. The loop below builds a single
    // command line from all rows, so one conversion serves them all and each row is then checked
    // by itself.
    const struct {
        std::string option;    /* given to convert */
        std::string ewfinfo;   /* ewfinfo's line */
        std::string info_line; /* dedovu info's line of the E01 */
    } cases[] = {
        {"--case-number=2024-117", "\tCase number:\t\t2024-117", "case number:        2024-117"},
        {"--evidence-number=EV 7/3", "\tEvidence number:\tEV 7/3", "evidence number:    EV 7/3"},
        {"--examiner=J\xc3\xb6rg Examiner", "\tExaminer name:\t\tJ\xc3\xb6rg Examiner",
         "examiner:           J\xc3\xb6rg Examiner"},
        {"--description=laptop disk, left bay", "\tDescription:\t\tlaptop disk, left bay",
         "description:        laptop disk, left bay"},
        {"--notes=seized at the front desk", "\tNotes:\t\t\tseized at the front desk",
         "notes:              seized at the front desk"},
    };
    std::vector<std::string> words = {"convert", "-q"};
    for (const auto &c : cases)
        words.push_back(c.option);
    words.insert(words.end(), {"s.raw", "y.E01"});
    const zt::run_result r = dt::dedovu(words, dir.path());
    // With -q a conversion that went well prints nothing on either stream; joining the two checks
    // both at once.
    EXPECT_EQ(r.out + r.err, "");
    ASSERT_EQ(r.status, 0);

    const std::vector<std::string> info = zt::ewfinfo_lines(dir.file("y.E01"));
    const zt::run_result shown = dt::dedovu({"info", "y.E01"}, dir.path());
    ASSERT_EQ(shown.status, 0) << shown.err;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_TRUE(zt::has_line(info, c.ewfinfo));
        // The line feeds on both sides make this a match of a whole line: a value that was cut
        // short or had something appended would not be found.
        EXPECT_NE(shown.out.find("\n" + c.info_line + "\n"), std::string::npos) << shown.out;
    }
    /* What the tool records by itself of the acquisition. */
    EXPECT_TRUE(zt::has_line(info, std::string("\tSoftware version used:\tdedovu ") +
                                       DEDOVU_VERSION + " (zeblib " + ZEBLIB_VERSION + ")"));
    EXPECT_TRUE(zt::has_line(info, "\tOperating system used:\t" + dedovu::host_os_text()));
    // The date is that of the run and cannot be known here, so its line is found by its beginning,
    // and the check below is just that a date was recorded.
    const auto date = std::find_if(info.begin(), info.end(), [](const std::string &l) {
        return l.rfind("\tAcquisition date:\t", 0) == 0;
    });
    // This must stop the test, since the next line dereferences the iterator.
    ASSERT_NE(date, info.end());
    EXPECT_NE(*date, "\tAcquisition date:\tN/A");
    if (HasFailure())
        for (const std::string &line : info)
            ADD_FAILURE() << "ewfinfo: " << line;
}

/* The case options an EWF image has no header value for are refused
 * before anything is written; a ZEB image takes them. */
TEST(DedovuEwf, CaseOptionsWithoutAHeaderValueAreRefused)
{
    zt::TempDir dir;
    dt::make_raw(dir.file("s.raw"), dt::image_data(65536));
    // The common end of the messages; the rows below hold what comes before it.
    const std::string why = " (a ZEB, ZBD or ZBM image keeps them)\n";
    // The options are named in a fixed order and not as given: --country stands before
    // --batch-name in the fourth row, but after it in the message. Options that EWF has a header
    // value for, such as --examiner, are accepted and do not appear in the message.
    const struct {
        std::vector<std::string> options;
        std::string err;
    } cases[] = {
        {{"--batch-name=B1"}, "dedovu: y.E01: an EWF image has no header value for --batch-name"},
        {{"--batch-item-name=I1"},
         "dedovu: y.E01: an EWF image has no header value for --batch-item-name"},
        {{"--country=de"}, "dedovu: y.E01: an EWF image has no header value for --country"},
        {{"--examiner=X", "--country=DE", "--batch-name=B1"},
         "dedovu: y.E01: an EWF image has no header value for --batch-name and --country"},
        {{"--batch-name=B1", "--batch-item-name=I1", "--country=DE", "--case-number=7"},
         "dedovu: y.E01: an EWF image has no header value for --batch-name, --batch-item-name "
         "and --country"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> words = {"convert"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        // words[1] is the first option of the case, because only "convert" stands before the
        // options; it serves as the label.
        SCOPED_TRACE(words[1]);
        words.insert(words.end(), {"s.raw", "y.E01"});
        const zt::run_result r = dt::dedovu(words, dir.path());
        EXPECT_EQ(r.out, "dedovu: FAILURE\n");
        EXPECT_EQ(r.err, c.err + why);
        EXPECT_EQ(r.status, 1);
        // The source is still the single entry: neither DEST nor a temporary file was made before
        // the refusal.
        EXPECT_EQ(dt::entries(dir.path()), std::vector<std::string>{"s.raw"});
        /* A ZEB image keeps them. */
        words.back() = "y.zeb";
        // The same words with only DEST changed to y.zeb must succeed, which shows that the
        // refusal came from the kind of the image and not from the values of the options.
        const zt::run_result z = dt::dedovu(words, dir.path());
        EXPECT_EQ(z.status, 0) << z.err;
        // The next case expects s.raw alone in the directory, so the ZEB image has to go first.
        unlink(dir.file("y.zeb").c_str());
    }
}

/* ---- an E01 source's record carried into every copy ---- */

TEST(DedovuEwf, TheSourceRecordIsCarriedIntoEveryCopy)
{
    const bytes data = dt::image_data();
    const std::string sources =
        "source md5:   matches the stored one\nsource sha1:  matches the stored one\n";
    // One row for each kind of DEST. The drivers are the names convert prints in its summary. The
    // options with a limit on the file size make the directory and split kinds write more than one
    // file.
    const struct {
        const char *dest, *driver;
        std::vector<std::string> options;
        bool segments; /* DEST keeps metadata segments */
    } dests[] = {
        {"d.zeb", "ZEB", {"--page-size=64K"}, true},
        {"d.zbd", "ZEB Directory", {"--page-size=64K", "--max-file-size=512K"}, true},
        {"d.zbm", "ZBM (ZEB metadata with split raw file)", {"--max-file-size=256K"}, true},
        {"d.E01", "LIBEWF", {}, false},
        {"d.raw", "Raw", {}, false},
    };
    for (const auto &d : dests) {
        SCOPED_TRACE(d.dest);
        zt::TempDir dir;
        ASSERT_NO_FATAL_FAILURE(dt::make_e01(dir.file("s.E01"), data, full_spec()));
        std::vector<std::string> words = {"convert"};
        words.insert(words.end(), d.options.begin(), d.options.end());
        words.insert(words.end(), {"s.E01", d.dest});
        const zt::run_result r = dt::dedovu(words, dir.path());
        // The summary ends with the two lines in `sources`: the E01 stores MD5 and SHA-1, and
        // convert compares both with the digests of the bytes it read. The bad sectors come from
        // the acquiry errors of the record.
        EXPECT_EQ(r.out, dt::convert_summary("s.E01", "LIBEWF", d.dest, d.driver, data, kBadRuns,
                                             sources));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        const std::string dest = dir.file(d.dest);
        EXPECT_TRUE(dt::image_bytes(dest) == data);
        // The raw copy has neither segments nor a record, so for it the checks end with the bytes
        // and the summary.
        if (d.segments) {
            for (const auto &[segment, value] : kHeader)
                EXPECT_EQ(dt::stored_text(dest, segment.c_str()), value) << segment;
            // The segment holds the 16 bytes in stored order, so the text starts with a0010203 and
            // not with the 030201a0 that EWF tools show.
            EXPECT_EQ(dt::stored_hex(dest, "image_gid"), "a00102030405060708090a0b0c0d0eff");
            EXPECT_EQ(dt::stored_text(dest, "bad_sector_map"), "40 8\n100 1\n");
            // The eight bytes hold the low 32 bits first, each half with its most significant byte
            // first: 00000009 is the low half, 00000000 the high one.
            EXPECT_EQ(dt::stored_hex(dest, "badsectors"), "0000000900000000"); /* a quad: 9 */
        }
        // Both sides would be C strings, and == on those compares addresses; the std::string makes
        // it a comparison of the text.
        if (std::string(d.dest) == "d.E01") {
            dt::ewf_record_ptr rec;
            ASSERT_NO_FATAL_FAILURE(dt::read_ewf_record(dest, rec));
            // A borrowed pointer: `rec` owns the record and frees it at the end of this block, so
            // `e` must not be used after it.
            const zb_ewf_record *e = rec.r;
            EXPECT_EQ(dt::ewf_value(e, "case_number"), "CASE-2024-117");
            EXPECT_EQ(dt::ewf_value(e, "evidence_number"), "EV 7/3");
            EXPECT_EQ(dt::ewf_value(e, "description"), "laptop disk, left bay");
            EXPECT_EQ(dt::ewf_value(e, "examiner_name"), "J\xc3\xb6rg Examiner");
            EXPECT_EQ(dt::ewf_value(e, "notes"), "seized at the front desk");
            EXPECT_EQ(dt::ewf_value(e, "acquiry_date"), "2024-02-29T13:14:15");
            EXPECT_EQ(dt::ewf_value(e, "acquiry_operating_system"), "Linux 6.1");
            EXPECT_EQ(dt::ewf_value(e, "acquiry_software_version"), "imager 1.0");
            EXPECT_EQ(dt::ewf_value(e, "model"), "WDC WD10EZEX");
            EXPECT_EQ(dt::ewf_value(e, "serial_number"), "WD-WCC6Y0123456");
            // A fatal check, because the lines below index errors[0] and errors[1].
            ASSERT_EQ(e->error_count, 2u);
            EXPECT_EQ(e->errors[0].first, 40u);
            EXPECT_EQ(e->errors[0].count, 8u);
            EXPECT_EQ(e->errors[1].first, 100u);
            EXPECT_EQ(e->errors[1].count, 1u);
            EXPECT_EQ(e->has_guid, 1);
            // The record keeps the GUID in stored order, so it is compared with kGuid itself; the
            // shown form is checked through ewfinfo below.
            EXPECT_EQ(memcmp(e->guid, kGuid, 16), 0);
            EXPECT_EQ(e->has_md5, 1);
            EXPECT_EQ(e->has_sha1, 1);
            const std::vector<std::string> info = zt::ewfinfo_lines(dest);
            EXPECT_TRUE(zt::has_line(info, "\tat sector(s): 40 - 47 number: 8"));
            EXPECT_TRUE(zt::has_line(info, std::string("\tSet identifier:\t\t") + kGuidShown));
        }
    }
}

/* An option replaces the value the source gives; the rest is carried. */
TEST(DedovuEwf, AnOptionReplacesTheSourceValue)
{
    zt::TempDir dir;
    const bytes data = dt::image_data(65536);
    ASSERT_NO_FATAL_FAILURE(dt::make_e01(dir.file("s.E01"), data, full_spec()));
    // Both kinds of DEST are made from one source in one directory, and the checks after the loop
    // read the two copies again.
    for (const char *dest : {"d.zeb", "d.E01"}) {
        SCOPED_TRACE(dest);
        const zt::run_result r =
            dt::dedovu({"convert", "-q", "--case-number=C-NEW", "s.E01", dest}, dir.path());
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(r.status, 0);
        // The library offers the header values of an EWF image under segment names too: "case_num"
        // is read from d.zeb as a segment and from d.E01 as its header value case_number. That
        // allows one check for both.
        EXPECT_EQ(dt::stored_text(dir.file(dest), "case_num"), "C-NEW");
    }
    dt::ewf_record_ptr rec;
    ASSERT_NO_FATAL_FAILURE(dt::read_ewf_record(dir.file("d.E01"), rec));
    EXPECT_EQ(dt::ewf_value(rec.r, "case_number"), "C-NEW");
    // The examiner was not given as an option, so it must still be the source's value in both
    // copies, under the EWF identifier here and the segment name in the ZEB below.
    EXPECT_EQ(dt::ewf_value(rec.r, "examiner_name"), "J\xc3\xb6rg Examiner");
    EXPECT_EQ(dt::stored_text(dir.file("d.zeb"), "acquisition_tecnician"), "J\xc3\xb6rg Examiner");
}

/* --verify reads the new E01 back and checks the digests its record
 * stores, before it is put in place. */
TEST(DedovuEwf, VerifiedBeforeItIsPutInPlace)
{
    zt::TempDir dir;
    const bytes data = dt::image_data();
    const dt::digests d = dt::digests_of(data);
    dt::make_raw(dir.file("s.raw"), data);
    // Stored plain, the data fills five files of at most 256 KiB, so the verification has to read
    // across the borders of files and not just the first one.
    const zt::run_result r = dt::dedovu({"convert", "--verify", "--max-file-size=256K",
                                         "--compress=none", "s.raw", "d.E01"},
                                        dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The start of the verification report. It names DEST, although the files are not yet in place
    // under that name when they are read back. The size is that of image_data's default: 16 *
    // 65536 + 65024 = 1,113,600.
    const std::string checked = "image:        d.E01 (LIBEWF)\n"
                                "bytes:        1113600 (1,113,600)\n"
                                "md5      stored    " +
                                d.md5 + "\n         computed  " + d.md5 +
                                "  matches\n"
                                "sha1     stored    " +
                                d.sha1 + "\n         computed  " + d.sha1 + "  matches\n";
    // rfind with position 0 can match at the start only, so this means "begins with". As the
    // report opens the output, the summary searched for below must come after it.
    EXPECT_EQ(r.out.rfind(checked, 0), 0u) << r.out;
    // The GUID is made for this image and unknown to the test, so the match ends before its value.
    EXPECT_NE(r.out.find("EWF compression:    none\nEWF GUID:           "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(dt::convert_summary("s.raw", "Raw", "d.E01", "LIBEWF", data, "0\n")),
              std::string::npos)
        << r.out;
    // The list is exact: five segment files and the source, with nothing left of the temporary
    // files.
    EXPECT_EQ(dt::entries(dir.path()),
              (std::vector<std::string>{"d.E01", "d.E02", "d.E03", "d.E04", "d.E05", "s.raw"}));
}

/* ewfacquirestream writes a GUID of zeros: a copy gets a GUID of its own,
 * not the zeros. */
TEST(DedovuEwf, AGuidOfZerosIsNotCarried)
{
    zt::TempDir dir;
    const bytes data = dt::image_data(65536);
    // make_ewf returns the name of the first segment file, which is the one convert has to be
    // given.
    const std::string source = dt::make_ewf(dir.path(), "s", data);
    for (const char *dest : {"d.zeb", "d.E01"}) {
        SCOPED_TRACE(dest);
        const zt::run_result r = dt::dedovu({"convert", "-q", source, dest}, dir.path());
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(r.status, 0);
        const std::string gid = dt::stored_hex(dir.file(dest), "image_gid");
        // 16 bytes make 32 hex digits. The length has to be checked as well, because a missing
        // segment reads as "", which also differs from 32 zeros.
        EXPECT_EQ(gid.size(), 32u);
        EXPECT_NE(gid, std::string(32, '0'));
    }
    dt::ewf_record_ptr rec;
    ASSERT_NO_FATAL_FAILURE(dt::read_ewf_record(dir.file("d.E01"), rec));
    EXPECT_EQ(rec.r->has_guid, 1);
    /* The notes and case number ewfacquirestream was given are carried. */
    EXPECT_EQ(dt::ewf_value(rec.r, "case_number"), "ewf-case");
    EXPECT_EQ(dt::ewf_value(rec.r, "notes"), "ewf-notes");
}

/* ---- stored digests that do not hold ---- */

TEST(DedovuEwf, StoredDigestsThatDoNotHoldAreFound)
{
    const bytes data = dt::image_data(4 * 65536);
    bytes other = data;
    // A single changed bit is enough to give other digests; the size stays the same.
    other[1000] ^= 1;
    const dt::digests want = dt::digests_of(data), of_other = dt::digests_of(other);
    // How the source is made: `right` stores the digests of its bytes, `forged` those of `other`,
    // `none` stores no digests, and `chunk_changed` starts out right and has its file altered
    // afterwards.
    enum class make { right, forged, none, chunk_changed };
    const struct {
        const char *label;
        make how;
        const char *md5_verdict, *sha1_verdict; /* verify's; "" not stored */
        const char *verdict;                    /* verify's last line */
        // The exit status of verify separates three outcomes: 0 when the stored digests match, 1
        // when one differs, 3 when nothing was stored to compare with. convert ends with 0 in all
        // four cases.
        int status;
    } cases[] = {
        {"digests of the bytes", make::right, "matches", "matches", "SUCCESS", 0},
        {"digests of other bytes", make::forged, "DIFFERS", "DIFFERS", "FAILURE", 1},
        {"no digests: nothing compared", make::none, "", "", "NOTHING TO VERIFY", 3},
        {"a stored chunk changed afterwards", make::chunk_changed, "DIFFERS", "DIFFERS", "FAILURE",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        zt::TempDir dir;
        dt::e01_plan plan = full_spec();
        // Without compression the bytes of a chunk stand in the file as they are, which the search
        // for the first chunk below depends on.
        plan.compression = ZB_COMPRESSION_NONE;
        plan.digests = c.how != make::none;
        if (c.how == make::forged)
            plan.digested = other;
        ASSERT_NO_FATAL_FAILURE(dt::make_e01(dir.file("s.E01"), data, plan));
        // What a reader is expected to get from the source; it departs from `data` only in the
        // case of the changed chunk.
        bytes read = data;
        if (c.how == make::chunk_changed) {
            /* A byte of the first chunk, stored plain, changed: its checksum
             * fails and libewf reads the chunk as zeros. */
            bytes file = zt::read_file(dir.file("s.E01"));
            // The first 64 bytes of the data locate the start of the first chunk behind the
            // headers of the file.
            const auto at = std::search(file.begin(), file.end(), data.begin(), data.begin() + 64);
            ASSERT_NE(at, file.end());
            // Offset 5000 lies inside the first chunk of 32,768 bytes, so the other chunks keep
            // valid checksums and just that many bytes of `read` become zeros.
            at[5000] ^= 0xff;
            zt::write_file(dir.file("s.E01"), file);
            std::fill_n(read.begin(), 32768, 0);
        }
        const dt::digests got = dt::digests_of(read);
        // The stored digests are those of `other` only when forged. For the changed chunk they are
        // still those of the original data, and it is the computed ones that move. Without digests
        // the value is not shown.
        const std::string stored_md5 = c.how == make::forged ? of_other.md5 : want.md5;
        const std::string stored_sha1 = c.how == make::forged ? of_other.sha1 : want.sha1;

        /* verify: the stored digests beside the computed ones. */
        zt::run_result v = dt::dedovu({"verify", "s.E01"}, dir.path());
        EXPECT_EQ(v.status, c.status) << v.out << v.err;
        EXPECT_EQ(v.err, "");
        using row = std::tuple<std::string, std::string, std::string, std::string>;
        // Name, stored digest, computed digest and verdict, in the order in which verify prints
        // its rows and convert its source lines.
        const std::vector<row> kinds = {{"md5", stored_md5, got.md5, c.md5_verdict},
                                        {"sha1", stored_sha1, got.sha1, c.sha1_verdict}};
        std::string rows;
        for (const auto &[name, stored, computed, verdict] : kinds) {
            // An empty verdict marks a digest that the image does not store; verify then prints
            // "none" and "not stored" but still the computed value.
            const bool is_stored = !verdict.empty();
            // The name is padded to 9 columns: "md5" gets 6 spaces and "sha1" gets 5, so the word
            // "stored" lines up.
            rows += name + std::string(9 - name.size(), ' ') + "stored    " +
                    (is_stored ? stored : "none") + "\n";
            rows += "         computed  " + computed + "  " + (is_stored ? verdict : "not stored") +
                    "\n";
            if (verdict == "DIFFERS")
                rows += "failed: " + name +
                        " of the image differs from the one its EWF record "
                        "stores\n";
        }
        // The rows are searched for as one block, so the "failed:" line must come directly after
        // the digest it is about and before the next one.
        EXPECT_NE(v.out.find(rows), std::string::npos) << v.out;
        EXPECT_NE(v.out.find("sha256   stored    none\n"), std::string::npos) << v.out;
        EXPECT_EQ(dt::line_with(v.out, "dedovu: "), std::string("dedovu: ") + c.verdict);

        /* convert: which held, and a warning for each that did not. */
        const zt::run_result r = dt::dedovu({"convert", "s.E01", "d.zeb"}, dir.path());
        // Digests that do not hold do not stop a conversion: the copy is made, and the difference
        // is told in the summary and as a warning.
        EXPECT_EQ(r.status, 0);
        std::string err, lines;
        // With no digests stored, the summary has no source lines at all and there is no warning.
        if (c.how != make::none) {
            for (const auto &[name, stored, computed, verdict] : kinds) {
                const bool same = stored == computed;
                // The padding makes name, colon and spaces 7 columns wide: "md5:" is followed by 3
                // spaces, "sha1:" by 2.
                lines += "source " + name + ":" + std::string(6 - name.size(), ' ') +
                         (same ? "matches the stored one\n" : "DIFFERS from the stored one\n");
                if (!same)
                    err += "dedovu: warning: s.E01: its stored " + name + " " + stored +
                           " differs from the digest of the bytes read\n";
            }
        }
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out,
                  dt::convert_summary("s.E01", "LIBEWF", "d.zeb", "ZEB", read, kBadRuns, lines));
        /* The copy stores the digests of what was read. */
        EXPECT_EQ(dt::stored_hex(dir.file("d.zeb"), "md5"), got.md5);
    }
}

/* ---- what verify and info show of an E01 ---- */

TEST(DedovuEwf, VerifyAndInfoShowTheRecord)
{
    zt::TempDir dir;
    const bytes data = dt::image_data(65536);
    const dt::digests d = dt::digests_of(data);
    ASSERT_NO_FATAL_FAILURE(dt::make_e01(dir.file("e.E01"), data, full_spec()));
    dt::ewf_record_ptr rec;
    ASSERT_NO_FATAL_FAILURE(dt::read_ewf_record(dir.file("e.E01"), rec));
    /* The one value the library sets by itself: when the bytes were written. */
    const std::string system_date = dt::ewf_value(rec.r, "system_date");
    // The length of a date such as 2024-02-29T13:14:15. It keeps an absent value, read as "", from
    // slipping into the expected text unnoticed.
    ASSERT_EQ(system_date.size(), 19u);
    // The part of the record that verify and info print alike. It is built once and used in both
    // comparisons, so the two commands cannot drift apart without a failure here.
    const std::string record = "EWF format:         encase6\n"
                               "EWF chunk size:     32768\n"
                               "EWF compression:    fast\n"
                               "EWF GUID:           " +
                               std::string(kGuidShown) +
                               "\n"
                               "case number:        CASE-2024-117\n"
                               "description:        laptop disk, left bay\n"
                               "examiner:           J\xc3\xb6rg Examiner\n"
                               "evidence number:    EV 7/3\n"
                               "notes:              seized at the front desk\n"
                               "acquisition date:   2024-02-29T13:14:15\n"
                               "system date:        " +
                               system_date +
                               "\n"
                               "operating system:   Linux 6.1\n"
                               "software version:   imager 1.0\n"
                               "model:              WDC WD10EZEX\n"
                               "serial number:      WD-WCC6Y0123456\n";
    const std::string errors = "acquiry errors:     2 runs, 9 sectors\n"
                               "  from sector 40: 8 sectors\n"
                               "  from sector 100: 1 sector\n";
    zt::run_result v = dt::dedovu({"verify", "e.E01"}, dir.path());
    // The whole output is compared, so a line added to verify or moved has to be changed here too.
    // Bad sectors lead to a warning and not to a failure: the last line is still SUCCESS and the
    // status 0.
    EXPECT_EQ(v.out, "image:        e.E01 (LIBEWF)\n"
                     "bytes:        65536 (65,536)\n"
                     "md5      stored    " +
                         d.md5 + "\n         computed  " + d.md5 +
                         "  matches\n"
                         "sha1     stored    " +
                         d.sha1 + "\n         computed  " + d.sha1 +
                         "  matches\n"
                         "sha256   stored    none\n"
                         "         computed  " +
                         d.sha256 + "  not stored\n" + record + errors +
                         "signatures:   none\n"
                         "warning: 9 bad sectors (the EWF image's acquiry errors: unreadable "
                         "when it was made): from 40: 8, from 100: 1\n"
                         "dedovu: SUCCESS\n");
    EXPECT_EQ(v.err, "");
    EXPECT_EQ(v.status, 0);

    /* info: the record between the sizes and the segments. */
    zt::run_result i = dt::dedovu({"info", "e.E01"}, dir.path());
    EXPECT_EQ(i.status, 0);
    EXPECT_EQ(i.err, "");
    // info puts the stored digests between the record and the acquiry errors, where verify has
    // nothing, as it shows them in its own rows at the top. The header of the segment table closes
    // the block.
    const std::string shown = record + "stored md5:         " + d.md5 +
                              "\nstored sha1:        " + d.sha1 + "\n" + errors +
                              "bad sectors:        9: from 40: 8, from 100: 1\n"
                              "segment                                 arg     length  value\n";
    // Searching with the line before and the table header after it fixes the place of the block,
    // not just its content.
    EXPECT_NE(i.out.find("decrypting:         no\n" + shown), std::string::npos) << i.out;

    zt::run_result j = dt::dedovu({"info", "--json", "e.E01"}, dir.path());
    ASSERT_EQ(j.status, 0) << j.err;
    const nlohmann::json e = nlohmann::json::parse(j.out)["ewf"];
    EXPECT_EQ(e["format"], "encase6");
    // 32,768 bytes are 64 sectors of 512, the default chunk; the 65,536 bytes of media below fill
    // exactly two.
    EXPECT_EQ(e["chunk_size"], 32768);
    EXPECT_EQ(e["bytes_per_sector"], 512);
    EXPECT_EQ(e["media_size"], 65536);
    EXPECT_EQ(e["compression"], "fast");
    EXPECT_EQ(e["guid"], kGuidShown);
    EXPECT_EQ(e["md5"], d.md5);
    EXPECT_EQ(e["sha1"], d.sha1);
    EXPECT_EQ(e["acquiry_errors"], nlohmann::json::parse(R"([{"first_sector": 40, "sectors": 8},
                                                           {"first_sector": 100, "sectors": 1}])"));
    // The ten header values given and system_date, which the library adds. The check is fatal
    // because the first entry is indexed next.
    ASSERT_EQ(e["header"].size(), 11u);
    EXPECT_EQ(e["header"][0], nlohmann::json::parse(R"({"identifier": "case_number",
                                                       "segment": "case_num",
                                                       "value": "CASE-2024-117"})"));
    // The flag is needed because the loop would pass without checking anything if system_date were
    // not in the list.
    bool system_listed = false;
    for (const auto &h : e["header"])
        if (h["identifier"] == "system_date") {
            system_listed = true;
            // system_date has no metadata segment that corresponds to it, so its segment is null,
            // where case_number names "case_num".
            EXPECT_TRUE(h["segment"].is_null());
        }
    EXPECT_TRUE(system_listed);

    /* Other images have no record. */
    dt::make_raw(dir.file("r.raw"), data);
    j = dt::dedovu({"info", "--json", "r.raw"}, dir.path());
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_FALSE(nlohmann::json::parse(j.out).contains("ewf"));
    i = dt::dedovu({"info", "r.raw"}, dir.path());
    EXPECT_EQ(i.out.find("EWF"), std::string::npos);
}

/* Header values are the image's bytes: escaped where shown. */
TEST(DedovuEwf, HeaderValuesAreShownEscaped)
{
    zt::TempDir dir;
    dt::make_raw(dir.file("in.raw"), dt::image_data(65536));
    // The single quotes make the shell pass the bytes on unchanged: an escape character (1b) and
    // one backslash for the examiner, and for the description the three bytes of U+202E, which
    // reverses the direction of the text after it. The image data comes from standard input, and
    // the result is e.E01.
    const zt::run_result a =
        zt::run({"/bin/sh", "-c",
                 "exec ewfacquirestream -q -e 'a\x1b[31mb\\c' -D 'x\xe2\x80\xaey' -t '" +
                     dir.file("e") + "' < '" + dir.file("in.raw") + "'"});
    ASSERT_EQ(a.status, 0) << a.err;
    for (const char *command : {"info", "verify"}) {
        SCOPED_TRACE(command);
        const zt::run_result r = dt::dedovu({command, "e.E01"}, dir.path());
        // The backslash is doubled in the output, so that a literal \x1b in a value cannot be
        // taken for an escaped byte.
        EXPECT_EQ(dt::line_with(r.out, "examiner:"), "examiner:           a\\x1b[31mb\\\\c");
        // Control characters beyond ASCII are written byte by byte in hex, while a printable
        // letter such as the one in "J\xc3\xb6rg" is shown as it is in the tests above.
        EXPECT_EQ(dt::line_with(r.out, "description:"), "description:        x\\xe2\\x80\\xaey");
    }
}

/* ---- the files of an E01 put in place ---- */

TEST(DedovuEwf, FilesOfTheImagePutInPlace)
{
    const bytes data = dt::image_data();
    // An E01 image is found by its names: a reader goes on from d.E01 to d.E02 and, past the
    // numbers, to d.EAA. A leftover with such a name would be taken as part of the new image, so
    // it is refused, or with --force removed even when the new image has fewer files. Names that
    // differ in case, stem or ending are left alone.
    const struct {
        const char *label;
        std::vector<std::string> present; /* files next to DEST before */
        std::vector<std::string> options;
        std::string err;
        int status;
        std::vector<std::string> after; /* DEST's files after (with s.raw) */
    } cases[] = {
        {"files that would continue it",
         {"d.E02", "d.E03"},
         {},
         "dedovu: d.E02: exists and would be read as part of d.E01 (--force replaces it)\n",
         1,
         {"d.E02", "d.E03"}},
        {"a lettered file that would continue it",
         {"d.EAA"},
         {},
         "dedovu: d.EAA: exists and would be read as part of d.E01 (--force replaces it)\n",
         1,
         {"d.EAA"}},
        {"an older image, replaced",
         {"d.E01", "d.E02", "d.E03", "d.E04", "d.E05", "d.E06", "d.E07", "d.EAA"},
         {"--force", "--compress=none", "--max-file-size=256K"},
         "",
         0,
         {"d.E01", "d.E02", "d.E03", "d.E04", "d.E05"}},
        {"an older image in more files than the new one",
         {"d.E01", "d.E02", "d.E03"},
         {"--force"},
         "",
         0,
         {"d.E01"}},
        {"files of another name stay",
         {"d.E1", "d.e02", "dd.E02", "d.E02.txt"},
         {},
         "",
         0,
         {"d.E01", "d.E02.txt", "d.E1", "d.e02", "dd.E02"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        zt::TempDir dir;
        dt::make_raw(dir.file("s.raw"), data);
        for (const std::string &p : c.present)
            zt::write_file(dir.file(p), std::string("an older file"));
        std::vector<std::string> words = {"convert", "-q"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        words.insert(words.end(), {"s.raw", "d.E01"});
        const zt::run_result r = dt::dedovu(words, dir.path());
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        std::vector<std::string> after = c.after;
        after.push_back("s.raw");
        std::sort(after.begin(), after.end());
        EXPECT_EQ(dt::entries(dir.path()), after);
        // Only a run that went well has an image to read. The stale files held plain text, so one
        // left in the sequence would also disturb this reading.
        if (c.status == 0) {
            EXPECT_TRUE(dt::image_bytes(dir.file("d.E01")) == data);
            const zt::run_result v = zt::run({"/usr/bin/ewfverify", "-q", dir.file("d.E01")});
            EXPECT_NE(v.out.find("ewfverify: SUCCESS\n"), std::string::npos) << v.out << v.err;
        }
    }
}

/* Segment files that cannot grow (the process's file size limit, as a full
 * disk stops them), early or in the middle: the run fails naming DEST, and
 * leaves nothing behind. */
TEST(DedovuEwf, SegmentFilesThatCannotGrow)
{
    // The limits are 4,096 and 307,200 bytes. Both are below the 512 KiB allowed for a segment
    // file, so the write fails within the first file: at once, or after several chunks of 32 KiB.
    for (const char *limit : {"8", "600"}) { /* blocks of 512 bytes */
        SCOPED_TRACE(limit);
        zt::TempDir dir;
        const bytes data = dt::image_data();
        dt::make_raw(dir.file("s.raw"), data);
        /* libewf leaks a section record of the write that fails; the leak
         * checker of sanitizer builds is told to leave that one alone. */
        const std::string suppressions = dir.file("lsan.supp");
        zt::write_file(suppressions, std::string("leak:libewf_section_initialize\n"));
        // Going over the limit raises SIGXFSZ, which would end the process. The shell ignores it,
        // and an ignored signal stays ignored across exec, so the program sees a failed write
        // instead and can report it and clean up.
        const zt::run_result r =
            zt::run({"/bin/sh", "-c",
                     std::string("trap '' XFSZ; ulimit -f ") + limit + "; exec '" + DEDOVU_PATH +
                         "' convert --compress=none --max-file-size=512K s.raw d.E01"},
                    {"LSAN_OPTIONS=print_suppressions=0:suppressions=" + suppressions}, dir.path());
        // Removed before the directory is listed, since the check below expects s.raw alone.
        unlink(suppressions.c_str());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "dedovu: FAILURE\n");
        // The search starts before the final line feed and so finds the end of the line before the
        // last. With a single line there is none, and the substring then starts at 0.
        const size_t last = r.err.rfind('\n', r.err.size() - 2);
        const std::string line = r.err.substr(last == std::string::npos ? 0 : last + 1);
        /* libewf keeps no error number: the library's message says what
         * failed, naming DEST as it would be, not the temporary file. */
        EXPECT_EQ(line, "dedovu: d.E01: cannot write: Input/output error\n") << r.err;
        // The first line is the library's own message; only its beginning is compared, as the name
        // of the libewf function and what follows may vary.
        EXPECT_EQ(r.err.rfind("d.E01: a chunk cannot be written: libewf_", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        EXPECT_EQ(dt::entries(dir.path()), std::vector<std::string>{"s.raw"});
    }
}

/* The files of an E01 source are never replaced, the second as the first. */
TEST(DedovuEwf, FilesOfTheSourceAreNotReplaced)
{
    zt::TempDir dir;
    const bytes data = dt::image_data();
    dt::e01_plan plan = full_spec();
    plan.compression = ZB_COMPRESSION_NONE;
    // 1,113,600 bytes stored plain in files of at most 524,288 need three files, so the source has
    // a second file to protect.
    plan.max_file = 512 * 1024;
    ASSERT_NO_FATAL_FAILURE(dt::make_e01(dir.file("s.E01"), data, plan));
    ASSERT_EQ(dt::entries(dir.path()), (std::vector<std::string>{"s.E01", "s.E02", "s.E03"}));
    // A hard link gives the second source file another name in the sequence of d.E01. The names do
    // not show that they are the same file, so convert has to recognise it by the identity of the
    // file.
    ASSERT_EQ(link(dir.file("s.E02").c_str(), dir.file("d.E02").c_str()), 0);
    const struct {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"convert", "--force", "s.E01", "s.E01"},
         "dedovu: s.E01: is a file of the source; it is not replaced\n"},
        {{"convert", "--force", "s.E01", "d.E01"},
         "dedovu: d.E02: is a file of the source; it is not replaced\n"},
    };
    // Taken after the link was made, so the list includes d.E02, which has to be there after both
    // refusals.
    const std::vector<std::string> before = dt::entries(dir.path());
    for (const auto &c : cases) {
        const zt::run_result r = dt::dedovu(c.words, dir.path());
        EXPECT_EQ(r.out, "dedovu: FAILURE\n");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(dt::entries(dir.path()), before);
        // The names alone would not show a file that was overwritten in place, so the source is
        // read again through all of its files.
        EXPECT_TRUE(dt::image_bytes(dir.file("s.E01")) == data);
    }
}

} // namespace
