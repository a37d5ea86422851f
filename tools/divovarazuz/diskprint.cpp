/*
 * diskprint.cpp -- writing the diskprint element of one image: its name,
 * size, sector size, the metadata segments it carries and the SHA-256 and
 * SHA-1 digests of 116 sampled ranges (eight of 128 KiB at the start, eight
 * at the end, one hundred of 64 KiB at pseudo-random sector offsets).
 */
#include "diskprint.h"

#include "hex.h"
#include "secrets.h"

#include <openssl/evp.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kEdgeRangeBytes = 131072;
constexpr int kEdgeRanges = 8;
constexpr uint64_t kRandomRangeBytes = 65536;
constexpr int kRandomRanges = 100;
constexpr int64_t kRandomMarginSectors = 128;
constexpr size_t kMetadataBuffer = 65536;
constexpr size_t kReadChunk = 65536;

const char *const kMetadataNames[] = {
    "md5",
    "sha1",
    "sha256",
    "creator",
    "case_num",
    "image_gid",
    "acquisition_iso_country",
    "acquisition_commandline",
    "acquisition_date",
    "acquisition_notes",
    "acquisition_tecnician",
    "batch_name",
    "batch_item_name",
};

const char *const kDigestNames[] = {"SHA256", "SHA1"};

/* The tool's pseudo-random generator: a 32-bit linear congruential generator
 * that starts at 1 and is never reseeded, so a diskprint depends only on the
 * image's sector count and sector size. */
uint32_t lcg_state = 1;

uint32_t lcg_draw()
{
    lcg_state = lcg_state * 214013u + 2531011u;
    return (lcg_state >> 16) & 32767u;
}

uint64_t random64()
{
    uint64_t r1 = lcg_draw();
    uint64_t r2 = lcg_draw();
    return (r1 << 32) + r2;
}

/* Escapes the characters that would end or break a single-quoted attribute. */
std::string xml_attribute_text(const char *s)
{
    std::string out;
    for (; *s; s++) {
        switch (*s) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: out += *s;
        }
    }
    return out;
}

void xml_text_element(const char *indent, const char *name, const char *value)
{
    std::string text;
    for (const char *p = value; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7e || strchr("<>\r\n&'\"", c))
            continue;
        text += static_cast<char>(c);
    }
    printf("%s<%s>%s</%s>", indent, name, text.c_str(), name);
}

void xml_base16_element(const char *indent, const char *name, const unsigned char *bytes,
                        size_t len)
{
    printf("%s<%s coding='base16'>%s</%s>\n", indent, name, zbtool::hex(bytes, len).c_str(), name);
}

struct md_ctx_deleter {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

} // namespace

int region_hash(region &r, zb_handle *zb, const char *alg)
{
    const EVP_MD *md = EVP_get_digestbyname(alg);
    if (!md)
        return -1;
    std::unique_ptr<EVP_MD_CTX, md_ctx_deleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        return -1;
    if (zb_seek(zb, static_cast<int64_t>(r.start), 0) != static_cast<int64_t>(r.start))
        return -1;
    static unsigned char buf[kReadChunk];
    for (uint64_t offset = 0; offset < r.bytes;) {
        size_t chunk =
            r.bytes - offset >= kReadChunk ? kReadChunk : static_cast<size_t>(r.bytes - offset);
        ptrdiff_t got = zb_read(zb, buf, chunk);
        if (got < 0 || static_cast<size_t>(got) < chunk)
            return -1;
        EVP_DigestUpdate(ctx.get(), buf, chunk);
        offset += chunk;
    }
    auto digest = std::make_unique<unsigned char[]>(kDigestBufferSize);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.get(), &len) != 1)
        return -1;
    r.digest = std::move(digest);
    r.digest_bits = 8 * len;
    r.alg = alg;
    r.hex = zbtool::hex(r.digest.get(), len);
    return 0;
}

std::string region_to_xml(const region &r)
{
    char head[160];
    snprintf(head, sizeof head,
             "<hash coding='base16' start='%" PRIu64 "' bytes='%" PRIu64 "' alg='", r.start,
             r.bytes);
    return head + r.alg + "'>" + r.hex + "</hash>";
}

/* Opens the image read-only, with the passphrase and key its sources give,
 * read once.  The ranges are read in order of their start, each twice (once
 * per digest), so the page cache only needs the pages of one range: unless
 * ZEBLIB_CACHE_PAGES says otherwise, it gets that many slots rather than the
 * library's 32, which would hold 512 MiB of 16 MiB pages (the number
 * depends on the page size, known once the image is open). */
