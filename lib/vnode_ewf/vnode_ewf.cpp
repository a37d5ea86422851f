/*
 * vnode_ewf.cpp -- the EWF driver: images of the Expert Witness Compression
 * Format (name.E01, name.E02, ...) read through libewf.
 *
 * The driver is a thin adapter.  It finds the segment files of an image by
 * its own naming rules from the name of the first file (libewf opened with
 * only some of them reads zeros for the missing ones, so the list must be
 * right), opens them all read-only, forwards byte reads and writes, and
 * presents a few EWF header values as metadata segments plus one virtual
 * page segment per EWF chunk.  Where the image has them, the examiner's
 * name, the evidence number, the description, the acquiry date and
 * operating system, the device's model and serial number, and the acquiry
 * errors (the sectors that could not be read, as a bad-sector map) are
 * segments too, so that a conversion keeps them.  It stores nothing
 * itself.
 */
#include "vnode_ewf.h"

#include "handle.h"

#include <libewf.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <new>

namespace {

/* Names are formed in a 1025-byte buffer: an extension starting at this index
 * or later leaves no room for a three-character one and its terminator. */
constexpr size_t kTooLongExtensionIndex = 1021;

/* Header values are held by libewf in memory; anything larger than this is
 * not a plausible case number or note and is treated as unreadable. */
constexpr size_t kMaxHeaderValue = 16u << 20;

constexpr size_t kGuidBytes = 16;

const char *const ewf_metadata_names[] = {
    "pagesize",
    "imagesize",
    "sectorsize",
    "devicesectors",
    "case_num",
    "image_gid",
    "acquisition_notes",
    /* Listed only when the image holds them. */
    "acquisition_tecnician",
    "evidence_number",
    "description",
    "acquisition_date",
    "acquisition_os",
    "device_model",
    "device_sn",
    "bad_sector_map",
    "badsectors",
};
constexpr int64_t kMetadataCount =
    static_cast<int64_t>(sizeof ewf_metadata_names / sizeof ewf_metadata_names[0]);
/* The first of the names listed only when present. */
constexpr int64_t kFirstOptional = 7;

/* Header values behind the optional text segments. */
const struct {
    const char *segment, *identifier;
} kOptionalHeaders[] = {
    {"acquisition_tecnician", "examiner_name"},
    {"evidence_number", "evidence_number"},
    {"description", "description"},
    {"acquisition_os", "acquiry_operating_system"},
    {"device_model", "model"},
    {"device_sn", "serial_number"},
};

/* A libewf error object, freed when it goes out of scope or is reused. */
struct ewf_error {
    libewf_error_t *e = nullptr;
    ewf_error() = default;
    ewf_error(const ewf_error &) = delete;
    ewf_error &operator=(const ewf_error &) = delete;
    ~ewf_error() { clear(); }
    void clear()
    {
        if (e)
            libewf_error_free(&e);
        e = nullptr;
    }
    libewf_error_t **out()
    {
        clear();
        return &e;
    }
};

struct ewf_private {
    libewf_handle_t *h = nullptr;
    /* The enumeration cursor: negative values walk the metadata names (-1
     * is the first), others are the next page. */
    uint64_t iter_page = 0;
};

ewf_private *priv(zb_handle *zb) { return static_cast<ewf_private *>(zb->driver_private); }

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

/* Reads the UTF-8 header value of an identifier into text, without its
 * terminator.  Returns 1 when found, 0 when absent, -1 on failure.  libewf
 * leaves a value that does not fit its buffer unterminated, so the value is
 * read into a buffer of the size libewf reports, with one byte to spare. */
int header_value(libewf_handle_t *h, const char *identifier, std::string &text)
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

/* Answers a text segment from a header value.  An absent or unreadable value
 * is an empty one; a value longer than the caller's buffer gives -2 and the
 * length it needs.  A size query (length without data) reports the length. */
int text_segment(libewf_handle_t *h, const char *identifier, uint32_t *arg, void *data,
                 size_t *datalen)
{
    if (!datalen)
        return 0;
    std::string text;
    if (header_value(h, identifier, text) != 1)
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

/* A text segment that exists only when the header value does: -1 when it
 * is absent or empty. */
int optional_text_segment(libewf_handle_t *h, const char *identifier, uint32_t *arg, void *data,
                          size_t *datalen)
{
    std::string text;
    if (header_value(h, identifier, text) != 1 || text.empty())
        return -1;
    if (!datalen)
        return 0;
    return text_segment(h, identifier, arg, data, datalen);
}

/* "acquisition_date" from the header's acquiry date, which libewf gives as
 * "Sun Dec 20 19:59:53 2026" (local time of the acquiring host): the text
 * "2026-12-20 19:59:53\n"; -1 when it is absent or in another form. */
int date_segment(libewf_handle_t *h, uint32_t *arg, void *data, size_t *datalen)
{
    std::string text;
    if (header_value(h, "acquiry_date", text) != 1)
        return -1;
    struct tm tm {};
    const char *end = strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &tm);
    if (!end || *end != 0)
        return -1;
    char value[64];
    const size_t n = strftime(value, sizeof value, "%Y-%m-%d %H:%M:%S\n", &tm);
    if (n == 0)
        return -1;
    if (arg)
        *arg = 0;
    if (!datalen)
        return 0;
    if (!data) {
        *datalen = n;
        return 0;
    }
    if (n > *datalen) {
        *datalen = n;
        return -2;
    }
    memcpy(data, value, n);
    *datalen = n;
    return 0;
}

/* The acquiry errors (sectors that could not be read when the image was
 * made) as runs, sorted and joined; false when libewf cannot list them. */
bool acquiry_errors(libewf_handle_t *h, std::vector<std::pair<uint64_t, uint64_t>> &runs)
{
    uint32_t n = 0;
    ewf_error err;
    if (libewf_handle_get_number_of_acquiry_errors(h, &n, err.out()) != 1)
        return false;
    std::vector<std::pair<uint64_t, uint64_t>> all;
    for (uint32_t i = 0; i < n; i++) {
        uint64_t first = 0, count = 0;
        if (libewf_handle_get_acquiry_error(h, i, &first, &count, err.out()) != 1)
            return false;
        if (count > 0 && first <= UINT64_MAX - count)
            all.emplace_back(first, count);
    }
    std::sort(all.begin(), all.end());
    runs.clear();
    for (const auto &r : all) {
        if (!runs.empty() && r.first <= runs.back().first + runs.back().second)
            runs.back().second =
                std::max(runs.back().first + runs.back().second, r.first + r.second) -
                runs.back().first;
        else
            runs.push_back(r);
    }
    return true;
}

/* "bad_sector_map" in the form the library stores it ("FIRST COUNT\n" a
 * run), and "badsectors", their sum; -1 for an image without acquiry
 * errors. */
int bad_sector_segment(libewf_handle_t *h, bool map, uint32_t *arg, void *data, size_t *datalen)
{
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    if (!acquiry_errors(h, runs) || runs.empty())
        return -1;
    std::string value;
    uint64_t total = 0;
    for (const auto &r : runs) {
        value += std::to_string(r.first) + " " + std::to_string(r.second) + "\n";
        total += r.second;
    }
    if (!map) {
        value.resize(8);
        zb_encode_quad(total, reinterpret_cast<unsigned char *>(value.data()));
    }
    if (arg)
        *arg = map ? 0 : 2;
    if (!datalen)
        return 0;
    if (!data) {
        *datalen = value.size();
        return 0;
    }
    if (value.size() > *datalen) {
        *datalen = value.size();
        return -2;
    }
    memcpy(data, value.data(), value.size());
    *datalen = value.size();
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

int ewf_identify_file(const char *name, int)
{
    if (!name)
        return 0;
    /* libewf would wait for a writer on a FIFO, which holds no EWF image. */
    struct stat st;
    if (stat(name, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        return 0;
    ewf_error err;
    return libewf_check_file_signature(name, err.out()) == 1 ? 1 : 0;
}

int ewf_open(zb_handle *zb)
{
    try {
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
        for (const auto &o : kOptionalHeaders)
            if (!strcmp(name, o.segment))
                return optional_text_segment(h, o.identifier, arg, data, datalen);
        if (!strcmp(name, "acquisition_date"))
            return date_segment(h, arg, data, datalen);
        if (!strcmp(name, "bad_sector_map") || !strcmp(name, "badsectors"))
            return bad_sector_segment(h, !strcmp(name, "bad_sector_map"), arg, data, datalen);
        return -1;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

int ewf_rewind_seg(zb_handle *zb)
{
    priv(zb)->iter_page = static_cast<uint64_t>(int64_t{-1});
    return 0;
}

int ewf_get_next_seg(zb_handle *zb, char *name, size_t namelen, uint32_t *arg, void *data,
                     size_t *datalen)
{
    ewf_private *p = priv(zb);
    int64_t cursor = static_cast<int64_t>(p->iter_page);
    while (cursor < 0) {
        int64_t i = -cursor - 1;
        if (i >= kMetadataCount) {
            p->iter_page = 0;
            break;
        }
        p->iter_page = static_cast<uint64_t>(cursor - 1);
        cursor--;
        const char *meta = ewf_metadata_names[i];
        /* A name the image does not hold is passed over. */
        if (i >= kFirstOptional) {
            size_t len = 0;
            if (ewf_get_seg(zb, meta, nullptr, nullptr, &len) != 0)
                continue;
        }
        if (strlen(meta) + 1 > namelen)
            return -2;
        memcpy(name, meta, strlen(meta) + 1);
        return ewf_get_seg(zb, meta, arg, data, datalen);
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
    ewf_error err;
    return libewf_handle_read_random(handle_of(zb), buf, count, static_cast<off64_t>(offset),
                                     err.out());
}

ptrdiff_t ewf_write(zb_handle *zb, const void *buf, uint64_t offset, size_t count)
{
    ewf_error err;
    return libewf_handle_write_random(handle_of(zb), buf, count, static_cast<off64_t>(offset),
                                      err.out());
}

extern const zb_vnode vnode_ewf = {
    .type = 7,
    .flags = ZB_VNODE_ONE_FILE | ZB_VNODE_FOREIGN | ZB_VNODE_NO_CRYPTO,
    .name = "LIBEWF",
    .identify = ewf_identify_file,
    .open = ewf_open,
    .close = ewf_close,
    .vstat = ewf_vstat,
    .get_seg = ewf_get_seg,
    .get_next_seg = ewf_get_next_seg,
    .rewind_seg = ewf_rewind_seg,
    .update_seg = nullptr,
    .del_seg = nullptr,
    .read = ewf_read,
    .write = ewf_write,
};
