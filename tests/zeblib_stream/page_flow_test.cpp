/*
 * page_flow_test.cpp -- how pages move between the caller, the page cache
 * and the workers: pages filled by writes in pieces are handed over as
 * whole pages are (the same file as one thread writes, the page handed
 * over before the next one is loaded, one cache slot in use); stored pages
 * read ahead are read with pread on the workers, enciphered ones deciphered
 * there, and a read that fails there fails as it does on one thread; page
 * buffers are reused rather than mapped for every page, and those of an
 * image with a key are wiped when they are kept.
 */
#include "page_pool.h"
#include "pipeline_support.h"
#include "segments.h"
#include "stream.h"
#include "support/environment.h"
#include "support/mem_image.h"
#include "support/support.h"
#include "support/sys_faults.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using zt::bytes;

/* Blocks of text, noise and zeros, one kind every `block` bytes. */
bytes mixed(size_t size, size_t block)
{
    bytes data(size);
    for (size_t at = 0, i = 0; at < size; at += block, i++) {
        const size_t n = std::min(block, size - at);
        const auto seed = static_cast<uint32_t>(i);
        const bytes b = i % 3 == 0   ? zt::text_like(n, seed)
                        : i % 3 == 1 ? zt::pattern(n, seed)
                                     : bytes(n, 0);
        std::copy(b.begin(), b.end(), data.begin() + static_cast<long>(at));
    }
    return data;
}

/* The segments as the library lists them, with their args and the digests
 * of their values read through it (random ones zeroed). */
std::string listing(const std::string &name, const char *passphrase)
{
    zt::scoped_env pass("ZEBLIB_PASSPHRASE", passphrase);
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
        if (n == "badflag" || n == "zebkey_aes256")
            value.assign(len, 0);
        out += n + " " + std::to_string(arg) + " " + zt::sha256_hex(value.data(), len) + "\n";
    }
    return out;
}

/* ---- pages written in pieces ---- */

struct pieces_case {
    const char *label;
    const char *name;
    uint32_t page;
    size_t piece;
    const char *passphrase;
};

const pieces_case pieces_cases[] = {
    /* Four pieces a page, ending on its end. */
    {"aligned", "p.zeb", 4u << 20, 1u << 20, nullptr},
    /* Pages of two and a half pieces: a piece ends one page and starts the
     * next. */
    {"straddling", "p.zeb", 2560u << 10, 1u << 20, nullptr},
    /* Writes of three whole pages and more: each goes as a page written
     * whole. */
    {"several_pages", "p.zeb", 4u << 20, 12u << 20, nullptr},
    {"encrypted", "p.zeb", 2560u << 10, 1u << 20, "pieces pass"},
    {"zbd", "p.zbd", 2560u << 10, 1u << 20, nullptr},
};

void PrintTo(const pieces_case &c, std::ostream *os) { *os << c.label; }

struct pieces_run {
    std::string stats, writes, messages;
    std::vector<zt::page_event> events;
};

class Pieces : public ::testing::TestWithParam<pieces_case> {
  protected:
    const bytes data = mixed(5 * (4u << 20) + 300000, 700000);

    /* Writes the data in pieces; with workers, checks after every write
     * that the last page the pieces completed is still with them (the load
     * of the next page did not wait for it) and that the cache holds no
     * more than the page being filled. */
    pieces_run write(const std::string &name, int threads)
    {
        const pieces_case &c = GetParam();
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", c.passphrase);
        pieces_run run;
        zt::trace_to_file trace;
        zb_handle *zb = zb_open(name.c_str(), O_RDWR | O_CREAT, 0644);
        EXPECT_NE(zb, nullptr);
        if (!zb)
            return run;
        zb_set_reporter(zb, zt::collecting_reporter);
        zt::reported().clear();
        EXPECT_EQ(zb_set_threads(zb, threads), 0);
        zb_set_compression(zb, ZB_COMPRESSION_ZLIB, 1);
        EXPECT_EQ(zb_change_pagesize(zb, c.page), 0);
        zt::page_events.clear();
        zb_set_page_write_callback(zb, zt::record_event);
        for (size_t at = 0; at < data.size();) {
            const size_t n = std::min(c.piece, data.size() - at);
            EXPECT_EQ(zb_write(zb, data.data() + at, n), static_cast<ptrdiff_t>(n));
            at += n;
            const auto completed = static_cast<int64_t>(at / c.page);
            if (threads > 1 && completed > 0) {
                EXPECT_EQ(zb->pages_pending_through, completed - 1)
                    << "after " << at << " bytes: the page filled last was stored already";
            }
            const auto held =
                std::count_if(zb->cache_slots.begin(), zb->cache_slots.end(), [](const zb_page &s) {
                    return (s.slot_flags & ZB_SLOT_ASSIGNED) != 0;
                });
            EXPECT_LE(held, 1) << "after " << at << " bytes";
        }
        EXPECT_EQ(zb_purge(zb), 0);
        run.stats = zt::statistics(zb);
        EXPECT_EQ(zb_close(zb), 0);
        run.writes = zt::segment_writes(trace.text());
        run.events = zt::page_events;
        run.messages = zt::reported();
        return run;
    }
};

