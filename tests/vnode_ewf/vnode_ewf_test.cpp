/*
 * vnode_ewf_test.cpp -- the EWF driver: finding the segment files by name,
 * opening images made at test time (by ewfacquirestream and by libewf's own
 * writer), the metadata and page segments, the enumeration, and diskprints of
 * EWF images against those of the raw bytes they hold.
 */
#include "handle.h"
#include "support/support.h"
#include "vnode_ewf.h"

#include <gtest/gtest.h>
#include <libewf.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

/* libewf itself leaks the chunk buffers of a read that fails inside it (a
 * missing or damaged segment file); the leak checker of sanitizer builds is
 * told to leave those alone. */
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libewf_chunk_data_initialize\n";
}

namespace {

const std::string kCase = "CASE-2024-117";
const std::string kNotes = "seized at the front desk";

/* Makes base.E01 (and more with a segment size) from raw bytes with
 * ewfacquirestream, setting the case number and the notes. */
void acquire(const zt::TempDir &dir, const std::string &base, const zt::bytes &raw,
             uint64_t segment_size = 0)
{
    std::string rawfile = dir.file(base + ".raw");
    zt::write_file(rawfile, raw);
    std::string cmd = "exec ewfacquirestream -q -C '" + kCase + "' -N '" + kNotes + "'";
    if (segment_size)
        cmd += " -S " + std::to_string(segment_size);
    cmd += " -t '" + dir.file(base) + "' < '" + rawfile + "'";
    zt::run_result r = zt::run({"/bin/sh", "-c", cmd});
    ASSERT_NE(r.status, 127) << "ewfacquirestream not found: the ewf-tools package is needed "
                                "to make the EWF test images";
    ASSERT_EQ(r.status, 0) << "ewfacquirestream failed: " << r.err;
    ASSERT_EQ(access(dir.file(base + ".E01").c_str(), R_OK), 0);
}

/* Makes an EWF image with libewf's writer: a chosen GUID, chunks of
 * sectors_per_chunk sectors and segment files of at most max_segment bytes
 * (libewf puts at least one chunk in each). */
void write_ewf(const std::string &base, const zt::bytes &raw, const unsigned char guid[16],
               uint32_t sectors_per_chunk, uint64_t max_segment)
{
    libewf_handle_t *h = nullptr;
    libewf_error_t *e = nullptr;
    ASSERT_EQ(libewf_handle_initialize(&h, &e), 1);
    std::string name = base;
    char *names[1] = {name.data()};
    ASSERT_EQ(libewf_handle_open(h, names, 1, LIBEWF_OPEN_WRITE, &e), 1);
    EXPECT_EQ(libewf_handle_set_segment_file_set_identifier(h, guid, 16, &e), 1);
    EXPECT_EQ(libewf_handle_set_maximum_segment_size(h, max_segment, &e), 1);
    EXPECT_EQ(libewf_handle_set_media_size(h, raw.size(), &e), 1);
    EXPECT_EQ(libewf_handle_set_sectors_per_chunk(h, sectors_per_chunk, &e), 1);
    EXPECT_EQ(libewf_handle_write_buffer(h, raw.data(), raw.size(), &e),
              static_cast<ssize_t>(raw.size()));
    EXPECT_GE(libewf_handle_write_finalize(h, &e), 0);
    EXPECT_EQ(libewf_handle_close(h, &e), 0);
    libewf_handle_free(&h, &e);
    if (e)
        libewf_error_free(&e);
}

zt::bytes read_all(zb_handle *zb, uint64_t size)
{
    zt::bytes out(size);
    size_t got = 0;
    EXPECT_EQ(zb_seek(zb, 0, SEEK_SET), 0);
    while (got < size) {
        ptrdiff_t n = zb_read(zb, out.data() + got, std::min<size_t>(100000, size - got));
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

std::vector<std::string> names_for(const std::string &first, int *result)
{
    std::vector<std::string> names;
    *result = ewf_segment_file_names(first.c_str(), names);
    return names;
}

std::string tail_of(const std::string &path) { return path.substr(path.rfind('/') + 1); }

/* ---- the segment file list ---- */

TEST(EwfSegmentNames, FollowsNumberedThenLetteredNames)
{
    struct Case {
        const char *what;
        std::vector<std::string> present; /* files made (empty: only access is checked) */
        std::string first;
        std::vector<std::string> expected; /* empty: generated below */
    };
    std::vector<std::string> hundred;
    for (int j = 1; j <= 99; j++) {
        char n[16];
        snprintf(n, sizeof n, "img.E%02d", j);
        hundred.push_back(n);
    }
    hundred.push_back("img.EAA");
    std::vector<std::string> hundred_and_more = hundred;
    hundred_and_more.push_back("img.EAC"); /* after the missing EAB: not taken */

    const Case cases[] = {
        {"E01 alone", {"img.E01"}, "img.E01", {"img.E01"}},
        {"gap after E02", {"img.E01", "img.E02", "img.E04"}, "img.E01", {"img.E01", "img.E02"}},
        {"E01 to E99, then EAA", hundred_and_more, "img.E01", hundred},
        {"s01 continues with s02, then EAA",
         {"img.s01", "img.s02", "img.s03", "img.EAA", "img.EAB"},
         "img.s01",
         {"img.s01", "img.s02", "img.s03", "img.EAA", "img.EAB"}},
        {"lettered names follow a missing E02",
         {"img.E01", "img.EAA"},
         "img.E01",
         {"img.E01", "img.EAA"}},
        {"empty extension", {"img."}, "img.", {"img."}},
        {"first name not repeated",
         {"img.E01", "img.E02", "img.E03"},
         "img.E02",
         {"img.E02", "img.E03"}},
    };
    for (const Case &c : cases) {
        zt::TempDir dir;
        for (const auto &f : c.present)
            zt::write_file(dir.file(f), std::string());
        int r = 99;
        std::vector<std::string> got = names_for(dir.file(c.first), &r);
        EXPECT_EQ(r, 0) << c.what;
        std::vector<std::string> tails;
        for (const auto &g : got)
            tails.push_back(tail_of(g));
        EXPECT_EQ(tails, c.expected) << c.what;
    }
}

TEST(EwfSegmentNames, RefusesNamesWithoutExtensionAndOverlongOnes)
{
    int r = 0;
    EXPECT_TRUE(names_for("image", &r).empty());
    EXPECT_EQ(r, EWF_NAMES_NO_EXTENSION);
    EXPECT_TRUE(names_for("/cases/disk.d/image", &r).empty());
    EXPECT_EQ(r, EWF_NAMES_NO_EXTENSION);

    /* The extension starting at index 1021 is too long; at 1020 it is not. */
    std::string longest(1019, 'a');
    names_for(longest + ".E01", &r);
    EXPECT_EQ(r, 0);
    names_for(longest + "a.E01", &r);
    EXPECT_EQ(r, EWF_NAMES_TOO_LONG);
}

/* ---- opening, reading and metadata ---- */

TEST(EwfDriver, IdentifiesOnlyFilesWithTheSignature)
{
    zt::TempDir dir;
    zt::bytes raw = zt::pattern(64 * 1024, 3);
    ASSERT_NO_FATAL_FAILURE(acquire(dir, "one", raw));
    EXPECT_STREQ(zb_probe_driver_name(dir.file("one.E01").c_str(), 1), "LIBEWF");
    EXPECT_STREQ(zb_probe_driver_name(dir.file("one.raw").c_str(), 1), "Raw");
    EXPECT_EQ(ewf_identify_file(dir.file("one.raw").c_str(), 1), 0);
    EXPECT_EQ(ewf_identify_file(dir.file("missing.E01").c_str(), 1), 0);

    /* An EWF file named without a dot is taken by the driver and refused at
     * once, without a message. */
    ASSERT_EQ(rename(dir.file("one.E01").c_str(), dir.file("nodot").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zb_open(dir.file("nodot").c_str(), 0, 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(EwfDriver, ReadsAcquiredImagesAndTheirMetadata)
{
    /* One segment file, and four of 1 MiB (the last one short). */
    zt::bytes raw = zt::pattern(3 * 1024 * 1024 + 64 * 1024, 7);
    for (uint64_t segment : {uint64_t{0}, uint64_t{1048576}}) {
        SCOPED_TRACE(segment ? "segments of 1 MiB" : "one segment");
        zt::TempDir dir;
        ASSERT_NO_FATAL_FAILURE(acquire(dir, "img", raw, segment));
        if (segment) {
            ASSERT_EQ(access(dir.file("img.E04").c_str(), R_OK), 0);
        }
        zb_handle *zb = zb_open(dir.file("img.E01").c_str(), 0, 0);
        ASSERT_NE(zb, nullptr);
        EXPECT_EQ(zb_get_driver_type(zb), 7);
        EXPECT_EQ(zb_get_imagesize(zb), static_cast<int64_t>(raw.size()));
        EXPECT_EQ(read_all(zb, raw.size()) == raw, true);

        uint32_t arg = 0;
        EXPECT_EQ(zb_get_seg(zb, "pagesize", &arg, nullptr, nullptr), 0);
        EXPECT_EQ(arg, 32768u);
        EXPECT_EQ(zb_page_size(zb), 32768u);
        uint64_t quad = 0;
        EXPECT_EQ(zb_get_quad(zb, "imagesize", &quad), 0);
        EXPECT_EQ(quad, raw.size());
        unsigned char small[7];
        size_t len = sizeof small;
        EXPECT_EQ(zb_get_seg(zb, "imagesize", nullptr, small, &len), ZB_ERR_BUFFER_TOO_SMALL);
        len = 5;
        EXPECT_EQ(zb_get_seg(zb, "sectorsize", &arg, nullptr, &len), 0);
        EXPECT_EQ(arg, 512u);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(zb_get_seg(zb, "devicesectors", &arg, nullptr, nullptr), 0);
        EXPECT_EQ(arg, raw.size() / 512);

        char text[64];
        len = sizeof text;
        arg = 9;
        EXPECT_EQ(zb_get_seg(zb, "case_num", &arg, text, &len), 0);
        EXPECT_EQ(std::string(text, len), kCase);
        EXPECT_EQ(text[len], 0);
        EXPECT_EQ(arg, 0u);
        len = sizeof text;
        EXPECT_EQ(zb_get_seg(zb, "acquisition_notes", nullptr, text, &len), 0);
        EXPECT_EQ(std::string(text, len), kNotes);
        len = 0;
        EXPECT_EQ(zb_get_seg(zb, "acquisition_notes", nullptr, nullptr, &len), 0);
        EXPECT_EQ(len, kNotes.size());

        zt::bytes gid(65536, 0xee);
        len = gid.size();
        EXPECT_EQ(zb_get_seg(zb, "image_gid", nullptr, gid.data(), &len), 0);
        EXPECT_EQ(len, 16u);
        EXPECT_EQ(zt::bytes(gid.begin(), gid.begin() + 16), zt::bytes(16, 0));

        EXPECT_EQ(zb_get_seg(zb, "md5", nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(zb_update_seg(zb, "case_num", 0, "x", 1), -1);
        EXPECT_EQ(zb_close(zb), 0);
    }
}

TEST(EwfDriver, HeaderValueLongerThanTheBufferIsNotCopiedPastIt)
{
    zt::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(acquire(dir, "img", zt::pattern(64 * 1024, 5)));
    zb_handle *zb = zb_open(dir.file("img.E01").c_str(), 0, 0);
    ASSERT_NE(zb, nullptr);
    /* libewf leaves a value cut short and unterminated when the buffer is
     * too small; the driver answers "too small" with the length it needs. */
    for (size_t size : {size_t{1}, size_t{4}, kCase.size() - 1}) {
        char buf[64];
        memset(buf, '#', sizeof buf);
        size_t len = size;
        EXPECT_EQ(zb_get_seg(zb, "case_num", nullptr, buf, &len), ZB_ERR_BUFFER_TOO_SMALL) << size;
        EXPECT_EQ(len, kCase.size());
        EXPECT_EQ(std::string(buf + size, sizeof buf - size), std::string(sizeof buf - size, '#'));
    }
    /* A value that fills the buffer exactly comes back whole, unterminated. */
    char exact[32];
    memset(exact, '#', sizeof exact);
    size_t len = kCase.size();
    EXPECT_EQ(zb_get_seg(zb, "case_num", nullptr, exact, &len), 0);
    EXPECT_EQ(std::string(exact, len), kCase);
    EXPECT_EQ(exact[len], '#');
    zb_close(zb);
}

class EwfWritten : public testing::Test {
  protected:
    /* 99 full chunks of 8 KiB and a partial one of 1 KiB, one chunk per
     * segment file: img.E01 to img.E99 and img.EAA. */
    static constexpr size_t kChunk = 8192;
    static constexpr size_t kTail = 1024;
    void SetUp() override
    {
        raw = zt::pattern(99 * kChunk + kTail, 11);
        for (int i = 0; i < 16; i++)
            guid[i] = static_cast<unsigned char>(0xa0 + i);
        ASSERT_NO_FATAL_FAILURE(write_ewf(dir.file("img"), raw, guid, 16, 4096));
        ASSERT_EQ(access(dir.file("img.EAA").c_str(), R_OK), 0);
        ASSERT_NE(access(dir.file("img.EAB").c_str(), R_OK), 0);
    }
    zt::TempDir dir;
    zt::bytes raw;
    unsigned char guid[16];
};

TEST_F(EwfWritten, OpensAllHundredSegmentFiles)
{
    testing::internal::CaptureStderr();
    zb_handle *zb = zb_open(dir.file("img.E01").c_str(), 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb_get_imagesize(zb), static_cast<int64_t>(raw.size()));
    EXPECT_TRUE(read_all(zb, raw.size()) == raw);

    zt::bytes gid(65536);
    size_t len = gid.size();
    EXPECT_EQ(zb_get_seg(zb, "image_gid", nullptr, gid.data(), &len), 0);
    ASSERT_EQ(len, 16u);
    EXPECT_EQ(memcmp(gid.data(), guid, 16), 0);
    len = 8;
    EXPECT_EQ(zb_get_seg(zb, "image_gid", nullptr, gid.data(), &len), ZB_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 16u);

    /* No case number or notes were written: empty values. */
    char text[16] = "stale";
    len = sizeof text;
    EXPECT_EQ(zb_get_seg(zb, "acquisition_notes", nullptr, text, &len), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(text[0], 0);
    zb_close(zb);
}

TEST_F(EwfWritten, PagesAreChunksAndTheLastOneIsPartial)
{
    zb_handle *zb = zb_open(dir.file("img.E01").c_str(), 0, 0);
    ASSERT_NE(zb, nullptr);
    size_t len = 0;
    EXPECT_EQ(zb_get_seg(zb, "page98", nullptr, nullptr, &len), 0);
    EXPECT_EQ(len, kChunk);
    EXPECT_EQ(zb_get_seg(zb, "page99", nullptr, nullptr, &len), -1);
    EXPECT_EQ(zb_get_seg(zb, "page100", nullptr, nullptr, &len), -1);

    zt::bytes page(3 * kChunk, 0);
    len = page.size(); /* larger than a chunk: still one chunk */
    EXPECT_EQ(zb_get_seg(zb, "page5", nullptr, page.data(), &len), 0);
    ASSERT_EQ(len, kChunk);
    EXPECT_TRUE(std::equal(page.begin(), page.begin() + kChunk, raw.begin() + 5 * kChunk));
    len = page.size();
    EXPECT_EQ(zb_get_seg(zb, "page99", nullptr, page.data(), &len), 0);
    ASSERT_EQ(len, kTail);
    EXPECT_TRUE(std::equal(page.begin(), page.begin() + kTail, raw.end() - kTail));
    len = page.size();
    EXPECT_EQ(zb_get_seg(zb, "page100", nullptr, page.data(), &len), -1);

    /* The enumeration: the seven metadata names, then page0 to page99. */
    ASSERT_EQ(zb_rewind_seg(zb), 0);
    std::vector<std::string> seen;
    char name[64];
    for (int guard = 0; guard < 1000; guard++) {
        uint32_t arg = 0;
        len = 0;
        int r = zb_get_next_seg(zb, name, sizeof name, &arg, nullptr, &len);
        if (r == -1)
            break;
        ASSERT_EQ(r, 0) << name;
        seen.push_back(name);
    }
    ASSERT_EQ(seen.size(), 7u + 100u);
    const std::vector<std::string> meta = {"pagesize",         "imagesize", "sectorsize",
                                           "devicesectors",    "case_num",  "image_gid",
                                           "acquisition_notes"};
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 7), meta);
    EXPECT_EQ(seen[7], "page0");
    EXPECT_EQ(seen.back(), "page99");

    /* A name buffer too small for "imagesize". */
    ASSERT_EQ(zb_rewind_seg(zb), 0);
    EXPECT_EQ(zb_get_next_seg(zb, name, 9, nullptr, nullptr, nullptr), 0); /* "pagesize" */
    EXPECT_EQ(zb_get_next_seg(zb, name, 9, nullptr, nullptr, nullptr), ZB_ERR_BUFFER_TOO_SMALL);
    zb_close(zb);
}

TEST_F(EwfWritten, MissingSegmentFilesAreNotReadAsZerosSilently)
{
    /* Without img.E50 the list is img.E01 to img.E49 and img.EAA, which
     * libewf refuses. */
    ASSERT_EQ(unlink(dir.file("img.E50").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zb_open(dir.file("img.E01").c_str(), 0, 0), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Unable to open EWF image file: ", 0), 0u) << err;

    /* Without img.EAA as well, img.E01 to img.E49 open; the driver says that
     * the set is incomplete, and the missing data never reads as the image. */
    ASSERT_EQ(unlink(dir.file("img.EAA").c_str()), 0);
    testing::internal::CaptureStderr();
    zb_handle *zb = zb_open(dir.file("img.E01").c_str(), 0, 0);
    err = testing::internal::GetCapturedStderr();
    ASSERT_NE(zb, nullptr) << err;
    EXPECT_NE(err.find("segment files missing or damaged"), std::string::npos) << err;
    EXPECT_EQ(zb_get_imagesize(zb), static_cast<int64_t>(raw.size()));
    zt::bytes got = read_all(zb, raw.size());
    EXPECT_TRUE(std::equal(got.data(), got.data() + std::min(got.size(), 49 * kChunk), raw.data()));
    EXPECT_NE(got, raw);
    zb_close(zb);
}

TEST_F(EwfWritten, DamagedSegmentFilesFailCleanly)
{
    /* Cut or overwrite the first segment file at several places: the open
     * fails with a message or the image reads without a crash. */
    const zt::bytes original = zt::read_file(dir.file("img.E01"));
    auto open_and_read = [&](const zt::bytes &content) {
        zt::write_file(dir.file("img.E01"), content);
        testing::internal::CaptureStderr();
        zb_handle *zb = zb_open(dir.file("img.E01").c_str(), 0, 0);
        testing::internal::GetCapturedStderr();
        if (zb) {
            read_all(zb, raw.size());
            zb_close(zb);
        }
    };
    const size_t cuts[] = {0, 8, 13, 100, original.size() / 2, original.size() - 1};
    for (size_t cut : cuts)
        open_and_read(zt::slice(original, 0, cut));
    for (size_t at : {size_t{13}, size_t{76}, original.size() / 2}) {
        zt::bytes bad = original;
        for (size_t i = at; i < std::min(bad.size(), at + 64); i++)
            bad[i] ^= 0x5a;
        open_and_read(bad);
    }
}

/* ---- diskprints ---- */

void expect_diskprint_of_raw(const zt::TempDir &dir, const std::string &ewf,
                             const std::string &rawfile)
{
    zt::run_result of_ewf = zt::run({DIVOVARAZUZ_PATH, ewf});
    zt::run_result of_raw = zt::run({DIVOVARAZUZ_PATH, rawfile});
    ASSERT_EQ(of_ewf.status, 0) << of_ewf.err;
    ASSERT_EQ(of_raw.status, 0) << of_raw.err;
    EXPECT_EQ(of_ewf.err, "");
    std::string hashes = zt::hash_lines(of_ewf.out);
    EXPECT_GE(std::count(hashes.begin(), hashes.end(), '\n'), 200);
    EXPECT_EQ(hashes, zt::hash_lines(of_raw.out));

    zt::write_file(dir.file("raw.xml"), of_raw.out);
    zt::run_result verify = zt::run({DIVOVARAZUZ_PATH, "-x", dir.file("raw.xml"), ewf});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_NE(verify.out.find("Diskprint matches."), std::string::npos) << verify.out;
}

TEST(EwfDiskprint, AcquiredImagesEqualTheirRawSource)
{
    zt::bytes raw = zt::pattern(3 * 1024 * 1024, 21);
    for (uint64_t segment : {uint64_t{0}, uint64_t{1048576}}) {
        SCOPED_TRACE(segment ? "segments of 1 MiB" : "one segment");
        zt::TempDir dir;
        ASSERT_NO_FATAL_FAILURE(acquire(dir, "img", raw, segment));
        ASSERT_NO_FATAL_FAILURE(expect_diskprint_of_raw(dir, dir.file("img.E01"),
                                                        dir.file("img.raw")));
        zt::run_result r = zt::run({DIVOVARAZUZ_PATH, dir.file("img.E01")});
        EXPECT_NE(r.out.find("<case_num>" + kCase + "</case_num>"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("<image_gid coding='base16'>00000000000000000000000000000000"
                             "</image_gid>"),
                  std::string::npos);
        EXPECT_NE(r.out.find("<acquisition_notes>" + kNotes + "</acquisition_notes>"),
                  std::string::npos);
    }
}

TEST_F(EwfWritten, DiskprintEqualsTheRawSource)
{
    zt::write_file(dir.file("img.raw"), raw);
    ASSERT_NO_FATAL_FAILURE(expect_diskprint_of_raw(dir, dir.file("img.E01"), dir.file("img.raw")));
    zt::run_result r = zt::run({DIVOVARAZUZ_PATH, dir.file("img.E01")});
    EXPECT_NE(r.out.find("<image_gid coding='base16'>a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
                         "</image_gid>"),
              std::string::npos)
        << r.out;
}

} // namespace
