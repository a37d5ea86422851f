/*
 * refusals_test.cpp -- what dedovu refuses before it writes anything, run
 * as a program, each case with its exact standard output, standard error
 * and status, and the directory as it was afterwards: a DEST that is a
 * device, FIFO, socket, a symbolic link to one or one of the source's
 * files (even with --force); files named by options that are not regular
 * files (opened without waiting, so a FIFO never blocks); certificates
 * and keys that are not RSA; names a signature cannot carry; and a
 * password in an image name, which no message shows.
 */
#include "dedovu_support.h"
#include "support/signing_keys.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using dt::bytes;

const std::string kFailure = "dedovu: FAILURE\n";

struct Case {
    std::vector<std::string> words;
    std::string out, err;
    int status;
    std::vector<std::string> env = {};
};

/* Runs each case in the directory: its output, and nothing changed. */
void run_cases(const zt::TempDir &dir, const std::vector<Case> &cases)
{
    const std::vector<std::string> before = dt::entries(dir.path());
    for (const Case &c : cases) {
        std::string label;
        for (const auto &w : c.words)
            label += "[" + w + "]";
        const zt::run_result r = dt::dedovu(c.words, dir.path(), c.env);
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(dt::entries(dir.path()), before) << label;
    }
}

mode_t kind_of(const std::string &path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & S_IFMT;
}

/* A listening socket bound to the path, closed again (the node stays). */
void make_socket(const std::string &path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof a.sun_path);
    memcpy(a.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
    close(fd);
}

/* Nothing that exists is destroyed: device nodes (made here; that needs
 * root), a FIFO, a socket, links to them, the source under another name
 * or a hard link, and a directory image holding one of the source's
 * files.  Each stays what it was. */
