/*
 * segments.cpp -- segment access: the calls through which everything above
 * the drivers reads, lists, writes and deletes segments, over the base
 * layer's door to the driver's segment calls (which stores pending pages
 * first, see driver_segments.cpp).  On drivers that take part in
 * encryption (those without ZB_VNODE_NO_CRYPTO) values are enciphered on
 * write and deciphered on read, and written segments are offered for
 * signing.  Also quad segments and the helpers that create standard
 * metadata segments.
 */
#include "segments.h"
#include "c_edge.h"

#include "crypto.h"
#include "zb_sys.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

namespace {

const char kEncSuffix[] = "/aes256";

bool takes_crypto(const zb_handle *zb) { return !(zb->v->flags & ZB_VNODE_NO_CRYPTO); }

bool decrypting(const zb_handle *zb) { return takes_crypto(zb) && zb_crypto_decrypts(zb->crypto); }

bool key_loaded(const zb_handle *zb)
{
    return takes_crypto(zb) && zb_crypto_key_loaded(zb->crypto);
}

int unsupported()
{
    errno = ZB_ERROR_UNSUPPORTED;
    return -1;
}

/* The name an encrypted value is stored under: the suffix cut to what fits
 * the 63 characters of a segment name.  False when none of it fits: the
 * name would be the plain name itself (a 56-character name's signature
 * would be read as its own encrypted form). */
bool encrypted_name(char out[64], const char *name)
{
    if (strnlen(name, 64) >= 63)
        return false;
    zb_copy_bounded(out, name, 64);
    zb_append_bounded(out, kEncSuffix, 64);
    return true;
}

/* A buffer for stored forms that do not fit the caller's buffer, kept for
 * the next one (these are as large as a page, and come one per page read):
 * it grows to the largest such value read in the thread and holds only
 * ciphertext. */
std::vector<unsigned char> &stored_form_buffer()
{
    thread_local std::vector<unsigned char> buf;
    return buf;
}

/* Reads an encrypted value of stored_len bytes, more than the caller's
 * buffer holds: its padding and filler make it up to 16 bytes longer than
 * the plain value, which may still fit.  When it does, the stored form is
 * read into a buffer of its own and deciphered into the caller's.  -2
 * (E2BIG, the caller's length unchanged) when the plain value does not fit
 * either. */
int get_encrypted_with_retry(zb_handle *zb, const char *plain, const char *stored, uint32_t *arg,
                             void *data, size_t *datalen, size_t remembered, size_t stored_len)
{
    size_t plain_len = stored_len;
    if (zb_decrypt_value(zb, plain, nullptr, &plain_len) != 0)
        return -1;
    if (plain_len > remembered) {
        *datalen = remembered;
        errno = E2BIG;
        return -2;
    }
    std::vector<unsigned char> &buf = stored_form_buffer();
    try {
        if (buf.size() < std::max<size_t>(stored_len, 1))
            buf.resize(std::max<size_t>(stored_len, 1));
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    size_t len = stored_len;
    if (zb_driver_get_seg(zb, stored, arg, buf.data(), &len) != 0 || len != stored_len)
        return -1;
    return zb_decrypt_value_into(zb, plain, buf.data(), len, data, datalen);
}

/* Deciphers a value the driver delivered under its encrypted name: the
 * length becomes the plain length. */
int decrypt_found(zb_handle *zb, const char *plain, void *data, size_t *datalen)
{
    size_t len = datalen ? *datalen : 0;
    if (zb_decrypt_value(zb, plain, data, &len) != 0)
        return -1;
    if (datalen)
        *datalen = len;
    return 0;
}

} // namespace

int zb_get_seg(zb_handle *zb, const char *name, uint32_t *arg, void *data, size_t *datalen)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (!zb_driver_has_segment_call(zb, ZB_SEGMENT_GET))
            return unsupported();
        char ename[64];
        if (decrypting(zb) && encrypted_name(ename, name)) {
            size_t remembered = datalen ? *datalen : 0;
            /* Into a buffer, the stored length first: a stored form that would
             * not fit is read another way, rather than read in vain. */
            size_t stored_len = 0;
            int found =
                data && datalen ? zb_driver_get_seg(zb, ename, nullptr, nullptr, &stored_len) : 0;
            if (found == 0 && data && datalen && stored_len > remembered)
                return get_encrypted_with_retry(zb, name, ename, arg, data, datalen, remembered,
                                                stored_len);
            int r = found == 0 ? zb_driver_get_seg(zb, ename, arg, data, datalen) : found;
            if (r == 0)
                return decrypt_found(zb, name, data, datalen);
            if (r == -2 && datalen &&
                zb_driver_get_seg(zb, ename, nullptr, nullptr, &stored_len) == 0)
                return get_encrypted_with_retry(zb, name, ename, arg, data, datalen, remembered,
                                                stored_len);
            if (datalen)
                *datalen = remembered;
        }
        return zb_driver_get_seg(zb, name, arg, data, datalen);
    });
}

