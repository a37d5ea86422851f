/*
 * sidecar_test.cpp -- the digest file beside a raw or split raw image:
 * its bytes as the tagged form lays them out (written here by hand from
 * digests made with the digest library directly), read by the system's own
 * md5sum -c, sha1sum -c and sha256sum -c, and checked by `dedovu verify`,
 * which fails for a changed byte, a file missing or unlisted, a digest file
 * emptied or given a second, wrong set, and a digest file that is not one.
 */
#include "dedovu_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace {

using dt::bytes;

std::string tagged(const std::string &name, const dt::digests &d, const std::string &lead = "")
{
    return lead + "MD5 (" + name + ") = " + d.md5 + "\n" + lead + "SHA1 (" + name +
           ") = " + d.sha1 + "\n" + lead + "SHA256 (" + name + ") = " + d.sha256 + "\n";
}

std::string text_of(const std::string &path)
{
    const bytes b = zt::read_file(path);
    return std::string(b.begin(), b.end());
}

/* The digest program, run in the directory. */
zt::run_result check_with(const std::string &program, const std::string &dir,
                          const std::string &sidecar)
{
    return zt::run({"/bin/sh", "-c", "cd '" + dir + "' && exec " + program + " -c '" + sidecar + "'"});
}

TEST(DedovuSidecar, RawAndSplitDestinations)
{
    zt::TempDir dir;
    const bytes data = dt::image_data(4 * 65536 + 1000);
    dt::make_raw(dir.file("s.raw"), data);

    /* A raw file: one set, its digests those of the image, checked by
     * --verify before the image is in place. */
    zt::run_result r = dt::dedovu({"convert", "--verify", "s.raw", "d.raw"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dt::line_with(r.out, "digest file:"),
              "digest file:  d.raw.digests: 3 of 3 digests match");
    EXPECT_EQ(dt::lines_of(r.out).back(), "dedovu: SUCCESS");
    EXPECT_EQ(text_of(dir.file("d.raw.digests")), tagged("d.raw", dt::digests_of(data)));

    /* A split series: one set per file, for each file's own bytes. */
    r = dt::dedovu({"convert", "-q", "--max-file-size=64K", "s.raw", "d.000"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want;
    for (size_t i = 0; i * 65536 < data.size(); i++) {
        char name[8];
        snprintf(name, sizeof name, "d.%03zu", i);
        const size_t n = std::min<size_t>(65536, data.size() - i * 65536);
        want += tagged(name, dt::digests_of(zt::slice(data, i * 65536, n)));
    }
    EXPECT_EQ(text_of(dir.file("d.000.digests")), want);

    /* A name holding a backslash and a line feed, escaped as the digest
     * programs escape it. */
    const std::string odd = "we\\ird\nname.raw";
    r = dt::dedovu({"convert", "-q", "s.raw", odd}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text_of(dir.file(odd + ".digests")),
              tagged("we\\\\ird\\nname.raw", dt::digests_of(data), "\\"));

    /* The system's programs read them: every file OK, the lines of the
     * other two digests only noted. */
    struct program {
        const char *name;
    } programs[] = {{"md5sum"}, {"sha1sum"}, {"sha256sum"}};
    for (const program &p : programs) {
        SCOPED_TRACE(p.name);
        r = check_with(p.name, dir.path(), "d.raw.digests");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "d.raw: OK\n");
        EXPECT_EQ(r.err, std::string(p.name) + ": WARNING: 2 lines are improperly formatted\n");
        r = check_with(p.name, dir.path(), "d.000.digests");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "d.000: OK\nd.001: OK\nd.002: OK\nd.003: OK\nd.004: OK\n");
        r = check_with(p.name, dir.path(), odd + ".digests");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "\\we\\\\ird\\nname.raw: OK\n");
    }

    /* And so does verify, which then has something to compare. */
    const std::pair<std::string, std::string> images[] = {
        {"d.raw", "d.raw"}, {"d.000", "d.000"}, {odd, "we\\\\ird\\nname.raw"}};
    for (const auto &[image, shown] : images) {
        r = dt::dedovu({"verify", image}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const size_t digests = image == "d.000" ? 15 : 3;
        EXPECT_EQ(dt::line_with(r.out, "digest file:"),
                  "digest file:  " + shown + ".digests: " +
                      std::to_string(digests) + " of " + std::to_string(digests) +
                      " digests match");
        EXPECT_EQ(r.out.substr(r.out.size() - 16), "dedovu: SUCCESS\n");
    }
}

/* What verify finds when the files or the digest file are not as
 * written: each case on a fresh copy. */
TEST(DedovuSidecar, VerifyFindsEveryDifference)
{
    zt::TempDir dir;
    const bytes data = dt::image_data(4 * 65536 + 1000);
    dt::make_raw(dir.file("s.raw"), data);
    ASSERT_EQ(dt::dedovu({"convert", "-q", "s.raw", "d.raw"}, dir.path()).status, 0);
    ASSERT_EQ(dt::dedovu({"convert", "-q", "--max-file-size=64K", "s.raw", "d.000"}, dir.path())
                  .status,
              0);
    const std::string raw_digests = text_of(dir.file("d.raw.digests"));
    const std::string split_digests = text_of(dir.file("d.000.digests"));
    const bytes part2 = zt::read_file(dir.file("d.002"));
    const bytes part4 = zt::read_file(dir.file("d.004"));

    struct change {
        const char *label;
        const char *image;
        std::function<void()> make;
        std::vector<std::string> failures;
    } changes[] = {
        {"a byte of the raw file",
         "d.raw",
         [&] { zt::patch_file(dir.file("d.raw"), 70000, {0x55}); },
         {"failed: d.raw.digests line 1: the MD5 of d.raw does not match",
          "failed: d.raw.digests line 2: the SHA1 of d.raw does not match",
          "failed: d.raw.digests line 3: the SHA256 of d.raw does not match"}},
        {"a byte of the third file of the series",
         "d.000",
         [&] { zt::patch_file(dir.file("d.002"), 10, {0x55}); },
         {"failed: d.000.digests line 7: the MD5 of d.002 does not match",
          "failed: d.000.digests line 8: the SHA1 of d.002 does not match",
          "failed: d.000.digests line 9: the SHA256 of d.002 does not match"}},
        {"the last file of the series gone",
         "d.000",
         [&] { unlink(dir.file("d.004").c_str()); },
         {"failed: d.000.digests line 13: d.004 is not a file of the image",
          "failed: d.000.digests line 14: d.004 is not a file of the image",
          "failed: d.000.digests line 15: d.004 is not a file of the image"}},
        {"a file of the series left out",
         "d.000",
         [&] {
             std::string text;
             for (const std::string &l : dt::lines_of(split_digests))
                 if (l.find("(d.003)") == std::string::npos)
                     text += l + "\n";
             zt::write_file(dir.file("d.000.digests"), text);
         },
         {"failed: d.000.digests: d.003, a file of the image, is not listed"}},
        {"a line that is not a digest line",
         "d.raw",
         [&] { zt::write_file(dir.file("d.raw.digests"), raw_digests + "d.raw is fine\n"); },
         {"failed: d.raw.digests: line 4 is not a tagged digest line"}},
        {"nothing but comments",
         "d.raw",
         [&] { zt::write_file(dir.file("d.raw.digests"), std::string("# MD5 (d.raw) = 0\n")); },
         {"failed: d.raw.digests: d.raw, a file of the image, is not listed"}},
        {"emptied",
         "d.raw",
         [&] { zt::write_file(dir.file("d.raw.digests"), std::string()); },
         {"failed: d.raw.digests: d.raw, a file of the image, is not listed"}},
        {"a second, wrong set after the right one",
         "d.raw",
         [&] {
             const dt::digests other = dt::digests_of(zt::slice(data, 0, 1000));
             zt::write_file(dir.file("d.raw.digests"), raw_digests + tagged("d.raw", other));
         },
         {"failed: d.raw.digests line 4: the MD5 of d.raw does not match",
          "failed: d.raw.digests line 5: the SHA1 of d.raw does not match",
          "failed: d.raw.digests line 6: the SHA256 of d.raw does not match"}},
        {"a digest of another file",
         "d.raw",
         [&] {
             zt::write_file(dir.file("d.raw.digests"),
                            raw_digests + "SHA256 (s.raw) = " + dt::digests_of(data).sha256 +
                                "\n");
         },
         {"failed: d.raw.digests line 4: s.raw is not a file of the image"}},
        {"a digest the tool does not make",
         "d.raw",
         [&] {
             zt::write_file(dir.file("d.raw.digests"),
                            raw_digests + "SHA512 (d.raw) = " + std::string(128, 'a') + "\n");
         },
         {"failed: d.raw.digests line 4: SHA512 digests are not checked (MD5, SHA1, SHA256 "
          "are)"}},
        {"a FIFO in its place",
         "d.raw",
         [&] {
             unlink(dir.file("d.raw.digests").c_str());
             ASSERT_EQ(mkfifo(dir.file("d.raw.digests").c_str(), 0600), 0);
         },
         {"failed: d.raw.digests: is a FIFO, not a regular file"}},
    };
    const bytes raw = zt::read_file(dir.file("d.raw"));
    for (const change &c : changes) {
        SCOPED_TRACE(c.label);
        c.make();
        const zt::run_result r = dt::dedovu({"verify", c.image}, dir.path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> failed;
        for (const std::string &l : dt::lines_of(r.out))
            if (l.rfind("failed: ", 0) == 0)
                failed.push_back(l);
        EXPECT_EQ(failed, c.failures) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - 16), "dedovu: FAILURE\n");
        /* Back as written. */
        unlink(dir.file("d.raw.digests").c_str());
        zt::write_file(dir.file("d.raw.digests"), raw_digests);
        zt::write_file(dir.file("d.000.digests"), split_digests);
        zt::write_file(dir.file("d.raw"), raw);
        zt::write_file(dir.file("d.002"), part2);
        zt::write_file(dir.file("d.004"), part4);
    }
}

} // namespace
