/*
 * mount_fs.h -- the read-only file system that `dedovu mount` serves: an
 * open image as image.raw (its flat bytes), info.txt (the text of
 * `dedovu info`) and segments/NAME (one file per metadata segment).
 *
 * Reads of image.raw run on FUSE's worker threads.  A zb_handle serves one
 * thread at a time, so the file system keeps a pool of handles on the
 * image: a read takes a handle no other thread is using, preferring the one
 * whose last read ended where this one starts or that holds the page it
 * touches, opens another when all are busy (at most one per worker) and
 * otherwise waits.  With a pool of one, every read waits for the one handle.
 * Sequential readers are recognised per handle, which then announces the
 * rest of the image to the library's read-ahead.
 */
#ifndef DEDOVU_MOUNT_FS_H
#define DEDOVU_MOUNT_FS_H

#include <zeblib.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct fuse_operations;

namespace dedovu_mount {

/* A segment name as a file name of segments/: every '/', '%', byte below
 * 0x20 and 0x7f written as '%' and two upper-case hex digits, and the names
 * "." and ".." with their dots so written ("%2E", "%2E%2E").  Distinct names
 * stay distinct, and decode_segment_name gives the name back. */
std::string encode_segment_name(const std::string &name);
/* The segment name of a file name of segments/; false when the file name is
 * not one that encode_segment_name makes. */
bool decode_segment_name(const std::string &file, std::string &name);

/* True for the segments that get a file: not pages ("page<n>", "seg<n>"),
 * their hashes ("page<n>_md5", "_sha1", "_sha256"), signatures or key
 * segments, and not the empty name of filler space. */
bool is_metadata_segment(const char *name);

/* How reads share the image's handles. */
enum class handle_policy {
    shared,    /* one handle, one read at a time */
    per_worker /* a pool of handles, at most one per worker thread */
};

/* What an open of the image needs for another handle: opens it read-only or
 * returns null. */
using handle_opener = std::function<zb_handle *()>;

/* Where messages about unreadable bytes go: standard error, or the system
 * log once the mount runs in the background. */
void set_log_to_syslog(bool on);
void log_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* A reporter for the library's messages that follows the same choice. */
int library_reporter(const char *fmt, ...);

/* A pool of open handles on one image. */
class handle_pool {
  public:
    /* first: an open handle that the pool takes over; open_more opens
     * further ones; limit: the largest number of handles (1: shared);
     * page_size: of the pages each handle decodes and caches itself, 0 when
     * the driver reads bytes itself. */
    handle_pool(zb_handle *first, size_t limit, handle_opener open_more, uint32_t page_size);
    ~handle_pool();
    handle_pool(const handle_pool &) = delete;
    handle_pool &operator=(const handle_pool &) = delete;

    struct slot;
    /* A handle held by one thread until the lease ends. */
    class lease {
      public:
        lease(handle_pool &pool, slot &s) : pool_(&pool), slot_(&s) {}
        ~lease();
        lease(const lease &) = delete;
        lease &operator=(const lease &) = delete;
        zb_handle *handle() const;
        slot &state() const { return *slot_; }

      private:
        handle_pool *pool_;
        slot *slot_;
    };

    /* A handle for a read that starts at offset (UINT64_MAX: for segment
     * reads, any handle). */
    std::unique_ptr<lease> acquire(uint64_t offset);
    /* Records where a read through the held slot ends (UINT64_MAX: the
     * handle's position is unknown) and the page it ends in. */
    void note_position(slot &s, uint64_t next_offset, uint64_t last_page);
    /* The number of handles open now. */
    size_t size();
    /* Closes every handle (they must all be idle). */
    void close_all();

  private:
    void give_back(slot &s);
    slot *choose(uint64_t offset, bool &wait_for_it);

    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<std::unique_ptr<slot>> slots_;
    size_t limit_;
    size_t opening_ = 0;
    bool gave_up_ = false; /* an open failed: the pool grows no more */
    handle_opener open_more_;
    uint32_t pagesize_;
    uint64_t clock_ = 0;
};

struct handle_pool::slot {
    zb_handle *zb = nullptr;
    bool busy = false;
    uint64_t last_use = 0;
    /* Where the last read ended and the page it ended in, which choose
     * reads for every slot: set, by the thread that holds the slot, only
     * through note_position, under the pool's lock. */
    uint64_t next_offset = UINT64_MAX;
    uint64_t last_page = UINT64_MAX;
    /* How many reads in a row began near where the one before ended (a
     * sequential reader); only the holder uses it. */
    uint32_t sequential_run = 0;
    /* The first page of the read-ahead list announced for a sequential
     * reader (the rest of the image); UINT64_MAX when none is. */
    uint64_t announced_from = UINT64_MAX;
};

/* One file of segments/. */
struct segment_file {
    std::string file_name;    /* encoded */
    std::string segment_name; /* as the image names it */
    uint64_t size = 0;
};

/* Everything the file system serves. */
struct image_description {
    std::string info_text;
    uint64_t image_size = 0;
    /* The size of the pages the library decodes for this image (ZEB files
     * and ZBD directories, whose pages are stored as segments), 0 for
     * images whose driver reads bytes itself. */
    uint32_t page_size = 0;
    std::vector<segment_file> segments;
    struct timespec time {}; /* of every file and directory */
};

/* The metadata segment files of an open image, each value read once for its
 * exact length.  Segments whose value cannot be read are left out. */
std::vector<segment_file> list_segment_files(zb_handle *zb);

/* The page size of an image whose pages are stored as segments and decoded
 * by the library, 0 for the others. */
uint32_t stored_page_size(zb_handle *zb);

/* The line of info.txt that lists the pages absent inside the image size
 * (which read as zeros): "missing pages:" and their number, then their
 * numbers as ranges, at most kMostMissingRanges of them.  Empty for images
 * without pages. */
constexpr size_t kMostMissingRanges = 1000;
std::string missing_pages_text(zb_handle *zb, uint64_t image_size, uint32_t page_size);

/* A segment's whole value; false when it cannot be read. */
bool read_segment_value(zb_handle *zb, const std::string &name, std::vector<unsigned char> &value);

class image_fs {
  public:
    image_fs() = default;
    /* What the file system serves; called once, before the mount. */
    void serve(image_description description, std::unique_ptr<handle_pool> pool,
               std::string shown_name);

    /* The FUSE operations; their private data must be this object. */
    static const fuse_operations &operations();

    /* The node behind a path: 0 none, else one of the kinds below. */
    enum kind { none = 0, root, image_raw, info_txt, segments_dir, segment };
    kind lookup(const char *path, const segment_file **seg) const;
    int getattr(const char *path, struct stat *st) const;

    /* Reads of image.raw: the bytes, or -EIO when any byte of the range
     * cannot be read (after a message saying where). */
    int read_image(char *buf, size_t size, uint64_t offset);
    int read_segment(const segment_file &seg, std::vector<unsigned char> &value);

    const image_description &description() const { return desc_; }
    /* Closes every handle on the image (after the mount ended). */
    void close_handles();
    void report_unreadable(uint64_t offset, int error);

  private:
    void announce_read_ahead(handle_pool::slot &s, zb_handle *zb, uint64_t end);

    image_description desc_;
    std::unique_ptr<handle_pool> pool_;
    std::string shown_name_;
    std::map<std::string, size_t> by_file_;
    std::mutex report_mutex_;
    std::set<uint64_t> reported_;
};

} // namespace dedovu_mount

#endif
