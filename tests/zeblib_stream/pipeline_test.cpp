/*
 * pipeline_test.cpp -- pages coded on worker threads against pages coded on
 * the calling thread: the same file written, the same bytes read, the same
 * statistics, trace lines, messages and page-write callbacks, for every
 * encoding, encrypted and signed; failures of pages stored in the
 * background told by a later call; zlib streams of libdeflate read by zlib
 * and zlib's read through libdeflate.
 */
#include "deflate_codec.h"
#include "pipeline_support.h"
#include "stream.h"
#include "support/environment.h"
#include "support/mem_image.h"
#include "support/signing_keys.h"
#include "support/support.h"
#include "support/sys_faults.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using zt::bytes;
using zt::page_event;
using zt::page_events;
using zt::record_event;
using zt::segment_writes;
using zt::statistics;
using zt::trace_to_file;

constexpr uint32_t kPage = 65536;

/* Text, noise and zeros page by page, and a short last page. */
bytes image_bytes(size_t pages)
{
    bytes data(pages * kPage + 5000);
    for (size_t p = 0; p * kPage < data.size(); p++) {
        const size_t n = std::min<size_t>(kPage, data.size() - p * kPage);
        bytes page = p % 3 == 0   ? zt::text_like(n, static_cast<uint32_t>(p))
                     : p % 3 == 1 ? zt::pattern(n, static_cast<uint32_t>(p))
                                  : bytes(n, 0);
        memcpy(data.data() + p * kPage, page.data(), n);
    }
    return data;
}

struct variant {
    const char *label;
    const char *name; /* the image, in the test's directory */
    int compression;
    const char *passphrase;
    bool signed_;
};

const variant variants[] = {
    {"zlib", "i.zeb", ZB_COMPRESSION_ZLIB, nullptr, false},
    {"lzma", "i.zeb", ZB_COMPRESSION_LZMA, nullptr, false},
    {"none", "i.zeb", ZB_COMPRESSION_NONE, nullptr, false},
    {"encrypted", "i.zeb", ZB_COMPRESSION_ZLIB, "pipeline pass", false},
    {"signed", "i.zeb", ZB_COMPRESSION_ZLIB, nullptr, true},
    {"zbd", "i.zbd", ZB_COMPRESSION_ZLIB, nullptr, false},
};

void PrintTo(const variant &v, std::ostream *os) { *os << v.label; }

/* What a writer and a reader see of one run. */
struct run_record {
    std::string stats, trace, messages;
    std::vector<page_event> events;
    bytes read;
    int threads = 0; /* the workers the handle had at the end */
};

class Pipeline : public ::testing::TestWithParam<variant> {
  protected:
    zt::TempDir dir, keys;
    const bytes data = image_bytes(12);
    zt::pem_identity signer;

    void SetUp() override
    {
        if (GetParam().signed_)
            signer = zt::make_identity(keys.path(), "signer");
    }

    /* Writes the image with the given number of workers: whole pages, then
     * pieces that fill pages in parts, a page hash and a metadata segment
     * on the way. */
    run_record write(const std::string &name, int threads)
    {
        const variant &v = GetParam();
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", v.passphrase);
        run_record rec;
        trace_to_file trace;
        zb_handle *zb = zb_open(name.c_str(), O_RDWR | O_CREAT, 0644);
        EXPECT_NE(zb, nullptr);
        if (!zb)
            return rec;
        zb_set_reporter(zb, zt::collecting_reporter);
        zt::reported().clear();
        EXPECT_EQ(zb_set_threads(zb, threads), 0);
        zb_set_compression(zb, v.compression, -1);
        EXPECT_EQ(zb_change_pagesize(zb, kPage), 0);
        if (v.signed_) {
            EXPECT_EQ(
                zb_load_signing_identity(zb, signer.key_file.c_str(), signer.cert_file.c_str()), 0);
        }
        zb_set_page_hash_flags(zb, ZB_PAGEHASH_SHA1);
        page_events.clear();
        zb_set_page_write_callback(zb, record_event);
        size_t at = 0;
        while (at < data.size()) {
            const size_t n = std::min<size_t>(at < 6 * kPage ? kPage : 40000, data.size() - at);
            EXPECT_EQ(zb_write(zb, data.data() + at, n), static_cast<ptrdiff_t>(n));
            at += n;
            if (at == 3 * kPage) {
                EXPECT_EQ(zb_update_seg(zb, "case_num", 0, "CASE-9", 6), 0);
            }
        }
        EXPECT_EQ(zb_purge(zb), 0);
        rec.stats = statistics(zb);
        rec.threads = zb_get_threads(zb);
        EXPECT_EQ(zb_close(zb), 0);
        rec.trace = trace.text();
        rec.events = page_events;
        rec.messages = zt::reported();
        return rec;
    }

