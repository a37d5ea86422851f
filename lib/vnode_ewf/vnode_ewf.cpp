/*
 * vnode_ewf.cpp -- the EWF driver: images of the Expert Witness Compression
 * Format (name.E01, name.E02, ...) read and written through libewf.
 *
 * Reading, the driver is a thin adapter.  It finds the segment files of an
 * image by its own naming rules from the name of the first file (libewf
 * opened with only some of them reads zeros for the missing ones, so the
 * list must be right), opens them all read-only, forwards byte reads, and
 * presents a few EWF header values as metadata segments plus one virtual
 * page segment per EWF chunk.  The rest of an image's record (all its header
 * values, stored digests and acquiry errors) is read through
 * zb_get_ewf_record, so that what the segments answer, and the diskprint of
 * an EWF image with them, stays as it is.
 *
 * A handle opened to create name.E01 writes a new image instead
 * (ewf_write.h): the segment operations then gather the header values and
 * the record, and the bytes go to libewf chunk by chunk.
 */
#include "vnode_ewf.h"
#include "c_edge.h"

#include "ewf_write.h"
#include "handle.h"

#include <libewf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>

extern const zb_vnode vnode_ewf;

namespace {

/* Names are formed in a 1025-byte buffer: an extension starting at this index
 * or later leaves no room for a three-character one and its terminator. */
constexpr size_t kTooLongExtensionIndex = 1021;

/* Header values are held by libewf in memory; anything larger than this is
 * not a plausible case number or note and is treated as unreadable. */
constexpr size_t kMaxHeaderValue = 16u << 20;

constexpr size_t kGuidBytes = 16;

const char *const ewf_metadata_names[] = {
    "pagesize", "imagesize", "sectorsize",        "devicesectors",
    "case_num", "image_gid", "acquisition_notes",
};
constexpr int64_t kMetadataCount =
    static_cast<int64_t>(sizeof ewf_metadata_names / sizeof ewf_metadata_names[0]);

struct ewf_private {
    libewf_handle_t *h = nullptr;
    /* The enumeration cursor: negative values walk the metadata names (-1
     * is the first), others are the next page. */
    uint64_t iter_page = 0;
    /* A new image being written (then h stays null). */
    std::unique_ptr<ewf_writer> writer;
};

ewf_private *priv(zb_handle *zb) { return static_cast<ewf_private *>(zb->driver_private); }

ewf_writer *writer_of(zb_handle *zb)
{
    return zb && zb->v == &vnode_ewf && priv(zb) ? priv(zb)->writer.get() : nullptr;
}

int unsupported()
{
    errno = ZB_ERROR_UNSUPPORTED;
    return -1;
}

libewf_handle_t *handle_of(zb_handle *zb) { return priv(zb) ? priv(zb)->h : nullptr; }

uint32_t chunk_size(libewf_handle_t *h)
{
    size32_t c = 0;
    ewf_error err;
    if (libewf_handle_get_chunk_size(h, &c, err.out()) != 1)
        return 0;
    return c;
}

uint32_t bytes_per_sector(libewf_handle_t *h)
{
    uint32_t b = 0;
    ewf_error err;
    if (libewf_handle_get_bytes_per_sector(h, &b, err.out()) != 1)
        return 0;
    return b;
}

} // namespace

/* libewf leaves a value that does not fit its buffer unterminated, so the
 * value is read into a buffer of the size libewf reports, with one byte to
 * spare. */
int ewf_header_value(libewf_handle_t *h, const char *identifier, std::string &text)
{
    const auto *id = reinterpret_cast<const uint8_t *>(identifier);
    size_t idlen = strlen(identifier);
    size_t size = 0;
    ewf_error err;
    int r = libewf_handle_get_utf8_header_value_size(h, id, idlen, &size, err.out());
    if (r != 1)
        return r == 0 ? 0 : -1;
    if (size == 0 || size > kMaxHeaderValue)
        return -1;
    std::vector<uint8_t> buf(size + 1, 0);
    r = libewf_handle_get_utf8_header_value(h, id, idlen, buf.data(), size, err.out());
    if (r != 1)
        return r == 0 ? 0 : -1;
    const char *p = reinterpret_cast<const char *>(buf.data());
    text.assign(p, strnlen(p, size));
    return 1;
}