zb_handle *open_image(const char *filename, std::string &why)
{
    zbtool::open_secrets secrets;
    why.clear();
    if (zbtool::secrets_from_environment(filename, secrets, why) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    const zb_open_options options = secrets.options();
    zb_handle *zb = zb_open_with_options(filename, O_RDONLY, 0, &options);
    if (zb && !getenv("ZEBLIB_CACHE_PAGES")) {
        uint32_t pagesize = zb_page_size(zb);
        if (pagesize > 0)
            zb_set_cache_pages(
                zb, static_cast<int>(std::min<uint64_t>(32, kEdgeRangeBytes / pagesize + 2)));
    }
    return zb;
}

std::string open_failure_cause(int err)
{
    const char *why = zb_get_last_open_error();
    if ((err == EIO || err == EINVAL || err == 0) && why && why[0])
        return why;
    return strerror(err);
}

std::string shown_name(const char *name)
{
    std::string out(zb_redact_name(name, nullptr, 0) + 1, '\0');
    out.resize(zb_redact_name(name, out.data(), out.size()));
    return out;
}

const char kLockedImage[] =
    "the image is encrypted and no key unlocked it; give its passphrase in "
    "ZEBLIB_PASSPHRASE, ZEBLIB_PASSPHRASE_FILE or ZEBLIB_PASSPHRASE_FD, or its private key "
    "in ZEBLIB_DECRYPTING_PRIVATE_KEYFILE";

bool image_is_locked(zb_handle *zb)
{
    errno = 0;
    return zb_get_imagesize(zb) < 0 && errno == EPERM;
}

int make_diskprint(const char *filename)
{
    const std::string shown = shown_name(filename);
    std::string why;
    zb_handle *zb = open_image(filename, why);
    if (!zb) {
        if (!why.empty())
            fprintf(stderr, "%s: %s\n", shown.c_str(), why.c_str());
        else
            fprintf(stderr, "%s: %s", shown.c_str(), open_failure_cause(errno).c_str());
        return -1;
    }
    /* Without its key an encrypted image has no bytes to sample: no
     * diskprint rather than an empty one. */
    if (image_is_locked(zb)) {
        fprintf(stderr, "%s: %s\n", shown.c_str(), kLockedImage);
        zb_close(zb);
        return -1;
    }
    printf("<!-- XML generated by %s version %s -->\n", PROGRAM_NAME, PROGRAM_VERSION);
    printf("<diskprint image_filename='%s'>\n", xml_attribute_text(shown.c_str()).c_str());

    int64_t imagesize = zb_get_imagesize(zb);
    if (imagesize > 0)
        printf("  <imagesize>%" PRIu64 "</imagesize>\n", static_cast<uint64_t>(imagesize));

    uint32_t sectorsize = 512;
    uint32_t arg = 0;
    if (zb_get_seg(zb, "sectorsize", &arg, nullptr, nullptr) == 0)
        sectorsize = arg;
    if (sectorsize == 0)
        sectorsize = 512;
    int64_t sectors = imagesize / static_cast<int64_t>(sectorsize);
    if (sectors > 0)
        printf("  <sectorsize>%lu</sectorsize>\n", static_cast<unsigned long>(sectorsize));

    std::vector<unsigned char> value(kMetadataBuffer + 1);
    for (const char *name : kMetadataNames) {
        size_t len = kMetadataBuffer;
        if (zb_get_seg(zb, name, nullptr, value.data(), &len) != 0 || len > kMetadataBuffer)
            continue;
        value[len] = 0;
        if (zb_is_hex_segment(name))
            xml_base16_element("  ", name, value.data(), len);
        else
            xml_text_element("  ", name, reinterpret_cast<const char *>(value.data()));
    }

    std::vector<region> regions;
    regions.reserve(2 * kEdgeRanges + kRandomRanges);
    for (int i = 0; i < kEdgeRanges; i++)
        regions.emplace_back(static_cast<uint64_t>(i) * kEdgeRangeBytes, kEdgeRangeBytes);
    for (int j = 0; j < kEdgeRanges; j++)
        regions.emplace_back(static_cast<uint64_t>(imagesize -
                                                   (kEdgeRanges - j) *
                                                       static_cast<int64_t>(kEdgeRangeBytes)),
                             kEdgeRangeBytes);
    if (sectors > kRandomMarginSectors) {
        uint64_t modulus = static_cast<uint64_t>(sectors - kRandomMarginSectors);
        for (int k = 0; k < kRandomRanges; k++)
            regions.emplace_back(random64() % modulus * sectorsize, kRandomRangeBytes);
    }
    std::sort(regions.begin(), regions.end(),
              [](const region &a, const region &b) { return a.start < b.start; });
    /* The library decodes the pages of the ranges ahead, on its workers. */
    std::vector<zb_range> ranges;
    ranges.reserve(regions.size());
    for (const region &r : regions)
        ranges.push_back({r.start, r.bytes});
    zb_read_ahead(zb, ranges.data(), ranges.size());

    fputs("  <hashes>\n", stdout);
    for (auto &r : regions)
        for (const char *alg : kDigestNames)
            if (region_hash(r, zb, alg) == 0)
                printf("  %s\n", region_to_xml(r).c_str());
    fputs("  </hashes>\n", stdout);
    fputs("</diskprint>\n", stdout);
    zb_close(zb);
    return 0;
}
