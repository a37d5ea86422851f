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

/* A buffer of n bytes (their contents are what its last use left, or not
 * initialised), one that was let go when one is large enough.  A new one
 * has room for a page and a little more, so that it serves any of the
 * uses above later.  Throws std::bad_alloc when there is no memory. */
zb_page_bytes zb_take_page_buffer(zb_handle *zb, size_t n);
/* Keeps b's buffer for reuse (wiped first when the pages hold secrets),
 * or lets it go when enough are kept or it does not fit the page size;
 * b is empty after. */
void zb_give_page_buffer(zb_handle *zb, zb_page_bytes &b);
/* Lets go of every kept buffer (when the page cache is released). */
void zb_release_page_pool(zb_handle *zb);

#endif /* ZEBLIB_PAGE_POOL_H */
