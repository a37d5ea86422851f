/*
 * vnode_zbm.cpp -- the ZBM driver: an image whose bytes are a plain split raw
 * series (name.000, name.001, ...) and whose metadata lives in a ZEB segment
 * file beside it (name.zbm, the image's own name).  The driver opens one
 * inner handle on each part and forwards every operation to one of them:
 * bytes and page segments to the raw series, all other segments to the
 * metadata file.  The raw series is tied to the metadata ("pages_per_raw_
 * image_file", the page size) at the first byte access, because the file
 * size limit of a new image is set by the caller after open.
 *
 * The inner handles are opened and closed through the open sequence's table
 * in the handle and used otherwise only through the library's calls.
 */
#include "split_raw.h"
#include "stream.h"
#include "zeb_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr uint32_t kNewImagePageSize = 16777216;
const char kExtensionSegment[] = "raw_image_file_extension";
const char kPagesPerFileSegment[] = "pages_per_raw_image_file";

struct zbm_private {
    zb_handle *meta = nullptr;
    zb_handle *raw = nullptr;
    int32_t raw_ready = 0;
    /* A salvage open whose metadata file holds no image size, or one the
     * raw series contradicts: the size is the raw series'. */
    bool size_from_raw = false;
};

zbm_private *priv(zb_handle *zb) { return static_cast<zbm_private *>(zb->driver_private); }

bool is_page_name(const char *name) { return zb_page_number_of(name) >= 0; }

template <typename... Args> void report(zb_handle *zb, const char *fmt, Args... args)
{
    int saved = errno;
    zb_report(zb, fmt, args...);
    errno = saved;
}
/* A message without arguments is text, never a format. */
inline void report(zb_handle *zb, const char *text)
{
    int saved = errno;
    zb_report(zb, "%s", text);
    errno = saved;
}

/* After the raw series grew, the image and its metadata file grow with it. */
void follow_raw_size(zb_handle *zb)
{
    auto *p = priv(zb);
    const uint64_t raw_size = zb_image_size(p->raw);
    if (raw_size > zb->image_size) {
        zb_note_image_size(zb, raw_size);
        zb_note_image_size(p->meta, raw_size);
    }
}

} // namespace

int zbm_close(zb_handle *zb)
{
    auto *p = priv(zb);
    if (!p)
        return 0;
    /* Both are closed whatever fails; the first failure is the result. */
    int r = 0, saved = 0;
    for (zb_handle *inner : {p->raw, p->meta})
        if (inner && zb->core->close_inner(inner) != 0 && r == 0) {
            r = -1;
            saved = errno;
        }
    delete p;
    zb->driver_private = nullptr;
    if (r != 0)
        errno = saved;
    return r;
}

/* The metadata of a new image: the extension of its first raw file, its page
 * size and its container type.  Each write is checked: an image without them
 * would not open again. */
int split_raw_read_write_setup(zb_handle *zb)
{
    if (zb_update_segf(zb, kExtensionSegment, 0, "000", 3, 0) != 0) {
        report(zb, "split_raw_read_write_setup: %s: failed to write %s\n", zb->filename,
               kExtensionSegment);
        zbm_close(zb);
        return -1;
    }
    if (zb_change_pagesize(zb, kNewImagePageSize) != 0 ||
        zb_update_segf(zb, "zeb_file_type", 0, "ZBM", 3, 0) != 0) {
        int saved = errno;
        zbm_close(zb);
        errno = saved;
        return -1;
    }
    return 0;
}

