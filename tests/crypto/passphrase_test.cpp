/*
 * passphrase_test.cpp -- the image key wrapped under a passphrase: where the
 * passphrase comes from when an image is opened and in which order, what
 * opening does with images with and without a key segment, key segments
 * that cannot be used, changing the passphrase, and compound images whose
 * ZEB files each carry a key.
 */
#include "../conformance/stored.h"
#include "hand_cipher.h"
#include "support/environment.h"

#include <gtest/gtest.h>
#include <zeblib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

namespace {

using zt::bytes;

// The 32-byte image key that the hand-made records wrap. A test that gets a key back from the
// library compares it with these bytes, so both sides have to use this one constant.
const bytes kKey = zt::pattern(32, 701);
const bytes kCase = zt::text("CASE-2024-17");

/* A ZEB image by hand whose key is wrapped in the given "zebkey_aes256"
 * value, with an encrypted case number. */
bytes keyed_image(const bytes &record)
{
    // The case number is enciphered under kKey itself and not under the passphrase, so it
    // deciphers only when the record has given back kKey. The name passed to encrypted_form is the
    // plain "case_num", while the segment is stored with the "/aes256" suffix.
    return zt::zeb_file({
        {"zebkey_aes256", 0, record},
        {"case_num/aes256", 0, zt::encrypted_form(kKey, "case_num", kCase)},
    });
}
// Wraps kKey under the passphrase and hands the finished record to the overload above, which also
// takes records that are damaged on purpose.
bytes keyed_image(const std::string &passphrase)
{
    return keyed_image(zt::key_record(passphrase, kKey));
}

/* The environment of one open: each source set or left unset. */
struct sources {
    const char *env = nullptr;  /* ZEBLIB_PASSPHRASE */
    const char *file = nullptr; /* the content of ZEBLIB_PASSPHRASE_FILE's file */
    // Differs from leaving file null: the variable is set and holds a path, but nothing is written
    // there.
    bool file_missing = false;  /* ZEBLIB_PASSPHRASE_FILE names no file */
    const char *fd = nullptr;   /* what ZEBLIB_PASSPHRASE_FD gives */
};

// Puts one set of sources into the environment for as long as the object lives. It has to be alive
// while zb_open runs, so callers build it in a block around the open.
class opening {
  public:
    // The path from dir.file() is a temporary, so the pointer given to file_ is good only while
    // that member is being constructed. The descriptor variable is cleared first, which keeps one
    // inherited from the test's caller from supplying a passphrase.
    opening(const zt::TempDir &dir, const sources &s)
        : env_("ZEBLIB_PASSPHRASE", s.env),
          file_("ZEBLIB_PASSPHRASE_FILE",
                s.file || s.file_missing ? dir.file("passphrase.txt").c_str() : nullptr),
          unset_fd_("ZEBLIB_PASSPHRASE_FD", nullptr)
    {
        // With file_missing set and file null this is skipped, which leaves ZEBLIB_PASSPHRASE_FILE
        // pointing at a path where no file exists.
        if (s.file)
            zt::write_secret_file(dir.file("passphrase.txt"), std::string(s.file));
        // Comes after unset_fd_ has cleared the variable. The other order would wipe out what this
        // sets.
        if (s.fd)
            fd_.emplace(s.fd);
    }