int zb_locate_seg(zb_handle *zb, const char *name, zb_seg_location *where)
{
    *where = zb_seg_location{};
    if (!zb_driver_has_segment_call(zb, ZB_SEGMENT_LOCATE))
        return unsupported();
    char ename[64];
    if (decrypting(zb) && encrypted_name(ename, name)) {
        const int r = zb_driver_locate_seg(zb, ename, where);
        if (r == 0) {
            where->decipher = zb_crypto_decipher_copy(zb);
            if (!where->decipher) {
                *where = zb_seg_location{};
                return unsupported();
            }
            zb_copy_bounded(where->plain_name, name, sizeof where->plain_name);
            return 0;
        }
        if (errno == ZB_ERROR_UNSUPPORTED)
            return r;
        /* Not there enciphered: the plain name, as zb_get_seg reads it. */
        *where = zb_seg_location{};
    }
    return zb_driver_locate_seg(zb, name, where);
}

size_t zb_located_length(const zb_seg_location &where)
{
    const auto n = static_cast<size_t>(where.length);
    return where.decipher ? zb_deciphered_length(n) : n;
}

namespace {

/* n bytes at offset, whole: 0, or -1 (EIO at the end of the file). */
int read_exactly(int fd, unsigned char *buf, size_t n, uint64_t offset)
{
    while (n > 0) {
        const ssize_t got = zb_sys.pread(fd, buf, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            return -1;
        }
        buf += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return 0;
}

} // namespace

int zb_read_located(const zb_seg_location &where, void *buf, size_t cap, size_t *len)
{
    auto *out = static_cast<unsigned char *>(buf);
    const size_t plain = zb_located_length(where);
    if (plain > cap) {
        errno = E2BIG;
        return -2;
    }
    if (!where.decipher) {
        if (read_exactly(where.fd, out, plain, where.offset) != 0)
            return -1;
        *len = plain;
        return 0;
    }
    /* The whole blocks of the value straight into buf; the last block,
     * when it ends in padding, through a block of its own. */
    const size_t whole = plain / 16 * 16;
    const bool partial = whole < plain;
    unsigned char last[16];
    int r = read_exactly(where.fd, out, whole, where.offset);
    if (r == 0 && partial)
        r = read_exactly(where.fd, last, sizeof last, where.offset + whole);
    if (r == 0)
        r = zb_decipher_blocks(where.decipher.get(), where.plain_name, out, whole,
                               partial ? last : nullptr);
    if (r == 0 && partial)
        memcpy(out + whole, last, plain - whole);
    OPENSSL_cleanse(last, sizeof last);
    if (r != 0)
        return -1;
    *len = plain;
    return 0;
}

int zb_get_next_seg(zb_handle *zb, char *name, size_t namelen, uint32_t *arg, void *data,
                    size_t *datalen)
{
    return zb_guard<int>(-1, [&]() -> int {
        size_t remembered = datalen ? *datalen : 0;
        int r = zb_driver_get_next_seg(zb, name, namelen, arg, data, datalen);
        /* After -1 the name buffer holds whatever the driver left there. */
        if ((r != 0 && r != -2) || !decrypting(zb) || !zb_has_suffix(name, kEncSuffix))
            return r;
        name[strlen(name) - (sizeof kEncSuffix - 1)] = 0;
        if (r == 0)
            return decrypt_found(zb, name, data, datalen);
        if (r == -2 && datalen) {
            *datalen = remembered;
            return zb_get_seg(zb, name, arg, data, datalen);
        }
        return r;
    });
}

int zb_rewind_seg(zb_handle *zb)
{
    return zb_guard<int>(-1, [&]() -> int {
        /* The pages are settled before the trace line, where a one-thread
         * writer has stored them. */
        zb_settle_pages(zb);
        if (zb_tracing())
            zb_trace("zb_rewind_seg(%p)\n", static_cast<void *>(zb));
        return zb_driver_rewind_seg(zb);
    });
}

int zb_update_segf(zb_handle *zb, const char *name, uint32_t arg, const void *value, size_t vallen,
                   int flags)
{
    return zb_guard<int>(-1, [&]() -> int {
        /* As in zb_rewind_seg: settled before the trace line. */
        zb_settle_pages(zb);
        if (zb_tracing())
            zb_trace("zb_update_segf(%p,segname=%s,arg=%lu,datalen=%d)\n", static_cast<void *>(zb),
                     name, static_cast<unsigned long>(arg), static_cast<int>(vallen));
        if (!zb_driver_has_segment_call(zb, ZB_SEGMENT_UPDATE))
            return unsupported();
        /* An image that is being signed cannot take a segment whose signature
         * has no name: refused before anything is written, so that the image
         * never holds a segment that could not be signed. */
        if (name && !(flags & ZB_UPDATE_NO_SIGN) && takes_crypto(zb) &&
            zb_crypto_signs(zb->crypto) && !zb_name_can_be_signed(name) &&
            !zb_has_suffix(name, "/sha256")) {
            if (zb->reporter)
                zb->reporter("ZEBLIB: Segment name '%s' is longer than %d characters and cannot be "
                             "signed; it was not written",
                             name, ZB_LONGEST_SIGNED_NAME);
            errno = ENAMETOOLONG;
            return -1;
        }
        zb_release_vstat_cache(zb);

        const char *stored_name = name;
        const void *stored_value = value;
        size_t stored_len = vallen;
        char ename[64];
        std::vector<unsigned char> cipher;
        bool enciphered = false;
        if (key_loaded(zb) && !(flags & ZB_UPDATE_NO_ENCRYPT)) {
            /* A name with no room left for the suffix would be stored under its
             * plain name, and then deleted as the plain copy. */
            if (!encrypted_name(ename, name)) {
                errno = EINVAL;
                return -1;
            }
            if (zb_encrypt_value(zb, name, value, vallen, cipher) != 0)
                return -1;
            stored_name = ename;
            stored_value = cipher.data();
            stored_len = cipher.size();
            enciphered = true;
        }

        int r = zb_driver_update_seg(zb, stored_name, arg, stored_value, stored_len);
        if (r == 0) {
            zb->bytes_written += stored_len;
            /* No plain copy survives: one that is there and cannot be
             * deleted would be read beside the new value, so the write
             * fails. */
            size_t plain_len = 0;
            if (enciphered && zb_driver_has_segment_call(zb, ZB_SEGMENT_DELETE) &&
                zb_driver_get_seg(zb, name, nullptr, nullptr, &plain_len) == 0 &&
                zb_driver_del_seg(zb, name) != 0) {
                if (errno == 0)
                    errno = EIO;
                r = -1;
            }
        }
        if (!cipher.empty())
            OPENSSL_cleanse(cipher.data(), cipher.size());

        /* The signing result does not change the result of the write. */
        if (r == 0 && !(flags & ZB_UPDATE_NO_SIGN) && !zb_has_suffix(stored_name, "/sha256"))
            zb_sign_written_segment(zb, name, arg, value, vallen);
        return r;
    });
}

int zb_has_undecrypted_segments(zb_handle *zb)
{
    return zb_guard<int>(-1, [&]() -> int {
        zb_vnode_info info{};
        /* A driver that cannot say holds nothing this layer encrypted. */
        if (zb_vstat(zb, &info) != 0 || info.encryption_count == 0)
            return 0;
        if (zb_rewind_seg(zb) != 0)
            return -1;
        /* While reads decrypt, the iteration lists decrypted segments under
         * their plain names: a suffixed name is one that is not decrypted. */
        char name[64];
        for (;;) {
            name[0] = 0;
            size_t len = 0;
            /* The end, or a segment that cannot be listed (which would be
             * offered again), ends the search. */
            if (zb_get_next_seg(zb, name, sizeof name, nullptr, nullptr, &len) != 0)
                return 0;
            if (zb_has_suffix(name, kEncSuffix))
                return 1;
        }
    });
}

int zb_update_seg(zb_handle *zb, const char *name, uint32_t arg, const void *value, size_t vallen)
{
    return zb_guard<int>(-1,
                         [&]() -> int { return zb_update_segf(zb, name, arg, value, vallen, 0); });
}

int zb_del_seg(zb_handle *zb, const char *name)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (!zb_driver_has_segment_call(zb, ZB_SEGMENT_DELETE))
            return unsupported();
        char ename[64];
        if (key_loaded(zb) && encrypted_name(ename, name))
            zb_driver_del_seg(zb, ename);
        return zb_driver_del_seg(zb, name);
    });
}

