/*
 * ewf_write.cpp -- writing a new EWF image through libewf (see ewf_write.h).
 */
#include "ewf_write.h"

#include "vnode_ewf.h"

#include <libdeflate.h>
#include <openssl/rand.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

// With sectors of 512 bytes this makes chunks of 32768 bytes.
constexpr uint32_t kDefaultSectorsPerChunk = 64;
/* The chunk sizes libewf's own tools offer, in sectors. */
constexpr uint32_t kFewestSectorsPerChunk = 16;
// Even with the largest sector, 32768 * 65536 = 2147483648 bytes, so a chunk size still fits the
// uint32_t that holds it.
constexpr uint32_t kMostSectorsPerChunk = 32768;
constexpr uint32_t kSmallestSector = 512;
constexpr uint32_t kLargestSector = 65536;
/* Chunks are gathered into batches of about this many bytes. */
constexpr size_t kBatchBytes = 1u << 20;
/* A header value longer than this is no plausible note or name. */
constexpr size_t kLongestHeaderValue = 1u << 20;
// Caps the worker count whichever way ewf_worker_threads finds it, and through it the number of
// batches held in memory.
constexpr int kMostThreads = 32;

// v & (v - 1) clears the lowest set bit, so nothing is left when there was just one: 64 & 63 = 0,
// but 96 & 95 = 64. Zero has no bit set and is excluded by itself.
bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool valid_chunk(uint64_t chunk, uint64_t sector)
{
    // The zero test comes first because it protects the remainder and the division below.
    if (sector == 0 || chunk % sector != 0)
        return false;
    // For sectors of 512 bytes, 32768 gives 64 sectors and passes, 4096 gives 8 and is too small,
    // and 49152 gives 96, which is no power of two.
    const uint64_t sectors = chunk / sector;
    return power_of_two(sectors) && sectors >= kFewestSectorsPerChunk &&
           sectors <= kMostSectorsPerChunk;
}

bool valid_sector(uint64_t sector)
{
    return power_of_two(sector) && sector >= kSmallestSector && sector <= kLargestSector;
}

bool all_zero(const std::string &v)
{
    return std::all_of(v.begin(), v.end(), [](char c) { return c == 0; });
}

/* Length of the UTF-8 sequence starting at s[i], or 0 when it is not a
 * well-formed one (overlong forms, surrogates and values past U+10FFFF
 * included). */
size_t utf8_sequence(const unsigned char *s, size_t n, size_t i)
{
    const unsigned char c = s[i];
    if (c < 0x80)
        return 1;
    size_t len;
    uint32_t cp;
    // Lead bytes 0xc0 and 0xc1 could only start overlong forms, and those above 0xf4 only values
    // past the Unicode range, so they fall through to the refusal along with stray continuation
    // bytes.
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        cp = c & 0x1fu;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        cp = c & 0x0fu;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        cp = c & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > n)
        return 0;
    for (size_t k = 1; k < len; k++) {
        if ((s[i + k] & 0xc0) != 0x80)
            return 0;
        // Each continuation byte adds six bits. For c3 a9, cp starts as 3 and becomes 3 * 64 + 41
        // = 233, which is U+00E9.
        cp = (cp << 6) | (s[i + k] & 0x3fu);
    }
    // The lead byte alone does not rule out all bad values: e0 80 80 has the right shape but gives
    // cp = 0, below 0x800, and is refused as overlong. Two-byte forms need no test, as 0xc2
    // already gives at least 0x80.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
        return 0;
    return len;
}


/* The local time now as libewf takes a header date. */
std::string header_date_now()
{
    const time_t t = time(nullptr);
    struct tm tmv {};
    localtime_r(&t, &tmv);
    char buf[32];
    strftime(buf, sizeof buf, "%Y %m %d %H %M %S", &tmv);
    return buf;
}

std::string operating_system()
{
    // When the system does not answer, the result is empty and set_header_values leaves the header
    // value out.
    struct utsname u {};
    if (uname(&u) != 0)
        return "";
    return std::string(u.sysname) + " " + u.release;
}

/* Answers a segment value as the drivers do: its length for a size query,
 * -2 and the length needed when the buffer is too small, else the value
 * (terminated when there is room). */
int answer(const std::string &value, uint32_t stored_arg, uint32_t *arg, void *data,
           size_t *datalen)
{
    // The argument is given in each case, also for a size query and when the buffer turns out too
    // small.
    if (arg)
        *arg = stored_arg;
    if (!datalen)
        return 0;
    if (!data) {
        *datalen = value.size();
        return 0;
    }
    if (value.size() > *datalen) {
        *datalen = value.size();
        return -2;
    }
    memcpy(data, value.data(), value.size());
    // The added zero is not counted in *datalen. A value of 8 bytes in a buffer of 8 is returned
    // whole and without terminator, so callers must go by the length.
    if (value.size() < *datalen)
        static_cast<char *>(data)[value.size()] = 0;
    *datalen = value.size();
    return 0;
}

} // namespace

