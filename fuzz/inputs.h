/*
 * inputs.h -- what each fuzz target does with one input, as plain calls, so
 * that the regression tests feed an input through exactly the same sequence
 * as the fuzz target that found it.  Each call lays its files out in the
 * process's scratch directory, opens, reads and closes; none keeps state
 * from one input to the next but fixed files it makes once.
 */
#ifndef ZEBLIB_FUZZ_INPUTS_H
#define ZEBLIB_FUZZ_INPUTS_H

#include <cstddef>
#include <cstdint>

namespace fz {

/* The input is the ZEB file x.zeb. */
void zeb_input(const uint8_t *data, size_t size);
/* The passphrase of the encrypted target's seeds. */
constexpr const char *kFuzzPassphrase = "fuzz passphrase";
/* The input is the ZEB file e.zeb, opened with the passphrase above and a
 * private key of the process's own in ZEBLIB_DECRYPTING_PRIVATE_KEYFILE:
 * encrypted segments and the key segments ("zebkey_aes256", "zebkey_evp<i>")
 * are read, the key segments also by the unwrapping calls, and the image is
 * read again without a key. */
void encrypted_input(const uint8_t *data, size_t size);
/* The input is the ZEB file s.zeb: every segment's signature is checked
 * against the certificate the image holds ("cert-sha256") and its digest
 * compared, then the image is read. */
void signed_input(const uint8_t *data, size_t size);
/* The input is the metadata file img.zbm beside a fixed raw series img.000,
 * img.001 (written anew for every input). */
void zbm_input(const uint8_t *data, size_t size);
/* The input is the second member file_001.zeb of x.zbd, beside a good first
 * member made once through the library. */
void zbd_input(const uint8_t *data, size_t size);
/* The input decides the names, sizes and content of a split raw series:
 *   byte 0     naming: 0 "s.000, s.001, ...", 1 "s.aaa, s.aab, ...",
 *              2 "s.001, s.002, ..." (opened at .001), 3 "s.AAA, s.AAB,
 *              ..." (capitals)
 *   byte 1     number of files, 1 + byte % 6
 *   then       per file 2 bytes, little-endian: its size, modulo 16385
 *   the rest   the bytes of the files one after the other; files that the
 *              input does not fill are padded with zeros */
void split_raw_input(const uint8_t *data, size_t size);
/* The input is the EWF file x.E01. */
void ewf_input(const uint8_t *data, size_t size);
/* The input is a stored diskprint: its hash elements are read, their
 * digests decoded, the strongest algorithm chosen and the first few ranges
 * hashed over a small fixed image, as divovarazuz -x does. */
void diskprint_input(const uint8_t *data, size_t size);
/* The page codecs; the first byte selects:
 *   0  zlib page      the rest is the stored value of page0 of a small ZEB
 *   1  LZMA page      image written by hand, with the page flags of that
 *   2  zero page      codec, read through the page store
 *   3  LZMA value     the rest handed to zb_lzma_decompress directly, with
 *                     a capacity that byte 1 chooses
 *   4  LZMA round trip the rest compressed with zb_lzma_compress and
 *                     decompressed again: it must come back unchanged
 * For 0-2 byte 1 chooses the page size (512 << (byte % 8)) and byte 2 the
 * stored image size: one page, two pages (the second missing), half a page,
 * or none (the size then follows from the pages). */
void codec_input(const uint8_t *data, size_t size);

} // namespace fz

#endif
