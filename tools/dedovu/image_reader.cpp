/*
 * image_reader.cpp -- the whole-image reader: buffers read in turn and
 * handed to the digest workers and to the caller, and what cannot be read
 * read again (a page as a whole, or sector by sector) and otherwise
 * replaced by the marker.
 */
#include "image_reader.h"

#include "common.h"
#include "provenance.h"
#include "zb_sys.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace dedovu {

direct_reader::direct_reader(const std::string &path, uint32_t sector_size)
    : path_(path), sector_(sector_size ? sector_size : 512)
{
    fd_ = zb_sys.open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC, 0);
    direct_ = fd_ >= 0;
    if (fd_ < 0 && !open_buffered())
        return;
    uint32_t logical = 0;
    struct stat st {};
    if (zb_sys.fstat(fd_, &st) == 0 && S_ISBLK(st.st_mode)) {
        int bs = 0;
        if (ioctl(fd_, BLKSSZGET, &bs) == 0 && bs > 0)
            logical = static_cast<uint32_t>(bs);
    }
    block_ = std::max(logical, sector_);
    const size_t align = std::max<size_t>(block_, 4096);
    buffer_size_ = kLargestRead + 2 * static_cast<size_t>(block_);
    buffer_size_ = (buffer_size_ + align - 1) / align * align;
    void *p = nullptr;
    if (posix_memalign(&p, align, buffer_size_) != 0) {
        close_fd();
        return;
    }
    buffer_ = static_cast<unsigned char *>(p);
}

direct_reader::~direct_reader()
{
    close_fd();
    free(buffer_);
}

void direct_reader::close_fd()
{
    if (fd_ >= 0)
        zb_sys.close(fd_);
    fd_ = -1;
}

bool direct_reader::open_buffered()
{
    close_fd();
    direct_ = false;
    fd_ = zb_sys.open(path_.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    /* No read-ahead: a read fetches the pages asked for, not a window. */
    posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
    return true;
}

bool direct_reader::read(uint64_t offset, unsigned char *out, size_t n)
{
    if (fd_ < 0 || !buffer_ || n == 0 || n > kLargestRead)
        return n == 0;
    const uint64_t first = offset / block_ * block_;
    const uint64_t end = offset + n;
    const size_t len = static_cast<size_t>((end + block_ - 1) / block_ * block_ - first);
    const size_t needed = static_cast<size_t>(end - first);
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!direct_)
            posix_fadvise(fd_, static_cast<off_t>(first), static_cast<off_t>(len),
                          POSIX_FADV_DONTNEED);
        size_t got = 0;
        int err = 0;
        while (got < needed) {
            const ssize_t r =
                zb_sys.pread(fd_, buffer_ + got, len - got, static_cast<off_t>(first + got));
            if (r < 0 && errno == EINTR && !interrupting_signal())
                continue;
            if (r <= 0) {
                err = r < 0 ? errno : EIO;
                break;
            }
            got += static_cast<size_t>(r);
        }
        if (got >= needed) {
            memcpy(out, buffer_ + (offset - first), n);
            return true;
        }
        /* O_DIRECT refused for this descriptor (alignment it will not
         * take): the buffered fallback, once. */
        if (!(direct_ && err == EINVAL) || !open_buffered())
            return false;
    }
    return false;
}

namespace {

/* The image is read once, in order: a few cached pages are enough (the
 * default holds 32, 512 MiB of 16 MiB pages). */
constexpr int kCachePages = 4;

class filler {
  public:
    filler(zb_handle *zb, const whole_read_settings &s)
        : zb_(zb), s_(s), premarked_(joined_runs(s.premarked))
    {
        const uint32_t ss = zb_sector_size(zb);
        sector_ = ss ? ss : 512;
        const uint32_t ps = zb_page_size(zb);
        page_ = zb_stores_pages(zb) == 1 ? ps : 0;
    }

    /* The premarked sectors of the buffer: the marker in each.  The
     * buffers come in order, so the runs that end before this one are
     * passed once, not looked at again for every buffer. */
    void mark(uint64_t offset, unsigned char *buf, size_t n)
    {
        const uint64_t end = offset + n;
        const auto outside = [this](const zb_sector_run &r) {
            return r.first > (UINT64_MAX - r.count) || r.first + r.count > UINT64_MAX / sector_;
        };
        while (next_run_ < premarked_.size() &&
               (outside(premarked_[next_run_]) ||
                (premarked_[next_run_].first + premarked_[next_run_].count) * sector_ <= offset))
            next_run_++;
        for (size_t i = next_run_; i < premarked_.size(); i++) {
            const zb_sector_run &r = premarked_[i];
            if (outside(r))
                continue;
            if (r.first * sector_ >= end)
                break; /* the runs are in order */
            const uint64_t from = std::max(r.first * sector_, offset);
            const uint64_t to = std::min((r.first + r.count) * sector_, end);
            for (uint64_t at = from; at < to;) {
                const uint64_t next = std::min<uint64_t>((at / sector_ + 1) * sector_, to);
                unreadable(offset, buf, at, next);
                at = next;
            }
        }
    }

