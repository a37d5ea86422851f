/*
 * passphrase.cpp -- the image key wrapped under a passphrase, and where a
 * passphrase comes from when an image is opened.
 *
 * "zebkey_aes256" (arg 0) holds 52 bytes: version 1 (big-endian 32-bit),
 * the 32-byte image key as two AES-256-ECB blocks, and one ECB block of the
 * check constant, all under the key-encrypting key SHA-256(passphrase).  A
 * check block that does not decrypt to the constant means a wrong
 * passphrase.
 *
 * A new key is wrapped only under a passphrase that is not empty and holds
 * no NUL byte: a passphrase taken as a C string ends at its first NUL, so
 * one that held a NUL would protect the image with the bytes before it
 * only (none at all when it came first).  Unlocking takes a passphrase as
 * it always did, up to its first NUL, so that images wrapped so by earlier
 * versions still open; the open step says so when it happens.
 */
#include "c_edge.h"
#include "crypto_internal.h"

#include <openssl/crypto.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kRecordBytes = 52;
constexpr size_t kReadBuffer = 1024;
/* The check constant: "ZEBKEY-CHECK-V1" and a zero byte. */
const unsigned char kCheck[16] = {'Z', 'E', 'B', 'K', 'E', 'Y', '-', 'C',
                                  'H', 'E', 'C', 'K', '-', 'V', '1', 0};

/* The key-encrypting key of a passphrase. */
void passphrase_kek(const char *passphrase, unsigned char kek[32])
{
    zb_sha256(passphrase, strlen(passphrase), kek);
}

/* Runs the three 16-byte blocks at bytes 4 to 51 of a record through
 * AES-256-ECB under the KEK.  0 or -1. */
int ecb_blocks(const unsigned char kek[32], unsigned char *record, int encrypt)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int out = 0;
    bool ok = c && EVP_CipherInit_ex(c, EVP_aes_256_ecb(), nullptr, kek, nullptr, encrypt) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
              EVP_CipherUpdate(c, record + 4, &out, record + 4, 48) == 1 && out == 48;
    EVP_CIPHER_CTX_free(c);
    return ok ? 0 : -1;
}

} // namespace

int zb_gather_passphrase(zb_handle *zb)
{
    if (zb->url_password)
        return 0;
    if (const char *p = getenv("ZEBLIB_PASSPHRASE"))
        return zb_hold_passphrase(zb, p, strlen(p));
    zb_material text;
    bool got = false;
    if (const char *path = getenv("ZEBLIB_PASSPHRASE_FILE")) {
        const int r = zb_read_key_file(zb_teller{zb}, "zb_open: ZEBLIB_PASSPHRASE_FILE", path, true,
                                       ZB_PASSPHRASE_LIMIT, text);
        if (r < 0)
            return -1;
        if (r == 1 && errno != ENOENT) {
            /* A file that is there and cannot be read is a mistake to tell,
             * not a source to pass over; a missing one gives none. */
            const int saved = errno;
            zb_report(zb, "zb_open: ZEBLIB_PASSPHRASE_FILE: %s: %s\n", path, strerror(saved));
            errno = saved;
            return -1;
        }
        got = r == 0;
    }
    if (!got)
        if (const char *fd = getenv("ZEBLIB_PASSPHRASE_FD")) {
            if (zb_read_key_descriptor(zb_teller{zb}, "zb_open: ZEBLIB_PASSPHRASE_FD", fd,
                                       ZB_PASSPHRASE_LIMIT, text) != 0)
                return -1;
            got = true;
        }
    return got ? zb_hold_passphrase(zb, text.bytes, text.size) : 0;
}

int zb_check_new_passphrase(zb_handle *zb, const char *caller, const void *passphrase, size_t len)
{
    const char *why = nullptr;
    if (!passphrase)
        why = "no passphrase was given";
    else if (len == 0)
        why = "the passphrase is empty";
    else if (memchr(passphrase, 0, len))
        why = "the passphrase holds a NUL byte (a passphrase that unlocks an image ends at its "
              "first NUL)";
    if (!why)
        return 0;
    zb_report(zb, "%s: refusing to wrap an image key: %s\n", caller, why);
    errno = EINVAL;
    return -1;
}

namespace {

/* Wraps the key under len bytes of passphrase, which were checked. */
int store_key(zb_handle *zb, const void *passphrase, size_t len, const unsigned char key[32])
{
    unsigned char kek[32];
    unsigned char record[kRecordBytes];
    zb_sha256(passphrase, len, kek);
    crypto_put_be32(record, 1);
    memcpy(record + 4, key, ZB_IMAGE_KEY_BYTES);
    memcpy(record + 36, kCheck, sizeof kCheck);
    int r = ecb_blocks(kek, record, 1);
    if (r == 0 && crypto_update_segf(zb, "zebkey_aes256", 0, record, sizeof record, 0) != 0)
        r = -1;
    OPENSSL_cleanse(kek, sizeof kek);
    OPENSSL_cleanse(record, sizeof record);
    return r;
}

} // namespace