TEST_P(Pieces, FourWorkersWriteTheFileOneWrites)
{
    const pieces_case &c = GetParam();
    zt::TempDir one_dir, four_dir;
    const std::string one = one_dir.file(c.name), four = four_dir.file(c.name);
    const pieces_run base = write(one, 1);
    const pieces_run r = write(four, 4);
    ASSERT_FALSE(base.events.empty());
    EXPECT_EQ(r.stats, base.stats);
    EXPECT_EQ(r.events, base.events);
    EXPECT_EQ(r.messages, base.messages);
    EXPECT_EQ(r.writes, base.writes);
    EXPECT_EQ(listing(four, c.passphrase), listing(one, c.passphrase));
    /* Nothing random is stored but the marker without a key. */
    if (!c.passphrase && std::string(c.name) == "p.zeb") {
        EXPECT_TRUE(zt::without_marker(four) == zt::without_marker(one)) << "the files differ";
    }
    zt::scoped_env pass("ZEBLIB_PASSPHRASE", c.passphrase);
    zt::handle_ptr zb = zt::open_image(four);
    ASSERT_NE(zb, nullptr);
    EXPECT_TRUE(zt::read_at(zb.get(), 0, data.size()) == data);
}

INSTANTIATE_TEST_SUITE_P(Containers, Pieces, ::testing::ValuesIn(pieces_cases),
                         [](const auto &test) { return std::string(test.param.label); });

/* A page filled in pieces out of order, or only in part, stays in the
 * cache and is written back from it, as before. */
TEST(PiecesOutOfOrder, StayInTheCacheUntilWrittenBack)
{
    zt::TempDir dir;
    constexpr uint32_t kPage = 65536;
    const bytes data = mixed(3 * kPage, 20000);
    zt::handle_ptr zb = zt::open_image(dir.file("o.zeb"), O_RDWR | O_CREAT);
    ASSERT_NE(zb, nullptr);
    ASSERT_EQ(zb_set_threads(zb.get(), 4), 0);
    ASSERT_EQ(zb_change_pagesize(zb.get(), kPage), 0);
    /* Page 0: its second half first. */
    ASSERT_EQ(zb_seek(zb.get(), kPage / 2, 0), kPage / 2);
    ASSERT_EQ(zb_write(zb.get(), data.data() + kPage / 2, kPage / 2), kPage / 2);
    ASSERT_EQ(zb_seek(zb.get(), 0, 0), 0);
    ASSERT_EQ(zb_write(zb.get(), data.data(), kPage / 2), kPage / 2);
    /* Page 1 in order: it leaves the cache; page 0 is still there. */
    ASSERT_EQ(zb_seek(zb.get(), kPage, 0), static_cast<int64_t>(kPage));
    for (size_t at = kPage; at < 2 * kPage; at += kPage / 4)
        ASSERT_EQ(zb_write(zb.get(), data.data() + at, kPage / 4), kPage / 4);
    std::vector<int64_t> cached;
    for (const zb_page &s : zb->cache_slots)
        if (s.slot_flags & ZB_SLOT_ASSIGNED)
            cached.push_back(s.pagenum);
    EXPECT_EQ(cached, std::vector<int64_t>{0});
    ASSERT_EQ(zb_write(zb.get(), data.data() + 2 * kPage, kPage), static_cast<ptrdiff_t>(kPage));
    EXPECT_TRUE(zt::read_at(zb.get(), 0, data.size()) == data);
}

/* ---- stored pages read on the workers ---- */

struct read_case {
    const char *label;
    const char *name;
    int compression;
    const char *passphrase;
};

