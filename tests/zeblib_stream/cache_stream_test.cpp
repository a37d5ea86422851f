/*
 * cache_stream_test.cpp -- the page cache and the paged path of the byte
 * stream over an in-memory paged container: hits, misses and replacement
 * order, write-through of whole pages, partial writes collected in the
 * cache and stored when the page is left, completed or purged.
 */
#include "support/mem_image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zt::bytes;

constexpr uint32_t kPage = 4096;

class Stream : public ::testing::Test {
  protected:
    zt::TempDir dir;
    zt::mem_image im;
    zb_handle *zb = nullptr;

    void open(uint64_t imagesize, int slots = 0, int mode = 0)
    {
        if (slots > 0)
            setenv("ZEBLIB_CACHE_PAGES", std::to_string(slots).c_str(), 1);
        im.put("pagesize", kPage);
        im.put_quad("imagesize", imagesize);
        zb = zt::open_mem(im, dir.file("image"), mode);
        unsetenv("ZEBLIB_CACHE_PAGES");
        ASSERT_NE(zb, nullptr);
        /* Pages coded on this thread: what the container holds is looked at
         * right after each call (the workers are tested in pipeline_test). */
        zb_set_threads(zb, 1);
    }
    void TearDown() override
    {
        if (zb)
            zb_close(zb);
    }
    /* Pages 0..n-1 stored plain, each filled with its own pattern. */
    std::vector<bytes> store_pages(uint32_t n)
    {
        std::vector<bytes> pages;
        for (uint32_t p = 0; p < n; p++) {
            pages.push_back(zt::pattern(kPage, 100 + p));
            im.put("page" + std::to_string(p), 0, pages.back());
        }
        return pages;
    }
    bytes read_at(uint64_t offset, size_t n)
    {
        bytes out(n, 0xAA);
        EXPECT_EQ(zb_seek(zb, static_cast<int64_t>(offset), 0), static_cast<int64_t>(offset));
        ptrdiff_t got = zb_read(zb, out.data(), n);
        EXPECT_GE(got, 0);
        out.resize(static_cast<size_t>(std::max<ptrdiff_t>(got, 0)));
        return out;
    }
    std::vector<int64_t> cached_pages() const
    {
        std::vector<int64_t> r;
        for (const auto &s : zb->cache_slots)
            r.push_back((s.slot_flags & ZB_SLOT_ASSIGNED) ? s.pagenum : -1);
        return r;
    }
};

TEST_F(Stream, HitsMissesAndReplacementOrder)
{
    struct row {
        int slots;
        std::vector<int> reads;
        std::vector<int64_t> slots_after;
        uint64_t hits, misses;
    };
    const row rows[] = {
        {2, {0, 1, 0}, {0, 1}, 1, 2},
        {2, {0, 1, 2}, {2, 1}, 0, 3},    /* page 2 takes the older slot */
        {2, {0, 1, 0, 2}, {0, 2}, 1, 3}, /* page 0 was refreshed */
        {3, {0, 1, 2, 0, 3, 0, 4}, {0, 3, 4}, 2, 5},
        {3, {0, 1, 2, 0, 3, 4, 5}, {5, 3, 4}, 1, 6},
        {1, {0, 1, 0, 0, 1}, {1}, 0, 4}, /* a single slot, reused */
    };
    for (const row &r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.reads));
        im = zt::mem_image{};
        const auto pages = store_pages(6);
        open(6 * kPage, r.slots);
        for (int p : r.reads) {
            /* Two reads inside the page: the second is served by pb. */
            const auto page = static_cast<size_t>(p);
            EXPECT_EQ(read_at(uint64_t{kPage} * page + 10, 100), zt::slice(pages[page], 10, 100));
            EXPECT_EQ(read_at(uint64_t{kPage} * page + 3000, 1096),
                      zt::slice(pages[page], 3000, 1096));
        }
        EXPECT_EQ(cached_pages(), r.slots_after);
        EXPECT_EQ(zb->cache_hits, r.hits);
        EXPECT_EQ(zb->cache_misses, r.misses);
        zb_close(zb);
        zb = nullptr;
    }
}

