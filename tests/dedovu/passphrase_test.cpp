/*
 * passphrase_test.cpp -- the passphrase of `dedovu convert`'s destination:
 * read once from --passphrase-file, which may be a pipe (as `<(...)` gives),
 * for a ZEB file and for every member of a ZBD directory; the result opens
 * with that passphrase and with no other, the empty one included; and the
 * passphrase that opens the source never reaches the destination.  Every
 * open here takes its secrets from its record only, never from the
 * environment.
 */
#include "dedovu_support.h"
#include "support/environment.h"

#include <gtest/gtest.h>
#include <zeblib.h>

#include <fcntl.h>

#include <filesystem>
#include <optional>

namespace {

using dt::bytes;

/* An open with exactly this passphrase (none: no passphrase at all). */
zt::handle_ptr open_with(const std::string &name, std::optional<std::string> passphrase)
{
    zb_open_options o = ZB_OPEN_OPTIONS_INIT;
    o.flags = ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS;
    if (passphrase) {
        o.passphrase = passphrase->data();
        o.passphrase_length = passphrase->size();
    }
    return zt::handle_ptr(zb_open_with_options(name.c_str(), O_RDONLY, 0, &o));
}

/* All the bytes of an open image that decrypts everything; empty when it
 * does not. */
bytes readable_bytes(zb_handle *zb)
{
    if (!zb || zb_has_undecrypted_segments(zb) != 0)
        return {};
    const int64_t size = zb_get_imagesize(zb);
    return size < 0 ? bytes{} : zt::read_at(zb, 0, static_cast<size_t>(size));
}

/* The ZEB files an image consists of: itself, or a directory's members. */
std::vector<std::string> zeb_files(const std::string &image)
{
    if (!std::filesystem::is_directory(image))
        return {image};
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(image))
        out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

/* Only the passphrase the image was made with opens it and each of its
 * files; the empty passphrase and a wrong one open none; without one the
 * bytes are not read. */
void expect_only(const std::string &image, const std::string &passphrase, const bytes &data)
{
    EXPECT_TRUE(readable_bytes(open_with(image, passphrase).get()) == data) << image;
    EXPECT_FALSE(open_with(image, std::string())) << image << " opened under the empty passphrase";
    EXPECT_FALSE(open_with(image, passphrase + "x")) << image;
    EXPECT_TRUE(readable_bytes(open_with(image, std::nullopt).get()).empty()) << image;
    const std::vector<std::string> files = zeb_files(image);
    EXPECT_FALSE(files.empty());
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        zt::handle_ptr zb = open_with(f, passphrase);
        ASSERT_TRUE(zb);
        EXPECT_EQ(zb_has_undecrypted_segments(zb.get()), 0);
        EXPECT_EQ(zb_get_seg(zb.get(), "zebkey_aes256", nullptr, nullptr, nullptr), ZB_OK);
        EXPECT_FALSE(open_with(f, std::string()));
    }
}

struct dest_case {
    const char *name;
    std::vector<std::string> options;
};
const dest_case kDests[] = {
    {"d.zeb", {"--page-size=64K"}},
    {"d.zbd", {"--page-size=64K", "--max-file-size=256K"}},
};

/* The passphrase from a pipe, named as /dev/fd/N: read once, it encrypts
 * the destination and, with --verify, reads it back. */
