/*
 * certificates.h -- what the tool shows and checks of an X.509 certificate
 * before it signs, seals or verifies with it, or shows of one an image
 * holds: the subject and issuer, the SHA-256
 * fingerprint, the validity dates and whether they hold now, and the kind
 * of key (signatures and sealed keys are RSA).  Files are read through
 * input_files.h: without blocking, regular files only.
 */
#ifndef DEDOVU_CERTIFICATES_H
#define DEDOVU_CERTIFICATES_H

#include <optional>
#include <string>

namespace dedovu {

struct certificate_view {
    std::string subject;     /* RFC 2253 form */
    std::string issuer;      /* RFC 2253 form */
    std::string fingerprint; /* SHA-256, "AB:CD:..." */
    std::string not_before;  /* "2024-05-01 10:00:00 UTC" */
    std::string not_after;
    bool expired = false;       /* its last valid moment has passed */
    bool not_yet_valid = false; /* its first valid moment is still to come */
    std::string key_type;       /* "RSA", "EC", "ED25519", ... */
    bool rsa = false;
    std::string der; /* the certificate's DER bytes, for comparing two */
};

/* The first certificate of a PEM text; nothing when there is none. */
std::optional<certificate_view> certificate_of_pem(const std::string &pem);
/* The same for a file: nothing, with the message in why ("FILE: ..."). */
std::optional<certificate_view> certificate_of_file(const std::string &path, std::string &why);

/* "" while the certificate is valid, else "expired on DATE" or "is not
 * valid before DATE". */
std::string validity_problem(const certificate_view &c);

/* The kind of key in a PEM private key file, read without asking for a
 * passphrase: "RSA", "EC", ...; "" when the key is protected by a
 * passphrase (or cannot be read), for the library to ask. */
std::string private_key_type(const std::string &path);

} // namespace dedovu

#endif
