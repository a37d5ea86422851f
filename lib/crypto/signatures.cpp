/*
 * signatures.cpp -- signed ZEB images.  A segment N may have a signature
 * segment N + "/sha256": arg the sigmode, value the signature that the
 * signing key made over the SHA-256 digest of N's digest input, which is
 *
 *     N with its terminating NUL, the arg (4 bytes, big-endian), the value
 *
 * where the value is the plain value as zb_get_seg returns it (sigmode 0),
 * or for a page the page's data as the page store decodes it, with arg 0
 * (sigmode 1).  For an RSA key the signature is PKCS #1 v1.5.  The segment
 * "cert-sha256" holds the signer's certificate in PEM text, so that an image
 * can be verified without other files.  Signature segments are written
 * through the base layer's door to the driver's segment calls, past the
 * encryption and signing of segment access: they are never encrypted and
 * never signed.
 *
 * Also the hooks through which segment access and the page store have
 * segments and pages signed as they are written.
 */
#include "c_edge.h"
#include "crypto_internal.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

const char kSignatureSuffix[] = "/sha256";
const char kCertificateSegment[] = "cert-sha256";
/* A signature name has room for at most 63 characters. */
constexpr size_t kLongestSignedName = 63 - (sizeof kSignatureSuffix - 1);
/* What zb_verify_segment reads at most: a certificate, a signature. */
constexpr size_t kCertificateRoom = 65536;
constexpr size_t kSignatureRoom = 2048;

/* Signed and verified in memory only, to tell that a private key and a
 * public key belong together. */
const unsigned char kPairTestMessage[16] = "zeblib key pair";

bool takes_crypto(const zb_handle *zb)
{
    return zb->crypto && !(zb->v->flags & ZB_VNODE_NO_CRYPTO);
}

/* A buffer that may hold a decrypted value: cleared before it is released. */
struct value_buffer {
    std::vector<unsigned char> b;
    ~value_buffer()
    {
        if (!b.empty())
            OPENSSL_cleanse(b.data(), b.size());
    }
};

/* Bytes to be signed or verified, in order. */
struct piece {
    const void *data;
    size_t len;
};
using pieces = std::initializer_list<piece>;

/* The signature of the pieces' SHA-256 digest; false when it cannot be
 * made.  RSA keys sign with PKCS #1 v1.5 padding, OpenSSL's default. */
bool sign_pieces(EVP_PKEY *key, pieces in, std::vector<unsigned char> &sig)
{
    md_ptr md(EVP_MD_CTX_new());
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
        return false;
    for (const piece &p : in)
        if (p.len > 0 && EVP_DigestSignUpdate(md.get(), p.data, p.len) != 1)
            return false;
    size_t n = 0;
    if (EVP_DigestSignFinal(md.get(), nullptr, &n) != 1)
        return false;
    try {
        sig.assign(n, 0);
    } catch (...) {
        return false;
    }
    if (EVP_DigestSignFinal(md.get(), sig.data(), &n) != 1)
        return false;
    sig.resize(n);
    return true;
}

bool verify_pieces(EVP_PKEY *key, pieces in, const void *sig, size_t siglen)
{
    md_ptr md(EVP_MD_CTX_new());
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
        return false;
    for (const piece &p : in)
        if (p.len > 0 && EVP_DigestVerifyUpdate(md.get(), p.data, p.len) != 1)
            return false;
    return EVP_DigestVerifyFinal(md.get(), static_cast<const unsigned char *>(sig), siglen) == 1;
}

/* The arg as it appears in the digest input. */
struct be32_bytes {
    unsigned char b[4];
    explicit be32_bytes(uint32_t v) { crypto_put_be32(b, v); }
};

void release_identity(zb_crypto_context *c)
{
    EVP_PKEY_free(c->signing_key);
    EVP_PKEY_free(c->verification_key);
    X509_free(c->signer_certificate);
    c->signing_key = nullptr;
    c->verification_key = nullptr;
    c->signer_certificate = nullptr;
}

/* The certificate in PEM text, stored as "cert-sha256" through segment
 * access.  0 or -1. */
int store_certificate(zb_handle *zb, X509 *cert)
{
    bio_ptr mem(BIO_new(BIO_s_mem()));
    if (!mem || PEM_write_bio_X509(mem.get(), cert) != 1)
        return -1;
    char *text = nullptr;
    const long n = BIO_get_mem_data(mem.get(), &text);
    if (n <= 0)
        return -1;
    return crypto_update_segf(zb, kCertificateSegment, 0, text, static_cast<size_t>(n), 0) == 0
               ? 0
               : -1;
}

