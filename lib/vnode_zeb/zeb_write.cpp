/*
 * zeb_write.cpp -- the ZEB segment-file driver, writing half: writing one
 * segment, replacing a segment in place, in reusable free space or at the
 * end of the file, turning segments into free space (filler segments) merged
 * with their filler neighbours, deleting segments, and creating a new file.
 *
 * Every segment write is flushed at once, so that between calls the file
 * always consists of whole segments.
 */
#include "zb_sys.h"
#include "zeb_internal.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace {

void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

/* Writes n zero bytes; true when all were written. */
bool write_zeros(FILE *f, uint64_t n)
{
    static const unsigned char zeros[65536] = {};
    while (n > 0) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, sizeof zeros));
        if (zb_sys.fwrite(zeros, 1, chunk, f) != chunk)
            return false;
        n -= chunk;
    }
    return true;
}

/* Flushes and cuts the file at `offset`; the position is then the new end. */
int cut_file(zb_handle *zb, uint64_t offset)
{
    FILE *f = zeb_stream(zb);
    if (zb_sys.fflush(f) != 0)
        return -1;
    if (zb_sys.ftruncate(fileno(f), static_cast<off_t>(offset)) != 0)
        return -1;
    zeb_fillers_cut(zb, offset);
    return zeb_seek(zb, offset);
}

/* True when a segment of this name and value length can be stored and read
 * back: the name fits the readers' 64-byte buffers and the whole length fits
 * the 32-bit segsize field. */
bool storable(const char *name, size_t vallen)
{
    size_t nlen = strnlen(name, ZEB_MAX_NAME_LEN);
    return nlen < ZEB_MAX_NAME_LEN && vallen <= UINT32_MAX - ZEB_SEG_OVERHEAD - nlen;
}

/* Writes are refused on a file that ends inside a segment. */
bool ends_inside_segment(zb_handle *zb)
{
    zeb_private *p = zeb_private_of(zb);
    if (!p || !p->ends_inside_segment)
        return false;
    zb_set_error_text(zb, "zeb: file ends inside a segment; not written");
    errno = EIO;
    return true;
}

} // namespace

int zeb_write_seg(zb_handle *zb, const char *name, uint32_t arg, const void *value, size_t vallen)
{
    if (zb_tracing())
        zb_trace("zeb_write_seg(%p,%s,%lu,%p,len=%zu)\n", static_cast<void *>(zb), name,
                 static_cast<unsigned long>(arg), value, vallen);
    if (zb->trace_writes)
        zb_report(zb, "zeb_write_seg(%x,'%s',%lu,data=%x,datalen=%u)",
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(zb)), name,
                     static_cast<unsigned long>(arg),
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(value)),
                     static_cast<unsigned>(vallen));
    size_t nlen = strlen(name);
    if (nlen > ZEB_MAX_NAME_LEN || vallen > UINT32_MAX - ZEB_SEG_OVERHEAD - nlen) {
        errno = EINVAL;
        return -10;
    }
    uint64_t total = nlen + vallen + ZEB_SEG_OVERHEAD;
    unsigned char h[ZEB_SEGH_LEN];
    memcpy(h, zeb_segh_magic, 4);
    put_be32(h + 4, static_cast<uint32_t>(nlen));
    put_be32(h + 8, static_cast<uint32_t>(vallen));
    put_be32(h + 12, arg);
    unsigned char t[ZEB_SEGT_LEN];
    memcpy(t, zeb_segt_magic, 4);
    put_be32(t + 4, static_cast<uint32_t>(total));

    int64_t here = zeb_tell(zb);
    /* Seeking to where we stand makes the stream ready to write after a read. */
    if (here < 0 || zeb_seek(zb, static_cast<uint64_t>(here)) != 0)
        return -10;
    uint64_t pos = static_cast<uint64_t>(here);
    int64_t size_before = zeb_file_size(zb);
    bool appending = size_before >= 0 && pos >= static_cast<uint64_t>(size_before);
    if (zeb_toc_update(zb, name, pos, vallen) != 0)
        return -10;
    zeb_fillers_overwritten(zb, pos, total);
    if (nlen == 0)
        zeb_fillers_add(zb, pos, vallen);

    if (zb_tracing())
        zb_trace("zeb_write_seg: putting segment %s (datalen=%zd) offset=%" PRId64 "\n", name,
                 static_cast<ssize_t>(vallen), here);
    FILE *f = zeb_stream(zb);
    int r = 0;
    if (zb_sys.fwrite(h, 1, sizeof h, f) != sizeof h)
        r = -10;
    else if (nlen > 0 && zb_sys.fwrite(name, 1, nlen, f) != nlen)
        r = -11;
    else if (value ? (vallen > 0 && zb_sys.fwrite(value, 1, vallen, f) != vallen)
                   : !write_zeros(f, vallen))
        r = -12;
    else if (zb_sys.fwrite(t, 1, sizeof t, f) != sizeof t)
        r = -13;
    else if (zb_sys.fflush(f) != 0) /* the bytes were buffered: the tail did not reach the file */
        r = -13;
    if (r != 0 && appending) {
        /* A segment that could not be appended whole is cut off again, so
         * that the file still ends with a whole segment and stays readable. */
        int saved = errno;
        __fpurge(f);
        clearerr(f);
        if (zb_sys.ftruncate(fileno(f), static_cast<off_t>(pos)) == 0)
            zeb_fillers_cut(zb, pos);
        /* The segment is gone, so is its entry: the next segment written
         * here must not be found under this name. */
        if (nlen > 0)
            zeb_toc_del(zb, name);
        zeb_seek(zb, pos);
        errno = saved;
    }
    return r;
}

