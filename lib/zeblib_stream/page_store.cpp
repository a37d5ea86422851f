/*
 * page_store.cpp -- pages as stored segments.  A page is slice p of
 * image_pagesize bytes, stored as the segment "page<p>" whose arg tells how
 * the value is encoded: plain, zlib, LZMA or all-zero.  Reading decodes into
 * the caller's page buffer and fills the tail of a short page with copies of
 * the bad-sector marker; writing picks the encoding, adds the optional page
 * hash segments and offers the page for signing.  Also the page size and
 * sector size rules, and the compression settings of new pages.
 */
#include "c_edge.h"
#include "stream.h"

#include "crypto.h"
#include "deflate_codec.h"
#include "lzma_codec.h"
#include "page_pool.h"
#include "segments.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

uint32_t zb_page_size(zb_handle *zb) { return zb->image_pagesize; }

uint32_t zb_sector_size(zb_handle *zb) { return zb->image_sectorsize; }

void zb_set_compression(zb_handle *zb, int type, int level)
{
    zb->compression_type = type;
    zb->compression_level = level;
}

int zb_get_compression(zb_handle *zb) { return zb->compression_type; }

int zb_change_pagesize(zb_handle *zb, uint32_t size)
{
    return zb_guard<int>(-1, [&]() -> int {
        zb_vnode_info info{};
        zb_vstat(zb, &info);
        if (!info.pagesize_changeable && zb->image_size > 0) {
            if (size == zb->image_pagesize)
                return 0;
            errno = EINVAL;
            return -1;
        }
        if (zb->image_sectorsize == 0 || size % zb->image_sectorsize != 0) {
            zb_report(zb, "Cannot set pagesize to %d (sectorsize=%d)\n", static_cast<int>(size),
                      static_cast<int>(zb->image_sectorsize));
            errno = EINVAL;
            return -1;
        }
        if (size > ZB_MAX_PAGE_SIZE) {
            zb_report(zb, "Cannot set pagesize to %u (largest %u)\n", static_cast<unsigned>(size),
                      static_cast<unsigned>(ZB_MAX_PAGE_SIZE));
            errno = EINVAL;
            return -1;
        }
        /* A size that could not be stored is not taken: pages written in it
         * would be read back in the old one. */
        const uint32_t before = zb->image_pagesize;
        zb->image_pagesize = size;
        if (zb_update_seg(zb, "pagesize", size, "", 0) != 0 && errno != ZB_ERROR_UNSUPPORTED) {
            zb->image_pagesize = before;
            return -1;
        }
        return 0;
    });
}

int zb_change_sectorsize(zb_handle *zb, uint32_t size)
{
    return zb_guard<int>(-1, [&]() -> int {
        zb_vnode_info info{};
        zb_vstat(zb, &info);
        if (!info.pagesize_changeable && zb->image_size > 0) {
            errno = EINVAL;
            return -1;
        }
        if (size > ZB_MAX_SECTOR_SIZE) {
            zb_report(zb, "Cannot set sectorsize to %u (largest %u)\n", static_cast<unsigned>(size),
                      static_cast<unsigned>(ZB_MAX_SECTOR_SIZE));
            errno = EINVAL;
            return -1;
        }
        const uint32_t before = zb->image_sectorsize;
        std::vector<unsigned char> marker;
        try {
            marker.assign(size, 0);
        } catch (...) {
            errno = ENOMEM;
            return -1;
        }
        std::swap(marker, zb->badflag);
        const bool loaded = zb->badflag_loaded;
        zb->image_sectorsize = size;
        zb->badflag_loaded = false;
        if (zb_update_seg(zb, "sectorsize", size, "", 0) != 0 && errno != ZB_ERROR_UNSUPPORTED) {
            /* Not stored: the handle keeps the sector size and marker it had. */
            zb->image_sectorsize = before;
            std::swap(marker, zb->badflag);
            zb->badflag_loaded = loaded;
            return -1;
        }
        return 0;
    });
}

