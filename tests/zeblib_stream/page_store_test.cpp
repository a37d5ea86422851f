/*
 * page_store_test.cpp -- pages stored and read through an in-memory paged
 * container: the choice of encoding, the stored bytes of each encoding,
 * page values written by hand, damaged values, the marker fill of short and
 * missing pages, and the page hash segments.
 */
#include "support/mem_image.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <fcntl.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using zt::bytes;

// Eight sectors of 512 bytes. The marker tests depend on this: a page holding 1000 bytes leaves
// sectors 2 to 7 entirely unused.
constexpr uint32_t kPage = 4096;

// Holds copies of the callback record's fields, so tests can compare them after the write has
// returned. The callbacks fill it by position, so the order of the fields must match their
// initializer lists.
struct write_event {
    int32_t phase, algorithm, level, compressed;
    uint32_t to_write, written;
    zb_handle *handle;
};
// File scope because the plain callback receives no context pointer. Tests that loop over rows
// clear it before each row, and TearDown clears it between tests.
std::vector<write_event> events;

void record(const zb_page_write_info *i)
{
    EXPECT_EQ(i->version, 1);
    events.push_back({i->phase, i->algorithm, i->level, i->compressed, i->bytes_to_write,
                      i->bytes_written, i->handle});
}

// compress2 takes the capacity in `n` and returns the stream length there, so the buffer starts at
// the worst-case size and is then trimmed. The result is a bare zlib stream, just as a page
// segment holds it.
bytes zlib_value(const bytes &plain, int level)
{
    uLongf n = compressBound(plain.size());
    bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, plain.data(), plain.size(), level), Z_OK);
    out.resize(n);
    return out;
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

// Each test works on one in-memory image that outlives any single handle. Values can therefore be
// put into `im` behind the library's back, or inspected after a write, and a second handle sees
// the same segments.
class PageStore : public ::testing::Test {
  protected:
    zt::TempDir dir;
    zt::mem_image im;
    // Stays null until open() succeeds, which TearDown checks before closing.
    zb_handle *zb = nullptr;

    // A `pagesize` of 0 leaves that segment out, so the container starts without a page size and
    // takes it from the first write. The segments are in place before the handle is created.
    void open(uint32_t pagesize, uint64_t imagesize, int mode = 0)
    {
        if (pagesize)
            im.put("pagesize", pagesize);
        im.put_quad("imagesize", imagesize);
        zb = zt::open_mem(im, dir.file("image"), mode);
        ASSERT_NE(zb, nullptr);
        /* Pages coded on this thread: what the container holds is looked at
         * right after each call (the workers are tested in pipeline_test). */
        zb_set_threads(zb, 1);
    }
    // The new handle starts with nothing but the stored segments and `mode`. Compression type,
    // callbacks and hash flags set on the old handle have to be set again if a test needs them.
    void reopen(int mode = 0)
    {
        zb_close(zb);
        zb = zt::open_mem(im, dir.file("image"), mode);
        ASSERT_NE(zb, nullptr);
        zb_set_threads(zb, 1);
    }
    void TearDown() override
    {
        // The close has to happen here, while the image and the temporary directory still exist;
        // both are destroyed with the fixture afterwards.
        if (zb)
            zb_close(zb);
        events.clear();
    }

    /* zb_get_page into a buffer of `cap` bytes followed by guard bytes
     * that must stay untouched. */
    int get(int64_t page, bytes &out, size_t cap = kPage, unsigned char fill = 0xAA)
    {
        // The extra 64 bytes carry the same fill value as the rest, so any of them that differs
        // after the call was written past `cap`.
        bytes buf(cap + 64, fill);
        // In and out: the capacity goes in, and on success the length of the page comes back.
        size_t len = cap;
        int r = zb_get_page(zb, page, buf.data(), &len);
        for (size_t i = cap; i < buf.size(); i++)
            if (buf[i] != fill) {
                ADD_FAILURE() << "byte " << i << " written beyond the buffer";
                // One failure per call is enough; a page-sized overrun would otherwise flood the
                // log.
                break;
            }
        buf.resize(cap);
        out = buf;
        // Trimmed only on success. After a failure `out` keeps all `cap` bytes, which lets
        // MissingPages check whether the buffer was left alone or filled with markers.
        if (r == 0)
            out.resize(len);
        return r;
    }

