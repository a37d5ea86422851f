/*
 * handle.cpp -- what every layer may ask of a handle without going through
 * segment access: the driver's stat and its cache, the getters and setters
 * of sizes and limits, the bad-sector marker held in memory, the passphrase
 * held until it is wiped, the driver's error text, and positioning of the
 * drivers' stdio streams.
 */
#include "handle.h"
#include "c_edge.h"
#include "zb_sys.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// Small operations that share their state through the fields of a zb_handle. A driver's stat is
// cached in the handle until the image size is noted anew or the cache is released. Messages end
// in one formatter, which picks the reporter, and the first write failure stays recorded for a
// later caller to collect. The handle owns its passphrase, and taking a new one begins by wiping
// the old. Opening, seeking and file stat go through the zb_sys table.
thread_local char zb_last_open_error[ZB_ERROR_TEXT_SIZE];

// The pointer must become null as well, since zb_vstat takes a non-null cache as valid.
void zb_release_vstat_cache(zb_handle *zb)
{
    delete zb->vstat_cache;
    zb->vstat_cache = nullptr;
}

// A null out just fills the cache; otherwise the caller gets a copy and never the cached record
// itself.
int zb_vstat(zb_handle *zb, zb_vnode_info *out)
{
    return zb_guard<int>(-1, [&]() -> int {
        zb_settle_pages(zb);
        if (!zb->v->vstat) {
            errno = ZB_ERROR_UNSUPPORTED;
            return -1;
        }
        if (!zb->vstat_cache) {
            auto *info = new (std::nothrow) zb_vnode_info{};
            if (!info) {
                errno = ENOMEM;
                return -1;
            }
            int r = zb->v->vstat(zb, info);
            // A failed stat is not cached, so the next call asks the driver again.
            if (r != 0) {
                delete info;
                return r;
            }
            zb->vstat_cache = info;
        }
        if (out)
            *out = *zb->vstat_cache;
        return 0;
    });
}

const char *zb_get_filename(zb_handle *zb) { return zb->filename; }

int zb_get_driver_type(zb_handle *zb) { return zb->v->type; }

const char *zb_get_last_open_error(void) { return zb_last_open_error; }

// The context reporter is cleared because zb_vreport would prefer it; null brings back the default
// reporter.
void zb_set_reporter(zb_handle *zb, zb_reporter_fn reporter)
{
    zb->reporter = reporter ? reporter : zb_default_reporter;
    zb->context_reporter = nullptr;
    zb->reporter_context = nullptr;
}

void zb_set_reporter_with_context(zb_handle *zb, zb_context_reporter_fn reporter, void *context)
{
    zb->reporter = zb_default_reporter;
    zb->context_reporter = reporter;
    zb->reporter_context = reporter ? context : nullptr;
}

void zb_vreport(zb_handle *zb, const char *fmt, va_list ap)
{
    char small[512];
    va_list again;
    // The first vsnprintf uses up ap, so a second pass over the arguments needs its own copy.
    va_copy(again, ap);
    const int n = vsnprintf(small, sizeof small, fmt, ap);
    std::string large;
    const char *text = small;
    if (n < 0) {
        small[0] = 0;
    } else if (static_cast<size_t>(n) >= sizeof small) {
        try {
            large.assign(static_cast<size_t>(n) + 1, '\0');
            vsnprintf(large.data(), large.size(), fmt, again);
            text = large.c_str();
        } catch (...) { /* no memory: the message is cut to what fits */
        }
    }
    va_end(again);
    if (zb->context_reporter)
        zb->context_reporter(zb->reporter_context, text);
    else
        (zb->reporter ? zb->reporter : zb_default_reporter)("%s", text);
}

void zb_report(zb_handle *zb, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    zb_vreport(zb, fmt, ap);
    va_end(ap);
}

void zb_page_written(zb_handle *zb, const zb_page_write_info *info)
{
    if (zb->page_write_context_callback)
        zb->page_write_context_callback(zb->page_write_context, info);
    else if (zb->page_write_callback)
        zb->page_write_callback(info);
}

int zb_stores_pages(zb_handle *zb)
{
    return zb_guard<int>(-1, [&]() -> int { return zb ? zb_driver_stores_pages(zb->v) : -1; });
}

int zb_driver_stores_pages(const zb_vnode *v)
{
    return zb_guard<int>(-1, [&]() -> int {
        /* A driver without its own byte operations gets the image's bytes as
         * page segments from the stream layer. */
        if (!v)
            return -1;
        // A driver with just one of the two byte operations gives 0.
        return (!v->read && !v->write) ? 1 : 0;
    });
}

int zb_set_max_file_size(zb_handle *zb, int64_t size)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (zb->image_size > 0) {
            zb_report(zb, "Cannot set maxsize as imagesize is already set (%lld)",
                      static_cast<long long>(zb->image_size));
            errno = EINVAL;
            return -1;
        }
        // With 4096-byte pages, a limit of 8192 passes and 10000 is refused (remainder 1808). The
        // test for a zero page size also keeps the division valid.
        if (zb->image_pagesize != 0 && (zb->v->flags & ZB_VNODE_SPLIT_FILES) &&
            size % static_cast<int64_t>(zb->image_pagesize) != 0) {
            zb_report(zb, "Cannot set maxsize to %lld --- not multiple of pagesize=%d\n",
                      static_cast<long long>(size), static_cast<int>(zb->image_pagesize));
            errno = EINVAL;
            return -1;
        }
        zb->maxsize = static_cast<uint64_t>(size);
        return 0;
    });
}

