/*
 * fuzz_ewf.cpp -- libFuzzer entry of the ewf target; what it does with an
 * input is fz::ewf_input (inputs.h).
 */
#include "inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::ewf_input(data, size);
    return 0;
}
