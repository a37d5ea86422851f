/*
 * options_test.cpp -- the command line of divovarazuz, run as a program:
 * each case gives the words, and the exact standard output, standard error
 * and exit status.
 */
#include "expected.h"
#include "support/support.h"

#include <gtest/gtest.h>

namespace {

const std::string kUsage = "divovarazuz version 3.3.6\n"
                           "usage: divovarazuz [options] infile \n"
                           "   -x XML     =   Verify the diskprint\n"
                           "   -V         =   Just print the version number and exit.\n"
                           "   -h         =   Print this help.\n";
const std::string kVersion = "divovarazuz version 3.3.6\n";
const std::string kMatches =
    "Number of digests read: 208\nStrongest hash available: SHA256\nDiskprint matches.\n";
const std::string kEmptyFrame =
    "<?xml version='1.0' encoding='UTF-8'?>\n<diskprints>\n</diskprints>\n";

/* Marks a case whose standard output is a diskprint of the named file. */
const std::string kDiskprintOf = "@diskprint:";

struct Case {
    std::vector<std::string> words;
    std::string out, err;
    int status;
};

class Options : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        dir = new zt::TempDir;
        /* Three small images in the working directory, and a diskprint of
         * a.raw under two names. */
        for (const char *name : {"a.raw", "-odd.raw", "-"})
            zt::write_file(dir->file(name), zt::pattern(307200, 5));
        zt::run_result r = zt::run({DIVOVARAZUZ_PATH, "a.raw"}, {}, dir->path());
        ASSERT_EQ(r.status, 0);
        zt::write_file(dir->file("d.xml"), r.out);
        zt::write_file(dir->file("e.xml"), r.out);
    }
    static void TearDownTestSuite() { delete dir; }
    static zt::TempDir *dir;
};
zt::TempDir *Options::dir = nullptr;

TEST_F(Options, Table)
{
    const Case cases[] = {
        {{}, kUsage, "", 0},
        {{"a.raw", "b.raw"}, kUsage, "", 0},
        {{"a.raw", "-x", "d.xml"}, kUsage, "", 0},
        {{"-xd.xml", "a.raw"}, kMatches, "", 0},
        {{"-x", "missing.xml", "-x", "e.xml", "a.raw"}, kMatches, "", 0},
        {{"-Vh"}, kVersion, "", 0},
        {{"-hV"}, kUsage, "", 0},
        {{"-V", "-q", "x"}, kVersion, "", 0},
        {{"-h"}, kUsage, "", 0},
        {{"-?"}, kUsage, "", 0},
        {{"-q", "a.raw"}, "illegal option -- q\n" + kUsage, "", 0},
        {{"-:", "a.raw"}, "illegal option -- :\n" + kUsage, "", 0},
        {{"-x"}, "option requires an argument -- x\n" + kUsage, "", 0},
        {{"-V", "--", "a.raw"}, kVersion, "", 0},
        {{"--", "-odd.raw"}, kDiskprintOf + "-odd.raw", "", 0},
        {{"--anything", "a.raw"}, kDiskprintOf + "a.raw", "", 0},
        {{"-"}, kDiskprintOf + "-", "", 0},
        {{"-", "a.raw"}, kUsage, "", 0},
        {{"missing.raw"}, kEmptyFrame, "missing.raw: No such file or directory", 0},
        {{"."}, kEmptyFrame, ".: Is a directory", 0},
        {{"-x", "d.xml", "missing.raw"},
         "",
         "zb_open(missing.raw): : No such file or directory\n",
         1},
        {{"-x", "missing.xml", "a.raw"}, "", "open: missing.xml: No such file or directory\n", 1},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {DIVOVARAZUZ_PATH};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        std::string label;
        for (const auto &w : c.words)
            label += "[" + w + "]";
        zt::run_result r = zt::run(argv, {}, dir->path());
        if (c.out.rfind(kDiskprintOf, 0) == 0) {
            std::string name = c.out.substr(kDiskprintOf.size());
            EXPECT_EQ(zt::check_raw_document(r.out, dir->file(name), name), "") << label;
        } else {
            EXPECT_EQ(r.out, c.out) << label;
        }
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_EQ(r.status, c.status) << label;
    }
}

} // namespace