const read_case read_cases[] = {
    {"zlib", "r.zeb", ZB_COMPRESSION_ZLIB, nullptr},
    {"plain", "r.zeb", ZB_COMPRESSION_NONE, nullptr},
    {"encrypted", "r.zeb", ZB_COMPRESSION_ZLIB, "reads pass"},
    {"encrypted_plain", "r.zeb", ZB_COMPRESSION_NONE, "reads pass"},
    {"zbd", "r.zbd", ZB_COMPRESSION_ZLIB, nullptr},
};

void PrintTo(const read_case &c, std::ostream *os) { *os << c.label; }

constexpr uint32_t kReadPage = 262144;
constexpr int kReadPages = 8;

class WorkerReads : public ::testing::TestWithParam<read_case> {
  protected:
    zt::TempDir dir;
    /* A short last page, whose length is not a whole number of blocks. */
    const bytes data = mixed(kReadPages * kReadPage - 4099, 100000);
    std::string name;

    void SetUp() override
    {
        const read_case &c = GetParam();
        name = dir.file(c.name);
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", c.passphrase);
        zt::handle_ptr zb = zt::open_image(name, O_RDWR | O_CREAT);
        ASSERT_NE(zb, nullptr);
        ASSERT_EQ(zb_set_threads(zb.get(), 1), 0);
        zb_set_compression(zb.get(), c.compression, 1);
        ASSERT_EQ(zb_change_pagesize(zb.get(), kReadPage), 0);
        ASSERT_EQ(zb_write(zb.get(), data.data(), data.size()),
                  static_cast<ptrdiff_t>(data.size()));
    }

    struct read_run {
        bytes read;
        std::string stats, messages;
        int error = 0; /* of the first read that failed */
        std::vector<zt::pread_recorder::call> calls;
    };

    /* Reads the image through, announced whole, with the given workers;
     * the preads that touch [fail_from, fail_to) fail. */
    read_run read(int threads, bool strict, uint64_t fail_from = 0, uint64_t fail_to = 0)
    {
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", GetParam().passphrase);
        read_run run;
        zt::pread_recorder preads(fail_from, fail_to);
        {
            zt::handle_ptr zb = zt::open_image(name);
            EXPECT_NE(zb, nullptr);
            if (!zb)
                return run;
            zb_set_reporter(zb.get(), zt::collecting_reporter);
            zt::reported().clear();
            EXPECT_EQ(zb_set_threads(zb.get(), threads), 0);
            EXPECT_EQ(zb_set_cache_pages(zb.get(), 2), 0);
            zb_set_strict_pages(zb.get(), strict ? 1 : 0);
            const zb_range whole{0, data.size()};
            EXPECT_EQ(zb_read_ahead(zb.get(), &whole, 1), 0);
            for (uint64_t at = 0; at < data.size(); at += kReadPage) {
                const size_t n =
                    static_cast<size_t>(std::min<uint64_t>(kReadPage, data.size() - at));
                bytes buf(n, 0xEE);
                errno = 0;
                EXPECT_EQ(zb_seek(zb.get(), static_cast<int64_t>(at), 0), static_cast<int64_t>(at));
                const ptrdiff_t got = zb_read(zb.get(), buf.data(), n);
                if (got < 0 && run.error == 0)
                    run.error = errno;
                buf.resize(static_cast<size_t>(std::max<ptrdiff_t>(got, 0)));
                run.read.insert(run.read.end(), buf.begin(), buf.end());
                run.read.push_back(0xAA); /* a mark between pages */
            }
            run.stats = zt::statistics(zb.get());
            run.messages = zt::reported();
        }
        run.calls = preads.calls();
        return run;
    }

    /* Where page p's stored bytes are in its file. */
    zb_seg_location stored_page(int64_t p)
    {
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", GetParam().passphrase);
        zt::handle_ptr zb = zt::open_image(name);
        zb_seg_location where;
        EXPECT_NE(zb, nullptr);
        if (zb) {
            EXPECT_EQ(zb_locate_seg(zb.get(), ("page" + std::to_string(p)).c_str(), &where), 0);
        }
        return where;
    }
};

bytes with_marks(const bytes &data)
{
    bytes out;
    for (size_t at = 0; at < data.size(); at += kReadPage) {
        const size_t n = std::min<size_t>(kReadPage, data.size() - at);
        out.insert(out.end(), data.begin() + static_cast<long>(at),
                   data.begin() + static_cast<long>(at + n));
        out.push_back(0xAA);
    }
    return out;
}

