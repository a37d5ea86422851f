/*
 * conformance_test.cpp -- one set of checks run over every container
 * format: open, size, reads at and across page and file boundaries, the
 * page segments, and a diskprint whose hashes equal those of the raw bytes.
 * Encrypted images are opened, and the tool is run, with their passphrase.
 */
#include "../cli/expected.h"
#include "containers.h"

#include <gtest/gtest.h>
#include <zeblib.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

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
    /* The image opened, and the tool run on it, with what its container
     * needs in the environment (an encrypted image's passphrase). */
    zb_handle *open() const
    {
        zt::opening_env env(GetParam());
        return zb_open(name.c_str(), O_RDONLY, 0);
    }
    zt::run_result tool(const std::vector<std::string> &args) const
    {
        zt::opening_env env(GetParam());
        std::vector<std::string> argv{DIVOVARAZUZ_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return zt::run(argv);
    }

    zt::TempDir dir;
    zt::bytes data;
    std::string name;
};

TEST_P(Conformance, OpensWithItsDriverAndSize)
{
    zb_handle *zb = open();
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb_get_driver_type(zb), GetParam().driver_type);
    EXPECT_EQ(zb_get_imagesize(zb), static_cast<int64_t>(data.size()));
    EXPECT_EQ(zb_close(zb), 0);
}

TEST_P(Conformance, ReadsEveryByteAtAnyOffset)
{
    zb_handle *zb = open();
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
    zt::run_result r = tool({name});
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
    r = tool({"-x", dir.file("raw.xml"), name});
    EXPECT_EQ(r.out, "Number of digests read: 232\nStrongest hash available: SHA256\n"
                     "Diskprint matches.\n");
}

/* What makes an encrypted image one: without its passphrase the library
 * either finds segments it cannot decipher and no size, or, where the
 * container needs its enciphered metadata to find its files (ZBM), does not
 * open it; the tool prints no diskprint, and says why. */
class Encrypted : public Conformance {};

TEST_P(Encrypted, WithoutItsPassphrase)
{
    zt::run_result r = zt::run({DIVOVARAZUZ_PATH, name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("<diskprint "), std::string::npos);
    zt::handle_ptr zb = zt::open_image(name);
    if (!zb) {
        EXPECT_EQ(GetParam().driver_type, 6) << "only a ZBM image does not open";
        EXPECT_NE(r.err, "");
        return;
    }
    EXPECT_EQ(zb_has_undecrypted_segments(zb.get()), 1);
    errno = 0;
    EXPECT_EQ(zb_get_imagesize(zb.get()), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(r.err.find("the image is encrypted and no key unlocked it"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(AllContainers, Conformance, ::testing::ValuesIn(zt::all_containers()),
                         [](const auto &test) { return std::string(test.param.label); });

std::vector<zt::container> encrypted_containers()
{
    std::vector<zt::container> out;
    for (const zt::container &c : zt::all_containers())
        if (!c.env.empty() || c.fd_passphrase)
            out.push_back(c);
    return out;
}

INSTANTIATE_TEST_SUITE_P(EncryptedContainers, Encrypted,
                         ::testing::ValuesIn(encrypted_containers()),
                         [](const auto &test) { return std::string(test.param.label); });

} // namespace
