/*
 * page_pool.h -- the page buffers of a handle, kept when let go and handed
 * out again: the page cache's slots, the pages loaded ahead and their
 * stored forms, the pages handed to the workers for storing and their
 * coded forms all come from here, so that a page costs no mapping and no
 * fresh memory of its own, only the copy of its bytes.  Used on the
 * handle's thread only: a job on a worker gets its buffers when it is set
 * up and gives them back when it is collected.
 */
#ifndef ZEBLIB_PAGE_POOL_H
#define ZEBLIB_PAGE_POOL_H

#include "handle.h"

#include <cstddef>
#include <vector>

/* Buffers of pages of an image with a key, installed now or before (pages
 * decrypted, or to be written encrypted), are wiped when they are let go:
 * kept or given back to the system. */
bool zb_pages_hold_secrets(const zb_handle *zb);

/* What a buffer holds: whole pages (filled to the end every time), or the
 * coded forms of pages (stored and compressed forms, filled only as far as
 * the form is long).  The two are kept apart, so that the memory of a
 * buffer for coded forms stays what its longest form has touched. */
enum class zb_buffer_use { page, coded };

/* A buffer of n bytes (their contents are what its last use left, or not
 * initialised), one let go for the same use when one is large enough.  A
 * new one has room for a page and a little more.  Throws std::bad_alloc
 * when there is no memory. */
zb_page_bytes zb_take_page_buffer(zb_handle *zb, size_t n, zb_buffer_use use);
/* Keeps b's buffer for reuse (wiped first when the pages hold secrets),
 * or lets it go when enough are kept or it does not fit the page size;
 * b is empty after. */
void zb_give_page_buffer(zb_handle *zb, zb_page_bytes &b, zb_buffer_use use);
/* Lets go of every kept buffer (when the page cache is released). */
void zb_release_page_pool(zb_handle *zb);
/* Calls visit on every buffer kept now (for tests). */
void zb_visit_kept_buffers(const zb_handle *zb, void (*visit)(const zb_page_bytes &, void *),
                           void *context);

#endif /* ZEBLIB_PAGE_POOL_H */