int ewf_worker_threads(const zb_handle *zb)
{
    // The handle's own setting wins over the environment, and that over the number of processors
    // online. The result lies between 1 and kMostThreads.
    if (zb->threads > 0)
        return std::min(zb->threads, kMostThreads);
    if (const char *s = getenv("ZEBLIB_THREADS")) {
        char *end = nullptr;
        const long n = strtol(s, &end, 10);
        // Only a whole number of at least 1 is taken: "8" gives 8, "100" is cut to 32, while "8x",
        // "0" or an empty value fall through to the processor count.
        if (end != s && *end == 0 && n >= 1)
            return n > kMostThreads ? kMostThreads : static_cast<int>(n);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1)
        return 1;
    return online > kMostThreads ? kMostThreads : static_cast<int>(online);
}

ewf_writer::ewf_writer(zb_handle *zb, std::string base)
    : zb_(zb), base_(std::move(base)), format_(LIBEWF_FORMAT_ENCASE6)
{
}

ewf_writer::~ewf_writer()
{
    // The pool goes first, since its workers may still hold pointers to batches that are members
    // of this object. After finish the handle is already null; here an unfinished image is closed
    // without being finalized.
    pool_.reset();
    if (compressor_)
        libdeflate_free_compressor(compressor_);
    if (h_) {
        ewf_error err;
        libewf_handle_close(h_, err.out());
        libewf_handle_free(&h_, err.out());
    }
}

uint32_t ewf_writer::chunk_size() const
{
    // While no chunk size has been given, chunk_bytes_ is 0 and the result follows the sector
    // size: 4096-byte sectors give 64 * 4096 = 262144 bytes.
    return chunk_bytes_ ? chunk_bytes_ : kDefaultSectorsPerChunk * sector_size_;
}

int ewf_writer::fail(int error)
{
    // The first error is kept and later ones do not replace it, so each later call reports the
    // cause and not a consequence. An error of 0, as when libewf left errno untouched, becomes
    // EIO. Once error_ is set nothing here clears it.
    if (error_ == 0)
        error_ = error != 0 ? error : EIO;
    errno = error_;
    return -1;
}

int ewf_writer::set_format(const char *name)
{
    const int code = ewf_format_code(name);
    if (code < 0) {
        std::string known;
        for (const char *const *f = zb_ewf_formats(); *f; f++)
            known += std::string(known.empty() ? "" : ", ") + *f;
        zb_report(zb_, "%s.E01: no EWF format \"%s\" is written (formats: %s)\n", base_.c_str(),
                  name ? name : "", known.c_str());
        errno = EINVAL;
        return -1;
    }
    // The chunks and header already follow the chosen format once writing has begun. Naming the
    // same format again is accepted, so a caller may repeat its settings.
    if (started()) {
        if (code == format_)
            return 0;
        zb_report(zb_, "%s.E01: the format cannot change once bytes are written\n",
                  base_.c_str());
        errno = EBUSY;
        return -1;
    }
    format_ = code;
    return 0;
}

int ewf_writer::check_text(const char *name, const char *value, size_t len, std::string &clean,
                           bool report) const
{
    // The length is tested before the text is walked or copied.
    if (len > kLongestHeaderValue) {
        zb_report(zb_, "%s.E01: %s: a value of %zu bytes is too long for an EWF header\n",
                  base_.c_str(), name, len);
        errno = EINVAL;
        return -1;
    }
    const auto *s = reinterpret_cast<const unsigned char *>(value);
    /* Line ends at the end are the segment's own; any other line end, tab
     * or control character would end the value or the header line it is
     * written on, so it becomes a blank. */
    while (len > 0 && (s[len - 1] == '\n' || s[len - 1] == '\r'))
        len--;
    // clean is built anew from whole sequences. It holds usable text only when 0 is returned; on a
    // refusal it may hold the part before the bad byte.
    clean.clear();
    bool replaced = false;
    for (size_t i = 0; i < len;) {
        const size_t n = utf8_sequence(s, len, i);
        if (n == 0) {
            zb_report(zb_, "%s.E01: %s: not UTF-8 text; EWF header values are text\n",
                      base_.c_str(), name);
            errno = EINVAL;
            return -1;
        }
        // Control characters are single bytes below 0x20, or 0x7f, so longer sequences are copied
        // as they are. "a\tb\n" becomes "a b": the line end was cut off above and the tab is now a
        // blank.
        if (n == 1 && (s[i] < 0x20 || s[i] == 0x7f)) {
            clean += ' ';
            replaced = true;
        } else {
            clean.append(value + i, n);
        }
        i += n;
    }
    // The replacement is reported when update takes the value. set_header_values repeats the check
    // with report false, which keeps the message from appearing twice.
    if (replaced && report)
        zb_report(zb_,
                  "%s.E01: %s: line ends, tabs and control characters are written as blanks\n",
                  base_.c_str(), name);
    return 0;
}

