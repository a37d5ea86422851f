/*
 * diskprint.h -- the pieces of divovarazuz shared by generation and
 * verification: the sampled region with its digest and the hashing of one
 * region through the image library.
 */
#ifndef DIVOVARAZUZ_DISKPRINT_H
#define DIVOVARAZUZ_DISKPRINT_H

#include <zeblib.h>

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#define PROGRAM_NAME "divovarazuz"
#define PROGRAM_VERSION "3.3.6"

/* One sampled byte range of an image and the digest computed over it. */
struct region {
    uint64_t start = 0;
    uint64_t bytes = 0;
    std::string alg;
    std::string coding;
    std::string hex;
    std::unique_ptr<unsigned char[]> digest; /* 1024 bytes when present */
    uint32_t digest_bits = 0;

    region() = default;
    region(uint64_t s, uint64_t b) : start(s), bytes(b) {}
    region(const region &o)
        : start(o.start), bytes(o.bytes), alg(o.alg), coding(o.coding), hex(o.hex)
    {
    }
    region(region &&) = default;
    region &operator=(region &&) = default;
};

constexpr size_t kDigestBufferSize = 1024;

/* An encrypted image that no key unlocked, and what the tool says of it. */
bool image_is_locked(zb_handle *zb);
extern const char kLockedImage[];

/* An image name as the tool prints it: a URL-form name's password hidden. */
std::string shown_name(const char *name);

int region_hash(region &r, zb_handle *zb, const char *alg);
/* Opens the image read-only; null with errno set, and with the reason in
 * why when its passphrase source could not be read. */
zb_handle *open_image(const char *filename, std::string &why);
/* The cause the tool prints after an open failed with err: the system's
 * text, except for a file whose content cannot be read (EIO, EINVAL),
 * where the library's reason names what it found ("cut off inside
 * segment page13 at byte 4096"). */
std::string open_failure_cause(int err);
std::string region_to_xml(const region &r);
int make_diskprint(const char *filename);
/* Collects the hash elements of a stored diskprint document of len bytes
 * into out, in document order.  0 when the whole document parsed; -1 after a
 * syntax error, with the elements read up to it in out. */
int read_diskprint(const char *buf, size_t len, std::vector<region> &out);
/* Decodes the hex digest of every region and returns the strongest digest
 * algorithm named in them that can be computed, or null. */
const EVP_MD *strongest_digest(std::vector<region> &regions);
[[noreturn]] void verify_diskprint(const char *image, const char *xmlfile);

#endif
