/*
 * keys.cpp -- RSA keys and self-signed certificates for tests.
 */
#include "support/keys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace zt {

namespace {

struct pkey_free {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct x509_free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct file_close {
    void operator()(FILE *f) const { fclose(f); }
};

void fail(const std::string &what) { throw std::runtime_error("test keys: " + what); }

std::unique_ptr<FILE, file_close> create(const std::string &path)
{
    std::unique_ptr<FILE, file_close> f(fopen(path.c_str(), "w"));
    if (!f)
        fail("cannot create " + path);
    return f;
}

} // namespace

key_files make_rsa_key_files(const std::string &dir, const std::string &stem, int bits)
{
    std::unique_ptr<EVP_PKEY, pkey_free> key(EVP_RSA_gen(static_cast<unsigned>(bits)));
    if (!key)
        fail("EVP_RSA_gen");
    std::unique_ptr<X509, x509_free> cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24) ||
        X509_set_pubkey(cert.get(), key.get()) != 1)
        fail("certificate fields");
    X509_NAME *name = X509_get_subject_name(cert.get());
    const auto *cn = reinterpret_cast<const unsigned char *>(stem.c_str());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        fail("signing the certificate");

    key_files out{dir + "/" + stem + ".key", dir + "/" + stem + ".crt"};
    if (PEM_write_PrivateKey(create(out.key).get(), key.get(), nullptr, nullptr, 0, nullptr,
                             nullptr) != 1)
        fail("writing " + out.key);
    if (PEM_write_X509(create(out.certificate).get(), cert.get()) != 1)
        fail("writing " + out.certificate);
    return out;
}

} // namespace zt