void zb_set_page_write_callback_with_context(zb_handle *zb, zb_page_write_context_fn callback,
                                             void *context)
{
    zb->page_write_callback = nullptr;
    zb->page_write_context_callback = callback;
    zb->page_write_context = callback ? context : nullptr;
}

uint32_t zb_set_page_hash_flags(zb_handle *zb, uint32_t flags)
{
    return zb_guard<uint32_t>(0, [&]() -> uint32_t {
        const uint32_t before = zb->page_hash_flags;
        zb->page_hash_flags = flags & (ZB_PAGEHASH_MD5 | ZB_PAGEHASH_SHA1 | ZB_PAGEHASH_SHA256);
        return before;
    });
}

void zb_set_page_write_callback(zb_handle *zb, zb_page_write_callback_fn callback)
{
    zb->page_write_context_callback = nullptr;
    zb->page_write_context = nullptr;
    zb->page_write_callback = callback;
}

unsigned char *zb_badflag_buffer(zb_handle *zb)
{
    return zb_guard<unsigned char *>(nullptr,
                                     [&]() -> unsigned char * { return zb->badflag.data(); });
}

int zb_sector_is_bad(zb_handle *zb, const void *sector)
{
    return zb_guard<int>(-1, [&]() -> int {
        const size_t ss = zb->image_sectorsize;
        if (!zb->badflag_loaded || ss == 0 || zb->badflag.size() < ss)
            return 0;
        return memcmp(sector, zb->badflag.data(), ss) == 0 ? 1 : 0;
    });
}

namespace {

/* Reads "page<n>", or else the older "seg<n>", through segment access; a
 * page read with bytes counts as a page read of the load. */
int fetch_page_segment(zb_handle *zb, zb_page_load &load, uint32_t *arg, void *buf, size_t *len)
{
    const int64_t pagenum = load.pagenum;
    char name[64];
    size_t remembered = len ? *len : 0;
    snprintf(name, sizeof name, "page%" PRId64, pagenum);
    int r = zb_get_seg(zb, name, arg, buf, len);
    if (r != 0) {
        if (len)
            *len = remembered;
        snprintf(name, sizeof name, "seg%" PRId64, pagenum);
        r = zb_get_seg(zb, name, arg, buf, len);
    }
    if (r == 0 && len && *len != 0)
        load.pages_read++;
    return r;
}

/* Copies of the marker into every whole sector from `from` up to `end`;
 * returns where the last one ends (`from` when none fits). */
size_t fill_with_marker(zb_page_load &load, size_t from, size_t end)
{
    const size_t ss = load.sectorsize;
    const size_t copy = std::min(ss, load.badflag_size);
    size_t off = from;
    for (; ss > 0 && off + ss <= end; off += ss) {
        memcpy(load.buf + off, load.badflag, copy);
        memset(load.buf + off + copy, 0, ss - copy);
        load.bytes_copied += ss;
    }
    return off;
}

/* The tail of a short page is not image data: zero to the end of its last
 * sector, then a marker in every whole sector after it.  A slot's buffer
 * gets zeros after that, to its end. */
void fill_tail(zb_page_load &load)
{
    const size_t ss = load.sectorsize;
    load.written = load.page_len;
    if (ss > 0 && ss < load.pagesize && load.page_len < load.fill) {
        size_t end_of_sector = load.page_len + (ss - load.page_len % ss) % ss;
        end_of_sector = std::min(end_of_sector, load.fill);
        memset(load.buf + load.page_len, 0, end_of_sector - load.page_len);
        load.written = fill_with_marker(load, end_of_sector, load.fill);
    }
    if (load.whole_slot && load.written < load.cap)
        memset(load.buf + load.written, 0, load.cap - load.written);
}

/* The largest stored value a compressed page can usefully have: twice the
 * page (or, without a page size, the caller's buffer) plus 64 KiB.  Writers
 * keep a compressed form only when it is smaller than the page; zlib's and
 * LZMA's worst-case growth are a small fraction of the input. */
size_t compressed_bound(uint32_t pagesize, size_t capacity)
{
    const uint64_t basis = pagesize ? pagesize : capacity;
    const uint64_t bound = 2 * basis + 65536;
    return static_cast<size_t>(std::min<uint64_t>(bound, SIZE_MAX));
}

const char *zlib_error_text(int r)
{
    switch (r) {
    case Z_ERRNO: return "Z_ERRNOR decompressing segment %" PRId64;
    case Z_STREAM_ERROR: return "Z_STREAM_ERROR decompressing segment %" PRId64;
    case Z_DATA_ERROR: return "Z_DATA_ERROR decompressing segment %" PRId64;
    case Z_MEM_ERROR: return "Z_MEM_ERROR decompressing segment %" PRId64;
    case Z_BUF_ERROR: return "Z_BUF_ERROR decompressing segment %" PRId64;
    case Z_VERSION_ERROR: return "Z_VERSION_ERROR decompressing segment %" PRId64;
    default: return nullptr;
    }
}

/* Where a load's messages go: its own reporter when it has one (work done on
 * a worker), else the handle that set it up (through its reporter of either
 * kind). */
struct load_reporter {
    const zb_page_load &load;
    void operator()(const char *fmt, ...) const __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        if (load.report) {
            char text[256];
            vsnprintf(text, sizeof text, fmt, ap);
            load.report("%s", text);
        } else if (load.owner) {
            zb_vreport(load.owner, fmt, ap);
        }
        va_end(ap);
    }
};

