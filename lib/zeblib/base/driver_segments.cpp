/*
 * driver_segments.cpp -- the one door to a driver's segment calls.  Every
 * segment read, listing, write and deletion made above the drivers (segment
 * access, encryption and signing, the bill of materials and the page store
 * through segment access) reaches the driver record here.  Each call first
 * stores the pages handed to the worker threads and not stored yet, so that
 * the driver sees the segments in the order a one-thread writer gives them;
 * a write made while those pages are being stored (their own signatures and
 * hashes) goes straight on.
 */
#include "handle.h"

#include <cerrno>

namespace {

int unsupported()
{
    errno = ZB_ERROR_UNSUPPORTED;
    return -1;
}

} // namespace

int zb_driver_get_seg(zb_handle *zb, const char *name, uint32_t *arg, void *data, size_t *datalen)
{
    zb_settle_pages(zb);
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

bool zb_driver_has_segment_call(const zb_handle *zb, zb_segment_call call)
{
    const zb_vnode *v = zb->v;
    switch (call) {
    case ZB_SEGMENT_GET: return v->get_seg != nullptr;
    case ZB_SEGMENT_GET_NEXT: return v->get_next_seg != nullptr;
    case ZB_SEGMENT_REWIND: return v->rewind_seg != nullptr;
    case ZB_SEGMENT_UPDATE: return v->update_seg != nullptr;
    case ZB_SEGMENT_DELETE: return v->del_seg != nullptr;
    }
    return false;
}