/* The data a signature of N covers, and its arg: for a page signature the
 * page's decoded data with arg 0, otherwise the value as segment access
 * reads it.  0; -1 the page cannot be read; -18 N cannot be read; -19 no
 * memory. */
int fetch_signed_data(zb_handle *zb, const char *name, uint32_t sigmode, value_buffer &data,
                      uint32_t *arg)
{
    const int64_t page = sigmode == ZB_SIGMODE_PAGE ? zb_page_number_of(name) : -1;
    if (page >= 0) {
        const zb_segment_io *io = zb->crypto->io;
        try {
            data.b.assign(std::max<size_t>(zb->image_pagesize, 1), 0);
        } catch (...) {
            return -19;
        }
        size_t len = zb->image_pagesize;
        if (!io->get_page || io->get_page(zb, page, data.b.data(), &len) != 0)
            return -1;
        data.b.resize(len);
        *arg = 0;
        return 0;
    }
    size_t len = 0;
    if (crypto_get_seg(zb, name, nullptr, nullptr, &len) != 0)
        return -18;
    try {
        data.b.assign(std::max<size_t>(len, 1), 0);
    } catch (...) {
        return -19;
    }
    size_t got = len;
    if (crypto_get_seg(zb, name, arg, data.b.data(), &got) != 0 || got > len)
        return -18;
    data.b.resize(got);
    return 0;
}

/* The verification key from the image's own "cert-sha256".  -16 when that
 * cannot be read; a value that is no certificate leaves no key. */
int load_image_certificate(zb_handle *zb)
{
    zb_crypto_context *c = zb->crypto;
    std::vector<unsigned char> text;
    try {
        text.assign(kCertificateRoom, 0);
    } catch (...) {
        return -16;
    }
    size_t len = text.size();
    if (crypto_get_seg(zb, kCertificateSegment, nullptr, text.data(), &len) != 0 ||
        len > text.size())
        return -16;
    bio_ptr mem(BIO_new_mem_buf(text.data(), static_cast<int>(len)));
    x509_ptr cert(mem ? PEM_read_bio_X509(mem.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert)
        return 0;
    pkey_ptr key(X509_get_pubkey(cert.get()));
    if (!key)
        return 0;
    X509_free(c->signer_certificate);
    c->signer_certificate = cert.release();
    c->verification_key = key.release();
    return 0;
}

void report_unsigned(zb_handle *zb, const char *name)
{
    if (zb->reporter)
        zb_report(zb, "ZEBLIB: Could not sign segment '%s'", name);
}

} // namespace

int zb_keypair_matches(EVP_PKEY *private_key, EVP_PKEY *public_key)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (!private_key || !public_key)
            return -3;
        const pieces message = {{kPairTestMessage, sizeof kPairTestMessage}};
        std::vector<unsigned char> sig;
        return sign_pieces(private_key, message, sig) &&
                       verify_pieces(public_key, message, sig.data(), sig.size())
                   ? 0
                   : -3;
    });
}

int zb_load_signing_identity(zb_handle *zb, const char *keyfile, const char *certfile)
{
    return zb_guard<int>(-1, [&]() -> int {
        zb_crypto_context *c = zb->crypto;
        if (!c || !keyfile || !certfile) {
            errno = EINVAL;
            return -1;
        }
        /* A protected key file gets OpenSSL's own passphrase prompt. */
        zb_pem_source key_source, cert_source;
        bio_ptr key_file = key_source.open(zb, "zb_load_signing_identity", keyfile);
        if (!key_file)
            return -1;
        pkey_ptr key(PEM_read_bio_PrivateKey(key_file.get(), nullptr, nullptr, nullptr));
        if (!key)
            return -2;
        key_source.private_key_found();
        bio_ptr cert_file = cert_source.open(zb, "zb_load_signing_identity", certfile);
        if (!cert_file)
            return -1;
        x509_ptr cert(PEM_read_bio_X509(cert_file.get(), nullptr, nullptr, nullptr));
        if (!cert)
            return -3;
        pkey_ptr pub(X509_get_pubkey(cert.get()));
        if (zb_keypair_matches(key.get(), pub.get()) != 0)
            return -4;

        release_identity(c);
        c->signing_key = key.release();
        c->verification_key = pub.release();
        c->signer_certificate = cert.release();
        /* Signatures that nobody could verify from the image are worse than
         * none: without its certificate the identity is not taken. */
        if (store_certificate(zb, c->signer_certificate) != 0) {
            int saved = errno;
            release_identity(c);
            errno = saved;
            return -1;
        }
        return 0;
    });
}

