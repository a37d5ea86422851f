/*
 * common.cpp -- messages, the library's reporter, progress, sizes and the
 * silent open shared by the commands of dedovu.
 */
#include "common.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace dedovu {

namespace {

bool quiet_ = false;
uint64_t reported_ = 0;
/* Image names as given, and as shown. */
std::vector<std::pair<std::string, std::string>> names_;

std::string vformat(const char *fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0)
        return "";
    std::string s(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(s.data(), s.size(), fmt, ap);
    s.resize(static_cast<size_t>(n));
    return s;
}

void put_line(const std::string &text)
{
    progress::current().clear();
    std::string line = text;
    if (line.empty() || line.back() != '\n')
        line += '\n';
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

/* Hands text the library printed to the reporter, one line at a time. */
void forward_lines(const std::string &text)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            tool_reporter("%s", text.substr(start, end - start).c_str());
        start = end + 1;
    }
}

} // namespace

std::string version_text() { return std::string(kProgram) + " version " DEDOVU_VERSION "\n"; }

int usage_error(const char *command, const std::string &usage, const std::string &message)
{
    progress::current().clear();
    fprintf(stderr, "%s %s: %s\n%s", kProgram, command, message.c_str(), usage.c_str());
    return kExitUsage;
}

std::string option_problem(int result, char **argv)
{
    const std::string word = optind > 0 ? argv[optind - 1] : "";
    if (result == ':') {
        if (optopt != 0 && word.rfind("--", 0) != 0)
            return std::string("option requires an argument -- '") + static_cast<char>(optopt) +
                   "'";
        return "option '" + word + "' requires an argument";
    }
    if (optopt != 0 && word.rfind("--", 0) != 0)
        return std::string("invalid option -- '") + static_cast<char>(optopt) + "'";
    if (optopt != 0)
        return "option '" + word.substr(0, word.find('=')) + "' takes no argument";
    return "unrecognized option '" + word + "'";
}

void error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    put_line(std::string(kProgram) + ": " + msg);
}

void notice(const char *fmt, ...)
{
    if (quiet_)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    put_line(std::string(kProgram) + ": " + msg);
}

void set_quiet(bool quiet) { quiet_ = quiet; }

bool quiet() { return quiet_; }

int tool_reporter(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    reported_++;
    const size_t length = msg.size();
    if (!msg.empty() && msg.back() == '\n')
        msg.pop_back();
    for (const auto &[given, shown] : names_)
        for (size_t at = msg.find(given); at != std::string::npos;
             at = msg.find(given, at + shown.size()))
            msg.replace(at, given.size(), shown);
    put_line(escaped(msg));
    return static_cast<int>(length);
}

uint64_t reported_messages() { return reported_; }

void remember_name(const std::string &name)
{
    const std::string shown = zbtool::redacted(name);
    if (!name.empty() && shown != name)
        names_.emplace_back(name, shown);
}

zb_handle *open_image(const std::string &name, int flags, int mode, const zb_open_options &options)
{
    /* The library's own reporter writes to standard error until the handle
     * is returned; what it writes meanwhile is caught in a memory file. */
    fflush(stderr);
    int saved = dup(2);
    int catcher = memfd_create("dedovu-open", MFD_CLOEXEC);
    if (saved >= 0 && catcher >= 0)
        dup2(catcher, 2);
    zb_handle *zb = zb_open_with_options(name.c_str(), flags, mode, &options);
    const int open_errno = errno;
    fflush(stderr);
    if (saved >= 0 && catcher >= 0) {
        dup2(saved, 2);
        std::string caught;
        char buf[4096];
        ssize_t n;
        lseek(catcher, 0, SEEK_SET);
        while ((n = read(catcher, buf, sizeof buf)) > 0)
            caught.append(buf, static_cast<size_t>(n));
        forward_lines(caught);
    }
    if (saved >= 0)
        close(saved);
    if (catcher >= 0)
        close(catcher);
    if (zb)
        zb_set_reporter(zb, tool_reporter);
    errno = open_errno;
    return zb;
}