TEST_P(WorkerReads, StoredBytesAreReadOnTheWorkers)
{
    const std::thread::id self = std::this_thread::get_id();
    const read_run base = read(1, true);
    EXPECT_TRUE(base.read == with_marks(data)) << "different bytes";
    const read_run r = read(4, true);
    EXPECT_TRUE(r.read == base.read) << "different bytes";
    EXPECT_EQ(r.stats, base.stats);
    EXPECT_EQ(r.messages, base.messages);
    /* The stored bytes of pages (more than a frame's header or tail) are
     * read on the calling thread with one thread, and never with four. */
    auto data_reads = [](const std::vector<zt::pread_recorder::call> &calls, bool on_self,
                         std::thread::id self_id) {
        return std::count_if(calls.begin(), calls.end(), [&](const auto &c) {
            return c.bytes > 100 && (c.thread == self_id) == on_self;
        });
    };
    EXPECT_GE(data_reads(base.calls, true, self), kReadPages);
    EXPECT_EQ(data_reads(base.calls, false, self), 0);
    EXPECT_EQ(data_reads(r.calls, true, self), 0) << "a page was read on the handle's thread";
    EXPECT_GE(data_reads(r.calls, false, self), kReadPages);
}

/* A stored page that cannot be read (the disk fails under it) fails the
 * read with EIO in strict mode and reads as zeros otherwise, with one
 * worker as with four, and the pages around it read whole. */
TEST_P(WorkerReads, APageThatCannotBeReadFailsAsOnOneThread)
{
    const zb_seg_location where = stored_page(3);
    ASSERT_GT(where.length, 100u);
    const uint64_t from = where.offset + where.length / 2, to = from + 1;
    for (const bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "strict" : "zeros");
        const read_run base = read(1, strict, from, to);
        const read_run r = read(4, strict, from, to);
        EXPECT_EQ(base.error, strict ? EIO : 0);
        EXPECT_EQ(r.error, base.error);
        EXPECT_TRUE(r.read == base.read) << "different bytes";
        EXPECT_EQ(r.stats, base.stats);
        EXPECT_EQ(r.messages, base.messages);
        bytes expected = with_marks(data);
        const size_t page3 = 3 * (kReadPage + 1);
        if (strict)
            expected.erase(expected.begin() + static_cast<long>(page3),
                           expected.begin() + static_cast<long>(page3 + kReadPage));
        else
            std::fill(expected.begin() + static_cast<long>(page3),
                      expected.begin() + static_cast<long>(page3 + kReadPage), 0);
        EXPECT_TRUE(base.read == expected);
    }
}

/* A write into a stored page that cannot be read (the disk fails under
 * it) fails with EIO and stores nothing: the page's other bytes are not
 * replaced by zeros.  Read again once the disk reads, the page is as it
 * was. */
TEST_P(WorkerReads, AWriteIntoAPageThatCannotBeReadStoresNothing)
{
    const zb_seg_location where = stored_page(3);
    ASSERT_GT(where.length, 100u);
    const uint64_t from = where.offset + where.length / 2;
    const bytes piece(10, 0x5A);
    {
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", GetParam().passphrase);
        zt::handle_ptr zb = zt::open_image(name, O_RDWR);
        ASSERT_NE(zb, nullptr);
        zb_set_reporter(zb.get(), zt::collecting_reporter);
        zt::pread_recorder preads(from, from + 1);
        const int64_t at = 3 * int64_t{kReadPage} + 1000;
        ASSERT_EQ(zb_seek(zb.get(), at, 0), at);
        errno = 0;
        EXPECT_EQ(zb_write(zb.get(), piece.data(), piece.size()), -1);
        EXPECT_EQ(errno, EIO);
    }
    const read_run r = read(1, true);
    EXPECT_EQ(r.error, 0);
    EXPECT_TRUE(r.read == with_marks(data)) << "the page changed";
}

INSTANTIATE_TEST_SUITE_P(Containers, WorkerReads, ::testing::ValuesIn(read_cases),
                         [](const auto &test) { return std::string(test.param.label); });

/* A located value reads as zb_get_seg reads it, enciphered or not, for
 * lengths around the cipher's blocks; too small a buffer is refused; a
 * damaged frame gives the code zb_get_seg gives. */