TEST_F(Stream, ReadsAtTheEndAndAcrossPages)
{
    auto pages = store_pages(3);
    im.segs.erase("page1"); /* missing: reads as zeros */
    open(3 * kPage - 24);
    EXPECT_EQ(read_at(3 * kPage - 24, 10).size(), 0u);
    EXPECT_EQ(read_at(3 * kPage - 64, 100), bytes(pages[2].end() - 64, pages[2].end() - 24));
    EXPECT_EQ(zb_tell(zb), 3 * kPage - 24);
    bytes all = read_at(0, 3 * kPage);
    ASSERT_EQ(all.size(), 3 * kPage - 24);
    EXPECT_EQ(bytes(all.begin(), all.begin() + kPage), pages[0]);
    EXPECT_EQ(bytes(all.begin() + kPage, all.begin() + 2 * kPage), bytes(kPage, 0));
    EXPECT_EQ(bytes(all.begin() + 2 * kPage, all.end()),
              bytes(pages[2].begin(), pages[2].end() - 24));
    EXPECT_GE(zb->bytes_copied, 3u * kPage - 24);

    /* A short page inside the image ends the read at its last byte. */
    im.put("page1", 0, bytes(100, 7));
    zb_close(zb);
    zb = zt::open_mem(im, dir.file("image"));
    ASSERT_NE(zb, nullptr);
    all = read_at(0, 3 * kPage);
    ASSERT_EQ(all.size(), kPage + 100u);
    EXPECT_EQ(bytes(all.begin() + kPage, all.end()), bytes(100, 7));
}

TEST_F(Stream, PagedReadWithoutPageSizeFails)
{
    im.put_quad("imagesize", 100);
    zb = zt::open_mem(im, dir.file("image"));
    ASSERT_NE(zb, nullptr);
    unsigned char b[10];
    errno = 0;
    EXPECT_EQ(zb_read(zb, b, sizeof b), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(zb_tell(zb), 0);
}

TEST_F(Stream, OneByteAtOffsetFive)
{
    open(0);
    zb_set_compression(zb, ZB_COMPRESSION_NONE, 0);
    const unsigned char b = 0x7F;
    zb_seek(zb, 5, 0);
    ASSERT_EQ(zb_write(zb, &b, 1), 1);
    EXPECT_FALSE(im.has("page0")) << "kept in the cache until the page is left";
    EXPECT_EQ(zb_get_imagesize(zb), 6);
    ASSERT_EQ(zb_purge(zb), 0);
    EXPECT_EQ(im.at("page0").value, (bytes{0, 0, 0, 0, 0, 0x7F}));
    zb_close(zb);
    zb = nullptr;
    EXPECT_EQ(zb_decode_quad(im.at("imagesize").value.data()), 6u);
}

TEST_F(Stream, FailedLoadLeavesNoBytesInANewPage)
{
    /* Writing into a page that cannot be loaded starts from zeros: neither
     * the marker copies of a missing page nor the bytes of a damaged page
     * that decoded in part become image data. */
    const bytes old = zt::text_like(kPage, 3);
    uLongf n = compressBound(kPage);
    bytes z(n);
    ASSERT_EQ(compress2(z.data(), &n, old.data(), old.size(), 6), Z_OK);
    z.resize(n);
    z.back() ^= 0xFF; /* the check value: the data itself decodes */
    im.put("page1", 1, z);
    open(4 * kPage, 0, ZB_FILL_MISSING_PAGES);
    ASSERT_EQ(zb_create_badflag(zb), 0);
    zb_set_compression(zb, ZB_COMPRESSION_NONE, 0);
    const unsigned char b = 0x7F;
    for (int p : {0, 1}) {
        SCOPED_TRACE(p);
        zb_seek(zb, int64_t{kPage} * p + 5, 0);
        ASSERT_EQ(zb_write(zb, &b, 1), 1);
        ASSERT_EQ(zb_purge(zb), 0);
        EXPECT_EQ(im.at("page" + std::to_string(p)).value, (bytes{0, 0, 0, 0, 0, 0x7F}));
    }
}

TEST_F(Stream, PagesOfZerosReadAndWrittenThroughAReusedBuffer)
{
    /* A page of zeros (stored as its length, or not stored) is read without
     * filling the slot's buffer, which still holds the page read before it:
     * reads must give zeros, and a write into the page must store zeros
     * around its bytes, with one thread and with pages decoded ahead. */
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        im = zt::mem_image();
        const bytes data = zt::pattern(kPage, 9);
        im.put("page0", 0, data);
        im.put("page1", ZB_PAGEFLAG_COMPRESSED | ZB_PAGEFLAG_ALG_ZERO, zt::builder().be32(kPage).b);
        im.put("page3", 0, data);
        open(4 * kPage, 1);
        zb_set_threads(zb, threads);
        zb_set_compression(zb, ZB_COMPRESSION_NONE, 0);
        const zb_range all = {0, 4 * kPage};
        if (threads > 1) {
            ASSERT_EQ(zb_read_ahead(zb, &all, 1), 0);
        }
        const bytes zeros(kPage, 0);
        EXPECT_EQ(read_at(0, kPage), data);
        EXPECT_EQ(read_at(kPage, kPage), zeros) << "the stored zero page";
        EXPECT_EQ(read_at(2 * kPage, kPage), zeros) << "the missing page";
        EXPECT_EQ(read_at(3 * kPage, kPage), data);
        for (const uint64_t p : {uint64_t{1}, uint64_t{2}}) {
            SCOPED_TRACE(p);
            EXPECT_EQ(read_at(0, 16), bytes(data.begin(), data.begin() + 16));
            EXPECT_EQ(read_at(kPage * p + 100, 8), bytes(8, 0));
            const unsigned char b = 0x7F;
            ASSERT_EQ(zb_write(zb, &b, 1), 1);
            ASSERT_EQ(zb_purge(zb), 0);
            bytes expected = zeros;
            expected[108] = 0x7F;
            EXPECT_EQ(im.at("page" + std::to_string(p)).value, expected);
            EXPECT_EQ(read_at(kPage * p, kPage), expected);
        }
        zb_close(zb);
        zb = nullptr;
    }
}

