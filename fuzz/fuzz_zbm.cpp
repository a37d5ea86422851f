/*
 * fuzz_zbm.cpp -- libFuzzer entry of the zbm target; what it does with an
 * input is fz::zbm_input (inputs.h).
 */
#include "inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::zbm_input(data, size);
    return 0;
}
