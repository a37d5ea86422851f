/*
 * cache.cpp -- the per-handle page cache: a fixed array of slots holding
 * whole decoded pages, replaced least-recently-used by a process-wide clock.
 * Every dirty slot is written back before any slot is handed out, so at most
 * one page of a handle is ever dirty.
 */
#include "c_edge.h"
#include "stream.h"

#include "crypto.h"
#include "page_pool.h"

#include <openssl/crypto.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

std::atomic<uint32_t> zb_cache_clock{0};

namespace {

/* The clock wraps after 2^32 stamps instead of overflowing a signed
 * counter; least-recently-used order holds until then. */
void stamp(zb_page &slot)
{
    slot.last_use = static_cast<int32_t>(zb_cache_clock.fetch_add(1, std::memory_order_relaxed));
}

} // namespace

zb_page *zb_cache_alloc(zb_handle *zb, int64_t pagenum)
{
    if (zb_tracing())
        zb_trace("zb_cache_alloc(%p,%" PRId64 ")\n", static_cast<void *>(zb), pagenum);
    zb_cache_flush(zb);
    auto &slots = zb->cache_slots;
    if (slots.empty())
        return nullptr;
    for (auto &s : slots)
        if ((s.slot_flags & ZB_SLOT_ASSIGNED) && s.pagenum == pagenum) {
            zb->cache_hits++;
            if (zb_tracing())
                zb_trace("  page %" PRId64 " satisfied fromcache\n", pagenum);
            stamp(s);
            return &s;
        }
    zb->cache_misses++;

    size_t chosen = slots.size();
    for (size_t i = 0; i < slots.size(); i++)
        if (!(slots[i].slot_flags & ZB_SLOT_ASSIGNED)) {
            chosen = i;
            if (zb_tracing())
                zb_trace("  slot %d given to page %" PRId64 "\n", static_cast<int>(i), pagenum);
            break;
        }
    if (chosen == slots.size()) {
        chosen = 0;
        for (size_t i = 1; i < slots.size(); i++)
            if (slots[i].last_use < slots[chosen].last_use)
                chosen = i;
        if (zb_tracing())
            zb_trace("  slot %d assigned to page %" PRId64 "\n", static_cast<int>(chosen), pagenum);
    }
    zb_page *slot = &slots[chosen];
    if (slot->page_data.size() != zb->image_pagesize) {
        try {
            zb_give_page_buffer(zb, slot->page_data, zb_buffer_use::page);
            slot->page_data = zb_take_page_buffer(zb, zb->image_pagesize, zb_buffer_use::page);
        } catch (const std::bad_alloc &) {
            slot->page_data.clear();
            if (slots[0].page_data.size() == zb->image_pagesize)
                slot = &slots[0];
            else
                return nullptr;
        }
    }
    /* Not cleared here: the caller loads the page into it, or puts a page
     * decoded ahead in its place (zb_clear_new_slot). */
    slot->pagenum = pagenum;
    slot->slot_flags = ZB_SLOT_ASSIGNED;
    slot->filled_in_order = 0;
    stamp(*slot);
    if (zb_tracing()) {
        zb_trace("   current pages in cache: ");
        for (const auto &s : slots)
            zb_trace(" %" PRId64, (s.slot_flags & ZB_SLOT_ASSIGNED) ? s.pagenum : int64_t{0});
        zb_trace("\n");
    }
    return slot;
}

int zb_cache_flush(zb_handle *zb)
{
    if (zb_tracing())
        zb_trace("zb_cache_flush()\n");
    int result = 0;
    for (size_t i = 0; i < zb->cache_slots.size(); i++) {
        zb_page &s = zb->cache_slots[i];
        if ((s.slot_flags & (ZB_SLOT_LOADED | ZB_SLOT_DIRTY)) != (ZB_SLOT_LOADED | ZB_SLOT_DIRTY))
            continue;
        if (zb_store_page(zb, s.pagenum, s.page_data.data(), s.page_bytes) != 0) {
            /* The page's bytes are lost; whoever closes the image learns it. */
            zb_note_write_failure(zb);
            result = -1;
        }
        s.slot_flags &= ~static_cast<uint32_t>(ZB_SLOT_DIRTY);
        if (zb_tracing())
            zb_trace("zb_cache_flush: slot %d page %" PRId64 " flushed.\n", static_cast<int>(i),
                     s.pagenum);
    }
    return result;
}

void zb_cache_writethrough(zb_handle *zb, int64_t pagenum, const void *data, size_t len)
{
    for (auto &s : zb->cache_slots) {
        if (!(s.slot_flags & ZB_SLOT_ASSIGNED) || s.pagenum != pagenum)
            continue;
        if (s.slot_flags & ZB_SLOT_DIRTY) {
            zb_report(zb, "zb_cache_writethrough: overwriting page %" PRIu64 ".\n",
                      static_cast<uint64_t>(pagenum));
            exit(-1);
        }
        if (s.page_data.size() < len)
            continue;
        memcpy(s.page_data.data(), data, len);
        memset(s.page_data.data() + len, 0, s.page_data.size() - len);
        s.page_bytes = static_cast<uint32_t>(len);
        zb->bytes_copied += len;
        s.slot_flags |= ZB_SLOT_LOADED;
        s.slot_flags &= ~static_cast<uint32_t>(ZB_SLOT_DIRTY | ZB_SLOT_ZERO);
        stamp(s);
    }
}

void zb_cache_release(zb_handle *zb)
{
    /* Pages of an image with a key may be decrypted bytes: wiped. */
    if (zb_pages_hold_secrets(zb))
        for (auto &s : zb->cache_slots)
            if (!s.page_data.empty())
                OPENSSL_cleanse(s.page_data.data(), s.page_data.size());
    zb->cache_slots.clear();
    zb->cache_slots.shrink_to_fit();
    zb->pb = nullptr;
    zb_release_page_pool(zb);
}

int zb_cache_store_filled(zb_handle *zb, zb_page *slot)
{
    if (zb_tracing())
        zb_trace("zb_cache_store_filled: slot %d page %" PRId64 " stored whole.\n",
                 static_cast<int>(slot - zb->cache_slots.data()), slot->pagenum);
    const int64_t page = slot->pagenum;
    const size_t len = slot->page_bytes;
    slot->slot_flags = 0;
    slot->filled_in_order = 0;
    if (zb->pb == slot)
        zb->pb = nullptr;
    if (zb_store_page_buffer(zb, page, slot->page_data, len) != 0) {
        zb_note_write_failure(zb);
        return -1;
    }
    return 0;
}

int zb_cache_resize(zb_handle *zb, int slots)
{
    zb_cache_release(zb);
    try {
        zb->cache_slots.resize(static_cast<size_t>(slots));
    } catch (...) { /* bad_alloc or length_error: a minimal cache */
        zb->cache_slots.clear();
        zb->cache_slots.resize(2);
        return -1;
    }
    return 0;
}

int zb_set_cache_pages(zb_handle *zb, int slots)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (slots < 1)
            return -1;
        int r = zb_cache_flush(zb);
        return zb_cache_resize(zb, slots) == 0 ? r : -1;
    });
}

void zb_clear_new_slot(zb_page *slot)
{
    /* A slot that holds a page of zeros without its bytes has in its buffer
     * whatever page was there before. */
    if (!(slot->slot_flags & ZB_SLOT_LOADED) || (slot->slot_flags & ZB_SLOT_ZERO))
        memset(slot->page_data.data(), 0, slot->page_data.size());
}
