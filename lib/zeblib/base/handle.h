/*
 * handle.h -- the full image handle and driver record, seen only inside the
 * library, and what the bottom layer (lib/zeblib/base) offers every layer
 * above it: handle getters and setters that need no driver beyond its stat,
 * the trace stream and error texts, and the pure helpers of the public
 * header (names, quads, digests).  Nothing here calls up into segment
 * access, the page layer or the open sequence.
 */
#ifndef ZEBLIB_HANDLE_H
#define ZEBLIB_HANDLE_H

#include <zeblib.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

struct zb_crypto_context; /* opaque outside lib/crypto */
struct zb_value_decipher; /* opaque outside lib/crypto */
struct zb_core_ops;
struct zb_page_pool; /* the stream layer's */
struct zb_salvage_state; /* salvage.cpp */

/* Room for a driver's error text and the last open error: enough for a
 * reason that names a member file and a segment. */
constexpr size_t ZB_ERROR_TEXT_SIZE = 512;

/* One page-cache slot.  A slot LOADED and ZERO holds a page of zeros
 * without its bytes (a page stored as all zeros, or one that reads as
 * zeros): reads give zeros, and a write first zeroes the buffer. */
enum : uint32_t { ZB_SLOT_ASSIGNED = 1, ZB_SLOT_LOADED = 2, ZB_SLOT_DIRTY = 4, ZB_SLOT_ZERO = 8 };

/* Page buffers: large ones are mapped from the system and given back when
 * freed, so that buffers of many megabytes neither stay in the heap after
 * the handle nor get their memory touched until used.  While a handle is
 * open the stream layer keeps the page buffers it lets go in a pool and
 * hands them out again, so that a page costs no mapping of its own.
 * Elements made by resize() are not initialised: a mapped buffer is zero
 * already, and a reused one is overwritten by whoever fills it. */
template <class T> struct zb_page_allocator {
    using value_type = T;
    zb_page_allocator() = default;
    template <class U> zb_page_allocator(const zb_page_allocator<U> &) {}
    T *allocate(size_t n);
    void deallocate(T *p, size_t n);
    template <class U> void construct(U *p) { ::new (static_cast<void *>(p)) U; }
    template <class U, class... A> void construct(U *p, A &&...a)
    {
        ::new (static_cast<void *>(p)) U(static_cast<A &&>(a)...);
    }
    template <class U> bool operator==(const zb_page_allocator<U> &) const { return true; }
};
using zb_page_bytes = std::vector<unsigned char, zb_page_allocator<unsigned char>>;
/* The page buffers mapped from the system so far, in the whole process (for
 * tests that check that pages reuse them). */
uint64_t zb_page_buffer_mappings();

struct zb_page {
    int64_t pagenum = 0;
    zb_page_bytes page_data; /* empty until first use */
    uint32_t page_bytes = 0;
    uint32_t slot_flags = 0;
    int32_t last_use = 0;
    /* The bytes from the page's start that writes have filled in order
     * since the slot was given to the page: when they reach the end, the
     * page is stored as a whole page written at once would be. */
    uint32_t filled_in_order = 0;
};

/* Where a driver keeps a segment's stored value, so that it can be read
 * with pread on any thread while the handle is open: the descriptor (the
 * driver's own, not to be closed or moved), the offset and length of the
 * value in it, and the segment's arg.  Segment access adds, for a value
 * stored enciphered, the state that deciphers it off the handle's thread
 * (used by one thread at a time) and the name that gives its IV. */
struct zb_seg_location {
    int fd = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint32_t arg = 0;
    std::shared_ptr<zb_value_decipher> decipher;
    char plain_name[64] = {};
};

/* Capability bits of a driver record.  The library consults only
 * ZB_VNODE_SPLIT_FILES (a size limit must be a multiple of the page size) and
 * ZB_VNODE_NO_CRYPTO (no encryption or signing over the driver); the others
 * describe the container and are kept in the records as they always were. */
enum : uint32_t {
    ZB_VNODE_ONE_FILE = 0x01,   /* the image is one file */
    ZB_VNODE_MANY_FILES = 0x02, /* the image spans several files */
    ZB_VNODE_WRITABLE = 0x04,   /* the library can write the container */
    ZB_VNODE_FOREIGN = 0x10,    /* a container other tools make */
};

