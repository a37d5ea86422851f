/*
 * fuzz_zbm.cpp -- a ZBM image: the input is the metadata file img.zbm, beside
 * a fixed raw series img.000 and img.001 that the target writes anew for
 * every input (so that nothing an earlier input did can carry over).
 */
#include "fixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string base = fz::scratch("img");
    fz::make_zbm_raw_series(base);
    fz::write_file(base + ".zbm", data, size);
    fz::open_and_read(base + ".zbm");
    return 0;
}
