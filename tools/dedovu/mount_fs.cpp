/*
 * mount_fs.cpp -- the read-only file system of `dedovu mount`: the handle
 * pool, reads of the image with read-ahead for sequential readers, the
 * segment files and the FUSE operations.
 */
#define FUSE_USE_VERSION 312
#include "mount_fs.h"

#include <fuse.h>

#include <sys/statvfs.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace dedovu_mount {

namespace {

std::atomic<bool> to_syslog{false};

/* One message, whole: on a line of its own on standard error (a line feed
 * added when it has none), or as one entry of the system log. */
void vlog(const char *fmt, va_list ap)
{
    char text[1024];
    vsnprintf(text, sizeof text, fmt, ap);
    if (to_syslog.load()) {
        syslog(LOG_ERR, "%s", text);
        return;
    }
    std::string line = text;
    if (line.empty() || line.back() != '\n')
        line += '\n';
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

bool needs_escape(unsigned char c) { return c == '/' || c == '%' || c < 0x20 || c == 0x7f; }

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* "page<n>_md5", "page<n>_sha1", "page<n>_sha256" (and the "seg<n>" forms). */
bool is_page_hash(const char *name)
{
    const char *us = strrchr(name, '_');
    if (!us || (strcmp(us + 1, "md5") != 0 && strcmp(us + 1, "sha1") != 0 &&
                strcmp(us + 1, "sha256") != 0))
        return false;
    std::string prefix(name, static_cast<size_t>(us - name));
    return zb_page_number_of(prefix.c_str()) >= 0;
}

/* Reads up to this far from where the last read on a handle ended still
 * count as one sequential reader: the kernel's read-ahead sends several
 * requests of one reader at once, which arrive slightly out of order. */
constexpr uint64_t kSequentialSlack = 4u << 20;

/* At most this many unreadable places are reported; the reads fail all the
 * same. */
constexpr size_t kMostReports = 1000;

} // namespace

/* ---- names ---- */

std::string encode_segment_name(const std::string &name)
{
    static const char hex[] = "0123456789ABCDEF";
    if (name == "." || name == "..")
        return name == "." ? "%2E" : "%2E%2E";
    std::string out;
    out.reserve(name.size());
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (needs_escape(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

bool decode_segment_name(const std::string &file, std::string &name)
{
    std::string out;
    for (size_t i = 0; i < file.size(); i++) {
        if (file[i] != '%') {
            if (needs_escape(static_cast<unsigned char>(file[i])))
                return false;
            out += file[i];
            continue;
        }
        if (i + 2 >= file.size())
            return false;
        const int hi = hex_value(file[i + 1]), lo = hex_value(file[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    /* Only the encoder's own spelling: a name with an escape it would not
     * make does not name a segment file. */
    if (encode_segment_name(out) != file)
        return false;
    name = out;
    return true;
}

bool is_metadata_segment(const char *name)
{
    return name[0] != 0 && zb_page_number_of(name) < 0 && !is_page_hash(name) &&
           !zb_is_signature_segment(name) && !zb_is_encryption_segment(name);
}

/* ---- messages ---- */

void set_log_to_syslog(bool on) { to_syslog.store(on); }

void log_message(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
}

int library_reporter(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
    return 0;
}

/* ---- the handle pool ---- */

handle_pool::handle_pool(zb_handle *first, size_t limit, handle_opener open_more,
                         uint32_t page_size)
    : limit_(std::max<size_t>(limit, 1)), open_more_(std::move(open_more)), pagesize_(page_size)
{
    auto s = std::make_unique<slot>();
    s->zb = first;
    slots_.push_back(std::move(s));
}

handle_pool::~handle_pool() { close_all(); }

void handle_pool::close_all()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &s : slots_) {
        zb_close(s->zb);
        s->zb = nullptr;
    }
    slots_.clear();
}

size_t handle_pool::size()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.size();
}

zb_handle *handle_pool::lease::handle() const { return slot_->zb; }

void handle_pool::note_position(slot &s, uint64_t next_offset, uint64_t last_page)
{
    std::lock_guard<std::mutex> lock(mutex_);
    s.next_offset = next_offset;
    s.last_page = last_page;
}

handle_pool::lease::~lease() { pool_->give_back(*slot_); }

void handle_pool::give_back(slot &s)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s.busy = false;
        s.last_use = ++clock_;
    }
    idle_.notify_all();
}

/* The handle for a read at offset: the one whose last read ended there or
 * that read this page last, even when it is busy (it has the page or is
 * decoding it; another handle would decode it again), then the idle handle
 * used most recently.  Null when all are busy. */
handle_pool::slot *handle_pool::choose(uint64_t offset, bool &wait_for_it)
{
    wait_for_it = false;
    const bool paged = pagesize_ > 0;
    const uint64_t page = paged ? offset / pagesize_ : UINT64_MAX;
    if (offset != UINT64_MAX)
        for (auto &s : slots_) {
            const bool continues = s->next_offset == offset || (paged && s->last_page == page);
            if (!continues)
                continue;
            if (!s->busy)
                return s.get();
            if (paged) {
                wait_for_it = true;
                return s.get();
            }
        }
    slot *best = nullptr;
    for (auto &s : slots_)
        if (!s->busy && (!best || s->last_use > best->last_use))
            best = s.get();
    return best;
}

std::unique_ptr<handle_pool::lease> handle_pool::acquire(uint64_t offset)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        bool wait_for_it = false;
        slot *s = choose(offset, wait_for_it);
        if (s && !wait_for_it) {
            s->busy = true;
            return std::make_unique<lease>(*this, *s);
        }
        if (!s && slots_.size() + opening_ < limit_) {
            opening_++;
            lock.unlock();
            zb_handle *zb = open_more_ ? open_more_() : nullptr;
            const int open_errno = errno;
            lock.lock();
            opening_--;
            if (zb) {
                auto fresh = std::make_unique<slot>();
                fresh->zb = zb;
                fresh->busy = true;
                slots_.push_back(std::move(fresh));
                return std::make_unique<lease>(*this, *slots_.back());
            }
            /* No more opens are tried; said once, however many were under
             * way together. */
            if (!gave_up_)
                log_message("dedovu: cannot open another handle on the image (%s); reads "
                            "share the %zu open\n",
                            strerror(open_errno), slots_.size());
            gave_up_ = true;
            limit_ = std::max<size_t>(slots_.size(), 1);
            continue;
        }
        idle_.wait(lock);
    }
}

