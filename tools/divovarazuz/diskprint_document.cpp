/*
 * diskprint_document.cpp -- the diskprint element of one open image: its
 * name, size, sector size, the metadata segments it carries and the SHA-256
 * and SHA-1 digests of 116 sampled ranges (eight of 128 KiB at the start,
 * eight at the end, one hundred of 64 KiB at pseudo-random sector offsets).
 * The text is built in memory and handed back; nothing is printed here.
 */
#include "diskprint_document.h"

#include "hex.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdint>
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
 * that starts at 1 for every document, so a diskprint depends only on the
 * image's sector count and sector size. */
struct lcg {
    uint32_t state = 1;

    uint32_t draw()
    {
        state = state * 214013u + 2531011u;
        return (state >> 16) & 32767u;
    }

    uint64_t random64()
    {
        uint64_t r1 = draw();
        uint64_t r2 = draw();
        return (r1 << 32) + r2;
    }
};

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

/* The length of the character at s (n > 0 bytes left) when it is a UTF-8
 * character that a document can hold and a terminal shows as itself, else
 * 0: a byte that begins no such character (not UTF-8, an overlong form, a
 * surrogate, beyond U+10FFFF), a control character (U+0000 to U+001F,
 * U+007F to U+009F), or U+FFFE and U+FFFF, which XML does not allow. */
size_t shown_character(const unsigned char *s, size_t n)
{
    const unsigned c = s[0];
    if (c < 0x20 || c == 0x7f)
        return 0;
    if (c < 0x80)
        return 1;
    size_t len = 0;
    uint32_t cp = 0, least = 0;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2, cp = c & 0x1f, least = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3, cp = c & 0x0f, least = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4, cp = c & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (s[i] & 0x3fu);
    }
    if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe ||
        cp == 0xffff || cp <= 0x9f)
        return 0;
    return len;
}

/* A file name as the document holds it.  A name made only of characters
 * shown as themselves is written as it is (escaped is false).  Any other
 * name is written escaped: every byte that is not part of such a character
 * as \xHH (two lowercase hex digits) and a backslash as \\, so that
 * the name's bytes can be had back exactly. */
std::string name_text(const std::string &name, bool &escaped)
{
    escaped = false;
    const auto *b = reinterpret_cast<const unsigned char *>(name.data());
    for (size_t i = 0; i < name.size() && !escaped;) {
        const size_t len = shown_character(b + i, name.size() - i);
        escaped = len == 0;
        i += len;
    }
    if (!escaped)
        return name;
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const size_t len = shown_character(b + i, name.size() - i);
        if (len == 0) {
            out += "\\x";
            out += digits[b[i] >> 4];
            out += digits[b[i] & 15];
            i++;
        } else if (b[i] == '\\') {
            out += "\\\\";
            i++;
        } else {
            out.append(name, i, len);
            i += len;
        }
    }
    return out;
}

void xml_text_element(std::string &out, const char *indent, const char *name, const char *value)
{
    std::string text;
    for (const char *p = value; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7e || strchr("<>\r\n&'\"", c))
            continue;
        text += static_cast<char>(c);
    }
    out += std::string(indent) + "<" + name + ">" + text + "</" + name + ">";
}

void xml_base16_element(std::string &out, const char *indent, const char *name,
                        const unsigned char *bytes, size_t len)
{
    out += std::string(indent) + "<" + name + " coding='base16'>" + zbtool::hex(bytes, len) + "</" +
           name + ">\n";
}

struct md_ctx_deleter {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

} // namespace

const char kDiskprintsHead[] = "<?xml version='1.0' encoding='UTF-8'?>\n<diskprints>\n";
const char kDiskprintsTail[] = "</diskprints>\n";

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
    std::vector<unsigned char> buf(kReadChunk);
    for (uint64_t offset = 0; offset < r.bytes;) {
        size_t chunk =
            r.bytes - offset >= kReadChunk ? kReadChunk : static_cast<size_t>(r.bytes - offset);
        ptrdiff_t got = zb_read(zb, buf.data(), chunk);
        if (got < 0 || static_cast<size_t>(got) < chunk)
            return -1;
        EVP_DigestUpdate(ctx.get(), buf.data(), chunk);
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

std::string shown_name(const char *name)
{
    std::string out(zb_redact_name(name, nullptr, 0) + 1, '\0');
    out.resize(zb_redact_name(name, out.data(), out.size()));
    return out;
}

bool image_is_locked(zb_handle *zb)
{
    errno = 0;
    return zb_get_imagesize(zb) < 0 && errno == EPERM;
}

std::string diskprint_element(zb_handle *zb, const std::string &shown)
{
    std::string out;
    char line[256];
    out += "<!-- XML generated by " PROGRAM_NAME " version " PROGRAM_VERSION " -->\n";
    bool escaped = false;
    const std::string attribute = xml_attribute_text(name_text(shown, escaped).c_str());
    out += "<diskprint image_filename='" + attribute + "'" +
           (escaped ? " image_filename_coding='escaped'" : "") + ">\n";

    int64_t imagesize = zb_get_imagesize(zb);
    if (imagesize > 0) {
        snprintf(line, sizeof line, "  <imagesize>%" PRIu64 "</imagesize>\n",
                 static_cast<uint64_t>(imagesize));
        out += line;
    }

    uint32_t sectorsize = 512;
    uint32_t arg = 0;
    if (zb_get_seg(zb, "sectorsize", &arg, nullptr, nullptr) == 0)
        sectorsize = arg;
    if (sectorsize == 0)
        sectorsize = 512;
    int64_t sectors = imagesize / static_cast<int64_t>(sectorsize);
    if (sectors > 0) {
        snprintf(line, sizeof line, "  <sectorsize>%lu</sectorsize>\n",
                 static_cast<unsigned long>(sectorsize));
        out += line;
    }

    std::vector<unsigned char> value(kMetadataBuffer + 1);
    for (const char *name : kMetadataNames) {
        size_t len = kMetadataBuffer;
        if (zb_get_seg(zb, name, nullptr, value.data(), &len) != 0 || len > kMetadataBuffer)
            continue;
        value[len] = 0;
        if (zb_is_hex_segment(name))
            xml_base16_element(out, "  ", name, value.data(), len);
        else
            xml_text_element(out, "  ", name, reinterpret_cast<const char *>(value.data()));
    }

    lcg random;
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
            regions.emplace_back(random.random64() % modulus * sectorsize, kRandomRangeBytes);
    }
    std::sort(regions.begin(), regions.end(),
              [](const region &a, const region &b) { return a.start < b.start; });
    /* The library decodes the pages of the ranges ahead, on its workers. */
    std::vector<zb_range> ranges;
    ranges.reserve(regions.size());
    for (const region &r : regions)
        ranges.push_back({r.start, r.bytes});
    zb_read_ahead(zb, ranges.data(), ranges.size());

    out += "  <hashes>\n";
    for (auto &r : regions)
        for (const char *alg : kDigestNames)
            if (region_hash(r, zb, alg) == 0)
                out += "  " + region_to_xml(r) + "\n";
    out += "  </hashes>\n";
    out += "</diskprint>\n";
    return out;
}

std::string diskprint_document(zb_handle *zb, const std::string &shown)
{
    return kDiskprintsHead + diskprint_element(zb, shown) + kDiskprintsTail;
}
