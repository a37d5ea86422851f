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

/* ---- Files and descriptors that keys come from (key_files.cpp) ---- */

/* The most a passphrase file or descriptor may hold, and a PEM key or
 * certificate file. */
constexpr size_t ZB_PASSPHRASE_LIMIT = ZB_PASSPHRASE_MAX;
constexpr size_t ZB_PEM_FILE_LIMIT = 1u << 20;
/* How long a pipe or FIFO named by a path may take to deliver its content. */
constexpr int ZB_PIPE_WAIT_MS = 3000;

/* Bytes read from a key source, in one buffer allocated once, locked where
 * the system allows and wiped by its whole capacity when released. */
struct zb_material {
    unsigned char *bytes = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    zb_material() = default;
    ~zb_material();
    zb_material(const zb_material &) = delete;
    zb_material &operator=(const zb_material &) = delete;
    /* Wipes and frees what is held, then holds n bytes (size 0).  False when
     * there is no memory. */
    bool reserve(size_t n);
    void release();
};

/* Where the messages of a key source go: the reporter when given, else
 * the handle's reporter, else standard error. */
struct zb_teller {
    zb_handle *zb = nullptr;
    zb_context_reporter_fn reporter = nullptr;
    void *context = nullptr;
};

/* Reads the file a passphrase, key or certificate comes from: opened
 * without blocking, then a regular file read to its end, or a pipe or FIFO
 * read to its end within ZB_PIPE_WAIT_MS; at most limit bytes, into buf of
 * limit + 1 bytes (*size: the count).  A secret file gets
 * zb_warn_if_exposed; mode, when given, receives the file's permission
 * bits.  Messages begin with label.  0; 1 the file cannot be opened (errno
 * set, nothing reported); -1 refused or unreadable (reported, errno set,
 * buf wiped). */
int zb_read_key_file_into(const zb_teller &to, const char *label, const char *path, bool secret,
                          size_t limit, unsigned char *buf, size_t *size, unsigned *mode);
/* The same into a buffer of its own. */
int zb_read_key_file(const zb_teller &to, const char *label, const char *path, bool secret,
                     size_t limit, zb_material &out, unsigned *mode = nullptr);
/* Warns, as ssh does, when a file that holds a secret can be accessed by
 * group or others (any of the permission bits 077). */
void zb_warn_if_exposed(const zb_teller &to, const char *label, const char *path, unsigned mode);
/* Reads the descriptor whose decimal number is given to its end, at most
 * limit bytes into buf of limit + 1, waiting for its writer as long as it
 * takes unless a signal comes.  0, or -1 (reported, errno set) when the
 * number is not decimal, the descriptor is not open for reading, or the
 * content is too long. */
int zb_read_key_descriptor_into(const zb_teller &to, const char *label, const char *number,
                                size_t limit, unsigned char *buf, size_t *size);
int zb_read_key_descriptor(const zb_teller &to, const char *label, const char *number,
                           size_t limit, zb_material &out);

/* A PEM file as OpenSSL reads it, through a memory view of its bytes read
 * by zb_read_key_file.  The view is null when the file cannot be opened
 * (not reported) or is refused (reported). */
class zb_pem_source {
  public:
    bio_ptr open(zb_handle *zb, const char *label, const char *path);
    /* The file held a private key: warn when others can access it.  (Not
     * before: a file that turns out to hold none needs no such warning.) */
    void private_key_found() const;

  private:
    zb_material bytes_;
    zb_handle *zb_ = nullptr;
    const char *label_ = nullptr;
    const char *path_ = nullptr;
    unsigned mode_ = 0;
};

/* 0 when len bytes of passphrase may wrap a new image key: given, not
 * empty, no NUL byte.  Otherwise reports why through the reporter (the
 * message begins with caller) and gives -1 with EINVAL. */
int zb_check_new_passphrase(zb_handle *zb, const char *caller, const void *passphrase, size_t len);
/* zb_create_passphrase_key for a passphrase of len bytes (checked as
 * above, -1 with EINVAL when refused). */
int zb_create_passphrase_key_bytes(zb_handle *zb, const char *caller, const void *passphrase,
                                   size_t len);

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