/* Decodes the stored value of a compressed page into its buffer.  0, or -1
 * after a report. */
int decode_page(zb_page_load &load)
{
    const int64_t pagenum = load.pagenum;
    const unsigned char *stored = load.stored.data();
    const size_t stored_len = load.stored_len;
    const load_reporter report{load};
    switch (load.arg & ZB_PAGEFLAG_ALG_MASK) {
    case ZB_PAGEFLAG_ALG_ZLIB: {
        size_t out = 0;
        int r = zb_inflate_page(stored, stored_len, load.buf, load.cap, &out);
        if (r != Z_OK) {
            if (const char *fmt = zlib_error_text(r))
                report(fmt, pagenum);
            else
                report("uncompress returned an invalid value in get_segment");
            return -1;
        }
        load.page_len = out;
        return 0;
    }
    case ZB_PAGEFLAG_ALG_LZMA: {
        size_t out = load.cap;
        int r = zb_lzma_decompress(load.buf, &out, stored, stored_len);
        if (zb_tracing())
            zb_trace("   LZMA decompressed page %" PRId64 ". %zd bytes => %zd bytes\n", pagenum,
                     static_cast<ssize_t>(stored_len), static_cast<ssize_t>(r == 0 ? out : 0));
        if (r == 1)
            report("LZMA header error decompressing segment %" PRId64 "\n", pagenum);
        else if (r == 2)
            report("LZMA memory error decompressing segment %" PRId64 "\n", pagenum);
        else if (r != 0)
            report("LZMA error %d decompressing segment %" PRId64 "\n", r, pagenum);
        if (r != 0)
            return -1;
        load.page_len = out;
        return 0;
    }
    case ZB_PAGEFLAG_ALG_ZERO: {
        if (stored_len != 4) {
            report("ALG_ZERO compressed data is %d bytes, expected 4.",
                   static_cast<int>(stored_len));
            return -1;
        }
        const uint32_t n = (uint32_t{stored[0]} << 24) | (uint32_t{stored[1]} << 16) |
                           (uint32_t{stored[2]} << 8) | stored[3];
        /* A zero page longer than a page (or than the buffer) is damaged:
         * refused rather than cut, so that no length is invented. */
        if (n > load.fill) {
            report("ALG_ZERO page length is %u bytes, more than the page size %u.",
                   static_cast<unsigned>(n), static_cast<unsigned>(load.fill));
            return -1;
        }
        load.page_len = n;
        /* A whole page of zeros in a slot is only told: 16 MiB of zeros
         * need not be written for a read to copy a few of them. */
        if (load.whole_slot && n == load.fill) {
            load.zero = true;
            return 0;
        }
        memset(load.buf, 0, load.fill);
        return 0;
    }
    default:
        report("Unknown compression algorithm 0x%d",
               static_cast<int>(load.arg & ZB_PAGEFLAG_ALG_MASK));
        return -1;
    }
}

} // namespace

