/*
 * crypto.h -- the encryption and signing layer as the rest of the library
 * sees it: an opaque context per handle and a few calls.
 *
 * Segment access asks whether a key is installed and whether reads are
 * deciphered, enciphers a value before it is stored and deciphers one after
 * it is read, and offers every written segment for signing; the page store
 * offers every page for signing before it compresses it; the open sequence
 * gathers a passphrase before the driver opens and runs one key-handling
 * step after.  The context's fields are known only inside lib/crypto.
 *
 * The layer sits below segment access.  Where it must itself read or write
 * segments of the image (its key segments, the certificate, the segments it
 * signs or verifies), it goes through the table of segment-access calls that
 * its creator hands to zb_crypto_new; signature segments go through the
 * base layer's door to the driver's segment calls (zb_driver_update_seg).
 *
 * The public calls of the layer (installing keys, wrapping them under a
 * passphrase or for certificates, signing and verifying) are declared in
 * zeblib.h.
 */
#ifndef ZEBLIB_CRYPTO_H
#define ZEBLIB_CRYPTO_H

#include "handle.h"

#include <vector>

/* The segment-access calls the layer uses on the handle it serves. */
struct zb_segment_io {
    int (*get_seg)(zb_handle *zb, const char *name, uint32_t *arg, void *data, size_t *datalen);
    int (*update_segf)(zb_handle *zb, const char *name, uint32_t arg, const void *value,
                       size_t vallen, int flags);
    int (*del_seg)(zb_handle *zb, const char *name);
    int (*rewind_seg)(zb_handle *zb);
    int (*get_next_seg)(zb_handle *zb, char *name, size_t namelen, uint32_t *arg, void *data,
                        size_t *datalen);
    /* A page as the page store decodes it, for checking page signatures.
     * Segment access sits below the page store and leaves it null; the open
     * sequence fills it in. */
    int (*get_page)(zb_handle *zb, int64_t pagenum, void *buf, size_t *len);
};

/* A new context with no key; null when there is no memory. */
zb_crypto_context *zb_crypto_new(const zb_segment_io *io);
/* Zeroes the key material and releases the context (null is ignored). */
void zb_crypto_free(zb_crypto_context *c);

/* An image key is installed. */
bool zb_crypto_key_loaded(const zb_crypto_context *c);
/* A signing identity is loaded: the image being written is to be signed. */
bool zb_crypto_signs(const zb_crypto_context *c);
/* Values found under their encrypted names are deciphered on reading. */
bool zb_crypto_decrypts(const zb_crypto_context *c);
void zb_crypto_set_decrypt_on_read(zb_crypto_context *c, bool on);

/* Enciphers a value for storing under name + "/aes256"; out receives the
 * stored bytes.  0 or -1. */
int zb_encrypt_value(zb_handle *zb, const char *plain_name, const void *value, size_t len,
                     std::vector<unsigned char> &out);
/* Deciphers in place: *len is the stored length on entry and the plain length
 * on return; buf may be null for a length query.  0 or -1. */
int zb_decrypt_value(zb_handle *zb, const char *plain_name, void *buf, size_t *len);
/* Deciphers stored_len stored bytes into out, which must hold the plain
 * length (*len on return), up to 15 bytes fewer than the stored bytes need
 * in place.  0 or -1. */
int zb_decrypt_value_into(zb_handle *zb, const char *plain_name, const void *stored,
                          size_t stored_len, void *out, size_t *len);

/* Signs a written segment over its plain value when an image key and a
 * signing key are loaded; otherwise does nothing.  0, or -1 when the
 * signature could not be made or stored, which is reported through the
 * handle's reporter. */
int zb_sign_written_segment(zb_handle *zb, const char *name, uint32_t arg, const void *value,
                            size_t len);
/* Signs an uncompressed page before it is stored, when a signing key is
 * loaded; otherwise does nothing.  0, or -1 (reported) as above. */
int zb_sign_page(zb_handle *zb, const char *name, const void *data, size_t len);
/* The same in two steps, for pages coded on worker threads: the signing
 * key with a reference of the caller's (EVP_PKEY_free), or null when none
 * is loaded; a page's signature with it, which reads nothing of the handle
 * and may run on any thread; and storing that signature as the page's, or
 * reporting the page unsigned when it could not be made (made false). */
struct evp_pkey_st *zb_page_signing_key(zb_handle *zb);
bool zb_make_page_signature(struct evp_pkey_st *key, const char *name, const void *data, size_t len,
                            std::vector<unsigned char> &sig);
int zb_store_page_signature(zb_handle *zb, const char *name, bool made,
                            const std::vector<unsigned char> &sig);

/* Open sequence: before the driver opens, a passphrase from the environment
 * when the image name gave none: ZEBLIB_PASSPHRASE, else the file named by
 * ZEBLIB_PASSPHRASE_FILE (none when it does not exist), else the
 * descriptor ZEBLIB_PASSPHRASE_FD numbers.  0 (with or without one); -1
 * when a source that is set cannot be read as one (reported, errno set):
 * the open must then fail. */
int zb_gather_passphrase(zb_handle *zb);
/* Open sequence: after the driver opened, the key-handling step (forget a
 * passphrase that is not needed, make or unlock the image key, unseal it
 * with a private key).  0, or -1 when the image must not be opened; the
 * caller then closes the driver and frees the handle. */
int zb_crypto_open_step(zb_handle *zb);

#endif /* ZEBLIB_CRYPTO_H */
