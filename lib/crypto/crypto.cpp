/*
 * crypto.cpp -- the handle's encryption and signing state, the image key
 * and its installation, and the format of an encrypted segment: the value
 * of a segment N is stored under N + "/aes256" as AES-256-CBC ciphertext of
 * the value padded with 0x10 bytes to whole blocks, IV the first 15
 * characters of N, followed by (length mod 16) filler bytes, so that the
 * stored length tells the plain length.  Also the key-handling step of the
 * open sequence.  Key wrapping is in passphrase.cpp and certificates.cpp.
 */
#include "c_edge.h"
#include "crypto_internal.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

/* The IV of a segment: its plain name, at most 15 characters, zero-filled. */
void name_iv(const char *plain_name, unsigned char iv[16])
{
    memset(iv, 0, 16);
    memcpy(iv, plain_name, strnlen(plain_name, 15));
}

/* Runs n bytes (whole blocks) from in through a cipher state into out
 * (which may be in), with the IV of the name; then, with a tail, one more
 * block into it.  0 or -1. */
int run_cbc(EVP_CIPHER_CTX *c, const char *plain_name, const unsigned char *in, unsigned char *out,
            size_t n, unsigned char *tail = nullptr)
{
    if (!c || n > static_cast<size_t>(INT32_MAX)) {
        errno = EINVAL;
        return -1;
    }
    unsigned char iv[16];
    name_iv(plain_name, iv);
    int done = 0;
    if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, -1) != 1 ||
        (n > 0 && EVP_CipherUpdate(c, out, &done, in, static_cast<int>(n)) != 1) ||
        (tail && EVP_CipherUpdate(c, tail, &done, in + n, 16) != 1)) {
        errno = EIO;
        return -1;
    }
    return 0;
}

EVP_CIPHER_CTX *new_cbc(const unsigned char *key, int encrypt)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    if (!c)
        return nullptr;
    if (EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, key, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(c, 0) != 1) {
        EVP_CIPHER_CTX_free(c);
        return nullptr;
    }
    return c;
}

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
    /* Freeing a cipher state clears its key schedule. */
    EVP_CIPHER_CTX_free(c->encrypting);
    EVP_CIPHER_CTX_free(c->decrypting);
    EVP_PKEY_free(c->signing_key);
    EVP_PKEY_free(c->verification_key);
    X509_free(c->signer_certificate);
    c->flags = 0;
    delete c;
}

bool zb_crypto_key_loaded(const zb_crypto_context *c)
{
    return c && (c->flags & ZB_CRYPTO_KEY_LOADED);
}

bool zb_crypto_signs(const zb_crypto_context *c) { return c && c->signing_key; }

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

int zb_install_key(zb_handle *zb, const unsigned char *key, int bits)
{
    return zb_guard<int>(-1, [&]() -> int {
        zb_crypto_context *c = zb->crypto;
        if (!c) {
            errno = EINVAL;
            return -1;
        }
        if (c->flags & ZB_CRYPTO_KEY_LOADED) {
            if (key)
                return -9;
            /* Unloading: new writes are plain, reads keep decrypting. */
            c->flags &= ~static_cast<uint32_t>(ZB_CRYPTO_KEY_LOADED);
            return 0;
        }
        if (!key || bits != 256) {
            errno = EINVAL;
            return -1;
        }
        /* A container that keeps its data outside segments (raw, a split
         * raw series, ZBM, EWF) would store the new data plain beside an
         * encrypted rest: an image being written there is refused rather
         * than said to be encrypted. */
        if ((zb->open_flags & O_ACCMODE) != O_RDONLY && zb_stores_pages(zb) != 1) {
            errno = ZB_ERROR_UNSUPPORTED;
            return -1;
        }
        EVP_CIPHER_CTX *enc = new_cbc(key, 1);
        EVP_CIPHER_CTX *dec = enc ? new_cbc(key, 0) : nullptr;
        if (!enc || !dec) {
            EVP_CIPHER_CTX_free(enc);
            errno = ENOMEM;
            return -1;
        }
        EVP_CIPHER_CTX_free(c->encrypting);
        EVP_CIPHER_CTX_free(c->decrypting);
        c->encrypting = enc;
        c->decrypting = dec;
        c->flags |= ZB_CRYPTO_KEY_LOADED | ZB_CRYPTO_DECRYPT_ON_READ;
        return 0;
    });
}