void zb_page_load_setup(zb_handle *zb, zb_page_load &load, int64_t pagenum, void *buf, size_t cap)
{
    load.pagenum = pagenum;
    load.buf = static_cast<unsigned char *>(buf);
    load.cap = cap;
    /* Bytes of the buffer that belong to the page: never more than the
     * buffer holds. */
    load.fill = zb->image_pagesize ? std::min<size_t>(cap, zb->image_pagesize) : cap;
    load.pagesize = zb->image_pagesize;
    load.sectorsize = zb->image_sectorsize;
    load.badflag = zb->badflag.data();
    load.badflag_size = zb->badflag.size();
    load.report = nullptr;
    load.owner = zb;
}

namespace {

/* Locates "page<n>", or else the older "seg<n>", through segment access.
 * Found, it counts as the page read that learning its length through
 * zb_get_seg counts. */
int locate_page_segment(zb_handle *zb, zb_page_load &load)
{
    char name[64];
    snprintf(name, sizeof name, "page%" PRId64, load.pagenum);
    int r = zb_locate_seg(zb, name, &load.where);
    if (r != 0 && errno != ZB_ERROR_UNSUPPORTED) {
        snprintf(name, sizeof name, "seg%" PRId64, load.pagenum);
        r = zb_locate_seg(zb, name, &load.where);
    }
    if (r == 0 && zb_located_length(load.where) != 0)
        load.pages_read++;
    return r;
}

/* The fetch of a located page: what a fetch through zb_get_seg does, but
 * the stored bytes are left for the decode step to read. */
void fetch_located(zb_handle *zb, zb_page_load &load, int found)
{
    if (found != 0) {
        load.where = zb_seg_location{};
        load.absent = true;
        if (load.buf && (zb->open_mode & ZB_FILL_MISSING_PAGES))
            fill_with_marker(load, 0, load.fill);
        load.result = found;
        return;
    }
    if (!load.buf) {
        load.where = zb_seg_location{};
        return;
    }
    load.arg = load.where.arg;
    const size_t stored_len = zb_located_length(load.where);
    if (load.arg & ZB_PAGEFLAG_COMPRESSED) {
        if (stored_len > compressed_bound(load.pagesize, load.cap)) {
            load_reporter{load}("compressed data of segment %" PRId64
                                " is %zu bytes, too large for a "
                                "page of %zu bytes\n",
                                load.pagenum, stored_len, load.fill);
            load.pages_decompressed++;
            load.result = -1;
            load.where = zb_seg_location{};
            return;
        }
        try {
            const size_t need = std::max<size_t>(stored_len, 1);
            if (load.stored.capacity() < need) {
                zb_give_page_buffer(zb, load.stored, zb_buffer_use::coded);
                load.stored = zb_take_page_buffer(zb, need, zb_buffer_use::coded);
            }
            load.stored.resize(need);
        } catch (...) {
            load.result = -2;
            load.where = zb_seg_location{};
            return;
        }
        load.stored_len = stored_len;
        load.located = true;
        load.decode = true;
        return;
    }
    /* Stored plain: read straight into the page buffer. */
    if (stored_len > load.cap) {
        errno = E2BIG;
        load.result = -2;
        load.where = zb_seg_location{};
        return;
    }
    load.located = true;
}

/* The decode step's read of a located page's stored bytes: into the stored
 * form of a compressed page, else into the page buffer.  False when the
 * load ends here. */
bool read_located(zb_page_load &load)
{
    load.located = false;
    size_t got = 0;
    const bool compressed = load.decode;
    const int r = compressed
                      ? zb_read_located(load.where, load.stored.data(), load.stored.size(), &got)
                      : zb_read_located(load.where, load.buf, load.cap, &got);
    load.where = zb_seg_location{}; /* its deciphering state goes now */
    if (r != 0) {
        load.decode = false;
        load.result = compressed ? -3 : r;
        load.unreadable = true;
        return false;
    }
    if (got != 0)
        load.pages_read++;
    if (compressed) {
        load.stored_len = std::min(got, load.stored_len);
        return true;
    }
    load.page_len = got;
    fill_tail(load);
    return false;
}

} // namespace

