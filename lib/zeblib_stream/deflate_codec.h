/*
 * deflate_codec.h -- whole pages as zlib streams (RFC 1950) through
 * libdeflate.  The streams are ordinary zlib streams: zlib's inflate reads
 * them, and pages zlib wrote are read here.  Each thread keeps its own
 * compressors and decompressor, so the calls may run on any thread.
 */
#ifndef ZEBLIB_DEFLATE_CODEC_H
#define ZEBLIB_DEFLATE_CODEC_H

#include <cstddef>

/* Compresses len bytes into out (capacity *out_len) at a zlib level: 0 to 9
 * as zlib's, -1 for zlib's default (6), 10 to 12 for libdeflate's slower
 * levels beyond 9.  True with the stream's length in *out_len; false when it
 * does not fit, or for a level outside -1 to 12 (which zlib refuses too). */
bool zb_deflate_page(const void *data, size_t len, int level, unsigned char *out, size_t *out_len);

/* Decompresses a zlib stream into out (capacity cap), ignoring bytes after
 * its end.  Returns zlib's code for the outcome: Z_OK with the length in
 * *out_len, Z_DATA_ERROR for damaged or truncated data or a wrong check
 * value, Z_BUF_ERROR when the data does not fit, Z_MEM_ERROR when no
 * decompressor could be had. */
int zb_inflate_page(const unsigned char *stored, size_t stored_len, unsigned char *out, size_t cap,
                    size_t *out_len);

#endif /* ZEBLIB_DEFLATE_CODEC_H */
