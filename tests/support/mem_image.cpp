/*
 * mem_image.cpp -- the in-memory paged test container.
 */
#include "mem_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace zt {

namespace {

// A container driver whose segments live in a std::map, plus helpers that build test data and
// gather reported messages. An image reaches the driver through next_image: open_mem sets it, the
// open callback stores it in the handle's driver_private, and open_mem clears it again. From then
// on the callbacks find the image through the handle. The handle does not own the image, so the
// image must outlive it. One cursor per image serves the segment walk, which starts with a rewind
// and is ended by an update or a delete.
mem_image *next_image = nullptr;

mem_image &image_of(zb_handle *zb) { return *static_cast<mem_image *>(zb->driver_private); }

int mem_identify(const char *, int) { return 0; }

int mem_open(zb_handle *zb)
{
    if (!next_image)
        return -1;
    zb->driver_private = next_image;
    // With the cursor at the end, get_next_seg returns -1 until rewind_seg is called.
    image_of(zb).cursor = image_of(zb).segs.end();
    zb->compression_type = ZB_COMPRESSION_ZLIB;
    zb->compression_level = -1;
    return 0;
}

int mem_close(zb_handle *zb)
{
    // Only the link is dropped; the image keeps its segments and counters, so a test can inspect
    // it or open it again.
    zb->driver_private = nullptr;
    return 0;
}

int mem_vstat(zb_handle *zb, zb_vnode_info *info)
{
    *info = zb_vnode_info{};
    info->imagesize = static_cast<int64_t>(zb->image_size);
    info->pagesize = zb->image_pagesize;
    info->compressed_storage = 1;
    info->paged = 1;
    info->metadata_segments = 1;
    info->segment_count = static_cast<uint32_t>(image_of(zb).segs.size());
    return 0;
}

// The copy comes before the size check: a 10-byte value read with *datalen 4 puts 4 bytes in the
// buffer, then returns -2 with E2BIG and leaves *datalen at 4. A non-null data needs a non-null
// datalen.
int copy_out(const mem_segment &s, uint64_t length, uint32_t *arg, void *data, size_t *datalen)
{
    if (arg)
        *arg = s.arg;
    if (data) {
        size_t n = std::min<size_t>(*datalen, s.value.size());
        memcpy(data, s.value.data(), n);
        if (length > *datalen) {
            errno = E2BIG;
            return -2;
        }
    }
    if (datalen)
        *datalen = static_cast<size_t>(length);
    return 0;
}

int mem_get_seg(zb_handle *zb, const char *name, uint32_t *arg, void *data, size_t *datalen)
{
    mem_image &im = image_of(zb);
    // Probes and lookups of unknown names count too.
    im.get_calls++;
    auto it = im.segs.find(name);
    if (it == im.segs.end())
        return -1;
    uint64_t length = it->second.value.size();
    // The false length applies only when no buffer is given; a read with a buffer uses the real
    // one.
    auto lie = im.lie_about_length.find(name);
    if (lie != im.lie_about_length.end() && !data)
        length = lie->second;
    return copy_out(it->second, length, arg, data, datalen);
}

int mem_get_next_seg(zb_handle *zb, char *name, size_t namelen, uint32_t *arg, void *data,
                     size_t *datalen)
{
    mem_image &im = image_of(zb);
    if (im.cursor == im.segs.end())
        return -1;
    // The extra byte is for the NUL. The cursor stays put, so the caller can retry with a larger
    // name buffer.
    if (im.cursor->first.size() + 1 > namelen)
        return -2;
    zb_copy_bounded(name, im.cursor->first.c_str(), namelen);
    int r = copy_out(im.cursor->second, im.cursor->second.value.size(), arg, data, datalen);
    // A value that does not fit leaves the cursor on the same segment.
    if (r == 0)
        ++im.cursor;
    return r;
}

int mem_rewind_seg(zb_handle *zb)
{
    image_of(zb).cursor = image_of(zb).segs.begin();
    return 0;
}

int mem_update_seg(zb_handle *zb, const char *name, uint32_t arg, const void *value, size_t vallen)
{
    mem_image &im = image_of(zb);
    const auto *p = static_cast<const unsigned char *>(value);
    im.segs[name] = mem_segment{arg, bytes(p, p + vallen)};
    if (zb_page_number_of(name) >= 0)
        im.page_updates++;
    im.cursor = im.segs.end();
    return 0;
}

int mem_del_seg(zb_handle *zb, const char *name)
{
    mem_image &im = image_of(zb);
    // The cursor is moved off first because erasing the element it points at would invalidate it.
    im.cursor = im.segs.end();
    return im.segs.erase(name) ? 0 : -1;
}

ptrdiff_t mem_write(zb_handle *zb, const void *buf, uint64_t offset, size_t count)
{
    mem_image &im = image_of(zb);
    if (im.failing_writes) {
        errno = EIO;
        return -1;
    }
    // The byte is dropped before the resize, so a 10-byte write to an empty image at offset 0
    // stores 9 bytes and returns 9.
    if (im.short_writes && count > 0)
        count--;
    // A gap before the offset is filled with zeros.
    if (im.flat.size() < offset + count)
        im.flat.resize(offset + count);
    memcpy(im.flat.data() + offset, buf, count);
    return static_cast<ptrdiff_t>(count);
}

} // namespace