int ewf_writer::update(const char *name, uint32_t arg, const void *value, size_t len)
{
    if (!name || (len > 0 && !value)) {
        errno = EINVAL;
        return -1;
    }
    try {
        // The bytes are copied with their length, so digests and identifiers may contain zero
        // bytes.
        const std::string v = len > 0 ? std::string(static_cast<const char *>(value), len) : "";
        const auto busy = [&] {
            zb_report(zb_,
                      "%s.E01: %s cannot change once bytes are written: libewf writes the "
                      "header with the first chunk\n",
                      base_.c_str(), name);
            errno = EBUSY;
            return -1;
        };
        // Lets a setting be given again after the start as long as its bytes are the same. A
        // segment that was not there counts as changed, since the header has been written without
        // it.
        const auto unchanged = [&](const char *key) {
            auto it = segments_.find(key);
            return it != segments_.end() && it->second.value == v;
        };

        if (!strcmp(name, "pagesize")) {
            // The chunk size is fixed by the start: batches are laid out for it and libewf has
            // been told the sectors per chunk. The value comes in arg; the data is not looked at.
            if (started())
                return arg == chunk_size() ? 0 : busy();
            if (!valid_chunk(arg, sector_size_)) {
                zb_report(zb_,
                          "%s.E01: a chunk of %" PRIu32 " bytes is not 16 to 32768 sectors of "
                          "%" PRIu32 " bytes, a power of two\n",
                          base_.c_str(), arg, sector_size_);
                errno = EINVAL;
                return -1;
            }
            chunk_bytes_ = arg;
            return 0;
        }
        if (!strcmp(name, "sectorsize")) {
            if (started())
                return arg == sector_size_ ? 0 : busy();
            // A chunk size given earlier must still fit the new sector. With chunks of 32768 bytes
            // a sector of 4096 is refused, as it would leave 8 sectors in a chunk. Without a given
            // chunk size the default adapts, so only the sector is tested.
            if (!valid_sector(arg) || (chunk_bytes_ && !valid_chunk(chunk_bytes_, arg))) {
                zb_report(zb_,
                          "%s.E01: a sector of %" PRIu32 " bytes is not possible here (a power "
                          "of two from 512 to 65536, 16 to 32768 of them a chunk)\n",
                          base_.c_str(), arg);
                errno = EINVAL;
                return -1;
            }
            sector_size_ = arg;
            // The default chunk size depends on the sector size, so the page size of the handle
            // has to follow it.
            zb_set_page_size(zb_, chunk_size());
            return 0;
        }
        /* The size of the image is what is written. */
        if (!strcmp(name, "imagesize"))
            return 0;
        if (!strcmp(name, "md5") || !strcmp(name, "sha1")) {
            // The second letter tells the two names apart: 'd' in "md5" asks for 16 bytes, 'h' in
            // "sha1" for 20.
            const size_t want = name[1] == 'd' ? 16 : 20;
            if (len != want) {
                zb_report(zb_, "%s.E01: %s: %zu bytes, not %zu\n", base_.c_str(), name, len,
                          want);
                errno = EINVAL;
                return -1;
            }
            // Digests are taken after the start too, because store_record hands them to libewf
            // only at the end, when the bytes they cover are known.
            segments_[name] = {arg, v};
            return 0;
        }
        if (!strcmp(name, "image_gid")) {
            if (len != 16) {
                zb_report(zb_, "%s.E01: image_gid: %zu bytes, not 16\n", base_.c_str(), len);
                errno = EINVAL;
                return -1;
            }
            // After the start this segment exists even if the caller gave none, since start puts a
            // random identifier there. That one can be given back unchanged; another one is
            // refused.
            if (started())
                return unchanged(name) ? 0 : busy();
            segments_[name] = {arg, v};
            return 0;
        }
        if (!strcmp(name, "bad_sector_map")) {
            std::vector<zb_sector_run> runs;
            // The map is parsed into a local list first. A malformed one thus leaves the earlier
            // segment and bad_runs_ as they were, and the two stay in step.
            if (!zb_parse_bad_sector_map(v.data(), v.size(), runs)) {
                zb_report(zb_, "%s.E01: bad_sector_map: not in its stored form\n",
                          base_.c_str());
                errno = EINVAL;
                return -1;
            }
            segments_[name] = {arg, v};
            bad_runs_ = std::move(runs);
            return 0;
        }
        if (!strcmp(name, "badsectors")) {
            segments_[name] = {arg, v};
            return 0;
        }
        if (const ewf_header_name *h = ewf_header_for_segment(name)) {
            // The value is checked now so that a bad one is refused while the caller can still
            // react, and not when the first write sets up the image.
            std::string clean;
            if (h->date) {
                if (!ewf_date_for_header(v.data(), v.size(), clean)) {
                    zb_report(zb_,
                              "%s.E01: %s: not a date of the form YYYY-MM-DD HH:MM:SS\n",
                              base_.c_str(), name);
                    errno = EINVAL;
                    return -1;
                }
            } else if (check_text(name, v.data(), v.size(), clean) != 0) {
                return -1;
            }
            if (started())
                return unchanged(name) ? 0 : busy();
            // What is kept is the value as given, not the cleaned text, so get returns the
            // caller's bytes. set_header_values converts it again for libewf.
            segments_[name] = {arg, v};
            return 0;
        }
        if (zb_is_encryption_segment(name) || zb_is_signature_segment(name) ||
            !strcmp(name, "cert-sha256"))
            zb_report(zb_, "%s.E01: EWF images cannot be encrypted or signed (%s)\n",
                      base_.c_str(), name);
        errno = ZB_ERROR_UNSUPPORTED;
        return -1;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int ewf_writer::remove(const char *name)
{
    if (!name) {
        errno = EINVAL;
        return -1;
    }
    auto it = segments_.find(name);
    if (it == segments_.end()) {
        errno = ENOENT;
        return -1;
    }
    // Header values and the identifier are handed to libewf by start, so taking them out later
    // would have no effect on the image. Digests and the bad-sector map are still free to go, as
    // they are stored at the end.
    const bool header = ewf_header_for_segment(name) || !strcmp(name, "image_gid");
    if (header && started()) {
        zb_report(zb_, "%s.E01: %s cannot change once bytes are written\n", base_.c_str(),
                  name);
        errno = EBUSY;
        return -1;
    }
    // store_record works from the parsed runs and not from the segment, so both have to be dropped
    // together.
    if (!strcmp(name, "bad_sector_map"))
        bad_runs_.clear();
    segments_.erase(it);
    return 0;
}

int ewf_writer::get(const char *name, uint32_t *arg, void *data, size_t *datalen) const
{
    if (!name)
        return -1;
    try {
        if (!strcmp(name, "pagesize")) {
            if (arg)
                *arg = chunk_size();
            return 0;
        }
        if (!strcmp(name, "sectorsize")) {
            if (arg)
                *arg = sector_size_;
            // A sector size has no data, only its argument, so the length is reported as 0.
            if (datalen)
                *datalen = 0;
            return 0;
        }
        if (!strcmp(name, "imagesize")) {
            // The size is not kept as a segment but made from the bytes taken so far, zeros for
            // gaps included. It therefore grows with each write.
            unsigned char q[8];
            zb_encode_quad(written_, q);
            return answer(std::string(reinterpret_cast<char *>(q), 8), ZB_ARG_QUAD, arg, data,
                          datalen);
        }
        auto it = segments_.find(name);
        if (it == segments_.end())
            return -1;
        return answer(it->second.value, it->second.arg, arg, data, datalen);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

std::vector<std::string> ewf_writer::names() const
{
    // The three computed names come first and are not in segments_, so they are listed here by
    // hand and get answers them by itself.
    std::vector<std::string> out = {"pagesize", "sectorsize", "imagesize"};
    for (const auto &s : segments_)
        out.push_back(s.first);
    return out;
}

int ewf_writer::next(char *name, size_t namelen, uint32_t *arg, void *data, size_t *datalen)
{
    try {
        const std::vector<std::string> all = names();
        if (cursor_ >= all.size())
            return -1;
        const std::string &n = all[cursor_];
        // The name must fit with its terminator. The cursor moves only after this test, so a
        // caller can retry with a larger buffer and gets the same entry.
        if (n.size() + 1 > namelen)
            return -2;
        cursor_++;
        memcpy(name, n.c_str(), n.size() + 1);
        return get(n.c_str(), arg, data, datalen);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int ewf_writer::set_header_values()
{
    // Taken once, so that the system date and a date the caller did not give show the same second.
    const std::string now = header_date_now();
    const uint32_t holds = ewf_format_holds(format_);
    const char *format = ewf_format_name(format_);
    for (size_t i = 0; i < ewf_header_name_count; i++) {
        const ewf_header_name &h = ewf_header_names[i];
        std::string value;
        auto it = segments_.find(h.segment);
        if (it != segments_.end()) {
            /* Checked when it was given, and what it changes said then. */
            const std::string &given = it->second.value;
            // Both branches yield true on failure, although the two helpers report success in
            // opposite ways: the date conversion returns true and check_text returns 0.
            if (h.date ? !ewf_date_for_header(given.data(), given.size(), value)
                       : check_text(h.segment, given.data(), given.size(), value, false) != 0)
                return fail(EINVAL);
        } else if (h.date) {
            value = now;
        } else if (!strcmp(h.identifier, "acquiry_operating_system")) {
            value = operating_system();
        } else if (!strcmp(h.identifier, "acquiry_software_version")) {
            value = "zeblib " ZEBLIB_VERSION;
        }
        // Values that were neither given nor filled in by default are left out of the header.
        if (value.empty())
            continue;
        const bool device = !strcmp(h.identifier, "model") || !strcmp(h.identifier, "serial_number");
        if (device && !(holds & EWF_HOLDS_DEVICE)) {
            zb_report(zb_, "%s.E01: the format %s holds no %s: it is not stored\n",
                      base_.c_str(), format, h.segment);
            continue;
        }
        // This only warns. The value is still passed to libewf, because a partly replaced text is
        // kept in preference to none.
        if (!(holds & EWF_HOLDS_UNICODE) &&
            std::any_of(value.begin(), value.end(), [](char c) { return (c & 0x80) != 0; }))
            zb_report(zb_,
                      "%s.E01: %s: the format %s holds ASCII header values only; other "
                      "characters are replaced\n",
                      base_.c_str(), h.segment, format);
        ewf_error err;
        if (libewf_handle_set_utf8_header_value(
                h_, reinterpret_cast<const uint8_t *>(h.identifier), strlen(h.identifier),
                reinterpret_cast<const uint8_t *>(value.data()), value.size(), err.out()) != 1) {
            zb_report(zb_, "%s.E01: %s cannot be written: %s\n", base_.c_str(), h.segment,
                      err.text().c_str());
            return fail(EINVAL);
        }
    }
    /* The clock of the system that writes the image. */
    ewf_error err;
    // The length passed below is the array size less one, as libewf is given the name without its
    // terminator.
    static const char system_date[] = "system_date";
    if (libewf_handle_set_utf8_header_value(h_, reinterpret_cast<const uint8_t *>(system_date),
                                            sizeof system_date - 1,
                                            reinterpret_cast<const uint8_t *>(now.data()),
                                            now.size(), err.out()) != 1) {
        zb_report(zb_, "%s.E01: the system date cannot be written: %s\n", base_.c_str(),
                  err.text().c_str());
        return fail(EINVAL);
    }
    return 0;
}

int ewf_writer::start()
{
    // An earlier failure is final; setting up is not tried again on a handle that may be half
    // prepared.
    if (error_ != 0) {
        errno = error_;
        return -1;
    }
    // Set before the first step and cleared only after the last, so each early return below leaves
    // it set.
    failed_start_ = true;
    const char *name = base_.c_str();
    int8_t libewf_level = LIBEWF_COMPRESSION_NONE;
    switch (zb_->compression_type) {
    case ZB_COMPRESSION_NONE: level_ = ewf_level::none; break;
    case ZB_COMPRESSION_ZLIB:
        // libewf knows two strengths, so the handle's scale is split: level 5 becomes fast, level
        // 6 becomes best. level_ steers the coding done here and libewf_level what libewf is told,
        // so the two must be chosen together.
        level_ = zb_->compression_level >= 6 ? ewf_level::best : ewf_level::fast;
        libewf_level = level_ == ewf_level::best ? LIBEWF_COMPRESSION_BEST : LIBEWF_COMPRESSION_FAST;
        break;
    default:
        zb_report(zb_, "%s.E01: EWF images hold deflate (zlib) compressed or plain chunks only\n",
                  name);
        return fail(EINVAL);
    }
    const uint32_t chunk = chunk_size();
    if (!valid_chunk(chunk, sector_size_))
        return fail(EINVAL);
    const uint64_t limit = zb_max_file_size(zb_);
    const uint64_t most = format_ == LIBEWF_FORMAT_ENCASE6 ? uint64_t{INT64_MAX} : INT32_MAX;
    // Checked before the handle is opened for writing, so an impossible size is refused before
    // libewf is asked to create anything.
    if (limit > most) {
        zb_report(zb_, "%s.E01: segment files of the format %s hold at most %" PRIu64 " bytes\n",
                  name, ewf_format_name(format_), most);
        return fail(EINVAL);
    }

    ewf_error err;
    if (libewf_handle_initialize(&h_, err.out()) != 1) {
        // A null h_ tells write, finish and the destructor that there is no handle to use or
        // release.
        h_ = nullptr;
        return fail(ENOMEM);
    }
    // libewf takes names as writable char pointers, so it is given a copy and base_ stays
    // untouched.
    std::string base = base_;
    char *names[1] = {base.data()};
    const auto refused = [&](const char *what) {
        // errno is saved before the report, which may change it. When libewf set none, EINVAL is
        // used.
        const int saved = errno;
        zb_report(zb_, "%s.E01: %s: %s\n", name, what, err.text().c_str());
        return fail(saved != 0 ? saved : EINVAL);
    };
    errno = 0;
    if (libewf_handle_open(h_, names, 1, LIBEWF_OPEN_WRITE, err.out()) != 1)
        return refused("cannot be created");
    // Cleared before the group of calls so that refused does not pick up an errno left over from
    // earlier work.
    errno = 0;
    if (libewf_handle_set_format(h_, static_cast<uint8_t>(format_), err.out()) != 1 ||
        libewf_handle_set_media_type(h_, LIBEWF_MEDIA_TYPE_FIXED, err.out()) != 1 ||
        libewf_handle_set_media_flags(h_, LIBEWF_MEDIA_FLAG_PHYSICAL, err.out()) != 1 ||
        libewf_handle_set_bytes_per_sector(h_, sector_size_, err.out()) != 1 ||
        libewf_handle_set_sectors_per_chunk(h_, chunk / sector_size_, err.out()) != 1 ||
        libewf_handle_set_compression_values(h_, libewf_level, 0, err.out()) != 1)
        return refused("the format cannot be set up");
    // A limit of 0 means that none was set, and libewf keeps its own segment file size.
    if (limit != 0 && libewf_handle_set_maximum_segment_size(h_, limit, err.out()) != 1)
        return refused("the segment file size cannot be set");

    /* An image without an identifier of its own gets a random one: libewf
     * would write zeros, which every image shares. */
    if (segments_.count("image_gid") && !(ewf_format_holds(format_) & EWF_HOLDS_GUID))
        zb_report(zb_, "%s.E01: the format %s holds no image_gid: it is not stored\n", name,
                  ewf_format_name(format_));
    if (!segments_.count("image_gid")) {
        unsigned char gid[16];
        if (RAND_bytes(gid, sizeof gid) != 1)
            return fail(EIO);
        // The random identifier is stored like a given one, so get and next show the value that
        // was handed to libewf.
        segments_["image_gid"] = {0, std::string(reinterpret_cast<char *>(gid), sizeof gid)};
    }
    const std::string &gid = segments_["image_gid"].value;
    if (libewf_handle_set_segment_file_set_identifier(
            h_, reinterpret_cast<const uint8_t *>(gid.data()), gid.size(), err.out()) != 1)
        return refused("the identifier cannot be set");
    if (set_header_values() != 0)
        return -1;

    // Small chunks are grouped: 1048576 / 32768 gives 32 to a batch. A chunk larger than the batch
    // size divides to 0, which is raised to 1 so that a batch can hold something.
    chunks_per_batch_ = std::max<size_t>(1, kBatchBytes / chunk);
    const int threads = ewf_worker_threads(zb_);
    if (threads > 1) {
        try {
            pool_ = std::make_unique<ewf_coder_pool>(threads, level_);
        } catch (...) { /* no threads: the chunks are coded here */
            pool_.reset();
        }
    }
    /* A batch for each worker, one being filled and one being written. */
    most_batches_ = pool_ ? static_cast<size_t>(threads) + 3 : 1;
    // Only coding on the caller's thread needs this compressor, when there is no pool and chunks
    // are to be deflated. The destructor frees it.
    if (!pool_ && level_ != ewf_level::none) {
        compressor_ = libdeflate_alloc_compressor(ewf_deflate_level(level_));
        if (!compressor_)
            return fail(ENOMEM);
    }
    failed_start_ = false;
    return 0;
}

ewf_batch *ewf_writer::free_batch()
{
    // Each round either returns a batch or writes out the oldest pending one, which puts that
    // batch in idle_ for the next round. The loop therefore ends once a write succeeds or fails.
    for (;;) {
        if (!idle_.empty()) {
            ewf_batch *b = idle_.back();
            idle_.pop_back();
            b->clear();
            return b;
        }
        // A new batch is made while the limit allows it, or when nothing is pending, since waiting
        // could then not free one.
        if (batches_.size() < most_batches_ || pending_.empty()) {
            try {
                auto b = std::make_unique<ewf_batch>();
                b->prepare(chunk_size(), chunks_per_batch_);
                batches_.push_back(std::move(b));
                return batches_.back().get();
            } catch (const std::bad_alloc &) {
                // Running out of memory is fatal only when no pending batch can be reused.
                // Otherwise the limit is lowered to the number that exists, and writing goes on
                // with fewer batches.
                if (pending_.empty()) {
                    fail(ENOMEM);
                    return nullptr;
                }
                most_batches_ = batches_.size();
            }
        }
        /* Every batch is in use: the oldest is written first. */
        if (write_out(pending_.front()) != 0)
            return nullptr;
    }
}

void ewf_writer::submit(ewf_batch *batch)
{
    // The order of this queue is the order of the image, so the batch is entered before its coding
    // starts. Once it is with the pool it must not be touched until write_out has waited for it.
    pending_.push_back(batch);
    if (pool_) {
        pool_->submit(batch);
    } else {
        ewf_code_batch(*batch, compressor_, &zeros_, ewf_level_probes(level_));
        batch->coded = true;
    }
}

int ewf_writer::write_out(ewf_batch *batch)
{
    // Workers may finish in any order, but libewf appends chunks one after another. Only the
    // oldest batch may be written, or the data would end up at the wrong place in the image.
    ZB_ASSERT(!pending_.empty() && pending_.front() == batch);
    if (pool_)
        pool_->wait(batch);
    pending_.pop_front();
    int result = 0;
    // After an error the chunks are passed over, yet the batch is still waited for and taken off
    // the queue, so draining the queue always ends.
    for (size_t i = 0; i < batch->count && error_ == 0; i++) {
        const ewf_coded_chunk &c = batch->chunks[i];
        ewf_error err;
        // Cleared for each chunk, so that the errno saved on failure belongs to this call. If it
        // is still 0, fail turns it into EIO.
        errno = 0;
        // The chunk goes out as it was coded. A plain chunk is passed with room for its checksum
        // and the flag to write it; a compressed one is passed with neither.
        const ssize_t n = libewf_handle_write_chunk(
            h_, batch->stored(i), c.stored_size, c.data_size, c.compressed ? 1 : 0,
            c.compressed ? nullptr : batch->checksum_room(i), c.checksum, c.compressed ? 0 : 1,
            err.out());
        if (n <= 0) {
            const int saved = errno;
            zb_report(zb_, "%s.E01: a chunk cannot be written: %s\n", base_.c_str(),
                      err.text().c_str());
            result = fail(saved);
        }
    }
    if (error_ != 0)
        result = -1;
    idle_.push_back(batch);
    return result;
}

int ewf_writer::write_ready()
{
    // Stops at the first batch still being coded instead of waiting for it, so the caller can go
    // on filling the next one. Without a pool the batch was coded in submit and is written at
    // once.
    while (!pending_.empty() && (!pool_ || pool_->done(pending_.front())))
        if (write_out(pending_.front()) != 0)
            return -1;
    return 0;
}

int ewf_writer::write_all()
{
    // The last batch is usually not full, so feed has not submitted it. An empty one is not sent.
    if (current_ && current_->count > 0) {
        submit(current_);
        current_ = nullptr;
    }
    int result = 0;
    // The loop goes on after a failure, so that no batch is left pending with a worker still busy
    // on it.
    while (!pending_.empty())
        if (write_out(pending_.front()) != 0)
            result = -1;
    return result;
}

int ewf_writer::feed(const unsigned char *data, size_t count)
{
    // A null data pointer means zeros taken from this block. The source is not moved on, so such a
    // call must not ask for more than 65536 bytes. The callers keep to this: gaps are cut into
    // pieces and padding is shorter than a sector.
    static const unsigned char zeros[65536] = {};
    const uint32_t chunk = chunk_size();
    while (count > 0) {
        if (!current_ && !(current_ = free_batch()))
            return -1;
        ewf_batch *b = current_;
        // fill counts the bytes in the last chunk of the batch. A new chunk is opened only when
        // there is a byte for it, so data ending exactly on a chunk border leaves no empty chunk
        // behind.
        if (b->count == 0 || b->fill == chunk) {
            b->count++;
            b->fill = 0;
        }
        // At most the rest of the current chunk is copied in one round. With chunks of 32768 bytes
        // and fill at 30000, a call with 5000 bytes puts 2768 here and 2232 in the next chunk.
        const size_t n = std::min<size_t>(count, chunk - b->fill);
        memcpy(b->chunk_data(b->count - 1) + b->fill, data ? data : zeros, n);
        b->fill += n;
        written_ += n;
        count -= n;
        if (data)
            data += n;
        // A full batch is given away at once, and finished ones are written at the same time,
        // which keeps the queue short.
        if (b->full()) {
            submit(b);
            current_ = nullptr;
            if (write_ready() != 0)
                return -1;
        }
    }
    return error_ != 0 ? fail(error_) : 0;
}

ptrdiff_t ewf_writer::write(const void *buf, uint64_t offset, size_t count)
{
    // A failed batch may belong to an earlier call, as coding and writing lag behind the data. The
    // error then shows up in this later one.
    if (error_ != 0) {
        errno = error_;
        return -1;
    }
    if (finished_ || (count > 0 && !buf)) {
        errno = EINVAL;
        return -1;
    }
    // Only the end of the data or a place beyond it is possible. After 4096 bytes, offset 4096
    // appends, offset 5000 first adds 904 zero bytes, and offset 4095 is refused.
    if (offset < written_) {
        zb_report(zb_,
                  "%s.E01: byte %" PRIu64 " is written already: an EWF image is written from "
                  "its start to its end\n",
                  base_.c_str(), offset);
        errno = EINVAL;
        return -1;
    }
    // Writing nothing neither starts the image nor fills a gap up to the offset.
    if (count == 0)
        return 0;
    if (!h_ && start() != 0)
        return -1;
    /* A gap is written as zeros, in pieces of the zero block. */
    while (written_ < offset) {
        // A gap of 150000 bytes is fed as 65536, 65536 and 18928, within what feed can take from
        // its zero block.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(offset - written_, 65536));
        if (feed(nullptr, n) != 0)
            return -1;
    }
    if (feed(static_cast<const unsigned char *>(buf), count) != 0)
        return -1;
    return static_cast<ptrdiff_t>(count);
}

int ewf_writer::store_record()
{
    ewf_error err;
    auto md5 = segments_.find("md5");
    /* A digest of zeros is a place kept for the real one, not a digest. */
    if (md5 != segments_.end() && !all_zero(md5->second.value)) {
        // A copy, because libewf takes the digest through a pointer to writable bytes.
        std::string v = md5->second.value;
        if (libewf_handle_set_md5_hash(h_, reinterpret_cast<uint8_t *>(v.data()), v.size(),
                                       err.out()) != 1) {
            zb_report(zb_, "%s.E01: the MD5 cannot be stored: %s\n", base_.c_str(),
                      err.text().c_str());
            return fail(EIO);
        }
    }
    const uint32_t holds = ewf_format_holds(format_);
    auto sha1 = segments_.find("sha1");
    if (sha1 != segments_.end() && !all_zero(sha1->second.value) && !(holds & EWF_HOLDS_SHA1)) {
        zb_report(zb_, "%s.E01: the format %s holds no SHA-1: it is not stored\n",
                  base_.c_str(), ewf_format_name(format_));
    } else if (sha1 != segments_.end() && !all_zero(sha1->second.value)) {
        std::string v = sha1->second.value;
        if (libewf_handle_set_sha1_hash(h_, reinterpret_cast<uint8_t *>(v.data()), v.size(),
                                        err.out()) != 1) {
            zb_report(zb_, "%s.E01: the SHA-1 cannot be stored: %s\n", base_.c_str(),
                      err.text().c_str());
            return fail(EIO);
        }
    }
    /* Acquiry errors name sectors of the image; a run past its end is cut
     * there. */
    if (!bad_runs_.empty() && !(holds & EWF_HOLDS_ERRORS)) {
        zb_report(zb_,
                  "%s.E01: the format %s holds no acquiry errors: the bad-sector map is not "
                  "stored\n",
                  base_.c_str(), ewf_format_name(format_));
        return 0;
    }
    // finish has filled up the last sector before this runs, so the division leaves no remainder.
    const uint64_t sectors = written_ / sector_size_;
    bool cut = false;
    for (const zb_sector_run &r : bad_runs_) {
        if (r.first >= sectors) {
            cut = true;
            continue;
        }
        // The length is compared with what is left after first, which avoids a sum that could
        // overflow. In an image of 100 sectors a run of 20 from sector 90 is stored as 10, and one
        // from sector 100 is dropped above.
        const uint64_t count = std::min(r.count, sectors - r.first);
        cut = cut || count != r.count;
        if (libewf_handle_append_acquiry_error(h_, r.first, count, err.out()) != 1) {
            zb_report(zb_, "%s.E01: the bad-sector map cannot be stored: %s\n", base_.c_str(),
                      err.text().c_str());
            return fail(EIO);
        }
    }
    if (cut)
        zb_report(zb_,
                  "%s.E01: bad-sector runs past the %" PRIu64 " sectors of the image are cut "
                  "at its end\n",
                  base_.c_str(), sectors);
    return 0;
}

int ewf_writer::finish()
{
    // A second call does no work and gives the outcome of the first.
    if (finished_)
        return error_ != 0 ? fail(error_) : 0;
    finished_ = true;
    // An image to which nothing was written is still created, with its header. If that fails,
    // error_ is set and the steps below are skipped.
    if (error_ == 0 && !h_)
        start();
    if (error_ == 0 && written_ % sector_size_ != 0) {
        const uint64_t pad = sector_size_ - written_ % sector_size_;
        zb_report(zb_,
                  "%s.E01: %" PRIu64 " bytes are no whole number of %" PRIu32 "-byte sectors: "
                  "the last sector is filled up with %" PRIu64 " zero bytes\n",
                  base_.c_str(), written_, sector_size_, pad);
        // This has to come before write_all, as the zeros go into the batch still being filled.
        // After 1000 bytes with 512-byte sectors, 1000 % 512 = 488, so 24 zeros bring the size to
        // 1024.
        feed(nullptr, static_cast<size_t>(pad));
    }
    // The order matters: the chunks are written first, then the digests and acquiry errors are
    // handed over, and finalizing comes last. Each step runs only if no earlier one failed.
    if (h_ && error_ == 0)
        write_all();
    if (h_ && error_ == 0)
        store_record();
    ewf_error err;
    if (h_ && error_ == 0) {
        errno = 0;
        if (libewf_handle_write_finalize(h_, err.out()) < 0) {
            const int saved = errno;
            zb_report(zb_, "%s.E01: the segment files cannot be finished: %s\n",
                      base_.c_str(), err.text().c_str());
            fail(saved);
        }
    }
    // From here on the cleanup runs after a failure too, so threads and the handle do not outlive
    // this call.
    pool_.reset();
    if (h_) {
        errno = 0;
        // A close that fails after an earlier error is not reported, since the first cause is
        // already known.
        if (libewf_handle_close(h_, err.out()) != 0 && error_ == 0) {
            const int saved = errno;
            zb_report(zb_, "%s.E01: the segment files cannot be closed: %s\n", base_.c_str(),
                      err.text().c_str());
            fail(saved);
        }
        libewf_handle_free(&h_, err.out());
        // Keeps the destructor from closing and freeing the handle again.
        h_ = nullptr;
    }
    if (error_ != 0) {
        errno = error_;
        return -1;
    }
    return 0;
}
