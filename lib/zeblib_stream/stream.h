/*
 * stream.h -- the stream and page layer (lib/zeblib_stream) as the layers
 * above it see it, besides the public calls of zeblib.h: the page cache that
 * the open and close sequence sizes, flushes and releases, and the page
 * store's calls for one page.
 */
#ifndef ZEBLIB_STREAM_H
#define ZEBLIB_STREAM_H

#include "handle.h"

/* The process-wide clock that stamps cache slots on use. */
extern int32_t zb_cache_clock;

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
/* zb_get_page that also tells (in *absent, when not null) whether a failure
 * was that the page is not stored at all. */
int zb_load_page(zb_handle *zb, int64_t pagenum, void *buf, size_t *len, bool *absent);
/* Stores len bytes as page pagenum, compressed when that makes it smaller
 * than a page.  0, or the failing segment write's code. */
int zb_update_page(zb_handle *zb, int64_t pagenum, const void *data, size_t len);
/* Reads "page<n>", or else the older "seg<n>", through segment access. */
int zb_fetch_page_segment(zb_handle *zb, int64_t pagenum, uint32_t *arg, void *buf, size_t *len);

#endif /* ZEBLIB_STREAM_H */
