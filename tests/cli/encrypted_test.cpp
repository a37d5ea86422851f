/*
 * encrypted_test.cpp -- divovarazuz on encrypted ZEB images: refused when no
 * key unlocks the image, with and without -x; a wrong passphrase; and the
 * passphrase or private key given each way, which gives the hash lines of
 * the same bytes as a raw image.
 */
#include "support/environment.h"
#include "support/keys.h"
#include "support/support.h"

#include <gtest/gtest.h>
#include <zeblib.h>

#include <fcntl.h>

#include <optional>

namespace {

const char kLocked[] =
    "the image is encrypted and no key unlocked it; give its passphrase in ZEBLIB_PASSPHRASE, "
    "ZEBLIB_PASSPHRASE_FILE or ZEBLIB_PASSPHRASE_FD, or its private key in "
    "ZEBLIB_DECRYPTING_PRIVATE_KEYFILE\n";
const char kNoDiskprint[] = "<?xml version='1.0' encoding='UTF-8'?>\n<diskprints>\n</diskprints>\n";
/* Stands for the hash lines of the raw image, with the image's size. */
const char kRawHashes[] = "(the hash lines of the raw image)";
const char kMatches[] =
    "Number of digests read: 208\nStrongest hash available: SHA256\nDiskprint matches.\n";

/* The bytes written through the library into a new ZEB image, after
 * setup(handle). */
template <class Setup> void write_zeb(const std::string &name, const zt::bytes &data, Setup setup)
{
    zt::handle_ptr zb = zt::open_image(name, O_RDWR | O_CREAT);
    ASSERT_TRUE(zb);
    ASSERT_NO_FATAL_FAILURE(setup(zb.get()));
    ASSERT_EQ(zb_write(zb.get(), data.data(), data.size()), static_cast<ptrdiff_t>(data.size()));
}

TEST(EncryptedImages, WhatTheToolSaysAndPrints)
{
    zt::TempDir dir;
    const zt::bytes data = zt::pattern(307200, 41);
    zt::write_file(dir.file("plain.raw"), data);
    {
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", "tool-pass");
        write_zeb(dir.file("locked.zeb"), data, [](zb_handle *) {});
    }
    const zt::key_files key = zt::make_rsa_key_files(dir.path(), "examiner");
    const zt::key_files other = zt::make_rsa_key_files(dir.path(), "other");
    write_zeb(dir.file("sealed.zeb"), data, [&](zb_handle *zb) {
        const char *certs[] = {key.certificate.c_str()};
        ASSERT_EQ(zb_wrap_new_key_for_certificates(zb, certs, 1), 0);
    });
    zt::write_secret_file(dir.file("pass.txt"), std::string("tool-pass"));
    zt::run_result raw = zt::run({DIVOVARAZUZ_PATH, "plain.raw"}, {}, dir.path());
    ASSERT_EQ(raw.status, 0);
    zt::write_file(dir.file("plain.xml"), raw.out);
    const std::string hashes = zt::hash_lines(raw.out);
    ASSERT_FALSE(hashes.empty());

    const struct {
        const char *label;
        std::vector<std::string> args, env;
        const char *fd; /* a passphrase through ZEBLIB_PASSPHRASE_FD */
        std::string out;
        std::string err;
        int status;
        /* A passphrase through ZEBLIB_PASSPHRASE_FILE naming a pipe. */
        const char *pipe = nullptr;
    } cases[] = {
        {"no key",
         {"locked.zeb"},
         {},
         nullptr,
         kNoDiskprint,
         std::string("locked.zeb: ") + kLocked,
         0},
        {"no key, -x",
         {"-x", "plain.xml", "locked.zeb"},
         {},
         nullptr,
         "",
         std::string("zb_open(locked.zeb): ") + kLocked,
         1},
        {"a private key that fits no segment",
         {"sealed.zeb"},
         {"ZEBLIB_DECRYPTING_PRIVATE_KEYFILE=" + other.key},
         nullptr,
         kNoDiskprint,
         std::string("sealed.zeb: ") + kLocked,
         0},
        {"a wrong passphrase",
         {"locked.zeb"},
         {"ZEBLIB_PASSPHRASE=wrong"},
         nullptr,
         kNoDiskprint,
         "zb_open: invalid passphraselocked.zeb: Permission denied",
         0},
        {"a wrong passphrase, -x",
         {"-x", "plain.xml", "locked.zeb"},
         {"ZEBLIB_PASSPHRASE=wrong"},
         nullptr,
         "",
         "zb_open: invalid passphrasezb_open(locked.zeb): : Permission denied\n",
         1},
        {"ZEBLIB_PASSPHRASE",
         {"locked.zeb"},
         {"ZEBLIB_PASSPHRASE=tool-pass"},
         nullptr,
         kRawHashes,
         "",
         0},
        {"ZEBLIB_PASSPHRASE_FILE",
         {"locked.zeb"},
         {"ZEBLIB_PASSPHRASE_FILE=pass.txt"},
         nullptr,
         kRawHashes,
         "",
         0},
        {"ZEBLIB_PASSPHRASE_FD", {"locked.zeb"}, {}, "tool-pass", kRawHashes, "", 0},
        {"ZEBLIB_PASSPHRASE_FILE naming a pipe",
         {"locked.zeb"},
         {},
         nullptr,
         kRawHashes,
         "",
         0,
         "tool-pass"},
        {"ZEBLIB_PASSPHRASE_FILE naming a pipe with a wrong passphrase",
         {"locked.zeb"},
         {},
         nullptr,
         kNoDiskprint,
         "zb_open: invalid passphraselocked.zeb: Permission denied",
         0,
         "tool-pass\n"},
        {"the URL password",
         {"file://examiner:tool-pass@host/locked.zeb"},
         {},
         nullptr,
         kRawHashes,
         "",
         0},
        {"ZEBLIB_DECRYPTING_PRIVATE_KEYFILE",
         {"sealed.zeb"},
         {"ZEBLIB_DECRYPTING_PRIVATE_KEYFILE=" + key.key},
         nullptr,
         kRawHashes,
         "",
         0},
        {"ZEBLIB_PASSPHRASE, -x",
         {"-x", "plain.xml", "locked.zeb"},
         {"ZEBLIB_PASSPHRASE=tool-pass"},
         nullptr,
         kMatches,
         "",
         0},
        {"ZEBLIB_DECRYPTING_PRIVATE_KEYFILE, -x",
         {"-x", "plain.xml", "sealed.zeb"},
         {"ZEBLIB_DECRYPTING_PRIVATE_KEYFILE=" + key.key},
         nullptr,
         kMatches,
         "",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> argv{DIVOVARAZUZ_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::optional<zt::passphrase_fd> fd;
        if (c.fd)
            fd.emplace(c.fd);
        std::optional<zt::passphrase_pipe> pipe;
        std::vector<std::string> env = c.env;
        if (c.pipe) {
            pipe.emplace(c.pipe);
            env.push_back("ZEBLIB_PASSPHRASE_FILE=" + pipe->path());
        }
        zt::run_result r = zt::run(argv, env, dir.path());
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        if (c.out == kRawHashes) {
            EXPECT_TRUE(zt::hash_lines(r.out) == hashes) << "not the hash lines of the raw image";
            EXPECT_NE(r.out.find("<imagesize>307200</imagesize>"), std::string::npos);
        } else {
            EXPECT_EQ(r.out, c.out);
        }
    }
}

} // namespace