int zb_store_key_under_passphrase(zb_handle *zb, const char *passphrase,
                                  const unsigned char key[32])
{
    return zb_guard<int>(-1, [&]() -> int {
        if (zb_crypto_key_loaded(zb->crypto))
            return -9;
        if (zb_check_new_passphrase(zb, "zb_store_key_under_passphrase", passphrase,
                                    passphrase ? strlen(passphrase) : 0) != 0)
            return -1;
        return store_key(zb, passphrase, strlen(passphrase), key);
    });
}

int zb_load_key_under_passphrase(zb_handle *zb, const char *passphrase, unsigned char key[32])
{
    return zb_guard<int>(-1, [&]() -> int {
        if (zb_crypto_key_loaded(zb->crypto))
            return -9;
        if (!passphrase) {
            errno = EINVAL;
            return -11;
        }
        unsigned char record[kReadBuffer];
        size_t len = sizeof record;
        /* Absent, longer than the buffer, or too short to hold a key and check
         * block: unreadable, and an open refused for it says which. */
        const int got = crypto_get_seg(zb, "zebkey_aes256", nullptr, record, &len);
        if (got != 0 || len < kRecordBytes) {
            OPENSSL_cleanse(record, sizeof record);
            errno = got == -1 ? ENOENT : EINVAL;
            return -11;
        }
        if (crypto_be32(record) != 1) {
            OPENSSL_cleanse(record, sizeof record);
            errno = EINVAL;
            return -12;
        }
        unsigned char kek[32];
        passphrase_kek(passphrase, kek);
        int r = ecb_blocks(kek, record, 0);
        OPENSSL_cleanse(kek, sizeof kek);
        if (r == 0 && CRYPTO_memcmp(record + 36, kCheck, sizeof kCheck) != 0)
            r = -13;
        if (r == 0)
            memcpy(key, record + 4, ZB_IMAGE_KEY_BYTES);
        OPENSSL_cleanse(record, sizeof record);
        return r == -1 ? -13 : r;
    });
}

int zb_create_passphrase_key_bytes(zb_handle *zb, const char *caller, const void *passphrase,
                                   size_t len)
{
    if (zb_crypto_key_loaded(zb->crypto))
        return -9;
    if (crypto_segment_exists(zb, "zebkey_aes256") || crypto_segment_exists(zb, "zebkey_evp0"))
        return -10;
    if (zb_check_new_passphrase(zb, caller, passphrase, len) != 0)
        return -1;
    unsigned char key[ZB_IMAGE_KEY_BYTES];
    if (zb_random_image_key(key) != 0)
        return -13;
    int r = store_key(zb, passphrase, len, key);
    OPENSSL_cleanse(key, sizeof key);
    return r;
}

int zb_create_passphrase_key(zb_handle *zb, const char *passphrase)
{
    return zb_guard<int>(-1, [&]() -> int {
        return zb_create_passphrase_key_bytes(zb, "zb_create_passphrase_key", passphrase,
                                              passphrase ? strlen(passphrase) : 0);
    });
}

int zb_unlock_with_passphrase(zb_handle *zb, const char *passphrase)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (!zb->crypto) {
            errno = EINVAL;
            return -1;
        }
        if (!passphrase && !(zb->open_flags & O_RDWR)) {
            zb->crypto->flags &= ~static_cast<uint32_t>(ZB_CRYPTO_KEY_LOADED);
            return 0;
        }
        if (zb_crypto_key_loaded(zb->crypto))
            return -9;
        if (!passphrase) {
            errno = EINVAL;
            return -11;
        }
        unsigned char key[ZB_IMAGE_KEY_BYTES];
        int r = zb_load_key_under_passphrase(zb, passphrase, key);
        if (r == 0)
            r = zb_install_key(zb, key, 256);
        OPENSSL_cleanse(key, sizeof key);
        return r;
    });
}

int zb_rewrap_passphrase_key(zb_handle *zb, const char *old_passphrase, const char *new_passphrase)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (zb_crypto_key_loaded(zb->crypto))
            return -9;
        /* The new passphrase is checked before anything is read. */
        if (zb_check_new_passphrase(zb, "zb_rewrap_passphrase_key", new_passphrase,
                                    new_passphrase ? strlen(new_passphrase) : 0) != 0)
            return -1;
        if (!old_passphrase) {
            errno = EINVAL;
            return -11;
        }
        unsigned char key[ZB_IMAGE_KEY_BYTES];
        int r = zb_load_key_under_passphrase(zb, old_passphrase, key);
        if (r == 0)
            r = store_key(zb, new_passphrase, strlen(new_passphrase), key);
        OPENSSL_cleanse(key, sizeof key);
        return r;
    });
}