/* ---- segments ---- */

bool read_segment_value(zb_handle *zb, const std::string &name, std::vector<unsigned char> &value)
{
    size_t len = 0;
    if (zb_get_seg(zb, name.c_str(), nullptr, nullptr, &len) != 0)
        return false;
    /* The probe may give the stored length, which for an encrypted value is
     * longer than the plain one; the read gives the real length. */
    for (int attempt = 0; attempt < 3; attempt++) {
        try {
            value.assign(std::max<size_t>(len, 1), 0);
        } catch (const std::bad_alloc &) {
            return false;
        }
        size_t got = value.size();
        const int r = zb_get_seg(zb, name.c_str(), nullptr, value.data(), &got);
        if (r == 0 && got <= value.size()) {
            value.resize(got);
            return true;
        }
        if (r != ZB_ERR_BUFFER_TOO_SMALL)
            return false;
        len = std::max(got, value.size() * 2);
    }
    return false;
}

std::vector<segment_file> list_segment_files(zb_handle *zb)
{
    std::vector<segment_file> files;
    zb_vnode_info info{};
    if (zb_vstat(zb, &info) != 0 || !info.metadata_segments)
        return files;
    std::vector<std::string> names;
    if (zb_rewind_seg(zb) != 0)
        return files;
    for (;;) {
        /* Longer than any name a driver gives, so that the listing is not cut
         * short by one. */
        char name[256] = {};
        size_t len = 0;
        const int r = zb_get_next_seg(zb, name, sizeof name, nullptr, nullptr, &len);
        if (r != 0)
            break;
        if (is_metadata_segment(name) && std::find(names.begin(), names.end(), name) == names.end())
            names.emplace_back(name);
    }
    for (const std::string &name : names) {
        std::vector<unsigned char> value;
        if (!read_segment_value(zb, name, value))
            continue;
        files.push_back(segment_file{encode_segment_name(name), name, value.size()});
        if (!value.empty())
            memset(value.data(), 0, value.size());
    }
    return files;
}

uint32_t stored_page_size(zb_handle *zb)
{
    /* ZEB files and ZBD directories store pages as segments; the other
     * drivers read bytes themselves (and answer page names from them). */
    return zb_stores_pages(zb) == 1 ? zb_page_size(zb) : 0;
}

