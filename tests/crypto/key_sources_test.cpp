/*
 * key_sources_test.cpp -- passphrases that cannot silently be empty, and
 * the files and descriptors keys come from, which must never be waited on
 * without end: a new image key refused under an empty passphrase or one
 * holding a NUL byte (library calls, and opens that would make a key, from
 * every source), unlocking with such a passphrase, ZEBLIB_PASSPHRASE_FD
 * values that name no readable descriptor, passphrase, private key and
 * certificate files of every kind (directories, devices, pipes, FIFOs with
 * and without a writer, too long, open to others).
 *
 * Cases that would wait for ever on a regression run in a child process
 * under a watchdog alarm, so that they fail instead of hanging the suite.
 */
#include "../conformance/stored.h"
#include "hand_cipher.h"
#include "support/environment.h"
#include "support/keys.h"

#include <gtest/gtest.h>
#include <zeblib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

namespace {

using zt::bytes;

const bytes kKey = zt::pattern(32, 901);
const bytes kCase = zt::text("CASE-SOURCES");
/* A watchdog far beyond any wait of the library (a few seconds at most). */
const zt::run_limits kWatchdog = {30, 0};

bytes keyed_image(const std::string &passphrase)
{
    return zt::zeb_file({
        {"zebkey_aes256", 0, zt::key_record(passphrase, kKey)},
        {"case_num/aes256", 0, zt::encrypted_form(kKey, "case_num", kCase)},
    });
}

/* The messages a handle reports, caught through the open options. */
struct messages {
    std::string text;
    static void take(void *context, const char *m) { static_cast<messages *>(context)->text += m; }
};

/* An open whose messages go to m; the passphrase, when given, as bytes in
 * the options, else from the environment. */
zb_handle *open_reporting(const std::string &name, int flags, messages &m,
                          const std::string *passphrase = nullptr)
{
    zb_open_options o = ZB_OPEN_OPTIONS_INIT;
    o.reporter = messages::take;
    o.reporter_context = &m;
    if (passphrase) {
        o.passphrase = passphrase->data();
        o.passphrase_length = passphrase->size();
    }
    return zb_open_with_options(name.c_str(), flags, 0644, &o);
}

/* None of the caller's key sources reaches a test. */
class KeySources : public ::testing::Test {
  protected:
    zt::scoped_env no_pass_{"ZEBLIB_PASSPHRASE", nullptr};
    zt::scoped_env no_file_{"ZEBLIB_PASSPHRASE_FILE", nullptr};
    zt::scoped_env no_fd_{"ZEBLIB_PASSPHRASE_FD", nullptr};
    zt::scoped_env no_key_{"ZEBLIB_DECRYPTING_PRIVATE_KEYFILE", nullptr};
    zt::TempDir dir_;
};

/* A pipe holding text with its write end closed: its read end. */
int held_pipe(const std::string &text)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    if (write(p[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(p[0]);
        p[0] = -1;
    }
    close(p[1]);
    return p[0];
}

/* A descriptor number that is not open, far above those a test opens (a
 * new descriptor takes the lowest free number). */
int closed_descriptor()
{
    int fd = 900;
    while (fcntl(fd, F_GETFD) != -1)
        fd++;
    return fd;
}

/* ---- New keys ---- */

const char kEmpty[] = "refusing to wrap an image key: the passphrase is empty\n";
const char kNul[] = "refusing to wrap an image key: the passphrase holds a NUL byte (a passphrase "
                    "that unlocks an image ends at its first NUL)\n";
const char kNone[] = "refusing to wrap an image key: no passphrase was given\n";

TEST_F(KeySources, LibraryCallsMakeNoKeyUnderAnEmptyOrMissingPassphrase)
{
    const struct {
        const char *label;
        int (*call)(zb_handle *);
        const char *message;
    } cases[] = {
        {"create, empty", [](zb_handle *zb) { return zb_create_passphrase_key(zb, ""); }, kEmpty},
        {"create, none", [](zb_handle *zb) { return zb_create_passphrase_key(zb, nullptr); },
         kNone},
        {"store, empty",
         [](zb_handle *zb) { return zb_store_key_under_passphrase(zb, "", kKey.data()); }, kEmpty},
        {"store, none",
         [](zb_handle *zb) { return zb_store_key_under_passphrase(zb, nullptr, kKey.data()); },
         kNone},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = dir_.file(std::string(c.label) + ".zeb");
        messages m;
        {
            zt::handle_ptr zb(open_reporting(name, O_RDWR | O_CREAT, m));
            ASSERT_TRUE(zb);
            errno = 0;
            EXPECT_EQ(c.call(zb.get()), -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(zb_get_seg(zb.get(), "zebkey_aes256", nullptr, nullptr, nullptr), -1);
        }
        const std::string caller = std::string(c.label).rfind("create", 0) == 0
                                       ? "zb_create_passphrase_key: "
                                       : "zb_store_key_under_passphrase: ";
        EXPECT_EQ(m.text, caller + c.message);
        EXPECT_EQ(zt::zeb_segments_of(name).count("zebkey_aes256"), 0u);
    }

    /* Rewrapping under an empty new passphrase leaves the old wrapping. */
    const std::string name = dir_.file("rewrap.zeb");
    zt::write_file(name, keyed_image("old"));
    messages m;
    {
        zt::handle_ptr zb(open_reporting(name, O_RDWR, m));
        ASSERT_TRUE(zb);
        errno = 0;
        EXPECT_EQ(zb_rewrap_passphrase_key(zb.get(), "old", ""), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(zb_rewrap_passphrase_key(zb.get(), "old", nullptr), -1);
    }
    EXPECT_EQ(m.text, std::string("zb_rewrap_passphrase_key: ") + kEmpty +
                          "zb_rewrap_passphrase_key: " + kNone);
    zt::stored_segments s = zt::zeb_segments_of(name);
    EXPECT_TRUE(zt::unwrap_record("old", s["zebkey_aes256"].value).check == zt::kCheckConstant);
}

/* Every source of a passphrase, with one that is empty or holds a NUL, on
 * every open that would make a key: refused, with the reason, and nothing
 * made or changed. */
TEST_F(KeySources, AnOpenThatWouldMakeAKeyRefusesAnEmptyOrNulPassphrase)
{
    enum kind { in_options, in_variable, in_file, in_descriptor };
    const struct {
        const char *label;
        kind where;
        std::string text;
        const char *message;
    } sources[] = {
        {"options, empty", in_options, "", kEmpty},
        {"options, NUL inside", in_options, std::string("ab\0cd", 5), kNul},
        {"options, NUL first", in_options, std::string("\0secret", 7), kNul},
        {"ZEBLIB_PASSPHRASE empty", in_variable, "", kEmpty},
        {"file, empty", in_file, "", kEmpty},
        {"file, NUL first", in_file, std::string("\0secret\n", 8), kNul},
        {"file, NUL inside", in_file, std::string("pass\0word", 9), kNul},
        {"descriptor, nothing written", in_descriptor, "", kEmpty},
        {"descriptor, NUL inside", in_descriptor, std::string("pass\0word", 9), kNul},
    };
    const std::string keyless = dir_.file("keyless.zeb");
    const bytes keyless_bytes = zt::zeb_file({{"case_num", 0, kCase}});
    const char *const targets[] = {"new.zeb", "keyless.zeb", "new.zbd", "new.zbm"};
    for (const auto &s : sources) {
        for (const char *target : targets) {
            SCOPED_TRACE(std::string(s.label) + " -> " + target);
            zt::write_file(keyless, keyless_bytes);
            const std::string name = dir_.file(target);
            std::optional<zt::scoped_env> variable, file;
            std::optional<zt::passphrase_fd> fd;
            if (s.where == in_variable)
                variable.emplace("ZEBLIB_PASSPHRASE", s.text.c_str());
            if (s.where == in_file) {
                zt::write_secret_file(dir_.file("pass"), s.text);
                file.emplace("ZEBLIB_PASSPHRASE_FILE", dir_.file("pass").c_str());
            }
            if (s.where == in_descriptor)
                fd.emplace(s.text);
            messages m;
            errno = 0;
            zb_handle *zb = open_reporting(name, O_RDWR | O_CREAT, m,
                                           s.where == in_options ? &s.text : nullptr);
            EXPECT_EQ(zb, nullptr);
            if (zb)
                zb_close(zb);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(m.text, std::string("zb_open: ") + s.message);
            if (name == keyless) {
                EXPECT_TRUE(zt::read_file(keyless) == keyless_bytes) << "the image was changed";
            } else {
                EXPECT_FALSE(std::filesystem::exists(name)) << "left behind";
                EXPECT_FALSE(std::filesystem::exists(dir_.file("new.000")));
            }
        }
    }
    /* What the open refuses is not the source: a real passphrase from it
     * makes the key. */
    zt::write_secret_file(dir_.file("pass"), "a real one");
    zt::scoped_env file("ZEBLIB_PASSPHRASE_FILE", dir_.file("pass").c_str());
    messages m;
    zt::handle_ptr zb(open_reporting(dir_.file("good.zeb"), O_RDWR | O_CREAT, m));
    ASSERT_TRUE(zb);
    EXPECT_EQ(m.text, "");
    EXPECT_EQ(zb_get_seg(zb.get(), "zebkey_aes256", nullptr, nullptr, nullptr), 0);
}

/* Unlocking takes a passphrase up to its first NUL, as it always did (an
 * image wrapped so by an earlier version still opens with the passphrase
 * it was given), and says so; an image wrapped under the empty passphrase
 * opens with a warning that anyone could have opened it. */
TEST_F(KeySources, UnlockingWithANulByteOrTheEmptyPassphraseIsTold)
{
    const std::string nul_note_3 =
        "zb_open: the passphrase holds a NUL byte; only the 3 bytes before it unlock the image\n";
    const std::string nul_note_0 =
        "zb_open: the passphrase holds a NUL byte; only the 0 bytes before it unlock the image\n";
    const std::string empty_note =
        "zb_open: warning: the image key is wrapped under the empty passphrase: anyone can "
        "unlock it\n";
    const struct {
        const char *label;
        const char *wrapped_under;
        bool in_file; /* else in the options */
        std::string given;
        bool opens;
        std::string said;
    } cases[] = {
        {"NUL after three bytes, file", "abc", true, std::string("abc\0def", 7), true, nul_note_3},
        {"NUL after three bytes, options", "abc", false, std::string("abc\0def", 7), true,
         nul_note_3},
        {"NUL first, image under the empty one", "", true, std::string("\0secret", 7), true,
         nul_note_0 + empty_note},
        {"empty file, image under the empty one", "", true, "", true, empty_note},
        {"empty file, image under a real one", "abc", true, "", false,
         "zb_open: invalid passphrase"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = dir_.file("img.zeb");
        zt::write_file(name, keyed_image(c.wrapped_under));
        std::optional<zt::scoped_env> file;
        if (c.in_file) {
            zt::write_secret_file(dir_.file("pass"), c.given);
            file.emplace("ZEBLIB_PASSPHRASE_FILE", dir_.file("pass").c_str());
        }
        messages m;
        zt::handle_ptr zb(open_reporting(name, O_RDONLY, m, c.in_file ? nullptr : &c.given));
        EXPECT_EQ(static_cast<bool>(zb), c.opens);
        if (zb) {
            EXPECT_TRUE(zt::segment(zb.get(), "case_num") == kCase);
        }
        EXPECT_EQ(m.text, c.said);
    }
}

/* ---- ZEBLIB_PASSPHRASE_FD ---- */

/* Standard input replaced by a pipe holding text while the object lives. */
class stdin_holding {
  public:
    explicit stdin_holding(const std::string &text) : saved_(dup(0))
    {
        const int p = held_pipe(text);
        dup2(p, 0);
        close(p);
    }
    ~stdin_holding()
    {
        dup2(saved_, 0);
        close(saved_);
    }
    std::string rest()
    {
        std::string s;
        char buf[256];
        ssize_t n;
        while ((n = read(0, buf, sizeof buf)) > 0)
            s.append(buf, static_cast<size_t>(n));
        return s;
    }

  private:
    int saved_;
};

TEST_F(KeySources, DescriptorValuesThatNameNoReadableDescriptorFailTheOpen)
{
    const std::string name = dir_.file("img.zeb");
    zt::write_file(name, keyed_image("right"));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string closed = std::to_string(closed_descriptor());
    const std::string write_end = std::to_string(p[1]);
    const struct {
        std::string value;
        std::string said;
        int err;
    } cases[] = {
        {"abc", "\"abc\" is not a descriptor number", EINVAL},
        {"", "\"\" is not a descriptor number", EINVAL},
        {"-1", "\"-1\" is not a descriptor number", EINVAL},
        {"+0", "\"+0\" is not a descriptor number", EINVAL},
        {" 0", "\" 0\" is not a descriptor number", EINVAL},
        {"0 ", "\"0 \" is not a descriptor number", EINVAL},
        {"0x0", "\"0x0\" is not a descriptor number", EINVAL},
        {"4294967296", "\"4294967296\" is not a descriptor number", EINVAL},
        {closed, "descriptor " + closed + " is not open", EBADF},
        {write_end, "descriptor " + write_end + " is not open for reading", EBADF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("ZEBLIB_PASSPHRASE_FD=\"" + c.value + "\"");
        /* Standard input holds the right passphrase: it must not be read. */
        stdin_holding in("right");
        zt::scoped_env fd("ZEBLIB_PASSPHRASE_FD", c.value.c_str());
        messages m;
        errno = 0;
        zt::handle_ptr zb(open_reporting(name, O_RDONLY, m));
        EXPECT_FALSE(zb);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(m.text, "zb_open: ZEBLIB_PASSPHRASE_FD: " + c.said + "\n");
        EXPECT_EQ(in.rest(), "right") << "standard input was read";
    }
    close(p[0]);
    close(p[1]);

    /* A writable open with a closed descriptor makes nothing. */
    zt::scoped_env fd("ZEBLIB_PASSPHRASE_FD", closed.c_str());
    messages m;
    EXPECT_EQ(open_reporting(dir_.file("new.zeb"), O_RDWR | O_CREAT, m), nullptr);
    EXPECT_EQ(m.text, "zb_open: ZEBLIB_PASSPHRASE_FD: descriptor " + closed + " is not open\n");
    EXPECT_FALSE(std::filesystem::exists(dir_.file("new.zeb")));
}

/* At most 64 KiB from a descriptor or a file: exactly that much is a
 * passphrase, one byte more fails the open. */
TEST_F(KeySources, SixtyFourKibibytesAndNotOneByteMore)
{
    const std::string longest(65536, 'p');
    const std::string name = dir_.file("img.zeb");
    zt::write_file(name, keyed_image(longest));
    for (bool through_file : {false, true}) {
        for (size_t size : {size_t{65536}, size_t{65537}}) {
            SCOPED_TRACE(std::string(through_file ? "file " : "descriptor ") +
                         std::to_string(size));
            const std::string path = dir_.file("long");
            zt::write_secret_file(path, std::string(size, 'p'));
            const int held = open(path.c_str(), O_RDONLY);
            ASSERT_GE(held, 0);
            const std::string number = std::to_string(held);
            std::optional<zt::scoped_env> source;
            if (through_file)
                source.emplace("ZEBLIB_PASSPHRASE_FILE", path.c_str());
            else
                source.emplace("ZEBLIB_PASSPHRASE_FD", number.c_str());
            messages m;
            errno = 0;
            zt::handle_ptr zb(open_reporting(name, O_RDONLY, m));
            close(held);
            if (size == 65536) {
                ASSERT_TRUE(zb) << m.text;
                EXPECT_TRUE(zt::segment(zb.get(), "case_num") == kCase);
                EXPECT_EQ(m.text, "");
                continue;
            }
            EXPECT_FALSE(zb);
            EXPECT_EQ(errno, EFBIG);
            EXPECT_EQ(m.text, through_file ? "zb_open: ZEBLIB_PASSPHRASE_FILE: " + path +
                                                 " holds more than 64 KiB\n"
                                           : "zb_open: ZEBLIB_PASSPHRASE_FD: descriptor " + number +
                                                 " holds more than 64 KiB\n");
        }
    }
}

/* A descriptor on /dev/zero never ends: the read stops after 64 KiB.  (In
 * a child under a watchdog and, where the sanitizers allow, a memory bound:
 * a regression would read without limit.) */
TEST_F(KeySources, ADescriptorThatNeverEndsIsCutOff)
{
    const std::string name = dir_.file("img.zeb");
    zt::write_file(name, keyed_image("right"));
    zt::run_result r = zt::run_in_child(
        [&] {
            const int zero = open("/dev/zero", O_RDONLY);
            if (zero < 0)
                return 2;
            setenv("ZEBLIB_PASSPHRASE_FD", std::to_string(zero).c_str(), 1);
            zb_handle *zb = zb_open(name.c_str(), O_RDONLY, 0);
            const bool refused = !zb && errno == EFBIG;
            if (zb)
                zb_close(zb);
            return refused ? 0 : 1;
        },
        {30, 1u << 30});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("holds more than 64 KiB"), std::string::npos) << r.err;
}

/* ---- ZEBLIB_PASSPHRASE_FILE ---- */

/* What a passphrase file may be: a regular file or a pipe; a directory or
 * a device is refused, and so is a file that is there but cannot be
 * opened. */
TEST_F(KeySources, PassphraseFilesOfEveryKind)
{
    const std::string name = dir_.file("img.zeb");
    zt::write_file(name, keyed_image("right"));
    ASSERT_EQ(mkdir(dir_.file("adir").c_str(), 0700), 0);
    const int piped = held_pipe("right");
    ASSERT_GE(piped, 0);
    const std::string through_pipe = "/proc/self/fd/" + std::to_string(piped);
    zt::write_secret_file(dir_.file("private"), "right");
    zt::write_file(dir_.file("public"), "right");
    ASSERT_EQ(chmod(dir_.file("public").c_str(), 0644), 0);
    zt::write_file(dir_.file("group"), "right");
    ASSERT_EQ(chmod(dir_.file("group").c_str(), 0640), 0);
    ASSERT_EQ(symlink("private", dir_.file("link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir_.file("dangling").c_str()), 0);
    const std::string warn = " can be accessed by others (mode ";
    const struct {
        const char *label;
        std::string path;
        bool opens;
        std::string said; /* after "zb_open: ZEBLIB_PASSPHRASE_FILE: " */
    } cases[] = {
        {"owner only", dir_.file("private"), true, ""},
        {"a symbolic link to it", dir_.file("link"), true, ""},
        {"readable by all", dir_.file("public"), true,
         "warning: " + dir_.file("public") + warn +
             "0644); it should be readable by its owner "
             "only\n"},
        {"readable by the group", dir_.file("group"), true,
         "warning: " + dir_.file("group") + warn +
             "0640); it should be readable by its owner "
             "only\n"},
        {"a pipe", through_pipe, true, ""},
        {"a directory", dir_.file("adir"), false,
         dir_.file("adir") + " is neither a regular file nor a pipe\n"},
        {"a device", "/dev/null", false, "/dev/null is neither a regular file nor a pipe\n"},
        {"a name that is not a directory's", dir_.file("private") + "/x", false,
         dir_.file("private") + "/x: Not a directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        zt::scoped_env file("ZEBLIB_PASSPHRASE_FILE", c.path.c_str());
        messages m;
        zt::handle_ptr zb(open_reporting(name, O_RDONLY, m));
        EXPECT_EQ(static_cast<bool>(zb), c.opens);
        if (zb) {
            EXPECT_TRUE(zt::segment(zb.get(), "case_num") == kCase);
        }
        EXPECT_EQ(m.text, c.said.empty() ? "" : "zb_open: ZEBLIB_PASSPHRASE_FILE: " + c.said);
    }
    close(piped);

    /* A missing file gives none, as before: the descriptor is next. */
    zt::scoped_env file("ZEBLIB_PASSPHRASE_FILE", dir_.file("dangling").c_str());
    zt::passphrase_fd fd("right");
    messages m;
    zt::handle_ptr zb(open_reporting(name, O_RDONLY, m));
    ASSERT_TRUE(zb);
    EXPECT_EQ(m.text, "");
}

/* A FIFO whose writer comes delivers the passphrase, and so does a
 * descriptor whose writer is still writing: in pieces, to its end. */
TEST_F(KeySources, PipesWithAWriterDeliverInPieces)
{
    const std::string name = dir_.file("img.zeb");
    zt::write_file(name, keyed_image("right"));
    auto write_pieces = [](int w) {
        for (const char *piece : {"ri", "g", "ht"})
            EXPECT_EQ(write(w, piece, strlen(piece)), static_cast<ssize_t>(strlen(piece)));
        close(w);
    };
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a descriptor");
        std::optional<zt::scoped_env> source;
        std::thread writer;
        int read_end = -1;
        const std::string path = dir_.file("pass.fifo");
        if (fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            source.emplace("ZEBLIB_PASSPHRASE_FILE", path.c_str());
            /* The writer's open waits for the reader, the library. */
            writer = std::thread([&] {
                const int w = open(path.c_str(), O_WRONLY);
                if (w >= 0)
                    write_pieces(w);
            });
        } else {
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            read_end = p[0];
            source.emplace("ZEBLIB_PASSPHRASE_FD", std::to_string(read_end).c_str());
            writer = std::thread([&, w = p[1]] { write_pieces(w); });
        }
        messages m;
        zt::handle_ptr zb(open_reporting(name, O_RDONLY, m));
        writer.join();
        if (read_end >= 0)
            close(read_end);
        ASSERT_TRUE(zb) << m.text;
        EXPECT_TRUE(zt::segment(zb.get(), "case_num") == kCase);
        EXPECT_EQ(m.text, "");
    }
}

/* A FIFO without a writer: the open fails after a few seconds instead of
 * waiting for ever. */
TEST_F(KeySources, AFifoWithoutAWriterIsNotWaitedForEver)
{
    const std::string name = dir_.file("img.zeb");
    zt::write_file(name, keyed_image("right"));
    const std::string fifo = dir_.file("pass.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    zt::run_result r = zt::run_in_child(
        [&] {
            setenv("ZEBLIB_PASSPHRASE_FILE", fifo.c_str(), 1);
            zb_handle *zb = zb_open(name.c_str(), O_RDWR | O_CREAT, 0644);
            const bool refused = !zb && errno == ETIMEDOUT;
            if (zb)
                zb_close(zb);
            return refused ? 0 : 1;
        },
        kWatchdog);
    EXPECT_EQ(r.status, 0) << "128 + " << SIGALRM << ": the open waited for a writer";
    EXPECT_EQ(r.err, "zb_open: ZEBLIB_PASSPHRASE_FILE: " + fifo +
                         ": nothing more arrived within 3 seconds\n");
    EXPECT_TRUE(zt::read_file(name) == keyed_image("right"));
}

/* The readers programs call to read a passphrase once follow the same
 * rules and say the same, through the caller's reporter. */
TEST_F(KeySources, ThePublicReadersFollowTheSameRules)
{
    zt::write_secret_file(dir_.file("pass"), std::string("pass\0word", 9));
    ASSERT_EQ(mkdir(dir_.file("adir").c_str(), 0700), 0);
    std::vector<char> buf(ZB_PASSPHRASE_MAX + 1);
    size_t len = 99;
    messages m;
    errno = 0;
    EXPECT_EQ(zb_read_passphrase_file("P", dir_.file("pass").c_str(), buf.data(), ZB_PASSPHRASE_MAX,
                                      &len, messages::take, &m),
              -1);
    EXPECT_EQ(errno, EINVAL) << "a buffer too small for the longest passphrase";

    ASSERT_EQ(zb_read_passphrase_file("P", dir_.file("pass").c_str(), buf.data(), buf.size(), &len,
                                      messages::take, &m),
              0);
    EXPECT_EQ(std::string(buf.data(), len), std::string("pass\0word", 9)) << "every byte";
    errno = 0;
    EXPECT_EQ(zb_read_passphrase_file("P", dir_.file("none").c_str(), buf.data(), buf.size(), &len,
                                      messages::take, &m),
              1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(m.text, "");
    EXPECT_EQ(zb_read_passphrase_file("P", dir_.file("adir").c_str(), buf.data(), buf.size(), &len,
                                      messages::take, &m),
              -1);
    EXPECT_EQ(m.text, "P: " + dir_.file("adir") + " is neither a regular file nor a pipe\n");

    m.text.clear();
    EXPECT_EQ(zb_read_passphrase_descriptor("D", "0x3", buf.data(), buf.size(), &len,
                                            messages::take, &m),
              -1);
    EXPECT_EQ(m.text, "D: \"0x3\" is not a descriptor number\n");
    const int piped = held_pipe("from a pipe\n");
    const std::string number = std::to_string(piped);
    ASSERT_EQ(zb_read_passphrase_descriptor("D", number.c_str(), buf.data(), buf.size(), &len,
                                            messages::take, &m),
              0);
    close(piped);
    EXPECT_EQ(std::string(buf.data(), len), "from a pipe\n");
}

/* ---- Private key and certificate files ---- */

class KeyFiles : public KeySources {
  protected:
    void SetUp() override
    {
        id_ = zt::make_rsa_key_files(dir_.path(), "examiner");
        sealed_ = dir_.file("sealed.zeb");
        zt::handle_ptr zb = zt::open_image(sealed_, O_RDWR | O_CREAT);
        ASSERT_TRUE(zb);
        const char *certs[] = {id_.certificate.c_str()};
        ASSERT_EQ(zb_wrap_new_key_for_certificates(zb.get(), certs, 1), 0);
        ASSERT_EQ(zb_update_seg(zb.get(), "case_num", 0, kCase.data(), kCase.size()), 0);
        fifo_ = dir_.file("key.fifo");
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    }
    /* Whether the sealed image opens deciphered with a key file given per
     * open, and what was said. */
    bool unlocks(const std::string &keyfile, messages &m)
    {
        zb_open_options o = ZB_OPEN_OPTIONS_INIT;
        o.private_key_file = keyfile.c_str();
        o.reporter = messages::take;
        o.reporter_context = &m;
        zt::handle_ptr zb(zb_open_with_options(sealed_.c_str(), O_RDONLY, 0, &o));
        return zb && zb_has_undecrypted_segments(zb.get()) == 0 &&
               zt::segment(zb.get(), "case_num") == kCase;
    }
    zt::key_files id_;
    std::string sealed_, fifo_;
};

TEST_F(KeyFiles, PrivateKeyFilesOfEveryKind)
{
    const std::string key_bytes = [&] {
        bytes b = zt::read_file(id_.key);
        return std::string(b.begin(), b.end());
    }();
    zt::write_file(dir_.file("public.key"), key_bytes);
    ASSERT_EQ(chmod(dir_.file("public.key").c_str(), 0644), 0);
    const int piped = held_pipe(key_bytes);
    ASSERT_GE(piped, 0);
    ASSERT_EQ(mkdir(dir_.file("adir").c_str(), 0700), 0);
    const std::string label = "zb_unwrap_key_with_private_key: ";
    const struct {
        const char *label;
        std::string path;
        bool unlocks;
        std::string said;
    } cases[] = {
        {"owner only", id_.key, true, ""},
        {"readable by all", dir_.file("public.key"), true,
         label + "warning: " + dir_.file("public.key") +
             " can be accessed by others (mode 0644); it should be readable by its owner only\n"},
        /* How a mount hands the key to its later opens. */
        {"a pipe", "/proc/self/fd/" + std::to_string(piped), true, ""},
        {"a directory", dir_.file("adir"), false,
         label + dir_.file("adir") + " is neither a regular file nor a pipe\n"},
        {"a device", "/dev/zero", false,
         label + "/dev/zero is neither a regular file nor a pipe\n"},
        /* A certificate is no private key, and readable by all as it may be. */
        {"a certificate", id_.certificate, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        messages m;
        EXPECT_EQ(unlocks(c.path, m), c.unlocks);
        EXPECT_EQ(m.text, c.said);
    }
    close(piped);
}

/* The variable's key file as a FIFO without a writer: the open goes on
 * after a few seconds, the image locked. */
TEST_F(KeyFiles, AKeyFifoWithoutAWriterIsNotWaitedForEver)
{
    zt::run_result r = zt::run_in_child(
        [&] {
            setenv("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE", fifo_.c_str(), 1);
            zb_handle *zb = zb_open(sealed_.c_str(), O_RDONLY, 0);
            const bool locked = zb && zb_has_undecrypted_segments(zb) == 1;
            if (zb)
                zb_close(zb);
            return locked ? 0 : 1;
        },
        kWatchdog);
    EXPECT_EQ(r.status, 0) << "128 + " << SIGALRM << ": the open waited for a writer";
    EXPECT_EQ(r.err, "zb_unwrap_key_with_private_key: " + fifo_ +
                         ": nothing more arrived within 3 seconds\n");
}

/* Signing identities and sealing certificates read through the same door:
 * a FIFO without a writer is given up after a few seconds, a directory at
 * once; nothing is loaded or written.  (One test per case: the waits run
 * side by side.) */
struct identity_case {
    const char *label;
    enum { fifo, directory, good } key, cert;
    bool sealing;     /* the certificate alone, for sealing; else signing */
    const char *said; /* the message after "CALL: PATH" */
};

void PrintTo(const identity_case &c, std::ostream *os) { *os << c.label; }

class IdentityFiles : public KeyFiles, public ::testing::WithParamInterface<identity_case> {};

TEST_P(IdentityFiles, AreRefusedWithoutWaitingForEver)
{
    const identity_case &c = GetParam();
    ASSERT_EQ(mkdir(dir_.file("adir").c_str(), 0700), 0);
    auto path = [&](int kind, const std::string &good) {
        return kind == identity_case::fifo        ? fifo_
               : kind == identity_case::directory ? dir_.file("adir")
                                                  : good;
    };
    const std::string key = path(c.key, id_.key), cert = path(c.cert, id_.certificate);
    const std::string name = dir_.file("out.zeb");
    zt::run_result r = zt::run_in_child(
        [&] {
            zb_handle *zb = zb_open(name.c_str(), O_RDWR | O_CREAT, 0644);
            if (!zb)
                return 2;
            int got;
            if (c.sealing) {
                const char *certs[] = {cert.c_str()};
                got = zb_wrap_new_key_for_certificates(zb, certs, 1);
            } else {
                got = zb_load_signing_identity(zb, key.c_str(), cert.c_str());
            }
            const bool nothing = zb_get_seg(zb, "zebkey_evp0", nullptr, nullptr, nullptr) == -1 &&
                                 zb_get_seg(zb, "cert-sha256", nullptr, nullptr, nullptr) == -1;
            zb_close(zb);
            return got == -1 && nothing ? 0 : 1;
        },
        kWatchdog);
    EXPECT_EQ(r.status, 0) << "128 + " << SIGALRM << ": waited for a writer";
    const std::string refused = c.key != identity_case::good ? key : cert;
    EXPECT_EQ(r.err, std::string(c.sealing ? "zb_wrap_key_for_certificates: "
                                           : "zb_load_signing_identity: ") +
                         refused + c.said);
}

const char kWaited[] = ": nothing more arrived within 3 seconds\n";
const char kNotFile[] = " is neither a regular file nor a pipe\n";

INSTANTIATE_TEST_SUITE_P(
    KeyFiles, IdentityFiles,
    ::testing::Values(identity_case{"signing_key_fifo", identity_case::fifo, identity_case::good,
                                    false, kWaited},
                      identity_case{"signing_certificate_fifo", identity_case::good,
                                    identity_case::fifo, false, kWaited},
                      identity_case{"signing_key_directory", identity_case::directory,
                                    identity_case::good, false, kNotFile},
                      identity_case{"sealing_certificate_fifo", identity_case::good,
                                    identity_case::fifo, true, kWaited},
                      identity_case{"sealing_certificate_directory", identity_case::good,
                                    identity_case::directory, true, kNotFile}),
    [](const ::testing::TestParamInfo<identity_case> &i) { return std::string(i.param.label); });

/* Readable by all: a signing key is warned about, its certificate is not. */
TEST_F(KeyFiles, ASigningKeyOthersCanReadIsWarnedAbout)
{
    zt::write_file(dir_.file("public.key"), zt::read_file(id_.key));
    ASSERT_EQ(chmod(dir_.file("public.key").c_str(), 0644), 0);
    ASSERT_EQ(chmod(id_.certificate.c_str(), 0644), 0);
    messages m;
    zt::handle_ptr zb(open_reporting(dir_.file("signed.zeb"), O_RDWR | O_CREAT, m));
    ASSERT_TRUE(zb);
    EXPECT_EQ(zb_load_signing_identity(zb.get(), dir_.file("public.key").c_str(),
                                       id_.certificate.c_str()),
              0);
    EXPECT_EQ(m.text, "zb_load_signing_identity: warning: " + dir_.file("public.key") +
                          " can be accessed by others (mode 0644); it should be readable by its "
                          "owner only\n");
}

} // namespace