TEST_F(Stream, AShortPageReadAsZerosThenWrittenKeepsNoOtherPagesBytes)
{
    /* The last page of the image is short and, when first read, cannot be
     * decoded: it reads as zeros without its bytes in the slot, whose
     * buffer still holds the page read there before.  Readable again (the
     * failure was passing), a write past its stored end must put zeros
     * between that end and the new byte, not the other page's bytes.  With
     * a sector as large as a page, no marker copies fill the tail. */
    const std::vector<bytes> pages = store_pages(2);
    im.put("sectorsize", kPage);
    im.put("page2", ZB_PAGEFLAG_COMPRESSED, bytes(10, 0xEE));
    open(2 * kPage + 100, 2);
    zb_set_compression(zb, ZB_COMPRESSION_NONE, 0);
    EXPECT_EQ(read_at(0, kPage), pages[0]);
    EXPECT_EQ(read_at(kPage, kPage), pages[1]);
    EXPECT_EQ(read_at(2 * kPage, 100), bytes(100, 0)) << "the page that cannot be decoded";
    const bytes tail = zt::pattern(100, 7);
    im.put("page2", 0, tail);
    EXPECT_EQ(read_at(kPage, 16), bytes(pages[1].begin(), pages[1].begin() + 16));
    ASSERT_EQ(zb_seek(zb, 2 * int64_t{kPage} + 200, 0), 2 * int64_t{kPage} + 200);
    const unsigned char b = 0x7F;
    ASSERT_EQ(zb_write(zb, &b, 1), 1);
    ASSERT_EQ(zb_purge(zb), 0);
    bytes expected = tail;
    expected.resize(200, 0);
    expected.push_back(0x7F);
    EXPECT_EQ(im.at("page2").value, expected);
    EXPECT_EQ(read_at(2 * kPage + 100, 100), bytes(100, 0));
}

TEST_F(Stream, WriteAcrossAPageBoundary)
{
    open(0);
    zb_set_compression(zb, ZB_COMPRESSION_NONE, 0);
    const bytes data = zt::pattern(100, 5);
    zb_seek(zb, kPage - 46, 0);
    ASSERT_EQ(zb_write(zb, data.data(), data.size()), 100);
    ASSERT_TRUE(im.has("page0")) << "the completed page is stored at once";
    EXPECT_FALSE(im.has("page1"));
    const bytes &p0 = im.at("page0").value;
    ASSERT_EQ(p0.size(), kPage);
    EXPECT_TRUE(zb_all_zero(p0.data(), kPage - 46));
    EXPECT_EQ(bytes(p0.end() - 46, p0.end()), bytes(data.begin(), data.begin() + 46));
    EXPECT_EQ(zb_get_imagesize(zb), kPage + 54);
    EXPECT_EQ(zb_tell(zb), kPage + 54);
    ASSERT_EQ(zb_purge(zb), 0);
    EXPECT_EQ(im.at("page1").value, bytes(data.begin() + 46, data.end()));
    EXPECT_EQ(read_at(kPage - 46, 200), data);
}

