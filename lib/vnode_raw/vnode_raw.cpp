/*
 * vnode_raw.cpp -- the raw image driver: a plain file or a device, byte for
 * byte.  Bytes are read and written at file offsets; besides them the driver
 * answers "pagesize", "imagesize" and one virtual page segment for every
 * page-size slice of the file, so that segment-level callers see a raw image
 * like any other.
 */
#include "vnode_raw.h"
#include "zb_sys.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kRawPageSize = 16777216;

struct raw_private {
    FILE *stream = nullptr;
    uint64_t iter_page = 0; /* the next page of the segment enumeration */
};

raw_private *priv(zb_handle *zb) { return static_cast<raw_private *>(zb->driver_private); }

FILE *stream_of(zb_handle *zb) { return priv(zb)->stream; }

/* Size of a block device: the kernel's sector size times its sector count.
 * Other special files (character devices, pipes, directories) have none. */
bool device_size(int fd, uint64_t *bytes)
{
    int sector = 0;
    uint64_t total = 0;
    if (ioctl(fd, BLKSSZGET, &sector) != 0 || ioctl(fd, BLKGETSIZE64, &total) != 0 || sector <= 0)
        return false;
    uint64_t count = total / static_cast<uint64_t>(sector);
    *bytes = count * static_cast<uint64_t>(sector);
    return count > 0;
}

int finish_open(zb_handle *zb)
{
    struct stat st;
    int fd = fileno(stream_of(zb));
    if (zb_sys.fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        /* The system opens a directory for reading, but it holds no image. */
        errno = EISDIR;
        return -1;
    }
    if (zb_sys.fstat(fd, &st) != 0) {
        zb_report(zb, "raw_open: stat(%s): ", zb->filename ? zb->filename : "");
        zb->image_size = static_cast<uint64_t>(-1);
    } else {
        zb->image_size = static_cast<uint64_t>(st.st_size);
    }
    zb->image_pagesize = kRawPageSize;
    priv(zb)->iter_page = 0;
    return 0;
}

} // namespace

int raw_identify_file(const char *name, int) { return access(name, R_OK) == 0 ? 1 : 0; }

int raw_open(zb_handle *zb)
{
    int acc = static_cast<int>(zb->open_flags) & O_ACCMODE;
    const bool writing = acc == O_WRONLY || acc == O_RDWR;
    const char *mode = writing ? "r+b" : "rb";
    auto *p = new (std::nothrow) raw_private{};
    if (!p) {
        errno = ENOMEM;
        return -1;
    }
    zb->driver_private = p;
    /* A FIFO opens at once, without waiting for a writer; it reads like a
     * character device without a size. */
    if (zb->filename) {
        int fd = zb_open_file(zb->filename, writing ? O_RDWR : O_RDONLY, 0);
        if (fd >= 0) {
            p->stream = zb_sys.fdopen(fd, mode);
            if (!p->stream) {
                int saved = errno;
                zb_sys.close(fd);
                errno = saved;
            }
        }
    }
    if (!p->stream || finish_open(zb) != 0) {
        int saved = errno;
        if (p->stream)
            zb_sys.fclose(p->stream);
        delete p;
        zb->driver_private = nullptr;
        errno = saved;
        return -1;
    }
    return 0;
}

int raw_open_stream(zb_handle *zb, FILE *stream)
{
    free(zb->filename);
    zb->filename = nullptr;
    auto *p = new (std::nothrow) raw_private{stream};
    if (!p) {
        errno = ENOMEM;
        return -1;
    }
    zb->driver_private = p;
    if (finish_open(zb) != 0) {
        /* The stream stays the caller's. */
        delete p;
        zb->driver_private = nullptr;
        return -1;
    }
    return 0;
}

int raw_close(zb_handle *zb)
{
    auto *p = static_cast<raw_private *>(zb->driver_private);
    int r = 0;
    if (p) {
        /* Written bytes may still be buffered: a failure to write them out
         * is the close's. */
        if (p->stream && zb_sys.fclose(p->stream) != 0)
            r = -1;
        delete p;
        zb->driver_private = nullptr;
    }
    return r;
}

int raw_vstat(zb_handle *zb, zb_vnode_info *info)
{
    info->imagesize = -1;
    info->pagesize = kRawPageSize;
    info->paged = 1;
    info->raw_data = 1;
    info->pagesize_changeable = 1;
    info->sectorsize_changeable = 1;
    FILE *f = stream_of(zb);
    zb_sys.fflush(f);
    struct stat st;
    if (zb_sys.fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode))
        info->imagesize = static_cast<int64_t>(st.st_size);
    if (info->imagesize == -1) {
        uint64_t bytes = 0;
        if (device_size(fileno(f), &bytes))
            info->imagesize = static_cast<int64_t>(bytes);
    }
    return 0;
}

