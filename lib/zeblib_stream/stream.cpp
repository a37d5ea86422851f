/*
 * stream.cpp -- the image as one flat byte stream with a position.  Drivers
 * that read and write bytes themselves get each request at the position;
 * for the others the request is cut into pages that live in the page cache
 * and are loaded and stored by the page store.
 */
#include "stream.h"
#include "c_edge.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

int64_t zb_seek(zb_handle *zb, int64_t offset, int whence)
{
    return zb_guard<int64_t>(-1, [&]() -> int64_t {
        if (zb_tracing())
            zb_trace("zb_seek(%p,%" PRId64 ",%d)\n", static_cast<void *>(zb), offset, whence);
        int64_t np;
        switch (whence) {
        case 0: np = offset; break;
        case 1: np = static_cast<int64_t>(zb->pos + static_cast<uint64_t>(offset)); break;
        case 2: np = static_cast<int64_t>(zb->image_size - static_cast<uint64_t>(offset)); break;
        default: np = 0; break;
        }
        if (np < 0)
            np = 0;
        uint64_t newpos = static_cast<uint64_t>(np);
        int32_t dir = newpos > zb->pos ? 1 : (newpos < zb->pos ? -1 : 0);
        if (dir != zb->last_direction) {
            zb->direction_changes++;
            if (zb->direction_changes > 5)
                zb->access_flags |= ZB_ACCESS_RANDOM;
        }
        zb->last_direction = dir;
        zb->pos = newpos;
        return np;
    });
}

int64_t zb_tell(zb_handle *zb)
{
    return zb_guard<int64_t>(-1, [&]() -> int64_t { return static_cast<int64_t>(zb->pos); });
}

ptrdiff_t zb_read(zb_handle *zb, void *buf, size_t count)
{
    return zb_guard<ptrdiff_t>(-1, [&]() -> ptrdiff_t {
        if (zb_tracing())
            zb_trace("zb_read(%p,%p,%zd) (pos=%" PRId64 ")\n", static_cast<void *>(zb), buf,
                     static_cast<ssize_t>(count), static_cast<int64_t>(zb->pos));
        if (zb->v->read) {
            ptrdiff_t n = zb->v->read(zb, buf, zb->pos, count);
            if (n > 0)
                zb->pos += static_cast<uint64_t>(n);
            return n;
        }
        if (zb->image_size == 0 || zb->pos > zb->image_size)
            return 0;
        if (count > zb->image_size - zb->pos)
            count = static_cast<size_t>(zb->image_size - zb->pos);
        if (zb->image_pagesize == 0) {
            errno = EFAULT;
            return -1;
        }
        const uint64_t ps = zb->image_pagesize;
        auto *out = static_cast<unsigned char *>(buf);
        uint64_t offset = zb->pos;
        ptrdiff_t total = 0;
        while (count > 0) {
            int64_t page = static_cast<int64_t>(offset / ps);
            if (!zb->pb || zb->pb->pagenum != page) {
                zb_cache_flush(zb);
                zb->pb = nullptr;
            }
            if (!zb->pb) {
                zb->pb = zb_cache_alloc(zb, page);
                if (!zb->pb)
                    return -1;
                zb_page *slot = zb->pb;
                if (!(slot->slot_flags & ZB_SLOT_LOADED)) {
                    size_t len = zb->image_pagesize;
                    slot->page_bytes = zb->image_pagesize;
                    bool absent = false, zero = false;
                    int loaded = 0;
                    if (!zb_pipeline_take(zb, page, slot, &loaded, &absent, &len, &zero))
                        loaded = zb_load_slot_page(zb, page, slot, &len, &absent, &zero);
                    if (loaded != 0) {
                        if (zb->strict_pages && !absent) {
                            /* The slot is given up, so that a later read tries
                             * the page again rather than seeing zeros. */
                            slot->slot_flags = 0;
                            zb->pb = nullptr;
                            if (total > 0)
                                return total;
                            errno = EIO;
                            return -1;
                        }
                        /* A missing or unreadable page reads as zero bytes. */
                        slot->slot_flags |= ZB_SLOT_ZERO;
                    } else {
                        slot->page_bytes = static_cast<uint32_t>(len);
                        if (zero)
                            slot->slot_flags |= ZB_SLOT_ZERO;
                    }
                    slot->slot_flags |= ZB_SLOT_LOADED;
                }
            }
            zb_page *slot = zb->pb;
            uint64_t in_page = offset - static_cast<uint64_t>(page) * ps;
            if (in_page > slot->page_bytes)
                break;
            uint64_t n = count;
            n = std::min<uint64_t>(n, slot->page_bytes - in_page);
            n = std::min<uint64_t>(n, zb->image_size - offset);
            if (n == 0)
                break;
            if (slot->slot_flags & ZB_SLOT_ZERO)
                memset(out, 0, n);
            else
                memcpy(out, slot->page_data.data() + in_page, n);
            zb->bytes_copied += n;
            offset += n;
            zb->pos += n;
            total += static_cast<ptrdiff_t>(n);
            count -= n;
            out += n;
        }
        return total;
    });
}

