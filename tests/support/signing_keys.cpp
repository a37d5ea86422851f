/*
 * signing_keys.cpp -- keys, certificates and signatures for the tests,
 * through OpenSSL's EVP interface.
 */
#include "support/signing_keys.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <memory>

namespace zt {

namespace {

// Makes RSA keys with self-signed certificates, and signs and verifies bytes with them.
// make_identity writes the two PEM files; sign_by_hand reads the key file back and verify_by_hand
// the certificate, so the files are all that links the steps. OpenSSL objects are held in
// unique_ptrs with the deleters below, which lets the functions return early without freeing by
// hand. An OpenSSL failure in these three functions is recorded as a GoogleTest failure rather
// than thrown, so callers still get a value back.
struct bio_closer {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct pkey_closer {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct x509_closer {
    void operator()(X509 *x) const { X509_free(x); }
};
struct md_closer {
    void operator()(EVP_MD_CTX *m) const { EVP_MD_CTX_free(m); }
};
using bio_ptr = std::unique_ptr<BIO, bio_closer>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_closer>;
using x509_ptr = std::unique_ptr<X509, x509_closer>;
using md_ptr = std::unique_ptr<EVP_MD_CTX, md_closer>;

x509_ptr self_signed(EVP_PKEY *key, const std::string &subject)
{
    x509_ptr cert(X509_new());
    if (!cert)
        return nullptr;
    X509_NAME *name = X509_get_subject_name(cert.get());
    const auto *cn = reinterpret_cast<const unsigned char *>(subject.c_str());
    // Version 2 is the encoding of X.509 v3. Validity runs from an hour ago, which tolerates a
    // slightly slow clock, to a day ahead. The order matters: the CN must be in the subject before
    // it is copied to the issuer, and signing comes last because it covers the other fields.
    // X509_sign returns the signature's length, hence the test for a positive result.
    if (X509_set_version(cert.get(), 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) ||
        X509_set_pubkey(cert.get(), key) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 ||
        X509_sign(cert.get(), key, EVP_sha256()) <= 0)
        return nullptr;
    return cert;
}

} // namespace

pem_identity make_identity(const std::string &dir, const std::string &stem, int bits)
{
    pem_identity id{dir + "/" + stem + ".key", dir + "/" + stem + ".crt"};
    pkey_ptr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
    if (!key) {
        ADD_FAILURE() << "no RSA key of " << bits << " bits";
        // The paths are returned even though neither file has been written.
        return id;
    }
    // A null certificate is not tested here but together with the two files below.
    x509_ptr cert = self_signed(key.get(), "zeblib test " + stem);
    bio_ptr kf(BIO_new_file(id.key_file.c_str(), "w"));
    bio_ptr cf(BIO_new_file(id.cert_file.c_str(), "w"));
    if (!cert || !kf || !cf ||
        PEM_write_bio_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(cf.get(), cert.get()) != 1)
        ADD_FAILURE() << "could not write the key and certificate of " << stem;
    /* Readable by its owner only, as a private key should be: the library
     * warns about one that others may read. */
    if (chmod(id.key_file.c_str(), 0600) != 0)
        ADD_FAILURE() << "could not restrict " << id.key_file;
    return id;
}

bytes sign_by_hand(const std::string &key_file, const bytes &message)
{
    bio_ptr in(BIO_new_file(key_file.c_str(), "r"));
    pkey_ptr key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    md_ptr md(EVP_MD_CTX_new());
    // Belongs to md and is freed with it, so it gets no owner of its own.
    EVP_PKEY_CTX *pctx = nullptr;
    size_t n = 0;
    if (!key || !md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &n, message.data(), message.size()) != 1) {
        ADD_FAILURE() << "cannot sign with " << key_file;
        return {};
    }
    // The first EVP_DigestSign call, with a null buffer, gave the largest possible size, 256 bytes
    // for a 2048-bit key; the second sets n to the size used, and the resize below trims to it.
    bytes sig(n);
    if (EVP_DigestSign(md.get(), sig.data(), &n, message.data(), message.size()) != 1)
        ADD_FAILURE() << "cannot sign with " << key_file;
    sig.resize(n);
    return sig;
}

bool verify_by_hand(const std::string &cert_file, const bytes &message, const bytes &signature)
{
    bio_ptr in(BIO_new_file(cert_file.c_str(), "r"));
    x509_ptr cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    pkey_ptr key(cert ? X509_get_pubkey(cert.get()) : nullptr);
    md_ptr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;
    // A setup failure also fails the test, whereas a signature that does not match only gives
    // false, so tests can expect a mismatch.
    if (!key || !md ||
        EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
        ADD_FAILURE() << "cannot verify with " << cert_file;
        return false;
    }
    // The result can also be 0 or negative, so only 1 counts as a match.
    return EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

bytes digest_input(const std::string &name, uint32_t arg, const bytes &value)
{
    builder b;
    // Name "ab", arg 258 and the value byte FF give 61 62 00 00 00 01 02 FF.
    b.str(name).u8(0).be32(arg).raw(value);
    return b.b;
}

bytes sha256(const bytes &b)
{
    bytes out(32);
    unsigned int n = 0;
    EVP_Digest(b.data(), b.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

} // namespace zt
