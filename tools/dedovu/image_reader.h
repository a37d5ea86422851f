/*
 * image_reader.h -- the whole image read once, in order, with its MD5,
 * SHA-1 and SHA-256 made beside the reading (digests.h): what convert
 * copies and what verify checks.
 *
 * The image is read with strict pages and a small page cache, and its
 * pages are announced to the library's read-ahead.  What cannot be read
 * does not stop the reading: in an image that keeps its bytes as pages a
 * page that fails to decode is read again as a whole, `retries` more
 * times; in an image whose driver reads bytes itself, the rest of a read
 * that failed is read again in small pieces and, where a piece fails, one
 * sector at a time, each sector `retries` more times.  A raw file or
 * device is read again around the page cache (direct_reader): the cache
 * fails a whole read-ahead window for one bad sector, which would mark
 * thousands of readable sectors.  A sector that stays unreadable holds
 * the marker (or zeros) and is counted.  The caller hears of each event
 * through the callbacks and receives every buffer as read, in order.
 */
#ifndef DEDOVU_IMAGE_READER_H
#define DEDOVU_IMAGE_READER_H

#include "digests.h"

#include <zeblib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dedovu {

/* Reads of a raw image file or block device that go around the page cache,
 * through a descriptor of their own: opened with O_DIRECT, reading whole
 * logical blocks (BLKSSZGET for a device, else the image's sector size)
 * into buffers aligned to them, so that one bad sector fails only the
 * read of its own block.  Where O_DIRECT is refused (a file system that
 * does not offer it, a buffer or offset it will not take) a fresh buffered
 * descriptor is used instead, without read-ahead, its cached pages of
 * the range dropped before each read.  Opens and reads go through the
 * library's table of system calls, so that tests fail them as they fail
 * the library's own. */
class direct_reader {
  public:
    direct_reader(const std::string &path, uint32_t sector_size);
    ~direct_reader();
    direct_reader(const direct_reader &) = delete;
    direct_reader &operator=(const direct_reader &) = delete;
    bool is_open() const { return fd_ >= 0; }
    /* O_DIRECT is in use (else the buffered fallback). */
    bool direct() const { return direct_; }
    /* The unit read: the logical block size, at least a sector. */
    uint32_t block() const { return block_; }
    /* The n bytes at offset into out (offset a multiple of the sector
     * size, n at most kLargestRead); true when every byte was read. */
    bool read(uint64_t offset, unsigned char *out, size_t n);
    static constexpr size_t kLargestRead = 64 * 1024;

  private:
    bool open_buffered();
    void close_fd();
    std::string path_;
    int fd_ = -1;
    bool direct_ = false;
    uint32_t sector_ = 512, block_ = 512;
    unsigned char *buffer_ = nullptr; /* aligned, kLargestRead + 2 blocks */
    size_t buffer_size_ = 0;
};

struct whole_read_settings {
    /* Bytes per read (a multiple of the sector size), and how many buffers
     * take turns, so that the next is read while the digests finish the
     * last. */
    size_t chunk = 1u << 20;
    size_t buffers = 2;
    /* Further reads of what failed to read. */
    int retries = 0;
    /* The file or device of a raw image: what a read fails on is read again
     * through a direct_reader on it ("": through the handle). */
    std::string direct_path;
    /* Sectors that hold the marker whatever they read (the unread areas of
     * a rescue map, pages a salvage open found missing), in sectors of the
     * image; reported as unreadable. */
    std::vector<zb_sector_run> premarked;
    /* What a sector that stays unreadable holds (its first sector-size
     * bytes); empty: zeros. */
    std::vector<unsigned char> marker;
    /* With page digests, each page of the buffers (of page_size bytes, or
     * the chunk when 0; a chunk is then a whole number of pages) gets the
     * digest a page signature covers. */
    bool page_digests = false;
    size_t page_size = 0;
    /* With a file size, the bytes of each run of that many (the files of a
     * split series) get digests of their own. */
    uint64_t file_size = 0;
    /* The progress display moves on after each buffer is taken (else the
     * caller moves it). */
    bool advance_progress = true;

    /* A read of an image that reads bytes itself failed at this byte (with
     * this error): the rest is read sector by sector. */
    std::function<void(uint64_t offset, int err)> read_failed;
    /* A page stayed undecodable: its bytes read are unreadable sectors. */
    std::function<void(int64_t page)> page_unreadable;
    /* A sector stayed unreadable (its number in sectors of the image). */
    std::function<void(uint64_t sector)> sector_unreadable;
    /* The buffer as read, for the bytes at offset; false stops the reading. */
    std::function<bool(const unsigned char *bytes, size_t n, uint64_t offset)> take;
};

struct whole_read_result {
    enum { done, interrupted, stopped } status = done;
    whole_digests digests;          /* when done */
    std::vector<page_digest> pages; /* with page digests, when done */
    std::vector<whole_digests> files; /* with a file size, when done */
};

/* Reads the first `size` bytes of the image (a signal handled by
 * interrupt_guard stops it). */
whole_read_result read_whole_image(zb_handle *zb, uint64_t size, const whole_read_settings &s);

} // namespace dedovu

#endif
