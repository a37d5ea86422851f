/*
 * copy_matrix_test.cpp -- every readable container copied through the
 * public interface into every container the library writes.  The copy,
 * opened again, must hold the source's bytes (read back, as its files store
 * them, and in the diskprint of the built tool) and, where the container
 * stores metadata, the segments copied from the source, some of the
 * copier's own, and those every writer adds.  Raw files and split raw series
 * store bytes only: they get the byte checks, and the copier is to see its
 * metadata refused.  An EWF copy holds what EWF can (header values, the GUID
 * and the MD5; the rest is refused): it is judged by the peer tools and read
 * back through its record.
 */
#include "../cli/expected.h"
#include "containers.h"
#include "stored.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zeblib.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

namespace {

using zt::bytes;

constexpr uint32_t kPageSize = 65536;

/* 1 MiB + 3 sectors in pages of 64 KiB: noise in pages 0 and 8 and in the
 * short last page, text in pages 5 to 7 and 9 to 10, zeros elsewhere.  A
 * compressing writer stores the noise plain, the zeros marked as such and the
 * text coded; the text names its sector at the start of each, so that no
 * misplaced sector goes unseen. */
bytes matrix_bytes()
{
    bytes data = zt::pattern((1u << 20) + 1536, 91);
    for (size_t at = 65536; at < 1048576; at += 512) {
        const size_t page = at / 65536;
        if (page == 8)
            continue;
        if (page < 5 || page > 10) {
            std::fill_n(data.begin() + static_cast<long>(at), 512, 0);
            continue;
        }
        for (size_t i = 0; i < 512; i++)
            data[at + i] = static_cast<unsigned char>("the quick brown fox "[i % 20]);
        char name[17];
        snprintf(name, sizeof name, "sector %08zx\n", at / 512);
        std::copy(name, name + 16, data.begin() + static_cast<long>(at));
    }
    return data;
}

struct destination {
    const char *label;
    const char *name; /* in the test directory */
    int driver_type;
    uint32_t pagesize;     /* set before the first write; 0: the container's own */
    int64_t file_limit;    /* size of each file or member; 0: one file */
    int compression;       /* of new pages; -1: the container stores plain bytes */
    const char *file_type; /* its "zeb_file_type"; nullptr: it stores no metadata */
};

const destination destinations[] = {
    {"raw", "copy.raw", 0, 0, 0, -1, nullptr},
    {"split_raw", "copy.000", 5, kPageSize, 262144, -1, nullptr},
    {"zeb_none", "copy.zeb", 1, kPageSize, 0, ZB_COMPRESSION_NONE, "ZEB"},
    {"zeb_zlib", "copy.zeb", 1, kPageSize, 0, ZB_COMPRESSION_ZLIB, "ZEB"},
    {"zeb_lzma", "copy.zeb", 1, kPageSize, 0, ZB_COMPRESSION_LZMA, "ZEB"},
    {"zbm", "copy.zbm", 6, kPageSize, 262144, -1, "ZBM"},
    {"zbd", "copy.zbd", 2, kPageSize, 131072, ZB_COMPRESSION_ZLIB, "ZBD"},
    {"ewf", "copy.E01", 7, kPageSize, 131072, ZB_COMPRESSION_ZLIB, "EWF"},
};

constexpr int kEwf = 7;

struct copy_case {
    const zt::container *source;
    const destination *dest;
};

void PrintTo(const copy_case &c, std::ostream *os)
{
    *os << c.source->label << " to " << c.dest->label;
}

std::vector<copy_case> copy_cases()
{
    std::vector<copy_case> out;
    for (const zt::container &s : zt::all_containers())
        for (const destination &d : destinations)
            out.push_back({&s, &d});
    return out;
}

std::string case_name(const ::testing::TestParamInfo<copy_case> &info)
{
    return std::string(info.param.source->label) + "_to_" + info.param.dest->label;
}

struct segment_value {
    std::string name;
    uint32_t arg;
    bytes value;
};

/* A segment of at most 64 KiB through the library; false when absent. */
bool get_value(zb_handle *zb, const std::string &name, uint32_t *arg, bytes *value)
{
    value->assign(65536, 0);
    size_t len = value->size();
    if (zb_get_seg(zb, name.c_str(), arg, value->data(), &len) != 0)
        return false;
    value->resize(len);
    return true;
}

/* What the copier takes from a source that has it. */
const char *const kDescriptive[] = {"case_num", "acquisition_notes", "image_gid"};
/* What a new ZBD member copies from the first one, among the segments here. */
const char *const kCopiedToEveryMember[] = {"case_num", "acquisition_notes", "image_gid",
                                            "acquisition_date", "badflag"};

class Copy : public ::testing::TestWithParam<copy_case> {
  protected:
    void SetUp() override
    {
        data = matrix_bytes();
        source_name = src().make(dir, data);
        ASSERT_FALSE(source_name.empty()) << "could not make the source";
        copy_name = dir.file(dst().name);
        ASSERT_NO_FATAL_FAILURE(copy());
    }
    const zt::container &src() const { return *GetParam().source; }
    const destination &dst() const { return *GetParam().dest; }

