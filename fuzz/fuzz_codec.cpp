/*
 * fuzz_codec.cpp -- the page codecs.  The first input byte selects:
 *
 *   0  zlib page      the rest is the stored value of page0 of a small ZEB
 *   1  LZMA page      image written by hand, with the page flags of that
 *   2  zero page      codec, read through the page store
 *   3  LZMA value     the rest handed to zb_lzma_decompress directly, with
 *                     a capacity that byte 1 chooses
 *   4  LZMA round trip the rest compressed with zb_lzma_compress and
 *                     decompressed again: it must come back unchanged
 *
 * For 0-2 byte 1 chooses the page size (512 << (byte % 8)) and byte 2 the
 * stored image size: one page, two pages (the second missing), half a page,
 * or none (the size then follows from the pages).
 */
#include "fixtures.h"
#include "lzma_codec.h"

#include <cstdlib>
#include <cstring>

namespace {

void through_page_store(uint32_t alg, const uint8_t *data, size_t size)
{
    if (size < 2)
        return;
    const uint32_t pagesize = 512u << (data[0] % 8);
    const unsigned sizing = data[1] % 4;
    std::vector<fz::segment> segs = {{"pagesize", pagesize, {}}};
    if (sizing == 0)
        segs.push_back({"imagesize", ZB_ARG_QUAD, fz::quad(pagesize)});
    else if (sizing == 1)
        segs.push_back({"imagesize", ZB_ARG_QUAD, fz::quad(2 * uint64_t{pagesize})});
    else if (sizing == 2)
        segs.push_back({"imagesize", ZB_ARG_QUAD, fz::quad(pagesize / 2)});
    segs.push_back({"page0", ZB_PAGEFLAG_COMPRESSED | alg, fz::bytes(data + 2, data + size)});
    static const std::string name = fz::scratch("codec.zeb");
    fz::write_file(name, fz::zeb_file(segs));
    fz::open_and_read(name);
}

void lzma_value(const uint8_t *data, size_t size)
{
    if (size < 1)
        return;
    const size_t cap = size_t{data[0]} << 9; /* up to 127.5 KiB */
    std::vector<unsigned char> out(cap + 1);
    size_t len = cap;
    int r = zb_lzma_decompress(cap ? out.data() : nullptr, &len, data + 1, size - 1);
    if (r == 0 && len > cap)
        abort(); /* more bytes reported than there was room for */
}

void lzma_round_trip(const uint8_t *data, size_t size)
{
    std::vector<unsigned char> coded(size + size / 2 + 4096);
    size_t coded_len = coded.size();
    if (zb_lzma_compress(coded.data(), &coded_len, data, static_cast<uint32_t>(size), 9) != 0)
        return;
    std::vector<unsigned char> back(size + 1);
    size_t back_len = size;
    int r = zb_lzma_decompress(back.data(), &back_len, coded.data(), coded_len);
    if (r != 0 || back_len != size || (size && memcmp(back.data(), data, size) != 0))
        abort(); /* what the coder wrote does not decode to what it was given */
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    switch (data[0] % 5) {
    case 0: through_page_store(ZB_PAGEFLAG_ALG_ZLIB, data + 1, size - 1); break;
    case 1: through_page_store(ZB_PAGEFLAG_ALG_LZMA, data + 1, size - 1); break;
    case 2: through_page_store(ZB_PAGEFLAG_ALG_ZERO, data + 1, size - 1); break;
    case 3: lzma_value(data + 1, size - 1); break;
    default: lzma_round_trip(data + 1, size - 1); break;
    }
    return 0;
}