std::optional<uint64_t> parse_size(const std::string &text, uint64_t limit)
{
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (errno != 0)
        return std::nullopt;
    unsigned shift = 0;
    std::string rest = end;
    if (rest == "K" || rest == "k")
        shift = 10;
    else if (rest == "M" || rest == "m")
        shift = 20;
    else if (rest == "G" || rest == "g")
        shift = 30;
    else if (!rest.empty())
        return std::nullopt;
    if (v > (UINT64_MAX >> shift))
        return std::nullopt;
    uint64_t size = static_cast<uint64_t>(v) << shift;
    if (size > limit)
        return std::nullopt;
    return size;
}

std::string thousands(int64_t value)
{
    char buf[32];
    return zb_thousands(buf, value);
}

namespace {

enum common_code { kHelpCode = 1000, kVersionCode, kProgressCode };

} // namespace

std::optional<int> read_options(const char *command, const std::string &usage, int argc,
                                char **argv, const std::vector<option> &own, unsigned which,
                                common_options &common,
                                const std::function<std::string(int, const std::string &)> &take)
{
    std::vector<option> longs = own;
    if (which & kProgressOption)
        longs.push_back({"progress", required_argument, nullptr, kProgressCode});
    if (which & kQuietOption)
        longs.push_back({"quiet", no_argument, nullptr, 'q'});
    longs.push_back({"help", no_argument, nullptr, kHelpCode});
    longs.push_back({"version", no_argument, nullptr, kVersionCode});
    longs.push_back({nullptr, 0, nullptr, 0});
    optind = 0;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, (which & kQuietOption) ? ":q" : ":", longs.data(),
                            nullptr)) != -1) {
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case 'q': common.quiet = true; break;
        case kProgressCode: common.progress_value = arg; break;
        case kHelpCode: fputs(usage.c_str(), stdout); return kExitOk;
        case kVersionCode: fputs(version_text().c_str(), stdout); return kExitOk;
        case ':':
        case '?': return usage_error(command, usage, option_problem(c, argv));
        default: {
            const std::string problem = take(c, arg);
            if (!problem.empty())
                return usage_error(command, usage, problem);
        }
        }
    }
    return std::nullopt;
}

std::string resolve_progress(common_options &common)
{
    auto mode = progress_mode_for(common.progress_value, common.quiet);
    if (!mode)
        return "--progress takes json or none, not '" + common.progress_value + "'";
    common.progress = *mode;
    return "";
}

double now_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::optional<progress_mode> progress_mode_for(const std::string &value, bool quiet)
{
    if (value == "json")
        return progress_mode::json;
    if (value == "none")
        return progress_mode::none;
    if (!value.empty() && value != "auto")
        return std::nullopt;
    if (quiet)
        return progress_mode::none;
    return isatty(2) ? progress_mode::line : progress_mode::none;
}

progress &progress::current()
{
    static progress p;
    return p;
}

void progress::start(progress_mode mode, uint64_t total)
{
    mode_ = mode;
    total_ = total;
    done_ = 0;
    started_ = now_seconds();
    shown_at_ = -1;
    line_shown_ = false;
    /* The first state at once, so that a program driving the tool learns
     * the total before any byte is copied. */
    if (mode_ == progress_mode::json)
        show(false);
}

void progress::advance_to(uint64_t done)
{
    if (done <= done_)
        return;
    done_ = std::min(done, total_);
    if (mode_ == progress_mode::none)
        return;
    const double t = now_seconds();
    if (shown_at_ >= 0 && t - shown_at_ < 0.25)
        return;
    show(false);
}

void progress::finish()
{
    if (mode_ == progress_mode::none)
        return;
    show(true);
    if (mode_ == progress_mode::line && line_shown_) {
        fputc('\n', stderr);
        line_shown_ = false;
    }
    mode_ = progress_mode::none;
}

void progress::clear()
{
    if (mode_ == progress_mode::line && line_shown_) {
        fputs("\r\033[K", stderr);
        line_shown_ = false;
    }
}

