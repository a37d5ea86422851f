/*
 * zeb_salvage.cpp -- the ZEB driver's salvage walk: the table of contents
 * of a damaged or cut-off file, built from the segments that still check,
 * with everything stepped over recorded in the handle's salvage record.
 *
 * A segment checks whole when its header has the magic, its name length is
 * at most ZEB_SALVAGE_NAME_CAP, its end lies inside the file, and its tail
 * has the magic and repeats the segment's length.  The walk goes from
 * segment to segment as the strict walk does.  Where a segment does not
 * check it looks for the place to go on, in this order:
 *
 *   1. the header's magic alone is damaged: the lengths it gives lead to a
 *      tail that checks, followed by a segment that checks (or the end);
 *   2. the tail alone is damaged: the header's lengths lead to a segment
 *      that checks (or the end);
 *   3. one scan forward from the damaged header for the first of: the
 *      damaged segment's own tail (the magic and a length equal to the
 *      distance from the damaged header) followed by a segment that checks
 *      or by the end; or the header of a segment that checks whole and is
 *      followed by another one that does (or by the end, or by a header
 *      that the end cuts off).
 *
 * A header with its magic whose lengths run past the end of the file is a
 * file cut off inside that segment, unless the scan finds its own tail (a
 * damaged length): the scan then looks for nothing else, so that segments a
 * cut-off segment holds in its data (an image of a disk that held ZEB
 * files) are never taken for the file's own.  Where a damaged header that
 * has its magic was passed by finding a header after it, later scans also
 * look for that segment's own tail; found, everything after the damaged
 * header up to it was that segment's data, and what was taken from there
 * is given up again.
 *
 * The scan reads each byte once: it resumes after the place it found, and
 * the next damage lies beyond that.  It looks only at the places where a
 * zero byte follows a 'B' or a 'T' (as in both magics), in a window of
 * 512 KiB, so that a file of random bytes is read at close to the speed of
 * the disk in little memory.
 */
#include "zb_sys.h"
#include "zeb_internal.h"

#include <sys/stat.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* Small enough to stay in the processor's cache between being read and
 * being scanned. */
constexpr size_t kWindow = 512u << 10;
/* A segment's length fits in its tail's 32 bits: its own tail lies no
 * further from its start. */
constexpr uint64_t kLongestSegment = 0xFFFFFFFFull;

std::string at_byte(uint64_t offset)
{
    char b[32];
    snprintf(b, sizeof b, "%" PRIu64, offset);
    return b;
}

/* The first i from `from` on, at most `last`, where w[i..i+3] may be one of
 * the magics "ZEB\0" and "ATT\0": w[i + 3] is zero and w[i + 2] is 'B' or
 * 'T'; past `last` when there is none.  The window holds len > last + 3
 * bytes.  In random bytes such a pair comes once in 32768 bytes: where the
 * processor has the vector instructions for it, 64 places are looked at a
 * step, so that the scan runs at about the speed of memory. */
size_t next_candidate_bytes(const unsigned char *w, size_t z, size_t last)
{
    for (; z <= last + 3; z++)
        if (w[z] == 0 && (w[z - 1] == 'B' || w[z - 1] == 'T'))
            return z - 3;
    return last + 1;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) inline __m256i pairs_at(const unsigned char *p)
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - 1));
    return _mm256_and_si256(_mm256_cmpeq_epi8(v, _mm256_setzero_si256()),
                            _mm256_or_si256(_mm256_cmpeq_epi8(before, _mm256_set1_epi8('B')),
                                            _mm256_cmpeq_epi8(before, _mm256_set1_epi8('T'))));
}

/* 64 places a step, without a branch the data decides but for the rare
 * step that holds a candidate. */
__attribute__((target("avx2"))) size_t next_candidate_avx2(const unsigned char *w, size_t z,
                                                           size_t last, size_t len)
{
    while (z + 64 <= len && z <= last + 3) {
        const __m256i h0 = pairs_at(w + z), h1 = pairs_at(w + z + 32);
        const __m256i any = _mm256_or_si256(h0, h1);
        if (!_mm256_testz_si256(any, any)) {
            const uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(h0)) |
                                  uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(h1))} << 32;
            const size_t i = z + static_cast<size_t>(__builtin_ctzll(mask)) - 3;
            return i <= last ? i : last + 1;
        }
        z += 64;
    }
    return next_candidate_bytes(w, z, last);
}
#endif

