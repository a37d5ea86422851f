/*
 * certificates.cpp -- the image key sealed for the public keys of X.509
 * certificates, one segment "zebkey_evp<i>" (i = 0, 1, ... without gaps)
 * per certificate, and unsealed with a matching private key.
 *
 * Value (32-bit fields big-endian): version 1, K, E, the 16-byte IV, the
 * K-byte symmetric key sealed for the certificate's public key, and the E
 * bytes of the image key encrypted with AES-256-CBC (PKCS #7 padding) under
 * that symmetric key and IV.  Never encrypted itself.
 *
 * Certificate and key files are read through key_files.cpp: regular files
 * or pipes, never waited on without end.
 */
#include "c_edge.h"
#include "crypto_internal.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kMaxSegments = 1000;
constexpr size_t kHeaderBytes = 28;

/* A byte buffer cleared before it is released. */
struct secret_bytes {
    std::vector<unsigned char> b;
    explicit secret_bytes(size_t n) : b(n, 0) {}
    ~secret_bytes() { OPENSSL_cleanse(b.data(), b.size()); }
    secret_bytes(const secret_bytes &) = delete;
    secret_bytes &operator=(const secret_bytes &) = delete;
};

void segment_name(char out[64], int i) { snprintf(out, 64, "zebkey_evp%d", i); }

/* Seals the key for one certificate file and writes segment i. */
int seal_for(zb_handle *zb, const char *file, int i, const unsigned char key[32])
{
    zb_pem_source source;
    bio_ptr bio = source.open(zb, "zb_wrap_key_for_certificates", file);
    if (!bio)
        return -1;
    x509_ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert)
        return -2;
    EVP_PKEY *raw_pub = X509_get_pubkey(cert.get());
    pkey_ptr pub(raw_pub);
    const int key_size = pub ? EVP_PKEY_size(pub.get()) : 0;
    if (key_size <= 0)
        return -10;
    cipher_ptr ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return -10;
    secret_bytes sealed(static_cast<size_t>(key_size));
    unsigned char *ek = sealed.b.data();
    int ekl = 0;
    unsigned char iv[16] = {};
    if (EVP_SealInit(ctx.get(), EVP_aes_256_cbc(), &ek, &ekl, iv, &raw_pub, 1) != 1)
        return -10;
    secret_bytes enc(1024);
    int n1 = 0, n2 = 0;
    if (EVP_EncryptUpdate(ctx.get(), enc.b.data(), &n1, key,
                          static_cast<int>(ZB_IMAGE_KEY_BYTES)) != 1)
        return -11;
    if (EVP_SealFinal(ctx.get(), enc.b.data() + n1, &n2) != 1)
        return -12;
    const auto k = static_cast<uint32_t>(ekl);
    const auto e = static_cast<uint32_t>(n1 + n2);
    secret_bytes value(kHeaderBytes + k + e);
    crypto_put_be32(value.b.data(), 1);
    crypto_put_be32(value.b.data() + 4, k);
    crypto_put_be32(value.b.data() + 8, e);
    memcpy(value.b.data() + 12, iv, sizeof iv);
    memcpy(value.b.data() + kHeaderBytes, sealed.b.data(), k);
    memcpy(value.b.data() + kHeaderBytes + k, enc.b.data(), e);
    char name[64];
    segment_name(name, i);
    if (crypto_update_segf(zb, name, 0, value.b.data(), value.b.size(), ZB_UPDATE_NO_ENCRYPT) != 0)
        return -1;
    return 0;
}

/* Tries to open one stored value with the private key. */
bool open_value(const secret_bytes &value, EVP_PKEY *priv, unsigned char key[32])
{
    const unsigned char *v = value.b.data();
    if (value.b.size() < kHeaderBytes || crypto_be32(v) != 1)
        return false;
    const uint64_t k = crypto_be32(v + 4), e = crypto_be32(v + 8);
    if (kHeaderBytes + k + e != value.b.size() || k > INT32_MAX || e > INT32_MAX)
        return false;
    cipher_ptr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_OpenInit(ctx.get(), EVP_aes_256_cbc(), v + kHeaderBytes, static_cast<int>(k),
                             v + 12, priv) != 1)
        return false;
    secret_bytes plain(e + 32);
    int n1 = 0, n2 = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.b.data(), &n1, v + kHeaderBytes + k,
                          static_cast<int>(e)) != 1 ||
        EVP_OpenFinal(ctx.get(), plain.b.data() + n1, &n2) != 1)
        return false;
    /* The stored format always yields 32 bytes; a shorter payload is no key. */
    if (n1 + n2 < static_cast<int>(ZB_IMAGE_KEY_BYTES))
        return false;
    memcpy(key, plain.b.data(), ZB_IMAGE_KEY_BYTES);
    return true;
}

} // namespace

int zb_wrap_key_for_certificates(zb_handle *zb, const char *const *files, int count,
                                 const unsigned char key[32])
{
    return zb_guard<int>(-1, [&]() -> int {
        if (!files || count <= 0)
            return -1;
        for (int i = 0; i < count; i++) {
            int r = seal_for(zb, files[i], i, key);
            if (r != 0)
                return r;
        }
        return zb_install_key(zb, key, 256) == 0 ? 0 : -100;
    });
}

int zb_wrap_new_key_for_certificates(zb_handle *zb, const char *const *files, int count)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (crypto_segment_exists(zb, "zebkey_evp0") ||
            crypto_segment_exists(zb, "zebkey_aes256") || !files || count <= 0)
            return -1;
        unsigned char key[ZB_IMAGE_KEY_BYTES];
        if (zb_random_image_key(key) != 0)
            return -13;
        int r = zb_wrap_key_for_certificates(zb, files, count, key);
        OPENSSL_cleanse(key, sizeof key);
        return r;
    });
}

int zb_unwrap_key_with_private_key(zb_handle *zb, const char *keyfile, unsigned char key[32])
{
    return zb_guard<int>(-1, [&]() -> int {
        if (!keyfile)
            return -1;
        zb_pem_source source;
        bio_ptr bio = source.open(zb, "zb_unwrap_key_with_private_key", keyfile);
        if (!bio)
            return -2;
        pkey_ptr priv(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        if (!priv)
            return -3;
        source.private_key_found();
        for (int i = 0; i < kMaxSegments; i++) {
            char name[64];
            segment_name(name, i);
            size_t len = 0;
            if (crypto_get_seg(zb, name, nullptr, nullptr, &len) != 0)
                return -1; /* numbering has no gaps: the search ends here */
            try {
                secret_bytes value(len);
                size_t got = len;
                if (crypto_get_seg(zb, name, nullptr, value.b.data(), &got) != 0 || got != len)
                    return -1;
                if (open_value(value, priv.get(), key))
                    return 0;
            } catch (...) {
                return -1;
            }
        }
        return -1;
    });
}

int zb_unlock_with_private_key(zb_handle *zb, const char *keyfile)
{
    return zb_guard<int>(-1, [&]() -> int {
        unsigned char key[ZB_IMAGE_KEY_BYTES];
        if (zb_unwrap_key_with_private_key(zb, keyfile, key) != 0) {
            OPENSSL_cleanse(key, sizeof key);
            return -1;
        }
        int r = zb_install_key(zb, key, 256);
        OPENSSL_cleanse(key, sizeof key);
        return r;
    });
}