int raw_get_seg(zb_handle *zb, const char *name, uint32_t *arg, void *data, size_t *datalen)
{
    int64_t page = zb_page_number_of(name);
    if (page < 0) {
        if (!strcmp(name, "pagesize") && arg) {
            *arg = zb->image_pagesize;
            return 0;
        }
        if (!strcmp(name, "imagesize") && data && datalen && *datalen >= 8) {
            zb_encode_quad(zb->image_size, static_cast<unsigned char *>(data));
            return 0;
        }
        return -1;
    }
    FILE *f = stream_of(zb);
    zb_sys.fflush(f);
    uint64_t offset = static_cast<uint64_t>(page) * zb->image_pagesize;
    int64_t rest = static_cast<int64_t>(zb->image_size) - static_cast<int64_t>(offset);
    if (zb->image_pagesize == 0 || rest < 0)
        return -1; /* a page beyond the end of the image does not exist */
    size_t len = static_cast<size_t>(std::min<int64_t>(zb->image_pagesize, rest));
    if (arg)
        *arg = 0;
    if (datalen && !data) {
        *datalen = len;
        return 0;
    }
    if (datalen && *datalen < len) {
        *datalen = len;
        return -2;
    }
    if (data) {
        if (zb_fseek64(f, offset) != 0)
            return -1;
        size_t got = zb_sys.fread(data, 1, len, f);
        if (got < len)
            return -1;
        if (datalen)
            *datalen = got;
    }
    return 0;
}

int raw_get_next_seg(zb_handle *zb, char *name, size_t namelen, uint32_t *arg, void *data,
                     size_t *datalen)
{
    raw_private *p = priv(zb);
    if (p->iter_page * zb->image_pagesize >= zb->image_size)
        return -1;
    char buf[64];
    snprintf(buf, sizeof buf, "page%llu", static_cast<unsigned long long>(p->iter_page));
    p->iter_page++;
    int r = raw_get_seg(zb, buf, arg, data, datalen);
    if (r != 0)
        return r;
    return zb_deliver_name(name, namelen, buf);
}

int raw_rewind_seg(zb_handle *zb)
{
    priv(zb)->iter_page = 0;
    return 0;
}

int raw_update_seg(zb_handle *zb, const char *name, uint32_t, const void *value, size_t vallen)
{
    int64_t page = zb_page_number_of(name);
    if (page < 0) {
        errno = ZB_ERROR_UNSUPPORTED;
        return -1;
    }
    FILE *f = stream_of(zb);
    if (zb_fseek64(f, static_cast<uint64_t>(page) * zb->image_pagesize) != 0)
        return -1;
    return zb_sys.fwrite(value, vallen, 1, f) == 1 ? 0 : -1;
}

ptrdiff_t raw_read(zb_handle *zb, void *buf, uint64_t offset, size_t count)
{
    FILE *f = stream_of(zb);
    zb_fseek64(f, offset);
    return static_cast<ptrdiff_t>(zb_sys.fread(buf, 1, count, f));
}

ptrdiff_t raw_write(zb_handle *zb, const void *buf, uint64_t offset, size_t count)
{
    FILE *f = stream_of(zb);
    if (zb_fseek64(f, offset) != 0)
        return -1;
    return static_cast<ptrdiff_t>(zb_sys.fwrite(buf, 1, count, f));
}

int zb_popen(zb_handle *zb, const char *)
{
    zb_report(zb, "zb_popen: popen not supported on this platform.");
    return -1;
}

extern const zb_vnode vnode_raw = {
    .type = 0,
    .flags = ZB_VNODE_ONE_FILE | ZB_VNODE_WRITABLE | ZB_VNODE_FOREIGN | ZB_VNODE_NO_CRYPTO,
    .name = "Raw",
    .identify = raw_identify_file,
    .open = raw_open,
    .close = raw_close,
    .vstat = raw_vstat,
    .get_seg = raw_get_seg,
    .get_next_seg = raw_get_next_seg,
    .rewind_seg = raw_rewind_seg,
    .update_seg = raw_update_seg,
    .del_seg = nullptr,
    .read = raw_read,
    .write = raw_write,
};
