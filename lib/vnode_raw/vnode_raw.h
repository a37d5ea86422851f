/*
 * vnode_raw.h -- what the raw driver offers besides its record: adopting a
 * stream the caller opened (zb_open_stream) and the refusal of command
 * images.
 */
#ifndef ZEBLIB_VNODE_RAW_H
#define ZEBLIB_VNODE_RAW_H

#include "handle.h"

#include <cstdio>

extern const zb_vnode vnode_raw;

/* Makes the handle read the stream, which zb_close then closes; after a
 * failure (-1) the stream stays the caller's.  0 or -1. */
int raw_open_stream(zb_handle *zb, FILE *stream);

/* Opening an image from a command's output is not offered: reports and fails. */
int zb_popen(zb_handle *zb, const char *command);

#endif /* ZEBLIB_VNODE_RAW_H */
