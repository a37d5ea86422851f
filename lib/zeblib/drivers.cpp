/*
 * drivers.cpp -- the driver table in probing order.  The first driver whose
 * identify operation answers 1 opens the image; the raw driver comes last
 * and takes every readable file that no other driver claims.
 */
#include "zeblib/handle.h"

extern const zb_vnode vnode_zeb;
extern const zb_vnode vnode_split_raw;
extern const zb_vnode vnode_raw;

const zb_vnode *const zb_drivers[] = {
    /* ZBD and ZBM come before ZEB, EWF between ZEB and split raw. */
    &vnode_zeb,
    &vnode_split_raw,
    &vnode_raw,
    nullptr,
};