    // Reads through the stream interface instead of asking for a page. The result may be shorter
    // than `n`: in TailOfShortPageHoldsMarkers a request for 2000 bytes returns the 1000 that the
    // page holds.
    bytes read_at(uint64_t offset, size_t n)
    {
        bytes out(n, 0xAA);
        zb_seek(zb, static_cast<int64_t>(offset), 0);
        ptrdiff_t got = zb_read(zb, out.data(), n);
        EXPECT_GE(got, 0);
        // A failed read returns a negative count, which would turn into a huge size in the cast;
        // clamping it to 0 gives an empty result next to the reported failure.
        out.resize(static_cast<size_t>(std::max<ptrdiff_t>(got, 0)));
        return out;
    }
};

TEST_F(PageStore, SixteenMebibyteZeroPageIsStoredAsFourBytes)
{
    open(0, 0); /* no page size yet */
    const bytes zeros(16777216, 0);
    // This single write has to settle the page size as well, so the whole buffer becomes page 0.
    ASSERT_EQ(zb_write(zb, zeros.data(), zeros.size()), 16777216);
    EXPECT_EQ(zb_page_size(zb), 16777216u);
    EXPECT_EQ(im.at("pagesize").arg, 16777216u);
    EXPECT_EQ(im.at("page0").arg, 0x33u);
    // The value of a zero page is only its length, as a 32-bit big-endian number: 16777216 is
    // 0x01000000.
    EXPECT_EQ(im.at("page0").value, (bytes{0x01, 0x00, 0x00, 0x00}));

    reopen();
    EXPECT_EQ(zb_get_imagesize(zb), 16777216);
    bytes page;
    // The capacity must be passed here, because the default of get() is only 4096 bytes.
    ASSERT_EQ(get(0, page, 16777216), 0);
    EXPECT_EQ(page.size(), 16777216u);
    EXPECT_TRUE(zb_all_zero(page.data(), page.size()));
    bytes all = read_at(0, 16777216);
    EXPECT_EQ(all.size(), 16777216u);
    EXPECT_TRUE(zb_all_zero(all.data(), all.size()));
}

TEST_F(PageStore, ShortZeroPageKeepsItsLength)
{
    // Pages 0 and 1 are full, so page 2 is the last one and holds exactly the remaining 1000
    // bytes.
    open(kPage, 2 * kPage + 1000);
    const bytes zeros(1000, 0);
    // The same page is rewritten for each type. With either compressor the zeros shrink to a
    // length; without compression they are stored literally, all 1000 of them.
    for (int type : {ZB_COMPRESSION_ZLIB, ZB_COMPRESSION_LZMA, ZB_COMPRESSION_NONE}) {
        SCOPED_TRACE(type);
        zb_set_compression(zb, type, -1);
        ASSERT_EQ(zb_update_page(zb, 2, zeros.data(), zeros.size()), 0);
        if (type == ZB_COMPRESSION_NONE) {
            EXPECT_EQ(im.at("page2").arg, 0u);
            EXPECT_EQ(im.at("page2").value, zeros);
        } else {
            EXPECT_EQ(im.at("page2").arg, 0x33u);
            // 1000 is 0x03E8, so the length of the data is stored and not the page size of 4096.
            EXPECT_EQ(im.at("page2").value, (bytes{0x00, 0x00, 0x03, 0xE8}));
        }
        bytes page;
        ASSERT_EQ(get(2, page), 0);
        EXPECT_EQ(page, zeros);
    }
}

