/*
 * fuzz_zbd.cpp -- libFuzzer entry of the zbd target; what it does with an
 * input is fz::zbd_input (inputs.h).
 */
#include "inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::zbd_input(data, size);
    return 0;
}
