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
#include "support/support.h"
#include "vnode_ewf.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <libewf.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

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
    bytes d = zt::pattern(size, seed);
    for (size_t at = 0; at < size; at += 65536) {
        const size_t n = std::min<size_t>(65536, size - at);
        switch ((at / 65536) % 3) {
        case 0: break; /* noise */
        case 1:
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
    int level = -1;
    uint32_t chunk = 0;  /* 0: the default */
    uint32_t sector = 0; /* 0: the default */
    int64_t max_file = 0;
    int threads = 1;
};

/* The header values the tests give, as segments, with what ewfinfo shows
 * for them. */
const std::vector<std::pair<std::string, std::string>> kHeader = {
    {"case_num", "CASE-2024-117"},
    {"evidence_number", "EV 7/3"},
    {"description", "laptop disk, left bay"},
    {"acquisition_tecnician", "J\xc3\xb6rg Examiner"},
    {"acquisition_notes", "seized at the front desk"},
    {"acquisition_date", "2024-02-29 13:14:15\n"},
    {"acquisition_os", "Linux 6.1"},
    {"creator", "dedovu 3.3.6"},
    {"device_model", "WDC WD10EZEX"},
    {"device_sn", "WD-WCC6Y0123456"},
};

/* Opens name for creating, applies the settings, stores the header values,
 * the bytes in pieces of `piece` bytes, then the digests and the map. */
struct made {
    bool ok = false;
    std::string why;
};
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
    const auto failed = [&](const std::string &what) {
        m.why = what + ": " + strerror(errno);
        zb_close(zb);
        return m;
    };
    if (zb_get_driver_type(zb) != 7)
        return failed("driver");
    if (s.format && zb_set_ewf_format(zb, s.format) != 0)
        return failed("format");
    if (s.sector && zb_change_sectorsize(zb, s.sector) != 0)
        return failed("sector size");
    if (s.chunk && zb_change_pagesize(zb, s.chunk) != 0)
        return failed("chunk size");
    if (s.max_file && zb_set_max_file_size(zb, s.max_file) != 0)
        return failed("file size");
    zb_set_compression(zb, s.compression, s.level);
    if (zb_set_threads(zb, s.threads) != 0)
        return failed("threads");
    for (const auto &[n, v] : kHeader)
        if (zb_update_seg(zb, n.c_str(), 0, v.data(), v.size()) != 0)
            return failed(n);
    if (extra)
        extra(zb);
    for (size_t done = 0; done < data.size();) {
        const size_t n = std::min(piece, data.size() - done);
        if (zb_write(zb, data.data() + done, n) != static_cast<ptrdiff_t>(n))
            return failed("write at " + std::to_string(done));
        done += n;
    }
    const bytes md5 = digest(data, EVP_md5()), sha1 = digest(data, EVP_sha1());
    if (zb_update_seg(zb, "md5", 0, md5.data(), md5.size()) != 0 ||
        zb_update_seg(zb, "sha1", 0, sha1.data(), sha1.size()) != 0)
        return failed("digests");
    if (zb_store_bad_sector_map(zb, bad.data(), bad.size()) != 0)
        return failed("bad-sector map");
    if (zb_close(zb) != 0) {
        m.why = std::string("close: ") + strerror(errno);
        return m;
    }
    m.ok = true;
    return m;
}

zt::run_result tool(const std::vector<std::string> &argv) { return zt::run(argv); }

