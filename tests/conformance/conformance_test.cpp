/*
 * conformance_test.cpp -- one set of checks run over every container
 * format: open, size, reads at and across page and file boundaries, the
 * page segments, and a diskprint whose hashes equal those of the raw bytes.
 */
#include "../cli/expected.h"
#include "containers.h"

#include <gtest/gtest.h>
#include <zeblib.h>

#include <fcntl.h>

#include <algorithm>

namespace {

/* 5 MiB + 3 sectors: several pages of any small page size, a short last
 * page (whole sectors, as every container can hold), and mixed content
 * (zeros, text, noise). */
zt::bytes image_bytes()
{
    zt::bytes data = zt::pattern((5u << 20) + 1536, 77);
    std::fill(data.begin() + 1048576, data.begin() + 2 * 1048576, 0);
    for (size_t i = 3 * 1048576; i < 3 * 1048576 + 300000; i++)
        data[i] = static_cast<unsigned char>("the quick brown fox "[i % 20]);
    return data;
}

class Conformance : public ::testing::TestWithParam<zt::container> {
  protected:
    void SetUp() override
    {
        data = image_bytes();
        name = GetParam().make(dir, data);
        ASSERT_FALSE(name.empty()) << "could not make the image";
    }
    zt::TempDir dir;
    zt::bytes data;
    std::string name;
};

TEST_P(Conformance, OpensWithItsDriverAndSize)
{
    zb_handle *zb = zb_open(name.c_str(), O_RDONLY, 0);
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb_get_driver_type(zb), GetParam().driver_type);
    EXPECT_EQ(zb_get_imagesize(zb), static_cast<int64_t>(data.size()));
    EXPECT_EQ(zb_close(zb), 0);
}

TEST_P(Conformance, ReadsEveryByteAtAnyOffset)
{
    zb_handle *zb = zb_open(name.c_str(), O_RDONLY, 0);
    ASSERT_NE(zb, nullptr);
    /* Whole image in odd-sized reads. */
    zt::bytes back(data.size());
    size_t done = 0;
    while (done < back.size()) {
        ptrdiff_t n = zb_read(zb, back.data() + done, std::min<size_t>(100003, back.size() - done));
        ASSERT_GT(n, 0) << "at " << done;
        done += static_cast<size_t>(n);
    }
    EXPECT_TRUE(back == data);
    /* Reads straddling 64 KiB, 1 MiB and 4 MiB boundaries and the end. */
    for (uint64_t at : {65536ull - 7, 1048576ull - 1, 4194304ull - 3000, data.size() - 10ull}) {
        unsigned char buf[6000];
        zb_seek(zb, static_cast<int64_t>(at), 0);
        size_t want = std::min<size_t>(sizeof buf, data.size() - at);
        ASSERT_EQ(zb_read(zb, buf, sizeof buf), static_cast<ptrdiff_t>(want)) << at;
        EXPECT_TRUE(std::equal(buf, buf + want, data.begin() + static_cast<long>(at))) << at;
    }
    zb_seek(zb, 0, 2);
    unsigned char b;
    EXPECT_EQ(zb_read(zb, &b, 1), 0);
    zb_close(zb);
}

TEST_P(Conformance, DiskprintEqualsTheRawBytes)
{
    std::string raw = dir.file("reference.bin");
    zt::write_file(raw, data);
    zt::run_result r = zt::run({DIVOVARAZUZ_PATH, name});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got;
    for (const auto &line : zt::lines_of(r.out))
        if (line.find("<hash ") != std::string::npos)
            got.push_back(line);
    std::vector<std::string> want = zt::expected_hash_lines(raw, static_cast<int64_t>(data.size()));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got.size(), 232u);
    EXPECT_TRUE(got == want);
    EXPECT_NE(r.out.find("<imagesize>" + std::to_string(data.size()) + "</imagesize>"),
              std::string::npos);

    /* And the image verifies against a diskprint of the raw bytes. */
    zt::write_file(dir.file("raw.xml"), zt::run({DIVOVARAZUZ_PATH, raw}).out);
    r = zt::run({DIVOVARAZUZ_PATH, "-x", dir.file("raw.xml"), name});
    EXPECT_EQ(r.out, "Number of digests read: 232\nStrongest hash available: SHA256\n"
                     "Diskprint matches.\n");
}

INSTANTIATE_TEST_SUITE_P(AllContainers, Conformance, ::testing::ValuesIn(zt::all_containers()),
                         [](const auto &test) { return std::string(test.param.label); });

} // namespace