TEST(DedovuRefusals, DestinationsThatAreNotReplaced)
{
    zt::TempDir dir;
    const bytes data = dt::image_data(64 * 1024);
    dt::make_raw(dir.file("s.raw"), data);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(mknod(dir.file("loop2").c_str(), S_IFBLK | 0600, makedev(7, 2)), 0);
        ASSERT_EQ(mknod(dir.file("null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        ASSERT_EQ(symlink("loop2", dir.file("to-loop2").c_str()), 0);
    }
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    make_socket(dir.file("sock"));
    ASSERT_EQ(symlink("fifo", dir.file("to-fifo").c_str()), 0);
    ASSERT_EQ(symlink("s.raw", dir.file("to-source").c_str()), 0);
    ASSERT_EQ(link(dir.file("s.raw").c_str(), dir.file("hard.raw").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("d.zbd").c_str(), 0755), 0);
    ASSERT_EQ(link(dir.file("s.raw").c_str(), dir.file("d.zbd/file_000.zeb").c_str()), 0);
    /* A split DEST whose second file would replace a FIFO. */
    ASSERT_EQ(mkfifo(dir.file("p.001").c_str(), 0600), 0);

    std::vector<Case> cases = {
        {{"convert", "--force", "s.raw", "fifo"},
         kFailure,
         "dedovu: fifo: is a FIFO; it is not replaced\n",
         1},
        {{"convert", "fifo", "d.zeb"}, kFailure, "dedovu: fifo: is a FIFO, not an image\n", 1},
        {{"convert", "--force", "s.raw", "sock"},
         kFailure,
         "dedovu: sock: is a socket; it is not replaced\n",
         1},
        {{"convert", "--force", "s.raw", "to-fifo"},
         kFailure,
         "dedovu: to-fifo: is a symbolic link to a FIFO; it is not replaced\n",
         1},
        {{"convert", "--force", "s.raw", "to-source"},
         kFailure,
         "dedovu: to-source: is a file of the source; it is not replaced\n",
         1},
        {{"convert", "to-source", "s.raw"},
         kFailure,
         "dedovu: s.raw: is a file of the source; it is not replaced\n",
         1},
        {{"convert", "--force", "s.raw", "hard.raw"},
         kFailure,
         "dedovu: hard.raw: is a file of the source; it is not replaced\n",
         1},
        {{"convert", "--force", "s.raw", "./s.raw"},
         kFailure,
         "dedovu: ./s.raw: is a file of the source; it is not replaced\n",
         1},
        {{"convert", "--force", "s.raw", "d.zbd"},
         kFailure,
         "dedovu: d.zbd: holds a file of the source; it is not replaced\n",
         1},
        {{"convert", "--force", "--max-file-size=16K", "s.raw", "p.000"},
         kFailure,
         "dedovu: p.001: is a FIFO; it is not replaced\n",
         1},
    };
    if (root) {
        cases.push_back({{"convert", "--force", "s.raw", "loop2"},
                         kFailure,
                         "dedovu: loop2: is a block device; it is not replaced\n",
                         1});
        cases.push_back({{"convert", "--force", "s.raw", "null"},
                         kFailure,
                         "dedovu: null: is a character device; it is not replaced\n",
                         1});
        cases.push_back({{"convert", "--force", "s.raw", "to-loop2"},
                         kFailure,
                         "dedovu: to-loop2: is a symbolic link to a block device; it is not "
                         "replaced\n",
                         1});
        cases.push_back({{"convert", "--force", "-q", "s.raw", "loop2"},
                         "",
                         "dedovu: loop2: is a block device; it is not replaced\n",
                         1});
    }
    run_cases(dir, cases);
    if (root) {
        EXPECT_EQ(kind_of(dir.file("loop2")), static_cast<mode_t>(S_IFBLK));
        EXPECT_EQ(kind_of(dir.file("null")), static_cast<mode_t>(S_IFCHR));
    }
    EXPECT_EQ(kind_of(dir.file("fifo")), static_cast<mode_t>(S_IFIFO));
    EXPECT_EQ(kind_of(dir.file("p.001")), static_cast<mode_t>(S_IFIFO));
    EXPECT_EQ(kind_of(dir.file("sock")), static_cast<mode_t>(S_IFSOCK));
    EXPECT_TRUE(zt::read_file(dir.file("s.raw")) == data);
    EXPECT_EQ(dt::entries(dir.file("d.zbd")), std::vector<std::string>{"file_000.zeb"});
    if (!root)
        GTEST_SKIP() << "device nodes need root; the other cases ran";
}

/* The files options and variables name: refused at once unless they are
 * regular files (a FIFO without a writer included), and certificates and
 * keys that are not RSA refused with a message that says so. */
TEST(DedovuRefusals, InputFiles)
{
    zt::TempDir dir;
    dt::make_raw(dir.file("s.raw"), dt::image_data(64 * 1024));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const zt::pem_identity rsa = zt::make_identity(dir.path(), "rsa", 1024);
    /* An EC key and certificate made by the openssl program. */
    const zt::run_result ec = zt::run(
        {"/bin/sh", "-c",
         "cd '" + dir.path() +
             "' && openssl ecparam -name prime256v1 -genkey -noout -out ec.key && "
             "openssl req -new -x509 -key ec.key -subj /CN=ec -days 2 -out ec.crt"});
    ASSERT_EQ(ec.status, 0) << ec.err;
    const std::string sign = "--sign=" + rsa.key_file, cert = "--cert=" + rsa.cert_file;
    run_cases(
        dir,
        {
            {{"verify", "--trusted-cert=fifo", "s.raw"},
             kFailure,
             "dedovu: fifo: is a FIFO, not a regular file\n",
             1},
            {{"verify", "--trusted-cert=/dev/null", "s.raw"},
             kFailure,
             "dedovu: /dev/null: is a character device, not a regular file\n",
             1},
            {{"convert", "--sign=fifo", cert, "s.raw", "d.zeb"},
             kFailure,
             "dedovu: fifo: is a FIFO, not a regular file\n",
             1},
            {{"convert", sign, "--cert=fifo", "s.raw", "d.zeb"},
             kFailure,
             "dedovu: fifo: is a FIFO, not a regular file\n",
             1},
            {{"convert", "--seal-for=fifo", "s.raw", "d.zeb"},
             kFailure,
             "dedovu: fifo: is a FIFO, not a regular file\n",
             1},
            {{"convert", "--passphrase-file=/dev/zero", "s.raw", "d.zeb"},
             kFailure,
             "dedovu: --passphrase-file: /dev/zero is neither a regular file nor a pipe\n",
             1},
            {{"convert", "s.raw", "d.zeb"},
             kFailure,
             "dedovu: ZEBLIB_DECRYPTING_PRIVATE_KEYFILE: fifo: is a FIFO, not a regular file\n",
             1,
             {"ZEBLIB_DECRYPTING_PRIVATE_KEYFILE=fifo"}},
            {{"verify", "s.raw"},
             kFailure,
             "dedovu: ZEBLIB_PASSPHRASE_FD: \"abc\" is not a descriptor number\n",
             2,
             {"ZEBLIB_PASSPHRASE_FD=abc"}},
            {{"verify", "s.raw"},
             kFailure,
             "dedovu: ZEBLIB_PASSPHRASE_FD: descriptor 977 is not open\n",
             2,
             {"ZEBLIB_PASSPHRASE_FD=977"}},
            {{"info", "s.raw"},
             "",
             "dedovu: ZEBLIB_PASSPHRASE_FD: \"\" is not a descriptor number\n",
             1,
             {"ZEBLIB_PASSPHRASE_FD="}},
            {{"convert", "--sign=ec.key", "--cert=ec.crt", "s.raw", "d.zeb"},
             kFailure,
             "dedovu: ec.crt: the certificate's key is EC, not RSA; only RSA keys sign\n",
             1},
            {{"convert", "--sign=ec.key", cert, "s.raw", "d.zeb"},
             kFailure,
             "dedovu: ec.key: the key is EC, not RSA; only RSA keys sign\n",
             1},
            {{"convert", "--seal-for=ec.crt", "s.raw", "d.zeb"},
             kFailure,
             "dedovu: ec.crt: the certificate's key is EC, not RSA; the image key is sealed "
             "only for RSA keys\n",
             1},
            {{"convert", "--seal-for=ec.key", "s.raw", "d.zeb"},
             kFailure,
             "dedovu: ec.key: no certificate in it\n",
             1},
        });
}

/* A FIFO that nobody writes, named as the passphrase file (by the
 * environment or the option), is waited for a few seconds and then
 * refused; it never holds the command. */
TEST(DedovuRefusals, SilentPassphraseFifo)
{
    zt::TempDir dir;
    dt::make_raw(dir.file("s.raw"), dt::image_data(64 * 1024));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    run_cases(dir, {
                       {{"info", "s.raw"},
                        "",
                        "dedovu: ZEBLIB_PASSPHRASE_FILE: fifo: nothing more arrived within 3 "
                        "seconds\n",
                        1,
                        {"ZEBLIB_PASSPHRASE_FILE=fifo"}},
                       {{"convert", "--passphrase-file=fifo", "s.raw", "d.zeb"},
                        kFailure,
                        "dedovu: --passphrase-file: fifo: nothing more arrived within 3 seconds\n",
                        1},
                   });
}

/* A certificate whose dates do not hold now is told of when it signs or
 * seals, and its dates are shown by verify. */
TEST(DedovuRefusals, CertificateDates)
{
    zt::TempDir dir;
    dt::make_raw(dir.file("s.raw"), dt::image_data(64 * 1024));
    const auto expired = dt::make_dated_identity(dir.path(), "expired", -3 * 86400, -86400);
    const auto future = dt::make_dated_identity(dir.path(), "future", 86400, 2 * 86400);
    auto starts = [](const std::string &text, const std::string &head, const std::string &tail) {
        return text.rfind(head, 0) == 0 && text.size() >= head.size() + tail.size() &&
               text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };

    zt::run_result r = dt::dedovu({"convert", "-q", "--sign=expired.key", "--cert=expired.crt",
                                   "s.raw", "e.zeb"},
                                  dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(starts(r.err, "dedovu: warning: expired.crt: the certificate expired on ",
                       " UTC\n"))
        << r.err;
    EXPECT_EQ(dt::lines_of(r.err).size(), 1u);

    r = dt::dedovu({"verify", "--trusted-cert=expired.crt", "e.zeb"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(starts(r.err, "dedovu: warning: the signer's certificate expired on ", " UTC\n"))
        << r.err;
    const std::string valid = dt::line_with(r.out, "valid:");
    EXPECT_TRUE(starts(valid, "valid:        ", " UTC")) << valid;
    EXPECT_NE(valid.find(" UTC to "), std::string::npos) << valid;
    EXPECT_EQ(r.out.substr(r.out.size() - 16), "dedovu: SUCCESS\n");

    r = dt::dedovu({"convert", "-q", "--seal-for=future.crt", "s.raw", "f.zeb"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(starts(r.err, "dedovu: warning: future.crt: the certificate is not valid before ",
                       " UTC\n"))
        << r.err;
}

/* Names the signature format cannot carry are refused before anything is
 * written, naming them; those it can, "o'brien&co" and one of 56
 * characters among them, are signed, listed and verified. */
TEST(DedovuRefusals, NamesOfASignedCopy)
{
    zt::TempDir dir;
    const zt::pem_identity id = zt::make_identity(dir.path(), "id");
    const bytes data = dt::image_data(4 * 65536);
    const std::string n56(56, 'n'), n57(57, 'x');
    dt::make_zeb_with_segments(dir.file("s.zeb"), data,
                               {{"o'brien&co", "a name the bill escapes"},
                                {n56, "the longest name that can be signed"},
                                {"case_num", "41"}});
    dt::make_zeb_with_segments(dir.file("long.zeb"), data,
                               {{"o'brien&co", "x"}, {n57, "one character too long"}});
    zt::write_secret_file(dir.file("pass.txt"), std::string("a passphrase"));
    const std::string sign = "--sign=" + id.key_file, cert = "--cert=" + id.cert_file;
    run_cases(dir, {
                       {{"convert", sign, cert, "--verify", "long.zeb", "d.zeb"},
                        kFailure,
                        "dedovu: long.zeb: a segment name cannot be signed (a signed name has at "
                        "most 56 characters): " +
                            n57 + "\n",
                        1},
                       {{"convert", "-q", sign, cert, "long.zeb", "d.zeb"},
                        "",
                        "dedovu: long.zeb: a segment name cannot be signed (a signed name has at "
                        "most 56 characters): " +
                            n57 + "\n",
                        1},
                       {{"convert", "--passphrase-file=pass.txt", "long.zeb", "d.zeb"},
                        kFailure,
                        "dedovu: long.zeb: a segment name cannot be encrypted (an encrypted name "
                        "has at most 56 characters): " +
                            n57 + "\n",
                        1},
                   });
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--passphrase-file=pass.txt"}}) {
        SCOPED_TRACE(extra.empty() ? "plain" : "encrypted");
        std::vector<std::string> words = {"convert", "-q", "--force", "--verify", sign, cert};
        words.insert(words.end(), extra.begin(), extra.end());
        words.insert(words.end(), {"s.zeb", "d.zeb"});
        zt::run_result r = dt::dedovu(words, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        const std::vector<std::string> env =
            extra.empty() ? std::vector<std::string>{}
                          : std::vector<std::string>{"ZEBLIB_PASSPHRASE_FILE=pass.txt"};
        r = dt::dedovu({"verify", "--trusted-cert=" + id.cert_file, "d.zeb"}, dir.path(), env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(dt::line_with(r.out, "failed:"), "");
        EXPECT_EQ(r.out.substr(r.out.size() - 16), "dedovu: SUCCESS\n");
    }
    /* Unsigned, the long name is copied as it is. */
    const zt::run_result r = dt::dedovu({"convert", "-q", "long.zeb", "copy.zeb"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dt::stored_text(dir.file("copy.zeb"), n57.c_str()), "one character too long");
}

/* The password of an image name given in URL form appears in no message
 * and no output of any command. */
TEST(DedovuRefusals, NoPasswordInAnyMessage)
{
    zt::TempDir dir;
    dt::make_raw(dir.file("s.raw"), dt::image_data(64 * 1024));
    const std::string url = "file://examiner:PASSWORD@evidence.example/cases/image.zeb";
    const std::string shown = "file://examiner:*****@evidence.example/cases/image.zeb";
    run_cases(dir, {
                       {{"info", url}, "", "dedovu: " + shown + ": No such file or directory\n", 1},
                       {{"info", "--json", url},
                        "",
                        "dedovu: " + shown + ": No such file or directory\n",
                        1},
                       {{"verify", url},
                        kFailure,
                        "dedovu: " + shown + ": No such file or directory\n",
                        2},
                       {{"convert", url, "d.zeb"},
                        kFailure,
                        "dedovu: " + shown + ": No such file or directory\n",
                        1},
                       {{"convert", "s.raw", url},
                        kFailure,
                        "dedovu: " + shown + ": cannot be created: No such file or directory\n",
                        1},
                       {{"convert", "--format=zbd", "s.raw", url},
                        kFailure,
                        "dedovu: " + shown +
                            ": a zbd image needs a name ending in .zbd, by which its files are "
                            "found\n",
                        1},
                   });
}

} // namespace
