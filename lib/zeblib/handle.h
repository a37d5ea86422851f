/*
 * handle.h -- the full image handle and driver record, seen only inside the
 * library.  Every layer below the public interface includes this file: the
 * core (lib/zeblib), the stream and page layer (lib/zeblib_stream), the
 * encryption layer (lib/crypto) and the drivers (lib/vnode_*).
 */
#ifndef ZEBLIB_HANDLE_H
#define ZEBLIB_HANDLE_H

#include <zeblib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

struct zb_crypto_context; /* lib/crypto/crypto.h */

/* One page-cache slot. */
enum : uint32_t { ZB_SLOT_ASSIGNED = 1, ZB_SLOT_LOADED = 2, ZB_SLOT_DIRTY = 4 };

struct zb_page {
    int64_t pagenum = 0;
    std::vector<unsigned char> page_data; /* empty until first use */
    uint32_t page_bytes = 0;
    uint32_t slot_flags = 0;
    int32_t last_use = 0;
};

/* One entry of the ZEB driver's table of contents: a segment recorded at a
 * file offset.  A name of std::nullopt marks a freed slot; the empty name is a
 * filler segment. */
struct zeb_toc_entry {
    std::optional<std::string> name;
    uint64_t offset = 0;
    uint64_t length = 0;
};

/* Progress record handed to the page writer's callback. */
struct zb_page_write_info {
    int32_t version;
    zb_handle *handle;
    int32_t phase;
    int64_t pagenum;
    uint32_t bytes_to_write;
    uint32_t bytes_written;
    int32_t compressed;
    int32_t algorithm;
    int32_t level;
};
typedef void (*zb_page_write_callback_fn)(const zb_page_write_info *info);

/* The operations of a container driver.  An empty slot is a null pointer. */
struct zb_vnode {
    int32_t type;
    uint32_t flags;
    const char *name;
    int (*identify)(const char *name, int exists);
    int (*open)(zb_handle *zb);
    int (*close)(zb_handle *zb);
    int (*vstat)(zb_handle *zb, zb_vnode_info *info);
    int (*get_seg)(zb_handle *zb, const char *name, uint32_t *arg, void *data, size_t *datalen);
    int (*get_next_seg)(zb_handle *zb, char *name, size_t namelen, uint32_t *arg, void *data,
                        size_t *datalen);
    int (*rewind_seg)(zb_handle *zb);
    int (*update_seg)(zb_handle *zb, const char *name, uint32_t arg, const void *value,
                      size_t vallen);
    int (*del_seg)(zb_handle *zb, const char *name);
    ptrdiff_t (*read)(zb_handle *zb, void *buf, uint64_t offset, size_t count);
    ptrdiff_t (*write)(zb_handle *zb, const void *buf, uint64_t offset, size_t count);
};

/* One open image.  Made value-initialised (all zero) by the open calls and
 * released by zb_free_handle. */
struct zb_handle {
    int32_t version = 0;
    const zb_vnode *v = nullptr;
    zb_handle *parent = nullptr;
    uint32_t open_flags = 0;
    uint32_t open_mode = 0;
    int32_t file_exists = 0;
    char *filename = nullptr; /* owned (malloc) */
    char *url_protocol = nullptr;
    char *url_user = nullptr;
    char *url_password = nullptr;
    char *url_host = nullptr;
    int32_t url_port = 0;
    char error_text[64] = {};
    uint64_t image_size = 0;
    uint64_t image_size_stored = 0;
    uint32_t image_pagesize = 0;
    uint32_t image_sectorsize = 0;
    uint64_t pos = 0;
    zb_page *pb = nullptr;
    std::vector<zb_page> cache_slots;
    uint64_t iter_page = 0;
    uint32_t trace_writes = 0;
    bool badflag_loaded = false;
    std::vector<unsigned char> badflag;
    FILE *seg_file = nullptr;
    std::vector<zeb_toc_entry> toc;
    uint32_t page_hash_flags = 0;
    uint32_t direction_changes = 0;
    int32_t last_direction = 0;
    uint32_t access_flags = 0;
    int32_t compression_type = 0;
    int32_t compression_level = 0;
    zb_page_write_callback_fn page_write_callback = nullptr;
    uint64_t maxsize = 0;
    uint64_t bytes_copied = 0;
    uint64_t pages_written = 0;
    uint64_t pages_compressed = 0;
    uint64_t pages_decompressed = 0;
    uint64_t pages_read = 0;
    uint64_t bytes_written = 0;
    uint64_t cache_hits = 0;
    uint64_t cache_misses = 0;
    void *driver_private = nullptr;
    zb_reporter_fn reporter = nullptr;
    zb_crypto_context *crypto = nullptr;
    zb_vnode_info *vstat_cache = nullptr; /* owned (new) */
};

