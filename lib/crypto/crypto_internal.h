/*
 * crypto_internal.h -- the encryption and signing state of a handle, known
 * only inside lib/crypto, and what the files of this layer share.
 */
#ifndef ZEBLIB_CRYPTO_INTERNAL_H
#define ZEBLIB_CRYPTO_INTERNAL_H

#include "crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

enum : uint32_t { ZB_CRYPTO_KEY_LOADED = 1, ZB_CRYPTO_DECRYPT_ON_READ = 4 };

constexpr size_t ZB_IMAGE_KEY_BYTES = 32;

struct zb_crypto_context {
    const zb_segment_io *io = nullptr;
    uint32_t flags = 0;
    /* The image key's cipher states, kept after the key is unloaded so that
     * reads still decrypt; each use sets only its IV.  Null until a key was
     * installed. */
    EVP_CIPHER_CTX *encrypting = nullptr;
    EVP_CIPHER_CTX *decrypting = nullptr;
    EVP_PKEY *signing_key = nullptr;
    EVP_PKEY *verification_key = nullptr;
    X509 *signer_certificate = nullptr;
};

/* A segment of the handle through segment access (the table the context was
 * made with). */
inline int crypto_get_seg(zb_handle *zb, const char *name, uint32_t *arg, void *data,
                          size_t *datalen)
{
    return zb->crypto->io->get_seg(zb, name, arg, data, datalen);
}
inline int crypto_update_segf(zb_handle *zb, const char *name, uint32_t arg, const void *value,
                              size_t vallen, int flags)
{
    return zb->crypto->io->update_segf(zb, name, arg, value, vallen, flags);
}
inline bool crypto_segment_exists(zb_handle *zb, const char *name)
{
    return crypto_get_seg(zb, name, nullptr, nullptr, nullptr) == 0;
}

/* OpenSSL objects owned by a scope. */
struct zb_bio_closer {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct zb_pkey_closer {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct zb_x509_closer {
    void operator()(X509 *x) const { X509_free(x); }
};
struct zb_cipher_closer {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct zb_md_closer {
    void operator()(EVP_MD_CTX *m) const { EVP_MD_CTX_free(m); }
};
using bio_ptr = std::unique_ptr<BIO, zb_bio_closer>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, zb_pkey_closer>;
using x509_ptr = std::unique_ptr<X509, zb_x509_closer>;
using cipher_ptr = std::unique_ptr<EVP_CIPHER_CTX, zb_cipher_closer>;
using md_ptr = std::unique_ptr<EVP_MD_CTX, zb_md_closer>;

/* 32 random bytes for a new image key.  0, or -13 when none can be had. */
int zb_random_image_key(unsigned char key[ZB_IMAGE_KEY_BYTES]);

/* Big-endian 32-bit fields of the key segments. */
inline uint32_t crypto_be32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void crypto_put_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

#endif /* ZEBLIB_CRYPTO_INTERNAL_H */
