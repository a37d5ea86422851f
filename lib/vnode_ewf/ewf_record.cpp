/*
 * ewf_record.cpp -- what an EWF image records besides its bytes, read
 * through libewf for zb_get_ewf_record: every header value (with the
 * metadata segment it stands for), the stored MD5 and SHA-1, the acquiry
 * errors, the GUID, the format and the sizes.  It reads the image and
 * changes nothing the driver's segment operations answer.
 */
#include "c_edge.h"
#include "vnode_ewf.h"

#include "handle.h"

#include <libewf.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

/* A malloc'd copy of a string, or null (ENOMEM). */
char *copy_of(const std::string &s) { return zb_dup_text(s.data(), s.size()); }

/* The hex digits of a libewf hash value as bytes; false when they are not
 * exactly 2 * size hex digits. */
bool from_hex(const std::string &hex, unsigned char *out, size_t size)
{
    // The length is settled before any digit is read, so hex[2 * i + k] stays inside the string
    // and out receives exactly size bytes. With size 16 the text must have 32 digits, with size 20
    // it must have 40.
    if (hex.size() != 2 * size)
        return false;
    for (size_t i = 0; i < size; i++) {
        unsigned v = 0;
        for (size_t k = 0; k < 2; k++) {
            const char c = hex[2 * i + k];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0)
                return false;
            // Two digits build one byte, the high half first: "a7" gives v = 10, then 10 * 16 + 7
            // = 167.
            v = v * 16 + static_cast<unsigned>(d);
        }
        out[i] = static_cast<unsigned char>(v);
    }
    return true;
}

/* The UTF-8 hash value of an identifier ("MD5", "SHA1"), as libewf holds
 * them besides the digest sections. */
int hash_value(libewf_handle_t *h, const char *identifier, std::string &text)
{
    const auto *id = reinterpret_cast<const uint8_t *>(identifier);
    const size_t idlen = strlen(identifier);
    size_t size = 0;
    ewf_error err;
    int r = libewf_handle_get_utf8_hash_value_size(h, id, idlen, &size, err.out());
    // Zero means the value is absent and is passed on as such; other results than 1 count as
    // unreadable. The callers need the difference: a missing digest is normal, an unreadable one
    // fails the whole record.
    if (r != 1)
        return r == 0 ? 0 : -1;
    // The size comes from the image, so it is bounded before it decides how much memory is taken.
    if (size == 0 || size > 1024)
        return -1;
    // The spare zero byte ends the text even when all size bytes are filled. strnlen below drops a
    // terminator counted in size, so that from_hex sees the digits alone.
    std::vector<uint8_t> buf(size + 1, 0);
    r = libewf_handle_get_utf8_hash_value(h, id, idlen, buf.data(), size, err.out());
    if (r != 1)
        return r == 0 ? 0 : -1;
    const char *p = reinterpret_cast<const char *>(buf.data());
    text.assign(p, strnlen(p, size));
    return 1;
}

/* A digest from its own section, else from the hash values; 1 found, 0
 * not, -1 unreadable. */
int digest(libewf_handle_t *h, bool md5, unsigned char *out, size_t size)
{
    ewf_error err;
    const int r = md5 ? libewf_handle_get_md5_hash(h, out, size, err.out())
                      : libewf_handle_get_sha1_hash(h, out, size, err.out());
    if (r == 1)
        return 1;
    // Only an absent section leads on to the hash values. A read error ends here, so that a
    // damaged section is not hidden by a digest from elsewhere.
    if (r < 0)
        return -1;
    std::string hex;
    const int v = hash_value(h, md5 ? "MD5" : "SHA1", hex);
    if (v != 1)
        return v;
    // A value that is present but is not hex of the right length is reported as unreadable, not as
    // absent. The bytes in out mean something only when 1 is returned.
    return from_hex(hex, out, size) ? 1 : -1;
}

/* Reads the header values with dates in ISO 8601, then gives the handle its
 * own date format back. */