TEST(LocatedValues, ReadAsGetSegReads)
{
    for (const char *passphrase : {static_cast<const char *>(nullptr), "located pass"}) {
        SCOPED_TRACE(passphrase ? "encrypted" : "plain");
        zt::TempDir dir;
        const std::string name = dir.file("v.zeb");
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", passphrase);
        const size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 100, 4101};
        {
            zt::handle_ptr zb = zt::open_image(name, O_RDWR | O_CREAT);
            ASSERT_NE(zb, nullptr);
            for (size_t n : lengths) {
                const bytes v = zt::pattern(n, static_cast<uint32_t>(n));
                ASSERT_EQ(zb_update_seg(zb.get(), ("v" + std::to_string(n)).c_str(),
                                        static_cast<uint32_t>(n + 7), v.data(), n),
                          0);
            }
        }
        zt::handle_ptr zb = zt::open_image(name);
        ASSERT_NE(zb, nullptr);
        for (size_t n : lengths) {
            SCOPED_TRACE(n);
            const std::string seg = "v" + std::to_string(n);
            zb_seg_location where;
            ASSERT_EQ(zb_locate_seg(zb.get(), seg.c_str(), &where), 0);
            EXPECT_EQ(where.arg, n + 7);
            EXPECT_EQ(where.decipher != nullptr, passphrase != nullptr);
            EXPECT_EQ(zb_located_length(where), n);
            bytes got(n + 20, 0xEE);
            size_t len = 0;
            ASSERT_EQ(zb_read_located(where, got.data(), n, &len), 0);
            got.resize(len);
            EXPECT_TRUE(got == zt::segment(zb.get(), seg.c_str()));
            if (n > 0) {
                errno = 0;
                EXPECT_EQ(zb_read_located(where, got.data(), n - 1, &len), -2);
                EXPECT_EQ(errno, E2BIG);
            }
        }
        zb_seg_location where;
        errno = 0;
        EXPECT_EQ(zb_locate_seg(zb.get(), "absent", &where), -1);
        EXPECT_NE(errno, ZB_ERROR_UNSUPPORTED);
    }
}

TEST(LocatedValues, ADamagedFrameGivesGetSegsCode)
{
    zt::TempDir dir;
    const std::string name = dir.file("d.zeb");
    const bytes value = zt::pattern(10000, 5);
    {
        zt::handle_ptr zb = zt::open_image(name, O_RDWR | O_CREAT);
        ASSERT_NE(zb, nullptr);
        ASSERT_EQ(zb_update_seg(zb.get(), "victim", 0, value.data(), value.size()), 0);
        /* More after it than a stream buffers, so that a read through the
         * stream sees the damage too. */
        const bytes after = zt::pattern(20000, 6);
        ASSERT_EQ(zb_update_seg(zb.get(), "after", 0, after.data(), after.size()), 0);
    }
    const bytes file = zt::read_file(name);
    const auto at = std::search(file.begin(), file.end(), value.begin(), value.end());
    ASSERT_NE(at, file.end());
    const auto tail = static_cast<uint64_t>(at - file.begin()) + value.size();
    struct row {
        const char *label;
        uint64_t offset;
        bytes bytes_;
    };
    for (const row &r : {row{"tail magic", tail, {'X'}}, row{"tail length", tail + 7, {0x55}}}) {
        SCOPED_TRACE(r.label);
        zt::TempDir copy_dir;
        const std::string copy = copy_dir.file("d.zeb");
        zt::write_file(copy, file);
        /* Damaged under an open handle (an open refuses the file). */
        zt::handle_ptr zb = zt::open_image(copy);
        ASSERT_NE(zb, nullptr);
        zt::patch_file(copy, r.offset, r.bytes_);
        size_t len = 0;
        const int by_get = zb_get_seg(zb.get(), "victim", nullptr, nullptr, &len);
        zb_seg_location where;
        EXPECT_NE(by_get, 0);
        EXPECT_EQ(zb_locate_seg(zb.get(), "victim", &where), by_get);
    }
}

/* ---- page buffers ---- */

/* Writing and reading many pages through the workers maps a few page
 * buffers, however many pages there are, where one or two a page were
 * mapped before. */