std::string missing_pages_text(zb_handle *zb, uint64_t image_size, uint32_t page_size)
{
    if (page_size == 0)
        return "";
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t missing = 0;
    const uint64_t pages = (image_size + page_size - 1) / page_size;
    for (uint64_t n = 0; n < pages; n++) {
        char name[32];
        snprintf(name, sizeof name, "page%" PRIu64, n);
        size_t len = 0;
        if (zb_get_seg(zb, name, nullptr, nullptr, &len) == 0)
            continue;
        missing++;
        if (!ranges.empty() && ranges.back().second + 1 == n)
            ranges.back().second = n;
        else
            ranges.emplace_back(n, n);
    }
    std::string line = "missing pages:      ";
    line += std::to_string(missing);
    for (size_t i = 0; i < ranges.size() && i < kMostMissingRanges; i++) {
        line += i == 0 ? " (" : ", ";
        line += std::to_string(ranges[i].first);
        if (ranges[i].second != ranges[i].first) {
            line += '-';
            line += std::to_string(ranges[i].second);
        }
    }
    if (ranges.size() > kMostMissingRanges) {
        line += ", and ";
        line += std::to_string(ranges.size() - kMostMissingRanges);
        line += " ranges more";
    }
    if (!ranges.empty())
        line += ")";
    return line + "\n";
}

/* ---- the file system ---- */

void image_fs::serve(image_description description, std::unique_ptr<handle_pool> pool,
                     std::string shown_name)
{
    desc_ = std::move(description);
    pool_ = std::move(pool);
    shown_name_ = std::move(shown_name);
    by_file_.clear();
    for (size_t i = 0; i < desc_.segments.size(); i++)
        by_file_.emplace(desc_.segments[i].file_name, i);
}

image_fs::kind image_fs::lookup(const char *path, const segment_file **seg) const
{
    if (!strcmp(path, "/"))
        return root;
    if (!strcmp(path, "/image.raw"))
        return image_raw;
    if (!strcmp(path, "/info.txt"))
        return info_txt;
    if (!strcmp(path, "/segments"))
        return segments_dir;
    if (!strncmp(path, "/segments/", 10)) {
        auto it = by_file_.find(path + 10);
        if (it != by_file_.end()) {
            if (seg)
                *seg = &desc_.segments[it->second];
            return segment;
        }
    }
    return none;
}

int image_fs::getattr(const char *path, struct stat *st) const
{
    memset(st, 0, sizeof *st);
    const segment_file *seg = nullptr;
    const kind k = lookup(path, &seg);
    if (k == none)
        return -ENOENT;
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_atim = st->st_mtim = st->st_ctim = desc_.time;
    if (k == root || k == segments_dir) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = k == root ? 3 : 2;
        return 0;
    }
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    uint64_t size = 0;
    switch (k) {
    case image_raw: size = desc_.image_size; break;
    case info_txt: size = desc_.info_text.size(); break;
    default: size = seg->size; break;
    }
    st->st_size = static_cast<off_t>(size);
    st->st_blksize = 4096;
    st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
    return 0;
}

void image_fs::report_unreadable(uint64_t offset, int error)
{
    const uint64_t ps = desc_.page_size;
    const uint64_t where = ps ? offset / ps : offset / 65536;
    {
        std::lock_guard<std::mutex> lock(report_mutex_);
        if (reported_.count(where))
            return;
        if (reported_.size() >= kMostReports) {
            if (reported_.size() == kMostReports) {
                reported_.insert(UINT64_MAX);
                log_message("dedovu: %s: more unreadable places; no more are reported\n",
                            shown_name_.c_str());
            }
            return;
        }
        reported_.insert(where);
    }
    const char *why = error ? strerror(error) : "the image ends before its size";
    if (ps)
        log_message("dedovu: %s: page %" PRIu64 " (bytes %" PRIu64 " to %" PRIu64
                    ") cannot be read: %s; reads of it fail\n",
                    shown_name_.c_str(), where, where * ps,
                    std::min(where * ps + ps, desc_.image_size) - 1, why);
    else
        log_message("dedovu: %s: the bytes at offset %" PRIu64
                    " cannot be read: %s; reads of them fail\n",
                    shown_name_.c_str(), offset, why);
}

