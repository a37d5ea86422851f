/*
 * common.cpp -- messages, the library's reporter, progress, sizes and the
 * silent open shared by the commands of dedovu.
 */
#include "common.h"

#include "shown_text.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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
    // The first vsnprintf uses up the argument list it is given, so the length is measured on a
    // copy and ap stays good for the second pass.
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // A formatting failure (negative) and an empty result both become an empty string.
    if (n <= 0)
        return "";
    // One byte more than the text, since vsnprintf also writes a terminating NUL; the resize below
    // takes it off again.
    std::string s(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(s.data(), s.size(), fmt, ap);
    s.resize(static_cast<size_t>(n));
    return s;
}

// Messages reach standard error through the progress object, so that its mutex keeps them apart
// from the progress line and its silence() can drop them.
void put_line(const std::string &text)
{
    std::string line = text;
    if (line.empty() || line.back() != '\n')
        line += '\n';
    progress::current().write_line(line);
}

/* Hands text the library printed to the reporter, one line at a time. */
void forward_lines(const std::string &text)
{
    // Empty lines are skipped and a last line without a line feed still counts: "a\n\nb" makes two
    // calls of tool_reporter, with "a" and "b".
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // Passed as an argument of "%s", so that a percent sign in the text is not read as a
        // conversion.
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
    // getopt_long has normally moved optind past the refused word, so the word is the one before
    // it.
    const std::string word = optind > 0 ? argv[optind - 1] : "";
    if (result == ':') {
        // The "--" test tells a long option from a short one. A long option leaves its code in
        // optopt, and a code such as kProgressCode is no character to print.
        if (optopt != 0 && word.rfind("--", 0) != 0)
            return std::string("option requires an argument -- '") + static_cast<char>(optopt) +
                   "'";
        return "option '" + word + "' requires an argument";
    }
    if (optopt != 0 && word.rfind("--", 0) != 0)
        return std::string("invalid option -- '") + static_cast<char>(optopt) + "'";
    // For a long option given a value it does not take, optopt holds its code; for an unknown one
    // it is 0. So "--help=x" is cut at the equals sign and reported as '--help', while "--nosuch"
    // reaches the last return.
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
    // Taken before the line feed is dropped and names are replaced, so that the caller gets the
    // length of its own message, as printf would return it.
    const size_t length = msg.size();
    if (!msg.empty() && msg.back() == '\n')
        msg.pop_back();
    // Names are replaced before the text is escaped, because escaping could change the bytes of a
    // name and it would no longer match. The search goes on behind the inserted text, so a shown
    // form that contains the given name does not loop forever.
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
    // A name that redaction leaves alone needs no entry. An empty one must stay out: tool_reporter
    // would find it at every position of a message.
    const std::string shown = zbtool::redacted(name);
    if (!name.empty() && shown != name)
        names_.emplace_back(name, shown);
}

