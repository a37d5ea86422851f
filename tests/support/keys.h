/*
 * keys.h -- RSA keys and self-signed X.509 certificates made at test time
 * with OpenSSL, written as PEM files into a test's directory.  No key or
 * certificate is kept in the source tree.
 */
#ifndef ZEBLIB_TEST_KEYS_H
#define ZEBLIB_TEST_KEYS_H

#include <string>

namespace zt {

struct key_files {
    std::string key;         /* the private key, PEM, not protected */
    std::string certificate; /* a self-signed certificate of its public key, PEM */
};

/* A new RSA key of the given size and its certificate, as dir/stem.key and
 * dir/stem.crt.  Throws when OpenSSL fails. */
key_files make_rsa_key_files(const std::string &dir, const std::string &stem, int bits = 2048);

} // namespace zt

#endif