int zeb_write_ignore2(zb_handle *zb, uint64_t n)
{
    if (zb_tracing())
        zb_trace("zeb_write_ignore2(%p,%zd)\n", static_cast<void *>(zb), static_cast<ssize_t>(n));
    if (n > UINT32_MAX - ZEB_SEG_OVERHEAD)
        return -12;
    return zeb_write_seg(zb, "", 0, nullptr, static_cast<size_t>(n));
}

int zeb_write_ignore(zb_handle *zb, uint64_t n)
{
    if (zb_tracing())
        zb_trace("zeb_write_ignore(%p,%ld)\n", static_cast<void *>(zb), static_cast<long>(n));
    int64_t here = zeb_tell(zb);
    if (here < 0)
        return -1;
    uint64_t start = static_cast<uint64_t>(here);
    int r = zeb_write_ignore2(zb, n);
    if (r != 0)
        return r;

    /* Merge forward with up to ten following fillers. */
    for (int i = 0; i < 10; i++) {
        char name[64];
        uint64_t seg_len = 0;
        if (zb_probe_next_segment(zb, name, sizeof name, nullptr, nullptr, &seg_len, true) != 0 ||
            name[0] != 0)
            break;
        if (n + seg_len > UINT32_MAX - ZEB_SEG_OVERHEAD)
            break; /* a larger filler would not fit the length fields */
        n += seg_len;
        zeb_seek(zb, start);
        int w = zeb_write_ignore2(zb, n);
        if (w != 0)
            return w;
    }
    zeb_seek(zb, start);

    /* Merge backward with one preceding filler. */
    if (zeb_seek_previous_segment(zb) == 0) {
        int64_t p = zeb_tell(zb);
        char name[64];
        uint64_t seg_len = 0;
        if (p >= 0 &&
            zb_probe_next_segment(zb, name, sizeof name, nullptr, nullptr, &seg_len, true) == 0 &&
            name[0] == 0 && n + seg_len <= UINT32_MAX - ZEB_SEG_OVERHEAD) {
            uint64_t prev = static_cast<uint64_t>(p);
            n += seg_len;
            zeb_seek(zb, prev);
            r = zeb_write_ignore2(zb, n);
            zeb_seek(zb, prev);
        }
    }
    return r;
}

int zeb_seek_previous_segment(zb_handle *zb)
{
    int64_t here = zeb_tell(zb);
    if (here < 0)
        return -1;
    uint64_t p = static_cast<uint64_t>(here);
    if (p < ZEB_HEADER_LEN + ZEB_SEGT_LEN)
        return -1;
    unsigned char t[ZEB_SEGT_LEN];
    if (zeb_seek(zb, p - ZEB_SEGT_LEN) != 0 ||
        zb_sys.fread(t, 1, sizeof t, zeb_stream(zb)) != sizeof t ||
        memcmp(t, zeb_segt_magic, 4) != 0) {
        zeb_seek(zb, p);
        return -1;
    }
    uint64_t segsize =
        (uint64_t{t[4]} << 24) | (uint64_t{t[5]} << 16) | (uint64_t{t[6]} << 8) | t[7];
    /* A tail that claims more than lies between the file header and here is
     * not the end of a segment. */
    if (segsize < ZEB_SEG_OVERHEAD || segsize > p - ZEB_HEADER_LEN) {
        zeb_seek(zb, p);
        return -1;
    }
    return zeb_seek(zb, p - segsize) == 0 ? 0 : -1;
}

int zeb_last_segment(zb_handle *zb, char *name, size_t namelen, uint64_t *offset)
{
    zeb_seek_end(zb);
    zeb_seek_previous_segment(zb);
    int64_t here = zeb_tell(zb);
    if (offset)
        *offset = here < 0 ? 0 : static_cast<uint64_t>(here);
    if (namelen > 0)
        name[0] = 0;
    return zb_probe_next_segment(zb, name, namelen, nullptr, nullptr, nullptr, false);
}

int zeb_trim_filler(zb_handle *zb)
{
    int64_t q = zeb_tell(zb);
    if (q < 0)
        return -1;
    char name[64];
    if (zeb_seek_previous_segment(zb) == 0) {
        int64_t start = zeb_tell(zb);
        if (start >= 0 &&
            zb_probe_next_segment(zb, name, sizeof name, nullptr, nullptr, nullptr, true) == 0 &&
            name[0] == 0)
            return cut_file(zb, static_cast<uint64_t>(start)) == 0 ? 0 : -1;
    }
    zeb_seek(zb, static_cast<uint64_t>(q));
    return -1;
}