int zbm_split_raw_setup(zb_handle *zb)
{
    auto *p = priv(zb);
    const uint64_t ps = zb->image_pagesize;
    if (zb_get_seg(p->meta, kPagesPerFileSegment, nullptr, nullptr, nullptr) != 0) {
        if (ps == 0) {
            report(zb, "zbm_split_raw_setup: image_pagesize==0\n");
            return -1;
        }
        if (zb->maxsize % ps != 0) {
            report(zb,
                   "zbm_split_raw_setup: maxsize (%" PRId64
                   ") not a multiple of image_pagesize (%d)\n",
                   static_cast<int64_t>(zb->maxsize), static_cast<int>(ps));
            return -1;
        }
        if ((zb->open_flags & O_ACCMODE) == O_RDONLY) {
            /* A read-only image cannot record the layout; it is taken from
             * the raw series as it was found. */
            if (zb_max_file_size(p->raw) % ps == 0) {
                zb_set_page_size(p->raw, zb->image_pagesize);
                p->raw_ready = 1;
                return 0;
            }
        } else if (zb_update_quad(zb, kPagesPerFileSegment, zb->maxsize / ps) != 0) {
            report(zb, "split_raw_read_write_setup: %s: failed to write %s\n", zb->filename,
                   kPagesPerFileSegment);
            return -1;
        }
    }
    uint64_t ppr = 0;
    if (zb_get_quad(zb, kPagesPerFileSegment, &ppr) != 0) {
        report(zb, "split_raw_read_write_setup: %s: failed to write %s\n", zb->filename,
               kPagesPerFileSegment);
        return -1;
    }
    const uint64_t meta_size = zb_image_size(p->meta);
    const uint64_t raw_size = zb_image_size(p->raw);
    if (meta_size != 0 && meta_size != raw_size && !p->size_from_raw) {
        report(zb,
               "zbm_split_raw_setup: internal error. ZEB image_size %" PRId64
               " != SR image_size %" PRId64 "\n",
               static_cast<int64_t>(meta_size), static_cast<int64_t>(raw_size));
        return -1;
    }
    /* A count of pages too large for a 64-bit file size matches no series. */
    bool representable = ps != 0 && ppr <= UINT64_MAX / ps;
    uint64_t per_file = representable ? ppr * ps : 0;
    if (representable && zb_max_file_size(p->raw) == 0)
        zb_limit_file_size(p->raw, per_file);
    if ((representable && zb_max_file_size(p->raw) == per_file) || ppr == 0) {
        zb_set_page_size(p->raw, zb->image_pagesize);
        p->raw_ready = 1;
        return 0;
    }
    report(zb,
           "zbm_split_raw_setup: %s: per size indicated by metadata (%d * %d) doesn't match "
           "maxsize (%" PRId64 ")\n",
           zb->filename, static_cast<int>(ppr), static_cast<int>(ps),
           static_cast<int64_t>(zb_max_file_size(p->raw)));
    return -1;
}

namespace {

/* A metadata file that does not describe a usable image: report, undo the
 * open so far, fail with EINVAL. */
template <typename... Args> int open_refused(zb_handle *zb, const char *fmt, Args... args)
{
    /* The same words are the reason of the failed open, without the line
     * end. */
    if constexpr (sizeof...(Args) == 0)
        zb_set_error_text(zb, "%s", fmt);
    else
        zb_set_error_text(zb, fmt, args...);
    report(zb, "%s", zb->error_text);
    size_t len = strlen(zb->error_text);
    if (len > 0 && zb->error_text[len - 1] == '\n')
        zb->error_text[len - 1] = 0;
    zbm_close(zb);
    errno = EINVAL;
    return -1;
}

} // namespace

int zbm_identify_file(const char *name, int exists)
{
    if (!name)
        return 0;
    if (exists == 1 && access(name, R_OK) != 0)
        return 0;
    return zb_has_extension(name, "zbm") ? 1 : 0;
}

namespace {
int open_series(zb_handle *zb);
void salvage_sizes(zb_handle *zb);
} // namespace