int zb_random_image_key(unsigned char key[ZB_IMAGE_KEY_BYTES])
{
    if (RAND_bytes(key, static_cast<int>(ZB_IMAGE_KEY_BYTES)) != 1) {
        OPENSSL_cleanse(key, ZB_IMAGE_KEY_BYTES);
        return -13;
    }
    return 0;
}

int zb_encrypt_value(zb_handle *zb, const char *plain_name, const void *value, size_t len,
                     std::vector<unsigned char> &out)
{
    const size_t extra = len % 16;
    const size_t pad = (16 - extra) % 16;
    try {
        out.assign(len + pad + extra, 0);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    /* An empty value has an empty (null) buffer: nothing to copy or pad. */
    if (len > 0)
        memcpy(out.data(), value, len);
    if (pad > 0)
        memset(out.data() + len, 0x10, pad);
    /* The filler bytes after the ciphertext stay zero. */
    if (run_cbc(zb->crypto->encrypting, plain_name, out.data(), out.data(), len + pad) != 0) {
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return -1;
    }
    return 0;
}

size_t zb_deciphered_length(size_t stored)
{
    const size_t r = stored % 16;
    return r == 0 ? stored : (stored < 16 ? 0 : stored - 16);
}

struct zb_value_decipher {
    cipher_ptr state;
};

std::shared_ptr<zb_value_decipher> zb_crypto_decipher_copy(zb_handle *zb)
{
    if (!zb->crypto || !zb->crypto->decrypting)
        return nullptr;
    try {
        auto d = std::make_shared<zb_value_decipher>();
        d->state.reset(EVP_CIPHER_CTX_new());
        if (!d->state || EVP_CIPHER_CTX_copy(d->state.get(), zb->crypto->decrypting) != 1)
            return nullptr;
        return d;
    } catch (...) {
        return nullptr;
    }
}

int zb_decipher_blocks(zb_value_decipher *d, const char *plain_name, unsigned char *body,
                       size_t whole, unsigned char *tail)
{
    if (!d || whole % 16 != 0 || whole > static_cast<size_t>(INT32_MAX)) {
        errno = EINVAL;
        return -1;
    }
    EVP_CIPHER_CTX *c = d->state.get();
    unsigned char iv[16];
    name_iv(plain_name, iv);
    int done = 0;
    if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, -1) != 1 ||
        (whole > 0 && EVP_CipherUpdate(c, body, &done, body, static_cast<int>(whole)) != 1) ||
        (tail && EVP_CipherUpdate(c, tail, &done, tail, 16) != 1)) {
        errno = EIO;
        return -1;
    }
    return 0;
}

int zb_decrypt_value(zb_handle *zb, const char *plain_name, void *buf, size_t *len)
{
    const size_t stored = *len;
    const size_t r = stored % 16;
    if (!buf) {
        *len = zb_deciphered_length(stored);
        return 0;
    }
    if (r != 0 && stored < 16) {
        *len = 0;
        return 0;
    }
    auto *b = static_cast<unsigned char *>(buf);
    if (run_cbc(zb->crypto->decrypting, plain_name, b, b, stored - r) != 0)
        return -1;
    *len = stored - r - (16 - r) % 16;
    return 0;
}