int read_values(libewf_handle_t *h, zb_ewf_record &rec)
{
    ewf_error err;
    int format = 0;
    // The old format is fetched before it is replaced; the flag records whether there is one to
    // put back.
    const bool had_format = libewf_handle_get_header_values_date_format(h, &format, err.out()) == 1;
    if (libewf_handle_set_header_values_date_format(h, LIBEWF_DATE_FORMAT_ISO8601, err.out()) != 1)
        return -1;
    // A destructor does the restoring so that it happens on each way out below: the early returns,
    // the normal end and a bad_alloc thrown by a string or vector.
    struct restore {
        libewf_handle_t *h;
        bool had;
        int format;
        ~restore()
        {
            ewf_error e;
            if (had)
                libewf_handle_set_header_values_date_format(h, format, e.out());
        }
    } restore_format{h, had_format, format};

    uint32_t count = 0;
    if (libewf_handle_get_number_of_header_values(h, &count, err.out()) != 1)
        count = 0; /* an image without header values */
    // The count is read from the image and sizes the array below, so an implausible one is refused
    // before the allocation.
    if (count > 4096)
        return -1;
    // Zeroed entries let zb_free_ewf_record release a half-filled one, since its unset pointers
    // are null. At least one element is asked for because calloc of zero may return null, which
    // would look like a lack of memory.
    rec.values = static_cast<zb_ewf_value *>(calloc(count > 0 ? count : 1, sizeof(zb_ewf_value)));
    if (!rec.values) {
        errno = ENOMEM;
        return -1;
    }
    for (uint32_t i = 0; i < count; i++) {
        size_t idsize = 0;
        // An entry whose identifier or value cannot be read is passed over and does not fail the
        // record. Entries are therefore placed by value_count and not by i: if entry 1 of 3 is
        // skipped, entry 2 lands in values[1] and no hole is left.
        if (libewf_handle_get_header_value_identifier_size(h, i, &idsize, err.out()) != 1 ||
            idsize == 0 || idsize > 256)
            continue;
        std::vector<uint8_t> id(idsize + 1, 0);
        if (libewf_handle_get_header_value_identifier(h, i, id.data(), idsize, err.out()) != 1)
            continue;
        const std::string identifier(reinterpret_cast<char *>(id.data()),
                                     strnlen(reinterpret_cast<char *>(id.data()), idsize));
        std::string value;
        if (ewf_header_value(h, identifier.c_str(), value) != 1)
            continue;
        const ewf_header_name *known = ewf_header_for_identifier(identifier.c_str());
        std::string segment_value = value;
        // A known identifier has a segment value unless it is a date that cannot be converted. In
        // that case segment and segment_value both stay null, while value still keeps the text as
        // read.
        bool has_segment_value = known != nullptr;
        if (known && known->date)
            has_segment_value = ewf_date_for_segment(value, segment_value);
        zb_ewf_value &out = rec.values[rec.value_count];
        // Ownership differs here: a known identifier points into the driver's table, another one
        // is allocated. zb_free_ewf_record tells them apart by address through is_own_identifier,
        // so a constant from elsewhere must not be stored here.
        out.identifier = known ? known->identifier : copy_of(identifier);
        out.segment = has_segment_value ? known->segment : nullptr;
        out.value = copy_of(value);
        out.segment_value = has_segment_value ? copy_of(segment_value) : nullptr;
        /* Counted before the check, so that what was allocated is freed. */
        rec.value_count++;
        if (!out.identifier || !out.value || (has_segment_value && !out.segment_value)) {
            errno = ENOMEM;
            return -1;
        }
    }
    return 0;
}

// Unlike the header values, a count that cannot be read is a failure here. With no errors
// recorded, rec.errors stays null and error_count stays 0.
int read_errors(libewf_handle_t *h, zb_ewf_record &rec)
{
    ewf_error err;
    uint32_t count = 0;
    if (libewf_handle_get_number_of_acquiry_errors(h, &count, err.out()) != 1)
        return -1;
    if (count == 0)
        return 0;
    rec.errors = static_cast<zb_sector_run *>(calloc(count, sizeof(zb_sector_run)));
    if (!rec.errors) {
        errno = ENOMEM;
        return -1;
    }
    for (uint32_t i = 0; i < count; i++) {
        uint64_t first = 0, n = 0;
        if (libewf_handle_get_acquiry_error(h, i, &first, &n, err.out()) != 1)
            return -1;
        rec.errors[rec.error_count++] = {first, n};
    }
    return 0;
}

/* True when the identifier is the driver's own constant, not a copy. */
bool is_own_identifier(const char *identifier)
{
    for (size_t i = 0; i < ewf_header_name_count; i++)
        if (identifier == ewf_header_names[i].identifier)
            return true;
    return false;
}

} // namespace

