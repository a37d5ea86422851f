/*
 * helpers.cpp -- pure helpers that every layer uses: the quad encoding,
 * bounded string copies, predicates on segment names (hex, quad, page,
 * page hash, encryption and signature names), the suffix test, SHA-256 and
 * the digest of a segment, the all-zero test, and image names (extension,
 * URL parts, a name with its password hidden).  None of them touches a
 * driver or a segment.
 */
#include "c_edge.h"
#include "handle.h"

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>
#include <strings.h>
#include <sys/mman.h>

// Classifies segment names by plain text comparison, converts and copies small values, takes
// SHA-256 digests, splits and masks URL-form names, and supplies page buffers. The name tests
// build on one another: the signature test joins the suffix and bill tests, while the page hash
// and stored page lookups cut a tail off a copy of the name and pass the rest to
// zb_page_number_of. The text parts of a split URL come from zb_dup_text and belong to the caller.
// The one state kept between calls is the atomic count of mappings, so no order of calls is
// needed, except that a page buffer goes back with the size it was requested with.
int zb_has_suffix(const char *text, const char *suffix)
{
    if (!text || !suffix)
        return 0;
    size_t n = strlen(text), m = strlen(suffix);
    // The text must be longer than the suffix, so "page7/aes256" ends in "/aes256" but the bare
    // "/aes256" does not. The length test comes first because n - m would wrap around for a
    // shorter text.
    return n > m && memcmp(text + n - m, suffix, m) == 0 ? 1 : 0;
}

int zb_sha256(const void *data, size_t len, unsigned char out[32])
{
    return zb_guard<int>(-1, [&]() -> int {
        unsigned int n = 0;
        EVP_Digest(data, len, out, &n, EVP_sha256(), nullptr);
        return 0;
    });
}

// Hashes the name with its terminating zero, then arg as four bytes, then the value. The
// terminator marks where the name ends, so that its last characters cannot be taken for bytes of
// arg. Returns 1 when each digest step succeeded and 0 when one failed or no context could be had.
int zb_segment_digest(unsigned char out[32], uint32_t arg, const char *name, const void *value,
                      size_t vallen)
{
    return zb_guard<int>(-1, [&]() -> int {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        if (!ctx)
            return 0;
        // Most significant byte first, whatever the byte order of the machine: an arg of 1 is
        // hashed as 00 00 00 01. Another order would change the digest.
        unsigned char be[4] = {
            static_cast<unsigned char>(arg >> 24), static_cast<unsigned char>(arg >> 16),
            static_cast<unsigned char>(arg >> 8), static_cast<unsigned char>(arg)};
        unsigned int n = 0;
        // The && chain stops at the first step that fails, and out is then not finalised. The
        // context is freed on either outcome.
        int r = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                        EVP_DigestUpdate(ctx, name, strlen(name) + 1) == 1 &&
                        EVP_DigestUpdate(ctx, be, sizeof be) == 1 &&
                        EVP_DigestUpdate(ctx, value, vallen) == 1
                    ? EVP_DigestFinal_ex(ctx, out, &n)
                    : 0;
        EVP_MD_CTX_free(ctx);
        return r;
    });
}

// Matches the exact name "zebkey_aes256", a name with something before "/aes256", or a name that
// starts with the ten characters "zebkey_evp", whatever follows them.
int zb_is_encryption_segment(const char *name)
{
    return zb_guard<int>(-1, [&]() -> int {
        return (!strcmp(name, "zebkey_aes256") || zb_has_suffix(name, "/aes256") ||
                !strncmp(name, "zebkey_evp", 10))
                   ? 1
                   : 0;
    });
}

int zb_is_bill_of_materials_name(const char *name)
{
    return zb_guard<int>(-1, [&]() -> int {
        /* "zebbom" and one or more decimal digits: no sign, no blank, nothing
         * after them, so that no other name passes for a bill. */
        static const char prefix[] = "zebbom";
        if (!name || strncmp(name, prefix, sizeof prefix - 1) != 0)
            return 0;
        // sizeof counts the terminator, so the prefix is 6 characters long and digits points just
        // behind it. "zebbom" alone is refused by the next test, "zebbom12" passes and "zebbom1a"
        // fails in the loop.
        const char *digits = name + sizeof prefix - 1;
        if (*digits == 0)
            return 0;
        for (const char *p = digits; *p; p++)
            if (*p < '0' || *p > '9')
                return 0;
        return 1;
    });
}

int zb_is_signature_segment(const char *name)
{
    return zb_guard<int>(-1, [&]() -> int {
        return (zb_has_suffix(name, "/sha256") || zb_is_bill_of_materials_name(name)) ? 1 : 0;
    });
}