// Call it before anything else can change errno. An errno of 0 is kept as EIO, because 0 in
// write_error means no failure.
void zb_note_write_failure(zb_handle *zb)
{
    if (zb->write_error == 0)
        zb->write_error = errno != 0 ? errno : EIO;
}

// The record is not cleared, so repeated calls report the same failure.
int zb_write_failure(const zb_handle *zb)
{
    if (zb->write_error == 0)
        return 0;
    errno = zb->write_error;
    return -1;
}

uint64_t zb_image_size(const zb_handle *zb) { return zb->image_size; }

void zb_note_image_size(zb_handle *zb, uint64_t size)
{
    zb->image_size = size;
    zb_release_vstat_cache(zb);
}

void zb_set_page_size(zb_handle *zb, uint32_t size) { zb->image_pagesize = size; }

uint64_t zb_max_file_size(const zb_handle *zb) { return zb->maxsize; }

void zb_limit_file_size(zb_handle *zb, uint64_t size) { zb->maxsize = size; }

void zb_adopt_badflag(zb_handle *zb, const zb_handle *from)
{
    // The smallest of the three sizes bounds the copy: a 512-byte source sector fills the first
    // 512 bytes of a 4096-byte marker and leaves the rest.
    size_t ss =
        std::min<size_t>({from->image_sectorsize, from->badflag.size(), zb->badflag.size()});
    if (ss > 0)
        memcpy(zb->badflag.data(), from->badflag.data(), ss);
    zb->bytes_copied += from->image_sectorsize;
}

int zb_make_badflag(zb_handle *zb)
{
    zb->badflag.assign(zb->image_sectorsize, 0);
    /* Random bytes make the marker unlikely to occur in image data. */
    if (RAND_bytes(zb->badflag.data(), static_cast<int>(zb->badflag.size())) != 1)
        return -1;
    static const char marker[] = "BAD SECTOR";
    // The copy includes the terminating NUL, 11 bytes in all, so a 512-byte sector keeps 501
    // random bytes; a shorter sector cuts the text.
    memcpy(zb->badflag.data(), marker, std::min(sizeof marker, zb->badflag.size()));
    zb->badflag_loaded = true;
    return 0;
}

void zb_wipe_passphrase(zb_handle *zb)
{
    if (!zb->url_password)
        return;
    /* The whole allocation, not up to the first NUL: a passphrase of bytes
     * may hold one. */
    const size_t size = zb->url_password_size ? zb->url_password_size : strlen(zb->url_password);
    /* A cleanse the compiler cannot drop as a store before free. */
    OPENSSL_cleanse(zb->url_password, size);
    // Unlocked only after the cleanse, so the text cannot reach swap in between. A size of 0 means
    // the passphrase was not stored by zb_hold_passphrase.
    if (zb->url_password_size)
        munlock(zb->url_password, zb->url_password_size);
    free(zb->url_password);
    zb->url_password = nullptr;
    zb->url_password_size = 0;
}

int zb_hold_passphrase(zb_handle *zb, const void *text, size_t len)
{
    // The old passphrase goes first, so text must not point into it, and a failure below leaves
    // the handle with none.
    zb_wipe_passphrase(zb);
    // len + 1 would wrap to 0 here.
    if (len == SIZE_MAX) {
        errno = ENOMEM;
        return -1;
    }
    auto *copy = static_cast<char *>(malloc(len + 1));
    if (!copy) {
        errno = ENOMEM;
        return -1;
    }
    /* Kept out of swap where the system allows it; a refusal (a limit on
     * locked memory) leaves it in ordinary memory, wiped all the same. */
    (void)mlock(copy, len + 1);
    // With a length of 0, text may be null.
    if (len)
        memcpy(copy, text, len);
    copy[len] = 0;
    zb->url_password = copy;
    zb->url_password_size = len + 1;
    return 0;
}

void zb_set_error_text(zb_handle *zb, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(zb->error_text, sizeof zb->error_text, fmt, ap);
    va_end(ap);
}

int zb_fseek64(FILE *f, uint64_t offset)
{
    // A larger offset would turn negative in the signed off_t.
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    return zb_sys.fseeko(f, static_cast<off_t>(offset), SEEK_SET);
}

int64_t zb_ftell64(FILE *f) { return static_cast<int64_t>(zb_sys.ftello(f)); }

int zb_open_file(const char *path, int flags, mode_t mode)
{
    // O_NONBLOCK lets a read-only open of a FIFO return at once; the flag is removed below so that
    // later reads wait for data.
    int fd = zb_sys.open(path, flags | O_NONBLOCK, mode);
    if (fd < 0)
        return -1;
    int fl = fcntl(fd, F_GETFL);
    if (fl != -1)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// A failed fstat also gives false.
bool zb_is_stream_file(int fd)
{
    struct stat st;
    return zb_sys.fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}
