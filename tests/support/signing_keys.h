/*
 * signing_keys.h -- RSA keys and self-signed certificates made at test time
 * into a test's temporary directory (no key is kept in the sources), and
 * signatures made and checked with OpenSSL directly, independent of the
 * library's signing code.
 */
#ifndef ZEBLIB_TEST_SIGNING_KEYS_H
#define ZEBLIB_TEST_SIGNING_KEYS_H

#include "support/support.h"

#include <string>

namespace zt {

/* PEM files of a new key pair: the private key (unprotected) and a
 * self-signed certificate of its public key. */
struct pem_identity {
    std::string key_file;
    std::string cert_file;
};
pem_identity make_identity(const std::string &dir, const std::string &stem, int bits = 2048);

/* A SHA-256 PKCS #1 v1.5 signature of the bytes with the key in the file. */
bytes sign_by_hand(const std::string &key_file, const bytes &message);
/* Whether the signature of the bytes checks with the certificate's key. */
bool verify_by_hand(const std::string &cert_file, const bytes &message, const bytes &signature);

/* What a segment signature covers, built from its layout: the name and its
 * NUL, the arg in 4 bytes big-endian, the value. */
bytes digest_input(const std::string &name, uint32_t arg, const bytes &value);
/* SHA-256 of bytes. */
bytes sha256(const bytes &b);

} // namespace zt

#endif
