/*
 * fuzz_signed.cpp -- libFuzzer entry of the signed target; what it does with
 * an input is fz::signed_input (inputs.h).
 */
#include "inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::signed_input(data, size);
    return 0;
}
