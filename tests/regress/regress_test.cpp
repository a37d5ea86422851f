/*
 * regress_test.cpp -- inputs that the fuzz targets found troublesome, fed
 * through the same sequence as the target that found them (fuzz/inputs.h):
 * each must open and read cleanly or be refused, without a crash, a
 * sanitizer report or a long run.
 */
#include "inputs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using input_fn = void (*)(const uint8_t *, size_t);

struct found_input {
    const char *name;
    input_fn run;
    std::string bytes;
};

std::string bytes_of(const char *s, size_t n) { return std::string(s, n); }
#define BYTES(lit) bytes_of(lit, sizeof(lit) - 1)

const found_input kFound[] = {
    /* Page size 2 and an image size of about 2^55: every two bytes of the
     * image are a page of their own. */
    {"zeb_tiny_pages_huge_image", fz::zeb_input,
     BYTES("ZEB10\x0d\x0a\x00ZEB\x00\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x02pagesize"
           "ATT\x00\x00\x00\x00 ZEB\x00\x00\x00\x00\x09\x00\x00\x00\x08\x00\x00\x00\x02image"
           "size\x00\x00\x06\x00\x00\xf7\x00\x00"
           "ATT\x00\x00\x00\x00\x29ZEB\x00\x00\x00\x00"
           "\x02\x1c")},
};

class Found : public testing::TestWithParam<found_input> {};

TEST_P(Found, OpensAndReadsCleanly)
{
    const found_input &in = GetParam();
    auto start = std::chrono::steady_clock::now();
    in.run(reinterpret_cast<const uint8_t *>(in.bytes.data()), in.bytes.size());
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 10.0) << in.name;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Found, testing::ValuesIn(kFound),
                         [](const testing::TestParamInfo<found_input> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