int zb_sign_segment_value(zb_handle *zb, const char *name, uint32_t arg, const void *value,
                          size_t len, uint32_t sigmode)
{
    return zb_guard<int>(-1, [&]() -> int {
        zb_crypto_context *c = zb->crypto;
        if (!c || !c->signing_key || !name || strlen(name) > kLongestSignedName ||
            (!value && len > 0)) {
            errno = EINVAL;
            return -1;
        }
        const std::string signame = std::string(name) + kSignatureSuffix;
        /* The pages handed to the workers are stored first, before the trace
         * line, as a one-thread writer has stored them. */
        zb_settle_pages(zb);
        if (zb_tracing())
            zb_trace("zb_sign_segment_value(%p,segname=%s,arg=%lu,sigmode=%lu)\n",
                     static_cast<void *>(zb), name, static_cast<unsigned long>(arg),
                     static_cast<unsigned long>(sigmode));
        if (sigmode == ZB_SIGMODE_DELETE) {
            c->io->del_seg(zb, signame.c_str());
            return 0;
        }
        if (!zb_driver_has_segment_call(zb, ZB_SEGMENT_UPDATE)) {
            errno = ZB_ERROR_UNSUPPORTED;
            return -1;
        }
        const be32_bytes be(arg);
        std::vector<unsigned char> sig;
        if (!sign_pieces(c->signing_key, {{name, strlen(name) + 1}, {be.b, 4}, {value, len}},
                         sig)) {
            errno = EIO;
            return -1;
        }
        zb_release_vstat_cache(zb);
        int r = zb_driver_update_seg(zb, signame.c_str(), sigmode, sig.data(), sig.size());
        if (r == 0)
            zb->bytes_written += sig.size();
        return r;
    });
}

int zb_sign_segment(zb_handle *zb, const char *name)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (!zb->crypto)
            return -1;
        value_buffer value;
        uint32_t arg = 0;
        int r = fetch_signed_data(zb, name, ZB_SIGMODE_SEGMENT, value, &arg);
        if (r != 0)
            return r;
        return zb_sign_segment_value(zb, name, arg, value.b.data(), value.b.size(),
                                     ZB_SIGMODE_SEGMENT);
    });
}

int zb_sign_unsigned_segments(zb_handle *zb)
{
    return zb_guard<int>(-1, [&]() -> int {
        zb_crypto_context *c = zb->crypto;
        if (!c || !c->signing_key || !c->io->rewind_seg || !c->io->get_next_seg ||
            c->io->rewind_seg(zb) != 0)
            return -1;
        /* The whole list first: signing writes, which moves the iteration. */
        std::vector<std::string> names;
        std::set<std::string> signatures;
        try {
            char name[64];
            for (;;) {
                name[0] = 0;
                size_t len = 0;
                if (c->io->get_next_seg(zb, name, sizeof name, nullptr, nullptr, &len) != 0)
                    break;
                if (name[0] == 0)
                    continue;
                if (zb_has_suffix(name, kSignatureSuffix))
                    signatures.insert(name);
                else
                    names.emplace_back(name);
            }
        } catch (...) {
            errno = ENOMEM;
            return -1;
        }
        /* A name that cannot carry a signature fails the pass before anything
         * is signed. */
        for (const std::string &n : names) {
            if (!signatures.count(n + kSignatureSuffix) && !zb_name_can_be_signed(n.c_str())) {
                report_unsigned(zb, n.c_str());
                errno = ENAMETOOLONG;
                return -1;
            }
        }
        int signed_now = 0;
        for (const std::string &n : names) {
            if (signatures.count(n + kSignatureSuffix))
                continue;
            if (zb_sign_segment(zb, n.c_str()) != 0) {
                report_unsigned(zb, n.c_str());
                return -1;
            }
            signed_now++;
        }
        return signed_now;
    });
}

