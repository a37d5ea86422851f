/*
 * open_options_test.cpp -- settings and secrets given to one open through
 * zb_open_options: a passphrase as bytes that no environment variable can
 * replace or add to, the same passphrase reaching every ZEB file of a
 * compound image, a private key file per open, the record's size checks,
 * and the worker count, cache size, strict pages and reporter it carries.
 */
#include "../conformance/stored.h"
#include "hand_cipher.h"
#include "support/environment.h"
#include "support/mem_image.h"

#include <gtest/gtest.h>
#include <zeblib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using zt::bytes;

const bytes kKey = zt::pattern(32, 801);
const bytes kCase = zt::text("CASE-OPTIONS");

bytes keyed_image(const std::string &passphrase)
{
    return zt::zeb_file({
        {"zebkey_aes256", 0, zt::key_record(passphrase, kKey)},
        {"case_num/aes256", 0, zt::encrypted_form(kKey, "case_num", kCase)},
    });
}

zb_open_options with_passphrase(const std::string &p)
{
    zb_open_options o = ZB_OPEN_OPTIONS_INIT;
    o.passphrase = p.data();
    o.passphrase_length = p.size();
    return o;
}

zt::handle_ptr open_with(const std::string &name, const zb_open_options *o, int flags = O_RDONLY)
{
    return zt::handle_ptr(zb_open_with_options(name.c_str(), flags, 0644, o));
}

/* A passphrase given in the record is the only one: the environment's and
 * the image name's are not consulted, so neither can open an image the
 * given one does not, nor stand in for a wrong one. */
