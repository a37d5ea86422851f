/*
 * segments.h -- segment access (lib/zeblib/segments) as the layers above it
 * see it, besides the public calls of zeblib.h: the table of segment-access
 * calls that the open sequence hands to the encryption layer, so that key
 * handling reads and writes its segments through the one door.
 */
#ifndef ZEBLIB_SEGMENTS_H
#define ZEBLIB_SEGMENTS_H

#include "crypto.h"
#include "handle.h"

extern const zb_segment_io zb_segment_access;

#endif /* ZEBLIB_SEGMENTS_H */