// A null name gives 0. The scan stops one character past the limit, which is enough to tell a name
// that is too long without reading to its end.
int zb_name_can_be_signed(const char *name)
{
    return zb_guard<int>(-1, [&]() -> int {
        /* The signature of N is stored as N + "/sha256", and a segment name has
         * room for 63 characters. */
        return name && strnlen(name, ZB_LONGEST_SIGNED_NAME + 1) <= ZB_LONGEST_SIGNED_NAME ? 1 : 0;
    });
}

// A quad is two 32-bit words, the low word first, each with its most significant byte first. The
// bytes 00 00 00 02 00 00 00 01 therefore give lo = 2 and hi = 1, which is 0x100000002. This is
// not a plain big-endian 64-bit number.
uint64_t zb_decode_quad(const unsigned char *b)
{
    return zb_guard<uint64_t>(0, [&]() -> uint64_t {
        uint64_t lo =
            (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
        uint64_t hi =
            (uint64_t{b[4]} << 24) | (uint64_t{b[5]} << 16) | (uint64_t{b[6]} << 8) | b[7];
        return (hi << 32) | lo;
    });
}

// The inverse of zb_decode_quad; b must have room for 8 bytes. The two must change together, or
// stored values no longer read back.
void zb_encode_quad(uint64_t value, unsigned char *b)
{
    zb_guard_void([&] {
        uint32_t lo = static_cast<uint32_t>(value);
        uint32_t hi = static_cast<uint32_t>(value >> 32);
        for (int i = 0; i < 4; i++) {
            // The shift runs 24, 16, 8, 0, so each word is written from its top byte down.
            b[i] = static_cast<unsigned char>(lo >> (24 - 8 * i));
            b[4 + i] = static_cast<unsigned char>(hi >> (24 - 8 * i));
        }
    });
}

// Compares whole names, so "md5" matches but "page3_md5" does not.
int zb_is_hex_segment(const char *name)
{
    return zb_guard<int>(-1, [&]() -> int {
        return (!strcmp(name, "md5") || !strcmp(name, "sha1") || !strcmp(name, "sha256") ||
                !strcmp(name, "image_gid"))
                   ? 1
                   : 0;
    });
}

int zb_is_quad_segment(const char *name)
{
    return zb_guard<int>(-1, [&]() -> int {
        return (!strcmp(name, "imagesize") || !strcmp(name, "badsectors") ||
                !strcmp(name, "blanksectors") || !strcmp(name, "devicesectors"))
                   ? 1
                   : 0;
    });
}

// Copies at most size - 1 characters and fills the rest of dest with zeros, so the result is
// terminated whenever size is not 0. Returns the number copied: "abcdef" into 4 bytes gives "abc"
// and 3. The source is read no further than size - 1 characters and may lack a terminator within
// them.
size_t zb_copy_bounded(char *dest, const char *src, size_t size)
{
    return zb_guard<size_t>(0, [&]() -> size_t {
        if (size == 0)
            return 0;
        size_t n = strnlen(src, size - 1);
        memcpy(dest, src, n);
        memset(dest + n, 0, size - n);
        return n;
    });
}

// Returns the length of the joined text, cut to fit. With size 6, "abcd" and "xyz" give have = 4
// and n = 1, so dest becomes "abcdx" and the result is 5. Unlike zb_copy_bounded it writes a
// single terminator and leaves the bytes behind it alone.
size_t zb_append_bounded(char *dest, const char *src, size_t size)
{
    return zb_guard<size_t>(0, [&]() -> size_t {
        if (size == 0)
            return 0;
        size_t have = strnlen(dest, size - 1);
        size_t n = strnlen(src, size - 1 - have);
        memcpy(dest + have, src, n);
        dest[have + n] = 0;
        return have + n;
    });
}

int64_t zb_page_number_of(const char *name)
{
    return zb_guard<int64_t>(-1, [&]() -> int64_t {
        const char *rest;
        if (!strncmp(name, "page", 4))
            rest = name + 4;
        else if (!strncmp(name, "seg", 3))
            rest = name + 3;
        else
            return -1;
        /* The number in the syntax of the %i conversion, and nothing after it. */
        char *end = nullptr;
        errno = 0;
        // Base 0 lets the prefix choose the radix: "page12" is 12, "page0x10" is 16 and "page010"
        // is 8.
        long long n = strtoll(rest, &end, 0);
        if (end == rest || *end != 0)
            return -1;
        const char *p = rest;
        while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
            p++;
        if (*p == '+' || *p == '-')
            p++;
        if (*p < '0' || *p > '9')
            return -1;
        return static_cast<int64_t>(n);
    });
}

// Takes a name such as "page12_md5": the part before the first underscore goes to
// zb_page_number_of, which gives 12, and "md5" is copied to suffix if the caller passed a buffer.
// On failure suffix is left untouched.
int64_t zb_page_hash_number_of(const char *name, char *suffix, size_t size)
{
    return zb_guard<int64_t>(-1, [&]() -> int64_t {
        const char *us = strchr(name, '_');
        if (!us || strcmp(us + 1, "md5") != 0)
            return -1;
        char prefix[64];
        size_t n = static_cast<size_t>(us - name);
        // The prefix needs a byte for its terminator, so at most 63 characters fit.
        if (n >= sizeof prefix)
            return -1;
        memcpy(prefix, name, n);
        prefix[n] = 0;
        int64_t page = zb_page_number_of(prefix);
        // Refuses both a prefix that is no page name and one with a negative number.
        if (page < 0)
            return -1;
        if (suffix && size > 0)
            zb_copy_bounded(suffix, us + 1, size);
        return page;
    });
}

// Gives the page number of a page segment whether its name is plain or enciphered: "page7" and
// "page7/aes256" both give 7. The tail is cut from a local copy, so the caller's name stays as it
// was.
int64_t zb_stored_page_number_of(const char *name)
{
    /* No segment name is longer than 63 characters. */
    char plain[64];
    const size_t len = strnlen(name, sizeof plain);
    if (len >= sizeof plain)
        return -1;
    memcpy(plain, name, len + 1);
    static const char kEnciphered[] = "/aes256";
    const size_t suffix = sizeof kEnciphered - 1;
    if (len > suffix && memcmp(plain + len - suffix, kEnciphered, suffix) == 0)
        plain[len - suffix] = 0;
    return zb_page_number_of(plain);
}

int zb_all_zero(const void *buf, size_t len)
{
    return zb_guard<int>(-1, [&]() -> int {
        // Must come before p[0] is read, since an empty buffer has no first byte. With one byte
        // the memcmp below compares nothing and the first byte decides.
        if (len == 0)
            return 1;
        const auto *p = static_cast<const unsigned char *>(buf);
        /* Every byte is zero when the first is and each equals its successor. */
        return (p[0] == 0 && memcmp(p, p + 1, len - 1) == 0) ? 1 : 0;
    });
}

// Copies n bytes, which need not be terminated, and adds a terminator. The result is released with
// free; null means no memory.
char *zb_dup_text(const char *s, size_t n)
{
    char *d = static_cast<char *>(malloc(n + 1));
    if (!d)
        return nullptr;
    memcpy(d, s, n);
    d[n] = 0;
    return d;
}

namespace {

// A null out tells that the caller does not want this part. Without memory the part is set to
// null.
void set_out(char **out, const char *s, size_t n)
{
    if (out)
        *out = zb_dup_text(s, n);
}

} // namespace

// Returns a pointer into name, not a copy. A name without a dot, or whose last dot is its first
// character, is returned whole, so zb_has_extension("raw", "raw") is 1.
const char *zb_name_extension(const char *name)
{
    return zb_guard<const char *>(nullptr, [&]() -> const char * {
        const char *dot = strrchr(name, '.');
        if (!dot || dot == name)
            return name;
        return dot + 1;
    });
}

int zb_has_extension(const char *name, const char *extension)
{
    return zb_guard<int>(-1, [&]() -> int {
        return strcasecmp(zb_name_extension(name), extension) == 0 ? 1 : 0;
    });
}

void zb_split_url(const char *name, char **protocol, char **host, char **user, char **password,
                  int *port, char **path)
{
    zb_guard_void([&] {
        const char *sep = strstr(name, "://");
        if (!sep) {
            set_out(protocol, "file", 4);
            set_out(path, name, strlen(name));
            return;
        }
        set_out(protocol, name, static_cast<size_t>(sep - name));
        const char *rest = sep + 3;
        if (const char *at = strchr(rest, '@')) {
            const char *colon =
                static_cast<const char *>(memchr(rest, ':', static_cast<size_t>(at - rest)));
            if (colon) {
                set_out(user, rest, static_cast<size_t>(colon - rest));
                set_out(password, colon + 1, static_cast<size_t>(at - colon - 1));
            } else {
                set_out(user, rest, static_cast<size_t>(at - rest));
            }
            rest = at + 1;
        }
        // Without a slash there is no host part: the whole remainder becomes the path.
        if (const char *slash = strchr(rest, '/')) {
            const char *colon =
                static_cast<const char *>(memchr(rest, ':', static_cast<size_t>(slash - rest)));
            if (colon) {
                set_out(host, rest, static_cast<size_t>(colon - rest));
                // atoi needs terminated text, so the digits between colon and slash are copied
                // first.
                if (port)
                    *port = atoi(std::string(colon + 1, slash).c_str());
            } else {
                set_out(host, rest, static_cast<size_t>(slash - rest));
            }
            rest = slash + 1;
        }
        set_out(path, rest, strlen(rest));
    });
}

int zb_is_local_name(const char *name)
{
    return zb_guard<int>(-1, [&]() -> int {
        return (strncmp(name, "file://", 7) == 0 || !strstr(name, "://")) ? 1 : 0;
    });
}

std::string zb_redacted_name(const char *name)
{
    const char *sep = strstr(name, "://");
    if (!sep)
        return name;
    const char *rest = sep + 3;
    /* The password runs to the last '@' before the path: one that holds an
     * '@' of its own is hidden whole. */
    const char *at = nullptr;
    for (const char *c = rest; *c && *c != '/'; c++)
        if (*c == '@')
            at = c;
    if (!at)
        at = strchr(rest, '@');
    if (!at)
        return name;
    const char *colon =
        static_cast<const char *>(memchr(rest, ':', static_cast<size_t>(at - rest)));
    if (!colon)
        return name;
    // Keeps the name up to and including the colon and resumes at the '@'. The five stars are
    // fixed, so the length of the password does not show.
    return std::string(name, colon + 1) + "*****" + at;
}

// Returns the length of the whole redacted name even when out received less, so a result of size
// or more means it was cut. With size 0 nothing is written.
size_t zb_redact_name(const char *name, char *out, size_t size)
{
    return zb_guard<size_t>(0, [&]() -> size_t {
        try {
            const std::string shown = zb_redacted_name(name);
            if (size > 0)
                zb_copy_bounded(out, shown.c_str(), size);
            return shown.size();
        } catch (...) { /* no memory for the copy: nothing shown */
            if (size > 0)
                out[0] = 0;
            return 0;
        }
    });
}

namespace {
/* From this size on a page buffer is mapped rather than taken from the heap. */
constexpr size_t kMappedBuffer = size_t{1} << 20;
// Counts the mappings requested by allocate. Relaxed order is enough because no other data depends
// on the counter.
std::atomic<uint64_t> mappings{0};
} // namespace

uint64_t zb_page_buffer_mappings() { return mappings.load(std::memory_order_relaxed); }

template <> unsigned char *zb_page_allocator<unsigned char>::allocate(size_t n)
{
    if (n < kMappedBuffer) {
        // malloc(0) may return null, which would look like a lack of memory, so at least one byte
        // is requested.
        void *p = malloc(n ? n : 1);
        if (!p)
            throw std::bad_alloc();
        return static_cast<unsigned char *>(p);
    }
    mappings.fetch_add(1, std::memory_order_relaxed);
    void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    return static_cast<unsigned char *>(p);
}

// n must be the size given to allocate, since it alone tells whether p came from malloc or from
// mmap.
template <> void zb_page_allocator<unsigned char>::deallocate(unsigned char *p, size_t n)
{
    if (n < kMappedBuffer)
        free(p);
    else
        munmap(p, n);
}

/* Parses "FIRST COUNT\n" lines: strictly decimal, one blank between, every
 * line ended, runs ascending and apart.  False on anything else. */
bool zb_parse_bad_sector_map(const char *text, size_t len, std::vector<zb_sector_run> &out)
{
    size_t i = 0;
    const auto number = [&](uint64_t &v) {
        if (i >= len || text[i] < '0' || text[i] > '9')
            return false;
        v = 0;
        for (; i < len && text[i] >= '0' && text[i] <= '9'; i++) {
            const uint64_t d = static_cast<uint64_t>(text[i] - '0');
            // Tests before multiplying, so v * 10 + d cannot wrap. At v = 1844674407370955161 a
            // digit 5 still fits and gives UINT64_MAX, while a 6 is refused.
            if (v > (UINT64_MAX - d) / 10)
                return false;
            v = v * 10 + d;
        }
        return true;
    };
    while (i < len) {
        zb_sector_run r{};
        // Each i >= len test stands before the read of text[i], as the text need not be
        // terminated.
        if (!number(r.first) || i >= len || text[i++] != ' ' || !number(r.count) || i >= len ||
            text[i++] != '\n')
            return false;
        // Refuses empty runs and makes sure that first + count fits in 64 bits, which the next
        // test relies on for the previous run.
        if (r.count == 0 || r.first > UINT64_MAX - r.count)
            return false;
        // Touching runs are refused too: after "0 5" a run may start at 6 but not at 5. Runs
        // accepted before a failure stay in out.
        if (!out.empty() && r.first <= out.back().first + out.back().count)
            return false;
        out.push_back(r);
    }
    return true;
}