/* An internal consistency check that stays on in every build. */
#define ZB_ASSERT(cond)                                                                        \
    do {                                                                                       \
        if (!(cond))                                                                           \
            zb_assert_failed(#cond, __FILE__, __LINE__);                                       \
    } while (0)
[[noreturn]] void zb_assert_failed(const char *what, const char *file, int line);

/* ---- core internals (lib/zeblib) ---- */

/* The driver table in probing order, ended by a null entry. */
extern const zb_vnode *const zb_drivers[];

/* Process-wide state. */
extern FILE *zb_trace_file;
extern char zb_last_open_error[64];
extern int32_t zb_cache_clock;

void zb_library_init();
void zb_free_handle(zb_handle *zb);
void zb_load_sizes(zb_handle *zb);
void zb_release_vstat_cache(zb_handle *zb);
void zb_wipe_passphrase(zb_handle *zb);

/* Trace line (no-op unless ZEBLIB_TRACEFILE opened the trace stream). */
void zb_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline bool zb_tracing() { return zb_trace_file != nullptr; }

/* The name with any password of a URL-form name replaced by "*****". */
std::string zb_redacted_name(const char *name);

/* Formats the driver's error text into the handle's 64-byte error_text. */
void zb_set_error_text(zb_handle *zb, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Copies a page name formed by a driver into the caller's name buffer: 0, or
 * -2 when the buffer does not hold more than the name and its terminator
 * (a buffer of exactly that size counts as too small). */
inline int zb_deliver_name(char *name, size_t namelen, const char *page_name)
{
    size_t len = strlen(page_name);
    if (len + 1 >= namelen)
        return -2;
    memcpy(name, page_name, len + 1);
    return 0;
}

/* Opening an image from a command's output is not offered: reports and fails. */
int zb_popen(zb_handle *zb, const char *command);

/* Position helpers for stdio streams with 64-bit offsets. */
int zb_fseek64(FILE *f, uint64_t offset);
int64_t zb_ftell64(FILE *f);

/* ---- stream and page layer (lib/zeblib_stream) ---- */
zb_page *zb_cache_alloc(zb_handle *zb, int64_t pagenum);
int zb_cache_flush(zb_handle *zb);
void zb_cache_writethrough(zb_handle *zb, int64_t pagenum, const void *data, size_t len);
void zb_cache_release(zb_handle *zb);
/* Replaces the slots by `slots` empty ones (their buffers released); when
 * that many cannot be had, by 2, with -1. */
int zb_cache_resize(zb_handle *zb, int slots);
/* Decodes page pagenum into buf; *len is the capacity on entry and the page
 * length on return.  With a null buf, 0 tells that the page exists.  Failures:
 * the fetch's code when the page is absent or does not fit, -2 no memory for
 * the stored bytes, -3 stored bytes lost after the probe, -1 undecodable. */
int zb_get_page(zb_handle *zb, int64_t pagenum, void *buf, size_t *len);
/* Stores len bytes as page pagenum, compressed when that makes it smaller
 * than a page.  0, or the failing segment write's code. */
int zb_update_page(zb_handle *zb, int64_t pagenum, const void *data, size_t len);
/* Reads "page<n>", or else the older "seg<n>", through segment access. */
int zb_fetch_page_segment(zb_handle *zb, int64_t pagenum, uint32_t *arg, void *buf,
                          size_t *len);
/* Called at each phase of every page write (null: none). */
void zb_set_page_write_callback(zb_handle *zb, zb_page_write_callback_fn callback);

#endif /* ZEBLIB_HANDLE_H */
