/*
 * fuzz_zeb.cpp -- libFuzzer entry of the zeb target; what it does with an
 * input is fz::zeb_input (inputs.h).
 */
#include "inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::zeb_input(data, size);
    return 0;
}
