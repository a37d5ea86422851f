/*
 * fuzz_encrypted.cpp -- libFuzzer entry of the encrypted target; what it does
 * with an input is fz::encrypted_input (inputs.h).
 */
#include "inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::encrypted_input(data, size);
    return 0;
}
