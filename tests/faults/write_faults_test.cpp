/*
 * write_faults_test.cpp -- every write path of the library under a failing
 * system call.  A small acquisition (create, metadata, bytes in pieces,
 * close) is run once per write-family call it makes, with that call failing:
 * once with EIO, and with ENOSPC from then on, as on a full disk.  Each run
 * must end in one of two ways: the failure reached the caller (a call
 * returned an error, or the handle reported a page or segment it could not
 * sign), or every byte reads back intact.  After a reported
 * failure the image must still open, with every page that was complete
 * before the first failure intact, where the container allows it.  On a
 * signed image every page of a run nobody was told of a failure in also
 * checks with its signature.  Every path runs with the pages coded on the
 * calling thread and again with four workers, where a failure of a page
 * handed over is told by a later call: the pages written before the ones
 * that can still be in flight (the workers plus one, and the page the cache
 * holds) must be intact.
 */
#include "support/environment.h"
#include "support/mem_image.h"
#include "support/signing_keys.h"
#include "support/support.h"
#include "support/sys_faults.h"

#include <gtest/gtest.h>
#include <zeblib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <tuple>

namespace {

using zt::bytes;

constexpr uint32_t kPage = 65536;

struct write_path {
    const char *label;
    const char *name; /* the image to create, in the test's directory */
    int compression;  /* -1: the container's own */
    int64_t file_limit;
    size_t pages;           /* image length: this many pages and three sectors */
    bool metadata;          /* the container stores metadata segments */
    bool one_file;          /* the image is its name's file, which a failed create removes */
    const char *passphrase; /* in ZEBLIB_PASSPHRASE while the image is made and read back */
    bool signed_; /* a signing identity is loaded: every page is signed as it is written */
};

const write_path paths[] = {
    {"zeb_none", "i.zeb", ZB_COMPRESSION_NONE, 0, 8, true, true, nullptr, false},
    {"zeb_zlib", "i.zeb", ZB_COMPRESSION_ZLIB, 0, 8, true, true, nullptr, false},
    {"zeb_lzma", "i.zeb", ZB_COMPRESSION_LZMA, 0, 3, true, true, nullptr, false},
    {"zeb_signed", "i.zeb", ZB_COMPRESSION_ZLIB, 0, 8, true, true, nullptr, true},
    {"split_raw", "i.000", -1, 4 * kPage, 8, false, false, nullptr, false},
    {"zbm", "i.zbm", -1, 4 * kPage, 8, true, true, nullptr, false},
    {"zbd", "i.zbd", ZB_COMPRESSION_ZLIB, 3 * kPage, 8, true, false, nullptr, false},
    {"zeb_encrypted", "i.zeb", ZB_COMPRESSION_ZLIB, 0, 8, true, true, "fault pass", false},
};

/* Noise, zeros and text, so that every encoding of pages is taken. */
bytes image_bytes(size_t pages)
{
    bytes data = zt::pattern(pages * kPage + 1536, 31);
    std::fill(data.begin() + kPage, data.begin() + 2 * kPage, 0);
    for (size_t i = 2 * kPage; i < std::min<size_t>(data.size(), 3 * kPage); i++)
        data[i] = static_cast<unsigned char>("a page of text "[i % 15]);
    return data;
}

struct outcome {
    bool reported = false;
    bool create_failed = false; /* the open that makes the image failed */
    size_t completed = 0;       /* bytes of the writes that succeeded before the first failure */
};

/* The acquisition: every call's result is looked at, as a careful caller
 * would, and so is what the handle reports (a page or segment that could
 * not be signed is told only there). */
outcome acquire(const write_path &w, int threads, const std::string &name, const bytes &data,
                const zt::pem_identity &signer)
{
    outcome o;
    zt::scoped_env pass("ZEBLIB_PASSPHRASE", w.passphrase);
    zb_handle *zb = zb_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    if (!zb) {
        o.reported = o.create_failed = true;
        return o;
    }
    zb_set_reporter(zb, zt::collecting_reporter);
    zt::reported().clear();
    EXPECT_EQ(zb_set_threads(zb, threads), 0);
    auto fail = [&](bool failed) {
        if (failed)
            o.reported = true;
        return failed;
    };
    if (w.compression >= 0)
        zb_set_compression(zb, w.compression, -1);
    fail(zb_change_pagesize(zb, kPage) != 0);
    if (!o.reported && w.signed_)
        fail(zb_load_signing_identity(zb, signer.key_file.c_str(), signer.cert_file.c_str()) != 0);
    if (!o.reported && w.file_limit > 0)
        fail(zb_set_max_file_size(zb, w.file_limit) != 0);
    if (!o.reported && w.metadata)
        fail(zb_update_seg(zb, "case_num", 0, "CASE-7", 6) != 0);
    size_t at = 0;
    while (!o.reported && at < data.size()) {
        /* Whole pages first, then pieces that fill pages in parts. */
        const size_t n = std::min<size_t>(at < 4 * kPage ? kPage : 100003, data.size() - at);
        if (fail(zb_write(zb, data.data() + at, n) != static_cast<ptrdiff_t>(n)))
            break;
        at += n;
        o.completed = at;
    }
    if (zb_close(zb) != 0)
        o.reported = true;
    if (zt::reported().find("ZEBLIB: Could not sign segment") != std::string::npos)
        o.reported = true;
    return o;
}

struct fault_mode {
    const char *label;
    int err;
    bool sticky;
};
const fault_mode modes[] = {{"EIO once", EIO, false}, {"ENOSPC from then on", ENOSPC, true}};

/* Every page of a signed image checks with its signature, through the
 * image's own certificate. */
void expect_signed_pages(zb_handle *zb, const bytes &data)
{
    for (size_t p = 0; p * kPage < data.size(); p++) {
        const std::string page = "page" + std::to_string(p);
        EXPECT_EQ(zb_verify_segment(zb, page.c_str()), 0)
            << "a failure nobody was told of left " << page << " without a valid signature";
    }
}

/* Test names and failure messages show the path's label. */
void PrintTo(const write_path &w, std::ostream *os) { *os << w.label; }

class WriteFaults : public ::testing::TestWithParam<std::tuple<write_path, int>> {};

TEST_P(WriteFaults, EveryFailureIsReportedOrHarmless)
{
    const write_path &w = std::get<0>(GetParam());
    const int threads = std::get<1>(GetParam());
    /* Pages that may be handed over and not stored when a failure is told. */
    const size_t in_flight = threads > 1 ? static_cast<size_t>(threads) + 2 : 0;
    const bytes data = image_bytes(w.pages);
    zt::TempDir keys;
    const zt::pem_identity signer =
        w.signed_ ? zt::make_identity(keys.path(), "signer") : zt::pem_identity{};

    /* How many write-family calls the acquisition makes. */
    int calls = 0;
    {
        zt::TempDir dir;
        zt::write_faults count(0, 0);
        outcome clean = acquire(w, threads, dir.file(w.name), data, signer);
        ASSERT_FALSE(clean.reported) << "the acquisition fails without a fault";
        calls = count.calls();
    }
    ASSERT_GT(calls, 0);

    int reported = 0, intact = 0;
    for (const fault_mode &m : modes) {
        for (int nth = 1; nth <= calls; nth++) {
            SCOPED_TRACE(std::string(m.label) + ", call " + std::to_string(nth));
            zt::TempDir dir;
            const std::string name = dir.file(w.name);
            outcome o;
            {
                zt::write_faults fault(nth, m.err, m.sticky);
                o = acquire(w, threads, name, data, signer);
                ASSERT_GT(fault.failures(), 0);
            }
            zt::handle_ptr zb;
            {
                zt::scoped_env pass("ZEBLIB_PASSPHRASE", w.passphrase);
                zb = zt::open_image(name);
            }
            if (!o.reported) {
                ASSERT_NE(zb, nullptr) << "a failure nobody was told of left no image";
                EXPECT_EQ(zb_get_imagesize(zb.get()), static_cast<int64_t>(data.size()));
                EXPECT_TRUE(zt::read_at(zb.get(), 0, data.size()) == data)
                    << "a failure nobody was told of lost bytes";
                if (w.signed_)
                    expect_signed_pages(zb.get(), data);
                intact++;
                continue;
            }
            reported++;
            if (o.create_failed) {
                if (w.one_file) {
                    EXPECT_NE(access(name.c_str(), F_OK), 0) << "a failed create left its file";
                }
                continue;
            }
            if (o.completed == 0 && !zb)
                continue; /* failed before the first byte: nothing to keep */
            ASSERT_NE(zb, nullptr)
                << "the image does not open after a reported failure: " << zb_get_last_open_error();
            const size_t done_pages = o.completed / kPage;
            const size_t whole = (done_pages > in_flight ? done_pages - in_flight : 0) * kPage;
            EXPECT_TRUE(zt::read_at(zb.get(), 0, whole) == zt::slice(data, 0, whole))
                << "a page completed before the failure was lost";
        }
    }
    RecordProperty("calls", calls);
    RecordProperty("reported", reported);
    RecordProperty("intact", intact);
    EXPECT_EQ(reported + intact, 2 * calls);
}

INSTANTIATE_TEST_SUITE_P(AllWritePaths, WriteFaults,
                         ::testing::Combine(::testing::ValuesIn(paths), ::testing::Values(1, 4)),
                         [](const auto &test) {
                             return std::string(std::get<0>(test.param).label) + "_" +
                                    std::to_string(std::get<1>(test.param)) + "_threads";
                         });

/* A segment a new ZEB file stored plain before its key was installed
 * ("badsectors") is stored again encrypted, and its plain copy removed: a
 * write that fails while the plain copy is removed fails the update, so
 * that the image never holds the name twice without its writer knowing. */
TEST(WriteFaultsEncrypted, APlainCopyThatCannotBeRemovedFailsTheUpdate)
{
    const unsigned char key[32] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                   16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    auto open_plain = [](const std::string &name, int flags) {
        zb_open_options o = ZB_OPEN_OPTIONS_INIT;
        o.flags = ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS;
        return zt::handle_ptr(zb_open_with_options(name.c_str(), flags, 0644, &o));
    };
    int calls = 0, failed = 0;
    /* The first round fails no call and counts them. */
    for (int nth = 0; nth == 0 || nth <= calls; nth++) {
        SCOPED_TRACE("write " + std::to_string(nth));
        zt::TempDir dir;
        const std::string name = dir.file("i.zeb");
        zt::handle_ptr zb = open_plain(name, O_RDWR | O_CREAT);
        ASSERT_NE(zb, nullptr);
        ASSERT_EQ(zb_get_seg(zb.get(), "badsectors", nullptr, nullptr, nullptr), 0);
        /* Not the last segment of the file: its space is overwritten, not
         * cut off. */
        ASSERT_EQ(zb_update_seg(zb.get(), "notes", 0, "plain", 5), 0);
        ASSERT_EQ(zb_store_key_under_passphrase(zb.get(), "fault pass", key), 0);
        ASSERT_EQ(zb_install_key(zb.get(), key, 256), 0);
        int r = 0;
        {
            zt::write_faults once(nth == 0 ? 1 << 30 : nth, EIO);
            r = zb_update_quad(zb.get(), "badsectors", 5);
            if (nth == 0)
                calls = once.calls();
        }
        if (r != 0)
            failed++;
        /* What a reader with the key finds in the file. */
        zb.reset();
        zb_open_options o = ZB_OPEN_OPTIONS_INIT;
        o.flags = ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS;
        o.passphrase = "fault pass";
        o.passphrase_length = 10;
        zb.reset(zb_open_with_options(name.c_str(), O_RDONLY, 0, &o));
        ASSERT_NE(zb, nullptr);
        const std::vector<std::string> names = zt::segment_names(zb.get(), false);
        const auto copies = std::count(names.begin(), names.end(), "badsectors");
        if (r == 0) {
            EXPECT_EQ(copies, 1) << "an update that succeeded left the name twice";
            uint64_t v = 0;
            EXPECT_EQ(zb_get_quad(zb.get(), "badsectors", &v), 0);
            EXPECT_EQ(v, 5u);
        }
    }
    EXPECT_GT(calls, 1);
    EXPECT_GT(failed, 0);
}

} // namespace