    /* Reads announced ranges (out of order across pages, overlapping,
     * beyond the end) and a read that was not announced. */
    run_record read(const std::string &name, int threads)
    {
        const variant &v = GetParam();
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", v.passphrase);
        run_record rec;
        trace_to_file trace;
        zb_handle *zb = zb_open(name.c_str(), O_RDONLY, 0);
        EXPECT_NE(zb, nullptr);
        if (!zb)
            return rec;
        zb_set_reporter(zb, zt::collecting_reporter);
        zt::reported().clear();
        EXPECT_EQ(zb_set_threads(zb, threads), 0);
        EXPECT_EQ(zb_set_cache_pages(zb, 2), 0);
        const std::vector<zb_range> ranges = {
            {100, 5000},           {kPage - 10, 20},       {3 * kPage, 3 * kPage},
            {5 * kPage, 4000},     {2 * kPage, 100},       {8 * kPage + 7, 2 * kPage},
            {12 * kPage, 1 << 20}, {uint64_t{1} << 40, 10}};
        EXPECT_EQ(zb_read_ahead(zb, ranges.data(), ranges.size()), 0);
        for (const zb_range &r : ranges) {
            rec.read.push_back(0xEE); /* a mark between ranges */
            const bytes got = zt::read_at(zb, r.offset, static_cast<size_t>(r.length));
            rec.read.insert(rec.read.end(), got.begin(), got.end());
        }
        const bytes again = zt::read_at(zb, 4 * kPage, 3 * kPage);
        rec.read.insert(rec.read.end(), again.begin(), again.end());
        rec.stats = statistics(zb);
        rec.threads = zb_get_threads(zb);
        EXPECT_EQ(zb_close(zb), 0);
        rec.trace = trace.text();
        rec.messages = zt::reported();
        return rec;
    }

    /* The segments in the order the library lists them, with their args
     * and values as read through it. */
    std::string listing(const std::string &name)
    {
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", GetParam().passphrase);
        zt::handle_ptr zb = zt::open_image(name);
        EXPECT_NE(zb, nullptr);
        if (!zb)
            return "";
        std::string out;
        for (const std::string &n : zt::segment_names(zb.get(), false)) {
            uint32_t arg = 0;
            size_t len = 0;
            zb_get_seg(zb.get(), n.c_str(), &arg, nullptr, &len);
            bytes value(len);
            zb_get_seg(zb.get(), n.c_str(), &arg, value.data(), &len);
            /* The bad-sector marker and the wrapped key are made at random
             * for each image. */
            if (n == "badflag" || n == "zebkey_aes256")
                value.assign(len, 0);
            out += n + " " + std::to_string(arg) + " " + zt::sha256_hex(value.data(), len) + "\n";
        }
        return out;
    }
};

TEST_P(Pipeline, WorkersWriteTheFileOneThreadWrites)
{
    const variant &v = GetParam();
    zt::TempDir one_dir;
    const std::string one = one_dir.file(v.name);
    const run_record base = write(one, 1);
    ASSERT_FALSE(base.events.empty());
    const std::string base_listing = listing(one);
    for (int threads : {2, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " workers");
        zt::TempDir run_dir;
        const std::string name = run_dir.file(v.name);
        const run_record r = write(name, threads);
        EXPECT_EQ(r.stats, base.stats);
        EXPECT_EQ(r.events, base.events);
        EXPECT_EQ(r.messages, base.messages);
        /* The same segment writes in the same order (the stream's and the
         * cache's own lines come earlier, since the pages are stored later). */
        EXPECT_EQ(segment_writes(r.trace), segment_writes(base.trace));
        EXPECT_NE(segment_writes(base.trace), "");
        EXPECT_EQ(listing(name), base_listing);
        /* Without encryption nothing random is stored: the same bytes. */
        if (!v.passphrase && strcmp(v.name, "i.zeb") == 0) {
            EXPECT_TRUE(zt::without_marker(name) == zt::without_marker(one)) << "the files differ";
        }
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", v.passphrase);
        zt::handle_ptr zb = zt::open_image(name);
        ASSERT_NE(zb, nullptr);
        EXPECT_TRUE(zt::read_at(zb.get(), 0, data.size()) == data);
    }
}

