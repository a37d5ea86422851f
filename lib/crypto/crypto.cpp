/*
 * crypto.cpp -- the handle's encryption and signing state.  The cipher and
 * key-wrapping operations are not part of this build yet: every call that
 * would need an installed key declines, and nothing ever installs one.
 */
#include "crypto/crypto.h"

#include <openssl/crypto.h>

#include <cerrno>

zb_crypto_context *zb_crypto_new() { return new (std::nothrow) zb_crypto_context{}; }

void zb_crypto_free(zb_crypto_context *c)
{
    if (!c)
        return;
    OPENSSL_cleanse(c->key, sizeof c->key);
    c->flags = 0;
    delete c;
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

int zb_sign_segment(zb_handle *, const char *, uint32_t, const void *, size_t) { return -1; }

int zb_sign_page(zb_handle *, const char *, const void *, size_t) { return -1; }

void zb_gather_passphrase(zb_handle *) {}

/* Without the key-wrapping layer an image cannot be unlocked: refuse rather
 * than open an encrypted image as if it were plain. */
int zb_create_passphrase_key(zb_handle *, const char *)
{
    errno = ZB_ERROR_UNSUPPORTED;
    return -1;
}

int zb_unlock_with_passphrase(zb_handle *, const char *)
{
    errno = ZB_ERROR_UNSUPPORTED;
    return -1;
}

int zb_unlock_with_private_key(zb_handle *, const char *) { return -1; }