    /* The copier: the source's sector size, the destination's page size,
     * file limit and compression, the descriptive metadata, the bytes (the
     * first half in whole pages, the rest in pieces of no whole number of
     * sectors), and last the MD5 of what it copied, as an acquisition stores
     * its digest. */
    void copy()
    {
        /* An encrypted source is opened with its passphrase; the copy is
         * made without one, so it is stored plain. */
        zt::handle_ptr from;
        {
            zt::opening_env env(src());
            from = zt::open_image(source_name);
        }
        ASSERT_TRUE(from);
        zb_vnode_info info{};
        ASSERT_EQ(zb_vstat(from.get(), &info), 0);
        source_has_metadata = info.metadata_segments;
        for (const char *name : kDescriptive) {
            segment_value s{name, 0, {}};
            if (get_value(from.get(), name, &s.arg, &s.value))
                copied.push_back(s);
        }
        copied.push_back({"acquisition_date", 0, zt::text("2024-02-29 13:14:15\n")});
        copied.push_back({"devicesectors", ZB_ARG_QUAD, zt::quad(data.size() / 512)});

        if (dst().driver_type == 0)
            zt::write_file(copy_name, bytes{}); /* raw images are written into an existing file */
        zt::handle_ptr to = zt::open_image(copy_name, O_RDWR | O_CREAT);
        ASSERT_TRUE(to);
        ASSERT_EQ(zb_get_driver_type(to.get()), dst().driver_type);
        ASSERT_EQ(zb_change_sectorsize(to.get(), zb_sector_size(from.get())), 0);
        if (dst().pagesize) {
            ASSERT_EQ(zb_change_pagesize(to.get(), dst().pagesize), 0);
        }
        if (dst().file_limit) {
            ASSERT_EQ(zb_set_max_file_size(to.get(), dst().file_limit), 0);
        }
        if (dst().compression >= 0)
            zb_set_compression(to.get(), dst().compression, -1);
        for (const segment_value &s : copied)
            ASSERT_NO_FATAL_FAILURE(store(to.get(), s));

        const int64_t size = zb_get_imagesize(from.get());
        ASSERT_EQ(size, static_cast<int64_t>(data.size()));
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> md5(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        ASSERT_EQ(EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr), 1);
        bytes buf(300000);
        for (int64_t done = 0; done < size;) {
            const size_t piece = done < 524288 ? kPageSize : buf.size();
            ptrdiff_t n = zb_read(from.get(), buf.data(), piece);
            ASSERT_GT(n, 0) << "source read at " << done;
            ASSERT_EQ(zb_write(to.get(), buf.data(), static_cast<size_t>(n)), n) << "at " << done;
            EVP_DigestUpdate(md5.get(), buf.data(), static_cast<size_t>(n));
            done += n;
        }
        segment_value digest{"md5", 0, bytes(16)};
        ASSERT_EQ(EVP_DigestFinal_ex(md5.get(), digest.value.data(), nullptr), 1);
        bytes offered;
        if (get_value(from.get(), "md5", nullptr, &offered)) {
            EXPECT_TRUE(offered == digest.value) << "the source's MD5 is not that of its bytes";
        }
        copied.push_back(digest);
        ASSERT_NO_FATAL_FAILURE(store(to.get(), digest));
        EXPECT_EQ(zb_close(to.release()), 0);
    }