/* ewfinfo's lines, tabs and all. */
std::vector<std::string> info_lines(const std::string &e01)
{
    zt::run_result r = tool({"/usr/bin/ewfinfo", e01});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        if (nl == std::string::npos)
            nl = r.out.size();
        lines.push_back(r.out.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

bool has_line(const std::vector<std::string> &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

/* ewfexport's raw copy of the image. */
bytes exported(const zt::TempDir &dir, const std::string &e01)
{
    const std::string target = dir.file("exported");
    zt::run_result r = tool({"/usr/bin/ewfexport", "-q", "-u", "-f", "raw", "-t", target, e01});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string raw = access((target + ".raw").c_str(), R_OK) == 0 ? target + ".raw" : target;
    bytes out = zt::read_file(raw);
    unlink(raw.c_str());
    return out;
}

std::vector<std::string> segment_files(const std::string &e01)
{
    std::vector<std::string> names;
    EXPECT_EQ(ewf_segment_file_names(e01.c_str(), names), 0);
    return names;
}

/* ---- written, then judged by the peer tools ---- */

/* What a format holds besides the bytes, the MD5 and ASCII header values,
 * as its images show (EWF_HOLDS_* of the driver). */
constexpr uint32_t kUnicode = 1, kErrors = 2, kGuid = 4, kSha1 = 8, kDevice = 16;
constexpr uint32_t kAll = kUnicode | kErrors | kGuid | kSha1 | kDevice;

struct write_case {
    const char *label;
    settings s;
    size_t size;
    const char *format_shown; /* ewfinfo's "File format" */
    const char *level_shown;  /* ewfinfo's "Compression level" */
    size_t files;             /* segment files */
    uint32_t holds;
};

class EwfPeer : public testing::TestWithParam<write_case> {};

TEST_P(EwfPeer, VerifiesShowsAndExportsWhatWasWritten)
{
    const write_case &c = GetParam();
    zt::TempDir dir;
    const bytes data = mixed(c.size);
    const std::vector<zb_sector_run> bad = {{40, 8}, {100, 1}};
    const std::string e01 = dir.file("img.E01");
    std::string reports;
    {
        zt::stderr_capture cap;
        made m = write_e01(e01, data, c.s, bad);
        reports = cap.text();
        ASSERT_TRUE(m.ok) << m.why << reports;
    }
    EXPECT_EQ(segment_files(e01).size(), c.files);

    /* What the format cannot hold is said, not dropped in silence. */
    const std::string at = dir.file("img.E01: ");
    const std::string format = c.s.format ? c.s.format : "encase6";
    std::string expected_reports;
    if (!(c.holds & kDevice))
        expected_reports += at + "the format " + format + " holds no device_model: it is not "
                                                          "stored\n" +
                            at + "the format " + format + " holds no device_sn: it is not stored\n";
    if (!(c.holds & kUnicode))
        expected_reports = at + "acquisition_tecnician: the format " + format +
                           " holds ASCII header values only; other characters are replaced\n" +
                           expected_reports;
    if (!(c.holds & kSha1))
        expected_reports += at + "the format " + format + " holds no SHA-1: it is not stored\n";
    if (!(c.holds & kErrors))
        expected_reports += at + "the format " + format +
                            " holds no acquiry errors: the bad-sector map is not stored\n";
    EXPECT_EQ(reports, expected_reports);

    /* ewfverify: the stored digests are those of the bytes. */
    zt::run_result v = tool({"/usr/bin/ewfverify", "-q", "-d", "sha1", e01});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    const std::string md5 = hex(digest(data, EVP_md5()).data(), 16);
    const std::string sha1 = hex(digest(data, EVP_sha1()).data(), 20);
    EXPECT_NE(v.out.find("MD5 hash stored in file:\t\t" + md5 + "\n"), std::string::npos)
        << v.out;
    EXPECT_NE(v.out.find("MD5 hash calculated over data:\t\t" + md5 + "\n"), std::string::npos)
        << v.out;
    EXPECT_NE(v.out.find("SHA1 hash stored in file:\t\t" + (c.holds & kSha1 ? sha1 : "N/A") +
                         "\n"),
              std::string::npos)
        << v.out;
    EXPECT_NE(v.out.find("ewfverify: SUCCESS\n"), std::string::npos) << v.out;

    /* ewfinfo: the header values as given, the format and the errors. */
    const std::vector<std::string> info = info_lines(e01);
    std::vector<std::string> expected = {
        "\tCase number:\t\tCASE-2024-117",
        "\tDescription:\t\tlaptop disk, left bay",
        c.holds & kUnicode ? "\tExaminer name:\t\tJ\xc3\xb6rg Examiner"
                           : "\tExaminer name:\t\tJ\x1a"
                             "rg Examiner",
        "\tEvidence number:\tEV 7/3",
        "\tNotes:\t\t\tseized at the front desk",
        "\tAcquisition date:\tThu Feb 29 13:14:15 2024",
        "\tOperating system used:\tLinux 6.1",
        "\tSoftware version used:\tdedovu 3.3.6",
        std::string("\tFile format:\t\t") + c.format_shown,
        std::string("\tCompression level:\t") + c.level_shown,
        "\tBytes per sector:\t" + std::to_string(c.s.sector ? c.s.sector : 512),
        "\tMD5:\t\t\t" + md5,
    };
    if (c.holds & kErrors)
        expected.insert(expected.end(), {"Read errors during acquiry", "\ttotal number: 2",
                                         "\tat sector(s): 40 - 47 number: 8",
                                         "\tat sector(s): 100 - 100 number: 1"});
    if (c.holds & kDevice)
        expected.insert(expected.end(),
                        {"\tModel:\t\t\tWDC WD10EZEX", "\tSerial number:\t\tWD-WCC6Y0123456"});
    if (c.holds & kSha1)
        expected.push_back("\tSHA1:\t\t\t" + sha1);
    for (const std::string &line : expected)
        EXPECT_TRUE(has_line(info, line)) << "missing: " << line;
    const bool has_guid = std::any_of(info.begin(), info.end(), [](const std::string &l) {
        return l.rfind("\tSet identifier:\t\t", 0) == 0;
    });
    EXPECT_EQ(has_guid, (c.holds & kGuid) != 0);
    if (HasFailure())
        for (const std::string &line : info)
            ADD_FAILURE() << "ewfinfo: " << line;

    /* ewfexport: the bytes. */
    EXPECT_TRUE(exported(dir, e01) == data);

    /* And the library reads them back. */
    zt::handle_ptr zb = zt::open_image(e01);
    ASSERT_TRUE(zb);
    EXPECT_EQ(zb_get_imagesize(zb.get()), static_cast<int64_t>(data.size()));
    EXPECT_TRUE(zt::read_at(zb.get(), 0, data.size() + 1) == data);
}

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

std::string case_label(const testing::TestParamInfo<write_case> &p) { return p.param.label; }

INSTANTIATE_TEST_SUITE_P(Settings, EwfPeer, testing::ValuesIn(kWriteCases), case_label);

} // namespace