int zb_get_ewf_record(zb_handle *zb, zb_ewf_record **record)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (!zb || !record) {
            errno = EINVAL;
            return -1;
        }
        *record = nullptr;
        libewf_handle_t *h = ewf_reading_handle(zb);
        if (!h) {
            errno = ZB_ERROR_UNSUPPORTED;
            return -1;
        }
        auto *rec = static_cast<zb_ewf_record *>(calloc(1, sizeof(zb_ewf_record)));
        if (!rec) {
            errno = ENOMEM;
            return -1;
        }
        // Works at each stage of the filling, because the record starts zeroed and its counts
        // cover only what was stored. errno is set last so that the freeing cannot change it.
        const auto failed = [rec](int error) {
            zb_free_ewf_record(rec);
            errno = error;
            return -1;
        };
        // rec is a plain pointer that nothing frees by itself, so a bad_alloc from the helpers has
        // to be caught here, where the record can still be released.
        try {
            if (read_values(h, *rec) != 0)
                return failed(errno == ENOMEM ? ENOMEM : EIO);
            const int md5 = digest(h, true, rec->md5, sizeof rec->md5);
            const int sha1 = digest(h, false, rec->sha1, sizeof rec->sha1);
            if (md5 < 0 || sha1 < 0)
                return failed(EIO);
            // Negative results have been turned away above, so both flags are exactly 0 or 1.
            rec->has_md5 = md5;
            rec->has_sha1 = sha1;
            if (read_errors(h, *rec) != 0)
                return failed(errno == ENOMEM ? ENOMEM : EIO);

            ewf_error err;
            if (libewf_handle_get_segment_file_set_identifier(h, rec->guid, sizeof rec->guid,
                                                              err.out()) != 1)
                return failed(EIO);
            // One non-zero byte is enough to set has_guid; an identifier of zeros counts as none.
            for (unsigned char b : rec->guid)
                rec->has_guid |= b != 0 ? 1 : 0;
            // From here on a value libewf cannot give is no failure: its field keeps the zero from
            // calloc.
            uint8_t format = 0;
            if (libewf_handle_get_format(h, &format, err.out()) == 1) {
                rec->format_code = format;
                rec->format = ewf_format_name(format);
            }
            size64_t media = 0;
            if (libewf_handle_get_media_size(h, &media, err.out()) == 1)
                rec->media_size = media;
            uint32_t bps = 0;
            if (libewf_handle_get_bytes_per_sector(h, &bps, err.out()) == 1)
                rec->bytes_per_sector = bps;
            size32_t chunk = 0;
            if (libewf_handle_get_chunk_size(h, &chunk, err.out()) == 1)
                rec->chunk_size = chunk;
            int8_t level = 0;
            uint8_t flags = 0;
            if (libewf_handle_get_compression_values(h, &level, &flags, err.out()) == 1)
                rec->compression_level = level == LIBEWF_COMPRESSION_BEST   ? 2
                                         : level == LIBEWF_COMPRESSION_FAST ? 1
                                                                            : 0;
        } catch (const std::bad_alloc &) {
            return failed(ENOMEM);
        }
        *record = rec;
        return 0;
    });
}

void zb_free_ewf_record(zb_ewf_record *record)
{
    zb_guard_void([&] {
        if (!record)
            return;
        // value_count includes an entry whose copies failed halfway; free accepts its null
        // members.
        for (size_t i = 0; i < record->value_count; i++) {
            zb_ewf_value &v = record->values[i];
            /* Identifiers of the driver's own table are constants. */
            if (v.identifier && !is_own_identifier(v.identifier))
                free(const_cast<char *>(v.identifier));
            free(v.value);
            free(v.segment_value);
        }
        free(record->values);
        free(record->errors);
        free(record);
    });
}

int zb_ewf_takes_segment(const char *name)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (!name)
            return 0;
        // These are the names ewf_writer::update handles outside the header table. A name added
        // there has to be added here as well, or callers are told that it is not taken.
        static const char *const taken[] = {
            "pagesize", "sectorsize", "imagesize",      "md5",
            "sha1",     "image_gid",  "bad_sector_map", "badsectors"};
        for (const char *t : taken)
            if (!strcmp(t, name))
                return 1;
        return ewf_header_for_segment(name) ? 1 : 0;
    });
}