    /* Stores a segment; refused, not dropped in silence, where the container
     * stores bytes only. */
    void store(zb_handle *to, const segment_value &s)
    {
        errno = 0;
        int r = zb_update_seg(to, s.name.c_str(), s.arg, s.value.data(), s.value.size());
        if (dst().driver_type == kEwf && !zb_ewf_takes_segment(s.name.c_str())) {
            EXPECT_EQ(r, -1) << s.name;
            EXPECT_EQ(errno, ZB_ERROR_UNSUPPORTED) << s.name;
        } else if (dst().file_type) {
            ASSERT_EQ(r, 0) << s.name;
        } else {
            EXPECT_EQ(r, -1) << s.name;
            EXPECT_EQ(errno, ZB_ERROR_UNSUPPORTED) << s.name;
        }
    }

    /* The ZEB files of a ZBD copy, in name order. */
    std::vector<std::string> members() const
    {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(copy_name))
            if (e.path().extension() == ".zeb")
                out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    /* The ZEB files that hold the copy's segments. */
    std::vector<std::string> segment_files() const
    {
        return dst().driver_type == 2 ? members() : std::vector<std::string>{copy_name};
    }

    /* The copy opened again holds the source's bytes: read through the
     * library, as its files store them, and in the diskprint. */
    void check_bytes()
    {
        const size_t size = data.size();
        {
            zt::handle_ptr zb = zt::open_image(copy_name);
            ASSERT_TRUE(zb);
            EXPECT_EQ(zb_get_driver_type(zb.get()), dst().driver_type);
            EXPECT_EQ(zb_get_imagesize(zb.get()), static_cast<int64_t>(size));
            uint64_t answered = 0; /* raw and split raw answer it too, from their files */
            EXPECT_EQ(zb_get_quad(zb.get(), "imagesize", &answered), 0);
            EXPECT_EQ(answered, size);
            EXPECT_TRUE(zt::read_at(zb.get(), 0, size + 1) == data);
        }

        /* The files as the format table reads them; an EWF image as the
         * peer exports it. */
        bytes stored;
        if (dst().driver_type == kEwf) {
            stored = ewf_exported();
            std::vector<std::string> files;
            for (const auto &e : std::filesystem::directory_iterator(dir.path()))
                if (e.path().filename().string().rfind("copy.E", 0) == 0) {
                    files.push_back(e.path().string());
                    EXPECT_LE(std::filesystem::file_size(e.path()),
                              static_cast<uint64_t>(dst().file_limit))
                        << e.path();
                }
            EXPECT_GT(files.size(), 1u) << "the file limit makes several segment files";
        } else if (dst().driver_type == 0) {
            stored = zt::read_file(copy_name);
        } else if (dst().compression < 0) {
            /* A split raw series, alone or beside the ZBM metadata file. */
            size_t files = 0;
            stored = zt::series_bytes(dir.file("copy.000"), static_cast<uint64_t>(dst().file_limit),
                                      &files);
            const auto limit = static_cast<size_t>(dst().file_limit);
            EXPECT_EQ(files, (size + limit - 1) / limit);
            if (dst().driver_type == 6) {
                EXPECT_EQ(zt::zeb_segments_of(copy_name).count("page0"), 0u)
                    << "pages in the metadata file";
            }
        } else {
            std::vector<zt::stored_segments> files;
            for (const std::string &f : segment_files()) {
                files.push_back(zt::zeb_segments_of(f));
                if (dst().file_limit) {
                    EXPECT_LE(std::filesystem::file_size(f),
                              static_cast<uint64_t>(dst().file_limit))
                        << f;
                }
            }
            if (dst().driver_type == 2) {
                EXPECT_GT(files.size(), 1u) << "the member limit makes several members";
            }
            std::set<uint32_t> args;
            stored = zt::image_of_pages(files, kPageSize, size, &args);
            /* Noise stays plain, zero pages are marked, the rest is coded. */
            const std::set<uint32_t> want_args[] = {{0x00}, {0x00, 0x01, 0x33}, {0x00, 0x21, 0x33}};
            EXPECT_EQ(args, want_args[dst().compression]);
        }
        EXPECT_TRUE(stored == data) << "stored " << stored.size() << " bytes";

        /* The diskprint hashes those of the same bytes as a raw image. */
        std::string reference = dir.file("reference.bin");
        zt::write_file(reference, data);
        zt::run_result r = zt::run({DIVOVARAZUZ_PATH, copy_name});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> got = zt::lines_of(zt::hash_lines(r.out));
        std::vector<std::string> want =
            zt::expected_hash_lines(reference, static_cast<int64_t>(size));
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got.size(), 232u);
        EXPECT_TRUE(got == want);
        EXPECT_NE(r.out.find("<imagesize>" + std::to_string(size) + "</imagesize>"),
                  std::string::npos);
        EXPECT_NE(r.out.find("<sectorsize>512</sectorsize>"), std::string::npos);
    }