namespace {

/* Answers a text segment from a header value.  An absent or unreadable value
 * is an empty one; a value longer than the caller's buffer gives -2 and the
 * length it needs.  A size query (length without data) reports the length. */
int text_segment(libewf_handle_t *h, const char *identifier, uint32_t *arg, void *data,
                 size_t *datalen)
{
    if (!datalen)
        return 0;
    std::string text;
    if (ewf_header_value(h, identifier, text) != 1)
        text.clear();
    if (arg)
        *arg = 0;
    if (!data) {
        *datalen = text.size();
        return 0;
    }
    if (text.size() > *datalen) {
        *datalen = text.size();
        return -2;
    }
    auto *out = static_cast<char *>(data);
    memcpy(out, text.data(), text.size());
    if (text.size() < *datalen)
        out[text.size()] = 0;
    *datalen = text.size();
    return 0;
}

int guid_segment(libewf_handle_t *h, uint32_t *arg, void *data, size_t *datalen)
{
    if (!datalen)
        return 0;
    if (arg)
        *arg = 0;
    if (!data) {
        *datalen = kGuidBytes;
        return 0;
    }
    if (*datalen < kGuidBytes) {
        *datalen = kGuidBytes;
        return -2;
    }
    uint8_t guid[kGuidBytes];
    ewf_error err;
    if (libewf_handle_get_segment_file_set_identifier(h, guid, sizeof guid, err.out()) != 1)
        return -1;
    memcpy(data, guid, sizeof guid);
    *datalen = kGuidBytes;
    return 0;
}

int page_segment(zb_handle *zb, int64_t page, void *data, size_t *datalen)
{
    libewf_handle_t *h = handle_of(zb);
    const uint64_t c = chunk_size(h);
    if (c == 0)
        return -1;
    /* Pages run from 0 to the last, possibly partial, chunk. */
    const uint64_t pages = zb->image_size / c + (zb->image_size % c ? 1 : 0);
    if (static_cast<uint64_t>(page) >= pages)
        return -1;
    const uint64_t offset = static_cast<uint64_t>(page) * c;
    if (data && datalen) {
        /* One page is one chunk: never more than the chunk is read. */
        size_t want = static_cast<size_t>(std::min<uint64_t>(*datalen, c));
        ewf_error err;
        ssize_t n =
            libewf_handle_read_random(h, data, want, static_cast<off64_t>(offset), err.out());
        if (n < 0)
            return -1;
        *datalen = static_cast<size_t>(n);
        return 0;
    }
    /* A last, partial chunk is reported absent to size queries. */
    if (offset + c > zb->image_size)
        return -1;
    if (datalen)
        *datalen = c;
    return 0;
}

/* The prefix of filename up to index cut, followed by tail. */
std::string with_tail(const std::string &filename, size_t cut, const char *tail)
{
    return filename.substr(0, cut) + tail;
}

bool readable(const std::string &name) { return access(name.c_str(), R_OK) == 0; }

} // namespace

int ewf_segment_file_names(const char *filename, std::vector<std::string> &names)
{
    names.clear();
    if (!filename)
        return EWF_NAMES_NO_EXTENSION;
    const std::string first = filename;
    /* The extension follows the last '.' of the file's own name; a dot in a
     * directory name does not make one. */
    size_t slash = first.rfind('/');
    size_t dot = first.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return EWF_NAMES_NO_EXTENSION;
    const size_t ext = dot + 1;
    if (ext >= kTooLongExtensionIndex)
        return EWF_NAMES_TOO_LONG;

    names.push_back(first);

    /* Numbered continuation: the first character of the extension stays and
     * two digits follow it (name.E01 -> name.E02 ... name.E99). */
    const size_t keep = ext + std::min<size_t>(1, first.size() - ext);
    for (int j = 2; j <= 99; j++) {
        char digits[8];
        snprintf(digits, sizeof digits, "%02d", j);
        std::string next = with_tail(first, keep, digits);
        if (!readable(next))
            break;
        if (next != first)
            names.push_back(std::move(next));
    }

    /* Lettered continuation, always from EAA whatever came before:
     * EAA, EAB, ..., ZZZ and, last, AAA. */
    for (int k = 2704; k <= 17576; k++) {
        char letters[4] = {static_cast<char>('A' + (k / 676) % 26),
                           static_cast<char>('A' + (k / 26) % 26), static_cast<char>('A' + k % 26),
                           0};
        std::string next = with_tail(first, ext, letters);
        if (!readable(next))
            break;
        if (next != first)
            names.push_back(std::move(next));
    }
    return 0;
}