TEST(DedovuPassphrase, FromAPipeForEachContainer)
{
    const bytes data = dt::image_data();
    const std::string passphrase = "piped passphrase\n";
    for (const dest_case &d : kDests) {
        SCOPED_TRACE(d.name);
        zt::TempDir dir;
        dt::make_raw(dir.file("s.raw"), data);
        zt::passphrase_pipe pipe(passphrase);
        std::vector<std::string> words = {"convert", "-q", "--verify",
                                          "--passphrase-file=" + pipe.path()};
        words.insert(words.end(), d.options.begin(), d.options.end());
        words.insert(words.end(), {"s.raw", d.name});
        const zt::run_result r = dt::dedovu(words, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        if (std::string(d.name) == "d.zbd") {
            EXPECT_GT(zeb_files(dir.file(d.name)).size(), 2u);
        }
        expect_only(dir.file(d.name), passphrase, data);
    }
}

/* The source opens with the passphrase the environment gives; the
 * destination gets none of it: plain without --passphrase-file, under its
 * own passphrase with one. */
TEST(DedovuPassphrase, TheSourcesNeverReachesTheDestination)
{
    zt::TempDir dir;
    const bytes data = dt::image_data();
    const std::string source_pass = "source passphrase";
    {
        zb_open_options o = ZB_OPEN_OPTIONS_INIT;
        o.flags = ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS;
        o.passphrase = source_pass.data();
        o.passphrase_length = source_pass.size();
        zt::handle_ptr zb(zb_open_with_options(dir.file("s.zeb").c_str(), O_RDWR | O_CREAT, 0644,
                                               &o));
        ASSERT_TRUE(zb);
        ASSERT_EQ(zb_change_pagesize(zb.get(), 65536), 0);
        ASSERT_EQ(zb_write(zb.get(), data.data(), data.size()),
                  static_cast<ptrdiff_t>(data.size()));
    }
    zt::write_file(dir.file("dest.txt"), std::string("destination passphrase"));
    for (const dest_case &d : kDests) {
        SCOPED_TRACE(d.name);
        for (const char *variable : {"ZEBLIB_PASSPHRASE", "ZEBLIB_PASSPHRASE_FILE"}) {
            SCOPED_TRACE(variable);
            zt::write_file(dir.file("source.txt"), source_pass);
            const std::string env =
                std::string(variable) + "=" +
                (std::string(variable) == "ZEBLIB_PASSPHRASE" ? source_pass
                                                              : dir.file("source.txt"));
            for (bool own : {false, true}) {
                SCOPED_TRACE(own ? "with --passphrase-file" : "without");
                std::vector<std::string> words = {"convert", "-q", "--force"};
                if (own)
                    words.push_back("--passphrase-file=dest.txt");
                words.insert(words.end(), d.options.begin(), d.options.end());
                words.insert(words.end(), {"s.zeb", d.name});
                const zt::run_result r = dt::dedovu(words, dir.path(), {env});
                ASSERT_EQ(r.status, 0) << r.err;
                const std::string dest = dir.file(d.name);
                if (own) {
                    expect_only(dest, "destination passphrase", data);
                    EXPECT_FALSE(open_with(dest, source_pass));
                } else {
                    EXPECT_TRUE(readable_bytes(open_with(dest, std::nullopt).get()) == data);
                    for (const std::string &f : zeb_files(dest)) {
                        zt::handle_ptr zb = open_with(f, std::nullopt);
                        ASSERT_TRUE(zb) << f;
                        EXPECT_NE(zb_get_seg(zb.get(), "zebkey_aes256", nullptr, nullptr, nullptr),
                                  ZB_OK)
                            << f;
                    }
                }
            }
        }
    }
}

/* verify of an intact encrypted image whose passphrase comes through
 * ZEBLIB_PASSPHRASE_FD (or a file): read once, it opens the directory and
 * every member the check opens again. */
TEST(DedovuPassphrase, VerifyReadsTheDescriptorOnceForEveryMember)
{
    const bytes data = dt::image_data();
    const std::string passphrase = "one passphrase for all members";
    for (const dest_case &d : kDests) {
        SCOPED_TRACE(d.name);
        zt::TempDir dir;
        dt::make_raw(dir.file("s.raw"), data);
        zt::write_secret_file(dir.file("pass.txt"), passphrase);
        std::vector<std::string> words = {"convert", "-q", "--passphrase-file=pass.txt"};
        words.insert(words.end(), d.options.begin(), d.options.end());
        words.insert(words.end(), {"s.raw", d.name});
        zt::run_result r = dt::dedovu(words, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        for (bool by_descriptor : {true, false}) {
            SCOPED_TRACE(by_descriptor ? "ZEBLIB_PASSPHRASE_FD" : "ZEBLIB_PASSPHRASE_FILE");
            zt::passphrase_pipe pipe(passphrase);
            const std::string env = by_descriptor
                                        ? "ZEBLIB_PASSPHRASE_FD=" + std::to_string(pipe.fd())
                                        : "ZEBLIB_PASSPHRASE_FILE=pass.txt";
            r = dt::dedovu({"verify", d.name}, dir.path(), {env});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(dt::line_with(r.out, "failed:"), "") << r.out;
            EXPECT_EQ(dt::line_with(r.out, "sha256 "),
                      "sha256   stored    " + dt::digests_of(data).sha256);
            EXPECT_EQ(dt::lines_of(r.out).back(), "dedovu: SUCCESS");
        }
    }
}

} // namespace