size_t next_candidate(const unsigned char *w, size_t from, size_t last, size_t len)
{
    const size_t z = from + 3; /* the place of the zero */
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        return next_candidate_avx2(w, z, last, len);
#endif
    (void)len;
    return next_candidate_bytes(w, z, last);
}

/* What is found at an offset of the file. */
enum class found {
    whole,      /* a segment that checks */
    cut,        /* a header with its magic whose lengths pass the end of the file */
    header_cut, /* fewer than 16 bytes left */
    bad,        /* anything else */
};

struct view {
    uint32_t nlen = 0, dlen = 0;
    uint64_t end = 0; /* where the segment ends by its header's lengths */
    bool magic = false;
    bool name_read = false;
    bool name_zero = false; /* the name holds a zero byte */
    std::string name; /* read when asked for and inside the file */
};

/* How a scan found the place to go on. */
enum class resumed { none, own_tail, header, pending_tail };

struct segment_found {
    std::string name;
    uint64_t offset;
    uint64_t data_len;
};

struct entry_found {
    uint32_t kind;
    uint64_t from, to;
    std::string segment, message;
};

class walker {
  public:
    walker(zb_handle *zb, int fd, uint64_t size) : zb_(zb), fd_(fd), size_(size) {}

    int run();

  private:
    bool read_at(uint64_t offset, void *buf, size_t n);
    found examine(uint64_t at, view &v, bool want_name);
    bool followed_well(uint64_t e);
    bool tail_checks(uint64_t t, uint64_t start);
    uint64_t rescan(uint64_t at, bool headers_too, resumed *how);
    void record(uint32_t kind, uint64_t from, uint64_t to, const std::string &segment,
                const std::string &message)
    {
        entries_.push_back(entry_found{kind, from, to, segment, message});
    }
    std::string shown(const std::string &name) const
    {
        return zb_printable(name.data(), name.size(), 64);
    }
    int finish();

    zb_handle *zb_;
    int fd_;
    uint64_t size_;
    std::vector<unsigned char> window_;
    bool read_failed_ = false;
    std::vector<segment_found> segments_;
    std::vector<entry_found> entries_;
    /* A damaged header with its magic that a header found after it passed
     * by: where it is, and how many segments and entries were taken
     * before it. */
    struct {
        bool active = false;
        uint64_t at = 0;
        size_t segments = 0, entries = 0;
    } pending_;
};

