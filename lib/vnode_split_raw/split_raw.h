/*
 * split_raw.h -- what the split raw driver offers to the rest of the library:
 * its driver record (opened as the data part of ZBM images) and the name
 * increment of a series.
 */
#ifndef ZEBLIB_SPLIT_RAW_H
#define ZEBLIB_SPLIT_RAW_H

#include "handle.h"

extern const zb_vnode vnode_split_raw;

/* Advances the last three characters of a series file name in place
 * (image.000 -> image.001, image.aaz -> image.aba).  Returns -1 when the
 * series cannot go on past this name. */
int split_raw_next_name(char *name);

#endif /* ZEBLIB_SPLIT_RAW_H */