void image_fs::announce_read_ahead(handle_pool::slot &s, zb_handle *zb, uint64_t end)
{
    const uint64_t ps = desc_.page_size;
    if (ps == 0 || end == 0)
        return;
    if (s.sequential_run < 2) {
        /* Not (or no longer) a sequential reader: pages decoded ahead for
         * one would be decoded in vain. */
        if (s.announced_from != UINT64_MAX) {
            zb_read_ahead(zb, nullptr, 0);
            s.announced_from = UINT64_MAX;
        }
        return;
    }
    /* A sequential reader: the rest of the image, from the page after the
     * one it reads now, once.  The library keeps a window of pages decoded
     * ahead of the reads that follow the list, and a new list would drop
     * that window, so the list is not renewed while the reader follows it. */
    const uint64_t first = (end - 1) / ps + 1;
    if (s.announced_from != UINT64_MAX || first * ps >= desc_.image_size)
        return;
    const zb_range range{first * ps, desc_.image_size - first * ps};
    if (zb_read_ahead(zb, &range, 1) == 0)
        s.announced_from = first;
}

int image_fs::read_image(char *buf, size_t size, uint64_t offset)
{
    if (offset >= desc_.image_size || size == 0)
        return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, desc_.image_size - offset));
    auto held = pool_->acquire(offset);
    handle_pool::slot &s = held->state();
    zb_handle *zb = held->handle();

    /* Only the holder writes the slot's position: reading it here needs
     * no lock. */
    const uint64_t before = s.next_offset;
    const bool sequential = before != UINT64_MAX && offset + kSequentialSlack >= before &&
                            offset <= before + kSequentialSlack;
    s.sequential_run = sequential ? s.sequential_run + 1 : 0;
    pool_->note_position(s, offset + n,
                         desc_.page_size ? (offset + n - 1) / desc_.page_size : UINT64_MAX);
    announce_read_ahead(s, zb, offset + n);

    if (zb_seek(zb, static_cast<int64_t>(offset), 0) != static_cast<int64_t>(offset)) {
        report_unreadable(offset, errno);
        pool_->note_position(s, UINT64_MAX, UINT64_MAX);
        return -EIO;
    }
    size_t done = 0;
    while (done < n) {
        errno = 0;
        const ptrdiff_t r = zb_read(zb, buf + done, n - done);
        if (r <= 0) {
            const int error = r < 0 ? (errno ? errno : EIO) : 0;
            report_unreadable(offset + done, error);
            /* The handle's position is no longer where this read ended. */
            pool_->note_position(s, UINT64_MAX, UINT64_MAX);
            return error == ENOMEM ? -ENOMEM : -EIO;
        }
        done += static_cast<size_t>(r);
    }
    return static_cast<int>(n);
}

void image_fs::close_handles()
{
    if (pool_)
        pool_->close_all();
}

int image_fs::read_segment(const segment_file &seg, std::vector<unsigned char> &value)
{
    auto held = pool_->acquire(UINT64_MAX);
    if (!read_segment_value(held->handle(), seg.segment_name, value))
        return -EIO;
    /* The length was fixed when the file system was built; a value that
     * reads otherwise now is not served at a size that is wrong. */
    if (value.size() != seg.size)
        return -EIO;
    return 0;
}

/* ---- FUSE operations ---- */

namespace {

image_fs &fs() { return *static_cast<image_fs *>(fuse_get_context()->private_data); }

/* What an open file of the mount holds. */
struct open_file {
    image_fs::kind kind = image_fs::none;
    std::vector<unsigned char> value; /* of a segment file */
    ~open_file()
    {
        if (!value.empty())
            memset(value.data(), 0, value.size());
    }
};

void *op_init(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
    (void)conn;
    /* Nothing ever changes: the kernel may keep what it read and what it
     * looked up. */
    cfg->kernel_cache = 1;
    cfg->entry_timeout = 86400;
    cfg->attr_timeout = 86400;
    cfg->negative_timeout = 86400;
    return fuse_get_context()->private_data;
}

int op_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
    return fs().getattr(path, st);
}