ptrdiff_t zb_write(zb_handle *zb, const void *buf, size_t count)
{
    return zb_guard<ptrdiff_t>(-1, [&]() -> ptrdiff_t {
        if (zb_tracing())
            zb_trace("zb_write(zb=%p,buf=%p,count=%zd) pos=%" PRId64 "\n", static_cast<void *>(zb),
                     buf, static_cast<ssize_t>(count), static_cast<int64_t>(zb->pos));
        zb_release_vstat_cache(zb);
        if (zb->v->write) {
            ptrdiff_t n = zb->v->write(zb, buf, zb->pos, count);
            if (n > 0) {
                zb->pos += static_cast<uint64_t>(n);
                zb->bytes_written += static_cast<uint64_t>(n);
            }
            /* A failed write adds no bytes: a position beyond the end that it
             * could not reach is not part of the image. */
            if (n >= 0 && zb->pos >= zb->image_size)
                zb->image_size = zb->pos;
            return n;
        }
        /* A page handed to the workers that could not be stored fails the next
         * write: nothing after it is reported as written until it is told. */
        if (zb_pipeline_error(zb) != 0)
            return -1;
        if (zb->image_pagesize == 0 && zb_change_pagesize(zb, 16777216) != 0)
            return -1;
        const uint64_t ps = zb->image_pagesize;
        const auto *in = static_cast<const unsigned char *>(buf);
        uint64_t offset = zb->pos;
        int64_t page = static_cast<int64_t>(offset / ps);
        if (zb->pb && zb->pb->pagenum != page) {
            zb_cache_flush(zb);
            zb->pb = nullptr;
        }
        ptrdiff_t total = 0;
        /* Whole pages from a page boundary are stored as they are (handed to
         * the workers when the handle has them), one after the other, without
         * passing through the cache. */
        while (!zb->pb && count >= ps && offset % ps == 0) {
            page = static_cast<int64_t>(offset / ps);
            zb_cache_writethrough(zb, page, in, ps);
            if (zb_store_page(zb, page, in, ps) != 0)
                return -1;
            offset += ps;
            zb->pos += ps;
            total += static_cast<ptrdiff_t>(ps);
            count -= ps;
            in += ps;
            if (zb->pos > zb->image_size)
                zb->image_size = zb->pos;
        }
        while (count > 0) {
            page = static_cast<int64_t>(offset / ps);
            if (!zb->pb || zb->pb->pagenum != page) {
                zb->pb = zb_cache_alloc(zb, page);
                if (!zb->pb)
                    return -1;
                zb_page *slot = zb->pb;
                slot->page_bytes = zb->image_pagesize;
                ZB_ASSERT(slot->pagenum == page && (slot->slot_flags & ZB_SLOT_ASSIGNED));
                size_t len = zb->image_pagesize;
                zb_clear_new_slot(slot);
                bool absent = false, unreadable = false;
                if (zb_load_page(zb, page, slot->page_data.data(), &len, &absent, &unreadable) !=
                    0) {
                    if (unreadable) {
                        /* The stored page is there but its bytes cannot be
                         * read now: writing into it would store zeros over
                         * them.  Nothing is written; the slot is given up so
                         * that a later write loads the page again. */
                        slot->slot_flags = 0;
                        zb->pb = nullptr;
                        if (total > 0)
                            return total;
                        errno = EIO;
                        return -1;
                    }
                    /* A new page starts as zeros.  A failed load may have left
                     * marker copies or partly decoded bytes in the buffer; none
                     * of them may be stored as image data.  A page not stored
                     * at all left the cleared buffer as it was, unless missing
                     * pages are filled with markers. */
                    if (!absent || (zb->open_mode & ZB_FILL_MISSING_PAGES) ||
                        (slot->slot_flags & ZB_SLOT_LOADED))
                        memset(slot->page_data.data(), 0, slot->page_data.size());
                    slot->page_bytes = 0;
                } else
                    slot->page_bytes = static_cast<uint32_t>(len);
                /* The load wrote the whole buffer, or it was zeroed. */
                slot->slot_flags &= ~static_cast<uint32_t>(ZB_SLOT_ZERO);
            }
            zb_page *slot = zb->pb;
            /* A page of zeros read without its bytes gets them before some
             * are written over. */
            if (slot->slot_flags & ZB_SLOT_ZERO) {
                memset(slot->page_data.data(), 0, slot->page_data.size());
                slot->slot_flags &= ~static_cast<uint32_t>(ZB_SLOT_ZERO);
            }
            uint64_t in_page = offset - static_cast<uint64_t>(page) * ps;
            uint64_t room = ps - in_page;
            uint64_t n = std::min<uint64_t>(count, room);
            if (n == 0)
                break;
            memcpy(slot->page_data.data() + in_page, in, n);
            zb->bytes_copied += n;
            if (slot->page_bytes < in_page + n)
                slot->page_bytes = static_cast<uint32_t>(in_page + n);
            if (slot->filled_in_order == in_page)
                slot->filled_in_order = static_cast<uint32_t>(in_page + n);
            offset += n;
            zb->pos += n;
            total += static_cast<ptrdiff_t>(n);
            count -= n;
            in += n;
            slot->slot_flags |= ZB_SLOT_LOADED | ZB_SLOT_DIRTY;
            if (n == room) {
                /* A page the writes have filled in order from its start goes as
                 * a page written whole goes (to the workers, when the handle has
                 * them), and leaves the cache; any other full page is written
                 * back from it. */
                const int stored =
                    slot->filled_in_order == ps ? zb_cache_store_filled(zb, slot) : zb_cache_flush(zb);
                if (stored != 0)
                    return -1;
            }
            if (offset > zb->image_size)
                zb->image_size = offset;
        }
        return total;
    });
}

int zb_purge(zb_handle *zb)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (zb_tracing())
            zb_trace("zb_purge(%p)\n", static_cast<void *>(zb));
        int r = zb_cache_flush(zb);
        zb->pb = nullptr;
        zb_settle_pages(zb);
        zb_pipeline_error(zb); /* told here, through the handle's failure */
        if (zb_write_failure(zb) != 0)
            return -1;
        return r;
    });
}

int zb_at_end(zb_handle *zb)
{
    return zb_guard<int>(-1, [&]() -> int {
        zb_vnode_info info{};
        if (zb_vstat(zb, &info) != 0)
            return -1;
        if (info.eof_from_driver)
            return info.at_end ? 1 : 0;
        return static_cast<int64_t>(zb->pos) >= info.imagesize ? 1 : 0;
    });
}

int zb_set_strict_pages(zb_handle *zb, int on)
{
    const int before = zb->strict_pages ? 1 : 0;
    zb->strict_pages = on != 0;
    return before;
}