int zbm_open(zb_handle *zb)
{
    if (!zb->filename) {
        errno = EINVAL;
        return -1;
    }
    auto *p = new (std::nothrow) zbm_private{};
    if (!p) {
        errno = ENOMEM;
        return -1;
    }
    zb->driver_private = p;

    p->meta = zb->core->open_inner(zb->filename, static_cast<int>(zb->open_flags),
                                   static_cast<int>(zb->open_mode), &vnode_zeb, zb);
    if (!p->meta) {
        int saved = errno;
        /* Keep the metadata file's reason for the caller of the outer open. */
        const char *slash = strrchr(zb->filename, '/');
        zb_set_error_text(zb, "metadata file %s cannot be read: %s",
                          zb_printable(slash ? slash + 1 : zb->filename,
                                       strlen(slash ? slash + 1 : zb->filename))
                              .c_str(),
                          zb_last_open_error[0] ? zb_last_open_error : strerror(saved));
        zbm_close(zb);
        errno = saved;
        return -1;
    }
    zb_salvage_adopt(zb, p->meta);

    /* A new image that cannot be completed leaves no metadata file behind. */
    if (zb->file_exists != 0)
        return open_series(zb);
    int r = split_raw_read_write_setup(zb);
    if (r == 0)
        r = open_series(zb);
    if (r != 0) {
        int saved = errno;
        unlink(zb->filename);
        errno = saved;
    }
    return r;
}

namespace {

/* The rest of the open once the metadata file is open: the raw series it
 * names.  On failure the handle is closed. */
int open_series(zb_handle *zb)
{
    auto *p = priv(zb);
    if (zb->file_exists == 1)
        zb->image_pagesize = zb_page_size(p->meta);

    char ext[4] = {};
    size_t extlen = 3;
    if (zb_get_seg(p->meta, kExtensionSegment, nullptr, ext, &extlen) != 0 || extlen > 3) {
        if (!zb_salvaging(zb))
            return open_refused(zb, "zbm_open: %s: %s segment missing or too large\n",
                                zb->filename, kExtensionSegment);
        /* A metadata file cut before it: the extension every new image
         * of this library begins with. */
        memcpy(ext, "000", 3);
        extlen = 3;
    }
    for (size_t i = 0; i < extlen; i++) {
        if (ext[i] == 0 || ext[i] == '.' || ext[i] == '/')
            return open_refused(zb, "zbm_open: file extension contains invalid character\n");
    }
    std::string rawname = zb->filename;
    size_t dot = rawname.rfind('.');
    if (dot == std::string::npos)
        return open_refused(zb, "zbm_open: cannot find extension in '%s'", rawname.c_str());
    if (rawname.size() - dot - 1 != extlen)
        return open_refused(zb, "zbm_open: file extension in '%s' too short", rawname.c_str());
    rawname.replace(dot + 1, std::string::npos, ext, extlen);

    p->raw = zb->core->open_inner(rawname.c_str(), static_cast<int>(zb->open_flags),
                                  static_cast<int>(zb->open_mode), &vnode_split_raw, zb);
    if (!p->raw) {
        int saved = errno;
        report(zb, "zbm_open: could not open '%s'", rawname.c_str());
        zbm_close(zb);
        errno = saved;
        return -1;
    }
    /* Page segments of the series count in the image's page size from the
     * start, not in the one derived from the raw file size. */
    if (zb->image_pagesize != 0)
        zb_set_page_size(p->raw, zb->image_pagesize);
    if (zb_salvaging(zb))
        salvage_sizes(zb);
    return 0;
}

/* A salvage open: a metadata file cut off before its page size or image
 * size leaves them to the raw series, which is read as it is found. */
void salvage_sizes(zb_handle *zb)
{
    auto *p = priv(zb);
    if (zb->image_pagesize == 0)
        zb->image_pagesize = zb_page_size(p->raw);
    uint64_t stated = 0;
    const bool has = zb_get_quad(p->meta, "imagesize", &stated) == 0;
    const uint64_t raw_size = zb_image_size(p->raw);
    if (has && stated == raw_size)
        return;
    p->size_from_raw = true;
    const std::string n = std::to_string(raw_size);
    zb_salvage_add(zb, ZB_SALVAGE_SIZE, zb->filename, 0, raw_size, nullptr,
                   has ? "the metadata file gives " + std::to_string(stated) +
                             " bytes, the raw series holds " + n + ": " + n + " are taken"
                       : "no image size is stored in the metadata file: the " + n +
                             " bytes of the raw series are taken");
}

} // namespace