/* The operations of a container driver.  An empty slot is a null pointer;
 * records are written with designated initializers. */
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
    /* Optional: where the segment's value is stored (fd, offset, length
     * and arg into *where), after checking the segment's frame; 0, or -1
     * when there is no such segment or it cannot be read.  Lets the page
     * store read stored pages on its worker threads. */
    int (*locate_seg)(zb_handle *zb, const char *name, zb_seg_location *where);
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
    char error_text[ZB_ERROR_TEXT_SIZE] = {};
    uint64_t image_size = 0;
    uint64_t image_size_stored = 0;
    uint32_t image_pagesize = 0;
    uint32_t image_sectorsize = 0;
    uint64_t pos = 0;
    zb_page *pb = nullptr;
    std::vector<zb_page> cache_slots;
    uint32_t trace_writes = 0;
    bool badflag_loaded = false;
    std::vector<unsigned char> badflag;
    uint32_t page_hash_flags = 0;
    uint32_t direction_changes = 0;
    int32_t last_direction = 0;
    uint32_t access_flags = 0;
    int32_t compression_type = 0;
    int32_t compression_level = 0;
    zb_page_write_callback_fn page_write_callback = nullptr;
    /* The page-write callback with a context (set instead of the one above). */
    zb_page_write_context_fn page_write_context_callback = nullptr;
    void *page_write_context = nullptr;
    uint64_t maxsize = 0;
    uint64_t bytes_copied = 0;
    uint64_t pages_written = 0;
    uint64_t pages_compressed = 0;
    uint64_t pages_decompressed = 0;
    uint64_t pages_read = 0;
    uint64_t bytes_written = 0;
    uint64_t cache_hits = 0;
    uint64_t cache_misses = 0;
    /* Worker threads for page coding (0: not chosen yet, see
     * zb_set_threads) and whether a page that fails to decode fails the
     * read instead of reading as zeros. */
    int32_t threads = 0;
    bool strict_pages = false;
    /* The page pipeline of the stream layer (read-ahead and write-behind),
     * made on first use; null when none. */
    struct zb_pipeline *pipeline = nullptr;
    /* Set by the stream layer while the pipeline holds pages handed for
     * storing: stores them, in order, before anything else reads or writes
     * the image's segments or its stat. */
    void (*settle_pages)(zb_handle *zb) = nullptr;
    /* The highest page number among those pages (-1 while none are held):
     * a read of a higher page's segment needs none of them stored. */
    int64_t pages_pending_through = -1;
    /* The stream layer's page buffers let go and kept for reuse (null until
     * first used); released with the page cache. */
    zb_page_pool *page_pool = nullptr;
    /* The system error number of the first write that failed after its
     * caller had returned (a page written back from the cache, the image
     * size stored at close); zb_purge and zb_close report it. */
    int write_error = 0;
    void *driver_private = nullptr;
    zb_reporter_fn reporter = nullptr;
    /* A reporter with a context, set instead of `reporter`: messages are
     * formatted first and handed over as text (zb_report). */
    zb_context_reporter_fn context_reporter = nullptr;
    void *reporter_context = nullptr;
    /* The settings an open was given (zb_open_with_options), kept so that
     * inner handles of a compound image are opened with the same ones.
     * The passphrase itself lives in url_password (locked memory, wiped). */
    uint32_t option_flags = 0;     /* ZB_OPEN_OPT_* */
    int32_t cache_pages_given = 0; /* 0: ZEBLIB_CACHE_PAGES */
    char *private_key_file = nullptr; /* owned (malloc); null: ZEBLIB_DECRYPTING_PRIVATE_KEYFILE */
    size_t url_password_size = 0;  /* bytes held at url_password (locked while held) */
    zb_crypto_context *crypto = nullptr;
    zb_vnode_info *vstat_cache = nullptr; /* owned (new) */
    /* The open sequence that made the handle (null for a stream handle):
     * how its driver opens and closes inner handles. */
    const zb_core_ops *core = nullptr;
    /* What a salvage open left out (null until something is recorded);
     * owned, released with the handle. */
    zb_salvage_state *salvage = nullptr;
};

/* What the open and close sequence (lib/zeblib) lends the drivers below it.
 * The compound drivers build an image from inner handles: they open and
 * close them here, and use them otherwise only through the library's calls
 * on handles.  zb_open_with puts its table into every handle it makes. */
struct zb_core_ops {
    /* Opens an inner handle with the given driver, or by probing the driver
     * table when v is null; parent (may be null) is the handle the inner one
     * serves.  Null with the system error set on failure. */
    zb_handle *(*open_inner)(const char *name, int flags, int mode, const zb_vnode *v,
                             zb_handle *parent);
    /* zb_close of an inner handle. */
    int (*close_inner)(zb_handle *zb);
};

/* The largest page and sector sizes the library accepts, from a file or a
 * caller: a page buffer or bad-sector marker is never larger. */