void zb_page_load_fetch(zb_handle *zb, zb_page_load &load)
{
    if (zb_tracing())
        zb_trace("zb_get_page(%p,pagenum=%" PRId64 ",buf=%p,bytes=%zu)\n", static_cast<void *>(zb),
                 load.pagenum, static_cast<void *>(load.buf), load.cap);
    if (zb_driver_has_segment_call(zb, ZB_SEGMENT_LOCATE)) {
        const int found = locate_page_segment(zb, load);
        if (found == 0 || errno != ZB_ERROR_UNSUPPORTED) {
            fetch_located(zb, load, found);
            return;
        }
        load.where = zb_seg_location{};
    }
    size_t stored_len = 0;
    int r = fetch_page_segment(zb, load, &load.arg, nullptr, &stored_len);
    if (r != 0) {
        load.absent = true;
        if (load.buf && (zb->open_mode & ZB_FILL_MISSING_PAGES))
            fill_with_marker(load, 0, load.fill);
        load.result = r;
        return;
    }
    if (!load.buf)
        return;

    if (load.arg & ZB_PAGEFLAG_COMPRESSED) {
        if (stored_len > compressed_bound(load.pagesize, load.cap)) {
            load_reporter{load}("compressed data of segment %" PRId64
                                " is %zu bytes, too large for a "
                                "page of %zu bytes\n",
                                load.pagenum, stored_len, load.fill);
            load.pages_decompressed++;
            load.result = -1;
            return;
        }
        /* Not zero-filled: the fetch overwrites it. */
        try {
            const size_t need = std::max<size_t>(stored_len, 1);
            /* A buffer handed in for reuse is kept when it is large enough. */
            if (load.stored.capacity() < need) {
                zb_give_page_buffer(zb, load.stored, zb_buffer_use::coded);
                load.stored = zb_take_page_buffer(zb, need, zb_buffer_use::coded);
            }
            load.stored.resize(need);
        } catch (...) {
            load.result = -2;
            return;
        }
        size_t got = stored_len;
        uint32_t arg2 = 0;
        if (fetch_page_segment(zb, load, &arg2, load.stored.data(), &got) != 0) {
            load.unreadable = true;
            zb_give_page_buffer(zb, load.stored, zb_buffer_use::coded);
            load.result = -3;
            return;
        }
        load.stored_len = std::min(got, stored_len);
        load.decode = true;
        return;
    }
    load.page_len = load.cap;
    r = fetch_page_segment(zb, load, &load.arg, load.buf, &load.page_len);
    if (r != 0) {
        load.result = r;
        load.unreadable = r == -3 || r == -4; /* the file failed, not a length */
        return;
    }
    fill_tail(load);
}

void zb_page_load_decode(zb_page_load &load)
{
    if (load.located && !read_located(load))
        return;
    if (!load.decode)
        return;
    load.decode = false;
    const int d = decode_page(load);
    load.stored_len = 0; /* the buffer stays, for the caller to release or reuse */
    load.pages_decompressed++;
    if (d != 0) {
        load.result = -1;
        return;
    }
    if (!load.zero)
        fill_tail(load);
}