int op_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
               enum fuse_readdir_flags)
{
    image_fs &f = fs();
    const image_fs::kind k = f.lookup(path, nullptr);
    if (k != image_fs::root && k != image_fs::segments_dir)
        return k == image_fs::none ? -ENOENT : -ENOTDIR;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    if (k == image_fs::root) {
        for (const char *name : {"image.raw", "info.txt", "segments"})
            if (fill(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
                return -ENOMEM;
        return 0;
    }
    for (const segment_file &s : f.description().segments)
        if (fill(buf, s.file_name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            return -ENOMEM;
    return 0;
}

int op_open(const char *path, struct fuse_file_info *fi)
{
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC))
        return -EROFS;
    image_fs &f = fs();
    const segment_file *seg = nullptr;
    const image_fs::kind k = f.lookup(path, &seg);
    if (k == image_fs::none)
        return -ENOENT;
    if (k == image_fs::root || k == image_fs::segments_dir)
        return -EISDIR;
    open_file *of = new (std::nothrow) open_file;
    if (!of)
        return -ENOMEM;
    of->kind = k;
    if (k == image_fs::segment) {
        const int r = f.read_segment(*seg, of->value);
        if (r != 0) {
            delete of;
            return r;
        }
    }
    fi->fh = reinterpret_cast<uint64_t>(of);
    fi->keep_cache = 1;
    return 0;
}

int op_read(const char *, char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    if (offset < 0)
        return -EINVAL;
    const auto *of = reinterpret_cast<const open_file *>(fi->fh);
    const auto at = static_cast<uint64_t>(offset);
    image_fs &f = fs();
    auto from_memory = [&](const unsigned char *data, size_t len) {
        if (at >= len)
            return 0;
        const size_t n = std::min<size_t>(size, len - static_cast<size_t>(at));
        memcpy(buf, data + at, n);
        return static_cast<int>(n);
    };
    switch (of->kind) {
    case image_fs::image_raw: return f.read_image(buf, size, at);
    case image_fs::info_txt: {
        const std::string &t = f.description().info_text;
        return from_memory(reinterpret_cast<const unsigned char *>(t.data()), t.size());
    }
    case image_fs::segment: return from_memory(of->value.data(), of->value.size());
    default: return -EISDIR;
    }
}

int op_release(const char *, struct fuse_file_info *fi)
{
    delete reinterpret_cast<open_file *>(fi->fh);
    fi->fh = 0;
    return 0;
}

int op_statfs(const char *, struct statvfs *st)
{
    image_fs &f = fs();
    memset(st, 0, sizeof *st);
    uint64_t bytes = f.description().image_size + f.description().info_text.size();
    for (const segment_file &s : f.description().segments)
        bytes += s.size;
    st->f_bsize = 4096;
    st->f_frsize = 4096;
    st->f_blocks = (bytes + 4095) / 4096;
    st->f_files = 4 + f.description().segments.size();
    st->f_namemax = 255;
    st->f_flag = ST_RDONLY;
    return 0;
}

/* Everything that would change the mount: refused.  A read-only mount
 * refuses most of it in the kernel before it gets here. */
int op_refuse_path(const char *) { return -EROFS; }
int op_refuse_mode(const char *, mode_t) { return -EROFS; }
int op_refuse_two(const char *, const char *) { return -EROFS; }
int op_mknod(const char *, mode_t, dev_t) { return -EROFS; }
int op_rename(const char *, const char *, unsigned int) { return -EROFS; }
int op_chmod(const char *, mode_t, struct fuse_file_info *) { return -EROFS; }
int op_chown(const char *, uid_t, gid_t, struct fuse_file_info *) { return -EROFS; }
int op_truncate(const char *, off_t, struct fuse_file_info *) { return -EROFS; }
int op_write(const char *, const char *, size_t, off_t, struct fuse_file_info *) { return -EROFS; }
int op_setxattr(const char *, const char *, const char *, size_t, int) { return -EROFS; }
int op_create(const char *, mode_t, struct fuse_file_info *) { return -EROFS; }
int op_utimens(const char *, const struct timespec[2], struct fuse_file_info *) { return -EROFS; }
int op_fallocate(const char *, int, off_t, off_t, struct fuse_file_info *) { return -EROFS; }
ssize_t op_copy_file_range(const char *, struct fuse_file_info *, off_t, const char *,
                           struct fuse_file_info *, off_t, size_t, int)
{
    return -EROFS;
}

fuse_operations make_operations()
{
    fuse_operations ops{};
    ops.getattr = op_getattr;
    ops.mknod = op_mknod;
    ops.mkdir = op_refuse_mode;
    ops.unlink = op_refuse_path;
    ops.rmdir = op_refuse_path;
    ops.symlink = op_refuse_two;
    ops.rename = op_rename;
    ops.link = op_refuse_two;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.truncate = op_truncate;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.statfs = op_statfs;
    ops.release = op_release;
    ops.setxattr = op_setxattr;
    ops.removexattr = op_refuse_two;
    ops.readdir = op_readdir;
    ops.init = op_init;
    ops.create = op_create;
    ops.utimens = op_utimens;
    ops.fallocate = op_fallocate;
    ops.copy_file_range = op_copy_file_range;
    return ops;
}

} // namespace

const fuse_operations &image_fs::operations()
{
    static const fuse_operations ops = make_operations();
    return ops;
}

} // namespace dedovu_mount
