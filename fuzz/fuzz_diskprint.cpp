/*
 * fuzz_diskprint.cpp -- libFuzzer entry of the diskprint target; what it does with an
 * input is fz::diskprint_input (inputs.h).
 */
#include "inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::diskprint_input(data, size);
    return 0;
}