zb_handle *open_image(const std::string &name, int flags, int mode, const zb_open_options &options)
{
    /* The library's own reporter writes to standard error until the handle
     * is returned; what it writes meanwhile is caught in a memory file. */
    fflush(stderr);
    // Descriptor 2 belongs to the whole process, so whatever another thread writes to standard
    // error during the open is caught as well. The flush before this sends text already buffered
    // to the real destination.
    int saved = dup(2);
    int catcher = memfd_create("dedovu-open", MFD_CLOEXEC);
    // Without both descriptors nothing is redirected, and the library's messages go straight to
    // standard error.
    if (saved >= 0 && catcher >= 0)
        dup2(catcher, 2);
    zb_handle *zb = zb_open_with_options(name.c_str(), flags, mode, &options);
    // Kept at once, since the flush, the reads and the closes that follow may change errno; it is
    // put back just before the return.
    const int open_errno = errno;
    fflush(stderr);
    if (saved >= 0 && catcher >= 0) {
        // Standard error must be back before forward_lines runs, or the reporter would write into
        // the memory file that is being read.
        dup2(saved, 2);
        std::string caught;
        char buf[4096];
        ssize_t n;
        // The library's writes left the shared file offset at the end, so reading starts with a
        // rewind.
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
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so
    // the first character has to be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return std::nullopt;
    // strtoull reports overflow through errno but does not clear it on success.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (errno != 0)
        return std::nullopt;
    unsigned shift = 0;
    // What follows the digits must be exactly one suffix letter or nothing: "10K" is 10240, while
    // "10KB" and "1.5G" are refused.
    std::string rest = end;
    if (rest == "K" || rest == "k")
        shift = 10;
    else if (rest == "M" || rest == "m")
        shift = 20;
    else if (rest == "G" || rest == "g")
        shift = 30;
    else if (!rest.empty())
        return std::nullopt;
    // Tested before the shift, which would silently lose high bits. With G the largest number is
    // 17179869183; 17179869184G would be 2^64 and is refused.
    if (v > (UINT64_MAX >> shift))
        return std::nullopt;
    uint64_t size = static_cast<uint64_t>(v) << shift;
    if (size > limit)
        return std::nullopt;
    return size;
}

std::string thousands(int64_t value)
{
    // Room enough for the longest value: 19 digits, six separators, a sign and the terminator make
    // 27 characters.
    char buf[32];
    return zb_thousands(buf, value);
}

std::string binary_size(uint64_t bytes)
{
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    char buf[48];
    if (bytes < 1024) {
        snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
        return buf;
    }
    // The value starts out in KiB, the first unit of the table. 268435456 becomes 262144, then 256
    // after one division, and prints as "256.0 MiB". The bound on u keeps the largest sizes in
    // EiB.
    double v = static_cast<double>(bytes) / 1024;
    size_t u = 0;
    while (v >= 1024 && u + 1 < sizeof units / sizeof units[0]) {
        v /= 1024;
        u++;
    }
    snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

std::string terminal_text(std::string_view bytes, bool in_quotes)
{
    const std::string shown = zbtool::escaped(bytes);
    if (!in_quotes)
        return shown;
    /* escaped() leaves a double quote as it is; between quotes it is
     * escaped too. */
    std::string out;
    out.reserve(shown.size());
    for (char c : shown) {
        if (c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

namespace {

// These codes lie above those a command may use for its own options, so the switch in read_options
// cannot confuse them.
enum common_code { kHelpCode = 1000, kVersionCode, kProgressCode };

} // namespace

std::optional<int> read_options(const char *command, const std::string &usage, int argc,
                                char **argv, const std::vector<option> &own, unsigned which,
                                common_options &common,
                                const std::function<std::string(int, const std::string &)> &take)
{
    // The command's own options are copied so that the shared ones and the terminating zero entry,
    // which getopt_long needs to find the end, can be added.
    std::vector<option> longs = own;
    if (which & kProgressOption)
        longs.push_back({"progress", required_argument, nullptr, kProgressCode});
    if (which & kQuietOption)
        longs.push_back({"quiet", no_argument, nullptr, 'q'});
    longs.push_back({"help", no_argument, nullptr, kHelpCode});
    longs.push_back({"version", no_argument, nullptr, kVersionCode});
    longs.push_back({nullptr, 0, nullptr, 0});
    // With glibc, 0 rather than 1 makes getopt_long start afresh, dropping any state left by an
    // earlier scan in the same process.
    optind = 0;
    opterr = 0;
    int c;
    // The leading colon makes a missing argument return ':' instead of '?', which option_problem
    // relies on to choose its message.
    while ((c = getopt_long(argc, argv, (which & kQuietOption) ? ":q" : ":", longs.data(),
                            nullptr)) != -1) {
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case 'q': common.quiet = true; break;
        case kProgressCode: common.progress_value = arg; break;
        // Options are handled in order: a bad one before --help is reported as a usage error, and
        // one after it is not looked at.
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
    // Needs the values read_options stored. On a problem common.progress keeps its former value.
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
    // An explicit json is honoured even under quiet; quiet decides only for "auto" or no value,
    // where it turns the display off.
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

void moving_rate::reset(double t, uint64_t done)
{
    samples_.clear();
    samples_.emplace_back(t, done);
}

void moving_rate::add(double t, uint64_t done)
{
    // Sample times strictly increase, so two calls at the same instant add one sample and the fit
    // in rate() has a spread of times to divide by.
    if (!samples_.empty() && t <= samples_.back().first)
        return;
    samples_.emplace_back(t, done);
    // At least two samples stay, however old, so that a rate can still be given after a long gap.
    while (samples_.size() > 2 && samples_.front().first < t - window_)
        samples_.pop_front();
}

double moving_rate::rate() const
{
    // Over a span shorter than a second the slope would swing wildly, so it counts as not known
    // yet.
    if (samples_.size() < 2 || samples_.back().first - samples_.front().first < 1)
        return 0;
    /* The slope of the line that fits the samples best (least squares):
     * pages stored in bursts, with the samples the display takes between
     * them, give the pace of the bursts rather than that of the last one. */
    const double n = static_cast<double>(samples_.size());
    double tm = 0, dm = 0;
    for (const auto &[t, d] : samples_) {
        tm += t;
        dm += static_cast<double>(d);
    }
    tm /= n;
    dm /= n;
    // For the samples (0 s, 0), (1 s, 100) and (2 s, 200) the means are 1 and 100, num is 200 and
    // den is 2, which gives 100 bytes per second.
    double num = 0, den = 0;
    for (const auto &[t, d] : samples_) {
        num += (t - tm) * (static_cast<double>(d) - dm);
        den += (t - tm) * (t - tm);
    }
    return den > 0 && num > 0 ? num / den : 0;
}

progress &progress::current()
{
    static progress p;
    return p;
}

void progress::start(progress_mode mode, uint64_t total)
{
    // A ticker of an earlier run is joined before the mutex is taken: it needs the mutex to come
    // out of its wait, so joining under the lock would deadlock.
    if (ticker_.joinable()) {
        ticker_.request_stop();
        ticker_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
    total_ = total;
    done_ = read_ = 0;
    started_ = now_seconds();
    shown_at_ = -1;
    line_shown_ = false;
    rate_.reset(started_, 0);
    if (mode_ == progress_mode::none)
        return;
    /* The first state at once: a person sees the run has begun, and a
     * program driving the tool learns the total before any byte is
     * copied. */
    show_locked(started_);
    // The new thread blocks on the mutex until start returns, so it sees the finished setup.
    ticker_ = std::jthread([this](std::stop_token stop) { tick(stop); });
}

void progress::tick(std::stop_token stop)
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop.stop_requested()) {
        // The predicate is always false and nothing notifies wake_, so this is a sleep of 250 ms
        // that releases the mutex and ends early on a stop request.
        wake_.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; });
        if (stop.stop_requested())
            break;
        const double t = now_seconds();
        if (mode_ == progress_mode::none)
            continue;
        /* The rate sees the time that passes without a change too. */
        rate_.add(t, done_);
        if (t - shown_at_ >= 1.0)
            show_locked(t);
    }
}

void progress::advance_to(uint64_t done)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (done <= done_)
        return;
    // Capped at the total, so that show_locked can subtract it from the total without wrapping
    // below zero.
    done_ = std::min(done, total_);
    if (mode_ == progress_mode::none)
        return;
    const double t = now_seconds();
    rate_.add(t, done_);
    // The new count is kept even when it is not shown; a later call, the ticker or finish() shows
    // it.
    if (shown_at_ >= 0 && t - shown_at_ < 0.25)
        return;
    show_locked(t);
}

void progress::note_read(uint64_t read)
{
    std::lock_guard<std::mutex> lock(mutex_);
    read_ = std::max(read_, std::min(read, total_));
}

void progress::finish()
{
    // Joined before locking, for the same reason as in start().
    if (ticker_.joinable()) {
        ticker_.request_stop();
        ticker_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // After silence(), or on a second call, the mode is none and nothing more is printed.
    if (mode_ == progress_mode::none)
        return;
    show_locked(now_seconds());
    if (mode_ == progress_mode::line && line_shown_) {
        fputc('\n', stderr);
        line_shown_ = false;
    }
    mode_ = progress_mode::none;
}

void progress::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    clear_locked();
}

void progress::silence()
{
    std::lock_guard<std::mutex> lock(mutex_);
    clear_locked();
    // The ticker may still be running; with the mode at none, it and advance_to() print nothing,
    // so there is no need to join it here.
    mode_ = progress_mode::none;
    silenced_ = true;
}

void progress::write_line(const std::string &line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (silenced_)
        return;
    clear_locked();
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

void progress::clear_locked()
{
    if (mode_ == progress_mode::line && line_shown_) {
        // Back to the first column, then erase to the end of the line.
        fputs("\r\033[K", stderr);
        fflush(stderr);
        line_shown_ = false;
        /* Whatever is printed next has a second before the line comes
         * back. */
        shown_at_ = now_seconds();
    }
}

namespace {

std::string clock_text(double seconds)
{
    // Rounded to the nearest second: 3725.4 becomes 3725 and prints as 1:02:05.
    const auto s = static_cast<long long>(seconds + 0.5);
    char buf[32];
    snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

/* n in the unit of `of`, so that both numbers of "n of total" read
 * alike. */
std::string in_unit_of(uint64_t n, uint64_t of)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    size_t u = 0;
    double scale = 1;
    // The unit follows `of` alone. For 512 KiB of 256 MiB the scale ends at 1048576 and the number
    // reads "0.5".
    while (u + 1 < sizeof units / sizeof units[0] && static_cast<double>(of) >= 1024 * scale) {
        scale *= 1024;
        u++;
    }
    char buf[48];
    if (u == 0)
        snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(n));
    else
        snprintf(buf, sizeof buf, "%.1f", static_cast<double>(n) / scale);
    return buf;
}

std::string unit_of(uint64_t of)
{
    // Takes the word after the space in binary_size, whose steps of 1024 match those of
    // in_unit_of, so number and unit belong together.
    const std::string s = binary_size(of);
    return s.substr(s.rfind(' ') + 1);
}

} // namespace

std::string progress_line_text(uint64_t done, uint64_t total, uint64_t read, double rate,
                               double left, double elapsed)
{
    // An empty run counts as complete, which also avoids a division by zero.
    const double percent =
        total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
    char head[32];
    snprintf(head, sizeof head, "%5.1f%%  ", percent);
    std::string line = head;
    line += in_unit_of(done, total) + " of " + in_unit_of(total, total) + " " + unit_of(total);
    if (read > done)
        line += " (" + in_unit_of(read, total) + " " + unit_of(total) + " read)";
    line += "  " + (rate > 0 ? binary_size(static_cast<uint64_t>(rate)) : "0 B") + "/s  " +
            (left < 0 ? std::string("--:--") : clock_text(left)) + " left  " + clock_text(elapsed) +
            " elapsed";
    return line;
}

// The caller holds the mutex.
void progress::show_locked(double t)
{
    shown_at_ = t;
    // Once everything is done the recent pace no longer matters: a rate of 0 makes shown_rate fall
    // back to the average of the run, so 100 MiB in 20 seconds end as 5.0 MiB/s.
    const double rate = done_ >= total_ ? 0 : rate_.rate();
    const double elapsed = t - started_;
    // Below 0 stands for not known: null in the JSON object, "--:--" in the line.
    double left = -1;
    if (done_ >= total_)
        left = 0;
    else if (rate > 0)
        left = static_cast<double>(total_ - done_) / rate;
    const double shown_rate =
        rate > 0 ? rate : (elapsed >= 1 ? static_cast<double>(done_) / elapsed : 0);
    if (mode_ == progress_mode::json) {
        nlohmann::json j = {
            {"bytes_done", done_},
            {"bytes_total", total_},
            {"bytes_per_second", static_cast<uint64_t>(std::llround(shown_rate))},
            {"seconds_left", left < 0 ? nlohmann::json()
                                      : nlohmann::json(static_cast<uint64_t>(std::llround(left)))}};
        fprintf(stderr, "%s\n", j.dump().c_str());
        fflush(stderr);
        return;
    }
    // The return overwrites the line in place, and the erase at the end removes what is left of a
    // longer one before it.
    const std::string line =
        "\r" + progress_line_text(done_, total_, read_, shown_rate, left, elapsed) + "\033[K";
    fputs(line.c_str(), stderr);
    fflush(stderr);
    line_shown_ = true;
}

namespace {

/* Written by the handler, read by every thread (the watcher of interrupts
 * too): a lock-free atomic, which a handler may store to. */
std::atomic<int> signal_seen{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler stores it");
const int kHandled[] = {SIGINT, SIGTERM, SIGHUP};
// The actions found by interrupt_guard, in the order of kHandled. There is room for one set, so
// two guards must not be alive at once.
struct sigaction before[3];

void on_signal(int sig)
{
    // The handler can run between a failed call and the test of its errno, so it leaves errno as
    // it found it.
    const int saved = errno;
    signal_seen.store(sig);
    errno = saved;
}

// Read when an interrupt_guard is constructed, so it has to be set before that.
bool prompt_end = false;
/* How long a command has to end on its own after a signal. */
constexpr auto kGrace = std::chrono::milliseconds(300);

// Guards watch_stop and last_words while the watcher runs.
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
        // Polls every 50 ms, because a signal handler may not notify a condition variable.
        watch_changed.wait_for(lock, std::chrono::milliseconds(50));
        const int sig = signal_seen.load();
        if (watch_stop || sig == 0)
            continue;
        /* The command had its chance to end cleanly. */
        const auto until = std::chrono::steady_clock::now() + kGrace;
        // A wait can end early without cause, so it is repeated until the grace period is over or
        // the guard asks the watcher to stop.
        while (!watch_stop && std::chrono::steady_clock::now() < until)
            watch_changed.wait_until(lock, until);
        if (watch_stop)
            break;
        // Runs with watch_mutex held: the words must not call set_last_words, which would
        // deadlock, and a guard being destroyed waits here until the process ends.
        if (last_words)
            last_words(sig);
        // Skips exit handlers and the flushing of stdio, which could wait for a lock that another
        // thread holds.
        _exit(kExitFailed);
    }
}

} // namespace

int interrupting_signal() { return signal_seen.load(); }

// The exchange returns the former value, so of two threads asking at the same time just one gets
// true.
bool claim_ending() { return !ending_claimed.exchange(true); }

void ending_is_told() { ending_told.store(true); }

void wait_until_ending_told()
{
    // 200 waits of 5 ms make up the second.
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
        // A write may take part of the text or be interrupted by a signal, so it goes on from
        // where it stopped; on another error the rest is given up.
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
        // An earlier guard left this true, and the new watcher would end at once.
        watch_stop = false;
        sigset_t all, old;
        sigfillset(&all);
        // A thread inherits the mask of its creator, so the signals are blocked before the watcher
        // starts and the old mask comes back right after.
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
            // Set under the mutex, so that the watcher cannot miss it between its test and its
            // wait. The last words go too, since they may refer to things of the command that is
            // ending.
            watch_stop = true;
            last_words = nullptr;
        }
        watch_changed.notify_all();
        watcher.join();
    }
    // The old actions return after the watcher is gone; a signal that arrives before that is still
    // caught, and then forgotten below.
    for (size_t i = 0; i < 3; i++)
        sigaction(kHandled[i], &before[i], nullptr);
    signal_seen.store(0);
}

} // namespace dedovu