TEST_F(PageStore, ChoosesTheEncoding)
{
    struct row {
        const char *what;
        int type, level;
        bool random;
        uint32_t arg;
        // Phases 1 and 2 belong to the compression attempt, 3 and 4 to the write. An uncompressed
        // page therefore reports only the last two.
        std::vector<int32_t> phases;
        int32_t algorithm; /* of the first phase, when there is one */
    };
    // Two rules show up here. Level 9 is stored with argument 3 where the other zlib levels use 1.
    // A page that does not shrink, or whose level zlib rejects, is stored plain with argument 0,
    // and the update still succeeds.
    const row rows[] = {
        {"zlib default", ZB_COMPRESSION_ZLIB, -1, false, 1, {1, 2, 3, 4}, 0x00},
        {"zlib 6", ZB_COMPRESSION_ZLIB, 6, false, 1, {1, 2, 3, 4}, 0x00},
        {"zlib 9", ZB_COMPRESSION_ZLIB, 9, false, 3, {1, 2, 3, 4}, 0x00},
        {"zlib, incompressible", ZB_COMPRESSION_ZLIB, -1, true, 0, {1, 2, 3, 4}, 0x00},
        {"zlib, bad level", ZB_COMPRESSION_ZLIB, 42, false, 0, {1, 2, 3, 4}, 0x00},
        {"lzma", ZB_COMPRESSION_LZMA, -1, false, 0x21, {1, 2, 3, 4}, 0x20},
        {"lzma, incompressible", ZB_COMPRESSION_LZMA, -1, true, 0, {1, 2, 3, 4}, 0x20},
        {"none", ZB_COMPRESSION_NONE, -1, false, 0, {3, 4}, 0},
    };
    open(kPage, 4 * kPage);
    zb_set_page_write_callback(zb, record);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        events.clear();
        const bytes data = r.random ? zt::pattern(kPage, 9) : zt::text_like(kPage);
        zb_set_compression(zb, r.type, r.level);
        ASSERT_EQ(zb_update_page(zb, 1, data.data(), data.size()), 0);
        const zt::mem_segment &s = im.at("page1");
        EXPECT_EQ(s.arg, r.arg);

        std::vector<int32_t> phases;
        for (const auto &e : events) {
            phases.push_back(e.phase);
            EXPECT_EQ(e.handle, zb);
            EXPECT_EQ(e.to_write, kPage);
        }
        EXPECT_EQ(phases, r.phases);
        if (r.phases.size() == 4) {
            EXPECT_EQ(events[0].algorithm, r.algorithm);
            // The LZMA level reported is 7 whatever level was requested; for zlib the requested
            // value is passed on unchanged, even 42.
            EXPECT_EQ(events[0].level, r.algorithm == 0x20 ? 7 : r.level);
        }
        EXPECT_EQ(events.back().written, s.value.size());

        /* The stored bytes, checked with the codecs directly. */
        if (r.arg == 0) {
            EXPECT_EQ(s.value, data);
        } else if (r.arg == 0x21) {
            // The 13 bytes ahead of the LZMA data: one properties byte, the dictionary size
            // (0x01000000, 16 MiB) in four little-endian bytes, and the unpacked length in eight.
            const bytes header = zt::builder().u8(0x5D).le32(0x01000000).le64(kPage).b;
            ASSERT_GT(s.value.size(), 13u);
            EXPECT_EQ(bytes(s.value.begin(), s.value.begin() + 13), header);
            EXPECT_LT(s.value.size(), kPage);
        } else {
            // Arguments 1 and 3 both carry an ordinary zlib stream, so one check serves for both.
            bytes plain(kPage);
            uLongf n = kPage;
            ASSERT_EQ(uncompress(plain.data(), &n, s.value.data(), s.value.size()), Z_OK);
            EXPECT_EQ(plain, data);
        }
        bytes page;
        ASSERT_EQ(get(1, page), 0);
        EXPECT_EQ(page, data);
    }
}

/* The callback with a context gets the caller's pointer and the same phases
 * as the plain one; setting either kind replaces the other. */
TEST_F(PageStore, PageWriteCallbackWithContext)
{
    open(kPage, 4 * kPage);
    std::vector<write_event> with_context;
    // It captures nothing, so it converts to a plain function pointer; the vector is reached only
    // through the context argument.
    const auto into = [](void *context, const zb_page_write_info *i) {
        static_cast<std::vector<write_event> *>(context)->push_back(
            {i->phase, i->algorithm, i->level, i->compressed, i->bytes_to_write,
             i->bytes_written, i->handle});
    };
    const bytes data = zt::text_like(kPage, 5);
    zb_set_page_write_callback(zb, record);
    zb_set_page_write_callback_with_context(zb, into, &with_context);
    events.clear();
    ASSERT_EQ(zb_update_page(zb, 1, data.data(), data.size()), 0);
    EXPECT_TRUE(events.empty()) << "the plain callback was replaced";
    std::vector<int32_t> phases;
    for (const write_event &e : with_context) {
        phases.push_back(e.phase);
        EXPECT_EQ(e.handle, zb);
    }
    EXPECT_EQ(phases, (std::vector<int32_t>{1, 2, 3, 4}));

    // Now the other direction: installing the plain callback must silence the one with a context.
    zb_set_page_write_callback(zb, record);
    with_context.clear();
    ASSERT_EQ(zb_update_page(zb, 2, data.data(), data.size()), 0);
    EXPECT_TRUE(with_context.empty());
    EXPECT_EQ(events.size(), 4u);
    zb_set_page_write_callback(zb, nullptr);
}

