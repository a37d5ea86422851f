/*
 * stream.h -- the stream and page layer (lib/zeblib_stream) as the layers
 * above it see it, besides the public calls of zeblib.h: the page cache that
 * the open and close sequence sizes, flushes and releases, and the page
 * store's calls for one page.
 */
#ifndef ZEBLIB_STREAM_H
#define ZEBLIB_STREAM_H

#include "handle.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

/* The process-wide clock that stamps cache slots on use; handles used on
 * different threads share it. */
extern std::atomic<uint32_t> zb_cache_clock;

zb_page *zb_cache_alloc(zb_handle *zb, int64_t pagenum);
int zb_cache_flush(zb_handle *zb);
/* Zeroes a slot zb_cache_alloc has just given to a page (one not loaded,
 * or one that holds a page of zeros without its bytes), before the page is
 * loaded into it. */
void zb_clear_new_slot(zb_page *slot);
void zb_cache_writethrough(zb_handle *zb, int64_t pagenum, const void *data, size_t len);
/* Stores the page of a slot that writes have filled in order to its end as
 * a page written whole is stored (zb_store_page_buffer, which may take the
 * slot's buffer), and lets the slot go: the page is not cached after.  0,
 * or -1 when it could not be stored (noted as the handle's failure). */
int zb_cache_store_filled(zb_handle *zb, zb_page *slot);
void zb_cache_release(zb_handle *zb);
/* Replaces the slots by `slots` empty ones (their buffers released); when
 * that many cannot be had, by 2, with -1. */
int zb_cache_resize(zb_handle *zb, int slots);
/* Decodes page pagenum into buf; *len is the capacity on entry and the page
 * length on return.  With a null buf, 0 tells that the page exists.  Failures:
 * the fetch's code when the page is absent or does not fit, -2 no memory for
 * the stored bytes, -3 stored bytes lost after the probe, -1 undecodable. */
int zb_get_page(zb_handle *zb, int64_t pagenum, void *buf, size_t *len);
/* zb_get_page that also tells (in *absent, when not null) whether a failure
 * was that the page is not stored at all, and (in *unreadable) whether its
 * stored bytes could not be read from the file (not that they were found
 * damaged). */
int zb_load_page(zb_handle *zb, int64_t pagenum, void *buf, size_t *len, bool *absent,
                 bool *unreadable = nullptr);
/* zb_load_page into a cache slot's buffer of a whole page: every byte of
 * it is defined after a load that succeeds (zeros after what the page
 * fills), except that a page stored as all zeros is told in *zero and
 * leaves the buffer as it was. */
int zb_load_slot_page(zb_handle *zb, int64_t pagenum, zb_page *slot, size_t *len, bool *absent,
                      bool *zero);
/* Stores len bytes as page pagenum, compressed when that makes it smaller
 * than a page.  0, or the failing segment write's code. */
int zb_update_page(zb_handle *zb, int64_t pagenum, const void *data, size_t len);

/* Loading a page in steps, so that reading and decoding it can run on a
 * worker thread: setup and fetch on the handle's thread, decode on any
 * thread (it reads nothing of the handle: the settings it needs are
 * copied, the marker is pointed to and must stay put).  When the driver can
 * tell where a page is stored, the fetch only locates it (through segment
 * access, with the state that deciphers it) and the decode step reads the
 * stored bytes with pread, deciphers and decodes them; otherwise the fetch
 * reads them through segment access.  The steps report through `report`
 * (the handle's reporter after setup) and count into the load, never into
 * the handle.  zb_load_page is the three in a row, with the counters added
 * to the handle. */
