/*
 * mem_image.h -- a paged container held in memory, for tests of segment
 * access, the page store, the page cache and the paged byte stream.  Segments live in a
 * std::map; the driver has no read or write operation, so the byte stream
 * goes through pages.  Reads follow the segment file driver's rules: -1 for
 * an unknown name, -2 (E2BIG) when the value does not fit, the value's length
 * on a probe without a buffer.
 */
#ifndef ZEBLIB_TEST_MEM_IMAGE_H
#define ZEBLIB_TEST_MEM_IMAGE_H

#include "core.h"
#include "handle.h"
#include "stream.h"
#include "support/support.h"

#include <cstdint>
#include <map>
#include <string>

namespace zt {

struct mem_segment {
    uint32_t arg = 0;
    bytes value;
};

struct mem_image {
    std::map<std::string, mem_segment> segs;
    /* A length the driver reports for a name instead of the real one, as a
     * damaged header would (probe only). */
    std::map<std::string, uint64_t> lie_about_length;
    /* Bytes written through the byte-level write operation of
     * mem_vnode_with_write; short_writes makes it write one byte less,
     * failing_writes makes it write nothing and fail. */
    bytes flat;
    bool short_writes = false;
    bool failing_writes = false; /* every byte-level write fails */
    size_t get_calls = 0;
    size_t page_updates = 0;
    std::map<std::string, mem_segment>::iterator cursor;

    void put(const std::string &name, uint32_t arg, const bytes &value = {})
    {
        segs[name] = mem_segment{arg, value};
    }
    void put_quad(const std::string &name, uint64_t v)
    {
        bytes b(8);
        zb_encode_quad(v, b.data());
        put(name, ZB_ARG_QUAD, b);
    }
    bool has(const std::string &name) const { return segs.count(name) != 0; }
    const mem_segment &at(const std::string &name) const { return segs.at(name); }
};

/* The driver record; zb_open_with(name, flags, mode, &mem_vnode) opens the
 * image last given to mem_image_for_next_open. */
extern const zb_vnode mem_vnode;
/* The same container with a byte-level write operation. */
extern const zb_vnode mem_vnode_with_write;
void mem_image_for_next_open(mem_image *image);

/* Opens an image in memory with page size and image size preset. */
zb_handle *open_mem(mem_image &image, const std::string &name, int mode = 0);

/* LZMA1 coded data straight from liblzma's raw encoder, without an end
 * marker (as pages are written) or with one. */
bytes raw_lzma(const bytes &plain, bool end_marker);
/* A page value laid out by hand: properties 0x5D, dictionary, declared size,
 * coded data. */
bytes lzma_page_value(const bytes &coded, uint64_t declared, uint32_t dict = 0x01000000);
/* Compressible bytes: words drawn from a small alphabet. */
bytes text_like(size_t n, uint32_t seed = 7);

/* A reporter that collects every message; clear with reported().clear(). */
std::string &reported();
int collecting_reporter(const char *fmt, ...);

} // namespace zt

#endif
