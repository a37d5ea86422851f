/*
 * vnode_split_raw.cpp -- the split raw driver: a raw image cut into a
 * numbered series of files (image.000, image.001, ... or image.aaa,
 * image.aab, ...) presented as one image.  Every file but the last holds
 * `maxsize` bytes; the bytes of file k follow those of file k-1.  All files
 * stay open while the image is open, and each descriptor's position is
 * remembered so that sequential reads and writes need no seeks.  Writing
 * beyond the last file creates the next one; gaps are filled sparsely.
 * Besides the bytes the driver answers "imagesize" and a virtual page
 * segment for every page-size slice of the image.
 */
#include "split_raw.h"
#include "zb_sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kLargestPageSize = 16777216;
constexpr uint32_t kSmallestPageSize = 512;
/* Largest transfer handed to one system call, so that a short transfer always
 * means the end of a file or a failure. */
constexpr size_t kLargestTransfer = size_t{1} << 30;
/* This platform has no binary-mode open flag. */
constexpr int kBinaryFlag = 0;

struct split_raw_private {
    std::vector<int> fds;     /* the open files of the series, in order */
    std::vector<int64_t> pos; /* where each descriptor stands; -1 when unknown */
    std::string first_name;
    std::string next_name;
    uint64_t iter_page = 0;
    /* The series has reached its last possible name: no further file can be
     * made. */
    bool series_full = false;
};

split_raw_private *priv(zb_handle *zb)
{
    return static_cast<split_raw_private *>(zb->driver_private);
}

/* Reports through the handle's reporter without disturbing the system error
 * number that the caller is to see. */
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

void split_raw_add_fd(zb_handle *zb, int fd)
{
    auto *p = priv(zb);
    p->fds.push_back(fd);
    p->pos.push_back(0);
}

/* Number of files of the series that are open. */
uint64_t file_count(const split_raw_private *p) { return p->fds.size(); }

/* Advances next_name; on failure the name is left as it was and the series
 * is marked full. */
bool advance_next_name(split_raw_private *p)
{
    std::vector<char> name(p->next_name.begin(), p->next_name.end());
    name.push_back(0);
    if (split_raw_next_name(name.data()) != 0) {
        p->series_full = true;
        return false;
    }
    p->next_name = name.data();
    return true;
}

/* The file and the offset in it of an image offset.  Offsets beyond
 * file count x maxsize (only possible when the last file is longer than
 * maxsize) lie in the last file, so that every byte of the files is part of
 * the image. */
void locate(zb_handle *zb, uint64_t offset, uint32_t *index, uint64_t *in_file)
{
    auto *p = priv(zb);
    if (zb->maxsize == 0) {
        *index = 0;
        *in_file = offset;
        return;
    }
    uint64_t i = offset / zb->maxsize;
    if (i >= file_count(p))
        i = file_count(p) - 1;
    *index = static_cast<uint32_t>(i);
    *in_file = offset - i * zb->maxsize;
}

/* Length of one transfer at file offset f: it never crosses the end of a
 * file of the series. */
uint64_t transfer_length(zb_handle *zb, uint64_t f, uint64_t count)
{
    uint64_t n = std::min<uint64_t>(count, kLargestTransfer);
    if (zb->maxsize != 0 && f < zb->maxsize)
        n = std::min<uint64_t>(n, zb->maxsize - f);
    return n;
}

/* Puts descriptor i at file offset f unless it stands there already. */
bool position(split_raw_private *p, uint32_t i, uint64_t f)
{
    if (p->pos[i] == static_cast<int64_t>(f))
        return true;
    if (f > static_cast<uint64_t>(INT64_MAX) ||
        zb_sys.lseek(p->fds[i], static_cast<off_t>(f), SEEK_SET) != static_cast<off_t>(f)) {
        p->pos[i] = -1;
        return false;
    }
    p->pos[i] = static_cast<int64_t>(f);
    return true;
}

ptrdiff_t partial(ptrdiff_t total) { return total > 0 ? total : -1; }

int file_size(int fd, uint64_t *size)
{
    struct stat st;
    if (zb_sys.fstat(fd, &st) != 0)
        return -1;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

} // namespace