struct zb_page_load {
    int64_t pagenum = 0;
    unsigned char *buf = nullptr; /* where the page goes */
    size_t cap = 0;               /* its capacity */
    size_t fill = 0;              /* the bytes of it that belong to the page */
    uint32_t pagesize = 0;
    uint32_t sectorsize = 0;
    const unsigned char *badflag = nullptr;
    size_t badflag_size = 0;
    zb_reporter_fn report = nullptr; /* null: messages go to owner */
    zb_handle *owner = nullptr;      /* the handle that set the load up */
    uint32_t arg = 0;
    zb_page_bytes stored; /* a compressed page's stored bytes (reused when large enough) */
    size_t stored_len = 0;
    zb_seg_location where; /* where the stored bytes are, when located */
    bool located = false;  /* the fetch left them to be read */
    bool decode = false;   /* the fetch left bytes to decode */
    int result = 0;      /* as zb_get_page's */
    bool absent = false; /* the page is not stored */
    bool unreadable = false; /* its stored bytes could not be read */
    /* In: buf is a cache slot's whole page.  A page stored as all zeros is
     * then only told (in `zero`), its bytes not written: a read copies
     * zeros from no buffer.  Any other page leaves every byte of buf
     * defined, zeros after what it fills. */
    bool whole_slot = false;
    bool zero = false;
    size_t page_len = 0;
    size_t written = 0; /* the bytes of buf from its start the load wrote */
    uint64_t pages_read = 0; /* counters for the handle */
    uint64_t pages_decompressed = 0;
    uint64_t bytes_copied = 0;
};
void zb_page_load_setup(zb_handle *zb, zb_page_load &load, int64_t pagenum, void *buf, size_t cap);
void zb_page_load_fetch(zb_handle *zb, zb_page_load &load);
void zb_page_load_decode(zb_page_load &load);
/* Whether the fetch left work for the decode step. */
inline bool zb_page_load_pending(const zb_page_load &load) { return load.located || load.decode; }

/* Storing a page in three steps, so that signing, the page hashes and the
 * compression can run on a worker thread: setup on the handle's thread
 * (copies the settings, takes a reference to the signing key), code on any
 * thread (reads nothing of the handle; phases 1 and 2 are recorded), finish
 * on the handle's thread (stores the signature, the hashes and the page in
 * that order, replaying the recorded phases to the callback first).
 * zb_update_page is the three in a row. */
struct zb_page_store {
    int64_t pagenum = 0;
    char name[32] = {};
    const unsigned char *data = nullptr;
    size_t len = 0;
    zb_page_bytes copy; /* the page's bytes, when the job owns them */
    uint32_t pagesize = 0;
    int32_t compression_type = 0;
    int32_t compression_level = 0;
    uint32_t hash_flags = 0;
    bool by_driver = false; /* the driver writes the bytes itself */
    struct evp_pkey_st *key = nullptr;
    bool signature_made = false;
    std::vector<unsigned char> signature;
    std::vector<std::pair<std::string, std::vector<unsigned char>>> hashes;
    zb_page_bytes out;
    size_t out_len = 0;
    uint32_t arg = 0;
    bool encoded = false; /* out holds a stored form smaller than a page */
    zb_page_write_info info{};
    std::vector<zb_page_write_info> phases;
    zb_page_store() = default;
    zb_page_store(const zb_page_store &) = delete;
    zb_page_store &operator=(const zb_page_store &) = delete;
    ~zb_page_store();
};
void zb_page_store_setup(zb_handle *zb, zb_page_store &job, int64_t pagenum, const void *data,
                         size_t len);
void zb_page_store_code(zb_page_store &job);
int zb_page_store_finish(zb_handle *zb, zb_page_store &job);
/* Gives the job's buffers (the coded form, the copy of the page) back to the
 * handle's kept ones, on the handle's thread. */
void zb_page_store_release(zb_handle *zb, zb_page_store &job);
/* Forgets what zb_page_store_code made, so that it can code the page again
 * (after a coding that did not end). */
void zb_page_store_uncode(zb_page_store &job);
/* ---- the worker threads (pipeline.h) ---- */
/* When page `page` was loaded ahead for a read: puts it into the slot (its
 * buffer swapped for the slot's), plays what loading it did, and sets the
 * load's result, whether the page is absent, its length and whether it is a
 * page of zeros whose bytes are not in the slot.  False when it was not
 * held ahead: the caller loads it. */
bool zb_pipeline_take(zb_handle *zb, int64_t page, zb_page *slot, int *result, bool *absent,
                      size_t *len, bool *zero);
/* zb_update_page for the page cache and the stream: a page that follows the
 * last one in order is handed to the workers when the handle has them (0,
 * or -1 when an earlier page could not be stored, which is told once); any
 * other page is stored at once, after the ones handed over. */
int zb_store_page(zb_handle *zb, int64_t pagenum, const void *data, size_t len);
/* zb_store_page of the first len bytes of a page buffer: a page handed to
 * the workers takes the buffer itself (buf is then empty), rather than a
 * copy of it. */
int zb_store_page_buffer(zb_handle *zb, int64_t pagenum, zb_page_bytes &buf, size_t len);
/* -1 with errno set when a page handed over could not be stored since the
 * last time this was told (by this call, or by zb_store_page), else 0. */
int zb_pipeline_error(zb_handle *zb);
/* Stores what is handed over, then stops the workers and frees them. */
void zb_pipeline_release(zb_handle *zb);

#endif /* ZEBLIB_STREAM_H */
