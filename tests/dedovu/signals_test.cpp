/*
 * signals_test.cpp -- SIGINT and SIGTERM end every command promptly,
 * wherever they arrive, and leave nothing behind: the program is started
 * as a child on work that would take long (a large sparse file, pages
 * compressed with LZMA, a FIFO nobody writes), the signal is sent once the
 * work is under way, and the child must have ended well within a generous
 * bound (so that a loaded machine does not fail the test), with its
 * message, its status and only the source left in the directory.
 */
#include "dedovu_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

using dt::bytes;
using clock_type = std::chrono::steady_clock;

/* Far longer than a command takes to end after a signal; far shorter than
 * the work it was given. */
constexpr double kBound = 5.0;

class child {
  public:
    child(const std::vector<std::string> &words, const std::string &cwd,
          const std::vector<std::string> &env = {})
        : out_(cwd + "/../child.out"), err_(cwd + "/../child.err")
    {
        /* There before the child runs, so that they can be read at once. */
        zt::write_file(out_, std::string());
        zt::write_file(err_, std::string());
        pid_ = fork();
        if (pid_ == 0) {
            const int in = open("/dev/null", O_RDONLY);
            const int o = open(out_.c_str(), O_WRONLY);
            const int e = open(err_.c_str(), O_WRONLY);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            if (chdir(cwd.c_str()) != 0)
                _exit(126);
            for (const auto &v : env)
                putenv(strdup(v.c_str()));
            std::vector<std::string> argv = {DEDOVU_PATH};
            argv.insert(argv.end(), words.begin(), words.end());
            std::vector<char *> args;
            for (auto &a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~child()
    {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(out_.c_str());
        unlink(err_.c_str());
    }
    child(const child &) = delete;
    child &operator=(const child &) = delete;

    /* Sends the signal; the seconds until the child ended (its status
     * kept), or -1 when it had not ended within the bound. */
    double stop_with(int sig)
    {
        const auto sent = clock_type::now();
        kill(pid_, sig);
        for (;;) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return std::chrono::duration<double>(clock_type::now() - sent).count();
            }
            if (std::chrono::duration<double>(clock_type::now() - sent).count() > kBound)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    /* Whether the child is still running. */
    bool running()
    {
        int st = 0;
        return status_ < 0 && waitpid(pid_, &st, WNOHANG) == 0;
    }
    int status() const { return status_; }
    pid_t pid() const { return pid_; }
    std::string out() const { return text(out_); }
    std::string err() const { return text(err_); }

  private:
    static std::string text(const std::string &path)
    {
        const bytes b = zt::read_file(path);
        return std::string(b.begin(), b.end());
    }
    std::string out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

/* Waits (at most 30 s) until the condition holds while the child runs. */
bool until(child &c, const std::function<bool()> &ready)
{
    const auto from = clock_type::now();
    while (std::chrono::duration<double>(clock_type::now() - from).count() < 30) {
        if (ready())
            return true;
        if (!c.running())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

/* Whether the process has the file open: one of its descriptors is it. */
bool holds_open(pid_t pid, const std::string &path)
{
    struct stat want {};
    if (stat(path.c_str(), &want) != 0)
        return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (!d)
        return false;
    bool found = false;
    for (dirent *e; !found && (e = readdir(d)) != nullptr;) {
        struct stat st {};
        found = e->d_name[0] != '.' && stat((fds + "/" + e->d_name).c_str(), &st) == 0 &&
                st.st_dev == want.st_dev && st.st_ino == want.st_ino;
    }
    closedir(d);
    return found;
}

bool staging_exists(const std::string &dir)
{
    for (const std::string &e : dt::entries(dir))
        if (e.rfind(".dedovu-", 0) == 0)
            return true;
    return false;
}

/* Each command has a directory of its own inside the test's, so that the
 * child's output files stay out of it. */
struct work_dir {
    zt::TempDir top;
    std::string path = top.file("work");
    work_dir() { mkdir(path.c_str(), 0700); }
};

TEST(DedovuSignals, ConvertEndsAndLeavesNothing)
{
    struct run {
        const char *dest;
        std::vector<std::string> options;
        int sig;
    } runs[] = {
        {"d.zeb", {}, SIGTERM},
        {"d.zeb", {"--page-size=1M"}, SIGINT},
        {"d.zbd", {"--max-file-size=1G"}, SIGTERM},
        {"d.raw", {}, SIGTERM},
        {"d.000", {"--max-file-size=1G"}, SIGINT},
    };
    for (const run &r : runs) {
        SCOPED_TRACE(std::string(r.dest) + " " + strsignal(r.sig));
        work_dir w;
        /* 64 GiB of holes: minutes of reading and hashing. */
        zt::make_sparse(w.path + "/big.raw", 64ull << 30);
        std::vector<std::string> words = {"convert"};
        words.insert(words.end(), r.options.begin(), r.options.end());
        words.insert(words.end(), {"big.raw", r.dest});
        child c(words, w.path);
        ASSERT_TRUE(until(c, [&] { return staging_exists(w.path); })) << c.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double took = c.stop_with(r.sig);
        ASSERT_GE(took, 0) << "still running " << kBound << " s after the signal";
        EXPECT_EQ(c.status(), 1);
        EXPECT_EQ(c.out(), "dedovu: FAILURE\n");
        EXPECT_EQ(c.err(), "dedovu: " + std::string(r.dest) + ": interrupted by " +
                               strsignal(r.sig) + "; nothing was written\n");
        EXPECT_EQ(dt::entries(w.path), std::vector<std::string>{"big.raw"});
    }
}

/* Pages compressed with LZMA take seconds each, and closing the image
 * would wait for them: the program removes what it wrote and ends without
 * waiting. */
TEST(DedovuSignals, ConvertDoesNotWaitForPagesBeingCompressed)
{
    work_dir w;
    dt::make_raw(w.path + "/s.raw", zt::pattern(48u << 20, 11));
    child c({"convert", "--compress=lzma", "s.raw", "d.zeb"}, w.path);
    ASSERT_TRUE(until(c, [&] { return staging_exists(w.path); })) << c.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double took = c.stop_with(SIGTERM);
    ASSERT_GE(took, 0) << "still running " << kBound << " s after the signal";
    EXPECT_EQ(c.status(), 1);
    EXPECT_EQ(c.out(), "dedovu: FAILURE\n");
    EXPECT_EQ(c.err(), "dedovu: d.zeb: interrupted by Terminated; nothing was written\n");
    EXPECT_EQ(dt::entries(w.path), std::vector<std::string>{"s.raw"});
}

TEST(DedovuSignals, VerifyEnds)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        work_dir w;
        zt::make_sparse(w.path + "/big.raw", 64ull << 30);
        child c({"verify", "big.raw"}, w.path);
        /* The first lines are written before the reading starts. */
        ASSERT_TRUE(until(c, [&] { return c.out().find("bytes:") != std::string::npos; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double took = c.stop_with(sig);
        ASSERT_GE(took, 0) << "still running " << kBound << " s after the signal";
        EXPECT_EQ(c.status(), 1);
        EXPECT_EQ(c.err(), std::string("dedovu: big.raw: interrupted by ") + strsignal(sig) + "\n");
        EXPECT_EQ(dt::lines_of(c.out()).back(), "dedovu: FAILURE");
        EXPECT_EQ(dt::entries(w.path), std::vector<std::string>{"big.raw"});
    }
}

/* Waiting for a passphrase from a FIFO that nobody writes: a signal ends
 * the wait (info keeps the system's handling: the signal ends it). */
TEST(DedovuSignals, WaitingForAPassphraseEnds)
{
    struct run {
        std::vector<std::string> words;
        std::vector<std::string> env;
        int status;
        std::string out, err;
    } runs[] = {
        {{"verify", "s.raw"},
         {"ZEBLIB_PASSPHRASE_FILE=fifo"},
         1,
         "dedovu: FAILURE\n",
         "dedovu: s.raw: interrupted by Terminated\n"},
        {{"convert", "--passphrase-file=fifo", "s.raw", "d.zeb"},
         {},
         1,
         "dedovu: FAILURE\n",
         "dedovu: d.zeb: interrupted by Terminated; nothing was written\n"},
        {{"info", "s.raw"}, {"ZEBLIB_PASSPHRASE_FILE=fifo"}, 128 + SIGTERM, "", ""},
    };
    for (const run &r : runs) {
        SCOPED_TRACE(r.words[0]);
        work_dir w;
        dt::make_raw(w.path + "/s.raw", dt::image_data(65536));
        ASSERT_EQ(mkfifo((w.path + "/fifo").c_str(), 0600), 0);
        child c(r.words, w.path, r.env);
        /* The signal goes once the program waits on the FIFO, not after a
         * pause that a loaded machine may not have started it within. */
        ASSERT_TRUE(until(c, [&] { return holds_open(c.pid(), w.path + "/fifo"); })) << c.err();
        ASSERT_TRUE(c.running()) << c.err();
        const double took = c.stop_with(SIGTERM);
        ASSERT_GE(took, 0) << "still running " << kBound << " s after the signal";
        EXPECT_EQ(c.status(), r.status);
        EXPECT_EQ(c.out(), r.out);
        EXPECT_EQ(c.err(), r.err);
        EXPECT_EQ(dt::entries(w.path), (std::vector<std::string>{"fifo", "s.raw"}));
    }
}

} // namespace
