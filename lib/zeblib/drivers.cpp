/*
 * drivers.cpp -- the driver table in probing order.  The first driver whose
 * identify operation answers 1 opens the image; the raw driver comes last
 * and takes every readable file that no other driver claims.
 */
#include "core.h"

extern const zb_vnode vnode_zbd;
extern const zb_vnode vnode_zbm;
extern const zb_vnode vnode_zeb;
extern const zb_vnode vnode_ewf;
extern const zb_vnode vnode_split_raw;
extern const zb_vnode vnode_raw;

const zb_vnode *const zb_drivers[] = {
    &vnode_zbd, &vnode_zbm, &vnode_zeb, &vnode_ewf, &vnode_split_raw, &vnode_raw, nullptr,
};