TEST_F(PageStore, ZeroPageGoesFirstAndReportsItsPhases)
{
    open(kPage, 4 * kPage);
    zb_set_page_write_callback(zb, record);
    zb_set_compression(zb, ZB_COMPRESSION_LZMA, -1);
    const bytes zeros(kPage, 0);
    ASSERT_EQ(zb_update_page(zb, 0, zeros.data(), zeros.size()), 0);
    // Although LZMA is selected, there are exactly four events and all name algorithm 0x30, so the
    // zero test comes before any attempt with the chosen codec.
    ASSERT_EQ(events.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(events[i].phase, static_cast<int>(i) + 1);
        EXPECT_EQ(events[i].algorithm, 0x30);
        EXPECT_EQ(events[i].level, 9);
    }
    EXPECT_EQ(events[3].compressed, 1);
    EXPECT_EQ(events[3].written, 4u);
    EXPECT_EQ(zb->pages_compressed, 1u);
    EXPECT_EQ(zb->pages_written, 1u);
}

/* The whole record at every phase: which encoding was tried, at which level,
 * whether it is marked compressed (a zlib attempt is, even when it fails),
 * the length written, and the counters afterwards. */
TEST_F(PageStore, EveryPhaseReportsTheAttemptSoFar)
{
    enum { text, noise, zeros }; /* noise does not compress */
    struct row {
        const char *what;
        int type, level, data;
        int32_t algorithm, reported_level;
        // One character per event: "0111" means the flag is 0 at phase 1 and 1 at phases 2 to 4,
        // while "00" covers phases 3 and 4 only.
        const char *compressed; /* the flag at each phase, from phase 1 (or 3 when plain) */
        // The exact size of a compressed text page depends on the codec, hence the -1 for lengths
        // that are only bounded.
        int32_t written;        /* at phase 4; -1: less than a page */
        uint64_t compressed_pages;
    };
    // The two incompressible rows differ on purpose. A zlib attempt keeps its flag at 1 although
    // 4096 plain bytes are written, while an LZMA attempt stays at 0. The page counter rises for
    // neither of them.
    const row rows[] = {
        {"zlib default", ZB_COMPRESSION_ZLIB, -1, text, 0x00, -1, "0111", -1, 1},
        {"zlib 9", ZB_COMPRESSION_ZLIB, 9, text, 0x00, 9, "0111", -1, 1},
        {"zlib, incompressible", ZB_COMPRESSION_ZLIB, -1, noise, 0x00, -1, "0111", 4096, 0},
        {"zlib, bad level", ZB_COMPRESSION_ZLIB, 42, text, 0x00, 42, "0111", 4096, 0},
        {"zlib, zeros", ZB_COMPRESSION_ZLIB, 6, zeros, 0x30, 9, "0111", 4, 1},
        {"lzma", ZB_COMPRESSION_LZMA, 3, text, 0x20, 7, "0111", -1, 1},
        {"lzma, incompressible", ZB_COMPRESSION_LZMA, 3, noise, 0x20, 7, "0000", 4096, 0},
        {"lzma, zeros", ZB_COMPRESSION_LZMA, 3, zeros, 0x30, 9, "0111", 4, 1},
        {"none, zeros", ZB_COMPRESSION_NONE, 9, zeros, 0x00, 0, "00", 4096, 0},
    };
    open(kPage, 4 * kPage);
    zb_set_page_write_callback(zb, record);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        events.clear();
        // The counters run on over the life of the handle, so each row compares differences.
        const uint64_t written_before = zb->pages_written;
        const uint64_t compressed_before = zb->pages_compressed;
        const bytes data = r.data == text    ? zt::text_like(kPage)
                           : r.data == noise ? zt::pattern(kPage, 9)
                                             : bytes(kPage, 0);
        zb_set_compression(zb, r.type, r.level);
        ASSERT_EQ(zb_update_page(zb, 1, data.data(), data.size()), 0);

        /* phase, algorithm, level, compressed, written */
        using rec = std::array<int32_t, 5>;
        std::vector<rec> got, want;
        for (const auto &e : events)
            got.push_back({e.phase, e.algorithm, e.level, e.compressed,
                           static_cast<int32_t>(e.written)});
        const int32_t phases = static_cast<int32_t>(strlen(r.compressed));
        // `5 - phases + i` makes the list end at phase 4: four flags give phases 1 to 4, two give
        // 3 and 4. The written length is 0 until the last event.
        for (int32_t i = 0; i < phases; i++)
            want.push_back({5 - phases + i, r.algorithm, r.reported_level, r.compressed[i] - '0',
                            i == phases - 1 ? r.written : 0});
        // Must stop the test on a mismatch, since the lines below call back() on both vectors.
        ASSERT_EQ(got.size(), want.size());
        if (r.written < 0) {
            EXPECT_LT(got.back()[4], static_cast<int32_t>(kPage));
            // Once the bound is checked, the observed length is copied into the expectation so
            // that the whole records can still be compared at once.
            want.back()[4] = got.back()[4];
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(im.at("page1").value.size(), static_cast<size_t>(got.back()[4]));
        EXPECT_EQ(zb->pages_written, written_before + 1);
        EXPECT_EQ(zb->pages_compressed, compressed_before + r.compressed_pages);
    }
}