TEST(OpenOptionsPassphrase, TheGivenOneIsTheOnlyOne)
{
    zt::TempDir dir;
    const std::string name = dir.file("img.zeb");
    zt::write_file(name, keyed_image("right"));
    zt::write_secret_file(dir.file("pass.txt"), std::string("right"));
    const struct {
        const char *label;
        const char *given;  /* nullptr: not given */
        const char *in_env; /* ZEBLIB_PASSPHRASE */
        bool file_env;      /* ZEBLIB_PASSPHRASE_FILE names a file holding "right" */
        const char *url_password;
        bool opens;
    } cases[] = {
        {"given right, environment wrong", "right", "wrong", false, nullptr, true},
        {"given wrong, environment right", "wrong", "right", false, nullptr, false},
        {"given wrong, file variable right", "wrong", nullptr, true, nullptr, false},
        {"given wrong, name's password right", "wrong", nullptr, false, "right", false},
        {"given right, name's password wrong", "right", nullptr, false, "wrong", true},
        {"none given, environment right", nullptr, "right", false, nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        zt::scoped_env env("ZEBLIB_PASSPHRASE", c.in_env);
        zt::scoped_env file("ZEBLIB_PASSPHRASE_FILE",
                            c.file_env ? dir.file("pass.txt").c_str() : nullptr);
        zt::reported().clear();
        zb_open_options o = ZB_OPEN_OPTIONS_INIT;
        std::string p;
        if (c.given) {
            p = c.given;
            o = with_passphrase(p);
        }
        std::string image = name;
        if (c.url_password)
            image = std::string("file://u:") + c.url_password + "@host/" + name;
        zt::handle_ptr zb = open_with(image, &o);
        ASSERT_EQ(zb != nullptr, c.opens);
        if (zb) {
            EXPECT_TRUE(zt::segment(zb.get(), "case_num") == kCase);
        }
    }
}

/* With the flag that keeps secrets out of the environment and no
 * passphrase given, the image opens without a key even though every
 * variable names the right one. */
TEST(OpenOptionsPassphrase, NoEnvironmentSecretsMeansNone)
{
    zt::TempDir dir;
    const std::string name = dir.file("img.zeb");
    zt::write_file(name, keyed_image("right"));
    zt::scoped_env env("ZEBLIB_PASSPHRASE", "right");
    zb_open_options o = ZB_OPEN_OPTIONS_INIT;
    o.flags = ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS;
    zt::handle_ptr zb = open_with(name, &o);
    ASSERT_TRUE(zb);
    EXPECT_EQ(zb_has_undecrypted_segments(zb.get()), 1);
    EXPECT_TRUE(zt::segment(zb.get(), "case_num").empty());

    /* A new image made this way is not encrypted under the environment's
     * passphrase either. */
    const std::string made = dir.file("new.zeb");
    zt::handle_ptr w = open_with(made, &o, O_RDWR | O_CREAT);
    ASSERT_TRUE(w);
    ASSERT_EQ(zb_update_seg(w.get(), "case_num", 0, kCase.data(), kCase.size()), 0);
    w.reset();
    zt::stored_segments s = zt::zeb_segments_of(made);
    EXPECT_EQ(s.count("zebkey_aes256"), 0u);
    EXPECT_EQ(s.count("case_num"), 1u);
}

/* A passphrase of bytes holding a line feed and high bytes is taken as it
 * is, whatever its length: a record wrapped under exactly those bytes
 * opens, one under the text without the line feed does not. */
TEST(OpenOptionsPassphrase, BytesAreTakenWhole)
{
    zt::TempDir dir;
    const std::string p = "pass \xc3\xa9\n";
    const std::string name = dir.file("img.zeb");
    zt::write_file(name, keyed_image(p));
    zb_open_options o = with_passphrase(p);
    EXPECT_TRUE(open_with(name, &o));
    const std::string cut = p.substr(0, p.size() - 1);
    o = with_passphrase(cut);
    EXPECT_FALSE(open_with(name, &o));
}

/* A ZBD directory and a ZBM image made with a passphrase given per open:
 * every member's key and the metadata file's key are wrapped under it
 * (checked by unwrapping the stored records by hand), and the image opens
 * again with it and not with the empty passphrase. */
TEST(OpenOptionsPassphrase, ReachesEveryFileOfACompoundImage)
{
    zt::TempDir dir;
    const std::string passphrase = "compound pass";
    const bytes data = zt::pattern(5 * 65536 + 512, 802);
    zt::scoped_env env("ZEBLIB_PASSPHRASE", "not this one");
    for (const char *ext : {".zbd", ".zbm"}) {
        SCOPED_TRACE(ext);
        const std::string name = dir.file(std::string("img") + ext);
        {
            zb_open_options o = with_passphrase(passphrase);
            zt::handle_ptr zb = open_with(name, &o, O_RDWR | O_CREAT);
            ASSERT_TRUE(zb);
            ASSERT_EQ(zb_change_pagesize(zb.get(), 65536), 0);
            ASSERT_EQ(zb_set_max_file_size(zb.get(), 2 * 65536), 0);
            ASSERT_EQ(zb_update_seg(zb.get(), "case_num", 0, kCase.data(), kCase.size()), 0);
            ASSERT_EQ(zb_write(zb.get(), data.data(), data.size()),
                      static_cast<ptrdiff_t>(data.size()));
        }
        std::vector<std::string> keyed;
        if (std::string(ext) == ".zbd") {
            for (const auto &e : std::filesystem::directory_iterator(name))
                keyed.push_back(e.path().string());
            ASSERT_GT(keyed.size(), 1u);
        } else {
            keyed.push_back(name);
        }
        for (const std::string &f : keyed) {
            SCOPED_TRACE(f);
            zt::stored_segments s = zt::zeb_segments_of(f);
            ASSERT_EQ(s.count("zebkey_aes256"), 1u);
            EXPECT_TRUE(zt::unwrap_record(passphrase, s["zebkey_aes256"].value).check ==
                        zt::kCheckConstant);
        }
        zb_open_options o = with_passphrase(passphrase);
        zt::handle_ptr zb = open_with(name, &o);
        ASSERT_TRUE(zb);
        EXPECT_TRUE(zt::read_at(zb.get(), 0, data.size() + 1) == data);
        EXPECT_TRUE(zt::segment(zb.get(), "case_num") == kCase);
        zb.reset();
        o = with_passphrase("");
        EXPECT_FALSE(open_with(name, &o)) << "opened under the empty passphrase";
    }
}

/* The record's size: zero or larger than the library knows is refused; a
 * shorter record (a caller built against an older header) has its missing
 * fields at their defaults. */
TEST(OpenOptionsRecord, SizeAndValuesAreChecked)
{
    zt::TempDir dir;
    const std::string name = dir.file("plain.raw");
    zt::write_file(name, zt::pattern(4096, 803));
    const struct {
        const char *label;
        size_t size;
        int threads;
        int cache_pages;
        uint32_t flags;
        bool opens;
    } cases[] = {
        {"whole record", sizeof(zb_open_options), 0, 0, 0, true},
        {"size 0", 0, 0, 0, 0, false},
        {"larger than known", sizeof(zb_open_options) + 8, 0, 0, 0, false},
        {"older, up to the passphrase", offsetof(zb_open_options, private_key_file), 0, 0, 0,
         true},
        {"33 threads", sizeof(zb_open_options), 33, 0, 0, false},
        {"negative threads", sizeof(zb_open_options), -1, 0, 0, false},
        {"negative cache", sizeof(zb_open_options), 0, -2, 0, false},
        {"unknown flag", sizeof(zb_open_options), 0, 0, 0x100, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        zb_open_options o = ZB_OPEN_OPTIONS_INIT;
        o.size = c.size;
        o.threads = c.threads;
        o.cache_pages = c.cache_pages;
        o.flags = c.flags;
        errno = 0;
        zt::handle_ptr zb = open_with(name, &o);
        EXPECT_EQ(zb != nullptr, c.opens);
        if (!c.opens) {
            EXPECT_EQ(errno, EINVAL);
        }
    }
    zb_open_options filled;
    memset(&filled, 0xff, sizeof filled);
    zb_open_options_init(&filled);
    zb_open_options init = ZB_OPEN_OPTIONS_INIT;
    EXPECT_EQ(memcmp(&filled, &init, sizeof init), 0);
    EXPECT_TRUE(zt::handle_ptr(zb_open_with_options(name.c_str(), O_RDONLY, 0, nullptr)));
}

std::vector<std::string> messages;
void collect(void *context, const char *text)
{
    EXPECT_EQ(context, static_cast<void *>(&messages));
    messages.emplace_back(text);
}

/* Threads, cache size, strict pages and the reporter of the record take
 * effect over the environment's settings. */
TEST(OpenOptionsRecord, SettingsTakeEffect)
{
    zt::TempDir dir;
    const std::string name = dir.file("img.zeb");
    {
        zt::handle_ptr zb = zt::open_image(name, O_RDWR | O_CREAT);
        ASSERT_TRUE(zb);
        const bytes data = zt::pattern(65536 * 2, 804);
        ASSERT_EQ(zb_write(zb.get(), data.data(), data.size()),
                  static_cast<ptrdiff_t>(data.size()));
    }
    zt::scoped_env threads("ZEBLIB_THREADS", "7");
    zb_open_options o = ZB_OPEN_OPTIONS_INIT;
    o.threads = 3;
    o.strict_pages = 1;
    o.reporter = collect;
    o.reporter_context = &messages;
    zt::handle_ptr zb = open_with(name, &o);
    ASSERT_TRUE(zb);
    EXPECT_EQ(zb_get_threads(zb.get()), 3);
    EXPECT_EQ(zb_set_strict_pages(zb.get(), 0), 1);
    messages.clear();
    EXPECT_EQ(zb_set_max_file_size(zb.get(), 65536), -1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Cannot set maxsize as imagesize is already set (131072)");

    o = ZB_OPEN_OPTIONS_INIT;
    zb = open_with(name, &o);
    ASSERT_TRUE(zb);
    EXPECT_EQ(zb_get_threads(zb.get()), 7) << "the environment is the default";
}

} // namespace