int zb_check_segment_hash(zb_handle *zb, const char *name, const void *expected, size_t len,
                          uint32_t sigmode)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (!zb->crypto)
            return -1;
        value_buffer data;
        uint32_t arg = 0;
        int r = fetch_signed_data(zb, name, sigmode, data, &arg);
        if (r != 0)
            return r;
        unsigned char digest[32];
        if (zb_segment_digest(digest, arg, name, data.b.data(), data.b.size()) != 1)
            return -1;
        return expected && len == sizeof digest && CRYPTO_memcmp(expected, digest, len) == 0 ? 0
                                                                                             : -15;
    });
}

int zb_verify_segment_value(zb_handle *zb, const char *name, const void *sig, size_t siglen,
                            uint32_t sigmode)
{
    return zb_guard<int>(-1, [&]() -> int {
        zb_crypto_context *c = zb->crypto;
        if (!c)
            return -1;
        value_buffer data;
        uint32_t arg = 0;
        int r = fetch_signed_data(zb, name, sigmode, data, &arg);
        if (r != 0)
            return r;
        if (!c->verification_key || !sig)
            return -15;
        const be32_bytes be(arg);
        return verify_pieces(c->verification_key,
                             {{name, strlen(name) + 1}, {be.b, 4}, {data.b.data(), data.b.size()}},
                             sig, siglen)
                   ? 0
                   : -15;
    });
}

int zb_verify_segment(zb_handle *zb, const char *name)
{
    return zb_guard<int>(-1, [&]() -> int {
        zb_crypto_context *c = zb->crypto;
        if (!c || !name)
            return -1;
        if (zb_has_suffix(name, kSignatureSuffix))
            return -21;
        if (!c->verification_key && load_image_certificate(zb) != 0)
            return -16;
        const std::string signame = std::string(name) + kSignatureSuffix;
        unsigned char sig[kSignatureRoom];
        size_t siglen = sizeof sig;
        uint32_t sigmode = 0;
        if (crypto_get_seg(zb, signame.c_str(), &sigmode, sig, &siglen) != 0 || siglen > sizeof sig)
            return -20;
        return zb_verify_segment_value(zb, name, sig, siglen, sigmode);
    });
}

int zb_sign_written_segment(zb_handle *zb, const char *name, uint32_t arg, const void *value,
                            size_t len)
{
    const zb_crypto_context *c = zb->crypto;
    if (!takes_crypto(zb) || !zb_crypto_key_loaded(c) || !c->signing_key)
        return 0;
    if (zb_sign_segment_value(zb, name, arg, value, len, ZB_SIGMODE_SEGMENT) == 0)
        return 0;
    report_unsigned(zb, name);
    return -1;
}

EVP_PKEY *zb_page_signing_key(zb_handle *zb)
{
    if (!zb->crypto || !zb->crypto->signing_key)
        return nullptr;
    EVP_PKEY *key = zb->crypto->signing_key;
    return EVP_PKEY_up_ref(key) == 1 ? key : nullptr;
}

bool zb_make_page_signature(EVP_PKEY *key, const char *name, const void *data, size_t len,
                            std::vector<unsigned char> &sig)
{
    if (!key || !name || strlen(name) > kLongestSignedName || (!data && len > 0))
        return false;
    const be32_bytes be(0);
    return sign_pieces(key, {{name, strlen(name) + 1}, {be.b, 4}, {data, len}}, sig);
}

int zb_store_page_signature(zb_handle *zb, const char *name, bool made,
                            const std::vector<unsigned char> &sig)
{
    if (zb_tracing())
        zb_trace("zb_sign_segment_value(%p,segname=%s,arg=%lu,sigmode=%lu)\n",
                 static_cast<void *>(zb), name, 0ul, static_cast<unsigned long>(ZB_SIGMODE_PAGE));
    int r = -1;
    if (made && zb_driver_has_segment_call(zb, ZB_SEGMENT_UPDATE)) {
        const std::string signame = std::string(name) + kSignatureSuffix;
        zb_release_vstat_cache(zb);
        r = zb_driver_update_seg(zb, signame.c_str(), ZB_SIGMODE_PAGE, sig.data(), sig.size());
        if (r == 0)
            zb->bytes_written += sig.size();
    }
    if (r == 0)
        return 0;
    report_unsigned(zb, name);
    return -1;
}

int zb_sign_page(zb_handle *zb, const char *name, const void *data, size_t len)
{
    EVP_PKEY *key = zb_page_signing_key(zb);
    if (!key)
        return 0;
    std::vector<unsigned char> sig;
    const bool made = zb_make_page_signature(key, name, data, len, sig);
    EVP_PKEY_free(key);
    return zb_store_page_signature(zb, name, made, sig);
}
