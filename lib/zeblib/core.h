/*
 * core.h -- internals of the open and close sequence (lib/zeblib), the top
 * layer of the library: the driver table and the steps of opening and
 * closing that its tests reach.
 */
#ifndef ZEBLIB_CORE_H
#define ZEBLIB_CORE_H

#include "handle.h"

/* The driver table in probing order, ended by a null entry. */
extern const zb_vnode *const zb_drivers[];

void zb_library_init();
void zb_free_handle(zb_handle *zb);
/* Reads the page size, image size, sector size and bad-sector marker of a
 * newly opened image.  0, or -1 with EINVAL (after a report) when a stored
 * page or sector size is beyond the largest the library accepts. */
int zb_load_sizes(zb_handle *zb);

#endif /* ZEBLIB_CORE_H */