int zeb_find_segment(zb_handle *zb, const char *name, uint32_t *arg, uint64_t *data_len,
                     uint64_t *seg_len)
{
    /* The table knows every segment of the file and where it starts. */
    zeb_toc_entry *e = zeb_toc_lookup(zb, name);
    if (!e || zeb_seek(zb, e->offset) != 0)
        return -1;
    char found[64];
    return zb_probe_next_segment(zb, found, sizeof found, arg, data_len, seg_len, true) == 0 ? 0
                                                                                             : -1;
}

int zeb_update_seg(zb_handle *zb, const char *name, uint32_t arg, const void *value, size_t vallen)
{
    if (zb_tracing())
        zb_trace("zeb_update_seg(name=%s,arg=%lu,vallen=%u)\n", name,
                 static_cast<unsigned long>(arg), static_cast<unsigned>(vallen));
    /* A name of 64 bytes or more could be written but never read back, and
     * would make the whole file unopenable. */
    if (!name || !storable(name, vallen) || (vallen > 0 && !value)) {
        errno = EINVAL;
        return -1;
    }
    if (!zeb_stream(zb) || !zeb_writable(zb)) {
        errno = EPERM;
        return -1;
    }
    if (ends_inside_segment(zb))
        return -1;
    uint64_t nlen = strlen(name);
    uint64_t needed = nlen + ZEB_SEG_OVERHEAD + vallen;

    if (zeb_toc_lookup(zb, name)) {
        uint64_t dlen = 0;
        if (zeb_find_segment(zb, name, nullptr, &dlen, nullptr) != 0)
            return -1;
        if (dlen == vallen)
            return zeb_write_seg(zb, name, arg, value, vallen);
        zeb_write_ignore(zb, nlen + dlen);
        if (!(zb->access_flags & ZB_ACCESS_RANDOM))
            goto append;
    }

    /* Reuse the smallest filler of the same size class that holds the new
     * segment plus the header of the filler that is left over. */
    {
        uint64_t best_pos = 0, best = 0;
        if (zeb_fillers_best(zb, needed, &best_pos, &best) && best > 0) {
            zeb_seek(zb, best_pos);
            int r = zeb_write_seg(zb, name, arg, value, vallen);
            if (r == 0)
                zeb_write_ignore(zb, best - needed);
            return r;
        }
    }

append:
    zeb_seek_end(zb);
    while (zeb_trim_filler(zb) == 0) {
    }
    zeb_seek_end(zb);
    return zeb_write_seg(zb, name, arg, value, vallen);
}

int zeb_del_seg(zb_handle *zb, const char *name)
{
    if (zb_tracing())
        zb_trace("zeb_del_seg(%p,%s)\n", static_cast<void *>(zb), name);
    if (!name || !zeb_stream(zb))
        return -1;
    zeb_toc_entry *e = zeb_toc_lookup(zb, name);
    if (!e)
        return 0; /* absent: nothing to do */
    if (!zeb_writable(zb)) {
        errno = EPERM;
        return -1;
    }
    if (ends_inside_segment(zb))
        return -1;
    const uint64_t pos = e->offset;
    uint64_t dlen = 0;
    if (zeb_find_segment(zb, name, nullptr, &dlen, nullptr) != 0)
        return -1;
    zeb_toc_del(zb, name);

    char last[64];
    uint64_t last_pos = 0;
    if (zeb_last_segment(zb, last, sizeof last, &last_pos) == 0 && strcmp(last, name) == 0 &&
        last_pos == pos)
        return cut_file(zb, last_pos) == 0 ? 0 : -1;
    if (zeb_seek(zb, pos) != 0)
        return -1;
    /* Space that could not be freed would bring the segment back at the
     * next open: report the failure. */
    return zeb_write_ignore(zb, strlen(name) + dlen) == 0 ? 0 : -1;
}

int zeb_create_file(zb_handle *zb)
{
    /* Every write of a new file is checked: a file without its header or
     * first segments would later be taken for another container. */
    FILE *f = zeb_stream(zb);
    if (zb_sys.fwrite(zeb_file_header, 1, ZEB_HEADER_LEN, f) != ZEB_HEADER_LEN ||
        zb_sys.fflush(f) != 0) {
        zb_set_error_text(zb, "zeb_open: cannot write the file header");
        return -1;
    }
    if (zeb_toc_build(zb) != 0)
        return -1;
    /* A new image's bad-sector marker, and its count of bad sectors. */
    unsigned char none[8];
    zb_encode_quad(0, none);
    if (zb_make_badflag(zb) != 0 ||
        zeb_update_seg(zb, "badflag", 0, zb->badflag.data(), zb->badflag.size()) != 0 ||
        zeb_update_seg(zb, "badsectors", ZB_ARG_QUAD, none, sizeof none) != 0 ||
        zeb_update_seg(zb, "zeblib_version", 0, ZEBLIB_VERSION, strlen(ZEBLIB_VERSION)) != 0 ||
        zeb_update_seg(zb, "zeb_file_type", 0, "ZEB", 3) != 0) {
        zb_set_error_text(zb, "zeb_open: cannot write the first segments");
        return -1;
    }
    return 0;
}