int split_raw_next_name(char *name)
{
    size_t len = strlen(name);
    if (len < 3) {
        errno = EINVAL;
        return -1;
    }
    char &c1 = name[len - 3];
    char &c2 = name[len - 2];
    char &c3 = name[len - 1];
    if (c3 == '9') {
        c3 = '0';
        if (c2 == '9') {
            c2 = '0';
            if (c1 == '9')
                return -1;
            c1++;
        } else {
            c2++;
        }
    } else if (c3 >= '0' && c3 <= '8') {
        c3++;
    } else if (c3 == 'Z' || c3 == 'z') {
        c3 -= 25;
        c2++;
    } else if (c3 == 'L' || c3 == 'l') {
        if (c2 == 'F' || c2 == 'f') {
            errno = EINVAL;
            return -1;
        }
        c3++;
    } else {
        c3++;
    }
    return 0;
}

int split_raw_identify_file(const char *name, int exists)
{
    if (!name)
        return 0;
    if (exists == 1 && access(name, R_OK) != 0)
        return 0;
    return (zb_has_extension(name, "000") || zb_has_extension(name, "001") ||
            zb_has_extension(name, "aaa"))
               ? 1
               : 0;
}

int split_raw_close(zb_handle *zb)
{
    auto *p = priv(zb);
    if (!p)
        return 0;
    int r = 0;
    for (int fd : p->fds)
        if (zb_sys.close(fd) != 0)
            r = -1;
    delete p;
    zb->driver_private = nullptr;
    return r;
}

int split_raw_open_internal(zb_handle *zb, uint64_t *image_size)
{
    auto *p = priv(zb);
    const char *fname = zb->filename ? zb->filename : "";
    int flags = static_cast<int>(zb->open_flags & ~static_cast<uint32_t>(ZB_OPEN_SETUP_ONLY));
    int fd = zb_open_file(p->first_name.c_str(), flags | kBinaryFlag, 0666);
    if (fd < 0) {
        report(zb, "split_raw_open_internal: open(%s): ", fname);
        return -1;
    }
    split_raw_add_fd(zb, fd);

    uint64_t last_size = 0;
    if (file_size(fd, &last_size) != 0) {
        report(zb, "split_raw_open_internal: fstat(%s): ", fname);
        return -1;
    }
    zb->maxsize = 0;
    bool mismatch = false;
    const int further_flags = ((flags & O_ACCMODE) == O_RDWR ? O_RDWR : O_RDONLY) | kBinaryFlag;
    for (;;) {
        /* A series that has used its last possible name is complete. */
        bool more = advance_next_name(p);
        if (more) {
            fd = zb_open_file(p->next_name.c_str(), further_flags, 0);
            if (fd < 0 && errno != ENOENT) {
                report(zb, "split_raw_open_internal errno=%d", errno);
                return -1;
            }
        }
        if (!more || fd < 0) {
            *image_size = last_size + zb->maxsize * (file_count(p) - 1);
            errno = 0;
            return 0;
        }
        split_raw_add_fd(zb, fd);
        if (!mismatch && zb->maxsize == 0)
            zb->maxsize = last_size;
        /* An empty first file cannot begin a series of several files either. */
        if (mismatch || zb->maxsize == 0) {
            fprintf(stderr,
                    "split_raw_open_internal: %s exists, but previous file didn't match expected "
                    "file size\n",
                    fname);
            errno = EINVAL;
            return -1;
        }
        if (file_size(fd, &last_size) != 0) {
            report(zb, "split_raw_open_internal: fstat(%s): ", fname);
            return -1;
        }
        if (last_size != zb->maxsize)
            mismatch = true;
    }
}

int split_raw_open(zb_handle *zb)
{
    if (!zb->filename) {
        errno = EINVAL;
        return -1;
    }
    auto *p = new (std::nothrow) split_raw_private{};
    if (!p) {
        errno = ENOMEM;
        return -1;
    }
    zb->driver_private = p;
    p->first_name = zb->filename;
    p->next_name = zb->filename;

    if (split_raw_open_internal(zb, &zb->image_size) != 0) {
        int saved = errno;
        split_raw_close(zb);
        errno = saved;
        return -1;
    }

    uint32_t pagesize = kSmallestPageSize;
    while (pagesize < kLargestPageSize && zb->maxsize % (uint64_t{pagesize} * 2) == 0)
        pagesize *= 2;
    zb->image_pagesize = pagesize;
    if (zb->maxsize % pagesize != 0) {
        fprintf(stderr,
                "split_raw_open: %s: raw_file_size (%" PRId64 " not a multiple of pagesize %lu\n",
                zb->filename, static_cast<int64_t>(zb->maxsize),
                static_cast<unsigned long>(pagesize));
        split_raw_close(zb);
        errno = EINVAL;
        return -1;
    }
    return 0;
}

