/*
 * diskprint_document.h -- the diskprint document of one open image, as
 * divovarazuz prints it: its name, size, sector size, the metadata segments
 * it carries and the SHA-256 and SHA-1 digests of 116 sampled ranges.  Only
 * the public interface of the library is used, so that the tool (linked with
 * the static library) and the Python binding (linked with libzeblib.so) make
 * the same document from the same code.
 */
#ifndef DIVOVARAZUZ_DISKPRINT_DOCUMENT_H
#define DIVOVARAZUZ_DISKPRINT_DOCUMENT_H

#include <zeblib.h>

#include <cstdint>
#include <memory>
#include <string>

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

/* Reads the region from the image and fills its digest with the named
 * algorithm ("SHA256", "SHA1", ...).  0, or -1 when the algorithm is
 * unknown or the bytes cannot be read whole. */
int region_hash(region &r, zb_handle *zb, const char *alg);
std::string region_to_xml(const region &r);

/* An image name as the tool prints it: a URL-form name's password hidden. */
std::string shown_name(const char *name);

/* An encrypted image that no key unlocked. */
bool image_is_locked(zb_handle *zb);

/* The <diskprint> element of the image, named shown_name in it, ending in
 * a line feed.  The ranges depend only on the image's size and sector size;
 * the handle's position afterwards is wherever the last read left it, and
 * its read-ahead list is the list of the ranges. */
std::string diskprint_element(zb_handle *zb, const std::string &shown_name);

/* The whole document divovarazuz prints: the XML declaration and the
 * <diskprints> frame around diskprint_element. */
std::string diskprint_document(zb_handle *zb, const std::string &shown_name);

/* The frame of the document, before and after the elements. */
extern const char kDiskprintsHead[];
extern const char kDiskprintsTail[];

#endif