int zb_decrypt_value_into(zb_handle *zb, const char *plain_name, const void *stored,
                          size_t stored_len, void *out, size_t *len)
{
    size_t plain = stored_len;
    zb_decrypt_value(zb, plain_name, nullptr, &plain);
    if (plain == 0) {
        *len = 0;
        return 0;
    }
    /* The whole blocks of plain bytes go straight to out; the last block,
     * when it ends in padding, through a block of its own. */
    const size_t whole = plain / 16 * 16;
    unsigned char last[16];
    const bool partial = whole < plain;
    int r = run_cbc(zb->crypto->decrypting, plain_name, static_cast<const unsigned char *>(stored),
                    static_cast<unsigned char *>(out), whole, partial ? last : nullptr);
    if (r == 0 && partial)
        memcpy(static_cast<unsigned char *>(out) + whole, last, plain - whole);
    OPENSSL_cleanse(last, sizeof last);
    if (r == 0)
        *len = plain;
    return r;
}

namespace {

/* The length of the passphrase the handle holds. */
size_t held_passphrase_length(const zb_handle *zb)
{
    return zb->url_password_size ? zb->url_password_size - 1 : strlen(zb->url_password);
}

} // namespace

int zb_crypto_open_step(zb_handle *zb)
{
    if (!zb->crypto)
        return 0;
    const bool read_only = (zb->open_flags & O_ACCMODE) == O_RDONLY;
    /* A passphrase for an image without a key segment is not needed when
     * reading: forget it at once. */
    if (zb->url_password && !crypto_segment_exists(zb, "zebkey_aes256") && read_only)
        zb_wipe_passphrase(zb);

    zb_vnode_info info{};
    if (zb->v->flags & ZB_VNODE_NO_CRYPTO) {
        /* A compound image handed the passphrase to the inner handles it
         * opened; only new members of a writable image still need it. */
        if (read_only) {
            zb_wipe_passphrase(zb);
            return 0;
        }
        /* A new compound image with segments gives every member it makes a
         * key under the passphrase: one that cannot wrap a key refuses the
         * image now, before anything is written into it. */
        if (zb->url_password && !zb->file_exists && zb_vstat(zb, &info) == 0 &&
            info.metadata_segments) {
            const size_t len = held_passphrase_length(zb);
            if (zb_check_new_passphrase(zb, "zb_open", zb->url_password, len) != 0) {
                zb_wipe_passphrase(zb);
                return -1;
            }
        }
        return 0;
    }
    if (zb->url_password && zb_vstat(zb, &info) == 0 && info.metadata_segments) {
        const size_t len = held_passphrase_length(zb);
        int r = 0;
        if (!crypto_segment_exists(zb, "zebkey_aes256"))
            r = zb_create_passphrase_key_bytes(zb, "zb_open", zb->url_password, len);
        int saved = errno;
        if (r == 0) {
            /* Unlocking reads the passphrase up to its first NUL, as every
             * version did; an image wrapped so is protected by those bytes
             * alone, which the examiner should know. */
            const size_t used = strlen(zb->url_password);
            if (used < len)
                zb_report(zb,
                          "zb_open: the passphrase holds a NUL byte; only the %zu bytes before "
                          "it unlock the image\n",
                          used);
            r = zb_unlock_with_passphrase(zb, zb->url_password);
            saved = r == -13 ? EACCES : errno;
            if (r != 0)
                zb_report(zb, "zb_open: invalid passphrase");
            else if (used == 0)
                zb_report(zb, "zb_open: warning: the image key is wrapped under the empty "
                              "passphrase: anyone can unlock it\n");
        }
        zb_wipe_passphrase(zb);
        if (r != 0) {
            errno = saved;
            return -1;
        }
    }
    const char *keyfile = zb->private_key_file;
    if (!keyfile && zb_secrets_from_environment(zb))
        keyfile = getenv("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE");
    /* Only an image sealed for certificates has use for the key file. */
    if (keyfile && crypto_segment_exists(zb, "zebkey_evp0"))
        zb_unlock_with_private_key(zb, keyfile);
    return 0;
}