  private:
    // Members are destroyed in reverse order of declaration, so fd_ goes before unset_fd_. Keep
    // fd_ last, so that the descriptor's setting is undone before the cleared one.
    zt::scoped_env env_, file_, unset_fd_;
    std::optional<zt::passphrase_fd> fd_;
};

/* The first source that gives a passphrase is the one used: an image wrapped
 * under it opens and deciphers, which no other source's passphrase would
 * allow. */
TEST(PassphraseSources, TheFirstThatGivesOneWins)
{
    // The sources in a row are env, file, file_missing and fd, in that order. Sources ranking
    // below the expected one hold other passphrases where the row tests precedence: in the first
    // row the image is wrapped under "url-pass" while the other three offer "env-pass",
    // "file-pass" and "fd-pass", so taking a wrong source makes the open fail.
    const struct {
        const char *label;
        const char *url; /* the URL password; nullptr: a plain path */
        sources given;
        const char *wrapped_under;
        bool opens;
    } cases[] = {
        {"the URL password first",
         "url-pass",
         {"env-pass", "file-pass", false, "fd-pass"},
         "url-pass",
         true},
        {"then ZEBLIB_PASSPHRASE",
         nullptr,
         {"env-pass", "file-pass", false, "fd-pass"},
         "env-pass",
         true},
        {"an empty URL password gives none",
         "",
         {"env-pass", nullptr, false, nullptr},
         "env-pass",
         true},
        {"then the whole file, line break included",
         nullptr,
         {nullptr, "file-pass\n", false, "fd-pass"},
         "file-pass\n",
         true},
        {"the line break is not dropped",
         nullptr,
         {nullptr, "file-pass\n", false, nullptr},
         "file-pass",
         false},
        {"a missing file gives none",
         nullptr,
         {nullptr, nullptr, true, "fd-pass"},
         "fd-pass",
         true},
        {"then the descriptor, to its end",
         nullptr,
         {nullptr, nullptr, false, "fd pass\nsecond line\n"},
         "fd pass\nsecond line\n",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // A new directory for each row. The missing-file row depends on it, since a passphrase.txt
        // left by an earlier row would turn up as a real source.
        zt::TempDir dir;
        zt::write_file(dir.file("img.zeb"), keyed_image(std::string(c.wrapped_under)));
        /* A URL-form name's path is taken from the working directory. */
        const auto cwd = std::filesystem::current_path();
        // The working directory belongs to the whole process, so it is changed just for the open.
        std::filesystem::current_path(dir.path());
        const std::string name =
            c.url ? std::string("file://examiner:") + c.url + "@host/img.zeb" : dir.file("img.zeb");
        zt::stderr_capture err;
        zt::handle_ptr zb;
        {
            // The environment ends with this block, before the segment is read below. Deciphering
            // therefore has to work with the key obtained at the open.
            opening env(dir, c.given);
            zb = zt::open_image(name);
        }
        // Restored before any assertion, because a failing ASSERT returns from the test at once
        // and would leave later tests in the temporary directory.
        std::filesystem::current_path(cwd);
        // For the row whose file holds "file-pass\n" and whose image is wrapped under "file-pass":
        // the extra byte makes it a different passphrase, and the open fails with the same message
        // as any wrong one.
        if (!c.opens) {
            EXPECT_FALSE(zb);
            EXPECT_EQ(err.text(), "zb_open: invalid passphrase");
            continue;
        }
        ASSERT_TRUE(zb) << err.text();
        EXPECT_EQ(err.text(), "");
        EXPECT_TRUE(zt::segment(zb.get(), "case_num") == kCase);
    }
}

TEST(PassphraseOpen, ReadOnlyOpenOfAKeylessImageIgnoresThePassphrase)
{
    zt::TempDir dir;
    const std::string name = dir.file("plain.zeb");
    const bytes file = zt::zeb_file({{"case_num", 0, kCase}});
    zt::write_file(name, file);
    zt::scoped_env pass("ZEBLIB_PASSPHRASE", "not needed");
    zt::stderr_capture err;
    {
        zt::handle_ptr zb = zt::open_image(name);
        ASSERT_TRUE(zb);
        EXPECT_TRUE(zt::segment(zb.get(), "case_num") == kCase);
        // No key segment was added to the open image either, so the passphrase did not lead to a
        // key being made.
        EXPECT_EQ(zb_get_seg(zb.get(), "zebkey_aes256", nullptr, nullptr, nullptr), -1);
    }
    // Compared after the handle is closed, so that a write made while closing would show up too.
    EXPECT_TRUE(zt::read_file(name) == file) << "the image was changed";
    EXPECT_EQ(err.text(), "");
}

/* A writable open with a passphrase gives a new or keyless image its key:
 * what is written from then on is encrypted, what was there stays. */
TEST(PassphraseOpen, WritableOpenCreatesTheKey)
{
    zt::TempDir dir;
    const std::string existing = dir.file("existing.zeb"), created = dir.file("created.zeb");
    zt::write_file(existing, zt::zeb_file({{"case_num", 0, kCase}}));
    // The first name already holds a plain case number and the second does not exist yet, so
    // O_CREAT matters for the second alone.
    for (const std::string &name : {existing, created}) {
        SCOPED_TRACE(name);
        {
            zt::scoped_env pass("ZEBLIB_PASSPHRASE", "new key");
            zt::handle_ptr zb = zt::open_image(name, O_RDWR | O_CREAT);
            ASSERT_TRUE(zb);
            ASSERT_EQ(zb_update_seg(zb.get(), "acquisition_notes", 0, "notes", 5), 0);
        }
        // The file is parsed once the handle is gone, and the record is unwrapped and the notes
        // deciphered by the test's own helpers. A mistake the library made alike in writing and
        // reading would still be caught.
        zt::stored_segments s = zt::zeb_segments_of(name);
        ASSERT_EQ(s.count("zebkey_aes256"), 1u);
        zt::unwrapped k = zt::unwrap_record("new key", s["zebkey_aes256"].value);
        EXPECT_TRUE(k.check == zt::kCheckConstant);
        ASSERT_EQ(s.count("acquisition_notes/aes256"), 1u);
        EXPECT_TRUE(zt::decrypted_form(k.key, "acquisition_notes",
                                       s["acquisition_notes/aes256"].value) == zt::text("notes"));
        if (name == existing) {
            EXPECT_TRUE(s["case_num"].value == kCase) << "a value written before stays plain";
        }

        // The earlier setting ended with its block, so the passphrase has to be given again for
        // this read-only open.
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", "new key");
        zt::handle_ptr zb = zt::open_image(name);
        ASSERT_TRUE(zb);
        EXPECT_TRUE(zt::segment(zb.get(), "acquisition_notes") == zt::text("notes"));
    }
}

/* A wrong passphrase refuses the open, read-only or writable, and the
 * image is left as it was. */
TEST(PassphraseOpen, WrongPassphrase)
{
    zt::TempDir dir;
    const std::string name = dir.file("img.zeb");
    const bytes file = keyed_image(std::string("right"));
    zt::write_file(name, file);
    zt::scoped_env pass("ZEBLIB_PASSPHRASE", "wrong");
    for (int flags : {O_RDONLY, O_RDWR}) {
        SCOPED_TRACE(flags);
        zt::stderr_capture err;
        // Cleared so that the EACCES below must come from this open and not from an earlier call.
        errno = 0;
        EXPECT_EQ(zb_open(name.c_str(), flags, 0), nullptr);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(err.text(), "zb_open: invalid passphrase");
        EXPECT_TRUE(zt::read_file(name) == file);
    }
}

/* "zebkey_aes256" values read straight: the version, the length limits
 * and the check block. */
TEST(PassphraseKeySegment, ValuesThatCannotBeUsed)
{
    const bytes record = zt::key_record("right", kKey);
    // Extends the 52-byte record with filler up to n bytes: padded(1024) adds 972 bytes and is
    // still accepted, so what follows the first 52 is ignored, while padded(1025) is one byte past
    // the limit.
    auto padded = [&](size_t n) {
        bytes b = record;
        b.resize(n, 0x5A);
        return b;
    };
    // The rows sit on both sides of the limits: 51 bytes is refused and 52 accepted, 1024 accepted
    // and 1025 refused. A row with load 0 is also expected to open.
    const struct {
        const char *label;
        bytes value;
        int load;     /* zb_load_key_under_passphrase with "right" */
        int load_err; /* errno after it; 0: not looked at */
        int open_err; /* errno after an open with "right" refused */
    } cases[] = {
        {"52 bytes", record, 0, 0, 0},
        {"1024 bytes", padded(1024), 0, 0, 0},
        {"version 2", zt::key_record("right", kKey, 2), ZB_ERR_KEY_VERSION, EINVAL, EINVAL},
        {"version 0", zt::key_record("right", kKey, 0), ZB_ERR_KEY_VERSION, EINVAL, EINVAL},
        {"wrapped under another passphrase", zt::key_record("other", kKey), ZB_ERR_WRONG_PASSPHRASE,
         0, EACCES},
        {"51 bytes", zt::slice(record, 0, 51), ZB_ERR_KEY_UNREADABLE, EINVAL, EINVAL},
        {"empty", {}, ZB_ERR_KEY_UNREADABLE, EINVAL, EINVAL},
        {"1025 bytes", padded(1025), ZB_ERR_KEY_UNREADABLE, EINVAL, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        zt::TempDir dir;
        const std::string name = dir.file("img.zeb");
        zt::write_file(name, keyed_image(c.value));
        {
            // Opened before the passphrase is put in the environment, so that no key is installed.
            // With one installed, the load would return ZB_ERR_KEY_INSTALLED and never judge the
            // record.
            zt::handle_ptr zb = zt::open_image(name);
            ASSERT_TRUE(zb);
            bytes key(32, 0);
            errno = 0;
            EXPECT_EQ(zb_load_key_under_passphrase(zb.get(), "right", key.data()), c.load);
            if (c.load_err) {
                EXPECT_EQ(errno, c.load_err);
            }
            if (c.load == 0) {
                EXPECT_TRUE(key == kKey);
            }
        }
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", "right");
        zt::stderr_capture err;
        errno = 0;
        zt::handle_ptr zb = zt::open_image(name);
        EXPECT_EQ(static_cast<bool>(zb), c.load == 0);
        // The message is the same for a malformed record as for a wrong passphrase. The errno
        // tells them apart: EACCES for the record wrapped under "other", EINVAL for a bad version
        // or length.
        EXPECT_EQ(err.text(), c.load == 0 ? "" : "zb_open: invalid passphrase");
        if (!zb) {
            EXPECT_EQ(errno, c.open_err);
        }
    }

    /* And without one. */
    zt::TempDir dir;
    zt::write_file(dir.file("img.zeb"), zt::zeb_file({{"case_num", 0, kCase}}));
    zt::handle_ptr zb = zt::open_image(dir.file("img.zeb"));
    ASSERT_TRUE(zb);
    unsigned char key[32];
    errno = 0;
    // An absent record gives the same return code as one of 51 bytes, so a caller has to look at
    // errno: ENOENT here, EINVAL there.
    EXPECT_EQ(zb_load_key_under_passphrase(zb.get(), "right", key), ZB_ERR_KEY_UNREADABLE);
    EXPECT_EQ(errno, ENOENT);
}

/* With a key installed, nothing wraps, unwraps or makes another. */
TEST(PassphraseKeySegment, RefusedWhileAKeyIsInstalledOrOneExists)
{
    zt::TempDir dir;
    zt::handle_ptr zb = zt::open_image(dir.file("img.zeb"), O_RDWR | O_CREAT);
    ASSERT_TRUE(zb);
    // Creating the key stores its record without installing it. That is why the second attempt
    // reports an existing key and not an installed one, and why the unlock that follows can
    // succeed.
    ASSERT_EQ(zb_create_passphrase_key(zb.get(), "first"), 0);
    EXPECT_EQ(zb_create_passphrase_key(zb.get(), "second"), ZB_ERR_KEY_EXISTS)
        << "zebkey_aes256 exists";
    ASSERT_EQ(zb_unlock_with_passphrase(zb.get(), "first"), 0);
    unsigned char key[32];
    // From here both conditions hold, a stored record and an installed key, and the installed key
    // is the one reported. Even the right passphrase "first" is turned down below.
    EXPECT_EQ(zb_create_passphrase_key(zb.get(), "x"), ZB_ERR_KEY_INSTALLED);
    EXPECT_EQ(zb_store_key_under_passphrase(zb.get(), "x", kKey.data()), ZB_ERR_KEY_INSTALLED);
    EXPECT_EQ(zb_load_key_under_passphrase(zb.get(), "first", key), ZB_ERR_KEY_INSTALLED);
    EXPECT_EQ(zb_unlock_with_passphrase(zb.get(), "first"), ZB_ERR_KEY_INSTALLED);
    EXPECT_EQ(zb_rewrap_passphrase_key(zb.get(), "first", "x"), ZB_ERR_KEY_INSTALLED);

    const std::string sealed = dir.file("sealed.zeb");
    // The value is just 100 bytes of 1; the presence of a segment with this name is enough to stop
    // a passphrase key from being created.
    zt::write_file(sealed, zt::zeb_file({{"zebkey_evp0", 0, bytes(100, 1)}}));
    zb = zt::open_image(sealed, O_RDWR);
    ASSERT_TRUE(zb);
    EXPECT_EQ(zb_create_passphrase_key(zb.get(), "x"), ZB_ERR_KEY_EXISTS) << "zebkey_evp0 exists";
}

TEST(PassphraseKeySegment, RewrappingUnderANewPassphrase)
{
    zt::TempDir dir;
    const std::string name = dir.file("img.zeb");
    zt::write_file(name, keyed_image(std::string("old")));
    {
        zt::handle_ptr zb = zt::open_image(name, O_RDWR);
        ASSERT_TRUE(zb);
        // The failed attempt comes first, so the success after it shows that the stored record was
        // still usable under "old".
        EXPECT_EQ(zb_rewrap_passphrase_key(zb.get(), "not the old one", "new"),
                  ZB_ERR_WRONG_PASSPHRASE);
        ASSERT_EQ(zb_rewrap_passphrase_key(zb.get(), "old", "new"), 0);
        bytes key(32, 0);
        EXPECT_EQ(zb_load_key_under_passphrase(zb.get(), "old", key.data()),
                  ZB_ERR_WRONG_PASSPHRASE);
        ASSERT_EQ(zb_load_key_under_passphrase(zb.get(), "new", key.data()), 0);
        // Rewrapping replaces the wrapping and keeps the image key, which is why the case number
        // enciphered earlier can still be read without being rewritten.
        EXPECT_TRUE(key == kKey) << "the image key is the same";
    }
    zt::stored_segments s = zt::zeb_segments_of(name);
    ASSERT_EQ(s.count("zebkey_aes256"), 1u);
    EXPECT_TRUE(zt::unwrap_record("new", s["zebkey_aes256"].value).check == zt::kCheckConstant);

    for (const char *passphrase : {"old", "new"}) {
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", passphrase);
        zt::stderr_capture err;
        zt::handle_ptr zb = zt::open_image(name);
        EXPECT_EQ(static_cast<bool>(zb), std::string(passphrase) == "new") << passphrase;
        if (zb) {
            EXPECT_TRUE(zt::segment(zb.get(), "case_num") == kCase);
        }
    }
}

/* The passphrase is read once, at the ZBD directory, and every member made
 * gets a key of its own wrapped under it. */
TEST(EncryptedCompound, EveryZbdMemberHasItsOwnKeyUnderTheOnePassphrase)
{
    zt::TempDir dir;
    const std::string name = dir.file("img.zbd"), passphrase = "zbd pass\n";
    // 394752 bytes, or six full pages and a last one of 1536 bytes. At two pages' worth of bytes
    // per file this cannot fit in a single member.
    const bytes data = zt::pattern(6 * 65536 + 1536, 702);
    {
        zt::passphrase_fd fd(passphrase);
        zt::handle_ptr zb = zt::open_image(name, O_RDWR | O_CREAT);
        ASSERT_TRUE(zb);
        // Page size and file size limit are set before the first write, because the limit is
        // refused once the image has a size.
        ASSERT_EQ(zb_change_pagesize(zb.get(), 65536), 0);
        ASSERT_EQ(zb_set_max_file_size(zb.get(), 2 * 65536), 0);
        zb_set_compression(zb.get(), ZB_COMPRESSION_NONE, 0);
        ASSERT_EQ(zb_write(zb.get(), data.data(), data.size()),
                  static_cast<ptrdiff_t>(data.size()));
    }
    std::vector<std::string> members;
    for (const auto &e : std::filesystem::directory_iterator(name))
        members.push_back(e.path().string());
    // A directory is listed in no particular order, so the paths are sorted to give the same
    // sequence on each run.
    std::sort(members.begin(), members.end());
    ASSERT_GT(members.size(), 2u);

    // Equal keys fall together in a set, so its size matches the number of members only if no two
    // share a key.
    std::set<bytes> keys;
    std::vector<zt::stored_segments> plain_pages;
    for (const std::string &m : members) {
        SCOPED_TRACE(m);
        zt::stored_segments s = zt::zeb_segments_of(m);
        ASSERT_EQ(s.count("zebkey_aes256"), 1u);
        zt::unwrapped k = zt::unwrap_record(passphrase, s["zebkey_aes256"].value);
        EXPECT_TRUE(k.check == zt::kCheckConstant);
        keys.insert(k.key);
        zt::stored_segments pages;
        for (const auto &[seg, v] : s) {
            EXPECT_EQ(zb_page_number_of(seg.c_str()), -1) << seg << " stored plain";
            // Cuts the name at the first slash, or leaves it whole if there is none. The next test
            // then takes a page only when "/aes256" is its entire suffix, so the key record and
            // segments with other suffixes are passed over.
            const std::string plain = seg.substr(0, seg.find('/'));
            if (zb_page_number_of(plain.c_str()) >= 0 && seg == plain + "/aes256")
                pages[plain] = {v.arg, zt::decrypted_form(k.key, plain, v.value)};
        }
        plain_pages.push_back(pages);
    }
    EXPECT_EQ(keys.size(), members.size()) << "members share a key";
    std::set<uint32_t> args;
    // The deciphered pages of all members are put together into one image, so a page lost or
    // misplaced between members shows as a difference.
    EXPECT_TRUE(zt::image_of_pages(plain_pages, 65536, data.size(), &args) == data);

    // The first descriptor ended with the writing block, so the reopen needs one of its own.
    zt::passphrase_fd fd(passphrase);
    zt::handle_ptr zb = zt::open_image(name);
    ASSERT_TRUE(zb);
    // Asks for one byte more than was written: equality shows that the image also ends where it
    // should.
    EXPECT_TRUE(zt::read_at(zb.get(), 0, data.size() + 1) == data);
}

/* A ZBM image keeps its bytes in a raw series, which is never encrypted;
 * its metadata file is. */
TEST(EncryptedCompound, ZbmEncryptsItsMetadataFileAndNotTheRawSeries)
{
    zt::TempDir dir;
    const std::string name = dir.file("img.zbm");
    const bytes data = zt::pattern(4 * 65536 + 512, 703);
    // Stays set for the whole test, so it serves both the writing open and the reopen at the end.
    zt::scoped_env pass("ZEBLIB_PASSPHRASE", "zbm pass");
    {
        zt::handle_ptr zb = zt::open_image(name, O_RDWR | O_CREAT);
        ASSERT_TRUE(zb);
        ASSERT_EQ(zb_change_pagesize(zb.get(), 65536), 0);
        ASSERT_EQ(zb_set_max_file_size(zb.get(), 2 * 65536), 0);
        ASSERT_EQ(zb_update_seg(zb.get(), "case_num", 0, kCase.data(), kCase.size()), 0);
        ASSERT_EQ(zb_write(zb.get(), data.data(), data.size()),
                  static_cast<ptrdiff_t>(data.size()));
    }
    zt::stored_segments s = zt::zeb_segments_of(name);
    ASSERT_EQ(s.count("zebkey_aes256"), 1u);
    zt::unwrapped k = zt::unwrap_record("zbm pass", s["zebkey_aes256"].value);
    EXPECT_TRUE(k.check == zt::kCheckConstant);
    // Checked under both names: finding the suffixed segment alone would not rule out a plain copy
    // left beside it.
    EXPECT_EQ(s.count("case_num"), 0u);
    ASSERT_EQ(s.count("case_num/aes256"), 1u);
    EXPECT_TRUE(zt::decrypted_form(k.key, "case_num", s["case_num/aes256"].value) == kCase);
    size_t files = 0;
    // The series is compared with the data as written, with no deciphering step. Its 262656 bytes
    // make two files of 131072 and a third of 512.
    EXPECT_TRUE(zt::series_bytes(dir.file("img.000"), 2 * 65536, &files) == data);

    zt::handle_ptr zb = zt::open_image(name);
    ASSERT_TRUE(zb);
    EXPECT_TRUE(zt::read_at(zb.get(), 0, data.size() + 1) == data);
    EXPECT_TRUE(zt::segment(zb.get(), "case_num") == kCase);
}

} // namespace
