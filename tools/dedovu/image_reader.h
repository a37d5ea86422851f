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
 * that failed is read again one sector at a time, each sector `retries`
 * more times.  A sector that stays unreadable holds the marker (or zeros)
 * and is counted.  The caller hears of each event through the callbacks
 * and receives every buffer as read, in order.
 */
#ifndef DEDOVU_IMAGE_READER_H
#define DEDOVU_IMAGE_READER_H

#include "digests.h"

#include <zeblib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace dedovu {

struct whole_read_settings {
    /* Bytes per read (a multiple of the sector size), and how many buffers
     * take turns, so that the next is read while the digests finish the
     * last. */
    size_t chunk = 1u << 20;
    size_t buffers = 2;
    /* Further reads of what failed to read. */
    int retries = 0;
    /* Sectors that hold the marker whatever they read (pages a salvage
     * open found missing), in sectors of the image; reported as
     * unreadable. */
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