TEST_F(PageStore, WritesRequestedPageHashes)
{
    open(kPage, 4 * kPage);
    zb_set_page_hash_flags(zb, ZB_PAGEHASH_MD5 | ZB_PAGEHASH_SHA1 | ZB_PAGEHASH_SHA256);
    // Shorter than a page, to show that the digests cover exactly the 3000 bytes given and no
    // padding up to 4096.
    const bytes data = zt::text_like(3000, 4);
    ASSERT_EQ(zb_update_page(zb, 7, data.data(), data.size()), 0);
    unsigned char md5[16];
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), md5, &n, EVP_md5(), nullptr), 1);
    EXPECT_EQ(hex(im.at("page7_md5").value.data(), 16), hex(md5, 16));
    EXPECT_EQ(hex(im.at("page7_sha1").value.data(), im.at("page7_sha1").value.size()),
              zt::sha1_hex(data.data(), data.size()));
    EXPECT_EQ(hex(im.at("page7_sha256").value.data(), im.at("page7_sha256").value.size()),
              zt::sha256_hex(data.data(), data.size()));
    EXPECT_EQ(im.at("page7_md5").arg, 0u);

    // The setter returns the previous flags, here all three hashes (7).
    EXPECT_EQ(zb_set_page_hash_flags(zb, ZB_PAGEHASH_SHA1 | 0x80), 7u);
    ASSERT_EQ(zb_update_page(zb, 8, data.data(), data.size()), 0);
    EXPECT_FALSE(im.has("page8_md5"));
    EXPECT_TRUE(im.has("page8_sha1"));
    EXPECT_EQ(zb_set_page_hash_flags(zb, 0), uint32_t{ZB_PAGEHASH_SHA1}) << "unknown bits dropped";
    ASSERT_EQ(zb_update_page(zb, 9, data.data(), data.size()), 0);
    EXPECT_FALSE(im.has("page9_sha1"));
}

TEST_F(PageStore, ReadsValuesWrittenByHand)
{
    const bytes text = zt::text_like(kPage, 21);
    const bytes shorter(text.begin(), text.begin() + 2500);
    // Each kind of value is built without the library's own writer, so a mistake shared by its
    // writer and reader would not go unnoticed.
    open(kPage, 8 * kPage);
    im.put("page0", 1, zlib_value(text, 6));
    im.put("page1", 3, zlib_value(text, 9));
    im.put("page2", 0x21, zt::lzma_page_value(zt::raw_lzma(text, false), kPage));
    im.put("page3", 0x21, zt::lzma_page_value(zt::raw_lzma(shorter, true), shorter.size()));
    im.put("page4", 0x33, zt::builder().be32(kPage).b);
    im.put("seg5", 0, text); /* the older page name */
    im.put("page6", 0, shorter);
    // Expected contents by page number. Pages 3 and 6 hold 2500 bytes, so they must come back
    // short and not padded to 4096.
    const bytes want[] = {text, text, text, shorter, bytes(kPage, 0), text, shorter};
    for (uint32_t p = 0; p < 7; p++) {
        SCOPED_TRACE(p);
        bytes page;
        ASSERT_EQ(get(p, page), 0);
        EXPECT_EQ(page, want[p]);
        EXPECT_EQ(read_at(uint64_t{kPage} * p, want[p].size()), want[p]);
    }
    EXPECT_EQ(zt::reported(), "");
}

