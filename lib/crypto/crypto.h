/*
 * crypto.h -- the encryption and signing state of a handle and the calls
 * through which segment access and the open sequence reach it.
 *
 * Segment access (lib/zeblib/segments.cpp) enciphers values on write and
 * deciphers them on read when an image key is installed; the open sequence
 * gathers a passphrase and unlocks the image key.  Until the encryption layer
 * is built these calls decline: no key is ever installed, so the plain paths
 * are taken everywhere.
 */
#ifndef ZEBLIB_CRYPTO_H
#define ZEBLIB_CRYPTO_H

#include "zeblib/handle.h"

enum : uint32_t { ZB_CRYPTO_KEY_LOADED = 1, ZB_CRYPTO_DECRYPT_ON_READ = 4 };

struct evp_pkey_st;
struct x509_st;

struct zb_crypto_context {
    uint32_t flags = 0;
    unsigned char key[32] = {}; /* the image key while installed */
    evp_pkey_st *signing_key = nullptr;
    evp_pkey_st *verification_key = nullptr;
    x509_st *signer_certificate = nullptr;
};

zb_crypto_context *zb_crypto_new();
/* Zeroes the key material and releases the record. */
void zb_crypto_free(zb_crypto_context *c);

/* Enciphers a value for storing under name + "/aes256"; out receives the
 * stored bytes.  0 or -1. */
int zb_encrypt_value(zb_handle *zb, const char *plain_name, const void *value, size_t len,
                     std::vector<unsigned char> &out);
/* Deciphers in place: *len is the stored length on entry and the plain length
 * on return; buf may be null for a length query.  0 or -1. */
int zb_decrypt_value(zb_handle *zb, const char *plain_name, void *buf, size_t *len);
/* Signs a segment with the handle's signing key.  0 or -1. */
int zb_sign_segment(zb_handle *zb, const char *name, uint32_t arg, const void *value,
                    size_t len);
/* Signs an uncompressed page before it is stored.  0 or -1. */
int zb_sign_page(zb_handle *zb, const char *name, const void *data, size_t len);

/* Open sequence: passphrase from the environment, and key installation. */
void zb_gather_passphrase(zb_handle *zb);
int zb_create_passphrase_key(zb_handle *zb, const char *passphrase);
int zb_unlock_with_passphrase(zb_handle *zb, const char *passphrase);
int zb_unlock_with_private_key(zb_handle *zb, const char *keyfile);

#endif /* ZEBLIB_CRYPTO_H */
