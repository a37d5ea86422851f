/*
 * ewf_write_test.cpp -- EWF images written by the library, judged by the
 * peer tools: ewfverify (the stored digests equal the bytes'), ewfinfo (the
 * header values, format and error ranges as given) and ewfexport (the
 * bytes).  Also the chunks as coded (against zlib and libewf's own chunk
 * preparation, and in the bytes of the files), the settings and what is
 * refused, and the record read back through zb_get_ewf_record.
 */
#include "ewf_coder.h"
#include "handle.h"
#include "support/environment.h"
#include "support/signing_keys.h"
#include "support/support.h"
#include "vnode_ewf.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <libewf.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

namespace {

using zt::bytes;

/* Whole sectors of noise, text and zeros, so that chunks are stored both
 * plain and compressed; the last chunk is short. */
bytes mixed(size_t size, uint32_t seed = 5)
{
    // The pattern stays as it is in every third block of 64 KiB, from block 0 on, and the other
    // two kinds overwrite theirs. A size of 1 MiB gives blocks 0 to 15, so the last one, 15 % 3 =
    // 0, is noise.
    bytes d = zt::pattern(size, seed);
    // The step is a multiple of each chunk size used with this data (8192 to 65536), so no full
    // chunk mixes two kinds and each one's stored form is predictable.
    for (size_t at = 0; at < size; at += 65536) {
        const size_t n = std::min<size_t>(65536, size - at);
        switch ((at / 65536) % 3) {
        case 0: break; /* noise */
        case 1:
            // The letter follows from the offset in the whole image, not in the block: block 1
            // starts at 65536, and 65536 % 24 = 16, so its text begins in the middle of a word.
            for (size_t i = 0; i < n; i++)
                d[at + i] = static_cast<unsigned char>("sector text of the case "[(at + i) % 24]);
            break;
        default: std::fill_n(d.begin() + static_cast<long>(at), n, 0); break;
        }
    }
    return d;
}

std::string hex(const unsigned char *p, size_t n)
{
    // High half of the byte first, in lower case: 0xa0 becomes "a0". The tools' output is compared
    // with this text, so case and order matter.
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

bytes digest(const bytes &d, const EVP_MD *md)
{
    // The buffer has room for the longest digest and is cut to the length that EVP_Digest reports,
    // 16 bytes for MD5 and 20 for SHA-1. The binary form goes into the segments; hex() makes the
    // printed one.
    bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(d.data(), d.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

/* What a test sets on a new image before its bytes. */
struct settings {
    const char *format = nullptr; /* null: the default */
    int compression = ZB_COMPRESSION_ZLIB;
    // With zlib, -1 comes out as the fast level: ewfinfo shows "good (fast) compression" for it,
    // and the record read back gives level 1.
    int level = -1;
    uint32_t chunk = 0;  /* 0: the default */
    uint32_t sector = 0; /* 0: the default */
    // At 0 no limit is set at all; otherwise it is the most bytes one segment file may hold, and a
    // larger image goes on in further files.
    int64_t max_file = 0;
    int threads = 1;
};

/* The header values the tests give, as segments. */
const std::vector<std::pair<std::string, std::string>> kHeader =
    zt::ewf_test_header("dedovu 3.3.6");

/* Opens name for creating, applies the settings, stores the header values,
 * the bytes in pieces of `piece` bytes, then the digests and the map. */
struct made {
    // Set only after zb_close has succeeded, since a failure to finish the image counts as much as
    // a failed write.
    bool ok = false;
    std::string why;
};
// The order of the calls is part of what is tested: settings and header values must come before
// the first byte, while digests and the bad-sector map may follow the bytes. Each step that fails
// closes the handle and returns the step's name with the error text.
made write_e01(const std::string &name, const bytes &data, const settings &s,
               const std::vector<zb_sector_run> &bad = {}, size_t piece = 100000,
               const std::function<void(zb_handle *)> &extra = {})
{
    made m;
    zb_handle *zb = zb_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    if (!zb) {
        m.why = std::string("open: ") + strerror(errno);
        return m;
    }
    // The error text is taken before zb_close, which may change errno itself. The handle is closed
    // here, so a caller of write_e01 never has one to release.
    const auto failed = [&](const std::string &what) {
        m.why = what + ": " + strerror(errno);
        zb_close(zb);
        return m;
    };
    // No driver is asked for, so the one chosen from the name is checked before EWF settings are
    // made on it.
    if (zb_get_driver_type(zb) != 7)
        return failed("driver");
    if (s.format && zb_set_ewf_format(zb, s.format) != 0)
        return failed("format");
    // The sector size goes before the chunk size: a chunk is judged in sectors, and with the
    // default chunk a new sector size changes the chunk size too (4096 bytes make it 262144). A
    // chunk of 65536 bytes is then 16 sectors of 4096, the fewest allowed.
    if (s.sector && zb_change_sectorsize(zb, s.sector) != 0)
        return failed("sector size");
    if (s.chunk && zb_change_pagesize(zb, s.chunk) != 0)
        return failed("chunk size");
    if (s.max_file && zb_set_max_file_size(zb, s.max_file) != 0)
        return failed("file size");
    // A kind of compression that EWF cannot hold makes the first write fail, as the LZMA case of
    // RefusedWithAReason shows, so a wrong setting surfaces in the loop below.
    zb_set_compression(zb, s.compression, s.level);
    if (zb_set_threads(zb, s.threads) != 0)
        return failed("threads");
    // These must be in place before any byte: libewf writes the header with the first chunk, and a
    // changed value is refused with EBUSY from then on.
    for (const auto &[n, v] : kHeader)
        if (zb_update_seg(zb, n.c_str(), 0, v.data(), v.size()) != 0)
            return failed(n);
    // The last point at which a caller can add what is fixed by the first byte, such as image_gid.
    if (extra)
        extra(zb);
    // The default piece of 100000 bytes is no multiple of a sector or a chunk, so writes cross
    // chunk borders. An image of 1 MiB takes ten full pieces and one of 48576 bytes. A short count
    // from zb_write is treated as a failure, not continued.
    for (size_t done = 0; done < data.size();) {
        const size_t n = std::min(piece, data.size() - done);
        if (zb_write(zb, data.data() + done, n) != static_cast<ptrdiff_t>(n))
            return failed("write at " + std::to_string(done));
        done += n;
    }
    // Taken over the bytes as given, not read back from the image, so that ewfverify compares the
    // file with an independent value.
    const bytes md5 = digest(data, EVP_md5()), sha1 = digest(data, EVP_sha1());
    if (zb_update_seg(zb, "md5", 0, md5.data(), md5.size()) != 0 ||
        zb_update_seg(zb, "sha1", 0, sha1.data(), sha1.size()) != 0)
        return failed("digests");
    // Called even without runs, which leaves the image without a map. A format that holds no
    // errors must still return 0 here and only report that the map is not stored.
    if (zb_store_bad_sector_map(zb, bad.data(), bad.size()) != 0)
        return failed("bad-sector map");
    // Chunks may still be unwritten at this point, so only a close that returns 0 shows that the
    // image is complete.
    if (zb_close(zb) != 0) {
        m.why = std::string("close: ") + strerror(errno);
        return m;
    }
    m.ok = true;
    return m;
}

zt::run_result tool(const std::vector<std::string> &argv) { return zt::run(argv); }

std::vector<std::string> segment_files(const std::string &e01)
{
    // The name of the first file leads to the whole set, in the order in which libewf has to be
    // given it. The check is an EXPECT because an ASSERT cannot be used in a function that returns
    // a value; on failure the caller goes on with what was found.
    std::vector<std::string> names;
    EXPECT_EQ(ewf_segment_file_names(e01.c_str(), names), 0);
    return names;
}

/* ---- written, then judged by the peer tools ---- */

/* What a format holds besides the bytes, the MD5 and ASCII header values,
 * as its images show (EWF_HOLDS_* of the driver). */
constexpr uint32_t kUnicode = 1, kErrors = 2, kGuid = 4, kSha1 = 8, kDevice = 16;
// What the default format, encase6, is expected to hold; with this value a case expects no report
// at all.
constexpr uint32_t kAll = kUnicode | kErrors | kGuid | kSha1 | kDevice;

// One row of settings with what the tools must then show. The members are filled by position in
// kWriteCases, so a new one belongs at the end or into each row.
struct write_case {
    // Becomes the last part of the test's name, so it must be unique in the table and consist of
    // letters, digits and underscores.
    const char *label;
    settings s;
    // A whole number of the case's sectors. Otherwise the close would fill up the last sector and
    // report it, and neither the bytes nor the reports would match.
    size_t size;
    const char *format_shown; /* ewfinfo's "File format" */
    const char *level_shown;  /* ewfinfo's "Compression level" */
    size_t files;             /* segment files */
    // Decides the expected reports, the lines looked for in ewfinfo's output, and whether
    // ewfverify should find a SHA-1.
    uint32_t holds;
};

// Holds no state; it only ties the parameter type to the test, and each test makes its own
// directory and image.
class EwfPeer : public testing::TestWithParam<write_case> {};

TEST_P(EwfPeer, VerifiesShowsAndExportsWhatWasWritten)
{
    const write_case &c = GetParam();
    zt::TempDir dir;
    const bytes data = mixed(c.size);
    // A run is its first sector and its length: {40, 8} is sectors 40 to 47. Both runs lie inside
    // the smallest image in sectors, 514 of 4096 bytes, so none is cut at the end.
    const std::vector<zb_sector_run> bad = {{40, 8}, {100, 1}};
    const std::string e01 = dir.file("img.E01");
    std::string reports;
    {
        // write_e01 sets no reporter, so the library's messages go to stderr. The capture ends
        // with this block, before the tools run, and its text has to be taken inside it.
        zt::stderr_capture cap;
        made m = write_e01(e01, data, c.s, bad);
        reports = cap.text();
        ASSERT_TRUE(m.ok) << m.why << reports;
    }
    EXPECT_EQ(segment_files(e01).size(), c.files);

    /* What the format cannot hold is said, not dropped in silence. */
    const std::string at = dir.file("img.E01: ");
    // A null format means the default, which the reports name as encase6.
    const std::string format = c.s.format ? c.s.format : "encase6";
    std::string expected_reports;
    // The expected text is built in the order of the reports, because the whole of it is compared
    // below. For encase2, which holds nothing of the list, it is five lines: the ASCII one,
    // device_model, device_sn, SHA-1 and the map.
    if (!(c.holds & kDevice))
        expected_reports += at + "the format " + format + " holds no device_model: it is not "
                                                          "stored\n" +
                            at + "the format " + format + " holds no device_sn: it is not stored\n";
    // Put in front of the device lines, not after them. Only acquisition_tecnician is named, the
    // value with a letter outside ASCII.
    if (!(c.holds & kUnicode))
        expected_reports = at + "acquisition_tecnician: the format " + format +
                           " holds ASCII header values only; other characters are replaced\n" +
                           expected_reports;
    // This line and the next follow the order in which write_e01 gives the digests and the map.
    if (!(c.holds & kSha1))
        expected_reports += at + "the format " + format + " holds no SHA-1: it is not stored\n";
    if (!(c.holds & kErrors))
        expected_reports += at + "the format " + format +
                            " holds no acquiry errors: the bad-sector map is not stored\n";
    // Equality also catches a report too many: the encase6 cases must write without a word.
    EXPECT_EQ(reports, expected_reports);

    /* ewfverify: the stored digests are those of the bytes. */
    const std::string md5 = hex(digest(data, EVP_md5()).data(), 16);
    const std::string sha1 = hex(digest(data, EVP_sha1()).data(), 20);
    // Where the format holds no SHA-1, ewfverify must say that none is stored, rather than show
    // one that was lost or altered.
    zt::expect_ewfverify(e01, md5, c.holds & kSha1 ? sha1 : "N/A");

    /* ewfinfo: the header values as given, the format and the errors. */
    const std::vector<std::string> info = zt::ewfinfo_lines(e01);
    std::vector<std::string> expected =
        zt::ewfinfo_header_lines("dedovu 3.3.6", c.holds & kUnicode, c.holds & kDevice);
    expected.insert(expected.end(),
                    {std::string("\tFile format:\t\t") + c.format_shown,
                     std::string("\tCompression level:\t") + c.level_shown,
                     "\tBytes per sector:\t" + std::to_string(c.s.sector ? c.s.sector : 512),
                     "\tMD5:\t\t\t" + md5});
    // The total that ewfinfo gives counts runs, not sectors: 2 here, although 8 + 1 = 9 sectors
    // are marked.
    if (c.holds & kErrors)
        expected.insert(expected.end(), {"Read errors during acquiry", "\ttotal number: 2",
                                         "\tat sector(s): 40 - 47 number: 8",
                                         "\tat sector(s): 100 - 100 number: 1"});
    if (c.holds & kSha1)
        expected.push_back("\tSHA1:\t\t\t" + sha1);
    // Each line must be there, in whatever order and among others that the case does not name,
    // such as the set identifier.
    for (const std::string &line : expected)
        EXPECT_TRUE(zt::has_line(info, line)) << "missing: " << line;
    // Only the presence of the line is checked: this test gives no GUID, so the library makes one
    // at the first byte and its value cannot be foreseen.
    const bool has_guid = std::any_of(info.begin(), info.end(), [](const std::string &l) {
        return l.rfind("\tSet identifier:\t\t", 0) == 0;
    });
    EXPECT_EQ(has_guid, (c.holds & kGuid) != 0);
    // The full output is listed only after a failure, to show what stands in place of a missing
    // line.
    if (HasFailure())
        for (const std::string &line : info)
            ADD_FAILURE() << "ewfinfo: " << line;

    /* ewfexport: the bytes. */
    EXPECT_TRUE(zt::ewfexport_bytes(dir, e01) == data);

    /* And the library reads them back. */
    zt::handle_ptr zb = zt::open_image(e01);
    ASSERT_TRUE(zb);
    EXPECT_EQ(zb_get_imagesize(zb.get()), static_cast<int64_t>(data.size()));
    // One byte more than the image holds is asked for, so that a read running past the end would
    // give a longer result and fail.
    EXPECT_TRUE(zt::read_at(zb.get(), 0, data.size() + 1) == data);
}

// The inner braces are format, compression, level, chunk, sector, file size limit and threads. The
// sizes leave a short last chunk in several cases: 3 MiB + 1536 is 96 chunks of 32768 and one of
// 1536. In segments_of_1MiB the bytes alone, 4195328, exceed four files of 1048576 by 1024, so
// there must be a fifth.
const write_case kWriteCases[] = {
    {"encase6_fast", {}, (3u << 20) + 1536, "EnCase 6", "good (fast) compression", 1, kAll},
    {"encase6_best_workers",
     {nullptr, ZB_COMPRESSION_ZLIB, 9, 8192, 0, 0, 8},
     (3u << 20) + 512,
     "EnCase 6",
     "best compression",
     1,
     kAll},
    {"plain_workers",
     {nullptr, ZB_COMPRESSION_NONE, 0, 0, 0, 0, 4},
     (1u << 20) + 4096,
     "EnCase 6",
     "no compression",
     1,
     kAll},
    {"segments_of_1MiB",
     {nullptr, ZB_COMPRESSION_NONE, 0, 0, 0, 1048576, 8},
     (4u << 20) + 1024,
     "EnCase 6",
     "no compression",
     5,
     kAll},
    {"sectors_of_4096",
     {nullptr, ZB_COMPRESSION_ZLIB, -1, 65536, 4096, 0, 8},
     (2u << 20) + 8192,
     "EnCase 6",
     "good (fast) compression",
     1,
     kAll},
    /* ewfinfo takes EnCase 2 and 3 images for linen 5 ones; the header of
     * EnCase 2 to 4 and FTK Imager images says nothing of compression. */
    {"encase2", {"encase2", ZB_COMPRESSION_ZLIB, 1, 0, 0, 0, 2}, 1u << 20, "linen 5",
     "no compression", 1, 0},
    {"encase3", {"encase3", ZB_COMPRESSION_ZLIB, 1, 0, 0, 0, 2}, 1u << 20, "linen 5",
     "no compression", 1, kErrors},
    {"encase4", {"encase4", ZB_COMPRESSION_ZLIB, 1, 0, 0, 0, 2}, 1u << 20, "EnCase 4",
     "no compression", 1, kUnicode | kErrors},
    {"encase5", {"encase5", ZB_COMPRESSION_ZLIB, 1, 0, 0, 0, 2}, 1u << 20, "EnCase 5",
     "good (fast) compression", 1, kUnicode | kErrors | kGuid},
    {"ftk", {"ftk", ZB_COMPRESSION_ZLIB, -1, 0, 0, 0, 1}, 1u << 20, "FTK Imager",
     "no compression", 1, 0},
    {"linen5", {"linen5", ZB_COMPRESSION_ZLIB, -1, 0, 0, 0, 3}, 1u << 20, "linen 5",
     "good (fast) compression", 1, kErrors | kGuid},
    {"linen6", {"linen6", ZB_COMPRESSION_ZLIB, -1, 0, 0, 0, 3}, 1u << 20, "linen 6",
     "good (fast) compression", 1, kErrors | kGuid | kSha1 | kDevice},
};

// Without this the cases would be numbered, and a row added in the middle would rename those after
// it.
std::string case_label(const testing::TestParamInfo<write_case> &p) { return p.param.label; }

// A single case can be picked by its name, for example
// Settings/EwfPeer.VerifiesShowsAndExportsWhatWasWritten/encase2.
INSTANTIATE_TEST_SUITE_P(Settings, EwfPeer, testing::ValuesIn(kWriteCases), case_label);


/* ---- the chunks as coded ---- */

/* One chunk of each kind, coded by the driver and by libewf's own chunk
 * preparation (at its fast level): the same form, the same checksum of a
 * plain chunk, and a zlib stream that zlib inflates to the chunk. */
TEST(EwfChunks, CodedAsLibewfPreparesThem)
{
    constexpr uint32_t kChunk = 32768;
    struct chunk_case {
        const char *what;
        bytes data;
        bool compressed;
    };
    // The short text is the first 5000 bytes of the long one, so the two cases differ in length
    // only and show that a partial chunk is compressed as well.
    bytes text(kChunk), partial_text(5000);
    for (size_t i = 0; i < text.size(); i++)
        text[i] = static_cast<unsigned char>("case notes "[i % 11]);
    std::copy_n(text.begin(), partial_text.size(), partial_text.begin());
    const chunk_case cases[] = {
        {"noise", zt::pattern(kChunk, 9), false},
        {"text", text, true},
        {"zeros", bytes(kChunk, 0), true},
        {"short text", partial_text, true},
        {"short noise", zt::pattern(1536, 4), false},
    };
    zt::TempDir dir;
    libewf_handle_t *h = nullptr;
    libewf_error_t *e = nullptr;
    ASSERT_EQ(libewf_handle_initialize(&h, &e), 1);
    std::string base = dir.file("prepared");
    // libewf takes an array of char pointers that are not const, so the name lies in a string of
    // its own. For writing it is the base name, without an extension.
    char *names[1] = {base.data()};
    ASSERT_EQ(libewf_handle_open(h, names, 1, LIBEWF_OPEN_WRITE, &e), 1);
    // Both sides have to work at the fast level, or the choice between plain and compressed could
    // differ for reasons unrelated to the driver.
    ASSERT_EQ(libewf_handle_set_compression_values(h, LIBEWF_COMPRESSION_FAST, 0, &e), 1);
    libdeflate_compressor *c = libdeflate_alloc_compressor(ewf_deflate_level(ewf_level::fast));
    ASSERT_NE(c, nullptr);
    for (const chunk_case &k : cases) {
        SCOPED_TRACE(k.what);
        ewf_batch b;
        // A batch is made ready for a chunk size and a number of chunks, then the bytes are put
        // into its chunks, then count and fill are set, and only then is it coded.
        b.prepare(kChunk, 1);
        std::copy(k.data.begin(), k.data.end(), b.chunk_data(0));
        b.count = 1;
        // The size of the last chunk in the batch, which is the only one here and may be short.
        b.fill = k.data.size();
        ewf_code_batch(b, c);
        const ewf_coded_chunk &mine = b.chunks[0];
        EXPECT_EQ(mine.data_size, k.data.size());
        EXPECT_EQ(mine.compressed, k.compressed);

        // A copy with four spare bytes after the data, the size of a chunk's checksum; the size
        // passed to libewf is still that of the data alone.
        bytes in = k.data;
        in.resize(in.size() + 4);
        // Twice the chunk size leaves room even for noise, whose deflate stream is slightly larger
        // than the noise itself.
        bytes out(2 * kChunk);
        size_t out_size = out.size();
        int8_t is_compressed = -1, write_checksum = -1;
        uint32_t checksum = 0;
        ASSERT_GT(libewf_handle_prepare_write_chunk(h, in.data(), k.data.size(), out.data(),
                                                    &out_size, &is_compressed, &checksum,
                                                    &write_checksum, &e),
                  0);
        EXPECT_EQ(is_compressed != 0, k.compressed);
        // A plain chunk needs its checksum written after it. A compressed one does not, since a
        // zlib stream ends with an Adler-32 of its own.
        EXPECT_EQ(write_checksum != 0, !k.compressed);
        // The streams of the two coders are not compared byte by byte: libdeflate and zlib may
        // code the same data differently, and both be right. What counts is that zlib restores the
        // chunk.
        if (k.compressed) {
            bytes back(kChunk);
            // Goes in as the room available and comes back as the length inflated, 5000 for the
            // short text, hence the resize before the comparison.
            uLongf back_len = back.size();
            ASSERT_EQ(uncompress(back.data(), &back_len, b.stored(0), mine.stored_size), Z_OK);
            back.resize(back_len);
            EXPECT_TRUE(back == k.data);
            // Compression is kept only if it saves something, so a compressed chunk is strictly
            // smaller than its data.
            EXPECT_LT(mine.stored_size, mine.data_size);
        } else {
            EXPECT_EQ(mine.checksum, checksum);
            // Checked against zlib as well as libewf; 1 is the starting value of an Adler-32.
            EXPECT_EQ(mine.checksum, adler32(1, k.data.data(), static_cast<uInt>(k.data.size())));
            // The stored size of a plain chunk is its data alone, without the four bytes of
            // checksum that follow it in the file.
            EXPECT_EQ(mine.stored_size, mine.data_size);
            EXPECT_TRUE(std::equal(k.data.begin(), k.data.end(), b.stored(0)));
        }
    }
    libdeflate_free_compressor(c);
    libewf_handle_free(&h, &e);

    /* Without a compressor every chunk is stored plain. */
    ewf_batch b;
    b.prepare(kChunk, 2);
    // Zeros would shrink more than anything else, so finding them plain shows that nothing was
    // tried.
    std::fill_n(b.chunk_data(0), kChunk, 0);
    std::fill_n(b.chunk_data(1), 512, 0);
    b.count = 2;
    b.fill = 512;
    ewf_code_batch(b, nullptr);
    EXPECT_FALSE(b.chunks[0].compressed);
    EXPECT_FALSE(b.chunks[1].compressed);
    EXPECT_EQ(b.chunks[1].data_size, 512u);
    EXPECT_EQ(b.chunks[1].checksum, adler32(1, b.chunk_data(1), 512));
}

/* A zero chunk's stream, made once and reused, is the stream the chunk
 * would get anyway; a short zero chunk is coded on its own. */
TEST(EwfChunks, ZeroChunksCodedOnceAreCodedTheSame)
{
    constexpr uint32_t kChunk = 16384;
    // Five chunks: zeros, text, zeros, zeros but for one byte, and 4096 zeros. The text lies
    // between zero chunks so that the stream kept is used again after another chunk has been
    // coded.
    const auto fill = [](ewf_batch &b) {
        b.prepare(kChunk, 5);
        for (size_t i = 0; i < 5; i++)
            std::fill_n(b.chunk_data(i), kChunk, 0);
        for (size_t i = 0; i < kChunk; i++)
            b.chunk_data(1)[i] = static_cast<unsigned char>("zero and text "[i % 14]);
        // A test for zeros that stopped before the end would take this chunk for a zero one and
        // lose the byte.
        b.chunk_data(3)[kChunk - 1] = 1; /* zeros but for its last byte */
        b.count = 5;
        b.fill = 4096; /* a short zero chunk last */
    };
    libdeflate_compressor *c = libdeflate_alloc_compressor(ewf_deflate_level(ewf_level::fast));
    ASSERT_NE(c, nullptr);
    ewf_batch plain, cached;
    fill(plain);
    fill(cached);
    // Outlives a single call: the first batch coded with it fills it, and later batches can use
    // it.
    ewf_zero_stream zeros;
    ewf_code_batch(plain, c);
    ewf_code_batch(cached, c, &zeros);
    // The stream kept is that of a full chunk. The short last chunk must neither replace it nor be
    // given it, as it would inflate to 16384 bytes instead of 4096.
    EXPECT_EQ(zeros.data_size, kChunk);
    // Codes the same input once more, so the comparison below sees only results made with the
    // stream already there.
    ewf_code_batch(cached, c, &zeros); /* now from the stream kept */
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        const ewf_coded_chunk &a = plain.chunks[i], &b = cached.chunks[i];
        EXPECT_TRUE(a.compressed && b.compressed);
        ASSERT_EQ(a.stored_size, b.stored_size);
        EXPECT_TRUE(std::equal(plain.stored(i), plain.stored(i) + a.stored_size, cached.stored(i)));
    }
    // The chunk with one byte set has a stream of another length than a zero chunk, so it did not
    // get the stream kept.
    EXPECT_NE(cached.chunks[3].stored_size, cached.chunks[0].stored_size);
    libdeflate_free_compressor(c);
}

/* At the fast level a chunk whose samples (a kibibyte at its start, middle
 * and end) do not shrink is stored plain untried; one sample that shrinks
 * makes the whole chunk tried. */
TEST(EwfChunks, TheFastLevelProbesBeforeTrying)
{
    constexpr uint32_t kChunk = 32768;
    const bytes noise = zt::pattern(kChunk, 21);
    struct probe_case {
        const char *what;
        // An empty run, 0 to 0, leaves the noise as it is.
        size_t text_from, text_to; /* a run of text in the noise */
        size_t size;
        bool probed_compressed;   /* with the probe */
        bool unprobed_compressed; /* without */
    };
    // The samples of a full chunk are bytes 0 to 1023, a kibibyte around 16384 and bytes 31744 to
    // 32767. Text from 4096 to 12288 touches none of them, so the probe gives up a chunk that
    // would have shrunk; text from 12288 to 20480 covers the middle sample and gets the chunk
    // tried.
    const probe_case cases[] = {
        {"noise", 0, 0, kChunk, false, false},
        {"text between the samples", 4096, 12288, kChunk, false, true},
        {"text under the middle sample", 12288, 20480, kChunk, true, true},
        {"text under the last sample", 24576, kChunk, kChunk, true, true},
        {"a short chunk is not probed", 1024, 2048, 3072, true, true},
    };
    libdeflate_compressor *c = libdeflate_alloc_compressor(ewf_deflate_level(ewf_level::fast));
    ASSERT_NE(c, nullptr);
    // The probe trades some missed savings for speed, which suits the fast level only; at the best
    // level each chunk is tried.
    EXPECT_TRUE(ewf_level_probes(ewf_level::fast));
    EXPECT_FALSE(ewf_level_probes(ewf_level::best));
    for (const probe_case &k : cases) {
        SCOPED_TRACE(k.what);
        bytes d(noise.begin(), noise.begin() + static_cast<long>(k.size));
        for (size_t i = k.text_from; i < k.text_to; i++)
            d[i] = static_cast<unsigned char>("some plain text "[i % 16]);
        // The same bytes are coded both ways, so only the probe can make a difference in the
        // result.
        for (bool probe : {true, false}) {
            ewf_batch b;
            b.prepare(kChunk, 1);
            std::copy(d.begin(), d.end(), b.chunk_data(0));
            b.count = 1;
            b.fill = d.size();
            // The null is the zero stream, which this test does without; the probe is the argument
            // after it.
            ewf_code_batch(b, c, nullptr, probe);
            EXPECT_EQ(b.chunks[0].compressed, probe ? k.probed_compressed : k.unprobed_compressed)
                << (probe ? "probed" : "not probed");
            // A plain chunk must carry its checksum whether the probe gave it up or the
            // compression was tried and did not pay.
            if (!b.chunks[0].compressed) {
                EXPECT_EQ(b.chunks[0].checksum,
                          adler32(1, d.data(), static_cast<uInt>(d.size())));
            }
        }
    }
    libdeflate_free_compressor(c);
}

/* The coded chunks are what the segment file holds: a plain chunk is its
 * bytes and their Adler-32 (least significant byte first), a compressed
 * one the very stream the driver made. */
TEST(EwfChunks, TheFileHoldsThemAsCoded)
{
    zt::TempDir dir;
    const bytes noise = zt::pattern(32768, 77);
    // Each 4096 bytes the letters move up by one more, by 0 to 7 in all, so the stream is more
    // distinctive than that of a plain repeat. The largest letter, 'v' (118), becomes 125 at most
    // and stays within a byte.
    bytes text(32768);
    for (size_t i = 0; i < text.size(); i++)
        text[i] = static_cast<unsigned char>(static_cast<size_t>("evidence bag 17 "[i % 16]) +
                                             i / 4096);
    // Noise and text are 32768 bytes each, exactly one default chunk, so neither search below has
    // to span two chunks.
    bytes data = noise;
    data.insert(data.end(), text.begin(), text.end());
    settings s;
    s.threads = 2;
    made m = write_e01(dir.file("img.E01"), data, s);
    ASSERT_TRUE(m.ok) << m.why;
    const bytes file = zt::read_file(dir.file("img.E01"));

    const auto sum =
        static_cast<uint32_t>(adler32(1, noise.data(), static_cast<uInt>(noise.size())));
    // The expected run in the file: the chunk and then its sum, lowest byte first. A sum of
    // 0x11223344 would be appended as 44 33 22 11.
    bytes plain = noise;
    for (int i = 0; i < 4; i++)
        plain.push_back(static_cast<unsigned char>(sum >> (8 * i)));
    EXPECT_NE(std::search(file.begin(), file.end(), plain.begin(), plain.end()), file.end());

    // The level has to be the one that write_e01 uses by default, since another level may give
    // another stream for the same text.
    libdeflate_compressor *c = libdeflate_alloc_compressor(ewf_deflate_level(ewf_level::fast));
    ASSERT_NE(c, nullptr);
    bytes stream(text.size());
    // libdeflate returns 0 when the stream does not fit into the room given.
    stream.resize(libdeflate_zlib_compress(c, text.data(), text.size(), stream.data(),
                                           stream.size()));
    libdeflate_free_compressor(c);
    // An empty stream would be found at the start of the file, and the search below would pass
    // without showing anything.
    ASSERT_FALSE(stream.empty());
    EXPECT_NE(std::search(file.begin(), file.end(), stream.begin(), stream.end()), file.end());
}

/* The stored chunks of an image as libewf reads them raw: each chunk's
 * form and bytes, in order. */
std::vector<std::pair<bool, bytes>> stored_chunks(const std::string &e01)
{
    std::vector<std::pair<bool, bytes>> out;
    libewf_handle_t *h = nullptr;
    libewf_error_t *e = nullptr;
    // The strings own the names; the list below only points into them, so they must stay unchanged
    // while libewf uses the list.
    std::vector<std::string> names = segment_files(e01);
    std::vector<char *> list;
    for (auto &n : names)
        list.push_back(n.data());
    // Returns an empty list after recording the failure, so that the caller's count of chunks
    // fails too instead of the process stopping.
    if (libewf_handle_initialize(&h, &e) != 1 ||
        libewf_handle_open(h, list.data(), static_cast<int>(list.size()), LIBEWF_OPEN_READ,
                           &e) != 1) {
        ADD_FAILURE() << "libewf cannot open " << e01;
        return out;
    }
    size32_t chunk = 0;
    libewf_handle_get_chunk_size(h, &chunk, &e);
    bytes buf(chunk + 64);
    for (;;) {
        int8_t compressed = 0, read_checksum = 0;
        uint32_t checksum = 0;
        unsigned char room[4];
        const ssize_t n = libewf_handle_read_chunk(h, buf.data(), buf.size(), &compressed, room,
                                                   &checksum, &read_checksum, &e);
        // Ends at the last chunk and on an error alike. An early end is noticed by the caller,
        // which knows how many chunks to expect.
        if (n <= 0)
            break;
        out.push_back({compressed != 0, bytes(buf.begin(), buf.begin() + n)});
    }
    // Freed before the variable is used again by the close, so that an error from the reading is
    // not left behind.
    if (e)
        libewf_error_free(&e);
    libewf_handle_close(h, &e);
    libewf_handle_free(&h, &e);
    return out;
}

/* The same image from one thread and from many: the same chunks, coded the
 * same way, in the same order. */
TEST(EwfChunks, WorkersChangeNothingInTheChunks)
{
    zt::TempDir dir;
    // The 512 bytes over 5 MiB make a short last chunk. It falls into block 80, and 80 % 3 = 2, so
    // it is zeros, and shorter than a zero chunk whose stream could be reused.
    const bytes data = mixed((5u << 20) + 512);
    std::vector<std::vector<std::pair<bool, bytes>>> images;
    for (int threads : {1, 3, 8}) {
        const std::string name = dir.file("t" + std::to_string(threads) + ".E01");
        settings s;
        s.threads = threads;
        s.chunk = 16384;
        // Pieces of 77777 bytes end at odd places within the chunks, so the chunks must come from
        // the position in the image and not from the single writes.
        made m = write_e01(name, data, s, {}, 77777);
        ASSERT_TRUE(m.ok) << m.why;
        images.push_back(stored_chunks(name));
    }
    // Rounded up for the short chunk: 5 MiB + 512 bytes are 320 full chunks of 16384 and one more,
    // 321. As the other two images are compared with this one, their counts are checked as well.
    ASSERT_EQ(images[0].size(), (data.size() + 16383) / 16384);
    // Both forms must occur, or equal lists would say little about how workers handle the choice
    // between them.
    size_t compressed = 0;
    for (const auto &c : images[0])
        compressed += c.first;
    EXPECT_GT(compressed, 0u);
    EXPECT_LT(compressed, images[0].size());
    EXPECT_TRUE(images[1] == images[0]);
    EXPECT_TRUE(images[2] == images[0]);
}

/* ---- what is checked, and cannot be had wrongly ---- */

/* The peer checks the digest the image stores and the chunks' own checks:
 * a wrong digest, a flipped byte in a plain chunk and one in a compressed
 * chunk each fail ewfverify, and a digest of zeros is not stored at all. */
TEST(EwfForgery, ThePeerCatchesWhatWasNotWritten)
{
    zt::TempDir dir;
    bytes data = zt::pattern(65536, 3); /* chunk 0 and 1: noise, stored plain */
    bytes text(65536);
    for (size_t i = 0; i < text.size(); i++)
        text[i] = static_cast<unsigned char>("a text chunk "[i % 13]);
    data.insert(data.end(), text.begin(), text.end()); /* chunks 2 and 3: compressed */
    const std::string e01 = dir.file("img.E01");
    ASSERT_TRUE(write_e01(e01, data, {}).ok);
    // Each forged file below is made from this copy, so exactly one byte is wrong at a time.
    const bytes good = zt::read_file(e01);
    zt::run_result v = tool({"/usr/bin/ewfverify", "-q", e01});
    // If the untouched image did not verify, the failures expected below would prove nothing.
    ASSERT_EQ(v.status, 0) << v.out;

    /* A stored MD5 that is not the bytes'. */
    {
        // Written without write_e01, which would store the right digest. The chunks are sound, so
        // the MD5 is the only thing ewfverify can object to.
        zb_handle *zb = zb_open(dir.file("w2.E01").c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_NE(zb, nullptr);
        zb_set_compression(zb, ZB_COMPRESSION_ZLIB, 1);
        ASSERT_EQ(zb_write(zb, data.data(), data.size()), static_cast<ptrdiff_t>(data.size()));
        bytes md5 = digest(data, EVP_md5());
        // A single bit is enough, and the length stays at 16, so the library has no reason to
        // refuse the value.
        md5[7] ^= 1;
        ASSERT_EQ(zb_update_seg(zb, "md5", 0, md5.data(), md5.size()), 0);
        ASSERT_EQ(zb_close(zb), 0);
    }
    v = tool({"/usr/bin/ewfverify", "-q", dir.file("w2.E01")});
    EXPECT_NE(v.status, 0);
    EXPECT_NE(v.out.find("ewfverify: FAILURE"), std::string::npos) << v.out;

    /* A byte of a plain chunk and a byte of a compressed one changed in the
     * file: found by their checksums. */
    const auto at = [&](const bytes &needle) {
        auto it = std::search(good.begin(), good.end(), needle.begin(), needle.end());
        EXPECT_NE(it, good.end());
        return static_cast<size_t>(it - good.begin());
    };
    // A hundred bytes of noise are enough to find chunk 0; adding 50 to the offset later hits byte
    // 150 of that chunk.
    const size_t plain_at = at(bytes(data.begin() + 100, data.begin() + 200));
    libdeflate_compressor *c = libdeflate_alloc_compressor(ewf_deflate_level(ewf_level::fast));
    bytes stream(32768);
    // The first 32768 bytes of the text are chunk 2. Coding them as the driver does gives the
    // bytes to look for in the file.
    stream.resize(libdeflate_zlib_compress(c, text.data(), 32768, stream.data(), stream.size()));
    libdeflate_free_compressor(c);
    const size_t stream_at = at(stream);
    // The middle of the stream is well away from the zlib header and the closing checksum, so the
    // coded data itself is damaged.
    for (size_t offset : {plain_at + 50, stream_at + stream.size() / 2}) {
        bytes bad = good;
        bad[offset] ^= 0x40;
        zt::write_file(e01, bad);
        v = tool({"/usr/bin/ewfverify", "-q", e01});
        EXPECT_NE(v.status, 0) << "byte " << offset;
        EXPECT_EQ(v.out.find("ewfverify: SUCCESS"), std::string::npos) << v.out;
    }

    /* A digest of zeros keeps a place and is not stored. */
    {
        zb_handle *zb = zb_open(dir.file("z.E01").c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_NE(zb, nullptr);
        const unsigned char zeros[20] = {};
        // The first 16 of the 20 zeros serve as the MD5 and all of them as the SHA-1. Both calls
        // succeed; the digests are left out of the file without an error.
        ASSERT_EQ(zb_update_seg(zb, "md5", 0, zeros, 16), 0);
        ASSERT_EQ(zb_update_seg(zb, "sha1", 0, zeros, 20), 0);
        ASSERT_EQ(zb_write(zb, data.data(), data.size()), static_cast<ptrdiff_t>(data.size()));
        ASSERT_EQ(zb_close(zb), 0);
    }
    // With -d sha1 the tool reports on the SHA-1 as well as the MD5, so both lines can be looked
    // for.
    v = tool({"/usr/bin/ewfverify", "-q", "-d", "sha1", dir.file("z.E01")});
    EXPECT_NE(v.out.find("MD5 hash stored in file:\t\tN/A\n"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("SHA1 hash stored in file:\t\tN/A\n"), std::string::npos) << v.out;
}

/* ---- settings and refusals ---- */

struct reported {
    std::string text;
    // Static, so that it can serve as a plain callback; the object comes back as the context.
    // Messages are appended as they arrive, and the object must live as long as the handle that
    // reports to it.
    static void take(void *context, const char *message)
    {
        static_cast<reported *>(context)->text += message;
    }
};

/* A new image with its messages caught. */
struct new_image {
    // Declared first because the name is built from it. The destructor's body closes the image
    // before the members go, so a message from that close still has a place to go and the
    // directory is still there.
    zt::TempDir dir;
    std::string name = dir.file("img.E01");
    reported messages;
    // A test that closes the image itself must set this to null, or the destructor closes it a
    // second time.
    zb_handle *zb = nullptr;
    new_image()
    {
        // The reporter can only be set on an open handle, so messages from the open itself are not
        // caught here; tests of those pass a reporter in the open options.
        zb = zb_open(name.c_str(), O_RDWR | O_CREAT, 0644);
        if (zb)
            zb_set_reporter_with_context(zb, reported::take, &messages);
    }
    ~new_image()
    {
        if (zb)
            zb_close(zb);
    }
    /* The messages with the image's name shown as "IMG". */
    std::string said() const
    {
        std::string t = messages.text;
        // The loop ends because "IMG" does not contain the name. With the directory gone from the
        // text, messages can be compared as constants.
        for (size_t at; (at = t.find(name)) != std::string::npos;)
            t.replace(at, name.size(), "IMG");
        return t;
    }
};

TEST(EwfSettings, RefusedWithAReason)
{
    const bytes sector(512, 0x5a);
    // One call on a new image, with the result, errno and complete message it must give. An empty
    // message means that nothing may be said; a result of 0 marks what is allowed beside what is
    // refused.
    struct refusal {
        const char *what;
        std::function<int(zb_handle *)> call;
        int result;
        int error;
        std::string message;
    };
    const auto seg = [](const char *name, const std::string &v) {
        // The value is copied into the callable, because the string passed in is gone by the time
        // the case runs.
        return [name, v](zb_handle *zb) { return zb_update_seg(zb, name, 0, v.data(), v.size()); };
    };
    // One sector is far less than a chunk, so these cases show that the first byte fixes the
    // settings, not the first full chunk. A failed write gives -99, which no case expects and so
    // cannot pass for the refusal. The sector is held by reference and must outlive the table.
    const auto after_a_sector = [&sector](std::function<int(zb_handle *)> f) {
        return [f, &sector](zb_handle *zb) {
            if (zb_write(zb, sector.data(), sector.size()) != 512)
                return -99;
            return f(zb);
        };
    };
    // The two chunk cases break one rule each: 24 sectors are within 16 to 32768 but no power of
    // two, while 8 sectors are a power of two but too few.
    const refusal cases[] = {
        {"unknown format", [](zb_handle *zb) { return zb_set_ewf_format(zb, "encase7"); }, -1,
         EINVAL,
         "IMG: no EWF format \"encase7\" is written (formats: encase2, encase3, encase4, "
         "encase5, encase6, ftk, linen5, linen6)\n"},
        {"null format", [](zb_handle *zb) { return zb_set_ewf_format(zb, nullptr); }, -1, EINVAL,
         "IMG: no EWF format \"\" is written (formats: encase2, encase3, encase4, encase5, "
         "encase6, ftk, linen5, linen6)\n"},
        {"chunk of 24 sectors", [](zb_handle *zb) { return zb_change_pagesize(zb, 24 * 512); },
         -1, EINVAL,
         "IMG: a chunk of 12288 bytes is not 16 to 32768 sectors of 512 bytes, a power of two\n"},
        {"chunk of 8 sectors", [](zb_handle *zb) { return zb_change_pagesize(zb, 4096); }, -1,
         EINVAL,
         "IMG: a chunk of 4096 bytes is not 16 to 32768 sectors of 512 bytes, a power of two\n"},
        {"sector of 520 bytes", [](zb_handle *zb) { return zb_change_sectorsize(zb, 520); }, -1,
         EINVAL,
         "IMG: a sector of 520 bytes is not possible here (a power of two from 512 to 65536, "
         "16 to 32768 of them a chunk)\n"},
        {"MD5 of 15 bytes", seg("md5", std::string(15, 'x')), -1, EINVAL,
         "IMG: md5: 15 bytes, not 16\n"},
        {"SHA-1 of 32 bytes", seg("sha1", std::string(32, 'x')), -1, EINVAL,
         "IMG: sha1: 32 bytes, not 20\n"},
        {"GUID of 8 bytes", seg("image_gid", std::string(8, 'g')), -1, EINVAL,
         "IMG: image_gid: 8 bytes, not 16\n"},
        {"map out of order", seg("bad_sector_map", "10 5\n3 1\n"), -1, EINVAL,
         "IMG: bad_sector_map: not in its stored form\n"},
        {"map without its line end", seg("bad_sector_map", "10 5"), -1, EINVAL,
         "IMG: bad_sector_map: not in its stored form\n"},
        {"no date", seg("acquisition_date", "yesterday"), -1, EINVAL,
         "IMG: acquisition_date: not a date of the form YYYY-MM-DD HH:MM:SS\n"},
        {"30 February", seg("acquisition_date", "2024-02-30 10:00:00\n"), -1, EINVAL,
         "IMG: acquisition_date: not a date of the form YYYY-MM-DD HH:MM:SS\n"},
        {"not UTF-8", seg("case_num", "case \xff"), -1, EINVAL,
         "IMG: case_num: not UTF-8 text; EWF header values are text\n"},
        {"a surrogate", seg("acquisition_notes", "\xed\xa0\x80"), -1, EINVAL,
         "IMG: acquisition_notes: not UTF-8 text; EWF header values are text\n"},
        {"a value over 1 MiB", seg("acquisition_notes", std::string((1u << 20) + 1, 'n')), -1,
         EINVAL,
         "IMG: acquisition_notes: a value of 1048577 bytes is too long for an EWF header\n"},
        {"SHA-256", seg("sha256", std::string(32, 'x')), -1, ZB_ERROR_UNSUPPORTED, ""},
        {"device sectors", seg("devicesectors", std::string(8, 0)), -1, ZB_ERROR_UNSUPPORTED,
         ""},
        {"a certificate", seg("cert-sha256", "PEM"), -1, ZB_ERROR_UNSUPPORTED,
         "IMG: EWF images cannot be encrypted or signed (cert-sha256)\n"},
        {"a key", seg("zebkey_aes256", std::string(52, 'k')), -1, ZB_ERROR_UNSUPPORTED,
         "IMG: EWF images cannot be encrypted or signed (zebkey_aes256)\n"},
        {"a signature", seg("case_num/sha256", std::string(256, 's')), -1,
         ZB_ERROR_UNSUPPORTED, "IMG: EWF images cannot be encrypted or signed (case_num/sha256)\n"},
        {"LZMA",
         [&sector](zb_handle *zb) {
             zb_set_compression(zb, ZB_COMPRESSION_LZMA, 6);
             return static_cast<int>(zb_write(zb, sector.data(), sector.size()));
         },
         -1, EINVAL, "IMG: EWF images hold deflate (zlib) compressed or plain chunks only\n"},
        {"segment files over 2 GiB for EnCase 5",
         [&sector](zb_handle *zb) {
             // Neither setting is wrong by itself; 3 GiB is 3221225472 bytes, over the 2147483647
             // of this format. What is tested is that the first write fails, so the results of the
             // two calls before it are not looked at.
             zb_set_ewf_format(zb, "encase5");
             zb_set_max_file_size(zb, int64_t{3} << 30);
             return static_cast<int>(zb_write(zb, sector.data(), sector.size()));
         },
         -1, EINVAL, "IMG: segment files of the format encase5 hold at most 2147483647 bytes\n"},
        {"case number after the first byte", after_a_sector(seg("case_num", "later")), -1, EBUSY,
         "IMG: case_num cannot change once bytes are written: libewf writes the header with "
         "the first chunk\n"},
        {"the same case number after the first byte",
         [&sector](zb_handle *zb) {
             // Giving the value that is already there changes nothing in the header, so it is no
             // error even after a write.
             zb_update_seg(zb, "case_num", 0, "C1", 2);
             zb_write(zb, sector.data(), sector.size());
             return zb_update_seg(zb, "case_num", 0, "C1", 2);
         },
         0, 0, ""},
        {"case number removed after the first byte",
         [&sector](zb_handle *zb) {
             // Removing a value would change the header as much as replacing it, so it is refused
             // in the same way.
             zb_update_seg(zb, "case_num", 0, "C1", 2);
             zb_write(zb, sector.data(), sector.size());
             return zb_del_seg(zb, "case_num");
         },
         -1, EBUSY, "IMG: case_num cannot change once bytes are written\n"},
        {"GUID after the first byte", after_a_sector(seg("image_gid", std::string(16, 'g'))), -1,
         EBUSY,
         "IMG: image_gid cannot change once bytes are written: libewf writes the header with "
         "the first chunk\n"},
        {"format after the first byte",
         after_a_sector([](zb_handle *zb) { return zb_set_ewf_format(zb, "encase5"); }), -1,
         EBUSY, "IMG: the format cannot change once bytes are written\n"},
        {"sector size after the first byte",
         after_a_sector([](zb_handle *zb) { return zb_change_sectorsize(zb, 4096); }), -1,
         EINVAL, ""},
        {"writing again from the start",
         after_a_sector([&sector](zb_handle *zb) {
             zb_seek(zb, 0, SEEK_SET);
             return static_cast<int>(zb_write(zb, sector.data(), sector.size()));
         }),
         -1, EINVAL,
         "IMG: byte 0 is written already: an EWF image is written from its start to its end\n"},
        {"reading what is being written",
         after_a_sector([](zb_handle *zb) {
             unsigned char b[16];
             zb_seek(zb, 0, SEEK_SET);
             return static_cast<int>(zb_read(zb, b, sizeof b));
         }),
         -1, ZB_ERROR_UNSUPPORTED, ""},
        {"digests and the map after the first byte",
         after_a_sector([](zb_handle *zb) {
             const zb_sector_run run{0, 1};
             // A single | runs all three calls, where || would stop at the first failure. The
             // result is 0 only if each call returned 0.
             return zb_update_seg(zb, "md5", 0, std::string(16, 'm').data(), 16) |
                    zb_update_seg(zb, "sha1", 0, std::string(20, 's').data(), 20) |
                    zb_store_bad_sector_map(zb, &run, 1);
         }),
         0, 0, ""},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh image for each case, as a setting or a written sector would carry over into the
        // next one.
        new_image img;
        ASSERT_NE(img.zb, nullptr);
        // Cleared first, so that a value left by an earlier call cannot pass for the expected one.
        // It is compared only after a failure, since a successful call may leave anything in it.
        errno = 0;
        EXPECT_EQ(c.call(img.zb), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error);
        }
        // Taken while the image is still open, so what the destructor's close may say is not part
        // of it.
        EXPECT_EQ(img.said(), c.message);
    }
}

TEST(EwfSettings, NamesThatCannotBecomeANewImage)
{
    zt::TempDir dir;
    // The driver is given outright in the options, so that a name such as img.raw reaches it and
    // is refused by it.
    const zb_vnode *ewf = zb_driver_named("LIBEWF");
    ASSERT_NE(ewf, nullptr);
    struct named {
        const char *what;
        std::vector<std::string> present; /* files made first */
        std::string name;
        int flags;
        int error;
        const char *message; /* after the name and ": " */
    };
    // A % in a message is replaced by the path of the image up to its extension, so "%E02" becomes
    // the full path of img.E02. The directory differs in each run, so it cannot be written here.
    const named cases[] = {
        {"not NAME.E01", {}, "img.raw", O_RDWR | O_CREAT, EINVAL,
         "a new EWF image is named by its first file, NAME.E01"},
        {"lower case", {}, "img.e01", O_RDWR | O_CREAT, EINVAL,
         "a new EWF image is named by its first file, NAME.E01"},
        {"an older image's second file", {"img.E02"}, "img.E01", O_RDWR | O_CREAT, EEXIST,
         "%E02 exists and would be read as part of the new image; remove the files of the "
         "old one first"},
        {"an older image's lettered file", {"img.EAA"}, "img.E01", O_RDWR | O_CREAT | O_TRUNC,
         EEXIST,
         "%EAA exists and would be read as part of the new image; remove the files of the old "
         "one first"},
        {"exclusive, and there", {"img.E01"}, "img.E01", O_RDWR | O_CREAT | O_EXCL, EEXIST, ""},
    };
    for (const named &c : cases) {
        SCOPED_TRACE(c.what);
        zt::TempDir d;
        for (const std::string &f : c.present)
            zt::write_file(d.file(f), std::string("old"));
        reported messages;
        zb_open_options o = ZB_OPEN_OPTIONS_INIT;
        o.driver = ewf;
        o.reporter = reported::take;
        o.reporter_context = &messages;
        errno = 0;
        EXPECT_EQ(zb_open_with_options(d.file(c.name).c_str(), c.flags, 0644, &o), nullptr);
        EXPECT_EQ(errno, c.error);
        std::string want = c.message;
        // An empty message stays empty, without the prefix: the exclusive case is refused through
        // errno alone.
        if (!want.empty()) {
            const size_t pct = want.find('%');
            if (pct != std::string::npos)
                want.replace(pct, 1, d.file("img."));
            want = "ewf_open: " + d.file(c.name) + ": " + want + "\n";
        }
        EXPECT_EQ(messages.text, want);
        // Fails only when img.E01 exists in a case that began with no files: a refused name must
        // leave nothing behind.
        EXPECT_NE(access(d.file("img.E01").c_str(), F_OK) == 0 && c.present.empty(), true)
            << "nothing is created";
    }

    /* An image there is opened as it is: O_CREAT without O_TRUNC does not
     * overwrite it, and it takes no bytes. */
    ASSERT_TRUE(write_e01(dir.file("old.E01"), mixed(65536), {}).ok);
    const bytes before = zt::read_file(dir.file("old.E01"));
    zb_handle *zb = zb_open(dir.file("old.E01").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(zb, nullptr);
    // The full size shows that the old image was opened and not replaced by an empty new one.
    EXPECT_EQ(zb_get_imagesize(zb), 65536);
    EXPECT_LT(zb_write(zb, "x", 1), 0);
    zb_close(zb);
    // Compared after the close, because closing could write to the file as well.
    EXPECT_TRUE(zt::read_file(dir.file("old.E01")) == before);
}

/* EWF images can be neither encrypted nor signed: a passphrase, from the
 * options or the environment, refuses the new image at once; key and
 * signing calls on it fail and say why. */
TEST(EwfSettings, NoEncryptionAndNoSignatures)
{
    zt::TempDir dir;
    const std::string name = dir.file("img.E01");
    // The same text is expected for both sources of a passphrase.
    const std::string message = "ewf_open: " + name +
                                ": EWF images cannot be encrypted; no passphrase can be used for "
                                "a new one\n";
    {
        reported messages;
        zb_open_options o = ZB_OPEN_OPTIONS_INIT;
        o.passphrase = "secret";
        o.passphrase_length = 6;
        o.reporter = reported::take;
        o.reporter_context = &messages;
        errno = 0;
        EXPECT_EQ(zb_open_with_options(name.c_str(), O_RDWR | O_CREAT, 0644, &o), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(messages.text, message);
        EXPECT_NE(access(name.c_str(), F_OK), 0) << "nothing is created";
    }
    {
        // Set for this block only. Left in place, it would make the open of the new image further
        // down fail.
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", "from the environment");
        // zb_open takes no reporter, so the message goes to stderr and is caught there.
        zt::stderr_capture cap;
        EXPECT_EQ(zb_open(name.c_str(), O_RDWR | O_CREAT, 0644), nullptr);
        EXPECT_EQ(cap.text(), message);
    }

    // Opened without a passphrase, to show that the later calls are refused on a handle that is
    // otherwise in order.
    new_image img;
    ASSERT_NE(img.zb, nullptr);
    EXPECT_NE(zb_create_passphrase_key(img.zb, "secret"), 0);
    zt::pem_identity id = zt::make_identity(img.dir.path(), "signer");
    EXPECT_NE(zb_load_signing_identity(img.zb, id.key_file.c_str(), id.cert_file.c_str()), 0);
    // Searched for, not compared as a whole, because the messages of several calls gather in one
    // text. The name in brackets is the segment that the call needed to store.
    EXPECT_NE(img.said().find("IMG: EWF images cannot be encrypted or signed (zebkey_aes256)\n"),
              std::string::npos)
        << img.said();
    EXPECT_NE(img.said().find("IMG: EWF images cannot be encrypted or signed (cert-sha256)\n"),
              std::string::npos)
        << img.said();
    const char *certs[] = {id.cert_file.c_str()};
    EXPECT_NE(zb_wrap_new_key_for_certificates(img.zb, certs, 1), 0);
    EXPECT_NE(img.said().find("IMG: EWF images cannot be encrypted or signed (zebkey_evp0)\n"),
              std::string::npos)
        << img.said();
    EXPECT_EQ(zb_sign_unsigned_segments(img.zb), -1) << "no identity was taken";

    /* The image written after all this holds its bytes as given, plainly. */
    const bytes data = mixed(65536);
    ASSERT_EQ(zb_update_seg(img.zb, "case_num", 0, "PLAIN", 5), 0);
    ASSERT_EQ(zb_write(img.zb, data.data(), data.size()), 65536);
    EXPECT_EQ(zb_close(img.zb), 0);
    // Closed already, so the destructor must not do it again.
    img.zb = nullptr;
    EXPECT_TRUE(zt::ewfexport_bytes(img.dir, img.name) == data);
    EXPECT_TRUE(zt::has_line(zt::ewfinfo_lines(img.name), "\tCase number:\t\tPLAIN"));
}


/* ---- the record, read back ---- */

const zb_ewf_value *value_of(const zb_ewf_record *r, const std::string &identifier)
{
    // Gives null for an identifier that is not listed. The record leaves out absent values, so a
    // null is an answer here and not only a failure.
    for (size_t i = 0; i < r->value_count; i++)
        if (identifier == r->values[i].identifier)
            return &r->values[i];
    return nullptr;
}

// Frees the record on each way out of a test, including an ASSERT that returns early. A record
// that was never filled is null, which zb_free_ewf_record accepts.
struct record_ptr {
    zb_ewf_record *r = nullptr;
    ~record_ptr() { zb_free_ewf_record(r); }
};

TEST(EwfRecord, OfAnImageTheLibraryWrote)
{
    zt::TempDir dir;
    const bytes data = mixed((2u << 20) + 1024);
    // All 16 bytes differ, so a GUID that came back in another byte order would be noticed.
    const unsigned char gid[16] = {0xa0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xff};
    settings s;
    s.chunk = 16384;
    // The image has 2098176 / 512 = 4098 sectors, so the second run, 4000 to 4015, ends inside it
    // and both come back uncut.
    const std::vector<zb_sector_run> bad = {{3, 2}, {4000, 16}};
    // The GUID is given through the last argument because it cannot be set once bytes are written.
    ASSERT_TRUE(write_e01(dir.file("img.E01"), data, s, bad, 100000, [&](zb_handle *zb) {
                    zb_update_seg(zb, "image_gid", 0, gid, sizeof gid);
                }).ok);
    zt::handle_ptr zb = zt::open_image(dir.file("img.E01"));
    ASSERT_TRUE(zb);
    // Taken before the record is asked for, so that the comparison at the end shows whether
    // reading it changed what the segments answer.
    const std::vector<std::string> names_before = zt::segment_names(zb.get(), true);
    const bytes case_before = zt::segment(zb.get(), "case_num");

    record_ptr rec;
    ASSERT_EQ(zb_get_ewf_record(zb.get(), &rec.r), 0);
    const zb_ewf_record *r = rec.r;
    for (const auto &[segment, given] : kHeader) {
        SCOPED_TRACE(segment);
        const zb_ewf_value *v = nullptr;
        for (size_t i = 0; i < r->value_count; i++)
            if (r->values[i].segment && segment == r->values[i].segment)
                v = &r->values[i];
        ASSERT_NE(v, nullptr);
        ASSERT_NE(v->segment_value, nullptr);
        // The value in its segment form must be the one given, so it could be stored in another
        // image unchanged.
        EXPECT_EQ(std::string(v->segment_value), given);
    }
    // This is the EWF form of the date, with a T between day and time; the segment form compared
    // above has a blank there.
    EXPECT_STREQ(value_of(r, "acquiry_date")->value, "2024-02-29T13:14:15");
    EXPECT_STREQ(value_of(r, "examiner_name")->value, "J\xc3\xb6rg Examiner");
    // A value without a segment of its own, so both segment fields are null. It depends on when
    // the test runs, and only the length is checked: YYYY-MM-DDTHH:MM:SS is 19 characters.
    const zb_ewf_value *system = value_of(r, "system_date");
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->segment, nullptr);
    EXPECT_EQ(system->segment_value, nullptr);
    EXPECT_EQ(strlen(system->value), 19u) << system->value;
    EXPECT_EQ(value_of(r, "password"), nullptr) << "absent values are not listed";

    EXPECT_EQ(r->has_md5, 1);
    EXPECT_TRUE(bytes(r->md5, r->md5 + 16) == digest(data, EVP_md5()));
    EXPECT_EQ(r->has_sha1, 1);
    EXPECT_TRUE(bytes(r->sha1, r->sha1 + 20) == digest(data, EVP_sha1()));
    ASSERT_EQ(r->error_count, 2u);
    EXPECT_EQ(r->errors[0].first, 3u);
    EXPECT_EQ(r->errors[0].count, 2u);
    EXPECT_EQ(r->errors[1].first, 4000u);
    EXPECT_EQ(r->errors[1].count, 16u);
    EXPECT_EQ(r->has_guid, 1);
    EXPECT_EQ(memcmp(r->guid, gid, 16), 0);
    EXPECT_STREQ(r->format, "encase6");
    EXPECT_EQ(r->format_code, LIBEWF_FORMAT_ENCASE6);
    EXPECT_EQ(r->media_size, data.size());
    EXPECT_EQ(r->bytes_per_sector, 512u);
    EXPECT_EQ(r->chunk_size, 16384u);
    // The default level of -1 was given; what the image states is 1, the fast level.
    EXPECT_EQ(r->compression_level, 1);

    /* What the segments answer is as before. */
    EXPECT_EQ(zt::segment_names(zb.get(), true), names_before);
    EXPECT_TRUE(zt::segment(zb.get(), "case_num") == case_before);
    EXPECT_TRUE(zt::segment(zb.get(), "case_num") == zt::text("CASE-2024-117"));
    // The image holds an MD5 and an examiner, as the record has just shown, but they are not
    // offered as segments; only the record gives them.
    EXPECT_TRUE(zt::segment(zb.get(), "md5").empty());
    EXPECT_TRUE(zt::segment(zb.get(), "acquisition_tecnician").empty());
}

TEST(EwfRecord, OfAnImageTheToolsAcquired)
{
    zt::TempDir dir;
    const bytes data = mixed(1u << 20);
    zt::write_file(dir.file("src.raw"), data);
    // The shell is needed for the redirection of the input. With exec the tool takes the shell's
    // place, so the status is its own.
    zt::run_result a =
        zt::run({"/bin/sh", "-c",
                 "exec ewfacquirestream -q -d sha1 -C 'C 9' -D 'the disk' -e 'Ann' -E 'E-1' "
                 "-N 'a note' -t '" +
                     dir.file("acq") + "' < '" + dir.file("src.raw") + "'"});
    ASSERT_EQ(a.status, 0) << a.err;
    zt::handle_ptr zb = zt::open_image(dir.file("acq.E01"));
    ASSERT_TRUE(zb);
    record_ptr rec;
    ASSERT_EQ(zb_get_ewf_record(zb.get(), &rec.r), 0);
    const zb_ewf_record *r = rec.r;
    // From the EWF identifier to the segment's name and the value. For plain text the two forms of
    // the value are equal, so one string serves for both checks.
    const std::map<std::string, std::pair<const char *, const char *>> want = {
        {"case_number", {"case_num", "C 9"}},
        {"description", {"description", "the disk"}},
        {"examiner_name", {"acquisition_tecnician", "Ann"}},
        {"evidence_number", {"evidence_number", "E-1"}},
        {"notes", {"acquisition_notes", "a note"}},
    };
    for (const auto &[id, w] : want) {
        SCOPED_TRACE(id);
        const zb_ewf_value *v = value_of(r, id);
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v->segment, w.first);
        EXPECT_STREQ(v->value, w.second);
        EXPECT_STREQ(v->segment_value, w.second);
    }
    const zb_ewf_value *date = value_of(r, "acquiry_date");
    ASSERT_NE(date, nullptr);
    ASSERT_NE(date->segment_value, nullptr);
    // YYYY-MM-DD HH:MM:SS is 19 characters, and the line end that belongs to the segment form
    // makes 20.
    EXPECT_EQ(strlen(date->segment_value), 20u);
    EXPECT_EQ(date->segment_value[19], '\n');
    EXPECT_EQ(r->has_md5, 1);
    EXPECT_TRUE(bytes(r->md5, r->md5 + 16) == digest(data, EVP_md5()));
    EXPECT_EQ(r->has_sha1, 1);
    EXPECT_TRUE(bytes(r->sha1, r->sha1 + 20) == digest(data, EVP_sha1()));
    EXPECT_EQ(r->error_count, 0u);
    // No errors means a null pointer as well as a count of 0, not an empty array.
    EXPECT_EQ(r->errors, nullptr);
    EXPECT_EQ(r->has_guid, 0) << "ewfacquirestream writes a GUID of zeros";
}

TEST(EwfRecord, OnlyOfEwfImagesOpenedForReading)
{
    zt::TempDir dir;
    zt::write_file(dir.file("x.raw"), bytes(4096, 1));
    zt::handle_ptr raw = zt::open_image(dir.file("x.raw"));
    ASSERT_TRUE(raw);
    // Starts as some address that is not null and is never followed, so that the check below shows
    // the call itself sets the result to null when it fails.
    zb_ewf_record *r = reinterpret_cast<zb_ewf_record *>(&dir);
    errno = 0;
    EXPECT_EQ(zb_get_ewf_record(raw.get(), &r), -1);
    EXPECT_EQ(errno, ZB_ERROR_UNSUPPORTED);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(zb_set_ewf_format(raw.get(), "encase6"), -1);
    EXPECT_EQ(errno, ZB_ERROR_UNSUPPORTED);

    new_image img;
    ASSERT_NE(img.zb, nullptr);
    // An EWF image, but one being written: a record can be had only from an image opened for
    // reading.
    EXPECT_EQ(zb_get_ewf_record(img.zb, &r), -1);
    EXPECT_EQ(errno, ZB_ERROR_UNSUPPORTED);
    EXPECT_EQ(zb_get_ewf_record(nullptr, &r), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(zb_get_ewf_record(img.zb, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(zb_set_ewf_format(nullptr, "encase6"), -1);
    EXPECT_EQ(errno, EINVAL);
    // Must do nothing; record_ptr relies on it when no record was obtained.
    zb_free_ewf_record(nullptr);

    /* Which segments a new image takes. */
    for (const char *n : {"case_num", "evidence_number", "description", "acquisition_tecnician",
                          "acquisition_notes", "acquisition_date", "acquisition_os", "creator",
                          "device_model", "device_sn", "md5", "sha1", "image_gid",
                          "bad_sector_map", "badsectors", "imagesize", "pagesize", "sectorsize"})
        EXPECT_EQ(zb_ewf_takes_segment(n), 1) << n;
    // The lookup is by whole names: the signature of a segment that is taken, case_num/sha256, is
    // not taken itself, nor is an empty name.
    for (const char *n : {"sha256", "badflag", "devicesectors", "acquisition_commandline",
                          "batch_name", "cert-sha256", "page0", "", "case_num/sha256"})
        EXPECT_EQ(zb_ewf_takes_segment(n), 0) << n;
    EXPECT_EQ(zb_ewf_takes_segment(nullptr), 0);
    std::vector<std::string> formats;
    // The list ends with a null pointer. Its order is checked too, and is the one that the refusal
    // of an unknown format prints.
    for (const char *const *f = zb_ewf_formats(); *f; f++)
        formats.push_back(*f);
    EXPECT_EQ(formats, (std::vector<std::string>{"encase2", "encase3", "encase4", "encase5",
                                                 "encase6", "ftk", "linen5", "linen6"}));
}

/* What a new image answers while it is written: what it was given. */
TEST(EwfRecord, ANewImageAnswersWhatItWasGiven)
{
    new_image img;
    ASSERT_NE(img.zb, nullptr);
    zb_handle *zb = img.zb;
    EXPECT_EQ(zb_page_size(zb), 32768u);
    ASSERT_EQ(zb_change_sectorsize(zb, 4096), 0);
    // The number of sectors in a chunk is kept when their size changes: 32768 / 512 = 64, and 64 *
    // 4096 = 262144.
    EXPECT_EQ(zb_page_size(zb), 262144u) << "64 sectors a chunk";
    ASSERT_EQ(zb_update_seg(zb, "case_num", 0, "C1", 2), 0);
    const zb_sector_run run = {7, 3};
    ASSERT_EQ(zb_store_bad_sector_map(zb, &run, 1), 0);
    uint32_t arg = 0;
    // With null for the data and its length, only the segment's number is asked for, which is
    // where the chunk size is.
    EXPECT_EQ(zb_get_seg(zb, "pagesize", &arg, nullptr, nullptr), 0);
    EXPECT_EQ(arg, 262144u);
    EXPECT_TRUE(zt::segment(zb, "case_num") == zt::text("C1"));
    // The run in its stored form, first sector and count, with a line end after each run.
    EXPECT_TRUE(zt::segment(zb, "bad_sector_map") == zt::text("7 3\n"));
    // Set to a value that is not expected, so that a call which returned 0 without filling it in
    // would be noticed.
    uint64_t q = 99;
    EXPECT_EQ(zb_get_quad(zb, "badsectors", &q), 0);
    // Counts sectors and not runs: the single run of 3 gives 3.
    EXPECT_EQ(q, 3u);
    EXPECT_EQ(zb_get_quad(zb, "imagesize", &q), 0);
    EXPECT_EQ(q, 0u);
    // No image_gid yet: without one given, it is made only at the first byte, as the last check of
    // this test shows.
    EXPECT_EQ(zt::segment_names(zb, true),
              (std::vector<std::string>{"pagesize", "sectorsize", "imagesize", "bad_sector_map",
                                        "badsectors", "case_num"}));
    // Storing no runs removes the map; the segment is then absent rather than empty.
    ASSERT_EQ(zb_store_bad_sector_map(zb, nullptr, 0), 0);
    EXPECT_NE(zb_get_seg(zb, "bad_sector_map", nullptr, nullptr, nullptr), 0);
    bytes sectors(8192, 7);
    ASSERT_EQ(zb_write(zb, sectors.data(), sectors.size()), 8192);
    EXPECT_EQ(zb_get_quad(zb, "imagesize", &q), 0);
    EXPECT_EQ(q, 8192u);
    EXPECT_EQ(zb_get_imagesize(zb), 8192);
    EXPECT_EQ(zt::segment(zb, "image_gid").size(), 16u) << "made at the first byte";
}

/* ---- what the close does with odd ends ---- */

TEST(EwfClose, GapsShortSectorsAndEmptyImages)
{
    zt::TempDir dir;
    /* A write past the end fills the gap with zeros; a last sector written
     * in part is filled up, and said so. */
    const std::string gap = dir.file("gap.E01");
    {
        new_image img;
        ASSERT_NE(img.zb, nullptr);
        ASSERT_EQ(zb_write(img.zb, "abc", 3), 3);
        zb_seek(img.zb, 100000, SEEK_SET);
        ASSERT_EQ(zb_write(img.zb, "xyz", 3), 3);
        EXPECT_EQ(zb_close(img.zb), 0);
        img.zb = nullptr;
        // 100003 bytes are 195 sectors of 512 (99840) and 163 bytes more; 512 - 163 = 349 zeros
        // complete the last sector and give 100352 in all.
        EXPECT_EQ(img.said(), "IMG: 100003 bytes are no whole number of 512-byte sectors: the "
                              "last sector is filled up with 349 zero bytes\n");
        bytes want(100352, 0);
        memcpy(want.data(), "abc", 3);
        memcpy(want.data() + 100000, "xyz", 3);
        EXPECT_TRUE(zt::ewfexport_bytes(dir, img.name) == want);
    }
    /* An image closed without bytes is a valid empty one. */
    {
        new_image img;
        ASSERT_NE(img.zb, nullptr);
        ASSERT_EQ(zb_update_seg(img.zb, "case_num", 0, "EMPTY", 5), 0);
        EXPECT_EQ(zb_close(img.zb), 0);
        img.zb = nullptr;
        // No bytes are a whole number of sectors, so nothing is filled up and nothing is said.
        EXPECT_EQ(img.said(), "");
        zt::run_result v = tool({"/usr/bin/ewfverify", "-q", img.name});
        EXPECT_NE(v.out.find("ewfverify: SUCCESS"), std::string::npos) << v.out;
        EXPECT_TRUE(zt::has_line(zt::ewfinfo_lines(img.name), "\tCase number:\t\tEMPTY"));
        zt::handle_ptr zb = zt::open_image(img.name);
        ASSERT_TRUE(zb);
        EXPECT_EQ(zb_get_imagesize(zb.get()), 0);
    }
    /* Runs past the end are cut at it; line ends inside a value become
     * blanks; defaults fill the operating system and software. */
    {
        new_image img;
        ASSERT_NE(img.zb, nullptr);
        const std::string notes = "first line\nsecond\tcolumn\n";
        ASSERT_EQ(zb_update_seg(img.zb, "acquisition_notes", 0, notes.data(), notes.size()), 0);
        // The 2048 bytes written are sectors 0 to 3. The first run, 2 to 6, is cut to 2 and 3; the
        // second lies wholly past the end and disappears, so ewfinfo counts one run.
        const zb_sector_run runs[] = {{2, 5}, {1000, 4}};
        // Accepted as it is: the size of the image is not known before the close, so the runs can
        // only be cut then.
        ASSERT_EQ(zb_store_bad_sector_map(img.zb, runs, 2), 0);
        const bytes four(2048, 1);
        ASSERT_EQ(zb_write(img.zb, four.data(), four.size()), 2048);
        EXPECT_EQ(zb_close(img.zb), 0);
        img.zb = nullptr;
        EXPECT_EQ(img.said(),
                  "IMG: acquisition_notes: line ends, tabs and control characters are written as "
                  "blanks\n"
                  "IMG: bad-sector runs past the 4 sectors of the image are cut at its end\n");
        const std::vector<std::string> info = zt::ewfinfo_lines(img.name);
        EXPECT_TRUE(zt::has_line(info, "\tNotes:\t\t\tfirst line second column"));
        EXPECT_TRUE(zt::has_line(info, "\tat sector(s): 2 - 3 number: 2"));
        EXPECT_TRUE(zt::has_line(info, "\ttotal number: 1"));
        EXPECT_TRUE(zt::has_line(info, "\tSoftware version used:\tzeblib " ZEBLIB_VERSION));
        EXPECT_TRUE(std::any_of(info.begin(), info.end(), [](const std::string &l) {
            // The label with its two tabs is 24 characters, so a length over 25 means that at
            // least two characters of a name follow. The name itself depends on the machine.
            return l.rfind("\tOperating system used:\t", 0) == 0 && l.size() > 25;
        }));
    }
}

/* A segment file that cannot grow (the file size limit of the process, as
 * a full disk would stop it): a later write fails and says so, every call
 * after it fails too, and the close does not claim success. */
TEST(EwfClose, AFileThatCannotGrowFailsTheImage)
{
    zt::TempDir dir;
    const std::string name = dir.file("img.E01");
    // Noise does not shrink, so the file really has to grow towards 16 MiB and meets the limit of
    // 256 KiB early on.
    const bytes data = zt::pattern(16u << 20, 8); /* more than the batches hold */
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The limit and the ignored signal apply to a whole process, so they are set in a child and
    // the other tests are not affected.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        // By default this signal ends the process at the limit; ignored, it lets the write fail
        // with EFBIG, which the library can then report.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {256 * 1024, 256 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string out;
        zb_handle *zb = zb_open(name.c_str(), O_RDWR | O_CREAT, 0644);
        reported messages;
        // The outcome for the parent: 1 is the one wanted, a write failed and so did all that
        // followed; 2 means only the close failed, 9 that a write after the failure did not return
        // -1, 3 that the close claimed success, and 0 that the image was not opened.
        int failed_at = 0, error = 0;
        if (zb) {
            zb_set_reporter_with_context(zb, reported::take, &messages);
            zb_set_threads(zb, 2);
            for (size_t at = 0; at < data.size() && !failed_at; at += 65536)
                if (zb_write(zb, data.data() + at, 65536) != 65536) {
                    failed_at = 1;
                    // Kept at once, before the next write and the close can change errno.
                    error = errno;
                }
            /* Once failed, every later write fails too. */
            if (failed_at && zb_write(zb, data.data(), 512) != -1)
                failed_at = 9;
            if (zb_close(zb) != 0) {
                if (!failed_at) {
                    failed_at = 2;
                    error = errno;
                }
            } else {
                failed_at = 3;
            }
        }
        out = std::to_string(failed_at) + " " + std::to_string(error) + "\n" + messages.text;
        if (write(pipefd[1], out.data(), out.size()) < 0)
            _exit(2);
        // _exit runs no destructors or exit handlers, so the child neither removes the directory
        // that the parent still uses nor finishes the test run a second time.
        _exit(0);
    }
    // With its own copy of the writing end open, the parent would never see the end of the data
    // and the loop below would not finish.
    close(pipefd[1]);
    std::string got;
    char buf[4096];
    // Read to the end before waiting for the child: a child blocked on a full pipe would never
    // exit.
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The first line holds the outcome and the error number; the messages follow it.
    const std::string first = got.substr(0, got.find('\n'));
    /* libewf does not always keep the system's error (a write cut short
     * has none): then it is EIO. */
    EXPECT_TRUE(first == "1 " + std::to_string(EFBIG) || first == "1 " + std::to_string(EIO))
        << got;
    EXPECT_NE(got.find(name + ": a chunk cannot be written: "), std::string::npos) << got;
}

/* ---- the diskprint ---- */

/* The header values, digests and errors are read through the record only:
 * the diskprint of an image that holds all of them names the segments it
 * always named, and only those. */
TEST(EwfDiskprint, UnchangedByTheRecord)
{
    zt::TempDir dir;
    const bytes data = mixed(1u << 20);
    // The remaining 14 bytes are zeros, so the diskprint must show abcd followed by 28 zeros.
    const unsigned char gid[16] = {0xab, 0xcd};
    ASSERT_TRUE(write_e01(dir.file("img.E01"), data, {}, {{5, 5}}, 100000, [&](zb_handle *zb) {
                    zb_update_seg(zb, "image_gid", 0, gid, sizeof gid);
                }).ok);
    zt::run_result r = zt::run({DIVOVARAZUZ_PATH, dir.file("img.E01")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string frame;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        // The line is taken with its line end, so the lines kept join up to the exact text of the
        // output.
        const std::string line = r.out.substr(at, nl - at + 1);
        /* The hashes, and the version of the tool, are checked elsewhere. */
        if (line.find("<hash ") == std::string::npos && line.rfind("<!--", 0) != 0)
            frame += line;
        at = nl + 1;
    }
    // The image also holds an examiner, digests and a bad-sector run, and none of them may appear
    // here. The layout counts as well: case_num and acquisition_notes have no line end after them,
    // so the next element follows on the same line.
    EXPECT_EQ(frame, "<?xml version='1.0' encoding='UTF-8'?>\n"
                     "<diskprints>\n"
                     "<diskprint image_filename='" +
                         dir.file("img.E01") +
                         "'>\n"
                         "  <imagesize>1048576</imagesize>\n"
                         "  <sectorsize>512</sectorsize>\n"
                         "  <case_num>CASE-2024-117</case_num>"
                         "  <image_gid coding='base16'>abcd0000000000000000000000000000"
                         "</image_gid>\n"
                         "  <acquisition_notes>seized at the front desk</acquisition_notes>"
                         "  <hashes>\n"
                         "  </hashes>\n"
                         "</diskprint>\n"
                         "</diskprints>\n");
}

} // namespace
