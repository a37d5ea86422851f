/*
 * lzma_codec.h -- LZMA coding of one page held in memory, for the page
 * store.  An LZMA page value has the header of the legacy .lzma format:
 *
 *   offset 0   1 byte   properties (pb * 5 + lp) * 9 + lc; written as 0x5D
 *   offset 1   4 bytes  dictionary size, little-endian; written as 16 MiB
 *   offset 5   8 bytes  uncompressed size, little-endian
 *   offset 13  rest     LZMA1 coded data; written without an end marker
 *
 * Each call sets up and tears down its own coder; nothing is shared between
 * calls.
 */
#ifndef ZEBLIB_LZMA_CODEC_H
#define ZEBLIB_LZMA_CODEC_H

#include <cstddef>
#include <cstdint>

/* Result codes besides 0 (success) and -1 (bad properties or header). */
constexpr int ZB_LZMA_CORRUPT = 1;                                   /* corrupt coded data */
constexpr int ZB_LZMA_E_FAIL = static_cast<int>(0x80004005u);        /* output does not fit */
constexpr int ZB_LZMA_E_OUTOFMEMORY = static_cast<int>(0x8007000Eu); /* no memory for the coder */

/* Size of the header in front of the coded data. */
constexpr size_t ZB_LZMA_HEADER_SIZE = 13;

/* Compresses srclen bytes into dest.  *destlen is the capacity on entry and
 * the number of bytes written on return.  The level is accepted for the
 * caller's convenience and ignored: the coder settings are fixed.
 * 0; -1 when the capacity cannot hold the 13-byte header; ZB_LZMA_E_FAIL when
 * the coded data does not fit; another non-zero code for a coder failure. */
int zb_lzma_compress(void *dest, size_t *destlen, const void *src, uint32_t srclen, int level);

/* Decompresses a page value.  *destlen is the capacity on entry and the
 * number of bytes produced on return (0 for a value declaring size 0).
 * 0; -1 for a value shorter than the header or with properties the decoder
 * refuses; ZB_LZMA_E_FAIL when the declared size exceeds the capacity;
 * ZB_LZMA_CORRUPT for coded data that is damaged or ends early; another
 * non-zero code for a coder failure.  An end marker right after the declared
 * size is accepted. */
int zb_lzma_decompress(void *dest, size_t *destlen, const void *src, size_t srclen);

#endif /* ZEBLIB_LZMA_CODEC_H */
