/*
 * helpers.cpp -- small helpers shared by the page, encryption and signature
 * code: the suffix test of segment names, SHA-256, the digest of a segment,
 * the name predicates of the encryption and signature layers, and the list
 * of an image's segments.
 */
#include "zeblib/handle.h"

#include <zb_segment_list.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

// Matches segment names, hashes names and values, and collects an image's segments in a list. The
// suffix test underlies both name predicates and has_signatures; a text equal to the suffix does
// not match, so "/sha256" alone is no signature name. load walks the handle's own iteration, and
// the other list methods search only what the list holds.
int zb_has_suffix(const char *text, const char *suffix)
{
    if (!text || !suffix)
        return 0;
    size_t n = strlen(text), m = strlen(suffix);
    return n > m && memcmp(text + n - m, suffix, m) == 0 ? 1 : 0;
}

int zb_sha256(const void *data, size_t len, unsigned char out[32])
{
    unsigned int n = 0;
    EVP_Digest(data, len, out, &n, EVP_sha256(), nullptr);
    return 0;
}

// Returns 1 on success and 0 on failure. The hash runs over name, arg and value in that order.
int zb_segment_digest(unsigned char out[32], uint32_t arg, const char *name, const void *value,
                      size_t vallen)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return 0;
    // Big-endian on every host: 0x01020304 is hashed as 01 02 03 04.
    unsigned char be[4] = {static_cast<unsigned char>(arg >> 24),
                           static_cast<unsigned char>(arg >> 16),
                           static_cast<unsigned char>(arg >> 8), static_cast<unsigned char>(arg)};
    unsigned int n = 0;
    // The name's terminating NUL is hashed too, marking where the name ends.
    int r = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, name, strlen(name) + 1) == 1 &&
            EVP_DigestUpdate(ctx, be, sizeof be) == 1 &&
            EVP_DigestUpdate(ctx, value, vallen) == 1
        ? EVP_DigestFinal_ex(ctx, out, &n)
        : 0;
    EVP_MD_CTX_free(ctx);
    return r;
}

int zb_is_encryption_segment(const char *name)
{
    return (!strcmp(name, "zebkey_aes256") || zb_has_suffix(name, "/aes256") ||
            !strncmp(name, "zebkey_evp", 10))
               ? 1
               : 0;
}

int zb_is_signature_segment(const char *name)
{
    if (zb_has_suffix(name, "/sha256"))
        return 1;
    int number;
    char extra;
    // %c catches trailing text: "zebbom12" converts one item and matches, "zebbom12x" converts two
    // and does not.
    return sscanf(name, "zebbom%d%c", &number, &extra) == 1 ? 1 : 0;
}

int zb_segment_list::load(zb_handle *zb)
{
    if (zb_rewind_seg(zb) != 0)
        return -1;
    char name[64];
    for (;;) {
        uint32_t arg = 0;
        size_t len = 0;
        name[0] = 0;
        // Any nonzero result ends the list, and load still returns 0.
        if (zb_get_next_seg(zb, name, sizeof name, &arg, nullptr, &len) != 0)
            break;
        if (name[0] == 0)
            continue;
        push_back(zb_segment_entry{name, static_cast<uint32_t>(len), arg});
    }
    return 0;
}

bool zb_segment_list::has_signatures() const
{
    for (const auto &e : *this)
        if (zb_has_suffix(e.name, "/sha256"))
            return true;
    return false;
}

bool zb_segment_list::contains(const std::string &name) const
{
    for (const auto &e : *this)
        if (e.name == name)
            return true;
    return false;
}