int zb_get_page(zb_handle *zb, int64_t pagenum, void *vbuf, size_t *len)
{
    return zb_load_page(zb, pagenum, vbuf, len, nullptr);
}

namespace {

int load_page(zb_handle *zb, int64_t pagenum, void *buf, size_t *len, bool *absent,
              bool *unreadable, bool *zero)
{
    zb_page_load load;
    zb_page_load_setup(zb, load, pagenum, buf, len ? *len : 0);
    load.whole_slot = zero != nullptr;
    zb_page_load_fetch(zb, load);
    zb_page_load_decode(load);
    zb_give_page_buffer(zb, load.stored, zb_buffer_use::coded);
    zb->pages_read += load.pages_read;
    zb->pages_decompressed += load.pages_decompressed;
    zb->bytes_copied += load.bytes_copied;
    if (absent)
        *absent = load.absent;
    if (unreadable)
        *unreadable = load.result != 0 && load.unreadable;
    if (load.result == 0 && buf)
        *len = load.page_len;
    if (zero)
        *zero = load.result == 0 && load.zero;
    return load.result;
}

} // namespace

int zb_load_page(zb_handle *zb, int64_t pagenum, void *buf, size_t *len, bool *absent,
                 bool *unreadable)
{
    return load_page(zb, pagenum, buf, len, absent, unreadable, nullptr);
}

int zb_load_slot_page(zb_handle *zb, int64_t pagenum, zb_page *slot, size_t *len, bool *absent,
                      bool *zero)
{
    return load_page(zb, pagenum, slot->page_data.data(), len, absent, nullptr, zero);
}

