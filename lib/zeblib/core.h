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
void zb_load_sizes(zb_handle *zb);

#endif /* ZEBLIB_CORE_H */
