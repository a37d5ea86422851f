/*
 * fuzz_zeb.cpp -- a ZEB segment file: the input is x.zeb, opened read-only
 * and read whole (segments by enumeration and by name, the image in chunks).
 */
#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string name = fz::scratch("x.zeb");
    fz::write_file(name, data, size);
    fz::open_and_read(name);
    return 0;
}