TEST(PageBuffers, AreReusedRatherThanMappedForEveryPage)
{
    zt::TempDir dir;
    constexpr uint32_t kPage = 1u << 20;
    constexpr int kPages = 48, kWorkers = 4;
    const bytes data = mixed(kPages * size_t{kPage}, 300000);
    const std::string name = dir.file("b.zeb");
    /* Buffers in use at once: the cache's, one page and one coded form for
     * every job in the window, and those kept. */
    const uint64_t most = 4 * (kWorkers + 1) + 10;
    uint64_t before = zb_page_buffer_mappings();
    {
        zt::handle_ptr zb = zt::open_image(name, O_RDWR | O_CREAT);
        ASSERT_NE(zb, nullptr);
        ASSERT_EQ(zb_set_threads(zb.get(), kWorkers), 0);
        ASSERT_EQ(zb_set_cache_pages(zb.get(), 2), 0);
        zb_set_compression(zb.get(), ZB_COMPRESSION_ZLIB, 1);
        ASSERT_EQ(zb_change_pagesize(zb.get(), kPage), 0);
        /* Half in whole pages, half in pieces. */
        for (size_t at = 0; at < data.size() / 2; at += kPage)
            ASSERT_EQ(zb_write(zb.get(), data.data() + at, kPage), static_cast<ptrdiff_t>(kPage));
        for (size_t at = data.size() / 2; at < data.size(); at += 300000) {
            const size_t n = std::min<size_t>(300000, data.size() - at);
            ASSERT_EQ(zb_write(zb.get(), data.data() + at, n), static_cast<ptrdiff_t>(n));
        }
    }
    const uint64_t written = zb_page_buffer_mappings() - before;
    EXPECT_LE(written, most) << "mapped while writing " << kPages << " pages";
    before = zb_page_buffer_mappings();
    {
        zt::handle_ptr zb = zt::open_image(name);
        ASSERT_NE(zb, nullptr);
        ASSERT_EQ(zb_set_threads(zb.get(), kWorkers), 0);
        ASSERT_EQ(zb_set_cache_pages(zb.get(), 2), 0);
        const zb_range whole{0, data.size()};
        ASSERT_EQ(zb_read_ahead(zb.get(), &whole, 1), 0);
        EXPECT_TRUE(zt::read_at(zb.get(), 0, data.size()) == data);
    }
    const uint64_t read = zb_page_buffer_mappings() - before;
    EXPECT_LE(read, most) << "mapped while reading " << kPages << " pages";
}

/* The buffers an image with a key lets go hold none of its pages' bytes
 * when kept: they are wiped.  Without a key they are not, which shows that
 * the search finds what is there. */
TEST(PageBuffers, KeptOnesOfAnImageWithAKeyHoldNoPageBytes)
{
    constexpr uint32_t kPage = 65536;
    /* The same stretch of text in every page, so that any buffer that held
     * a page holds it. */
    bytes data = zt::text_like(12 * kPage, 8);
    const bytes probe(data.begin() + 100, data.begin() + 164);
    for (size_t at = kPage; at < data.size(); at += kPage)
        std::copy(probe.begin(), probe.end(), data.begin() + static_cast<long>(at + 100));
    struct finder {
        const bytes *probe;
        int found = 0;
    };
    auto kept_with_probe = [&](zb_handle *zb) {
        finder f{&probe};
        zb_visit_kept_buffers(
            zb,
            [](const zb_page_bytes &b, void *ctx) {
                auto *fd = static_cast<finder *>(ctx);
                if (std::search(b.begin(), b.end(), fd->probe->begin(), fd->probe->end()) !=
                    b.end())
                    fd->found++;
            },
            &f);
        return f.found;
    };
    for (const char *passphrase : {"kept pass", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(passphrase ? "with a key" : "without");
        zt::TempDir dir;
        const std::string name = dir.file("k.zeb");
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", passphrase);
        {
            zt::handle_ptr zb = zt::open_image(name, O_RDWR | O_CREAT);
            ASSERT_NE(zb, nullptr);
            ASSERT_EQ(zb_set_threads(zb.get(), 4), 0);
            zb_set_compression(zb.get(), ZB_COMPRESSION_NONE, 0);
            ASSERT_EQ(zb_change_pagesize(zb.get(), kPage), 0);
            for (size_t at = 0; at < data.size(); at += kPage)
                ASSERT_EQ(zb_write(zb.get(), data.data() + at, kPage),
                          static_cast<ptrdiff_t>(kPage));
            ASSERT_EQ(zb_purge(zb.get()), 0);
            EXPECT_EQ(kept_with_probe(zb.get()) > 0, passphrase == nullptr) << "after writing";
        }
        zt::handle_ptr zb = zt::open_image(name);
        ASSERT_NE(zb, nullptr);
        ASSERT_EQ(zb_set_threads(zb.get(), 4), 0);
        ASSERT_EQ(zb_set_cache_pages(zb.get(), 2), 0);
        const zb_range whole{0, data.size()};
        ASSERT_EQ(zb_read_ahead(zb.get(), &whole, 1), 0);
        EXPECT_TRUE(zt::read_at(zb.get(), 0, data.size()) == data);
        EXPECT_EQ(kept_with_probe(zb.get()) > 0, passphrase == nullptr) << "after reading";
    }
}

} // namespace
