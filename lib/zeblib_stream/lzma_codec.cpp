/*
 * lzma_codec.cpp -- LZMA coding of pages on liblzma's raw LZMA1 coder.
 *
 * The encoder settings are fixed: lc 3, lp 0, pb 2, normal mode, 128 fast
 * bytes, bt4 match finder, 16 MiB dictionary, no end marker.  The header
 * always announces the 16 MiB dictionary.  The coder itself is given a
 * dictionary no larger than the input (at least 4 KiB): it can never
 * reference further back than the start of the input anyway, so the coded
 * bytes are the same, and a 4 KiB page does not pay for the match-finder
 * tables of a 16 MiB window.
 */
#include "lzma_codec.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kDictSize = 16777216;
constexpr uint32_t kMinDict = 4096;

bool page_settings(lzma_options_lzma *o)
{
    if (lzma_lzma_preset(o, 6))
        return false;
    o->dict_size = kDictSize;
    o->lc = 3;
    o->lp = 0;
    o->pb = 2;
    o->mode = LZMA_MODE_NORMAL;
    o->nice_len = 128;
    o->mf = LZMA_MF_BT4;
    o->depth = 0;
    o->ext_flags = 0;
    o->ext_size_low = 0;
    o->ext_size_high = 0;
    return true;
}

} // namespace

int zb_lzma_compress(void *dest, size_t *destlen, const void *src, uint32_t srclen, int)
{
    auto *out = static_cast<unsigned char *>(dest);
    const size_t cap = *destlen;

    lzma_options_lzma o;
    if (!page_settings(&o))
        return -1;
    lzma_filter f[2] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};

    unsigned char header[ZB_LZMA_HEADER_SIZE];
    if (lzma_properties_encode(&f[0], header) != LZMA_OK)
        return -1;
    for (int i = 0; i < 8; i++)
        header[5 + i] = static_cast<unsigned char>(uint64_t{srclen} >> (8 * i));

    /* The properties go out as one block, the size byte by byte: whatever
     * fits of the header is written, but a header cut short is a failure. */
    size_t written = 0;
    if (cap >= 5) {
        written = std::min(cap, ZB_LZMA_HEADER_SIZE);
        memcpy(out, header, written);
        *destlen = written;
    }
    if (written < ZB_LZMA_HEADER_SIZE)
        return -1;

    o.dict_size = std::clamp(srclen, kMinDict, kDictSize);
    size_t pos = ZB_LZMA_HEADER_SIZE;
    lzma_ret r = lzma_raw_buffer_encode(f, nullptr, static_cast<const uint8_t *>(src), srclen, out,
                                        &pos, cap);
    switch (r) {
    case LZMA_OK: *destlen = pos; return 0;
    case LZMA_BUF_ERROR: return ZB_LZMA_E_FAIL;
    case LZMA_MEM_ERROR: return ZB_LZMA_E_OUTOFMEMORY;
    default: return -1;
    }
}

int zb_lzma_decompress(void *dest, size_t *destlen, const void *src, size_t srclen)
{
    const auto *in = static_cast<const unsigned char *>(src);
    if (srclen < 5)
        return -1;
    lzma_filter f[2] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&f[0], nullptr, in, 5) != LZMA_OK)
        return -1;
    /* lzma_properties_decode allocates the options with the default
     * allocator, which is malloc. */
    struct options_free {
        void operator()(void *p) const { free(p); }
    };
    std::unique_ptr<lzma_options_lzma, options_free> opts(
        static_cast<lzma_options_lzma *>(f[0].options));
    if (srclen < ZB_LZMA_HEADER_SIZE)
        return -1;

    uint64_t size = 0;
    for (int i = 7; i >= 0; i--)
        size = (size << 8) | in[5 + i];
    /* The declared size is checked before anything is sized from it. */
    if (size > *destlen)
        return ZB_LZMA_E_FAIL;

    lzma_set_ext_size(*opts, size);
    opts->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    /* A window larger than the output is never referenced: bound the
     * decoder's allocation by the declared size, not by the header. */
    const uint64_t needed = std::max<uint64_t>(size, kMinDict);
    if (needed < opts->dict_size)
        opts->dict_size = static_cast<uint32_t>(needed);

    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, f) != LZMA_OK) {
        lzma_end(&s);
        return -1;
    }
    s.next_in = in + ZB_LZMA_HEADER_SIZE;
    s.avail_in = srclen - ZB_LZMA_HEADER_SIZE;
    s.next_out = static_cast<uint8_t *>(dest);
    s.avail_out = static_cast<size_t>(size);
    lzma_ret r;
    do
        r = lzma_code(&s, LZMA_FINISH);
    while (r == LZMA_OK);
    const uint64_t produced = s.total_out;
    lzma_end(&s);

    switch (r) {
    case LZMA_STREAM_END: *destlen = static_cast<size_t>(produced); return 0;
    case LZMA_MEM_ERROR: return ZB_LZMA_E_OUTOFMEMORY;
    case LZMA_OPTIONS_ERROR: return -1;
    default: return ZB_LZMA_CORRUPT; /* damaged data, or the input ended early */
    }
}