    /* The n bytes at offset into buf, whatever can be read of them; false
     * when a signal stopped the reading. */
    bool fill(uint64_t offset, unsigned char *buf, size_t n)
    {
        size_t done = 0;
        while (done < n) {
            const uint64_t at = offset + done;
            if (page_ && static_cast<int64_t>(at / page_) == bad_page_) {
                /* The rest of a page found undecodable before. */
                done += unreadable_page_part(offset, buf, n, at);
                continue;
            }
            zb_seek(zb_, static_cast<int64_t>(at), 0);
            errno = 0;
            const ptrdiff_t got = zb_read(zb_, buf + done, n - done);
            if (got >= 0 && static_cast<size_t>(got) == n - done)
                return true;
            if (interrupting_signal())
                return false;
            const int err = errno != 0 ? errno : EIO;
            done += got > 0 ? static_cast<size_t>(got) : 0;
            if (!page_)
                return sector_by_sector(offset, buf, n, offset + done, err);
            const int64_t page = static_cast<int64_t>((offset + done) / page_);
            const size_t part = page_part(offset, n, offset + done);
            bool ok = false;
            for (int attempt = 0; attempt < s_.retries && !ok; attempt++) {
                if (interrupting_signal())
                    return false;
                zb_seek(zb_, static_cast<int64_t>(offset + done), 0);
                const ptrdiff_t r = zb_read(zb_, buf + done, part);
                ok = r >= 0 && static_cast<size_t>(r) == part;
            }
            if (ok) {
                done += part;
                continue;
            }
            bad_page_ = page;
            if (s_.page_unreadable)
                s_.page_unreadable(page);
            done += unreadable_page_part(offset, buf, n, offset + done);
        }
        return true;
    }

  private:
    /* The bytes from at to the end of its page or of the buffer. */
    size_t page_part(uint64_t offset, size_t n, uint64_t at) const
    {
        const uint64_t page_end = (at / page_ + 1) * page_;
        return static_cast<size_t>(std::min<uint64_t>(page_end, offset + n) - at);
    }

    /* The sectors of an undecodable page from at on, as far as the buffer
     * goes: the marker in each.  The bytes done. */
    size_t unreadable_page_part(uint64_t offset, unsigned char *buf, size_t n, uint64_t at)
    {
        const size_t part = page_part(offset, n, at);
        for (uint64_t s = at / sector_ * sector_; s < at + part; s += sector_)
            unreadable(offset, buf, std::max(s, at), std::min<uint64_t>(s + sector_, at + part));
        return part;
    }

    /* Bytes from..to of one sector hold the marker's bytes there. */
    void unreadable(uint64_t offset, unsigned char *buf, uint64_t from, uint64_t to)
    {
        const uint64_t s = from / sector_ * sector_;
        unsigned char *out = buf + (from - offset);
        const size_t len = static_cast<size_t>(to - from);
        memset(out, 0, len);
        const size_t in_marker = static_cast<size_t>(from - s);
        if (in_marker < s_.marker.size())
            memcpy(out, s_.marker.data() + in_marker, std::min(len, s_.marker.size() - in_marker));
        if (s_.sector_unreadable)
            s_.sector_unreadable(s / sector_);
    }

    /* The rest of the buffer from the sector of failed_at on: through the
     * direct reader in pieces, and where a piece fails one sector at a
     * time; without one, one sector at a time through the handle. */
    bool sector_by_sector(uint64_t offset, unsigned char *buf, size_t n, uint64_t failed_at,
                          int err)
    {
        if (s_.read_failed)
            s_.read_failed(failed_at, err);
        const uint64_t end = offset + n;
        if (!s_.direct_path.empty() && !direct_)
            direct_ = std::make_unique<direct_reader>(s_.direct_path, sector_);
        if (direct_ && direct_->is_open())
            return direct_pieces(offset, buf, end, failed_at / sector_ * sector_);
        for (uint64_t s = failed_at / sector_ * sector_; s < end; s += sector_) {
            const uint64_t from = std::max(s, offset);
            const uint64_t to = std::min<uint64_t>(s + sector_, end);
            const size_t len = static_cast<size_t>(to - from);
            bool ok = false;
            for (int attempt = 0; attempt <= s_.retries && !ok; attempt++) {
                if (interrupting_signal())
                    return false;
                zb_seek(zb_, static_cast<int64_t>(from), 0);
                const ptrdiff_t r = zb_read(zb_, buf + (from - offset), len);
                ok = r >= 0 && static_cast<size_t>(r) == len;
            }
            if (!ok)
                unreadable(offset, buf, from, to);
        }
        return true;
    }