int zb_get_quad(zb_handle *zb, const char *name, uint64_t *value)
{
    return zb_guard<int>(-1, [&]() -> int {
        unsigned char buf[8];
        size_t len = sizeof buf;
        if (zb_get_seg(zb, name, nullptr, buf, &len) != 0 || len != 8)
            return -1;
        *value = zb_decode_quad(buf);
        return 0;
    });
}

int zb_update_quad(zb_handle *zb, const char *name, uint64_t value)
{
    return zb_guard<int>(-1, [&]() -> int {
        unsigned char buf[8];
        zb_encode_quad(value, buf);
        return zb_update_seg(zb, name, ZB_ARG_QUAD, buf, sizeof buf);
    });
}

int zb_update_seg_from_bio(zb_handle *zb, const char *name, uint32_t, struct bio_st *bio)
{
    return zb_guard<int>(-1, [&]() -> int {
        char *data = nullptr;
        long len = BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
        if (len < 0)
            return -1;
        return zb_update_segf(zb, name, 0, data, static_cast<size_t>(len), 0);
    });
}

int zb_create_badflag(zb_handle *zb)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (zb_make_badflag(zb) != 0)
            return -1;
        if (zb_update_seg(zb, "badflag", 0, zb->badflag.data(), zb->badflag.size()) != 0)
            return -1;
        if (zb_update_quad(zb, "badsectors", 0) != 0)
            return -1;
        return 0;
    });
}