namespace {

/* The page encoders.  Each one writes into out, a buffer of *out_len bytes,
 * sets *out_len to the length it produced and returns true, or returns false
 * when it cannot code the page in that room. */

bool encode_zero(const void *, size_t len, int, unsigned char *out, size_t *out_len)
{
    /* An all-zero page is stored as its length, big-endian. */
    const uint32_t n = static_cast<uint32_t>(len);
    const unsigned char be[4] = {static_cast<unsigned char>(n >> 24),
                                 static_cast<unsigned char>(n >> 16),
                                 static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    if (*out_len < sizeof be)
        return false;
    memcpy(out, be, sizeof be);
    *out_len = sizeof be;
    return true;
}

bool encode_lzma(const void *data, size_t len, int, unsigned char *out, size_t *out_len)
{
    return len <= UINT32_MAX &&
           zb_lzma_compress(out, out_len, data, static_cast<uint32_t>(len), 9) == 0;
}

bool encode_zlib(const void *data, size_t len, int level, unsigned char *out, size_t *out_len)
{
    return zb_deflate_page(data, len, level, out, out_len);
}

void record_phase(zb_page_store &job, int32_t phase)
{
    job.info.phase = phase;
    job.phases.push_back(job.info);
}

/* Codes the page with the first codec that can, recording phases 1 and 2
 * around each attempt.  True with the stored form in job.out, its length in
 * job.out_len and its segment arg in job.arg. */
bool encode_page(zb_page_store &job, size_t out_size)
{
    struct codec {
        /* The compression type it serves; ZB_COMPRESSION_NONE for one tried
         * under every type, ahead of the type's own. */
        int type;
        /* Nonzero for the pages it takes at all; nullptr for every page. */
        int (*takes)(const void *data, size_t len);
        int32_t algorithm;
        /* The level reported; -1 for the handle's.  Level 9 also marks the
         * stored page as maximally compressed. */
        int32_t level;
        /* An attempt is reported as compressed even when it fails. */
        bool compressed_if_failed;
        bool (*encode)(const void *data, size_t len, int level, unsigned char *out,
                       size_t *out_len);
    };
    /* Tried in order.  The type's own codec is the last one tried: when it
     * fails, the page is stored plain.  The LZMA coder runs at preset 9
     * whatever the level reported. */
    static const codec codecs[] = {
        {ZB_COMPRESSION_NONE, zb_all_zero, ZB_PAGEFLAG_ALG_ZERO, 9, false, encode_zero},
        {ZB_COMPRESSION_LZMA, nullptr, ZB_PAGEFLAG_ALG_LZMA, 7, false, encode_lzma},
        {ZB_COMPRESSION_ZLIB, nullptr, ZB_PAGEFLAG_ALG_ZLIB, -1, true, encode_zlib},
    };
    zb_page_write_info &info = job.info;
    for (const codec &c : codecs) {
        const bool own = c.type == job.compression_type;
        if (!own && c.type != ZB_COMPRESSION_NONE)
            continue;
        if (c.takes && !c.takes(job.data, job.len))
            continue;
        info.algorithm = c.algorithm;
        info.level = c.level >= 0 ? c.level : job.compression_level;
        record_phase(job, 1);
        job.out_len = out_size;
        const bool ok = c.encode(job.data, job.len, info.level, job.out.data(), &job.out_len);
        if (ok || c.compressed_if_failed)
            info.compressed = 1;
        record_phase(job, 2);
        if (ok) {
            job.arg = static_cast<uint32_t>(c.algorithm) | ZB_PAGEFLAG_COMPRESSED |
                      (info.level == 9 ? ZB_PAGEFLAG_MAXCOMP : 0u);
            return true;
        }
        if (own)
            return false;
    }
    return false;
}

void report_phase(zb_handle *zb, zb_page_write_info &info, int32_t phase)
{
    info.phase = phase;
    zb_page_written(zb, &info);
}

} // namespace

zb_page_store::~zb_page_store()
{
    if (key)
        EVP_PKEY_free(key);
}

void zb_page_store_setup(zb_handle *zb, zb_page_store &job, int64_t pagenum, const void *data,
                         size_t len)
{
    job.pagenum = pagenum;
    snprintf(job.name, sizeof job.name, "page%" PRId64, pagenum);
    job.data = static_cast<const unsigned char *>(data);
    job.len = len;
    job.pagesize = zb->image_pagesize;
    job.compression_type = zb->compression_type;
    job.compression_level = zb->compression_level;
    job.hash_flags = zb->page_hash_flags;
    job.by_driver = zb->v->write != nullptr;
    job.key = zb_page_signing_key(zb);
    job.info = zb_page_write_info{};
    job.info.version = 1;
    job.info.handle = zb->parent ? zb->parent : zb;
    job.info.pagenum = pagenum;
    job.info.bytes_to_write = static_cast<uint32_t>(len);
    /* The room for the compressed form, from the handle's kept buffers
     * (without it the coding step makes its own). */
    if (!job.by_driver && job.compression_type != ZB_COMPRESSION_NONE && job.pagesize > 0 &&
        job.out.size() < job.pagesize) {
        try {
            zb_give_page_buffer(zb, job.out, zb_buffer_use::coded);
            job.out = zb_take_page_buffer(zb, job.pagesize, zb_buffer_use::coded);
        } catch (...) {
            job.out.clear();
        }
    }
}

void zb_page_store_release(zb_handle *zb, zb_page_store &job)
{
    zb_give_page_buffer(zb, job.out, zb_buffer_use::coded);
    zb_give_page_buffer(zb, job.copy, zb_buffer_use::page);
}

void zb_page_store_code(zb_page_store &job)
{
    /* Pages are signed uncompressed. */
    if (job.key)
        job.signature_made =
            zb_make_page_signature(job.key, job.name, job.data, job.len, job.signature);

    struct kind {
        uint32_t flag;
        const char *suffix;
        const EVP_MD *(*md)();
    };
    static const kind kinds[] = {{ZB_PAGEHASH_MD5, "md5", EVP_md5},
                                 {ZB_PAGEHASH_SHA1, "sha1", EVP_sha1},
                                 {ZB_PAGEHASH_SHA256, "sha256", nullptr}};
    for (const kind &k : kinds) {
        if (!(job.hash_flags & k.flag))
            continue;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int dlen = 0;
        if (k.md) {
            if (EVP_Digest(job.data, job.len, digest, &dlen, k.md(), nullptr) != 1)
                continue;
        } else {
            if (zb_sha256(job.data, job.len, digest) != 0)
                continue;
            dlen = 32;
        }
        char name[64];
        snprintf(name, sizeof name, "page%" PRId64 "_%s", job.pagenum, k.suffix);
        job.hashes.push_back({name, std::vector<unsigned char>(digest, digest + dlen)});
    }

    if (job.by_driver)
        return;
    /* The compressed form, at most a page; not zero-filled, the coders write
     * what they produce. */
    const size_t out_size = job.pagesize;
    if (job.compression_type != ZB_COMPRESSION_NONE && out_size > 0) {
        try {
            job.out.resize(out_size);
        } catch (...) {
            job.out.clear();
        }
    }
    if (!job.out.empty())
        job.encoded = encode_page(job, out_size) && job.out_len < job.pagesize;
}

void zb_page_store_uncode(zb_page_store &job)
{
    job.signature_made = false;
    job.signature.clear();
    job.hashes.clear();
    job.out_len = 0;
    job.arg = 0;
    job.encoded = false;
    job.phases.clear();
    zb_page_write_info fresh{};
    fresh.version = job.info.version;
    fresh.handle = job.info.handle;
    fresh.pagenum = job.info.pagenum;
    fresh.bytes_to_write = job.info.bytes_to_write;
    job.info = fresh;
}

int zb_page_store_finish(zb_handle *zb, zb_page_store &job)
{
    if (job.key)
        zb_store_page_signature(zb, job.name, job.signature_made, job.signature);
    for (const auto &[name, digest] : job.hashes)
        zb_update_segf(zb, name.c_str(), 0, digest.data(), digest.size(), ZB_UPDATE_NO_SIGN);

    if (job.by_driver) {
        const uint64_t offset = static_cast<uint64_t>(job.pagenum) * zb->image_pagesize;
        ptrdiff_t n = zb->v->write(zb, job.data, offset, job.len);
        return (n >= 0 && static_cast<size_t>(n) == job.len) ? 0 : -1;
    }

    zb_page_write_info &info = job.info;
    for (zb_page_write_info &phase : job.phases)
        zb_page_written(zb, &phase);
    const uint64_t written_before = zb->pages_written;
    int result = -1;
    if (job.encoded) {
        report_phase(zb, info, 3);
        result =
            zb_update_segf(zb, job.name, job.arg, job.out.data(), job.out_len, ZB_UPDATE_NO_SIGN);
        info.bytes_written = static_cast<uint32_t>(job.out_len);
        report_phase(zb, info, 4);
        if (result == 0) {
            zb->pages_written++;
            zb->pages_compressed++;
        }
    }
    if (zb->pages_written == written_before) {
        report_phase(zb, info, 3);
        result = zb_update_segf(zb, job.name, 0, job.data, job.len, ZB_UPDATE_NO_SIGN);
        info.bytes_written = static_cast<uint32_t>(job.len);
        report_phase(zb, info, 4);
        if (result == 0)
            zb->pages_written++;
    }
    return result;
}

int zb_update_page(zb_handle *zb, int64_t pagenum, const void *data, size_t len)
{
    zb_page_store job;
    zb_page_store_setup(zb, job, pagenum, data, len);
    zb_page_store_code(job);
    const int r = zb_page_store_finish(zb, job);
    zb_page_store_release(zb, job);
    return r;
}
