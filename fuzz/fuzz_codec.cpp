/*
 * fuzz_codec.cpp -- libFuzzer entry of the codec target; what it does with an
 * input is fz::codec_input (inputs.h).
 */
#include "inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::codec_input(data, size);
    return 0;
}
