/*
 * parts_test.cpp -- the parts of `dedovu mount` in this process, without a
 * mount: the file names of segments, which segments get a file, the line of
 * missing pages, the pool of handles, and the key material kept for later
 * opens.
 */
#include "mount_fs.h"
#include "mount_keys.h"
#include "support/environment.h"
#include "support/keys.h"
#include "support/support.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace dedovu_mount;
using zt::bytes;

TEST(SegmentFileNames, EncodeSafelyAndDecodeBack)
{
    struct name_case {
        std::string name, file;
    };
    const name_case cases[] = {
        {"case_num", "case_num"},
        {"a/b", "a%2Fb"},
        {"/etc/passwd", "%2Fetc%2Fpasswd"},
        {"../../escape", "..%2F..%2Fescape"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {".hidden", ".hidden"},
        {"100%", "100%25"},
        {"%2F", "%252F"},
        {"tab\there", "tab%09here"},
        {"line\nbreak", "line%0Abreak"},
        {std::string("\x01\x1f\x7f", 3), "%01%1F%7F"},
        {"\xc3\xa9t\xe9", "\xc3\xa9t\xe9"}, /* other bytes stay as they are */
        {" spaced ", " spaced "},
    };
    for (const name_case &c : cases) {
        EXPECT_EQ(encode_segment_name(c.name), c.file) << c.name;
        std::string back;
        ASSERT_TRUE(decode_segment_name(c.file, back)) << c.file;
        EXPECT_EQ(back, c.name);
    }
}

TEST(SegmentFileNames, DecodeRefusesWhatTheEncoderNeverWrites)
{
    for (const char *file : {"a/b", "%2f", "%4", "%", "%G0", "%41", "a\nb", "x%2"}) {
        std::string name = "unchanged";
        EXPECT_FALSE(decode_segment_name(file, name)) << file;
        EXPECT_EQ(name, "unchanged");
    }
}

TEST(SegmentFiles, OnlyMetadataGetsAFile)
{
    struct name_case {
        const char *name;
        bool metadata;
    };
    const name_case cases[] = {
        {"case_num", true},      {"md5", true},
        {"imagesize", true},     {"pagesize", true},
        {"badflag", true},       {"pages_per_raw_image_file", true},
        {"page", true},          {"page1x", true},
        {"segment", true},       {"page0", false},
        {"page17", false},       {"seg3", false},
        {"page0x10", false},     {"page1_md5", false},
        {"page1_sha1", false},   {"seg9_sha256", false},
        {"md5/sha256", false},   {"zebbom0", false},
        {"notes/aes256", false}, {"zebkey_aes256", false},
        {"zebkey_evp3", false},  {"", false},
        {"page1_notes", true},   {"x_md5", true},
    };
    for (const name_case &c : cases)
        EXPECT_EQ(is_metadata_segment(c.name), c.metadata) << c.name;
}

/* A ZEB file of 512-byte pages written by hand from the format table, with
 * only the pages listed present. */
std::string pages_image(const zt::TempDir &dir, uint64_t pages,
                        const std::vector<uint64_t> &present)
{
    std::vector<zt::zeb_seg> segs = {{"pagesize", 512, {}},
                                     {"imagesize", ZB_ARG_QUAD, zt::quad(pages * 512)}};
    for (uint64_t p : present)
        segs.push_back({"page" + std::to_string(p), 0, bytes(512, 0x5a)});
    const std::string name = dir.file("pages.zeb");
    zt::write_file(name, zt::zeb_file(segs));
    return name;
}

TEST(MissingPages, ListedAsRanges)
{
    zt::TempDir dir;
    struct pages_case {
        uint64_t pages;
        std::vector<uint64_t> present;
        std::string line;
    };
    const pages_case cases[] = {
        {4, {0, 1, 2, 3}, "missing pages:      0\n"},
        {4, {0, 2}, "missing pages:      2 (1, 3)\n"},
        {10, {0, 2, 6, 7, 8}, "missing pages:      5 (1, 3-5, 9)\n"},
        {3, {}, "missing pages:      3 (0-2)\n"},
    };
    for (const pages_case &c : cases) {
        zt::handle_ptr zb = zt::open_image(pages_image(dir, c.pages, c.present));
        ASSERT_TRUE(zb);
        EXPECT_EQ(stored_page_size(zb.get()), 512u);
        EXPECT_EQ(missing_pages_text(zb.get(), c.pages * 512, 512), c.line);
    }
}

TEST(MissingPages, AtMostSoManyRangesAreListed)
{
    zt::TempDir dir;
    /* Every other page present: one range per missing page. */
    const uint64_t pages = 2 * (kMostMissingRanges + 5);
    std::vector<uint64_t> present;
    for (uint64_t p = 0; p < pages; p += 2)
        present.push_back(p);
    zt::handle_ptr zb = zt::open_image(pages_image(dir, pages, present));
    ASSERT_TRUE(zb);
    const std::string line = missing_pages_text(zb.get(), pages * 512, 512);
    EXPECT_EQ(line.rfind("missing pages:      1005 (1, 3, 5, ", 0), 0u) << line.substr(0, 80);
    const std::string tail = ", 1999, and 5 ranges more)\n";
    ASSERT_GT(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

TEST(MissingPages, NoneForImagesWhoseDriverReadsBytes)
{
    zt::TempDir dir;
    zt::write_file(dir.file("a.raw"), zt::pattern(10000));
    zt::handle_ptr zb = zt::open_image(dir.file("a.raw"));
    ASSERT_TRUE(zb);
    EXPECT_EQ(stored_page_size(zb.get()), 0u);
    EXPECT_EQ(missing_pages_text(zb.get(), 10000, 0), "");
}

/* ---- the pool of handles ---- */

class Pool : public ::testing::Test {
  protected:
    void SetUp() override { name = pages_image(dir, 64, {0, 1, 2, 3}); }
    zb_handle *open_one()
    {
        opens++;
        return zb_open(name.c_str(), O_RDONLY, 0);
    }
    std::unique_ptr<handle_pool> pool(size_t limit, bool can_open = true)
    {
        return std::make_unique<handle_pool>(
            zb_open(name.c_str(), O_RDONLY, 0), limit,
            [this, can_open]() -> zb_handle * {
                if (!can_open) {
                    opens++;
                    errno = EMFILE;
                    return nullptr;
                }
                return open_one();
            },
            512);
    }
    zt::TempDir dir;
    std::string name;
    std::atomic<int> opens{0};
};

TEST_F(Pool, OpensAnotherHandleOnlyWhileAllAreBusy)
{
    auto p = pool(3);
    {
        auto a = p->acquire(0);
        EXPECT_EQ(opens, 0);
        auto b = p->acquire(10 * 512);
        EXPECT_EQ(opens, 1);
        EXPECT_NE(a->handle(), b->handle());
    }
    /* Both idle again: taken, not opened. */
    auto c = p->acquire(20 * 512);
    auto d = p->acquire(30 * 512);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(p->size(), 2u);
}

TEST_F(Pool, WaitsAtTheLimitForAHandleToBeGivenBack)
{
    auto p = pool(2);
    auto a = p->acquire(0);
    auto b = p->acquire(10 * 512);
    std::atomic<bool> released{false}, saw_released{false};
    std::atomic<pid_t> tid{0};
    zb_handle *got = nullptr;
    std::thread third([&] {
        tid = zt::thread_id();
        auto c = p->acquire(20 * 512);
        saw_released = released.load();
        got = c->handle();
    });
    /* Both handles busy and no more may be opened: the third waits. */
    ASSERT_TRUE(zt::wait_until_blocked(tid));
    zb_handle *freed = a->handle();
    released = true;
    a.reset();
    third.join();
    EXPECT_TRUE(saw_released);
    EXPECT_EQ(got, freed);
    EXPECT_EQ(p->size(), 2u);
    EXPECT_EQ(opens, 1);
}

TEST_F(Pool, SharedPolicyKeepsOneHandle)
{
    auto p = pool(1);
    zb_handle *first = nullptr;
    {
        auto a = p->acquire(0);
        first = a->handle();
    }
    std::vector<std::thread> readers;
    std::atomic<int> other{0};
    for (int i = 0; i < 4; i++)
        readers.emplace_back([&, i] {
            auto l = p->acquire(static_cast<uint64_t>(i) * 4096);
            if (l->handle() != first)
                other++;
        });
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(opens, 0);
}

TEST_F(Pool, PrefersTheHandleWhoseReadEndedHere)
{
    auto p = pool(3);
    auto a = p->acquire(0);
    auto b = p->acquire(40 * 512);
    zb_handle *streaming = a->handle(), *recent = b->handle();
    p->note_position(a->state(), 7 * 512, 6);
    p->note_position(b->state(), 41 * 512, 40);
    a.reset();
    b.reset(); /* the most recently used */
    /* Elsewhere: the most recently used. */
    EXPECT_EQ(p->acquire(30 * 512)->handle(), recent);
    /* Where a read ended, and in the page it read last: that handle. */
    EXPECT_EQ(p->acquire(7 * 512)->handle(), streaming);
    EXPECT_EQ(p->acquire(40 * 512 + 100)->handle(), recent);
    EXPECT_EQ(p->acquire(6 * 512 + 100)->handle(), streaming);
    EXPECT_EQ(opens, 1);
}

TEST_F(Pool, ShareTheOpenHandlesWhenNoMoreCanBeOpened)
{
    auto p = pool(4, false);
    zt::stderr_capture err;
    auto a = p->acquire(0);
    std::atomic<pid_t> tid{0};
    /* The only handle busy: the second reader tries to open one, fails, and
     * waits for the first. */
    std::thread second([&] {
        tid = zt::thread_id();
        auto b = p->acquire(10 * 512);
    });
    ASSERT_TRUE(zt::wait_until_blocked(tid));
    EXPECT_EQ(opens, 1);
    a.reset();
    second.join();
    EXPECT_EQ(opens, 1) << "after one failure the pool stops trying";
    /* Busy again: the next reader waits without trying. */
    auto c = p->acquire(0);
    tid = 0;
    std::thread third([&] {
        tid = zt::thread_id();
        auto d = p->acquire(20 * 512);
    });
    ASSERT_TRUE(zt::wait_until_blocked(tid));
    c.reset();
    third.join();
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(p->size(), 1u);
    EXPECT_EQ(err.text(), "dedovu: cannot open another handle on the image (Too many open files); "
                          "reads share the 1 open\n");
}

/* ---- key material for later opens ---- */

const char kPassphrase[] = "mount keys\n";

/* The ZEBLIB_* variables as they are. */
std::vector<std::string> zeblib_variables()
{
    std::vector<std::string> out;
    for (char **e = environ; *e; e++)
        if (std::string(*e).rfind("ZEBLIB_", 0) == 0)
            out.emplace_back(*e);
    std::sort(out.begin(), out.end());
    return out;
}

class Keys : public ::testing::Test {
  protected:
    void SetUp() override
    {
        data = zt::pattern(3 * 65536 + 100, 9);
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", kPassphrase);
        name = write(dir.file("enc.zeb"));
    }
    std::string write(const std::string &path)
    {
        zb_handle *zb = zb_open(path.c_str(), O_RDWR | O_CREAT, 0644);
        if (!zb)
            return "";
        zb_change_pagesize(zb, 65536);
        const bool ok =
            zb_write(zb, data.data(), data.size()) == static_cast<ptrdiff_t>(data.size());
        return zb_close(zb) == 0 && ok ? path : "";
    }
    /* One open as the mount makes it: the bytes it reads, or nothing when
     * it does not open or does not decrypt. */
    bytes open_once(const key_sources &keys)
    {
        const zb_open_options o = keys.options();
        zb_handle *zb = zb_open_with_options(name.c_str(), O_RDONLY, 0, &o);
        if (!zb)
            return {};
        bytes back;
        if (zb_has_undecrypted_segments(zb) == 0)
            back = zt::read_at(zb, 0, data.size());
        zb_close(zb);
        return back;
    }
    /* Captures the sources and checks that no variable changed doing so. */
    void capture(key_sources &keys)
    {
        const std::vector<std::string> before = zeblib_variables();
        std::string why;
        ASSERT_EQ(keys.capture(name, why), 0) << why;
        EXPECT_EQ(zeblib_variables(), before);
    }
    /* No passphrase source from the test's own environment. */
    zt::scoped_env no_pass{"ZEBLIB_PASSPHRASE", nullptr};
    zt::scoped_env no_file{"ZEBLIB_PASSPHRASE_FILE", nullptr};
    zt::scoped_env no_fd{"ZEBLIB_PASSPHRASE_FD", nullptr};
    zt::scoped_env no_key{"ZEBLIB_DECRYPTING_PRIVATE_KEYFILE", nullptr};
    zt::TempDir dir;
    bytes data;
    std::string name;
};

TEST_F(Keys, ADescriptorServesEveryLaterOpen)
{
    ASSERT_FALSE(name.empty());
    zt::passphrase_fd fd(kPassphrase);
    key_sources keys;
    capture(keys);
    /* The caller's descriptor was read to its end once. */
    char c;
    EXPECT_EQ(read(fd.fd(), &c, 1), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(open_once(keys) == data) << "open " << i;
    keys.wipe();
    EXPECT_TRUE(open_once(keys).empty()) << "the passphrase is gone after the wipe";
}

TEST_F(Keys, APassphraseFileMayGoAfterTheStart)
{
    ASSERT_FALSE(name.empty());
    const std::string file = dir.file("pass");
    zt::write_secret_file(file, std::string(kPassphrase));
    zt::scoped_env pass("ZEBLIB_PASSPHRASE_FILE", file.c_str());
    key_sources keys;
    capture(keys);
    unlink(file.c_str());
    for (int i = 0; i < 2; i++)
        EXPECT_TRUE(open_once(keys) == data) << "open " << i;
}

TEST_F(Keys, APrivateKeyFileMayGoAfterTheStart)
{
    const zt::key_files k = zt::make_rsa_key_files(dir.path(), "examiner");
    const std::string path = dir.file("sealed.zeb");
    {
        zb_handle *zb = zb_open(path.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_NE(zb, nullptr);
        const char *certs[] = {k.certificate.c_str()};
        ASSERT_EQ(zb_wrap_new_key_for_certificates(zb, certs, 1), 0);
        zb_change_pagesize(zb, 65536);
        ASSERT_EQ(zb_write(zb, data.data(), data.size()), static_cast<ptrdiff_t>(data.size()));
        ASSERT_EQ(zb_close(zb), 0);
    }
    name = path;
    zt::scoped_env key("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE", k.key.c_str());
    key_sources keys;
    capture(keys);
    unlink(k.key.c_str());
    for (int i = 0; i < 2; i++)
        EXPECT_TRUE(open_once(keys) == data) << "open " << i;
    keys.wipe();
    EXPECT_TRUE(open_once(keys).empty()) << "the key is gone after the wipe";
}

/* The sources are taken in the library's order: the passphrase variable
 * first, so a passphrase file that cannot be read does not matter. */
TEST_F(Keys, ThePassphraseVariableComesFirst)
{
    zt::scoped_env pass("ZEBLIB_PASSPHRASE", kPassphrase);
    zt::scoped_env file("ZEBLIB_PASSPHRASE_FILE", "/nonexistent");
    key_sources keys;
    capture(keys);
    EXPECT_TRUE(open_once(keys) == data);
}

/* What was captured is all the opens take: a variable changed afterwards,
 * a wrong passphrase or the right one, makes no difference, and opens on
 * several threads at once all decrypt. */
TEST_F(Keys, LaterOpensDoNotReadTheEnvironment)
{
    ASSERT_FALSE(name.empty());
    {
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", kPassphrase);
        key_sources keys;
        capture(keys);
        zt::scoped_env wrong("ZEBLIB_PASSPHRASE", "not it");
        std::vector<bytes> got(4);
        std::vector<std::thread> openers;
        for (size_t i = 0; i < got.size(); i++)
            openers.emplace_back([&, i] { got[i] = open_once(keys); });
        for (auto &t : openers)
            t.join();
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_TRUE(got[i] == data) << "thread " << i;
    }
    key_sources none;
    capture(none);
    zt::scoped_env right("ZEBLIB_PASSPHRASE", kPassphrase);
    EXPECT_TRUE(open_once(none).empty()) << "a passphrase set after the capture was taken";
}

/* A passphrase source holds at most 64 KiB: one byte more is refused (from
 * a file and from a descriptor), exactly that many is taken. */
TEST_F(Keys, APassphraseOfMoreThan64KiBIsRefused)
{
    const std::string file = dir.file("huge");
    zt::write_secret_file(file, std::string(64 * 1024 + 1, 'x'));
    {
        zt::scoped_env pass("ZEBLIB_PASSPHRASE_FILE", file.c_str());
        key_sources keys;
        std::string why;
        EXPECT_EQ(keys.capture(name, why), -1);
        EXPECT_EQ(why, "ZEBLIB_PASSPHRASE_FILE: the file is larger than 64 KiB");
    }
    {
        zt::write_secret_file(file, std::string(64 * 1024, 'x'));
        zt::scoped_env pass("ZEBLIB_PASSPHRASE_FILE", file.c_str());
        key_sources keys;
        std::string why;
        EXPECT_EQ(keys.capture(name, why), 0) << why;
    }
    {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        std::thread writer([&] {
            const bytes big(64 * 1024 + 1, 'y');
            size_t done = 0;
            while (done < big.size()) {
                const ssize_t n = ::write(p[1], big.data() + done, big.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            close(p[1]);
        });
        zt::scoped_env fd("ZEBLIB_PASSPHRASE_FD", std::to_string(p[0]).c_str());
        key_sources keys;
        std::string why;
        EXPECT_EQ(keys.capture(name, why), -1);
        EXPECT_EQ(why, "ZEBLIB_PASSPHRASE_FD: more than 64 KiB to read");
        close(p[0]);
        writer.join();
    }
}

} // namespace
