/*
 * convert_test.cpp -- `dedovu convert` run as a program through the
 * container pairs that matter: the bytes of DEST (and its diskprint) are
 * those of SOURCE, the stored digests are those computed here with the
 * digest library, and the metadata is copied as documented.
 */
#include "dedovu_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zeblib.h>

#include <fcntl.h>

#include <sstream>

namespace {

using dt::bytes;

// How a row's source image is made: raw writes the plain bytes with make_raw, library goes through
// make_through_library, and ewf runs the external ewfacquirestream through make_ewf, so that EWF
// input comes from another program than the library under test.
enum class source_kind { raw, library, ewf };

struct trip {
    const char *label;
    source_kind kind;
    // For the ewf kind this is a stem without a suffix: make_ewf turns "s" into "s.E01" and
    // returns the full path.
    const char *source; /* its name; the library's probing takes it */
    // Read for the library kind alone. 0 leaves the library's own limit in place, because
    // make_through_library sets a limit just for positive values.
    int64_t source_file_limit;
    const char *dest;
    std::vector<std::string> options;
    // False for EWF destinations too: their digests are checked through the EWF record, chosen by
    // the .E01 suffix and not by this field.
    bool metadata; /* DEST stores segments */
};

// Sources and destinations are paired so that a container is met both as input and as output.
// Where the name and --format disagree, as in "d.img" with --format=zeb or "d.zeb" with
// --format=raw, the row checks that the option wins over the name.
const trip trips[] = {
    {"raw to zeb", source_kind::raw, "s.raw", 0, "d.zeb", {"--page-size=64K"}, true},
    {"raw to zeb unpacked",
     source_kind::raw,
     "s.raw",
     0,
     "d.zeb",
     {"--page-size=32K", "--compress=none"},
     true},
    {"raw to zeb lzma",
     source_kind::raw,
     "s.raw",
     0,
     "d.zeb",
     {"--page-size=64K", "--compress=lzma"},
     true},
    {"raw to zbd",
     source_kind::raw,
     "s.raw",
     0,
     "d.zbd",
     {"--page-size=64K", "--max-file-size=256K"},
     true},
    {"raw to zbm", source_kind::raw, "s.raw", 0, "d.zbm", {"--max-file-size=256K"}, true},
    {"raw to split", source_kind::raw, "s.raw", 0, "d.000", {"--max-file-size=256K"}, false},
    {"raw to raw", source_kind::raw, "s.raw", 0, "d.img", {}, false},
    {"raw to zeb by --format",
     source_kind::raw,
     "s.raw",
     0,
     "d.img",
     {"--format=zeb", "--page-size=64K"},
     true},
    {"zeb to raw", source_kind::library, "s.zeb", 0, "d.raw", {}, false},
    {"zeb to raw by --format", source_kind::library, "s.zeb", 0, "d.zeb", {"--format=raw"}, false},
    {"zbd to raw", source_kind::library, "s.zbd", 200000, "d.raw", {}, false},
    {"zbm to raw", source_kind::library, "s.zbm", 262144, "d.raw", {}, false},
    {"split to raw", source_kind::library, "s.000", 262144, "d.raw", {}, false},
    {"ewf to zeb", source_kind::ewf, "s", 0, "d.zeb", {"--page-size=64K"}, true},
    {"zeb to zbd",
     source_kind::library,
     "s.zeb",
     0,
     "d.zbd",
     {"--page-size=128K", "--max-file-size=300K"},
     true},
    {"split to zeb", source_kind::library, "s.000", 262144, "d.zeb", {}, true},
    /* EWF copies keep their digests in their record (checked below). */
    {"raw to ewf", source_kind::raw, "s.raw", 0, "d.E01", {}, false},
    {"raw to ewf in files, plain",
     source_kind::raw,
     "s.raw",
     0,
     "d.E01",
     {"--compress=none", "--max-file-size=256K"},
     false},
    {"raw to ewf by --format, best",
     source_kind::raw,
     "s.raw",
     0,
     "d.E01",
     {"--format=ewf", "--level=9", "--page-size=64K"},
     false},
    {"ewf to ewf", source_kind::ewf, "s", 0, "d.E01", {}, false},
    {"zbd to ewf", source_kind::library, "s.zbd", 200000, "d.E01", {}, false},
    {"ewf to raw", source_kind::ewf, "s", 0, "d.raw", {}, false},
    {"ewf to split", source_kind::ewf, "s", 0, "d.000", {"--max-file-size=256K"}, false},
};

TEST(DedovuConvert, RoundTrips)
{
    // The same bytes serve all rows, and the expected digests are computed once from memory, so
    // they depend neither on the tool nor on a container.
    const bytes data = dt::image_data();
    const dt::digests want = dt::digests_of(data);
    for (const trip &t : trips) {
        SCOPED_TRACE(t.label);
        // A new directory for each row, because rows reuse names such as s.raw and d.zeb and would
        // otherwise find an earlier row's files.
        zt::TempDir dir;
        std::string source = dir.file(t.source);
        switch (t.kind) {
        case source_kind::raw: dt::make_raw(source, data); break;
        case source_kind::library:
            dt::make_through_library(source, data, 65536, t.source_file_limit);
            break;
        case source_kind::ewf: source = dt::make_ewf(dir.path(), t.source, data); break;
        }
        // Taken before the conversion and compared with the destination's at the end, so both
        // containers must yield the same diskprint hashes.
        const std::string before = dt::diskprint_hashes(source);
        std::vector<std::string> words = {"convert"};
        words.insert(words.end(), t.options.begin(), t.options.end());
        words.push_back(source);
        words.push_back(dir.file(t.dest));
        const zt::run_result r = dt::dedovu(words, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(dt::line_with(r.out, "md5:"), "md5:          " + want.md5);
        EXPECT_EQ(dt::line_with(r.out, "sha1:"), "sha1:         " + want.sha1);
        EXPECT_EQ(dt::line_with(r.out, "sha256:"), "sha256:       " + want.sha256);
        EXPECT_EQ(dt::line_with(r.out, "bad sectors:"), "bad sectors:  0");
        // "dedovu: SUCCESS\n" is 16 characters long. The size check comes first because size() -
        // 16 is unsigned and would wrap on shorter output; it also demands that something precedes
        // the final line.
        EXPECT_TRUE(r.out.size() > 16 && r.out.substr(r.out.size() - 16) == "dedovu: SUCCESS\n")
            << r.out;

        const std::string dest = dir.file(t.dest);
        // image_bytes returns nothing when the image does not open, so that case fails here as a
        // mismatch.
        EXPECT_TRUE(dt::image_bytes(dest) == data);
        EXPECT_EQ(dt::diskprint_hashes(dest), before);
        if (t.metadata) {
            EXPECT_EQ(dt::stored_hex(dest, "md5"), want.md5);
            EXPECT_EQ(dt::stored_hex(dest, "sha1"), want.sha1);
            EXPECT_EQ(dt::stored_hex(dest, "sha256"), want.sha256);
            // 16 hex digits are 8 zero bytes: the count of bad sectors is stored even when it is
            // zero.
            EXPECT_EQ(dt::stored_hex(dest, "badsectors"), "0000000000000000");
            EXPECT_EQ(dt::stored_hex(dest, "image_gid").size(), 32u);
            // The 20 characters are a date and time of 19, as in "2001-02-03 04:05:06", and a
            // newline. The EWF record's acquiry_date below has no newline and so measures 19.
            EXPECT_EQ(dt::stored_text(dest, "acquisition_date").size(), 20u);
        }
        if (zb_has_suffix(t.dest, ".E01")) {
            dt::ewf_record_ptr rec;
            // An ASSERT inside a helper returns from the helper only. The wrapper ends this test
            // as well, before rec.r is used without a record behind it.
            ASSERT_NO_FATAL_FAILURE(dt::read_ewf_record(dest, rec));
            const zb_ewf_record *e = rec.r;
            EXPECT_EQ(e->has_md5, 1);
            EXPECT_EQ(e->has_sha1, 1);
            char md5[33], sha1[41];
            // Each call writes two digits and a NUL, and the next call overwrites that NUL. For i
            // = 15 the digits go to 30 and 31 and the NUL to 32, the last element of md5; sha1
            // ends likewise at 40.
            for (int i = 0; i < 16; i++)
                snprintf(md5 + 2 * i, 3, "%02x", e->md5[i]);
            for (int i = 0; i < 20; i++)
                snprintf(sha1 + 2 * i, 3, "%02x", e->sha1[i]);
            EXPECT_EQ(md5, want.md5);
            EXPECT_EQ(sha1, want.sha1);
            EXPECT_EQ(e->error_count, 0u);
            EXPECT_EQ(e->has_guid, 1);
            EXPECT_EQ(dt::ewf_value(e, "acquiry_date").size(), 19u);
        }
        /* Nothing but the image is left in the directory. */
        for (const std::string &e : dt::entries(dir.path()))
            EXPECT_NE(e.rfind(".dedovu-", 0), 0u) << e;
    }
}

/* What is copied, what is made new, and what is left. */
TEST(DedovuConvert, Metadata)
{
    zt::TempDir dir;
    const bytes data = dt::image_data(8 * 65536);
    const std::string source = dir.file("s.zeb");
    {
        zb_handle *zb = zb_open(source.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_NE(zb, nullptr);
        ASSERT_EQ(zb_change_pagesize(zb, 65536), 0);
        ASSERT_EQ(zb_write(zb, data.data(), data.size()), static_cast<ptrdiff_t>(data.size()));
        // A failed ASSERT here leaves the lambda, not the test; the failure is still recorded
        // under the segment's name.
        auto put = [zb](const char *name, uint32_t arg, const std::string &v) {
            ASSERT_EQ(zb_update_seg(zb, name, arg, v.data(), v.size()), 0) << name;
        };
        put("case_num", 0, "C-1");
        put("acquisition_notes", 0, "seized at the scene");
        put("acquisition_date", 0, "2001-02-03 04:05:06\n");
        // A name the tool has no option for here, with a nonzero arg and unprintable bytes, shows
        // that unknown segments are copied with both value and arg intact.
        put("examiner_note", 7, std::string("\x01\x02", 2));
        // Deliberately not the digest of data. Sixteen bytes of 0x11 print as 32 times the digit
        // 1, which is the text the warning below must quote.
        put("md5", 0, std::string(16, '\x11'));
        put("page0_md5", 0, std::string(16, '\x22'));
        put("cert-sha256", 0, "not a certificate");
        ASSERT_EQ(zb_close(zb), 0);
    }
    // Kept to show later that the destination gets a badflag of its own: 1024 hex digits, that is
    // 512 bytes, with a different content.
    const std::string source_badflag = dt::stored_hex(source, "badflag");
    const std::string dest = dir.file("d.zeb");
    // The names are relative to the working directory, so messages say "s.zeb" without a path.
    // With -q standard output stays empty, yet the warning still appears and the status remains 0.
    const zt::run_result r =
        dt::dedovu({"convert", "-q", "--case-number=C-2", "s.zeb", "d.zeb"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dedovu: warning: s.zeb: its stored md5 " + std::string(32, '1') +
                         " differs from the digest of the bytes read\n");
    EXPECT_EQ(dt::stored_text(dest, "case_num"), "C-2");
    EXPECT_EQ(dt::stored_text(dest, "acquisition_notes"), "seized at the scene");
    EXPECT_EQ(dt::stored_text(dest, "acquisition_date"), "2001-02-03 04:05:06\n");
    EXPECT_EQ(dt::stored_hex(dest, "examiner_note"), "0102");
    {
        // stored_hex gives the value alone, so the arg is read through the library.
        zt::handle_ptr zb = zt::open_image(dest);
        uint32_t arg = 0;
        ASSERT_EQ(zb_get_seg(zb.get(), "examiner_note", &arg, nullptr, nullptr), 0);
        EXPECT_EQ(arg, 7u);
    }
    EXPECT_EQ(dt::stored_hex(dest, "md5"), dt::digests_of(data).md5);
    EXPECT_FALSE(dt::has_segment(dest, "page0_md5"));
    EXPECT_FALSE(dt::has_segment(dest, "cert-sha256"));
    EXPECT_EQ(dt::stored_hex(dest, "badflag").size(), 1024u);
    EXPECT_NE(dt::stored_hex(dest, "badflag"), source_badflag);
}

/* --progress=json: one object per line on standard error, the last one
 * with every byte done. */
TEST(DedovuConvert, ProgressJson)
{
    zt::TempDir dir;
    const bytes data = dt::image_data();
    dt::make_raw(dir.file("s.raw"), data);
    const zt::run_result r =
        dt::dedovu({"convert", "--progress=json", "--page-size=64K", "s.raw", "d.zeb"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<nlohmann::json> lines;
    std::istringstream in(r.err);
    // parse throws on a line that is not JSON, so other text on standard error fails the test too.
    for (std::string l; std::getline(in, l);)
        lines.push_back(nlohmann::json::parse(l));
    // At least two lines are needed for the first to report 0 bytes done and the last to report
    // all of them.
    ASSERT_GE(lines.size(), 2u) << r.err;
    uint64_t last = 0;
    for (const auto &j : lines) {
        EXPECT_EQ(j["bytes_total"], data.size());
        // Equal counts are allowed between lines; a smaller one than before is not.
        EXPECT_GE(j["bytes_done"].get<uint64_t>(), last);
        last = j["bytes_done"];
        EXPECT_TRUE(j["bytes_per_second"].is_number());
        EXPECT_TRUE(j["seconds_left"].is_number() || j["seconds_left"].is_null());
    }
    EXPECT_EQ(lines.front()["bytes_done"], 0);
    EXPECT_EQ(lines.back()["bytes_done"], data.size());
    EXPECT_EQ(lines.back()["seconds_left"], 0);
}

} // namespace

namespace {

/* SIGINT while the library's workers code the first LZMA pages (seconds
 * each): the run ends with the message and status 1 as soon as the tool
 * has removed what it made, and leaves nothing behind. */
TEST(DedovuConvert, InterruptedWhileAPageIsCoded)
{
    zt::TempDir dir;
    dt::make_raw(dir.file("s.raw"), zt::pattern(64u << 20, 3));
    // The path after the script becomes $0. The loop waits for the first progress output, and kill
    // -0 ends it if the tool exits early. A shell without job control starts background commands
    // with SIGINT ignored, so the tool must install its own handling for the signal to act. wait
    // passes on the tool's status, which echo prints.
    const zt::run_result r = zt::run(
        {"/bin/sh", "-c",
         "\"$0\" convert --compress=lzma --progress=json s.raw d.zeb > out.txt 2> err.txt & "
         "p=$!; while [ ! -s err.txt ] && kill -0 $p 2>/dev/null; do sleep 0.05; done; "
         "sleep 0.2; kill -INT $p; wait $p; "
         "echo $?",
         DEDOVU_PATH},
        {}, dir.path());
    // Death by the signal itself would show here as 130 (128 + 2); 1 means the tool caught it and
    // left by its own path.
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(zt::read_file(dir.file("out.txt")), zt::text("dedovu: FAILURE\n"));
    const bytes err = zt::read_file(dir.file("err.txt"));
    const std::string text(err.begin(), err.end());
    const std::string last = "dedovu: d.zeb: interrupted by Interrupt; nothing was written\n";
    // Progress objects come before the message in err.txt, so only the tail is compared. The
    // length check keeps the unsigned subtraction from wrapping.
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
    // entries lists hidden names too, so a leftover temporary file would show here as surely as
    // d.zeb.
    EXPECT_EQ(dt::entries(dir.path()), (std::vector<std::string>{"err.txt", "out.txt", "s.raw"}));
}

} // namespace