int zb_create_image_gid(zb_handle *zb)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (zb_get_seg(zb, "image_gid", nullptr, nullptr, nullptr) == 0)
            return 0;
        unsigned char gid[16];
        if (RAND_bytes(gid, sizeof gid) != 1)
            return -1;
        return zb_update_seg(zb, "image_gid", 0, gid, sizeof gid) < 0 ? -1 : 1;
    });
}

int zb_store_acquisition_date(zb_handle *zb, time_t t)
{
    return zb_guard<int>(-1, [&]() -> int {
        char buf[64];
        struct tm tmv;
        localtime_r(&t, &tmv);
        size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S\n", &tmv);
        return zb_update_seg(zb, "acquisition_date", 0, buf, n);
    });
}

namespace {

constexpr const char *kBadSectorMap = "bad_sector_map";


} // namespace

int zb_store_bad_sector_map(zb_handle *zb, const zb_sector_run *runs, size_t count)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (count > 0 && !runs) {
            errno = EINVAL;
            return -1;
        }
        try {
            std::vector<zb_sector_run> sorted;
            for (size_t i = 0; i < count; i++) {
                if (runs[i].count == 0)
                    continue;
                if (runs[i].first > UINT64_MAX - runs[i].count) {
                    errno = EINVAL;
                    return -1;
                }
                sorted.push_back(runs[i]);
            }
            std::sort(sorted.begin(), sorted.end(),
                      [](const zb_sector_run &a, const zb_sector_run &b) {
                          return a.first < b.first;
                      });
            std::vector<zb_sector_run> joined;
            for (const zb_sector_run &r : sorted) {
                if (!joined.empty() && r.first <= joined.back().first + joined.back().count) {
                    zb_sector_run &last = joined.back();
                    last.count = std::max(last.first + last.count, r.first + r.count) - last.first;
                } else {
                    joined.push_back(r);
                }
            }
            std::string text;
            uint64_t total = 0;
            for (const zb_sector_run &r : joined) {
                text += std::to_string(r.first) + ' ' + std::to_string(r.count) + '\n';
                total = total > UINT64_MAX - r.count ? UINT64_MAX : total + r.count;
            }
            if (joined.empty()) {
                if (zb_get_seg(zb, kBadSectorMap, nullptr, nullptr, nullptr) == 0 &&
                    zb_del_seg(zb, kBadSectorMap) != 0)
                    return -1;
            } else if (zb_update_seg(zb, kBadSectorMap, 0, text.data(), text.size()) != 0) {
                return -1;
            }
            return zb_update_quad(zb, "badsectors", total) != 0 ? -1 : 0;
        } catch (const std::bad_alloc &) {
            errno = ENOMEM;
            return -1;
        }
    });
}

int zb_get_bad_sector_map(zb_handle *zb, zb_sector_run **runs, size_t *count)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (!runs || !count) {
            errno = EINVAL;
            return -1;
        }
        *runs = nullptr;
        *count = 0;
        size_t len = 0;
        if (zb_get_seg(zb, kBadSectorMap, nullptr, nullptr, &len) != 0)
            return 0;
        try {
            std::vector<char> text(len);
            if (len > 0 && zb_get_seg(zb, kBadSectorMap, nullptr, text.data(), &len) != 0) {
                errno = EINVAL;
                return -1;
            }
            std::vector<zb_sector_run> parsed;
            if (!zb_parse_bad_sector_map(text.data(), len, parsed)) {
                errno = EINVAL;
                return -1;
            }
            if (parsed.empty())
                return 0;
            auto *out = static_cast<zb_sector_run *>(malloc(parsed.size() * sizeof(zb_sector_run)));
            if (!out) {
                errno = ENOMEM;
                return -1;
            }
            memcpy(out, parsed.data(), parsed.size() * sizeof(zb_sector_run));
            *runs = out;
            *count = parsed.size();
            return 0;
        } catch (const std::bad_alloc &) {
            errno = ENOMEM;
            return -1;
        }
    });
}

extern const zb_segment_io zb_segment_access = {
    .get_seg = zb_get_seg,
    .update_segf = zb_update_segf,
    .del_seg = zb_del_seg,
    .rewind_seg = zb_rewind_seg,
    .get_next_seg = zb_get_next_seg,
    .get_page = nullptr,
};
