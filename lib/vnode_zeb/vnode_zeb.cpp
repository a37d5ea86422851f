/*
 * vnode_zeb.cpp -- the ZEB segment-file driver, reading half: identifying a
 * ZEB file, opening it (or creating a new one), reading segments one after
 * the other or by name through the table of contents, and the driver's stat.
 * The writing half is in zeb_write.cpp, the table of contents in zeb_toc.cpp.
 */
#include "zb_sys.h"
#include "zeb_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

const unsigned char zeb_file_header[ZEB_HEADER_LEN] = {'Z', 'E', 'B', '1', '0', '\r', '\n', 0};
const unsigned char zeb_segh_magic[4] = {'Z', 'E', 'B', 0};
const unsigned char zeb_segt_magic[4] = {'A', 'T', 'T', 0};

namespace {

const char kTailMissing[] =
    "zb_get_next_segv: end of file reading segment tail; ZEB file is truncated (ZB_ERROR_TAIL)";
const char kDataShort[] = "zb_get_next_segv: EOF on reading segment? File is corrupt.";

/* Releases what a failed open made, so that the handle can be freed without
 * a close. */
int open_failed(zb_handle *zb)
{
    int saved = errno;
    zeb_private_release(zb);
    errno = saved;
    return -1;
}

} // namespace

/* ---- positioning ---- */

int zeb_seek(zb_handle *zb, uint64_t offset) { return zb_fseek64(zeb_stream(zb), offset); }

int zeb_seek_end(zb_handle *zb) { return zb_sys.fseeko(zeb_stream(zb), 0, SEEK_END); }

int64_t zeb_tell(zb_handle *zb) { return zb_ftell64(zeb_stream(zb)); }