TEST_F(PageStore, DamagedValuesAreRefusedWithOneMessage)
{
    const bytes text = zt::text_like(kPage, 2);
    bytes flipped = zlib_value(text, 6);
    // The last byte belongs to the Adler-32 checksum that ends a zlib stream, so the data still
    // inflates but the check fails.
    flipped.back() ^= 0xFF;
    bytes lzma_damaged = zt::lzma_page_value(zt::raw_lzma(text, false), kPage);
    // Starts past the 13-byte header, so the header stays valid and only the compressed data is
    // damaged.
    for (size_t i = 20; i < 80; i++)
        lzma_damaged[i] ^= 0x33;
    struct row {
        const char *what;
        uint32_t arg;
        bytes value;
        std::string message;
    };
    // Several rows sit just over a limit: a length of 4097 for a 4096-byte page, 12 bytes where
    // the LZMA header alone needs 13. The last row is refused without a message.
    const row rows[] = {
        {"unknown algorithm", 0x11, text, "Unknown compression algorithm 0x16"},
        {"zlib check value", 1, flipped, "Z_DATA_ERROR decompressing segment 3"},
        {"zlib bigger than a page", 1, zlib_value(bytes(kPage + 1, 'x'), 6),
         "Z_BUF_ERROR decompressing segment 3"},
        {"zero page of 5 bytes", 0x33, bytes(5, 0),
         "ALG_ZERO compressed data is 5 bytes, expected 4."},
        {"zero page longer than a page", 0x33, zt::builder().be32(kPage + 1).b,
         "ALG_ZERO page length is 4097 bytes, more than the page size 4096."},
        {"lzma size beyond the buffer", 0x21,
         zt::lzma_page_value(zt::raw_lzma(text, false), kPage + 1),
         "LZMA error -2147467259 decompressing segment 3\n"},
        {"lzma damaged", 0x21, lzma_damaged, "LZMA header error decompressing segment 3\n"},
        {"lzma shorter than its header", 0x21, bytes(12, 0x5D),
         "LZMA error -1 decompressing "
         "segment 3\n"},
        {"plain page longer than the buffer", 0, bytes(kPage + 1, 'y'), ""},
    };
    open(kPage, 4 * kPage);
    // An intact neighbour, which must stay readable whatever page 3 contains.
    im.put("page2", 0, text);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        im.put("page3", r.arg, r.value);
        // Messages accumulate, and each row compares the entire text, so leftovers from the row
        // before would make it fail.
        zt::reported().clear();
        bytes page;
        EXPECT_EQ(get(3, page), -1);
        EXPECT_EQ(zt::reported(), r.message);
        /* Through the stream the page reads as zeros; its neighbour is intact. */
        zb_purge(zb);
        // Replaces every cache slot with an empty page. Otherwise the reads below could be
        // answered from what an earlier row left there, without decoding the new value.
        zb->cache_slots.assign(zb->cache_slots.size(), zb_page{});
        EXPECT_EQ(read_at(3 * kPage, kPage), bytes(kPage, 0));
        EXPECT_EQ(read_at(2 * kPage, kPage), text);
    }
}

TEST_F(PageStore, StrictPagesFailReadsOfUndecodablePagesOnly)
{
    const bytes text = zt::text_like(kPage, 2);
    bytes flipped = zlib_value(text, 6);
    flipped.back() ^= 0xFF;
    open(kPage, 4 * kPage);
    im.put("page0", 0, text);
    im.put("page1", 1, flipped);
    /* page2 is absent, page3 plain */
    im.put("page3", 0, text);
    EXPECT_EQ(zb_set_strict_pages(zb, 1), 0);
    bytes out(2 * kPage, 0xAA);
    zb_seek(zb, 0, 0);
    // The request spans a good and a damaged page. The good bytes are delivered as a short count
    // first; the error only appears on the next read.
    EXPECT_EQ(zb_read(zb, out.data(), out.size()), static_cast<ptrdiff_t>(kPage))
        << "the bytes before the damaged page";
    EXPECT_EQ(bytes(out.begin(), out.begin() + kPage), text);
    // Repeated to show that a failed read does not move the position. Had it advanced, the second
    // attempt would reach absent page 2 and succeed with zeros.
    for (int attempt = 0; attempt < 2; attempt++) {
        errno = 0;
        EXPECT_EQ(zb_read(zb, out.data(), kPage), -1) << attempt;
        EXPECT_EQ(errno, EIO);
    }
    bytes zeros_then_text(2 * kPage, 0);
    memcpy(zeros_then_text.data() + kPage, text.data(), kPage);
    EXPECT_EQ(read_at(2 * kPage, 2 * kPage), zeros_then_text)
        << "an absent page still reads as zeros";
    // Returns the previous setting; with strictness off, the same damaged page reads as zeros
    // again.
    EXPECT_EQ(zb_set_strict_pages(zb, 0), 1);
    EXPECT_EQ(read_at(kPage, kPage), bytes(kPage, 0));
}