namespace {

constexpr char kFirstExtension[] = ".E01";

bool names_first_file(const char *name) { return zb_has_suffix(name, kFirstExtension) == 1; }

} // namespace

int ewf_identify_file(const char *name, int exists)
{
    if (!name)
        return 0;
    /* A new image is asked for by the name of its first file. */
    if (!exists && names_first_file(name))
        return 1;
    /* libewf would wait for a writer on a FIFO, which holds no EWF image. */
    struct stat st;
    if (stat(name, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        return 0;
    ewf_error err;
    return libewf_check_file_signature(name, err.out()) == 1 ? 1 : 0;
}

namespace {

/* How an open with O_CREAT treats the name: 1 a new image is made (the first
 * file is missing or empty, or O_TRUNC asks for it), 0 the image there is
 * opened as it is, -1 refused (O_EXCL and the file exists). */
int creation(zb_handle *zb)
{
    const uint32_t flags = zb->open_flags;
    if (!(flags & O_CREAT) || !zb->filename)
        return 0;
    struct stat st {};
    const bool exists = stat(zb->filename, &st) == 0;
    if (exists && (flags & O_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    return !exists || (flags & O_TRUNC) || (S_ISREG(st.st_mode) && st.st_size == 0) ? 1 : 0;
}

int ewf_create(zb_handle *zb)
{
    const char *name = zb->filename;
    if (!names_first_file(name)) {
        zb_report(zb, "ewf_open: %s: a new EWF image is named by its first file, NAME.E01\n", name);
        errno = EINVAL;
        return -1;
    }
    /* The bytes of an EWF image are stored as they are given: a passphrase
     * would protect nothing. */
    if (zb->url_password) {
        zb_report(zb,
                  "ewf_open: %s: EWF images cannot be encrypted; no passphrase can be used "
                  "for a new one\n",
                  name);
        errno = EINVAL;
        return -1;
    }
    std::string base(name, strlen(name) - strlen(kFirstExtension));
    /* The files of an older image under the same name would be read as part
     * of the new one. */
    for (const char *ext : {".E02", ".EAA"}) {
        const std::string later = base + ext;
        if (access(later.c_str(), F_OK) == 0) {
            zb_report(zb,
                      "ewf_open: %s: %s exists and would be read as part of the new image; "
                      "remove the files of the old one first\n",
                      name, later.c_str());
            errno = EEXIST;
            return -1;
        }
    }
    auto p = std::make_unique<ewf_private>();
    p->writer = std::make_unique<ewf_writer>(zb, std::move(base));
    /* The first file is made now, so that a name that cannot be written
     * fails the open, and with the caller's mode; libewf writes into it. */
    const int fd =
        zb_open_file(name, O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(zb->open_mode));
    if (fd < 0)
        return -1;
    close(fd);
    zb->image_size = 0;
    zb->image_pagesize = p->writer->chunk_size();
    zb->driver_private = p.release();
    return 0;
}

} // namespace

int ewf_open(zb_handle *zb)
{
    try {
        const int create = creation(zb);
        if (create < 0)
            return -1;
        if (create == 1)
            return ewf_create(zb);
        std::vector<std::string> names;
        int r = ewf_segment_file_names(zb->filename, names);
        if (r == EWF_NAMES_TOO_LONG) {
            zb_warn("ewf_open: %s: filename too long", zb->filename);
            return -1;
        }
        if (r != 0)
            return -1;

        std::vector<char *> list;
        for (auto &n : names)
            list.push_back(n.data());

        ewf_error err;
        libewf_handle_t *h = nullptr;
        if (libewf_handle_initialize(&h, err.out()) != 1) {
            zb_warn("Unable to open EWF image file");
            return -1;
        }
        if (libewf_handle_open(h, list.data(), static_cast<int>(list.size()), LIBEWF_OPEN_READ,
                               err.out()) != 1) {
            int saved = errno;
            libewf_handle_free(&h, err.out());
            errno = saved;
            zb_warn("Unable to open EWF image file");
            return -1;
        }
        size64_t media = 0;
        if (libewf_handle_get_media_size(h, &media, err.out()) != 1) {
            int saved = errno;
            libewf_handle_close(h, err.out());
            libewf_handle_free(&h, err.out());
            errno = saved;
            zb_warn("EFW error: image size==0?");
            return -1;
        }
        /* libewf opens an incomplete set of segment files (the last ones
         * missing, or one after a gap in the names) and then reads zeros or
         * fails where their data should be: say so at once. */
        if (libewf_handle_segment_files_corrupted(h, err.out()) == 1)
            zb_report(zb, "ewf_open: %s: segment files missing or damaged\n", zb->filename);
        auto *p = new (std::nothrow) ewf_private{};
        if (!p) {
            libewf_handle_close(h, err.out());
            libewf_handle_free(&h, err.out());
            errno = ENOMEM;
            return -1;
        }
        p->h = h;
        zb->image_size = media;
        zb->driver_private = p;
        zb->image_pagesize = chunk_size(h);
        return 0;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

int ewf_close(zb_handle *zb)
{
    if (ewf_writer *w = writer_of(zb)) {
        int r;
        try {
            r = w->finish();
        } catch (...) {
            errno = ENOMEM;
            r = -1;
        }
        const int saved = errno;
        delete priv(zb);
        zb->driver_private = nullptr;
        errno = saved;
        return r;
    }
    libewf_handle_t *h = handle_of(zb);
    if (!h)
        return 0;
    ewf_error err;
    int r = libewf_handle_close(h, err.out());
    libewf_handle_free(&h, err.out());
    delete priv(zb);
    zb->driver_private = nullptr;
    return r < 0 ? -1 : 0;
}

int ewf_vstat(zb_handle *zb, zb_vnode_info *info)
{
    if (ewf_writer *w = writer_of(zb)) {
        info->imagesize = static_cast<int64_t>(w->size());
        info->pagesize = w->chunk_size();
        info->compressed_storage = 1;
        info->paged = 1;
        info->metadata_segments = 1;
        info->pagesize_changeable = w->started() ? 0 : 1;
        info->sectorsize_changeable = w->started() ? 0 : 1;
        return 0;
    }
    libewf_handle_t *h = handle_of(zb);
    size64_t media = 0;
    ewf_error err;
    if (libewf_handle_get_media_size(h, &media, err.out()) == 1)
        info->imagesize = static_cast<int64_t>(media);
    info->pagesize = chunk_size(h); /* 0 when libewf cannot tell */
    info->compressed_storage = 1;
    info->paged = 1;
    info->metadata_segments = 1;
    return 0;
}

int ewf_get_seg(zb_handle *zb, const char *name, uint32_t *arg, void *data, size_t *datalen)
{
    if (ewf_writer *w = writer_of(zb))
        return w->get(name, arg, data, datalen);
    libewf_handle_t *h = handle_of(zb);
    if (!h || !name)
        return -1;
    try {
        int64_t page = zb_page_number_of(name);
        if (page >= 0)
            return page_segment(zb, page, data, datalen);

        if (!strcmp(name, "pagesize")) {
            if (arg)
                *arg = chunk_size(h);
            return 0;
        }
        if (!strcmp(name, "imagesize")) {
            if (arg)
                *arg = 0;
            if (!datalen || *datalen == 0)
                return 0;
            if (*datalen < 8)
                return -2;
            if (data) {
                zb_encode_quad(zb->image_size, static_cast<unsigned char *>(data));
                *datalen = 8;
            }
            return 0;
        }
        if (!strcmp(name, "sectorsize")) {
            if (arg)
                *arg = bytes_per_sector(h);
            if (datalen)
                *datalen = 0;
            return 0;
        }
        if (!strcmp(name, "devicesectors")) {
            uint32_t b = bytes_per_sector(h);
            /* The count is a 32-bit arg: a sector size that cannot be read or a
             * count that does not fit is no answer rather than a wrong one. */
            if (b == 0 || zb->image_size / b > UINT32_MAX)
                return -1;
            if (arg)
                *arg = static_cast<uint32_t>(zb->image_size / b);
            if (datalen)
                *datalen = 0;
            return 0;
        }
        if (!strcmp(name, "case_num"))
            return text_segment(h, "case_number", arg, data, datalen);
        if (!strcmp(name, "image_gid"))
            return guid_segment(h, arg, data, datalen);
        if (!strcmp(name, "acquisition_notes"))
            return text_segment(h, "notes", arg, data, datalen);
        return -1;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

int ewf_rewind_seg(zb_handle *zb)
{
    if (ewf_writer *w = writer_of(zb)) {
        w->rewind();
        return 0;
    }
    priv(zb)->iter_page = static_cast<uint64_t>(int64_t{-1});
    return 0;
}

int ewf_get_next_seg(zb_handle *zb, char *name, size_t namelen, uint32_t *arg, void *data,
                     size_t *datalen)
{
    if (ewf_writer *w = writer_of(zb))
        return w->next(name, namelen, arg, data, datalen);
    ewf_private *p = priv(zb);
    int64_t cursor = static_cast<int64_t>(p->iter_page);
    if (cursor < 0) {
        int64_t i = -cursor - 1;
        if (i >= kMetadataCount) {
            p->iter_page = 0;
        } else {
            p->iter_page = static_cast<uint64_t>(cursor - 1);
            const char *meta = ewf_metadata_names[i];
            if (strlen(meta) + 1 > namelen)
                return -2;
            memcpy(name, meta, strlen(meta) + 1);
            return ewf_get_seg(zb, meta, arg, data, datalen);
        }
    }

    const uint64_t ps = zb->image_pagesize;
    if (ps == 0 || p->iter_page >= zb->image_size / ps + (zb->image_size % ps ? 1 : 0))
        return -1;
    char buf[64];
    snprintf(buf, sizeof buf, "page%" PRIu64, p->iter_page);
    p->iter_page++;
    if (data) {
        int r = ewf_get_seg(zb, buf, arg, data, datalen);
        if (r != 0)
            return r;
    }
    return zb_deliver_name(name, namelen, buf);
}

ptrdiff_t ewf_read(zb_handle *zb, void *buf, uint64_t offset, size_t count)
{
    /* A new image is read once it is closed. */
    if (writer_of(zb))
        return unsupported();
    ewf_error err;
    return libewf_handle_read_random(handle_of(zb), buf, count, static_cast<off64_t>(offset),
                                     err.out());
}

ptrdiff_t ewf_write(zb_handle *zb, const void *buf, uint64_t offset, size_t count)
{
    if (ewf_writer *w = writer_of(zb)) {
        try {
            return w->write(buf, offset, count);
        } catch (...) {
            /* The writer's state is not known any more: it fails from now. */
            w->abandon(ENOMEM);
            errno = ENOMEM;
            return -1;
        }
    }
    ewf_error err;
    return libewf_handle_write_random(handle_of(zb), buf, count, static_cast<off64_t>(offset),
                                      err.out());
}

/* An image opened for reading stores nothing: both fail as segment access
 * fails for a driver without them. */
int ewf_update_seg(zb_handle *zb, const char *name, uint32_t arg, const void *value, size_t vallen)
{
    if (ewf_writer *w = writer_of(zb))
        return w->update(name, arg, value, vallen);
    return unsupported();
}

int ewf_del_seg(zb_handle *zb, const char *name)
{
    if (ewf_writer *w = writer_of(zb))
        return w->remove(name);
    return unsupported();
}

extern const zb_vnode vnode_ewf = {
    .type = 7,
    .flags = ZB_VNODE_ONE_FILE | ZB_VNODE_WRITABLE | ZB_VNODE_FOREIGN | ZB_VNODE_NO_CRYPTO,
    .name = "LIBEWF",
    .identify = ewf_identify_file,
    .open = ewf_open,
    .close = ewf_close,
    .vstat = ewf_vstat,
    .get_seg = ewf_get_seg,
    .get_next_seg = ewf_get_next_seg,
    .rewind_seg = ewf_rewind_seg,
    .update_seg = ewf_update_seg,
    .del_seg = ewf_del_seg,
    .read = ewf_read,
    .write = ewf_write,
};

libewf_handle_t *ewf_reading_handle(zb_handle *zb)
{
    if (!zb || zb->v != &vnode_ewf || !priv(zb) || priv(zb)->writer)
        return nullptr;
    return priv(zb)->h;
}

std::string ewf_error::text() const
{
    if (!e)
        return "";
    char buf[2048] = {};
    if (libewf_error_backtrace_sprint(e, buf, sizeof buf) < 0 &&
        libewf_error_sprint(e, buf, sizeof buf) < 0)
        return "";
    std::string t = buf;
    /* libewf's backtrace comes a line a level: one line here. */
    for (char &c : t)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    return t;
}

int zb_set_ewf_format(zb_handle *zb, const char *format)
{
    return zb_guard<int>(-1, [&]() -> int {
        ewf_writer *w = writer_of(zb);
        if (!w) {
            errno = zb ? ZB_ERROR_UNSUPPORTED : EINVAL;
            return -1;
        }
        try {
            return w->set_format(format);
        } catch (...) {
            errno = ENOMEM;
            return -1;
        }
    });
}
