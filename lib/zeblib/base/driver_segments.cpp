/*
 * driver_segments.cpp -- the one door to a driver's segment calls.  Every
 * segment read, listing, write and deletion made above the drivers (segment
 * access, encryption and signing, the bill of materials and the page store
 * through segment access) reaches the driver record here.  Each call first
 * stores the pages handed to the worker threads and not stored yet, so that
 * the driver sees the segments in the order a one-thread writer gives them;
 * a write made while those pages are being stored (their own signatures and
 * hashes) goes straight on.  A read of a page segment above the pages
 * pending needs none of them, and is not held up by them.
 */
#include "handle.h"

#include <cerrno>
#include <cstring>

namespace {

int unsupported()
{
    errno = ZB_ERROR_UNSUPPORTED;
    return -1;
}

} // namespace

void zb_settle_pages_to_read(zb_handle *zb, const char *name)
{
    if (!zb->settle_pages)
        return;
    const int saved = errno;
    const int64_t page = zb_stored_page_number_of(name);
    errno = saved;
    if (page > zb->pages_pending_through)
        return;
    zb->settle_pages(zb);
}

int zb_driver_get_seg(zb_handle *zb, const char *name, uint32_t *arg, void *data, size_t *datalen)
{
    zb_settle_pages_to_read(zb, name);
    if (!zb->v->get_seg)
        return unsupported();
    return zb->v->get_seg(zb, name, arg, data, datalen);
}

int zb_driver_get_next_seg(zb_handle *zb, char *name, size_t namelen, uint32_t *arg, void *data,
                           size_t *datalen)
{
    zb_settle_pages(zb);
    if (!zb->v->get_next_seg)
        return unsupported();
    return zb->v->get_next_seg(zb, name, namelen, arg, data, datalen);
}

int zb_driver_rewind_seg(zb_handle *zb)
{
    zb_settle_pages(zb);
    if (!zb->v->rewind_seg)
        return unsupported();
    return zb->v->rewind_seg(zb);
}

int zb_driver_update_seg(zb_handle *zb, const char *name, uint32_t arg, const void *value,
                         size_t vallen)
{
    zb_settle_pages(zb);
    if (!zb->v->update_seg)
        return unsupported();
    return zb->v->update_seg(zb, name, arg, value, vallen);
}

int zb_driver_del_seg(zb_handle *zb, const char *name)
{
    zb_settle_pages(zb);
    if (!zb->v->del_seg)
        return unsupported();
    return zb->v->del_seg(zb, name);
}

int zb_driver_locate_seg(zb_handle *zb, const char *name, zb_seg_location *where)
{
    zb_settle_pages_to_read(zb, name);
    if (!zb->v->locate_seg)
        return unsupported();
    return zb->v->locate_seg(zb, name, where);
}

bool zb_driver_has_segment_call(const zb_handle *zb, zb_segment_call call)
{
    const zb_vnode *v = zb->v;
    switch (call) {
    case ZB_SEGMENT_GET: return v->get_seg != nullptr;
    case ZB_SEGMENT_GET_NEXT: return v->get_next_seg != nullptr;
    case ZB_SEGMENT_REWIND: return v->rewind_seg != nullptr;
    case ZB_SEGMENT_UPDATE: return v->update_seg != nullptr;
    case ZB_SEGMENT_DELETE: return v->del_seg != nullptr;
    case ZB_SEGMENT_LOCATE: return v->locate_seg != nullptr;
    }
    return false;
}