int64_t zeb_file_size(zb_handle *zb)
{
    struct stat st;
    if (zb_sys.fstat(fileno(zeb_stream(zb)), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

bool zeb_writable(const zb_handle *zb) { return (zb->open_flags & O_ACCMODE) == O_RDWR; }

/* ---- identification and opening ---- */

int zeb_identify_file(const char *name, int exists)
{
    if (!name || !zb_is_local_name(name))
        return 0;
    if (!strncmp(name, "file://", 7)) {
        const char *slash = strchr(name + 7, '/');
        if (!slash)
            return 0;
        name = slash + 1;
    }
    if (exists == 1 && access(name, R_OK) != 0)
        return 0;
    int fd = zb_open_file(name, O_RDONLY, 0);
    if (fd >= 0 && zb_is_stream_file(fd)) {
        /* A FIFO or socket holds no segment file. */
        zb_sys.close(fd);
        return 0;
    }
    FILE *f = fd >= 0 ? zb_sys.fdopen(fd, "rb") : nullptr;
    if (!f) {
        if (fd >= 0)
            zb_sys.close(fd);
        return zb_has_extension(name, "zeb") ? 1 : 0;
    }
    unsigned char buf[ZEB_HEADER_LEN];
    size_t got = zb_sys.fread(buf, 1, sizeof buf, f);
    zb_sys.fclose(f);
    if (got == sizeof buf)
        return memcmp(buf, zeb_file_header, sizeof buf) == 0 ? 1 : 0;
    if (got == 0)
        return zb_has_extension(name, "zeb") ? 1 : 0;
    return 0;
}

int zeb_open(zb_handle *zb)
{
    if (!zb->filename || !zb_is_local_name(zb->filename))
        return -1;
    /* The library's own open flags are no business of the system's open. */
    int flags = static_cast<int>(zb->open_flags & ~static_cast<uint32_t>(ZB_OPEN_SETUP_ONLY |
                                                                         ZB_FILL_MISSING_PAGES));
    int fd = zb_open_file(zb->filename, flags, static_cast<mode_t>(zb->open_mode));
    if (fd < 0)
        return -1;
    if (zb_is_stream_file(fd)) {
        zb_sys.close(fd);
        errno = EINVAL;
        return -1;
    }
    zb->compression_type = ZB_COMPRESSION_ZLIB;
    zb->compression_level = -1;

    const char *mode = zeb_writable(zb) ? "w+b" : "rb";
    FILE *f = zb_sys.fdopen(fd, mode);
    if (!f) {
        int saved = errno;
        zb_report(zb, "fdopen(%d,%s)", fd, mode);
        zb_sys.close(fd);
        errno = saved;
        return -1;
    }
    if (zeb_attach_stream(zb, f) != 0) {
        zb_sys.fclose(f);
        errno = ENOMEM;
        return -1;
    }

    struct stat st;
    if (zb_sys.fstat(fd, &st) != 0) {
        zb_report(zb, "zeb_open: fstat(%s): ", zb->filename);
        return open_failed(zb);
    }
    if (st.st_size == 0 && !zeb_writable(zb)) {
        /* Nothing to read, and a read-only open cannot make it a ZEB file. */
        zb_set_error_text(zb, "empty file: no ZEB header");
        errno = EINVAL;
        return open_failed(zb);
    }
    if (st.st_size == 0) {
        if (zeb_create_file(zb) == 0)
            return 0;
        /* A file this open made goes again; one that was there stays as
         * empty as it was. */
        int saved = errno;
        if (!zb->file_exists)
            unlink(zb->filename);
        else
            zb_sys.ftruncate(fd, 0);
        errno = saved;
        return open_failed(zb);
    }

    unsigned char header[ZEB_HEADER_LEN];
    if (zb_sys.fread(header, 1, sizeof header, f) != sizeof header) {
        const int err = ferror(f) ? (errno ? errno : EIO) : EIO;
        zb_report(zb, "zeb_open: couldn't read ZEB header on existing file?");
        zb_set_error_text(zb, "cut off inside the file header (%" PRId64 " bytes)",
                          static_cast<int64_t>(st.st_size));
        errno = err;
        return open_failed(zb);
    }
    if (memcmp(header, zeb_file_header, sizeof header) != 0) {
        char text[8];
        memcpy(text, header, 7);
        text[7] = 0;
        zb_report(zb, "zeb_open: %s is not an ZEB file (header=%s)\n", zb->filename, text);
        zb_set_error_text(zb, "not a ZEB file: its first 8 bytes are not the ZEB header");
        errno = EINVAL;
        return open_failed(zb);
    }
    /* A salvage open takes what checks and records the rest; the strict
     * open refuses a file with damage anywhere. */
    const int built = zb_salvaging(zb) ? zeb_toc_build_salvage(zb) : zeb_toc_build(zb);
    if (built != 0) {
        if (errno == 0)
            errno = EIO;
        return open_failed(zb);
    }
    return 0;
}

int zeb_close(zb_handle *zb) { return zeb_private_release(zb); }

int zeb_vstat(zb_handle *zb, zb_vnode_info *info)
{
    *info = zb_vnode_info{};
    info->imagesize = static_cast<int64_t>(zb->image_size);
    info->pagesize = zb->image_pagesize;
    info->compressed_storage = 1;
    info->paged = 1;
    info->metadata_segments = 1;
    for (const zeb_toc_entry &e : zeb_private_of(zb)->toc) {
        if (!e.name)
            continue;
        const char *name = e.name->c_str();
        info->segment_count++;
        if (zb_page_number_of(name) >= 0)
            info->page_count++;
        if (zb_is_encryption_segment(name))
            info->encryption_count++;
        if (zb_is_signature_segment(name))
            info->signature_count++;
    }
    return 0;
}

/* ---- reading segments ---- */

int zb_probe_next_segment(zb_handle *zb, char *name, size_t namelen, uint32_t *arg,
                          uint64_t *data_len, uint64_t *seg_len, bool rewind)
{
    FILE *f = zeb_stream(zb);
    if (!f) {
        zb_report(zb, "zb_probe_next_segment only works with zeb files");
        return -6;
    }
    int64_t here = zeb_tell(zb);
    if (here < 0)
        return -1;
    uint64_t start = static_cast<uint64_t>(here);
    unsigned char h[ZEB_SEGH_LEN];
    if (zb_sys.fread(h, 1, sizeof h, f) != sizeof h)
        return -1;
    if (memcmp(h, zeb_segh_magic, 4) != 0) {
        zb_set_error_text(zb, "zeblib: segh is corrupt at %" PRIu64, start);
        return -4;
    }
    uint32_t nlen = zeb_be32(h + 4);
    uint32_t dlen = zeb_be32(h + 8);
    if (nlen > ZEB_MAX_NAME_LEN) {
        zb_set_error_text(zb, "zeblib: name_len=%lu (an outrageous value)",
                          static_cast<unsigned long>(nlen));
        return -5;
    }
    if (!name || size_t{nlen} + 1 > namelen) {
        zeb_seek(zb, start);
        return -2;
    }
    if (zb_sys.fread(name, 1, nlen, f) != nlen) {
        zeb_seek(zb, start);
        return -1;
    }
    /* A zero byte inside a name is damage: no writer stores one, and the
     * text handed out would be shorter than the name field, so that the
     * data and the tail would be looked for in the wrong place. */
    if (memchr(name, 0, nlen)) {
        zb_set_error_text(zb, "zeblib: segment name with a zero byte at %" PRIu64, start);
        zeb_seek(zb, start);
        return -4;
    }
    name[nlen] = 0;
    if (rewind)
        zeb_seek(zb, start);
    if (arg)
        *arg = zeb_be32(h + 12);
    if (data_len)
        *data_len = dlen;
    if (seg_len)
        *seg_len = uint64_t{nlen} + dlen + ZEB_SEG_OVERHEAD;
    return 0;
}

int zb_get_next_segv(zb_handle *zb, char *name, size_t namelen, uint32_t *arg, void *data,
                     size_t *datalen)
{
    if (zb_tracing())
        zb_trace("zeb_get_next_seg()\n");
    FILE *f = zeb_stream(zb);
    if (!f) {
        zb_set_error_text(zb, "zb_get_next_segv only works with zeb files");
        return -6;
    }
    int64_t here = zeb_tell(zb);
    if (here < 0)
        return -1;
    uint64_t start = static_cast<uint64_t>(here);
    uint64_t dlen = 0;
    int r = zb_probe_next_segment(zb, name, namelen, arg, &dlen, nullptr, false);
    if (r < 0)
        return r;
    if (data && !datalen) {
        zb_set_error_text(zb, "zb_get_next_seg: data provided but datalen is NULL");
        return -6;
    }
    uint64_t nlen = strlen(name);

    /* A data length that runs past the end of the file is damage: refuse it
     * before reading or skipping, so that no caller sizes a buffer from it. */
    int64_t size = zeb_file_size(zb);
    uint64_t after_name = start + ZEB_SEGH_LEN + nlen;
    if (size < 0 || after_name > static_cast<uint64_t>(size) ||
        dlen > static_cast<uint64_t>(size) - after_name) {
        zeb_seek_end(zb);
        if (data) {
            zb_set_error_text(zb, "%s", kDataShort);
            return -4;
        }
        zb_set_error_text(zb, "%s", kTailMissing);
        return -3;
    }

    if (data) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(*datalen, dlen));
        if (zb_sys.fread(data, 1, want, f) != want) {
            zb_set_error_text(zb, "%s", kDataShort);
            return -4;
        }
        if (dlen > *datalen) {
            zeb_seek(zb, start);
            errno = E2BIG;
            return -2;
        }
    } else if (dlen > 0 && zeb_seek(zb, after_name + dlen) != 0) {
        zb_set_error_text(zb, "%s", kTailMissing);
        return -3;
    }

    unsigned char t[ZEB_SEGT_LEN];
    if (zb_sys.fread(t, 1, sizeof t, f) != sizeof t) {
        zb_set_error_text(zb, "%s", kTailMissing);
        return -3;
    }
    if (memcmp(t, zeb_segt_magic, 4) != 0) {
        zb_set_error_text(zb, "zb_get_next_segv: ZB file is truncated (ZB_ERROR_TAIL).");
        zeb_seek(zb, start);
        return -3;
    }
    uint64_t stored = zeb_be32(t + 4);
    uint64_t computed = nlen + dlen + ZEB_SEG_OVERHEAD;
    if (stored != computed) {
        zb_set_error_text(zb, "zb_get_next_segv: ZB file corrupt (%lu!=%lu)/!",
                          static_cast<unsigned long>(stored), static_cast<unsigned long>(computed));
        zeb_seek(zb, start);
        return -3;
    }
    /* The length goes out only for a whole, sound segment. */
    if (datalen)
        *datalen = static_cast<size_t>(dlen);
    return 0;
}

int zeb_get_seg(zb_handle *zb, const char *name, uint32_t *arg, void *data, size_t *datalen)
{
    if (zb_tracing())
        zb_trace("zeb_get_seg(%p,%s,arg=%p,data=%p,datalen=%p)\n", static_cast<void *>(zb), name,
                 static_cast<void *>(arg), data, static_cast<void *>(datalen));
    if (!zeb_stream(zb) || !name)
        return -1;
    zeb_toc_entry *e = zeb_toc_lookup(zb, name);
    if (!e)
        return -1;
    if (zeb_seek(zb, e->offset) != 0)
        return -1;
    char found[64];
    return zb_get_next_segv(zb, found, sizeof found, arg, data, datalen);
}

/* Where a segment's value lies in the file, for reading it with pread
 * (see zb_vnode::locate_seg).  The frame is checked as zb_get_next_segv
 * checks it, with the same results: the header's magic and name, the data
 * inside the file, the tail's magic and length.  The stream is neither read
 * nor moved: every segment the driver writes is flushed before the write
 * returns, so the descriptor sees what the stream wrote. */
int zeb_locate_seg(zb_handle *zb, const char *name, zb_seg_location *where)
{
    if (zb_tracing())
        zb_trace("zeb_locate_seg(%p,%s)\n", static_cast<void *>(zb), name);
    FILE *f = zeb_stream(zb);
    const zeb_toc_entry *e = f && name ? zeb_toc_lookup(zb, name) : nullptr;
    if (!e) {
        errno = ENOENT;
        return -1;
    }
    const int fd = fileno(f);
    unsigned char h[ZEB_SEGH_LEN + ZEB_MAX_NAME_LEN];
    const ssize_t got = zb_sys.pread(fd, h, sizeof h, static_cast<off_t>(e->offset));
    if (got < static_cast<ssize_t>(ZEB_SEGH_LEN)) {
        errno = EIO;
        return -1;
    }
    if (memcmp(h, zeb_segh_magic, 4) != 0) {
        zb_set_error_text(zb, "zeblib: segh is corrupt at %" PRIu64, e->offset);
        errno = EIO;
        return -4;
    }
    const uint32_t nlen = zeb_be32(h + 4);
    const uint64_t dlen = zeb_be32(h + 8);
    if (nlen > ZEB_MAX_NAME_LEN) {
        zb_set_error_text(zb, "zeblib: name_len=%lu (an outrageous value)",
                          static_cast<unsigned long>(nlen));
        errno = EIO;
        return -5;
    }
    if (got < static_cast<ssize_t>(ZEB_SEGH_LEN + nlen) || strlen(name) != nlen ||
        memcmp(h + ZEB_SEGH_LEN, name, nlen) != 0) {
        errno = EIO;
        return -1;
    }
    const uint64_t data_at = e->offset + ZEB_SEGH_LEN + nlen;
    unsigned char t[ZEB_SEGT_LEN];
    if (zb_sys.pread(fd, t, sizeof t, static_cast<off_t>(data_at + dlen)) !=
        static_cast<ssize_t>(sizeof t)) {
        zb_set_error_text(zb, "%s", kTailMissing);
        errno = EIO;
        return -3;
    }
    if (memcmp(t, zeb_segt_magic, 4) != 0) {
        zb_set_error_text(zb, "zb_get_next_segv: ZB file is truncated (ZB_ERROR_TAIL).");
        errno = EIO;
        return -3;
    }
    const uint64_t stored = zeb_be32(t + 4);
    const uint64_t computed = nlen + dlen + ZEB_SEG_OVERHEAD;
    if (stored != computed) {
        zb_set_error_text(zb, "zb_get_next_segv: ZB file corrupt (%lu!=%lu)/!",
                          static_cast<unsigned long>(stored), static_cast<unsigned long>(computed));
        errno = EIO;
        return -3;
    }
    where->fd = fd;
    where->offset = data_at;
    where->length = dlen;
    where->arg = zeb_be32(h + 12);
    return 0;
}

int zeb_rewind_seg(zb_handle *zb)
{
    if (zb_tracing())
        zb_trace("zeb_rewind_seg()\n");
    if (zeb_stream(zb)) {
        zeb_seek(zb, ZEB_HEADER_LEN);
        zeb_private_of(zb)->next_entry = 0;
    }
    return 0;
}

int zeb_next_seg(zb_handle *zb, char *name, size_t namelen, uint32_t *arg, void *data,
                 size_t *datalen)
{
    zeb_private *p = zeb_private_of(zb);
    if (!p || !p->salvaged)
        return zb_get_next_segv(zb, name, namelen, arg, data, datalen);
    /* A salvaged file holds damage between its segments: go from entry to
     * entry of the table, in file order, instead of along the file. */
    while (p->next_entry < p->toc.size() && !p->toc[p->next_entry].name)
        p->next_entry++;
    if (p->next_entry >= p->toc.size())
        return -1;
    if (zeb_seek(zb, p->toc[p->next_entry].offset) != 0)
        return -1;
    const int r = zb_get_next_segv(zb, name, namelen, arg, data, datalen);
    /* A value too large for the buffer is read again by the next call, as
     * along the file. */
    if (r != -2)
        p->next_entry++;
    return r;
}

extern const zb_vnode vnode_zeb = {
    .type = 1,
    .flags = ZB_VNODE_ONE_FILE | ZB_VNODE_WRITABLE,
    .name = "ZEB",
    .identify = zeb_identify_file,
    .open = zeb_open,
    .close = zeb_close,
    .vstat = zeb_vstat,
    .get_seg = zeb_get_seg,
    .get_next_seg = zeb_next_seg,
    .rewind_seg = zeb_rewind_seg,
    .update_seg = zeb_update_seg,
    .del_seg = zeb_del_seg,
    .read = nullptr,
    .write = nullptr,
    .locate_seg = zeb_locate_seg,
};