void progress::show(bool last)
{
    const double t = now_seconds();
    shown_at_ = t;
    const double elapsed = t - started_;
    const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
    const double left =
        rate > 0 ? static_cast<double>(total_ - done_) / rate : (done_ >= total_ ? 0 : -1);
    if (mode_ == progress_mode::json) {
        nlohmann::json j = {
            {"bytes_done", done_},
            {"bytes_total", total_},
            {"bytes_per_second", static_cast<uint64_t>(std::llround(rate))},
            {"seconds_left", left < 0 ? nlohmann::json()
                                      : nlohmann::json(static_cast<uint64_t>(std::llround(left)))}};
        fprintf(stderr, "%s\n", j.dump().c_str());
        fflush(stderr);
        return;
    }
    (void)last;
    const double percent =
        total_ > 0 ? 100.0 * static_cast<double>(done_) / static_cast<double>(total_) : 100.0;
    char left_text[32] = "--:--";
    if (left >= 0) {
        const auto s = static_cast<long long>(left + 0.5);
        snprintf(left_text, sizeof left_text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    }
    fprintf(stderr, "\r%5.1f%%  %.1f of %.1f MB  %.1f MB/s  %s left\033[K", percent,
            static_cast<double>(done_) / 1e6, static_cast<double>(total_) / 1e6, rate / 1e6,
            left_text);
    fflush(stderr);
    line_shown_ = true;
}

namespace {

std::atomic<int> signal_seen{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler stores it");
const int kHandled[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction before[3];

void on_signal(int sig) { signal_seen.store(sig); }

bool prompt_end = false;
/* How long a command has to end on its own after a signal. */
constexpr auto kGrace = std::chrono::milliseconds(300);

std::mutex watch_mutex;
std::condition_variable watch_changed;
bool watch_stop = false;
std::function<void(int)> last_words;
std::thread watcher;
/* Whether the command or the watcher tells the end of an interrupted run. */
std::atomic<bool> ending_claimed{false};
std::atomic<bool> ending_told{false};

void watch()
{
    std::unique_lock<std::mutex> lock(watch_mutex);
    while (!watch_stop) {
        watch_changed.wait_for(lock, std::chrono::milliseconds(50));
        const int sig = signal_seen.load();
        if (watch_stop || sig == 0)
            continue;
        /* The command had its chance to end cleanly. */
        const auto until = std::chrono::steady_clock::now() + kGrace;
        while (!watch_stop && std::chrono::steady_clock::now() < until)
            watch_changed.wait_until(lock, until);
        if (watch_stop)
            break;
        if (last_words)
            last_words(sig);
        _exit(kExitFailed);
    }
}

} // namespace

int interrupting_signal() { return signal_seen.load(); }

bool claim_ending() { return !ending_claimed.exchange(true); }

void ending_is_told() { ending_told.store(true); }

void wait_until_ending_told()
{
    for (int i = 0; i < 200 && !ending_told.load(); i++)
        usleep(5000);
}

void end_promptly_on_interrupt() { prompt_end = true; }

void set_last_words(std::function<void(int)> words)
{
    std::lock_guard<std::mutex> lock(watch_mutex);
    last_words = std::move(words);
}

void write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

interrupt_guard::interrupt_guard()
{
    signal_seen.store(0);
    ending_claimed.store(false);
    ending_told.store(false);
    /* The watcher blocks the signals, so that they reach the command's
     * thread and interrupt what it waits for. */
    if (prompt_end) {
        watch_stop = false;
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        watcher = std::thread(watch);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (size_t i = 0; i < 3; i++)
        sigaction(kHandled[i], &sa, &before[i]);
}

interrupt_guard::~interrupt_guard()
{
    if (watcher.joinable()) {
        {
            std::lock_guard<std::mutex> lock(watch_mutex);
            watch_stop = true;
            last_words = nullptr;
        }
        watch_changed.notify_all();
        watcher.join();
    }
    for (size_t i = 0; i < 3; i++)
        sigaction(kHandled[i], &before[i], nullptr);
    signal_seen.store(0);
}

} // namespace dedovu