ptrdiff_t split_raw_read(zb_handle *zb, void *buf, uint64_t offset, size_t count)
{
    auto *p = priv(zb);
    if (offset >= zb->image_size)
        return 0;
    if (zb->image_size - offset < count)
        count = static_cast<size_t>(zb->image_size - offset);
    auto *out = static_cast<unsigned char *>(buf);
    ptrdiff_t total = 0;
    while (count > 0) {
        uint32_t i;
        uint64_t f;
        locate(zb, offset, &i, &f);
        if (!position(p, i, f))
            return partial(total);
        size_t n = static_cast<size_t>(transfer_length(zb, f, count));
        ssize_t got = zb_sys.read(p->fds[i], out, n);
        if (got <= 0) {
            if (got < 0)
                p->pos[i] = -1;
            return partial(total);
        }
        out += got;
        offset += static_cast<uint64_t>(got);
        p->pos[i] += got;
        total += got;
        count -= static_cast<size_t>(got);
        if (static_cast<size_t>(got) < n)
            return total;
    }
    return total;
}

ptrdiff_t split_raw_write(zb_handle *zb, const void *buf, uint64_t offset, size_t count)
{
    auto *p = priv(zb);
    const char *fname = zb->filename ? zb->filename : "";
    const auto *in = static_cast<const unsigned char *>(buf);
    ptrdiff_t total = 0;

    zb_page_write_info info{};
    info.version = 1;
    info.handle = zb->parent ? zb->parent : zb;
    info.pagenum = zb->image_pagesize ? static_cast<int64_t>(offset / zb->image_pagesize) : 0;
    info.bytes_to_write = static_cast<uint32_t>(count);

    while (count > 0) {
        if (zb->maxsize != 0 && offset >= zb->maxsize * file_count(p)) {
            if (zb->image_size > zb->maxsize * file_count(p)) {
                /* The last file is longer than maxsize: the bytes there belong
                 * to it, so no further file may begin. */
                errno = EINVAL;
                return partial(total);
            }
            if (p->series_full) {
                report(zb, "split_raw_write: too many files\n");
                errno = EINVAL;
                return partial(total);
            }
            int fd =
                zb_sys.open(p->next_name.c_str(), O_RDWR | O_CREAT | O_EXCL | kBinaryFlag, 0666);
            if (fd < 0) {
                report(zb, "split_raw_write: open(%s): ", fname);
                return partial(total);
            }
            split_raw_add_fd(zb, fd);
            /* When the new file carries the last possible name the series is
             * full; the file itself is still written. */
            advance_next_name(p);
        }
        uint32_t i;
        uint64_t f;
        locate(zb, offset, &i, &f);
        if (zb->maxsize != 0 && offset / zb->maxsize > i) {
            errno = EINVAL; /* not reachable through the gap filling of write_op */
            return partial(total);
        }
        if (!position(p, i, f))
            return partial(total);
        size_t n = static_cast<size_t>(transfer_length(zb, f, count));

        if (zb_has_page_write_callback(zb)) {
            info.phase = 3;
            info.bytes_written = 0;
            zb_page_written(zb, &info);
        }
        ssize_t wrote;
        if (in) {
            wrote = zb_sys.write(p->fds[i], in, n);
        } else {
            /* Zero-filled space: leave a hole and write its last byte, so that
             * the system need not allocate it. */
            static const unsigned char zero = 0;
            if (n > 1 && zb_sys.lseek(p->fds[i], static_cast<off_t>(n - 1), SEEK_CUR) < 0)
                wrote = -1;
            else
                wrote = zb_sys.write(p->fds[i], &zero, 1) == 1 ? static_cast<ssize_t>(n) : -1;
        }
        if (zb_has_page_write_callback(zb)) {
            info.phase = 4;
            info.bytes_written = wrote > 0 ? static_cast<uint32_t>(wrote) : 0;
            zb_page_written(zb, &info);
        }
        if (wrote <= 0) {
            p->pos[i] = -1;
            return partial(total);
        }
        if (in)
            in += wrote;
        offset += static_cast<uint64_t>(wrote);
        p->pos[i] += wrote;
        total += wrote;
        count -= static_cast<size_t>(wrote);
        if (offset > zb->image_size)
            zb->image_size = offset;
        if (static_cast<size_t>(wrote) < n)
            return total;
    }
    return total;
}

