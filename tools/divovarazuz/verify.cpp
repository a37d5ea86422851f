/*
 * verify.cpp -- checking an image against a stored diskprint: every hash
 * element of the document is collected, the strongest digest algorithm that
 * both the document and the digest library offer is chosen, and that digest
 * is recomputed over each listed range until the first mismatch.
 */
#include "diskprint.h"

#include <expat.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Turns the XML text of a stored diskprint into regions and then recomputes their digests from the
// image. Expat calls the three handlers below with one diskprint_reader as their shared state: a
// hash start tag fills current, character data gathers in text, and the end tag appends the
// finished region to regions. read_diskprint hands that list to verify_diskprint, which must open
// the image first, then has strongest_digest pick one algorithm, and rehashes the ranges listed
// under its name.
struct diskprint_reader {
    XML_Parser parser = nullptr;
    bool inside_hash = false;
    std::string text;
    region current;
    std::vector<region> regions;
};

// Every start tag resets the state, so a hash element that has a child element is dropped: the
// child clears inside_hash, and the closing hash tag then finds nothing to record.
void XMLCALL start_element(void *user, const XML_Char *name, const XML_Char **attrs)
{
    auto *rd = static_cast<diskprint_reader *>(user);
    rd->text.clear();
    rd->inside_hash = false;
    if (strcmp(name, "hash") != 0)
        return;
    // A fresh region keeps attributes of the previous element from leaking in; a missing start or
    // bytes stays 0.
    rd->current = region();
    for (int i = 0; attrs[i] && attrs[i + 1]; i += 2) {
        const char *key = attrs[i], *val = attrs[i + 1];
        if (!strcmp(key, "coding"))
            rd->current.coding = val;
        else if (!strcmp(key, "start"))
            rd->current.start = strtoull(val, nullptr, 10);
        else if (!strcmp(key, "bytes"))
            rd->current.bytes = strtoull(val, nullptr, 10);
        else if (!strcmp(key, "alg"))
            rd->current.alg = val;
    }
    rd->inside_hash = true;
}

// Expat may deliver the text of one element in several calls, so the pieces are appended and used
// only at the end tag.
void XMLCALL character_data(void *user, const XML_Char *s, int len)
{
    auto *rd = static_cast<diskprint_reader *>(user);
    if (rd->inside_hash)
        rd->text.append(s, static_cast<size_t>(len));
}

void XMLCALL end_element(void *user, const XML_Char *name)
{
    auto *rd = static_cast<diskprint_reader *>(user);
    if (!rd->inside_hash)
        return;
    if (!strcmp(name, "hash")) {
        // With any other coding the region is still recorded, but its hex stays empty and later
        // decodes to 0 bits.
        if (rd->current.coding == "base16")
            rd->current.hex = rd->text;
        rd->regions.push_back(rd->current);
    }
    rd->inside_hash = false;
}

// A character that is no hex digit counts as 0, so bad text keeps its length when decoded: "zz"
// gives one zero byte.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

/* An algorithm counts as available only when a digest computation with it
 * can be started: the library knows some names (MD4, whirlpool) that it
 * cannot compute without a provider that is not loaded. */
bool digest_usable(const EVP_MD *md)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

bool regions_equal(const region &a, const region &b)
{
    return a.start == b.start && a.bytes == b.bytes && a.hex == b.hex;
}

} // namespace

// Writes at most capacity bytes and returns the number of bits written. An odd last digit is
// dropped: "a1f" gives the byte 0xa1 and 8. The closing zero is stored only when room is left.
uint32_t hex_decode(const char *text, size_t capacity, unsigned char *out)
{
    size_t n = 0;
    for (; text[0] && text[1] && n < capacity; text += 2)
        out[n++] = static_cast<unsigned char>(hex_value(text[0]) << 4 | hex_value(text[1]));
    if (n < capacity)
        out[n] = 0;
    return static_cast<uint32_t>(8 * n);
}

// Strength here means digest length: 64 hex digits decode to 256 bits and 40 to 160, so the
// 256-bit name is tried first. Only the first name seen for each length is kept; if it cannot be
// computed, the next shorter length is tried.
const EVP_MD *strongest_digest(std::vector<region> &regions)
{
    std::vector<std::pair<uint32_t, std::string>> lengths; /* bits, first alg seen */
    for (auto &r : regions) {
        size_t cap = r.hex.size() / 2;
        // The extra byte keeps the allocation non-empty when hex is empty.
        r.digest = std::make_unique<unsigned char[]>(cap + 1);
        r.digest_bits = hex_decode(r.hex.c_str(), cap, r.digest.get());
        bool seen = false;
        for (const auto &l : lengths)
            seen = seen || l.first == r.digest_bits;
        if (!seen)
            lengths.emplace_back(r.digest_bits, r.alg);
    }
    std::stable_sort(lengths.begin(), lengths.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &l : lengths) {
        const EVP_MD *md = EVP_get_digestbyname(l.second.c_str());
        if (md && digest_usable(md))
            return md;
    }
    return nullptr;
}