    /* ewfexport's raw copy of the EWF copy. */
    bytes ewf_exported() const
    {
        const std::string target = dir.file("exported");
        zt::run_result r =
            zt::run({"/usr/bin/ewfexport", "-q", "-u", "-f", "raw", "-t", target, copy_name});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string raw = target + ".raw";
        bytes out = zt::read_file(std::filesystem::exists(raw) ? raw : target);
        std::filesystem::remove(raw);
        std::filesystem::remove(target);
        return out;
    }

    /* An EWF copy: ewfverify finds the stored MD5 that of the bytes, and its
     * record holds every copied segment EWF takes, as the copier gave it. */
    void check_ewf_record()
    {
        zt::run_result v = zt::run({"/usr/bin/ewfverify", "-q", copy_name});
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        EXPECT_NE(v.out.find("ewfverify: SUCCESS\n"), std::string::npos) << v.out;
        zt::handle_ptr zb = zt::open_image(copy_name);
        ASSERT_TRUE(zb);
        zb_ewf_record *r = nullptr;
        ASSERT_EQ(zb_get_ewf_record(zb.get(), &r), 0);
        std::unique_ptr<zb_ewf_record, void (*)(zb_ewf_record *)> owned(r, zb_free_ewf_record);
        EXPECT_EQ(r->chunk_size, kPageSize);
        EXPECT_EQ(r->bytes_per_sector, 512u);
        EXPECT_EQ(r->media_size, data.size());
        for (const segment_value &s : copied) {
            SCOPED_TRACE(s.name);
            if (!zb_ewf_takes_segment(s.name.c_str()))
                continue;
            bytes held;
            if (s.name == "md5") {
                EXPECT_EQ(r->has_md5, 1);
                held.assign(r->md5, r->md5 + 16);
            } else if (s.name == "image_gid") {
                held.assign(r->guid, r->guid + 16);
            } else {
                for (size_t i = 0; i < r->value_count; i++)
                    if (r->values[i].segment && s.name == r->values[i].segment)
                        held = zt::text(r->values[i].segment_value);
            }
            EXPECT_TRUE(held == s.value);
        }
    }