TEST_F(PageStore, ImplausibleStoredLengthIsNotAllocated)
{
    open(kPage, 4 * kPage);
    im.put("page1", 1, zlib_value(zt::text_like(kPage), 6));
    // Makes the image claim 1 TiB for a small value. The claimed length has to be rejected before
    // it is used as an allocation size.
    im.lie_about_length["page1"] = uint64_t{1} << 40;
    bytes page;
    EXPECT_EQ(get(1, page), -1);
    EXPECT_NE(zt::reported().find("too large"), std::string::npos) << zt::reported();
    EXPECT_EQ(read_at(kPage, kPage), bytes(kPage, 0));
}

TEST_F(PageStore, TailOfShortPageHoldsMarkers)
{
    open(kPage, 4 * kPage);
    ASSERT_EQ(zb_create_badflag(zb), 0);
    const unsigned char *marker = zb_badflag_buffer(zb);
    // Eleven bytes, so the terminating zero after the ten characters is compared too.
    EXPECT_EQ(memcmp(marker, "BAD SECTOR", 11), 0);
    const bytes data = zt::text_like(1000, 8);
    im.put("page0", 0, data);
    im.put("page1", 0x33, zt::builder().be32(1000).b);
    im.put("page2", 1, zlib_value(data, 6));
    const bytes want[] = {data, bytes(1000, 0), data};
    for (int p = 0; p < 3; p++) {
        SCOPED_TRACE(p);
        // Calls the library directly because get() would cut the buffer to 1000 bytes and hide the
        // tail.
        bytes buf(kPage, 0xAA);
        size_t len = kPage;
        ASSERT_EQ(zb_get_page(zb, p, buf.data(), &len), 0);
        EXPECT_EQ(len, 1000u);
        EXPECT_EQ(bytes(buf.begin(), buf.begin() + 1000), want[p]);
        // Data ends at byte 1000 inside sector 1, so the 24 bytes up to 1024 are zeroed and the
        // markers begin at the next sector boundary.
        EXPECT_TRUE(zb_all_zero(buf.data() + 1000, 24));
        for (int s = 2; s < 8; s++) {
            EXPECT_EQ(memcmp(buf.data() + 512 * s, marker, 512), 0) << s;
            EXPECT_EQ(zb_sector_is_bad(zb, buf.data() + 512 * s), 1);
        }
        EXPECT_EQ(zb_sector_is_bad(zb, buf.data()), 0);
    }
    /* The marked tail is not image data. */
    EXPECT_EQ(read_at(0, 2000), data);
    /* A buffer smaller than a page is filled only as far as it goes. */
    for (int p = 0; p < 3; p++) {
        bytes small;
        // 1600 lies inside sector 3 (bytes 1536 to 2047), so a marker there would not fit; the
        // guard bytes in get() would reveal one written anyway.
        ASSERT_EQ(get(p, small, 1600), 0) << p;
        EXPECT_EQ(small, want[p]);
    }
}

TEST_F(PageStore, MissingPages)
{
    open(kPage, 4 * kPage);
    ASSERT_EQ(zb_create_badflag(zb), 0);
    bytes page;
    // A marker exists, but this handle was opened without the fill mode, so the caller's buffer
    // must not change.
    EXPECT_EQ(get(2, page), -1);
    EXPECT_EQ(page, bytes(kPage, 0xAA)) << "buffer left untouched";
    size_t len = 0;
    // With a null buffer the call only tells whether the page is there: -1 for absent page 2, 0
    // for page 1 once it is stored.
    EXPECT_EQ(zb_get_page(zb, 2, nullptr, &len), -1);
    im.put("page1", 0, bytes(10, 1));
    EXPECT_EQ(zb_get_page(zb, 1, nullptr, &len), 0);
    EXPECT_EQ(read_at(2 * kPage, kPage), bytes(kPage, 0));

    reopen(ZB_FILL_MISSING_PAGES);
    const bytes marker(zb_badflag_buffer(zb), zb_badflag_buffer(zb) + 512);
    // The page still counts as missing even though the buffer now receives eight markers, so
    // callers must go by the return value and not by the contents.
    EXPECT_EQ(get(2, page), -1);
    for (int s = 0; s < 8; s++)
        EXPECT_EQ(bytes(page.begin() + 512 * s, page.begin() + 512 * (s + 1)), marker) << s;
}

