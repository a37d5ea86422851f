/*
 * crypto.cpp -- the handle's encryption and signing state and the key
 * handling of the open sequence.  The cipher and key-wrapping operations are
 * not part of this build yet: every call that would need an installed key
 * declines, and nothing ever installs one.
 */
#include "crypto.h"

#include <openssl/crypto.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

enum : uint32_t { ZB_CRYPTO_KEY_LOADED = 1, ZB_CRYPTO_DECRYPT_ON_READ = 4 };

} // namespace

struct evp_pkey_st;
struct x509_st;

struct zb_crypto_context {
    const zb_segment_io *io = nullptr;
    uint32_t flags = 0;
    unsigned char key[32] = {}; /* the image key while installed */
    evp_pkey_st *signing_key = nullptr;
    evp_pkey_st *verification_key = nullptr;
    x509_st *signer_certificate = nullptr;
};

namespace {

bool takes_crypto(const zb_handle *zb)
{
    return zb->crypto && !(zb->v->flags & ZB_VNODE_NO_CRYPTO);
}

bool segment_exists(zb_handle *zb, const char *name)
{
    return zb->crypto->io->get_seg(zb, name, nullptr, nullptr, nullptr) == 0;
}

/* Without the key-wrapping layer an image cannot be unlocked: refuse rather
 * than open an encrypted image as if it were plain. */
int create_passphrase_key(zb_handle *, const char *)
{
    errno = ZB_ERROR_UNSUPPORTED;
    return -1;
}

int unlock_with_passphrase(zb_handle *, const char *)
{
    errno = ZB_ERROR_UNSUPPORTED;
    return -1;
}

int unlock_with_private_key(zb_handle *, const char *) { return -1; }

} // namespace

zb_crypto_context *zb_crypto_new(const zb_segment_io *io)
{
    auto *c = new (std::nothrow) zb_crypto_context{};
    if (c)
        c->io = io;
    return c;
}

void zb_crypto_free(zb_crypto_context *c)
{
    if (!c)
        return;
    OPENSSL_cleanse(c->key, sizeof c->key);
    c->flags = 0;
    delete c;
}

bool zb_crypto_key_loaded(const zb_crypto_context *c)
{
    return c && (c->flags & ZB_CRYPTO_KEY_LOADED);
}

bool zb_crypto_decrypts(const zb_crypto_context *c)
{
    return c && (c->flags & ZB_CRYPTO_DECRYPT_ON_READ);
}

void zb_crypto_set_decrypt_on_read(zb_crypto_context *c, bool on)
{
    if (!c)
        return;
    if (on)
        c->flags |= ZB_CRYPTO_DECRYPT_ON_READ;
    else
        c->flags &= ~static_cast<uint32_t>(ZB_CRYPTO_DECRYPT_ON_READ);
}

int zb_encrypt_value(zb_handle *, const char *, const void *, size_t, std::vector<unsigned char> &)
{
    errno = ZB_ERROR_UNSUPPORTED;
    return -1;
}

int zb_decrypt_value(zb_handle *, const char *, void *, size_t *)
{
    errno = ZB_ERROR_UNSUPPORTED;
    return -1;
}

int zb_sign_segment(zb_handle *zb, const char *, uint32_t, const void *, size_t)
{
    const zb_crypto_context *c = zb->crypto;
    if (!takes_crypto(zb) || !zb_crypto_key_loaded(c) || !c->signing_key)
        return 0;
    return -1;
}

int zb_sign_page(zb_handle *zb, const char *, const void *, size_t)
{
    if (!zb->crypto || !zb->crypto->signing_key)
        return 0;
    return -1;
}

void zb_gather_passphrase(zb_handle *) {}

int zb_crypto_open_step(zb_handle *zb)
{
    if (!zb->crypto)
        return 0;
    /* A passphrase for an image without a key segment is not needed when
     * reading: forget it at once. */
    if (zb->url_password && !segment_exists(zb, "zebkey_aes256") &&
        (zb->open_flags & O_ACCMODE) == O_RDONLY)
        zb_wipe_passphrase(zb);

    if (zb->v->flags & ZB_VNODE_NO_CRYPTO)
        return 0;
    zb_vnode_info info{};
    if (zb->url_password && zb_vstat(zb, &info) == 0 && info.metadata_segments) {
        int r = 0;
        if (!segment_exists(zb, "zebkey_aes256"))
            r = create_passphrase_key(zb, zb->url_password);
        if (r == 0) {
            r = unlock_with_passphrase(zb, zb->url_password);
            if (r != 0)
                zb->reporter("zb_open: invalid passphrase");
        }
        zb_wipe_passphrase(zb);
        if (r != 0)
            return -1;
    }
    if (const char *keyfile = getenv("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE"))
        unlock_with_private_key(zb, keyfile);
    return 0;
}
