/*
 * fuzz_ewf.cpp -- an EWF image: the input is x.E01, opened read-only through
 * the library's EWF driver and read whole.
 */
#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string name = fz::scratch("x.E01");
    fz::write_file(name, data, size);
    fz::open_and_read(name);
    return 0;
}