ptrdiff_t split_raw_write_op(zb_handle *zb, const void *buf, uint64_t offset, size_t count)
{
    if (zb->maxsize != 0) {
        while (zb->image_size < offset) {
            uint64_t len = std::min<uint64_t>(offset - zb->image_size,
                                              zb->maxsize - zb->image_size % zb->maxsize);
            len = std::min<uint64_t>(len, kLargestTransfer);
            ptrdiff_t r = split_raw_write(zb, nullptr, zb->image_size, static_cast<size_t>(len));
            if (r < 0 || static_cast<uint64_t>(r) != len)
                return -1;
        }
    }
    return split_raw_write(zb, buf, offset, count);
}

int split_raw_get_seg(zb_handle *zb, const char *name, uint32_t *arg, void *data, size_t *datalen)
{
    if (!strcmp(name, "imagesize") && data && datalen && *datalen >= 8) {
        zb_encode_quad(zb->image_size, static_cast<unsigned char *>(data));
        return 0;
    }
    int64_t page = zb_page_number_of(name);
    if (page < 0) {
        errno = ZB_ERROR_UNSUPPORTED;
        return -1;
    }
    const uint64_t ps = zb->image_pagesize;
    /* A page at or beyond the end of the image does not exist. */
    if (ps == 0 || static_cast<uint64_t>(page) >= (zb->image_size + ps - 1) / ps) {
        errno = ENOENT;
        return -1;
    }
    uint64_t offset = static_cast<uint64_t>(page) * ps;
    size_t len = static_cast<size_t>(std::min<uint64_t>(ps, zb->image_size - offset));
    if (arg)
        *arg = 0;
    if (datalen) {
        if (!data) {
            *datalen = len;
            return 0;
        }
        if (*datalen < len) {
            *datalen = len;
            return -2;
        }
    }
    if (data) {
        ptrdiff_t got = split_raw_read(zb, data, offset, len);
        if (got < 0)
            return -1;
        if (datalen)
            *datalen = static_cast<size_t>(got);
    }
    return 0;
}

int split_raw_get_next_seg(zb_handle *zb, char *name, size_t namelen, uint32_t *arg, void *data,
                           size_t *datalen)
{
    auto *p = priv(zb);
    const uint64_t ps = zb->image_pagesize;
    if (ps == 0 || p->iter_page >= (zb->image_size + ps - 1) / ps)
        return -1;
    char buf[64];
    snprintf(buf, sizeof buf, "page%" PRId64, static_cast<int64_t>(p->iter_page));
    p->iter_page++;
    int r = split_raw_get_seg(zb, buf, arg, data, datalen);
    if (r != 0)
        return r;
    return zb_deliver_name(name, namelen, buf);
}

int split_raw_rewind_seg(zb_handle *zb)
{
    priv(zb)->iter_page = 0;
    return 0;
}

int split_raw_update_seg(zb_handle *zb, const char *name, uint32_t, const void *value,
                         size_t vallen)
{
    int64_t page = zb_page_number_of(name);
    if (page < 0) {
        errno = ZB_ERROR_UNSUPPORTED;
        return -1;
    }
    const uint64_t ps = zb->image_pagesize;
    if (ps == 0 || static_cast<uint64_t>(page) > UINT64_MAX / ps - 1) {
        errno = EINVAL;
        return -1;
    }
    ptrdiff_t r = split_raw_write_op(zb, value, static_cast<uint64_t>(page) * ps, vallen);
    return r >= 0 && static_cast<size_t>(r) == vallen ? 0 : -1;
}

int split_raw_vstat(zb_handle *zb, zb_vnode_info *info)
{
    *info = zb_vnode_info{};
    info->imagesize = static_cast<int64_t>(zb->image_size);
    info->pagesize = zb->image_pagesize;
    info->raw_data = 1;
    info->pagesize_changeable = 1;
    info->sectorsize_changeable = 1;
    return 0;
}

extern const zb_vnode vnode_split_raw = {
    .type = 5,
    .flags = ZB_VNODE_MANY_FILES | ZB_VNODE_WRITABLE | ZB_VNODE_SPLIT_FILES | ZB_VNODE_FOREIGN |
             ZB_VNODE_NO_CRYPTO,
    .name = "Split Raw",
    .identify = split_raw_identify_file,
    .open = split_raw_open,
    .close = split_raw_close,
    .vstat = split_raw_vstat,
    .get_seg = split_raw_get_seg,
    .get_next_seg = split_raw_get_next_seg,
    .rewind_seg = split_raw_rewind_seg,
    .update_seg = split_raw_update_seg,
    .del_seg = nullptr,
    .read = split_raw_read,
    .write = split_raw_write_op,
};