    bool direct_pieces(uint64_t offset, unsigned char *buf, uint64_t end, uint64_t from)
    {
        const uint64_t piece = direct_reader::kLargestRead / sector_ * sector_;
        for (uint64_t at = from; at < end;) {
            const uint64_t piece_end = std::min<uint64_t>((at / piece + 1) * piece, end);
            if (interrupting_signal())
                return false;
            if (direct_->read(at, buf + (at - offset), static_cast<size_t>(piece_end - at))) {
                at = piece_end;
                continue;
            }
            for (uint64_t s = at; s < piece_end; s += sector_) {
                const uint64_t to = std::min<uint64_t>(s + sector_, piece_end);
                bool ok = false;
                for (int attempt = 0; attempt <= s_.retries && !ok; attempt++) {
                    if (interrupting_signal())
                        return false;
                    ok = direct_->read(s, buf + (s - offset), static_cast<size_t>(to - s));
                }
                /* A read cut short by a signal says nothing of the sector. */
                if (!ok && interrupting_signal())
                    return false;
                if (!ok)
                    unreadable(offset, buf, s, to);
            }
            at = piece_end;
        }
        return true;
    }

    zb_handle *zb_;
    const whole_read_settings &s_;
    std::unique_ptr<direct_reader> direct_;
    uint64_t sector_ = 512;
    uint64_t page_ = 0; /* the page size of an image that keeps pages, else 0 */
    int64_t bad_page_ = -1;
    /* The premarked runs in order, apart; the first that may still reach
     * the buffers to come. */
    const std::vector<zb_sector_run> premarked_;
    size_t next_run_ = 0;
};

} // namespace

whole_read_result read_whole_image(zb_handle *zb, uint64_t size, const whole_read_settings &s)
{
    whole_read_result result;
    zb_set_strict_pages(zb, 1);
    zb_set_cache_pages(zb, kCachePages);
    const zb_range whole = {0, size};
    zb_read_ahead(zb, &whole, 1);

    const size_t count = std::max<size_t>(s.buffers, 1);
    std::vector<std::vector<unsigned char>> buffers(count);
    for (auto &b : buffers)
        b.resize(s.chunk);
    std::vector<std::optional<uint64_t>> tickets(count);
    filler f(zb, s);
    const size_t page_size = s.page_size != 0 ? s.page_size : s.chunk;
    digest_pipeline digests(s.page_digests, s.file_size != 0);
    uint64_t offset = 0;
    for (size_t i = 0; offset < size; i++) {
        if (interrupting_signal()) {
            digests.finish();
            result.status = whole_read_result::interrupted;
            return result;
        }
        auto &buf = buffers[i % count];
        if (tickets[i % count])
            digests.wait(*tickets[i % count]);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(s.chunk, size - offset));
        if (!f.fill(offset, buf.data(), n)) {
            digests.finish();
            result.status = whole_read_result::interrupted;
            return result;
        }
        f.mark(offset, buf.data(), n);
        const int64_t page = s.page_digests ? static_cast<int64_t>(offset / page_size) : -1;
        if (s.file_size == 0) {
            tickets[i % count] = digests.submit(buf.data(), n, page, -1, page_size);
        } else {
            /* A buffer that crosses into the next file is handed over in
             * two parts; the ticket of the last covers both. */
            size_t from = 0;
            while (from < n) {
                const uint64_t at = offset + from;
                const uint64_t file_end = (at / s.file_size + 1) * s.file_size;
                const size_t part = static_cast<size_t>(std::min<uint64_t>(n - from, file_end - at));
                tickets[i % count] =
                    digests.submit(buf.data() + from, part, from == 0 ? page : -1,
                                   static_cast<int64_t>(at / s.file_size));
                from += part;
            }
        }
        if (s.take && !s.take(buf.data(), n, offset)) {
            digests.finish();
            result.status = whole_read_result::stopped;
            return result;
        }
        offset += n;
        progress::current().note_read(offset);
        if (s.advance_progress)
            progress::current().advance_to(offset);
    }
    result.digests = digests.finish();
    result.pages = digests.page_digests();
    result.files = digests.file_digests();
    return result;
}

} // namespace dedovu