    /* The copy answers the copied segments and those every writer adds,
     * through the library and in the bytes of its files. */
    void check_metadata()
    {
        if (source_has_metadata) {
            for (const char *name : {"case_num", "acquisition_notes", "image_gid"}) {
                EXPECT_TRUE(std::any_of(copied.begin(), copied.end(),
                                        [&](const segment_value &s) { return s.name == name; }))
                    << "the source offers no " << name;
            }
        }

        zt::handle_ptr zb = zt::open_image(copy_name);
        ASSERT_TRUE(zb);
        for (const segment_value &s : copied) {
            uint32_t arg = 0xffffffff;
            bytes value;
            EXPECT_TRUE(get_value(zb.get(), s.name, &arg, &value)) << s.name << " absent";
            EXPECT_EQ(arg, s.arg) << s.name;
            EXPECT_TRUE(value == s.value) << s.name;
        }
        uint64_t quad = 0;
        EXPECT_EQ(zb_get_quad(zb.get(), "imagesize", &quad), 0);
        EXPECT_EQ(quad, data.size());
        EXPECT_EQ(zb_get_quad(zb.get(), "badsectors", &quad), 0);
        EXPECT_EQ(quad, 0u);
        uint32_t arg = 0;
        EXPECT_EQ(zb_get_seg(zb.get(), "pagesize", &arg, nullptr, nullptr), 0);
        EXPECT_EQ(arg, kPageSize);
        EXPECT_EQ(zb_get_seg(zb.get(), "sectorsize", &arg, nullptr, nullptr), 0);
        EXPECT_EQ(arg, 512u);
        bytes value;
        EXPECT_TRUE(get_value(zb.get(), "zeb_file_type", &arg, &value) &&
                    value == zt::text(dst().file_type));
        bytes badflag;
        EXPECT_TRUE(get_value(zb.get(), "badflag", &arg, &badflag) && badflag.size() == 512 &&
                    std::equal(badflag.begin(), badflag.begin() + 10, "BAD SECTOR"));
        if (dst().driver_type == 6) {
            EXPECT_TRUE(get_value(zb.get(), "raw_image_file_extension", &arg, &value) &&
                        value == zt::text("000"));
            EXPECT_EQ(zb_get_quad(zb.get(), "pages_per_raw_image_file", &quad), 0);
            EXPECT_EQ(quad, static_cast<uint64_t>(dst().file_limit) / kPageSize);
        }
        zb.reset();

        /* The same in the bytes of the files.  Every copied segment is stored
         * with its arg and value (in a ZBD, one written after the bytes is in
         * the last member), and so is the image size; each ZBD member holds
         * the page size, the sector size and the descriptive metadata of the
         * first one on its own. */
        std::vector<std::string> files = segment_files();
        ASSERT_FALSE(files.empty());
        std::vector<zt::stored_segments> segs;
        for (const std::string &f : files)
            segs.push_back(zt::zeb_segments_of(f));
        auto expect_stored = [&](const std::string &name, uint32_t want_arg, const bytes &want) {
            size_t holders = 0;
            for (const zt::stored_segments &f : segs) {
                auto it = f.find(name);
                if (it == f.end())
                    continue;
                holders++;
                EXPECT_EQ(it->second.arg, want_arg) << name;
                EXPECT_TRUE(it->second.value == want) << name;
            }
            EXPECT_GT(holders, 0u) << name << " is stored nowhere";
        };
        for (const segment_value &s : copied)
            expect_stored(s.name, s.arg, s.value);
        expect_stored("imagesize", ZB_ARG_QUAD, zt::quad(data.size()));
        if (dst().driver_type == 6) {
            expect_stored("raw_image_file_extension", 0, zt::text("000"));
            expect_stored("pages_per_raw_image_file", ZB_ARG_QUAD,
                          zt::quad(static_cast<uint64_t>(dst().file_limit) / kPageSize));
        }
        const zt::stored_segments &first = segs.front();
        EXPECT_TRUE(first.count("zeb_file_type") &&
                    first.at("zeb_file_type").value == zt::text(dst().file_type));
        ASSERT_TRUE(first.count("badflag"));
        EXPECT_TRUE(first.at("badflag").value == badflag) << "the marker the library answers";
        for (size_t i = 0; i < segs.size(); i++) {
            SCOPED_TRACE(files[i]);
            expect_stored_in(segs[i], "pagesize", kPageSize, {});
            expect_stored_in(segs[i], "sectorsize", 512, {});
            for (const char *name : kCopiedToEveryMember)
                if (first.count(name))
                    expect_stored_in(segs[i], name, first.at(name).arg, first.at(name).value);
        }
    }

    static void expect_stored_in(const zt::stored_segments &f, const std::string &name,
                                 uint32_t arg, const bytes &value)
    {
        auto it = f.find(name);
        ASSERT_NE(it, f.end()) << name << " missing";
        EXPECT_EQ(it->second.arg, arg) << name;
        EXPECT_TRUE(it->second.value == value) << name;
    }

    zt::TempDir dir;
    bytes data;
    std::string source_name, copy_name;
    std::vector<segment_value> copied; /* what the copier stored besides the bytes */
    bool source_has_metadata = false;
};

TEST_P(Copy, KeepsTheBytesAndTheMetadata)
{
    {
        SCOPED_TRACE("bytes");
        check_bytes();
    }
    if (dst().driver_type == kEwf) {
        SCOPED_TRACE("record");
        check_ewf_record();
        return;
    }
    /* Raw files and split raw series store bytes only. */
    if (dst().file_type) {
        SCOPED_TRACE("metadata");
        check_metadata();
    }
}

INSTANTIATE_TEST_SUITE_P(AllPairs, Copy, ::testing::ValuesIn(copy_cases()), case_name);

} // namespace