TEST_F(Stream, WholePageWriteGoesThroughTheCache)
{
    auto pages = store_pages(2);
    open(2 * kPage, 2);
    EXPECT_EQ(read_at(0, 10), bytes(pages[0].begin(), pages[0].begin() + 10));
    EXPECT_EQ(read_at(kPage, 10), bytes(pages[1].begin(), pages[1].begin() + 10));
    const size_t updates = im.page_updates;
    const bytes fresh = zt::text_like(kPage, 77);
    zb_seek(zb, 0, 0);
    ASSERT_EQ(zb_write(zb, fresh.data(), fresh.size()), kPage);
    EXPECT_EQ(im.page_updates, updates + 1) << "stored at once";
    EXPECT_EQ(zb_tell(zb), kPage);
    /* The cached copy holds the new bytes: reading does not fetch again. */
    const size_t fetches = im.get_calls;
    EXPECT_EQ(read_at(0, kPage), fresh);
    EXPECT_EQ(im.get_calls, fetches);
    zb_close(zb);
    zb = zt::open_mem(im, dir.file("image"));
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(read_at(0, kPage), fresh);
}

TEST_F(Stream, DirtyPageIsStoredOnClose)
{
    open(0);
    const bytes data = zt::text_like(3000, 9);
    ASSERT_EQ(zb_write(zb, data.data(), data.size()), 3000);
    EXPECT_FALSE(im.has("page0"));
    zb_close(zb);
    zb = nullptr;
    ASSERT_TRUE(im.has("page0"));
    EXPECT_EQ(im.at("page0").arg, 1u) << "zlib, as the container asks";
    EXPECT_EQ(zb_decode_quad(im.at("imagesize").value.data()), 3000u);
    zb = zt::open_mem(im, dir.file("image"));
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(read_at(0, 5000), data);
}

} // namespace

TEST_F(Stream, CacheCanBeResizedAndKeepsDirtyData)
{
    open(0);
    zt::bytes b = zt::pattern(10, 3);
    ASSERT_EQ(zb_write(zb, b.data(), b.size()), 10);
    EXPECT_FALSE(im.has("page0")) << "still dirty in the cache";
    EXPECT_EQ(zb_set_cache_pages(zb, 0), -1);
    ASSERT_EQ(zb_set_cache_pages(zb, 3), 0);
    EXPECT_EQ(zb->cache_slots.size(), 3u);
    EXPECT_TRUE(im.has("page0")) << "written back before the slots went";
    EXPECT_EQ(zb->cache_misses, 1u);
    EXPECT_EQ(read_at(0, 10), b);
    EXPECT_EQ(zb->cache_misses, 2u) << "the new cache starts empty";
}

/* A driver write that fails changes neither the position nor the image
 * size, even where it was to start beyond the end. */
TEST(StreamDriverWrite, FailedWriteLeavesSizeAndPosition)
{
    zt::TempDir dir;
    zt::mem_image im;
    im.put("pagesize", kPage);
    im.put_quad("imagesize", 100);
    zt::mem_image_for_next_open(&im);
    zb_handle *zb = zb_open_with(dir.file("image").c_str(), O_RDWR, 0, &zt::mem_vnode_with_write);
    ASSERT_NE(zb, nullptr);
    im.failing_writes = true;
    ASSERT_EQ(zb_seek(zb, 5000, 0), 5000);
    EXPECT_EQ(zb_write(zb, "abc", 3), -1);
    EXPECT_EQ(zb_tell(zb), 5000);
    EXPECT_EQ(zb->image_size, 100u);
    im.failing_writes = false;
    EXPECT_EQ(zb_write(zb, "abc", 3), 3);
    EXPECT_EQ(zb->image_size, 5003u);
    zb_close(zb);
}

/* A read on a handle with no current page flushes the cache before it asks
 * for a slot, as every page change does. */
TEST_F(Stream, FirstReadTracesTheFlushBeforeTheSlot)
{
    store_pages(1);
    open(kPage);
    const std::string path = dir.file("trace");
    FILE *saved = zb_trace_file;
    zb_trace_file = fopen(path.c_str(), "w");
    ASSERT_NE(zb_trace_file, nullptr);
    bytes b(10);
    EXPECT_EQ(zb_read(zb, b.data(), b.size()), 10);
    fclose(zb_trace_file);
    zb_trace_file = saved;
    const bytes t = zt::read_file(path);
    const std::string got(t.begin(), t.end());
    const std::string head = got.substr(0, got.find("zb_cache_alloc("));
    EXPECT_EQ(head.substr(head.find('\n') + 1), "zb_cache_flush()\n") << got;
}