TEST_F(PageStore, ForeignPageSizeNeverFillsBeyondThePage)
{
    /* A page size that is not a multiple of the sector size (a damaged or
     * foreign image): the marker goes only into whole sectors of the page. */
    open(1000, 3000);
    ASSERT_EQ(zb_create_badflag(zb), 0);
    im.put("page0", 0, bytes(100, 5));
    bytes page;
    // After the 100 data bytes only sector 0 is whole; a marker at 512 would end at 1024, beyond
    // the 1000-byte page and into the guard bytes.
    ASSERT_EQ(get(0, page, 1000, 0xCC), 0);
    EXPECT_EQ(page, bytes(100, 5));
    reopen(ZB_FILL_MISSING_PAGES);
    EXPECT_EQ(get(1, page, 1000, 0xCC), -1);
    EXPECT_EQ(zb_sector_is_bad(zb, page.data()), 1);
    // Byte 512 is the first one after the only whole sector, and it keeps the caller's fill value.
    EXPECT_EQ(page[512], 0xCC);
}

TEST_F(PageStore, DriverWithByteWritesGetsWholePagesAtTheirOffset)
{
    im.put("pagesize", kPage);
    // The image is handed over on the side because the open call has no argument for it. It is
    // withdrawn right after, so no later open picks it up.
    zt::mem_image_for_next_open(&im);
    zb = zb_open_with(dir.file("image").c_str(), O_RDWR, 0, &zt::mem_vnode_with_write);
    zt::mem_image_for_next_open(nullptr);
    ASSERT_NE(zb, nullptr);
    zb_set_page_hash_flags(zb, ZB_PAGEHASH_SHA256);
    const bytes data = zt::text_like(kPage, 12);
    ASSERT_EQ(zb_update_page(zb, 2, data.data(), data.size()), 0);
    // Page 2 begins at 2 * 4096 = 8192, so writing it alone extends the flat data to 12288 bytes.
    ASSERT_EQ(im.flat.size(), 3 * kPage);
    EXPECT_EQ(bytes(im.flat.begin() + 2 * kPage, im.flat.end()), data);
    EXPECT_FALSE(im.has("page2")) << "no page segment besides the bytes";
    EXPECT_TRUE(im.has("page2_sha256"));
    // A write that the driver completes only in part must be reported as a failed update.
    im.short_writes = true;
    EXPECT_EQ(zb_update_page(zb, 0, data.data(), data.size()), -1);
}

TEST(PageNames, HashNamesAndZeroTest)
{
    char suffix[8] = "xxxxxxx";
    EXPECT_EQ(zb_page_hash_number_of("page12_md5", suffix, sizeof suffix), 12);
    EXPECT_STREQ(suffix, "md5");
    // Room for two characters and the terminator: the suffix is cut to "md", yet the page number
    // is still returned.
    char tiny[3] = "zz";
    EXPECT_EQ(zb_page_hash_number_of("seg3_md5", tiny, sizeof tiny), 3);
    EXPECT_STREQ(tiny, "md");
    // Accepted names are a page prefix, digits, one underscore and exactly "md5"; each of these
    // breaks one part of that, including the SHA-1 name.
    for (const char *name :
         {"page12_sha1", "page12", "pagesize_md5", "page12_md5x", "md5", "page12__md5", "_md5"})
        EXPECT_EQ(zb_page_hash_number_of(name, suffix, sizeof suffix), -1) << name;

    unsigned char buf[100] = {};
    // An empty range counts as all zero.
    EXPECT_EQ(zb_all_zero(buf, 0), 1);
    EXPECT_EQ(zb_all_zero(buf, sizeof buf), 1);
    // A single nonzero byte must be found at either end as well as just after the start; it is
    // cleared again so that each position is tested alone.
    for (size_t i : {size_t{0}, size_t{1}, size_t{99}}) {
        buf[i] = 1;
        EXPECT_EQ(zb_all_zero(buf, sizeof buf), 0) << i;
        buf[i] = 0;
    }
}

} // namespace