bool walker::read_at(uint64_t offset, void *buf, size_t n)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (n > 0) {
        ssize_t got = zb_sys.pread(fd_, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got < 0)
                read_failed_ = true;
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

found walker::examine(uint64_t at, view &v, bool want_name)
{
    v = view{};
    unsigned char h[ZEB_SEGH_LEN];
    if (size_ - at < ZEB_SEGH_LEN) {
        /* The bytes there may be the start of a header the end cut off. */
        const size_t left = static_cast<size_t>(size_ - at);
        if (left > 0 && read_at(at, h, left))
            v.magic = memcmp(h, zeb_segh_magic, std::min<size_t>(left, 4)) == 0;
        return found::header_cut;
    }
    if (!read_at(at, h, sizeof h))
        return found::bad;
    v.magic = memcmp(h, zeb_segh_magic, 4) == 0;
    v.nlen = zeb_be32(h + 4);
    v.dlen = zeb_be32(h + 8);
    v.end = at + ZEB_SEGH_LEN + v.nlen + v.dlen + ZEB_SEGT_LEN;
    if (!v.magic || v.nlen > ZEB_SALVAGE_NAME_CAP)
        return found::bad;
    const uint64_t after_name = at + ZEB_SEGH_LEN + v.nlen;
    if (after_name > size_)
        return found::cut;
    if (want_name) {
        v.name.resize(v.nlen);
        if (v.nlen && !read_at(at + ZEB_SEGH_LEN, v.name.data(), v.nlen))
            return found::bad;
        v.name_read = true;
        /* As in the strict walk, a zero byte inside a name is damage. */
        if (v.name.find('\0') != std::string::npos) {
            v.name_zero = true;
            return found::bad;
        }
    }
    if (v.end > size_)
        return found::cut;
    return tail_checks(v.end - ZEB_SEGT_LEN, at) ? found::whole : found::bad;
}

/* A tail at t that closes a segment begun at start. */
bool walker::tail_checks(uint64_t t, uint64_t start)
{
    unsigned char tail[ZEB_SEGT_LEN];
    if (t + ZEB_SEGT_LEN > size_ || !read_at(t, tail, sizeof tail))
        return false;
    return memcmp(tail, zeb_segt_magic, 4) == 0 && zeb_be32(tail + 4) == t + ZEB_SEGT_LEN - start;
}

/* What follows a segment that ends at e is the end of the file, a segment
 * that checks, or a header with its magic that the end of the file cuts. */
bool walker::followed_well(uint64_t e)
{
    if (e == size_)
        return true;
    view v;
    switch (examine(e, v, false)) {
    case found::whole: return true;
    case found::cut:
    case found::header_cut: return v.magic;
    case found::bad: return false;
    }
    return false;
}

/* The place to go on after damage at `at`, or size_ when there is none. */
uint64_t walker::rescan(uint64_t at, bool headers_too, resumed *how)
{
    *how = resumed::none;
    if (pending_.active && at - pending_.at > kLongestSegment)
        pending_.active = false;
    try {
        window_.resize(kWindow);
    } catch (...) {
        read_failed_ = true;
        errno = ENOMEM;
        return size_;
    }
    uint64_t p = at;
    while (p + ZEB_SEGT_LEN <= size_) {
        if (!headers_too && !pending_.active && p - at > kLongestSegment)
            break;
        const uint64_t base = p;
        const size_t len = static_cast<size_t>(std::min<uint64_t>(kWindow, size_ - base));
        if (!read_at(base, window_.data(), len))
            break;
        const unsigned char *w = window_.data();
        /* Offsets base + i whose 8 bytes lie in the window, i <= last: a
         * magic there is w[i..i+3]. */
        const size_t last = len - ZEB_SEGT_LEN;
        for (size_t i = next_candidate(w, 0, last, len); i <= last;
             i = next_candidate(w, i + 1, last, len)) {
            const uint64_t q = base + i;
            if (w[i + 2] == 'T' && w[i] == 'A' && w[i + 1] == 'T') {
                const uint64_t e = q + ZEB_SEGT_LEN;
                const uint64_t length = zeb_be32(w + i + 4);
                if (e - at == length && length >= ZEB_SEG_OVERHEAD && followed_well(e)) {
                    *how = resumed::own_tail;
                    return e;
                }
                if (pending_.active && e - pending_.at == length && followed_well(e)) {
                    *how = resumed::pending_tail;
                    return e;
                }
            } else if (headers_too && w[i + 2] == 'B' && w[i] == 'Z' && w[i + 1] == 'E' &&
                       q > at) {
                view v;
                if (examine(q, v, false) == found::whole && followed_well(v.end)) {
                    *how = resumed::header;
                    return q;
                }
            }
        }
        if (read_failed_ || base + len >= size_)
            break;
        p = base + last + 1;
    }
    return size_;
}

int walker::run()
{
    uint64_t at = ZEB_HEADER_LEN;
    while (at < size_ && !read_failed_) {
        view v;
        const found f = examine(at, v, true);
        if (read_failed_)
            break;
        if (f == found::whole) {
            if (v.nlen >= ZEB_MAX_NAME_LEN) {
                /* Callers hold names in 64-byte buffers: a name of 64
                 * bytes or more cannot be handed out. */
                const std::string name = shown(v.name);
                record(ZB_SALVAGE_LONG_NAME, at, v.end, name,
                       "segment name of " + std::to_string(v.nlen) + " bytes at byte " +
                           at_byte(at));
            } else {
                segments_.push_back(segment_found{v.name, at, v.dlen});
            }
            at = v.end;
            continue;
        }
        if (f == found::header_cut) {
            /* Fewer bytes than a header: nothing can follow. */
            record(ZB_SALVAGE_CUT_OFF, at, size_, "",
                   "cut off inside a segment header at byte " + at_byte(at));
            break;
        }

        /* 1. Only the header's magic damaged. */
        if (f == found::bad && !v.magic && v.nlen <= ZEB_SALVAGE_NAME_CAP && v.end <= size_ &&
            tail_checks(v.end - ZEB_SEGT_LEN, at) && followed_well(v.end)) {
            std::string guess(v.nlen, '\0');
            if (v.nlen && !read_at(at + ZEB_SEGH_LEN, guess.data(), v.nlen))
                guess.clear();
            const std::string name = shown(guess);
            record(ZB_SALVAGE_DAMAGED, at, v.end, name,
                   "damaged header of segment " + name + " at byte " + at_byte(at));
            at = v.end;
            continue;
        }
        /* 2. Only the tail damaged. */
        if (f == found::bad && v.magic && v.nlen <= ZEB_SALVAGE_NAME_CAP && v.end <= size_ &&
            followed_well(v.end)) {
            const std::string name = shown(v.name);
            record(ZB_SALVAGE_DAMAGED, at, v.end, name,
                   (v.name_zero ? "damaged name of segment " : "damaged tail of segment ") +
                       name + " at byte " + at_byte(at));
            at = v.end;
            continue;
        }
        /* 3. The scan: for a header the end of the file cuts, only its own
         * tail. */
        const bool looks_real = v.magic && v.nlen <= ZEB_SALVAGE_NAME_CAP;
        resumed how = resumed::none;
        const uint64_t next = rescan(at, f != found::cut, &how);
        if (read_failed_)
            break;
        if (how == resumed::pending_tail) {
            /* The segment whose header was damaged at pending_.at ends at
             * next: what was found inside it was its data. */
            segments_.resize(pending_.segments);
            entries_.resize(pending_.entries);
            record(ZB_SALVAGE_DAMAGED, pending_.at, next, "",
                   "damaged segment header at byte " + at_byte(pending_.at) + " (segment of " +
                       std::to_string(next - pending_.at) + " bytes by its tail)");
            pending_.active = false;
            at = next;
            continue;
        }
        if (how == resumed::none) {
            if (f == found::cut) {
                const std::string name = v.name_read ? shown(v.name) : "";
                record(ZB_SALVAGE_CUT_OFF, at, size_, name,
                       v.name_read ? "cut off inside segment " + name + " at byte " + at_byte(at)
                                   : "cut off inside the name of a segment at byte " +
                                         at_byte(at));
            } else {
                record(ZB_SALVAGE_DAMAGED, at, size_, "",
                       "damaged segment header at byte " + at_byte(at) +
                           ": no segment after it checks");
            }
            break;
        }
        if (how == resumed::own_tail) {
            record(ZB_SALVAGE_DAMAGED, at, next, "",
                   "damaged segment header at byte " + at_byte(at) + " (segment of " +
                       std::to_string(next - at) + " bytes by its tail)");
        } else {
            if (looks_real && !pending_.active) {
                pending_.active = true;
                pending_.at = at;
                pending_.segments = segments_.size();
                pending_.entries = entries_.size();
            }
            record(ZB_SALVAGE_DAMAGED, at, next, "",
                   "damaged segment header at byte " + at_byte(at) +
                       ": bytes up to the next segment at byte " + at_byte(next) + " skipped");
        }
        at = next;
    }
    if (read_failed_) {
        const int err = errno ? errno : EIO;
        zb_set_error_text(zb_, "cannot read at byte %" PRIu64 ": %s", at, strerror(err));
        errno = err;
        return -1;
    }
    return finish();
}

/* The table and the record from what the walk kept. */
int walker::finish()
{
    for (const segment_found &s : segments_) {
        if (zeb_toc_append(zb_, s.name.c_str(), s.offset, s.data_len) != 0) {
            zb_set_error_text(zb_, "no memory for the table of segments");
            errno = ENOMEM;
            return -1;
        }
        if (s.name.empty())
            zeb_fillers_add(zb_, s.offset, s.data_len);
    }
    for (const entry_found &e : entries_)
        zb_salvage_add(zb_, e.kind, nullptr, e.from, e.to - e.from,
                       e.segment.empty() ? nullptr : e.segment.c_str(), e.message);
    return 0;
}

} // namespace

int zeb_toc_build_salvage(zb_handle *zb)
{
    zeb_toc_free(zb);
    zeb_private *p = zeb_private_of(zb);
    p->fillers.clear();
    p->fillers_by_size.clear();
    /* Read-only, and the enumeration goes by the table. */
    p->ends_inside_segment = true;
    p->salvaged = true;
    p->next_entry = 0;
    const int fd = fileno(p->seg_file);
    struct stat st;
    if (zb_sys.fstat(fd, &st) != 0) {
        const int err = errno;
        zb_set_error_text(zb, "cannot tell the file's size: %s", strerror(err));
        errno = err;
        return -1;
    }
    try {
        walker w(zb, fd, static_cast<uint64_t>(st.st_size));
        const int r = w.run();
        zeb_rewind_seg(zb);
        return r;
    } catch (...) {
        zb_set_error_text(zb, "no memory for the salvage walk");
        errno = ENOMEM;
        return -1;
    }
}