constexpr uint32_t ZB_MAX_PAGE_SIZE = 256u << 20;
constexpr uint32_t ZB_MAX_SECTOR_SIZE = 64u << 10;

/* An internal consistency check that stays on in every build. */
#define ZB_ASSERT(cond)                                                                            \
    do {                                                                                           \
        if (!(cond))                                                                               \
            zb_assert_failed(#cond, __FILE__, __LINE__);                                           \
    } while (0)
[[noreturn]] void zb_assert_failed(const char *what, const char *file, int line);

/* ---- process-wide state ---- */
extern FILE *zb_trace_file;
/* Of the calling thread: handles may be opened on several threads at once. */
extern thread_local char zb_last_open_error[ZB_ERROR_TEXT_SIZE];

/* ---- the handle (handle.cpp) ---- */
void zb_release_vstat_cache(zb_handle *zb);
/* Overwrites the passphrase by its whole length and releases it. */
void zb_wipe_passphrase(zb_handle *zb);
/* Replaces the handle's passphrase by a copy of len bytes of text, held in
 * memory that is locked where the system allows it and terminated by a NUL.
 * 0, or -1 (ENOMEM). */
int zb_hold_passphrase(zb_handle *zb, const void *text, size_t len);
/* True when the image's secrets may come from the environment and the
 * image name (no ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS). */
inline bool zb_secrets_from_environment(const zb_handle *zb)
{
    return (zb->option_flags & ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS) == 0;
}

/* True for a salvage open (ZB_OPEN_OPT_SALVAGE): read-only, damaged parts
 * are skipped and recorded instead of failing the open. */
inline bool zb_salvaging(const zb_handle *zb)
{
    return (zb->option_flags & ZB_OPEN_OPT_SALVAGE) != 0;
}

/* ---- the salvage record (salvage.cpp) ----
 * Entries are added by the drivers during a salvage open; texts are copied.
 * Adding never fails the caller: without memory the record is marked
 * incomplete, and the open sequence then fails the open (ENOMEM) rather
 * than hand out an image whose losses are not all stated. */
/* Makes the handle's empty record at the start of a salvage open: false
 * when there is no memory for it. */
bool zb_salvage_begin(zb_handle *zb);
void zb_salvage_add(zb_handle *zb, uint32_t kind, const char *file, uint64_t offset,
                    uint64_t length, const char *segment, const std::string &message);
void zb_salvage_add_pages(zb_handle *zb, uint64_t first_page, uint64_t page_count,
                          uint64_t offset, uint64_t length, const std::string &message);
/* Appends the entries of an inner handle's record (a member, the metadata
 * file), except its PAGES and SIZE entries, which only the image as a whole
 * can tell. */
void zb_salvage_adopt(zb_handle *zb, const zb_handle *inner);
/* Number of entries recorded so far. */
size_t zb_salvage_count(const zb_handle *zb);
/* True when an entry could not be recorded for want of memory. */
bool zb_salvage_incomplete(const zb_handle *zb);
/* Hands every entry's message to the reporter, as "salvage: FILE: TEXT\n". */
void zb_salvage_report(zb_handle *zb);
void zb_salvage_release(zb_handle *zb);
/* Text from an image made printable: bytes outside printable ASCII as
 * \xNN, the backslash as "\\"; at most `limit` input bytes, then "...". */
std::string zb_printable(const char *text, size_t len, size_t limit = 256);

/* Reports a message about the image through its reporter (the context
 * reporter when one is set, else the printf-style one), formatted here. */
void zb_report(zb_handle *zb, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void zb_vreport(zb_handle *zb, const char *fmt, va_list ap);
/* Hands one phase of a page write to the handle's page-write callback
 * (either kind), if any. */
void zb_page_written(zb_handle *zb, const zb_page_write_info *info);
/* True when a page-write callback of either kind is set. */
inline bool zb_has_page_write_callback(const zb_handle *zb)
{
    return zb->page_write_callback || zb->page_write_context_callback;
}
/* Records a write failure (the current system error number) unless one is
 * recorded already. */
void zb_note_write_failure(zb_handle *zb);
/* -1 with the recorded write failure's error number when there is one, else 0. */
int zb_write_failure(const zb_handle *zb);

/* The image size as the handle holds it, without asking the driver. */
uint64_t zb_image_size(const zb_handle *zb);
/* Sets the image size a handle holds (stored as "imagesize" at its close
 * when it changed) and forgets its driver's stat. */
void zb_note_image_size(zb_handle *zb, uint64_t size);
/* Sets the page size a handle counts its pages in, without storing it. */
void zb_set_page_size(zb_handle *zb, uint32_t size);
/* The size limit of the image's files (0: none). */
uint64_t zb_max_file_size(const zb_handle *zb);
/* Sets the limit without the checks of zb_set_max_file_size. */
void zb_limit_file_size(zb_handle *zb, uint64_t size);
/* Gives zb the bad-sector marker of `from`, as far as both hold a sector;
 * counted as copied bytes of zb. */
void zb_adopt_badflag(zb_handle *zb, const zb_handle *from);
/* A new random bad-sector marker of one sector beginning "BAD SECTOR", held
 * in the handle (not stored).  0, or -1 when no random bytes could be had. */
int zb_make_badflag(zb_handle *zb);

/* Stores the pages handed to the worker threads and not stored yet, so
 * that what follows sees the image as a one-thread writer would have left
 * it. */
inline void zb_settle_pages(zb_handle *zb)
{
    if (zb->settle_pages)
        zb->settle_pages(zb);
}
/* zb_settle_pages before a segment is read: a page segment ("page<n>",
 * "seg<n>", either with "/aes256") of a page above those held needs none of
 * them stored, so that a writer that fills pages in pieces can look for the
 * next page's old bytes while the ones before are still being coded. */
void zb_settle_pages_to_read(zb_handle *zb, const char *name);

/* ---- the driver's segment calls (driver_segments.cpp) ----
 * The one door through which every layer above the drivers reaches a
 * driver's get_seg, get_next_seg, rewind_seg, update_seg and del_seg: each
 * settles the pending pages (zb_settle_pages) and then calls the driver,
 * with the driver's result; -1 with ZB_ERROR_UNSUPPORTED when the driver has
 * no such call.  Only the drivers themselves, and the compound drivers
 * reaching their inner handles through the library's calls, do without it. */
int zb_driver_get_seg(zb_handle *zb, const char *name, uint32_t *arg, void *data, size_t *datalen);
int zb_driver_get_next_seg(zb_handle *zb, char *name, size_t namelen, uint32_t *arg, void *data,
                           size_t *datalen);
int zb_driver_rewind_seg(zb_handle *zb);
int zb_driver_update_seg(zb_handle *zb, const char *name, uint32_t arg, const void *value,
                         size_t vallen);
int zb_driver_del_seg(zb_handle *zb, const char *name);
/* The driver's locate_seg, through the same door. */
int zb_driver_locate_seg(zb_handle *zb, const char *name, zb_seg_location *where);
/* Whether the driver has the call, without making it. */
enum zb_segment_call {
    ZB_SEGMENT_GET,
    ZB_SEGMENT_GET_NEXT,
    ZB_SEGMENT_REWIND,
    ZB_SEGMENT_UPDATE,
    ZB_SEGMENT_DELETE,
    ZB_SEGMENT_LOCATE
};
bool zb_driver_has_segment_call(const zb_handle *zb, zb_segment_call call);

/* Trace lines of the calling thread go to `into` (appended) instead of the
 * trace stream while it is not null; returns the previous target.  Lets work
 * done ahead of time, or on a worker thread, reach the trace when its
 * result is used. */
std::string *zb_capture_trace(std::string *into);

/* Trace line (no-op unless ZEBLIB_TRACEFILE opened the trace stream). */
void zb_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline bool zb_tracing() { return zb_trace_file != nullptr; }

/* The name with any password of a URL-form name replaced by "*****". */
std::string zb_redacted_name(const char *name);

/* The page number of a page segment's name ("page<n>" or "seg<n>"), also
 * as stored encrypted (with "/aes256"); -1 for any other name. */
int64_t zb_stored_page_number_of(const char *name);

/* Parses the stored form of the bad-sector map ("FIRST COUNT\n" lines,
 * strictly decimal, ascending and apart) into out.  False, with out
 * unspecified, on anything else. */
bool zb_parse_bad_sector_map(const char *text, size_t len, std::vector<zb_sector_run> &out);

/* A malloc'd copy of n bytes of s with a terminating NUL, or null. */
char *zb_dup_text(const char *s, size_t n);

/* Formats the driver's error text into the handle's error_text. */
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

/* Opens a file of an image (through the system-call table) without waiting
 * for a writer when it is a FIFO; the descriptor then blocks as usual.  The
 * descriptor, or -1 with the system error set. */
int zb_open_file(const char *path, int flags, mode_t mode);
/* True for a FIFO or socket: a file that has no size and cannot hold a
 * container's own structure. */
bool zb_is_stream_file(int fd);

/* Position helpers for stdio streams with 64-bit offsets (through the
 * system-call table). */
int zb_fseek64(FILE *f, uint64_t offset);
int64_t zb_ftell64(FILE *f);

#endif /* ZEBLIB_HANDLE_H */
