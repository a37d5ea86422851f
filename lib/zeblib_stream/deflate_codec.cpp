/*
 * deflate_codec.cpp -- zlib-format pages through libdeflate, one set of
 * compressors and one decompressor per thread.
 */
#include "deflate_codec.h"

#include <libdeflate.h>
#include <zlib.h>

#include <array>

namespace {

constexpr int kLevels = 13; /* libdeflate's 0 to 12 */

/* The calling thread's coders, made on first use and freed when the thread
 * ends. */
struct coders {
    libdeflate_decompressor *decompressor = nullptr;
    // Indexed directly by level, so level 6 uses entry 6; an entry stays null until this thread
    // first needs that level.
    std::array<libdeflate_compressor *, kLevels> compressors{};
    coders() = default;
    // A copy would own the same pointers, and both destructors would free them.
    coders(const coders &) = delete;
    coders &operator=(const coders &) = delete;
    ~coders()
    {
        if (decompressor)
            libdeflate_free_decompressor(decompressor);
        for (libdeflate_compressor *c : compressors)
            if (c)
                libdeflate_free_compressor(c);
    }
};

thread_local coders thread_coders;

} // namespace

bool zb_deflate_page(const void *data, size_t len, int level, unsigned char *out, size_t *out_len)
{
    if (level < -1 || level >= kLevels)
        return false;
    // The default must become a real level before it serves as an array index.
    if (level == -1)
        level = 6;
    // Bound by reference so that a new compressor lands in the thread's table for later calls;
    // after a failed allocation the entry stays null and the next call tries again.
    libdeflate_compressor *&c = thread_coders.compressors[static_cast<size_t>(level)];
    if (!c)
        c = libdeflate_alloc_compressor(level);
    if (!c)
        return false;
    // *out_len is the capacity going in and is replaced only on success; libdeflate returns 0 when
    // the stream does not fit.
    const size_t n = libdeflate_zlib_compress(c, data, len, out, *out_len);
    if (n == 0)
        return false;
    *out_len = n;
    return true;
}

int zb_inflate_page(const unsigned char *stored, size_t stored_len, unsigned char *out, size_t cap,
                    size_t *out_len)
{
    libdeflate_decompressor *&d = thread_coders.decompressor;
    if (!d)
        d = libdeflate_alloc_decompressor();
    if (!d)
        return Z_MEM_ERROR;
    // Passing &produced lets a page shorter than cap succeed: 3000 bytes into a cap of 4096 gives
    // Z_OK and *out_len 3000.
    size_t used = 0, produced = 0;
    switch (libdeflate_zlib_decompress_ex(d, stored, stored_len, out, cap, &used, &produced)) {
    case LIBDEFLATE_SUCCESS: *out_len = produced; return Z_OK;
    case LIBDEFLATE_INSUFFICIENT_SPACE: return Z_BUF_ERROR;
    default: return Z_DATA_ERROR;
    }
}
