/*
 * blocking_files_test.cpp -- files named on the command line or in the
 * environment that could make the tool wait for ever: a diskprint document
 * that is a FIFO or a device, a trace file that is a FIFO without a reader
 * or standard error, passphrase sources that name nothing readable, and
 * passphrase and key files that are FIFOs without a writer.
 * Every run has a watchdog alarm, so that a regression that waits fails
 * (status 128 + SIGALRM) instead of hanging the suite.
 */
#include "support/environment.h"
#include "support/keys.h"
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
         "disk.raw: ZEBLIB_PASSPHRASE_FD: \"abc\" is not a descriptor number\n",
         0},
        {"ZEBLIB_PASSPHRASE_FD is not open, with -x",
         {"-x", "print.fifo", "disk.raw"},
         {"ZEBLIB_PASSPHRASE_FD=917"},
         "",
         "zb_open(disk.raw): ZEBLIB_PASSPHRASE_FD: descriptor 917 is not open\n",
         1},
        {"ZEBLIB_PASSPHRASE_FILE is a directory",
         {"disk.raw"},
         {"ZEBLIB_PASSPHRASE_FILE=."},
         "<?xml version='1.0' encoding='UTF-8'?>\n<diskprints>\n</diskprints>\n",
         "disk.raw: ZEBLIB_PASSPHRASE_FILE: . is neither a regular file nor a pipe\n",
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

/* A passphrase file, or a private key file, that is a FIFO without a
 * writer: the tool goes on after a few seconds, with a message. */
TEST_F(BlockingFiles, KeyFifosWithoutAWriter)
{
    zt::TempDir dir;
    zt::write_file(dir.file("disk.raw"), zt::pattern(307200, 14));
    ASSERT_EQ(mkfifo(dir.file("pass.fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir.file("key.fifo").c_str(), 0600), 0);
    const zt::key_files id = zt::make_rsa_key_files(dir.path(), "examiner");
    {
        zt::handle_ptr zb = zt::open_image(dir.file("sealed.zeb"), O_RDWR | O_CREAT);
        ASSERT_TRUE(zb);
        const char *certs[] = {id.certificate.c_str()};
        ASSERT_EQ(zb_wrap_new_key_for_certificates(zb.get(), certs, 1), 0);
        const zt::bytes data = zt::pattern(4096, 15);
        ASSERT_EQ(zb_write(zb.get(), data.data(), data.size()),
                  static_cast<ptrdiff_t>(data.size()));
    }
    const struct {
        const char *label;
        std::string image, env, err;
    } cases[] = {
        {"ZEBLIB_PASSPHRASE_FILE", "disk.raw", "ZEBLIB_PASSPHRASE_FILE=pass.fifo",
         "disk.raw: ZEBLIB_PASSPHRASE_FILE: pass.fifo: nothing more arrived within 3 seconds\n"},
        {"ZEBLIB_DECRYPTING_PRIVATE_KEYFILE", "sealed.zeb",
         "ZEBLIB_DECRYPTING_PRIVATE_KEYFILE=key.fifo",
         "zb_unwrap_key_with_private_key: key.fifo: nothing more arrived within 3 seconds\n"
         "sealed.zeb: the image is encrypted and no key unlocked it; give its passphrase in "
         "ZEBLIB_PASSPHRASE, ZEBLIB_PASSPHRASE_FILE or ZEBLIB_PASSPHRASE_FD, or its private key "
         "in ZEBLIB_DECRYPTING_PRIVATE_KEYFILE\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        zt::run_result r = zt::run({DIVOVARAZUZ_PATH, c.image}, {c.env}, dir.path(), kWatchdog);
        EXPECT_NE(r.status, 128 + SIGALRM) << "the tool waited";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "<?xml version='1.0' encoding='UTF-8'?>\n<diskprints>\n</diskprints>\n");
        EXPECT_EQ(r.err, c.err);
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