TEST_P(Pipeline, ReadAheadReadsWhatOneThreadReads)
{
    const variant &v = GetParam();
    const std::string name = dir.file(v.name);
    write(name, 1);
    if (!v.passphrase && strcmp(v.name, "i.zeb") == 0 && v.compression != ZB_COMPRESSION_NONE) {
        /* A damaged page: its message comes where a one-thread read gives it. */
        const bytes file = zt::read_file(name);
        /* The name, then the start of a zlib stream or of an LZMA header. */
        const std::string marker =
            std::string("page6") + (v.compression == ZB_COMPRESSION_ZLIB ? "\x78" : "\x5d");
        const auto at = std::search(file.begin(), file.end(), marker.begin(), marker.end());
        ASSERT_NE(at, file.end());
        zt::patch_file(name, static_cast<uint64_t>(at - file.begin()) + 40, {0xFF, 0xFF});
    }
    const run_record base = read(name, 1);
    for (int threads : {2, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " workers");
        const run_record r = read(name, threads);
        EXPECT_TRUE(r.read == base.read) << "different bytes";
        EXPECT_EQ(r.stats, base.stats);
        EXPECT_EQ(r.messages, base.messages);
        EXPECT_EQ(r.trace, base.trace);
    }
}

/* A sequential reader that announces the next few pages as it goes (a new
 * list each time, which begins with pages held for the one before). */
TEST_P(Pipeline, AnnouncingAsItGoesReadsWhatOneThreadReads)
{
    const variant &v = GetParam();
    const std::string name = dir.file(v.name);
    write(name, 1);
    auto stream = [&](int threads) {
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", v.passphrase);
        zt::handle_ptr zb = zt::open_image(name);
        EXPECT_NE(zb, nullptr);
        run_record rec;
        if (!zb)
            return rec;
        EXPECT_EQ(zb_set_threads(zb.get(), threads), 0);
        EXPECT_EQ(zb_set_cache_pages(zb.get(), 2), 0);
        for (uint64_t at = 0; at < data.size(); at += 40000) {
            const zb_range next{at, 4 * kPage};
            EXPECT_EQ(zb_read_ahead(zb.get(), &next, 1), 0);
            const bytes got = zt::read_at(zb.get(), at, 40000);
            rec.read.insert(rec.read.end(), got.begin(), got.end());
        }
        rec.stats = statistics(zb.get());
        return rec;
    };
    const run_record base = stream(1);
    EXPECT_TRUE(base.read == data);
    for (int threads : {2, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " workers");
        const run_record r = stream(threads);
        EXPECT_TRUE(r.read == base.read);
        EXPECT_EQ(r.stats, base.stats);
    }
}

/* A worker thread that cannot be started (the process may have no more):
 * the handle keeps the workers started before it, or codes its pages
 * itself when fewer than two could be, and writes and reads what one
 * thread does. */
