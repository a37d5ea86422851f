/*
 * hand_cipher.h -- the stored forms of encrypted ZEB images worked out here
 * with OpenSSL's ciphers called directly, from the format table alone:
 *
 * - an encrypted segment N of n bytes is stored as "N/aes256": AES-256-CBC
 *   without padding of the value followed by (16 - n mod 16) mod 16 bytes
 *   0x10, IV the first 15 characters of N zero-filled to 16 bytes, then
 *   (n mod 16) filler bytes;
 * - "zebkey_aes256" is version 1 (32-bit big-endian), then the image key as
 *   two AES-256-ECB blocks and the check constant as one, under SHA-256 of
 *   the passphrase.
 */
#ifndef ZEBLIB_TEST_HAND_CIPHER_H
#define ZEBLIB_TEST_HAND_CIPHER_H

#include "support/support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace zt {

/* "ZEBKEY-CHECK-V1" and one zero byte. */
inline const bytes kCheckConstant = [] {
    bytes b = text("ZEBKEY-CHECK-V1");
    b.push_back(0);
    return b;
}();

/* Whole blocks through AES-256 in the given mode, without padding. */
inline bytes aes256(const EVP_CIPHER *mode, const bytes &key, const bytes &iv, const bytes &in,
                    bool encrypt)
{
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(in.size() % 16, 0u);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> c(EVP_CIPHER_CTX_new(),
                                                                  EVP_CIPHER_CTX_free);
    bytes out(in.size() + 16);
    int n = 0, m = 0;
    if (EVP_CipherInit_ex(c.get(), mode, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 ||
        EVP_CipherUpdate(c.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(c.get(), out.data() + n, &m) != 1) {
        ADD_FAILURE() << "the cipher failed";
        return {};
    }
    out.resize(static_cast<size_t>(n + m));
    return out;
}

/* The IV of a segment: its plain name, at most 15 characters, zero-filled. */
inline bytes name_iv(const std::string &plain_name)
{
    bytes iv(16, 0);
    std::copy_n(plain_name.begin(), std::min<size_t>(plain_name.size(), 15), iv.begin());
    return iv;
}

/* The stored form of a value, with filler bytes of the given value. */
inline bytes encrypted_form(const bytes &key, const std::string &plain_name, const bytes &value,
                            unsigned char filler = 0xEE)
{
    const size_t extra = value.size() % 16, pad = (16 - extra) % 16;
    bytes padded = value;
    padded.insert(padded.end(), pad, 0x10);
    bytes out = aes256(EVP_aes_256_cbc(), key, name_iv(plain_name), padded, true);
    out.insert(out.end(), extra, filler);
    return out;
}

/* The plain value of a stored form: the whole blocks deciphered, the
 * padding and filler dropped. */
inline bytes decrypted_form(const bytes &key, const std::string &plain_name, const bytes &stored)
{
    const size_t r = stored.size() % 16;
    if (r != 0 && stored.size() < 16)
        return {};
    bytes plain = aes256(EVP_aes_256_cbc(), key, name_iv(plain_name),
                         slice(stored, 0, stored.size() - r), false);
    plain.resize(stored.size() - r - (16 - r) % 16);
    return plain;
}

/* The key-encrypting key of a passphrase: its SHA-256. */
inline bytes passphrase_kek(const std::string &passphrase)
{
    bytes d(32);
    unsigned int n = 0;
    EVP_Digest(passphrase.data(), passphrase.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

/* A "zebkey_aes256" value wrapping the image key under the passphrase. */
inline bytes key_record(const std::string &passphrase, const bytes &key, uint32_t version = 1)
{
    bytes plain = key;
    plain.insert(plain.end(), kCheckConstant.begin(), kCheckConstant.end());
    return builder{}
        .be32(version)
        .raw(aes256(EVP_aes_256_ecb(), passphrase_kek(passphrase), {}, plain, true))
        .b;
}

/* The image key of a "zebkey_aes256" value, with its deciphered check
 * block. */
struct unwrapped {
    uint32_t version = 0;
    bytes key, check;
};
inline unwrapped unwrap_record(const std::string &passphrase, const bytes &record)
{
    EXPECT_EQ(record.size(), 52u);
    if (record.size() < 52)
        return {};
    bytes plain =
        aes256(EVP_aes_256_ecb(), passphrase_kek(passphrase), {}, slice(record, 4, 48), false);
    return {(uint32_t{record[0]} << 24) | (uint32_t{record[1]} << 16) | (uint32_t{record[2]} << 8) |
                record[3],
            slice(plain, 0, 32), slice(plain, 32, 16)};
}

} // namespace zt

#endif
