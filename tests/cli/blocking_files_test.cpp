/*
 * blocking_files_test.cpp -- files named on the command line or in the
 * environment that could make the tool wait for ever: a diskprint document
 * that is a FIFO or a device, a trace file that is a FIFO without a reader
 * or standard error, and passphrase sources that name nothing readable.
 * Every run has a watchdog alarm, so that a regression that waits fails
 * (status 128 + SIGALRM) instead of hanging the suite.
 */
#include "support/environment.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

namespace {

const zt::run_limits kWatchdog = {30, 0};

/* None of the caller's key sources or trace file reaches a run. */
class BlockingFiles : public ::testing::Test {
  protected:
    zt::scoped_env no_pass_{"ZEBLIB_PASSPHRASE", nullptr};
    zt::scoped_env no_file_{"ZEBLIB_PASSPHRASE_FILE", nullptr};
    zt::scoped_env no_fd_{"ZEBLIB_PASSPHRASE_FD", nullptr};
    zt::scoped_env no_key_{"ZEBLIB_DECRYPTING_PRIVATE_KEYFILE", nullptr};
    zt::scoped_env no_trace_{"ZEBLIB_TRACEFILE", nullptr};
};

TEST_F(BlockingFiles, TheToolNeverWaitsOnANamedFile)
{
    zt::TempDir dir;
    zt::write_file(dir.file("disk.raw"), zt::pattern(307200, 12));
    ASSERT_EQ(mkfifo(dir.file("print.fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir.file("trace.fifo").c_str(), 0600), 0);
    const std::string document = zt::run({DIVOVARAZUZ_PATH, "disk.raw"}, {}, dir.path()).out;
    ASSERT_NE(document.find("</diskprints>"), std::string::npos);
    const struct {
        const char *label;
        std::vector<std::string> argv, env;
        std::string out, err;
        int status;
    } cases[] = {
        {"-x names a FIFO without a writer",
         {"-x", "print.fifo", "disk.raw"},
         {},
         "",
         "cannot read XML file: print.fifo is not a regular file\n",
         1},
        {"-x names a device",
         {"-x", "/dev/zero", "disk.raw"},
         {},
         "",
         "cannot read XML file: /dev/zero is not a regular file\n",
         1},
        {"the trace file is a FIFO without a reader: no trace",
         {"disk.raw"},
         {"ZEBLIB_TRACEFILE=trace.fifo"},
         document,
         "",
         0},
        {"ZEBLIB_PASSPHRASE_FD is not a number",
         {"disk.raw"},
         {"ZEBLIB_PASSPHRASE_FD=abc"},
         "<?xml version='1.0' encoding='UTF-8'?>\n<diskprints>\n</diskprints>\n",
         "zb_open: ZEBLIB_PASSPHRASE_FD: \"abc\" is not a descriptor number\n"
         "disk.raw: Invalid argument",
         0},
        {"ZEBLIB_PASSPHRASE_FD is not open, with -x",
         {"-x", "print.fifo", "disk.raw"},
         {"ZEBLIB_PASSPHRASE_FD=917"},
         "",
         "zb_open: ZEBLIB_PASSPHRASE_FD: descriptor 917 is not open\n"
         "zb_open(disk.raw): : Bad file descriptor\n",
         1},
        {"ZEBLIB_PASSPHRASE_FILE is a directory",
         {"disk.raw"},
         {"ZEBLIB_PASSPHRASE_FILE=."},
         "<?xml version='1.0' encoding='UTF-8'?>\n<diskprints>\n</diskprints>\n",
         "zb_open: ZEBLIB_PASSPHRASE_FILE: . is neither a regular file nor a pipe\n"
         "disk.raw: Invalid argument",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> argv = {DIVOVARAZUZ_PATH};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        zt::run_result r = zt::run(argv, c.env, dir.path(), kWatchdog);
        EXPECT_NE(r.status, 128 + SIGALRM) << "the tool waited";
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

/* Standard error as the trace file keeps working: the trace comes first
 * there, and nothing is lost of the document. */
TEST_F(BlockingFiles, TraceToStandardError)
{
    zt::TempDir dir;
    zt::write_file(dir.file("disk.raw"), zt::pattern(307200, 13));
    const std::string document = zt::run({DIVOVARAZUZ_PATH, "disk.raw"}, {}, dir.path()).out;
    zt::run_result r = zt::run({DIVOVARAZUZ_PATH, "disk.raw"}, {"ZEBLIB_TRACEFILE=/dev/stderr"},
                               dir.path(), kWatchdog);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, document);
    EXPECT_EQ(r.err.rfind("============================\nZEBLIB trace started\n"
                          "zb_open_with(disk.raw,0,0,Raw)\n",
                          0),
              0u)
        << r.err.substr(0, 200);
}

} // namespace
