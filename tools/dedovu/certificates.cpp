/*
 * certificates.cpp -- certificates and private keys looked at with OpenSSL
 * before the library is given them.
 */
#include "certificates.h"

#include "input_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

namespace dedovu {

namespace {

// These deleters let unique_ptr release OpenSSL objects on each return path; a null pointer is not
// passed to them.
struct x509_free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct bio_free {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct pkey_free {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using x509_ptr = std::unique_ptr<X509, x509_free>;
using bio_ptr = std::unique_ptr<BIO, bio_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

/* A certificate or key file larger than this is neither. */
constexpr size_t kLargestFile = 1u << 20;

std::string time_text(const ASN1_TIME *t)
{
    struct tm tm {};
    // The null test matters: ASN1_TIME_to_tm takes a null time to mean the current one, which
    // would be shown as a date of the certificate.
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1)
        return "(unreadable)";
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

std::string name_of(const X509_NAME *name)
{
    bio_ptr b(BIO_new(BIO_s_mem()));
    if (!b || X509_NAME_print_ex(b.get(), name, 0, XN_FLAG_RFC2253) < 0)
        return "";
    char *data = nullptr;
    const long n = BIO_get_mem_data(b.get(), &data);
    // data points into the memory BIO, so the bytes are copied before b frees it on return.
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
}

std::string fingerprint_of(X509 *x)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(x, EVP_sha256(), md, &len) != 1)
        return "";
    std::string out;
    for (unsigned int i = 0; i < len; i++) {
        char b[4];
        // The colon goes before each byte but the first, so the 32 bytes of SHA-256 become 95
        // characters; b holds a colon, two digits and the terminator.
        snprintf(b, sizeof b, i ? ":%02X" : "%02X", md[i]);
        out += b;
    }
    return out;
}

std::string key_type_of(EVP_PKEY *key)
{
    if (!key)
        return "no key";
    // The name belongs to the key, so it is returned as a copy that outlives it.
    const char *name = EVP_PKEY_get0_type_name(key);
    return name ? name : "unknown";
}

/* No passphrase is given: a protected key is not read here. */
int no_passphrase(char *, int, int, void *) { return -1; }

} // namespace

std::optional<certificate_view> certificate_of_pem(const std::string &pem)
{
    // This bound also keeps the cast of the size to int below in range.
    if (pem.size() > kLargestFile)
        return std::nullopt;
    // The BIO reads pem in place without copying it, so pem must stay unchanged while b is in use.
    bio_ptr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    x509_ptr x(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
    // A text without a certificate leaves entries in the thread's error queue; they are dropped so
    // that a later OpenSSL call is not blamed for them.
    ERR_clear_error();
    if (!x)
        return std::nullopt;
    certificate_view v;
    v.subject = name_of(X509_get_subject_name(x.get()));
    v.issuer = name_of(X509_get_issuer_name(x.get()));
    v.fingerprint = fingerprint_of(x.get());
    v.not_before = time_text(X509_get0_notBefore(x.get()));
    v.not_after = time_text(X509_get0_notAfter(x.get()));
    // The result is positive for a time later than now and negative for one that has passed, hence
    // the opposite signs in the two tests.
    v.not_yet_valid = X509_cmp_current_time(X509_get0_notBefore(x.get())) > 0;
    v.expired = X509_cmp_current_time(X509_get0_notAfter(x.get())) < 0;
    // X509_get_pubkey hands over a reference that pkey_ptr releases. It is null for a key OpenSSL
    // cannot decode, which gives "no key" and leaves rsa false.
    pkey_ptr key(X509_get_pubkey(x.get()));
    v.key_type = key_type_of(key.get());
    v.rsa = key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
    // Starting from null makes i2d_X509 allocate the buffer itself, so it has to be released with
    // OPENSSL_free after the copy.
    unsigned char *der = nullptr;
    const int n = i2d_X509(x.get(), &der);
    if (n > 0)
        v.der.assign(reinterpret_cast<char *>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return v;
}

std::optional<certificate_view> certificate_of_file(const std::string &path, std::string &why)
{
    std::string text;
    if (!zbtool::read_regular_file(path, kLargestFile, text, why))
        return std::nullopt;
    auto v = certificate_of_pem(text);
    // A failed read has already set why; only a readable file without a certificate gets its
    // message here.
    if (!v)
        why = path + ": no certificate in it";
    return v;
}

std::string validity_problem(const certificate_view &c)
{
    // Expiry is tested first, so it is the one reported if both flags are set.
    if (c.expired)
        return "expired on " + c.not_after;
    if (c.not_yet_valid)
        return "is not valid before " + c.not_before;
    return "";
}

std::string private_key_type(const std::string &path)
{
    std::string text, why;
    if (!zbtool::read_regular_file(path, kLargestFile, text, why))
        return "";
    bio_ptr b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    // Without a callback OpenSSL would prompt on the terminal for a protected key; no_passphrase
    // returns -1, so the read fails instead and the result is "".
    pkey_ptr key(b ? PEM_read_bio_PrivateKey(b.get(), nullptr, no_passphrase, nullptr) : nullptr);
    // Done before key is tested, so the file's text is wiped whether or not a key was read from
    // it.
    OPENSSL_cleanse(text.data(), text.size());
    ERR_clear_error();
    return key ? key_type_of(key.get()) : "";
}

} // namespace dedovu
