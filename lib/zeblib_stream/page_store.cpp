/*
 * page_store.cpp -- pages as stored segments.  A page is slice p of
 * image_pagesize bytes, stored as the segment "page<p>" whose arg tells how
 * the value is encoded: plain, zlib, LZMA or all-zero.  Reading decodes into
 * the caller's page buffer and fills the tail of a short page with copies of
 * the bad-sector marker; writing picks the encoding, adds the optional page
 * hash segments and offers the page for signing.  Also the page size and
 * sector size rules, and the compression settings of new pages.
 */
#include "stream.h"

#include "crypto.h"
#include "lzma_codec.h"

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
    zb_vnode_info info{};
    zb_vstat(zb, &info);
    if (!info.pagesize_changeable && zb->image_size > 0) {
        if (size == zb->image_pagesize)
            return 0;
        errno = EINVAL;
        return -1;
    }
    if (zb->image_sectorsize == 0 || size % zb->image_sectorsize != 0) {
        zb->reporter("Cannot set pagesize to %d (sectorsize=%d)\n", static_cast<int>(size),
                     static_cast<int>(zb->image_sectorsize));
        errno = EINVAL;
        return -1;
    }
    if (size > ZB_MAX_PAGE_SIZE) {
        zb->reporter("Cannot set pagesize to %u (largest %u)\n", static_cast<unsigned>(size),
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
}

int zb_change_sectorsize(zb_handle *zb, uint32_t size)
{
    zb_vnode_info info{};
    zb_vstat(zb, &info);
    if (!info.pagesize_changeable && zb->image_size > 0) {
        errno = EINVAL;
        return -1;
    }
    if (size > ZB_MAX_SECTOR_SIZE) {
        zb->reporter("Cannot set sectorsize to %u (largest %u)\n", static_cast<unsigned>(size),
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
}

void zb_set_page_write_callback(zb_handle *zb, zb_page_write_callback_fn callback)
{
    zb->page_write_callback = callback;
}

unsigned char *zb_badflag_buffer(zb_handle *zb) { return zb->badflag.data(); }

int zb_sector_is_bad(zb_handle *zb, const void *sector)
{
    const size_t ss = zb->image_sectorsize;
    if (!zb->badflag_loaded || ss == 0 || zb->badflag.size() < ss)
        return 0;
    return memcmp(sector, zb->badflag.data(), ss) == 0 ? 1 : 0;
}

int zb_fetch_page_segment(zb_handle *zb, int64_t pagenum, uint32_t *arg, void *buf, size_t *len)
{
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
        zb->pages_read++;
    return r;
}

namespace {

/* Copies of the marker into every whole sector from `from` up to `end`. */
void fill_with_marker(zb_handle *zb, unsigned char *buf, size_t from, size_t end)
{
    const size_t ss = zb->image_sectorsize;
    const size_t copy = std::min(ss, zb->badflag.size());
    for (size_t off = from; ss > 0 && off + ss <= end; off += ss) {
        memcpy(buf + off, zb->badflag.data(), copy);
        memset(buf + off + copy, 0, ss - copy);
        zb->bytes_copied += ss;
    }
}

/* The largest stored value a compressed page can usefully have: twice the
 * page (or, without a page size, the caller's buffer) plus 64 KiB.  Writers
 * keep a compressed form only when it is smaller than the page; zlib's and
 * LZMA's worst-case growth are a small fraction of the input. */
size_t compressed_bound(const zb_handle *zb, size_t capacity)
{
    const uint64_t basis = zb->image_pagesize ? zb->image_pagesize : capacity;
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

/* Decodes a compressed page value into buf (capacity `cap`, of which `fill`
 * bytes may be written as page content).  0, or -1 after a report. */
int decode_page(zb_handle *zb, int64_t pagenum, uint32_t arg, const unsigned char *stored,
                size_t stored_len, unsigned char *buf, size_t cap, size_t fill, size_t *len)
{
    const uint32_t alg = arg & ZB_PAGEFLAG_ALG_MASK;
    switch (alg) {
    case ZB_PAGEFLAG_ALG_ZLIB: {
        uLongf out = static_cast<uLongf>(cap);
        int r = uncompress(buf, &out, stored, static_cast<uLong>(stored_len));
        if (r != Z_OK) {
            if (const char *fmt = zlib_error_text(r))
                zb->reporter(fmt, pagenum);
            else
                zb->reporter("uncompress returned an invalid value in get_segment");
            return -1;
        }
        *len = out;
        return 0;
    }
    case ZB_PAGEFLAG_ALG_LZMA: {
        size_t out = cap;
        int r = zb_lzma_decompress(buf, &out, stored, stored_len);
        if (zb_tracing())
            zb_trace("   LZMA decompressed page %" PRId64 ". %zd bytes => %zd bytes\n", pagenum,
                     static_cast<ssize_t>(stored_len), static_cast<ssize_t>(r == 0 ? out : 0));
        if (r == 1)
            zb->reporter("LZMA header error decompressing segment %" PRId64 "\n", pagenum);
        else if (r == 2)
            zb->reporter("LZMA memory error decompressing segment %" PRId64 "\n", pagenum);
        else if (r != 0)
            zb->reporter("LZMA error %d decompressing segment %" PRId64 "\n", r, pagenum);
        if (r != 0)
            return -1;
        *len = out;
        return 0;
    }
    case ZB_PAGEFLAG_ALG_ZERO: {
        if (stored_len != 4) {
            zb->reporter("ALG_ZERO compressed data is %d bytes, expected 4.",
                         static_cast<int>(stored_len));
            return -1;
        }
        const uint32_t n = (uint32_t{stored[0]} << 24) | (uint32_t{stored[1]} << 16) |
                           (uint32_t{stored[2]} << 8) | stored[3];
        /* A zero page longer than a page (or than the buffer) is damaged:
         * refused rather than cut, so that no length is invented. */
        if (n > fill) {
            zb->reporter("ALG_ZERO page length is %u bytes, more than the page size %u.",
                         static_cast<unsigned>(n), static_cast<unsigned>(fill));
            return -1;
        }
        memset(buf, 0, fill);
        *len = n;
        return 0;
    }
    default: zb->reporter("Unknown compression algorithm 0x%d", static_cast<int>(alg)); return -1;
    }
}

} // namespace

int zb_get_page(zb_handle *zb, int64_t pagenum, void *vbuf, size_t *len)
{
    return zb_load_page(zb, pagenum, vbuf, len, nullptr);
}

int zb_load_page(zb_handle *zb, int64_t pagenum, void *vbuf, size_t *len, bool *absent)
{
    if (absent)
        *absent = false;
    if (zb_tracing())
        zb_trace("zb_get_page(%p,pagenum=%" PRId64 ",buf=%p,bytes=%zu)\n", static_cast<void *>(zb),
                 pagenum, vbuf, len ? *len : size_t{0});
    auto *buf = static_cast<unsigned char *>(vbuf);
    const size_t cap = len ? *len : 0;
    /* Bytes of the buffer that belong to the page: never more than the
     * buffer holds. */
    const size_t fill = zb->image_pagesize ? std::min<size_t>(cap, zb->image_pagesize) : cap;
    const size_t ss = zb->image_sectorsize;

    uint32_t arg = 0;
    size_t stored_len = 0;
    int r = zb_fetch_page_segment(zb, pagenum, &arg, nullptr, &stored_len);
    if (r != 0) {
        if (absent)
            *absent = true;
        if (buf && (zb->open_mode & ZB_FILL_MISSING_PAGES))
            fill_with_marker(zb, buf, 0, fill);
        return r;
    }
    if (!buf)
        return 0;

    size_t page_len = 0;
    if (arg & ZB_PAGEFLAG_COMPRESSED) {
        if (stored_len > compressed_bound(zb, cap)) {
            zb->reporter("compressed data of segment %" PRId64 " is %zu bytes, too large for a "
                         "page of %zu bytes\n",
                         pagenum, stored_len, fill);
            zb->pages_decompressed++;
            return -1;
        }
        /* Not zero-filled: the fetch overwrites it. */
        std::unique_ptr<unsigned char[]> stored(
            new (std::nothrow) unsigned char[std::max<size_t>(stored_len, 1)]);
        if (!stored)
            return -2;
        size_t got = stored_len;
        uint32_t arg2 = 0;
        if (zb_fetch_page_segment(zb, pagenum, &arg2, stored.get(), &got) != 0)
            return -3;
        int d = decode_page(zb, pagenum, arg, stored.get(), std::min(got, stored_len), buf, cap,
                            fill, &page_len);
        zb->pages_decompressed++;
        if (d != 0)
            return -1;
    } else {
        page_len = cap;
        r = zb_fetch_page_segment(zb, pagenum, &arg, buf, &page_len);
        if (r != 0)
            return r;
    }
    *len = page_len;

    /* The tail of a short page is not image data: zero to the end of its
     * last sector, then a marker in every whole sector after it. */
    if (ss > 0 && ss < zb->image_pagesize && page_len < fill) {
        size_t end_of_sector = page_len + (ss - page_len % ss) % ss;
        end_of_sector = std::min(end_of_sector, fill);
        memset(buf + page_len, 0, end_of_sector - page_len);
        fill_with_marker(zb, buf, end_of_sector, fill);
    }
    return 0;
}

namespace {

void report_phase(zb_handle *zb, zb_page_write_info &info, int32_t phase)
{
    info.phase = phase;
    if (zb->page_write_callback)
        zb->page_write_callback(&info);
}

void write_page_hashes(zb_handle *zb, int64_t pagenum, const void *data, size_t len)
{
    struct kind {
        uint32_t flag;
        const char *suffix;
        const EVP_MD *(*md)();
    };
    static const kind kinds[] = {{ZB_PAGEHASH_MD5, "md5", EVP_md5},
                                 {ZB_PAGEHASH_SHA1, "sha1", EVP_sha1},
                                 {ZB_PAGEHASH_SHA256, "sha256", nullptr}};
    for (const kind &k : kinds) {
        if (!(zb->page_hash_flags & k.flag))
            continue;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int dlen = 0;
        if (k.md) {
            if (EVP_Digest(data, len, digest, &dlen, k.md(), nullptr) != 1)
                continue;
        } else {
            if (zb_sha256(data, len, digest) != 0)
                continue;
            dlen = 32;
        }
        char name[64];
        snprintf(name, sizeof name, "page%" PRId64 "_%s", pagenum, k.suffix);
        zb_update_segf(zb, name, 0, digest, dlen, ZB_UPDATE_NO_SIGN);
    }
}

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
    uLongf zlen = static_cast<uLongf>(*out_len);
    if (compress2(out, &zlen, static_cast<const Bytef *>(data), static_cast<uLong>(len), level) !=
        Z_OK)
        return false;
    *out_len = zlen;
    return true;
}

/* Codes the page with the first codec that can, reporting phases 1 and 2
 * around each attempt.  True with the stored form in out, its length in
 * *out_len and its segment arg in *arg. */
bool encode_page(zb_handle *zb, zb_page_write_info &info, const void *data, size_t len,
                 unsigned char *out, size_t out_size, size_t *out_len, uint32_t *arg)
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
    for (const codec &c : codecs) {
        const bool own = c.type == zb->compression_type;
        if (!own && c.type != ZB_COMPRESSION_NONE)
            continue;
        if (c.takes && !c.takes(data, len))
            continue;
        info.algorithm = c.algorithm;
        info.level = c.level >= 0 ? c.level : zb->compression_level;
        report_phase(zb, info, 1);
        *out_len = out_size;
        const bool ok = c.encode(data, len, info.level, out, out_len);
        if (ok || c.compressed_if_failed)
            info.compressed = 1;
        report_phase(zb, info, 2);
        if (ok) {
            *arg = static_cast<uint32_t>(c.algorithm) | ZB_PAGEFLAG_COMPRESSED |
                   (info.level == 9 ? ZB_PAGEFLAG_MAXCOMP : 0u);
            return true;
        }
        if (own)
            return false;
    }
    return false;
}

} // namespace

int zb_update_page(zb_handle *zb, int64_t pagenum, const void *data, size_t len)
{
    char name[32];
    snprintf(name, sizeof name, "page%" PRId64, pagenum);

    /* Pages are signed uncompressed, before anything is stored. */
    zb_sign_page(zb, name, data, len);

    write_page_hashes(zb, pagenum, data, len);

    if (zb->v->write) {
        const uint64_t offset = static_cast<uint64_t>(pagenum) * zb->image_pagesize;
        ptrdiff_t n = zb->v->write(zb, data, offset, len);
        return (n >= 0 && static_cast<size_t>(n) == len) ? 0 : -1;
    }

    const uint64_t written_before = zb->pages_written;
    zb_page_write_info info{};
    info.version = 1;
    info.handle = zb->parent ? zb->parent : zb;
    info.pagenum = pagenum;
    info.bytes_to_write = static_cast<uint32_t>(len);

    int result = -1;
    /* The compressed form, at most a page; not zero-filled, the coders write
     * what they produce. */
    std::unique_ptr<unsigned char[]> out;
    const size_t out_size = zb->image_pagesize;
    if (zb->compression_type != ZB_COMPRESSION_NONE && out_size > 0)
        out.reset(new (std::nothrow) unsigned char[out_size]);
    if (out) {
        size_t out_len = out_size;
        uint32_t arg = 0;
        const bool done = encode_page(zb, info, data, len, out.get(), out_size, &out_len, &arg);
        if (done && out_len < zb->image_pagesize) {
            report_phase(zb, info, 3);
            result = zb_update_segf(zb, name, arg, out.get(), out_len, ZB_UPDATE_NO_SIGN);
            info.bytes_written = static_cast<uint32_t>(out_len);
            report_phase(zb, info, 4);
            if (result == 0) {
                zb->pages_written++;
                zb->pages_compressed++;
            }
        }
    }

    if (zb->pages_written == written_before) {
        report_phase(zb, info, 3);
        result = zb_update_segf(zb, name, 0, data, len, ZB_UPDATE_NO_SIGN);
        info.bytes_written = static_cast<uint32_t>(len);
        report_phase(zb, info, 4);
        if (result == 0)
            zb->pages_written++;
    }
    return result;
}