const zb_vnode mem_vnode = {
    .type = 99,
    .flags = ZB_VNODE_NO_CRYPTO,
    .name = "mem",
    .identify = mem_identify,
    .open = mem_open,
    .close = mem_close,
    .vstat = mem_vstat,
    .get_seg = mem_get_seg,
    .get_next_seg = mem_get_next_seg,
    .rewind_seg = mem_rewind_seg,
    .update_seg = mem_update_seg,
    .del_seg = mem_del_seg,
    .read = nullptr,
    .write = nullptr,
    .locate_seg = nullptr,
};

/* The same record with a byte-level write. */
const zb_vnode mem_vnode_with_write = [] {
    // mem_vnode is defined earlier in the same source, so it is initialised before this copy is
    // taken.
    zb_vnode v = mem_vnode;
    v.type = 98;
    v.name = "mem-write";
    v.write = mem_write;
    return v;
}();

void mem_image_for_next_open(mem_image *image) { next_image = image; }

zb_handle *open_mem(mem_image &image, const std::string &name, int mode)
{
    mem_image_for_next_open(&image);
    zb_handle *zb = zb_open_with(name.c_str(), O_RDWR, mode, &mem_vnode);
    mem_image_for_next_open(nullptr);
    if (zb)
        zb_set_reporter(zb, collecting_reporter);
    // Cleared even when the open fails, so a test sees only messages that come after it.
    reported().clear();
    return zb;
}

bytes raw_lzma(const bytes &in, bool end_marker)
{
    lzma_options_lzma o;
    lzma_lzma_preset(&o, 6);
    o.dict_size = 1u << 16;
    o.ext_flags = 0;
    o.ext_size_low = 0;
    o.ext_size_high = 0;
    // The plain LZMA1 filter ends its output with a marker; the EXT filter, with ext_flags 0,
    // leaves it out.
    lzma_filter f[2] = {{end_marker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &o},
                        {LZMA_VLI_UNKNOWN, nullptr}};
    bytes out(in.size() + in.size() / 2 + 1024);
    size_t pos = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(f, nullptr, in.data(), in.size(), out.data(), &pos,
                                     out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

bytes lzma_page_value(const bytes &coded, uint64_t declared, uint32_t dict)
{
    // The declared size is not compared with the coded data, so a test can store a wrong one.
    return builder().u8(0x5D).le32(dict).le64(declared).raw(coded).b;
}

bytes text_like(size_t n, uint32_t seed)
{
    static const char words[] = "sector page image zero marker data block ";
    bytes r = pattern(n, seed);
    // The NUL is left out of the 41 characters: a byte of 45 becomes index 4, the "o" of "sector".
    for (auto &c : r)
        c = static_cast<unsigned char>(words[c % (sizeof words - 1)]);
    return r;
}

std::string &reported()
{
    static std::string text;
    return text;
}

int collecting_reporter(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text past 1023 characters is cut from the collected message, while n still gives the full
    // length.
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    reported() += buf;
    return n;
}

} // namespace zt
