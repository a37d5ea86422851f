/*
 * passphrase.cpp -- the image key wrapped under a passphrase, and where a
 * passphrase comes from when an image is opened.
 *
 * "zebkey_aes256" (arg 0) holds 52 bytes: version 1 (big-endian 32-bit),
 * the 32-byte image key as two AES-256-ECB blocks, and one ECB block of the
 * check constant, all under the key-encrypting key SHA-256(passphrase).  A
 * check block that does not decrypt to the constant means a wrong
 * passphrase.
 */
#include "crypto_internal.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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

/* The whole content of the file named by ZEBLIB_PASSPHRASE_FILE: exactly as
 * many bytes as its size, or nothing after a short read. */
char *passphrase_from_file(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd <= 0) {
        if (fd == 0)
            close(fd);
        return nullptr;
    }
    char *text = nullptr;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size >= 0) {
        const auto size = static_cast<size_t>(st.st_size);
        text = static_cast<char *>(malloc(size + 1));
        if (text) {
            ssize_t got = read(fd, text, size);
            if (got < 0 || static_cast<size_t>(got) != size) {
                OPENSSL_cleanse(text, size + 1);
                free(text);
                text = nullptr;
            } else {
                text[size] = 0;
            }
        }
    }
    close(fd);
    return text;
}

/* Everything the descriptor named by ZEBLIB_PASSPHRASE_FD gives until its
 * end (nothing read: the empty passphrase). */
char *passphrase_from_fd(int fd)
{
    std::string all;
    char chunk[kReadBuffer];
    char *text = nullptr;
    try {
        for (;;) {
            ssize_t got = read(fd, chunk, sizeof chunk);
            if (got <= 0)
                break;
            all.append(chunk, static_cast<size_t>(got));
        }
        text = zb_dup_text(all.data(), all.size());
    } catch (...) {
        text = nullptr;
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    if (!all.empty())
        OPENSSL_cleanse(all.data(), all.size());
    return text;
}

} // namespace

void zb_gather_passphrase(zb_handle *zb)
{
    if (zb->url_password)
        return;
    if (const char *p = getenv("ZEBLIB_PASSPHRASE")) {
        zb_hold_passphrase(zb, p, strlen(p));
        return;
    }
    char *text = nullptr;
    if (const char *path = getenv("ZEBLIB_PASSPHRASE_FILE"))
        text = passphrase_from_file(path);
    if (!text)
        if (const char *fd = getenv("ZEBLIB_PASSPHRASE_FD"))
            text = passphrase_from_fd(atoi(fd));
    if (text) {
        const size_t len = strlen(text);
        zb_hold_passphrase(zb, text, len);
        OPENSSL_cleanse(text, len);
        free(text);
    }
}

int zb_store_key_under_passphrase(zb_handle *zb, const char *passphrase,
                                  const unsigned char key[32])
{
    if (zb_crypto_key_loaded(zb->crypto))
        return -9;
    unsigned char kek[32];
    unsigned char record[kRecordBytes];
    passphrase_kek(passphrase, kek);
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

int zb_load_key_under_passphrase(zb_handle *zb, const char *passphrase, unsigned char key[32])
{
    if (zb_crypto_key_loaded(zb->crypto))
        return -9;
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
}

int zb_create_passphrase_key(zb_handle *zb, const char *passphrase)
{
    if (zb_crypto_key_loaded(zb->crypto))
        return -9;
    if (crypto_segment_exists(zb, "zebkey_aes256") || crypto_segment_exists(zb, "zebkey_evp0"))
        return -10;
    unsigned char key[ZB_IMAGE_KEY_BYTES];
    if (zb_random_image_key(key) != 0)
        return -13;
    int r = zb_store_key_under_passphrase(zb, passphrase, key);
    OPENSSL_cleanse(key, sizeof key);
    return r;
}

int zb_unlock_with_passphrase(zb_handle *zb, const char *passphrase)
{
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
}

int zb_rewrap_passphrase_key(zb_handle *zb, const char *old_passphrase, const char *new_passphrase)
{
    if (zb_crypto_key_loaded(zb->crypto))
        return -9;
    unsigned char key[ZB_IMAGE_KEY_BYTES];
    int r = zb_load_key_under_passphrase(zb, old_passphrase, key);
    if (r == 0)
        r = zb_store_key_under_passphrase(zb, new_passphrase, key);
    OPENSSL_cleanse(key, sizeof key);
    return r;
}
