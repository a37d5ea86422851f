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

/* Where the value of segment `name` is stored, as zb_get_seg would read it:
 * under its enciphered name, with the state that deciphers it, when reads
 * are deciphered and it is there; else under its plain name.  0; -1 when
 * there is no such segment or its frame is damaged (the driver's code for
 * that); -1 with ZB_ERROR_UNSUPPORTED when the driver cannot tell, or no
 * deciphering state could be made: the value is then read with
 * zb_get_seg. */
int zb_locate_seg(zb_handle *zb, const char *name, zb_seg_location *where);
/* The length of the value at a location (deciphered when enciphered). */
size_t zb_located_length(const zb_seg_location &where);
/* Reads the value at a location into buf (cap bytes) with pread, and
 * deciphers it when it is stored enciphered.  Reads nothing of any handle:
 * any thread may call it while the handle that gave the location stays
 * open, one thread per location.  0 with the length in *len; -2 (E2BIG)
 * when it does not fit; -1 when it cannot be read whole. */
int zb_read_located(const zb_seg_location &where, void *buf, size_t cap, size_t *len);

#endif /* ZEBLIB_SEGMENTS_H */
