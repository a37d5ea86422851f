/*
 * fuzz_split_raw.cpp -- libFuzzer entry of the split_raw target; what it does with an
 * input is fz::split_raw_input (inputs.h).
 */
#include "inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::split_raw_input(data, size);
    return 0;
}