int read_diskprint(const char *buf, size_t len, std::vector<region> &out)
{
    diskprint_reader rd;
    rd.parser = XML_ParserCreate(nullptr);
    if (!rd.parser)
        return -1;
    XML_SetUserData(rd.parser, &rd);
    XML_SetElementHandler(rd.parser, start_element, end_element);
    XML_SetCharacterDataHandler(rd.parser, character_data);
    /* The parser takes an int length: a larger document goes in pieces. */
    constexpr size_t kPiece = 1u << 30;
    bool ok = true;
    // The body runs once even for len 0, so that the parser gets its final call and can report an
    // empty document as an error. A 1.5 GiB document takes two calls, and only the second has n ==
    // len and is marked final.
    do {
        size_t n = std::min(len, kPiece);
        ok = XML_Parse(rd.parser, buf, static_cast<int>(n), n == len) == XML_STATUS_OK;
        buf += n;
        len -= n;
    } while (ok && len > 0);
    XML_ParserFree(rd.parser);
    // Done on failure too, which is how the caller gets the elements read before a syntax error.
    out = std::move(rd.regions);
    return ok ? 0 : -1;
}

void verify_diskprint(const char *image, const char *xmlfile)
{
    std::string why;
    zb_handle *zb = open_image(image, why);
    if (!zb && !why.empty()) {
        fprintf(stderr, "zb_open(%s): %s\n", shown_name(image).c_str(), why.c_str());
        exit(1);
    }
    if (!zb) {
        // Saved before the calls below, which could change errno.
        const int err = errno;
        fprintf(stderr, "zb_open(%s): : %s\n", shown_name(image).c_str(),
                open_failure_cause(err).c_str());
        exit(1);
    }
    if (image_is_locked(zb)) {
        fprintf(stderr, "zb_open(%s): %s\n", shown_name(image).c_str(), kLockedImage);
        exit(1);
    }
    /* Not waited on: a FIFO opens at once, and only a regular file is read
     * (a directory fails its read, as it always did). */
    int fd = open(xmlfile, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        zb_fatal(1, "open: %s", xmlfile);
    struct stat st;
    if (fstat(fd, &st) != 0)
        zb_fatal(1, "stat: %s", xmlfile);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "cannot read XML file: %s is not a regular file\n", xmlfile);
        exit(1);
    }
    size_t size = static_cast<size_t>(st.st_size);
    char *buf = static_cast<char *>(malloc(size + 1));
    if (!buf)
        zb_fatal(1, "malloc");
    ssize_t got = read(fd, buf, size);
    if (got < 0 || static_cast<size_t>(got) != size)
        zb_fatal(1, "cannot read XML file");
    buf[size] = 0;
    close(fd);

    std::vector<region> regions;
    /* After a syntax error the ranges read so far are used. */
    read_diskprint(buf, size, regions);
    free(buf);

    printf("Number of digests read: %zu\n", regions.size());
    const EVP_MD *md = strongest_digest(regions);
    // Without a usable digest this stays null, the loop below is skipped and both counters remain
    // 0, which leads to the "Cannot verify" line.
    const char *short_name = md ? OBJ_nid2sn(EVP_MD_get_type(md)) : nullptr;
    if (short_name)
        printf("Strongest hash available: %s\n", short_name);

    int matches = 0, mismatches = 0;
    for (size_t i = 0; short_name && i < regions.size() && mismatches == 0; i++) {
        const region &stored = regions[i];
        // Compared as text, so only entries spelled exactly like the short name are checked; the
        // others count neither as match nor as mismatch.
        if (stored.alg != short_name)
            continue;
        region fresh(stored.start, stored.bytes);
        // The result is not tested: a range that cannot be read leaves fresh.hex empty, which
        // differs from any non-empty stored digest and so counts as a mismatch.
        region_hash(fresh, zb, stored.alg.c_str());
        if (regions_equal(stored, fresh))
            matches++;
        else
            mismatches++;
    }
    if (mismatches > 0)
        fputs("Diskprint does not match.\n", stdout);
    else if (matches > 0)
        fputs("Diskprint matches.\n", stdout);
    else
        fputs("Cannot verify Diskprint; no available hash functions.\n", stdout);
    // The status is 0 for all three outcomes above; only the printed line tells them apart.
    exit(0);
}
