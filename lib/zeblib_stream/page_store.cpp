/*
 * page_store.cpp -- pages as stored segments: page names, the page size and
 * sector size rules, and the compression settings of new pages.
 */
#include "zeblib/handle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

int64_t zb_page_number_of(const char *name)
{
    const char *rest;
    if (!strncmp(name, "page", 4))
        rest = name + 4;
    else if (!strncmp(name, "seg", 3))
        rest = name + 3;
    else
        return -1;
    /* The number in the syntax of the %i conversion, and nothing after it. */
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(rest, &end, 0);
    if (end == rest || *end != 0)
        return -1;
    const char *p = rest;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    if (*p == '+' || *p == '-')
        p++;
    if (*p < '0' || *p > '9')
        return -1;
    return static_cast<int64_t>(n);
}

uint32_t zb_page_size(zb_handle *zb) { return zb->image_pagesize; }

uint32_t zb_sector_size(zb_handle *zb) { return zb->image_sectorsize; }

void zb_set_compression(zb_handle *zb, int type, int level)
{
    zb->compression_type = type;
    zb->compression_level = level;
}

int zb_get_compression(zb_handle *zb) { return zb->compression_type; }

int zb_change_pagesize(zb_handle *zb, uint32_t size)
{
    zb_vnode_info info{};
    zb_vstat(zb, &info);
    if (!info.pagesize_changeable && zb->image_size > 0) {
        if (size == zb->image_pagesize)
            return 0;
        errno = EINVAL;
        return -1;
    }
    if (zb->image_sectorsize == 0 || size % zb->image_sectorsize != 0) {
        zb->reporter("Cannot set pagesize to %d (sectorsize=%d)\n", static_cast<int>(size),
                     static_cast<int>(zb->image_sectorsize));
        errno = EINVAL;
        return -1;
    }
    zb->image_pagesize = size;
    if (zb_update_seg(zb, "pagesize", size, "", 0) != 0 && errno != ZB_ERROR_UNSUPPORTED)
        return -1;
    return 0;
}

int zb_change_sectorsize(zb_handle *zb, uint32_t size)
{
    zb_vnode_info info{};
    zb_vstat(zb, &info);
    if (!info.pagesize_changeable && zb->image_size > 0) {
        errno = EINVAL;
        return -1;
    }
    zb->image_sectorsize = size;
    zb->badflag.assign(size, 0);
    zb->badflag_loaded = false;
    if (zb_update_seg(zb, "sectorsize", size, "", 0) != 0 && errno != ZB_ERROR_UNSUPPORTED)
        return -1;
    return 0;
}

/* Reading and writing page segments (with their codecs) come with the
 * paged containers; until then every page is absent and cannot be stored. */
int zb_get_page(zb_handle *, int64_t, void *, size_t *) { return -1; }

int zb_update_page(zb_handle *, int64_t, const void *, size_t)
{
    errno = ZB_ERROR_UNSUPPORTED;
    return -1;
}