TEST_P(Pipeline, AWorkerThatCannotStartLeavesASmallerPoolOrOneThread)
{
    const variant &v = GetParam();
    zt::TempDir one_dir;
    const std::string one = one_dir.file(v.name);
    const run_record base = write(one, 1);
    const run_record base_read = read(one, 1);
    const std::string base_listing = listing(one);
    struct row {
        int asked, failing; /* the start that fails, from 1; 0 none */
        int threads, starts;
    };
    for (const row &r : {row{4, 1, 1, 1}, row{4, 3, 2, 3}, row{2, 2, 1, 2}, row{3, 0, 3, 3}}) {
        SCOPED_TRACE(std::to_string(r.asked) + " workers asked for, start " +
                     std::to_string(r.failing) + " fails");
        zt::TempDir run_dir;
        const std::string name = run_dir.file(v.name);
        run_record w, rd;
        {
            zt::thread_start_faults faults(r.failing);
            w = write(name, r.asked);
            EXPECT_EQ(faults.calls(), r.starts) << "a failed start ends the starting";
        }
        EXPECT_EQ(w.threads, r.threads);
        EXPECT_EQ(w.stats, base.stats);
        EXPECT_EQ(w.events, base.events);
        EXPECT_EQ(w.messages, base.messages);
        EXPECT_EQ(segment_writes(w.trace), segment_writes(base.trace));
        EXPECT_EQ(listing(name), base_listing);
        if (!v.passphrase && strcmp(v.name, "i.zeb") == 0) {
            EXPECT_TRUE(zt::without_marker(name) == zt::without_marker(one)) << "the files differ";
        }
        {
            zt::thread_start_faults faults(r.failing);
            rd = read(name, r.asked);
            EXPECT_EQ(faults.calls(), r.starts);
        }
        EXPECT_EQ(rd.threads, r.threads);
        EXPECT_TRUE(rd.read == base_read.read) << "different bytes";
        EXPECT_EQ(rd.stats, base_read.stats);
        EXPECT_EQ(rd.messages, base_read.messages);
        EXPECT_EQ(rd.trace, base_read.trace);
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, Pipeline, ::testing::ValuesIn(variants),
                         [](const auto &test) { return std::string(test.param.label); });

/* Whole pages written, then segments signed, written and deleted in
 * between, with pages in parts at the end: with workers the file is the
 * one a single thread writes, byte for byte (the random bad-sector marker
 * zeroed), its segments in the same order and every signature valid.  A
 * signature or segment that reached the driver before the pages handed
 * over would land before page0. */
class PipelineOrder : public ::testing::Test {
  protected:
    zt::TempDir keys;
    const zt::pem_identity signer = zt::make_identity(keys.path(), "signer");
    const bytes data = image_bytes(8);

    struct written {
        bytes file;
        std::vector<std::string> names;
        std::string segment_writes, messages;
    };

    written write(const std::string &name, int threads)
    {
        written w;
        trace_to_file trace;
        zb_handle *zb = zb_open(name.c_str(), O_RDWR | O_CREAT, 0644);
        EXPECT_NE(zb, nullptr);
        if (!zb)
            return w;
        zb_set_reporter(zb, zt::collecting_reporter);
        zt::reported().clear();
        EXPECT_EQ(zb_set_threads(zb, threads), 0);
        zb_set_compression(zb, ZB_COMPRESSION_ZLIB, 1);
        EXPECT_EQ(zb_change_pagesize(zb, kPage), 0);
        EXPECT_EQ(zb_load_signing_identity(zb, signer.key_file.c_str(), signer.cert_file.c_str()),
                  0);
        auto page = [&](int p) {
            EXPECT_EQ(zb_write(zb, data.data() + size_t(p) * kPage, kPage),
                      static_cast<ptrdiff_t>(kPage));
        };
        auto sign = [&](const char *seg, const char *value, uint32_t mode) {
            EXPECT_EQ(zb_sign_segment_value(zb, seg, 7, value, strlen(value), mode), 0) << seg;
        };
        auto segment = [&](const char *seg, const char *value) {
            EXPECT_EQ(zb_update_seg(zb, seg, 7, value, strlen(value)), 0) << seg;
        };
        for (int p = 0; p < 3; p++)
            page(p);
        sign("note", "first", ZB_SIGMODE_SEGMENT);
        segment("note", "first");
        segment("case_num", "CASE-9");
        page(3);
        sign("case_num", "CASE-9", ZB_SIGMODE_SEGMENT);
        page(4);
        page(5);
        sign("note", "", ZB_SIGMODE_DELETE);
        EXPECT_EQ(zb_del_seg(zb, "note"), 0);
        segment("later", "second");
        sign("later", "second", ZB_SIGMODE_SEGMENT);
        /* The rest in pieces: through the cache, stored when a page fills. */
        for (size_t at = 6 * kPage; at < data.size(); at += 30000) {
            const size_t n = std::min<size_t>(30000, data.size() - at);
            EXPECT_EQ(zb_write(zb, data.data() + at, n), static_cast<ptrdiff_t>(n));
        }
        segment("last", "third");
        sign("last", "third", ZB_SIGMODE_SEGMENT);
        EXPECT_EQ(zb_close(zb), 0);
        w.segment_writes = segment_writes(trace.text());
        w.messages = zt::reported();

        w.file = zt::read_file(name);
        zt::handle_ptr back = zt::open_image(name);
        EXPECT_NE(back, nullptr);
        if (!back)
            return w;
        w.names = zt::segment_names(back.get(), false);
        const bytes marker = zt::segment(back.get(), "badflag");
        const auto at = std::search(w.file.begin(), w.file.end(), marker.begin(), marker.end());
        EXPECT_FALSE(marker.empty());
        EXPECT_NE(at, w.file.end());
        if (!marker.empty() && at != w.file.end())
            std::fill(at, at + static_cast<long>(marker.size()), 0);
        EXPECT_TRUE(zt::read_at(back.get(), 0, data.size()) == data);
        for (const char *seg : {"page0", "page3", "page7", "case_num", "later", "last"}) {
            EXPECT_EQ(zb_verify_segment(back.get(), seg), 0) << seg;
        }
        EXPECT_NE(zb_get_seg(back.get(), "note/sha256", nullptr, nullptr, nullptr), 0);
        return w;
    }
};

TEST_F(PipelineOrder, SegmentsAndSignaturesBetweenPagesKeepOneThreadsOrder)
{
    zt::TempDir one_dir, four_dir;
    const written one = write(one_dir.file("o.zeb"), 1);
    const written four = write(four_dir.file("o.zeb"), 4);
    /* The order a single thread writes: the pages before the signature
     * written after them. */
    const auto pos = [&](const char *n) {
        return std::find(one.names.begin(), one.names.end(), n) - one.names.begin();
    };
    EXPECT_LT(pos("page2"), pos("case_num/sha256"));
    EXPECT_LT(pos("page5"), pos("later/sha256"));
    EXPECT_LT(pos("later/sha256"), pos("page6"));
    EXPECT_EQ(four.names, one.names);
    EXPECT_EQ(four.segment_writes, one.segment_writes);
    EXPECT_EQ(four.messages, one.messages);
    EXPECT_TRUE(four.file == one.file) << "the files differ";
}

/* Pages that fail to be stored in the background (the disk fails until the
 * failure is told): the next write fails with the error, the failure is
 * told once, close tells it again, and only pages that were in flight can
 * be lost. */
TEST(PipelineFaults, BackgroundStoreFailureIsToldByTheNextCalls)
{
    zt::TempDir dir;
    const std::string name = dir.file("f.zeb");
    const bytes data = image_bytes(16);
    constexpr int kWorkers = 4;
    zb_handle *zb = zb_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(zb, nullptr);
    zb_set_reporter(zb, zt::collecting_reporter);
    ASSERT_EQ(zb_set_threads(zb, kWorkers), 0);
    zb_set_compression(zb, ZB_COMPRESSION_ZLIB, 1);
    ASSERT_EQ(zb_change_pagesize(zb, kPage), 0);
    int failed_at = -1, told = 0;
    auto fault = std::make_unique<zt::write_faults>(1, EIO, true);
    for (int p = 0; p < 12; p++) {
        errno = 0;
        const ptrdiff_t n = zb_write(zb, data.data() + size_t(p) * kPage, kPage);
        if (n != -1) {
            EXPECT_EQ(n, static_cast<ptrdiff_t>(kPage));
            continue;
        }
        EXPECT_EQ(errno, EIO);
        told++;
        if (failed_at < 0)
            failed_at = p;
        fault.reset(); /* the disk works again */
        /* The refused write is made again, as a careful caller would. */
        ASSERT_EQ(zb_write(zb, data.data() + size_t(p) * kPage, kPage),
                  static_cast<ptrdiff_t>(kPage));
    }
    EXPECT_EQ(told, 1) << "told once";
    EXPECT_GE(failed_at, 1) << "a page handed over is not stored at once";
    EXPECT_LE(failed_at, kWorkers + 1) << "at most the workers and one more in flight";
    errno = 0;
    EXPECT_EQ(zb_close(zb), -1);
    EXPECT_EQ(errno, EIO);
    zt::handle_ptr back = zt::open_image(name);
    ASSERT_NE(back, nullptr);
    for (int p = 0; p < 12; p++) {
        SCOPED_TRACE(p);
        /* A page in flight while the disk failed may be lost (absent); any
         * page there holds its own bytes. */
        const bool stored = zb_get_seg(back.get(), ("page" + std::to_string(p)).c_str(), nullptr,
                                       nullptr, nullptr) == 0;
        EXPECT_TRUE(stored || p < failed_at);
        if (stored) {
            EXPECT_TRUE(zt::read_at(back.get(), size_t(p) * kPage, kPage) ==
                        zt::slice(data, size_t(p) * kPage, kPage));
        }
    }
}

TEST(PipelineFaults, FullDiskFailsEveryWriteAfterTheFailure)
{
    zt::TempDir dir;
    const std::string name = dir.file("full.zeb");
    const bytes data = image_bytes(8);
    zb_handle *zb = zb_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(zb, nullptr);
    zb_set_reporter(zb, zt::collecting_reporter);
    ASSERT_EQ(zb_set_threads(zb, 2), 0);
    ASSERT_EQ(zb_change_pagesize(zb, kPage), 0);
    zt::write_faults fault(3, ENOSPC, true);
    int failures = 0;
    for (int p = 0; p < 8; p++)
        if (zb_write(zb, data.data() + size_t(p) * kPage, kPage) != static_cast<ptrdiff_t>(kPage))
            failures++;
    EXPECT_GE(failures, 1);
    errno = 0;
    EXPECT_EQ(zb_purge(zb), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(zb_close(zb), -1);
}

TEST(PipelineThreads, CountsFromTheCallAndTheEnvironment)
{
    zt::TempDir dir;
    zt::handle_ptr zb = zt::open_image(dir.file("t.zeb"), O_RDWR | O_CREAT);
    ASSERT_NE(zb, nullptr);
    struct row {
        int set, result, threads;
    };
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const int all = static_cast<int>(std::min<long>(std::max<long>(online, 1), 32));
    for (const row &r : {row{1, 0, 1}, row{32, 0, 32}, row{0, 0, all}, row{-1, -1, all},
                         row{33, -1, all}, row{5, 0, 5}}) {
        SCOPED_TRACE(r.set);
        errno = 0;
        EXPECT_EQ(zb_set_threads(zb.get(), r.set), r.result);
        if (r.result != 0) {
            EXPECT_EQ(errno, EINVAL);
        }
        EXPECT_EQ(zb_get_threads(zb.get()), r.threads);
    }
    struct env_row {
        const char *value;
        int threads;
    };
    for (const env_row &e : {env_row{"3", 3}, env_row{"1", 1}, env_row{"64", 32}, env_row{"0", all},
                             env_row{"x", all}, env_row{"2x", all}}) {
        SCOPED_TRACE(e.value);
        zt::scoped_env threads("ZEBLIB_THREADS", e.value);
        zt::handle_ptr h = zt::open_image(dir.file("t.zeb"));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(zb_get_threads(h.get()), e.threads);
    }
}

/* zlib streams of libdeflate are read by zlib, and zlib's streams are read
 * through libdeflate, at every level; damage and too small a buffer give
 * zlib's codes. */
TEST(DeflateCodec, StreamsAreZlibsBothWays)
{
    const bytes plain = zt::text_like(200000, 3);
    for (int level = -1; level <= 12; level++) {
        SCOPED_TRACE(level);
        bytes out(plain.size() + 1024);
        size_t n = out.size();
        ASSERT_TRUE(zb_deflate_page(plain.data(), plain.size(), level, out.data(), &n));
        bytes back(plain.size());
        uLongf back_len = static_cast<uLongf>(back.size());
        ASSERT_EQ(uncompress(back.data(), &back_len, out.data(), n), Z_OK);
        EXPECT_TRUE(back == plain);
        if (level > 9)
            continue;
        uLongf zn = compressBound(plain.size());
        bytes z(zn);
        ASSERT_EQ(compress2(z.data(), &zn, plain.data(), plain.size(), level), Z_OK);
        bytes mine(plain.size());
        size_t len = 0;
        ASSERT_EQ(zb_inflate_page(z.data(), zn, mine.data(), mine.size(), &len), Z_OK);
        EXPECT_EQ(len, plain.size());
        EXPECT_TRUE(mine == plain);
    }
    bytes out(plain.size());
    size_t n = out.size();
    EXPECT_FALSE(zb_deflate_page(plain.data(), plain.size(), 13, out.data(), &n));
    n = 100;
    EXPECT_FALSE(zb_deflate_page(zt::pattern(5000).data(), 5000, 6, out.data(), &n))
        << "does not fit";
    n = out.size();
    ASSERT_TRUE(zb_deflate_page(plain.data(), plain.size(), 6, out.data(), &n));
    bytes back(plain.size());
    size_t len = 0;
    EXPECT_EQ(zb_inflate_page(out.data(), n, back.data(), plain.size() - 1, &len), Z_BUF_ERROR);
    bytes damaged(out.begin(), out.begin() + static_cast<long>(n));
    damaged[n - 1] ^= 1; /* the check value */
    EXPECT_EQ(zb_inflate_page(damaged.data(), n, back.data(), back.size(), &len), Z_DATA_ERROR);
    EXPECT_EQ(zb_inflate_page(out.data(), n / 2, back.data(), back.size(), &len), Z_DATA_ERROR);
    bytes trailing(out.begin(), out.begin() + static_cast<long>(n));
    trailing.insert(trailing.end(), {1, 2, 3});
    EXPECT_EQ(zb_inflate_page(trailing.data(), trailing.size(), back.data(), back.size(), &len),
              Z_OK)
        << "bytes after the stream are ignored, as zlib's uncompress does";
}

} // namespace
