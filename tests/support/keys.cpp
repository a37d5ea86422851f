/*
 * keys.cpp -- RSA keys and self-signed certificates for tests, made by the
 * same maker as the signing identities of signing_keys.h.
 */
#include "support/keys.h"

#include "support/signing_keys.h"

namespace zt {

key_files make_rsa_key_files(const std::string &dir, const std::string &stem, int bits)
{
    pem_identity id = make_identity(dir, stem, bits);
    return key_files{id.key_file, id.cert_file};
}

} // namespace zt