int zbm_vstat(zb_handle *zb, zb_vnode_info *info)
{
    *info = zb_vnode_info{};
    zb_vstat(priv(zb)->meta, info);
    if (priv(zb)->size_from_raw)
        info->imagesize = static_cast<int64_t>(zb_image_size(priv(zb)->raw));
    info->compressed_storage = 0;
    info->metadata_segments = 1;
    return 0;
}

int zbm_get_seg(zb_handle *zb, const char *name, uint32_t *arg, void *data, size_t *datalen)
{
    auto *p = priv(zb);
    const bool raw = is_page_name(name) || (p->size_from_raw && !strcmp(name, "imagesize"));
    return zb_get_seg(raw ? p->raw : p->meta, name, arg, data, datalen);
}

int zbm_update_seg(zb_handle *zb, const char *name, uint32_t arg, const void *value, size_t vallen)
{
    auto *p = priv(zb);
    if (!is_page_name(name))
        return zb_update_segf(p->meta, name, arg, value, vallen, 0);
    /* A page written as a segment is image data like any byte write: the
     * series must follow the stored layout, and the image size the series. */
    if (!p->raw_ready && zbm_split_raw_setup(zb) != 0)
        return -1;
    int r = zb_update_segf(p->raw, name, arg, value, vallen, 0);
    follow_raw_size(zb);
    return r;
}

int zbm_del_seg(zb_handle *zb, const char *name)
{
    if (is_page_name(name)) {
        errno = ZB_ERROR_UNSUPPORTED;
        return -1;
    }
    return zb_del_seg(priv(zb)->meta, name);
}

int zbm_get_next_seg(zb_handle *zb, char *name, size_t namelen, uint32_t *arg, void *data,
                     size_t *datalen)
{
    auto *p = priv(zb);
    int r = zb_get_next_seg(p->meta, name, namelen, arg, data, datalen);
    if (r == -1)
        r = zb_get_next_seg(p->raw, name, namelen, arg, data, datalen);
    return r;
}

int zbm_rewind_seg(zb_handle *zb)
{
    auto *p = priv(zb);
    if (zb_rewind_seg(p->meta) != 0)
        return -1;
    return zb_rewind_seg(p->raw);
}

ptrdiff_t zbm_read(zb_handle *zb, void *buf, uint64_t offset, size_t count)
{
    auto *p = priv(zb);
    if (!p->raw_ready && zbm_split_raw_setup(zb) != 0)
        return -1;
    if (zb_seek(p->raw, static_cast<int64_t>(offset), 0) < 0)
        return -1;
    return zb_read(p->raw, buf, count);
}

ptrdiff_t zbm_write(zb_handle *zb, const void *buf, uint64_t offset, size_t count)
{
    auto *p = priv(zb);
    if (!p->raw_ready && zbm_split_raw_setup(zb) != 0)
        return -1;
    if (zb->page_write_context_callback)
        zb_set_page_write_callback_with_context(p->raw, zb->page_write_context_callback,
                                                zb->page_write_context);
    else
        zb_set_page_write_callback(p->raw, zb->page_write_callback);
    if (zb_seek(p->raw, static_cast<int64_t>(offset), 0) < 0)
        return -1;
    ptrdiff_t r = zb_write(p->raw, buf, count);
    follow_raw_size(zb);
    return r;
}

extern const zb_vnode vnode_zbm = {
    .type = 6,
    .flags = ZB_VNODE_MANY_FILES | ZB_VNODE_WRITABLE | ZB_VNODE_SPLIT_FILES | ZB_VNODE_NO_CRYPTO,
    .name = "ZBM (ZEB metadata with split raw file)",
    .identify = zbm_identify_file,
    .open = zbm_open,
    .close = zbm_close,
    .vstat = zbm_vstat,
    .get_seg = zbm_get_seg,
    .get_next_seg = zbm_get_next_seg,
    .rewind_seg = zbm_rewind_seg,
    .update_seg = zbm_update_seg,
    .del_seg = zbm_del_seg,
    .read = zbm_read,
    .write = zbm_write,
};
