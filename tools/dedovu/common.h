/*
 * common.h -- what the commands of dedovu share: the program's name and
 * version, its messages on standard error, the reporter that receives the
 * library's messages, the progress display, the parsing of sizes, the
 * options every command takes, and the opening of images with the library
 * kept silent.
 */
#ifndef DEDOVU_COMMON_H
#define DEDOVU_COMMON_H

#include "hex.h"
#include "shown_text.h"

#include <zeblib.h>

#include <getopt.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace dedovu {

inline constexpr const char *kProgram = "dedovu";

/* Exit statuses of every command. */
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

/* "dedovu version X\n". */
std::string version_text();

/* A command line that cannot be used: "dedovu COMMAND: " and the message,
 * then the usage text, on standard error.  Returns kExitUsage. */
int usage_error(const char *command, const std::string &usage, const std::string &message);

/* The message for the option getopt_long just refused (opterr 0, optstring
 * starting with ':'): result is ':' or '?'. */
std::string option_problem(int result, char **argv);

/* Writes "dedovu: " and the message and a line feed to standard error,
 * first clearing a progress line that is shown. */
void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The same text, for messages that are not errors (not shown under -q). */
void notice(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Shows notices or not (-q). */
void set_quiet(bool quiet);
bool quiet();

/* The reporter every handle of the tool gets: the library's message goes
 * to standard error on a line of its own (a line feed is added when it has
 * none), after the progress line is cleared.  The message is escaped (it
 * may hold segment names, which are the image's bytes) and the image
 * names given to remember_name appear in it redacted.  Counts the
 * messages. */
int tool_reporter(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Messages the reporter received so far. */
uint64_t reported_messages();
/* An image name the command was given: where a message of the library
 * quotes it, the message shows it redacted. */
void remember_name(const std::string &name);

/* Text from an image, and an image name, as every message shows them
 * (shown_text.h). */
using zbtool::escaped;
using zbtool::shown_name;

/* Opens an image with zb_open_with_options and the record (its secrets and
 * settings; the driver it names, else the one probing finds).  Whatever
 * the library prints while the image is opened (before the handle's
 * reporter can be set) reaches standard error through tool_reporter
 * instead; the handle gets tool_reporter.  errno is that of the failed
 * open. */
zb_handle *open_image(const std::string &name, int flags, int mode, const zb_open_options &options);

/* A size with an optional K, M or G suffix (powers of 1024); nothing for a
 * malformed one or one above the limit. */
std::optional<uint64_t> parse_size(const std::string &text, uint64_t limit = UINT64_MAX);

/* "1,234,567". */
std::string thousands(int64_t value);

/* A size in binary units: "512 B", "1.5 KiB", "256.0 MiB", "1.8 GiB". */
std::string binary_size(uint64_t bytes);

/* Lower-case base16 of bytes. */
using zbtool::hex;

/* ---- Interrupts ---- */

/* Set by the tool's handler of SIGINT, SIGTERM and SIGHUP: the signal, or 0. */
int interrupting_signal();
/* Whoever is about to tell that the run was interrupted (the command, or
 * the last words of the watcher that ends it) asks first: true the first
 * time only, so that the end is told once. */
bool claim_ending();
/* Said by the command once it has told the end (its messages written). */
void ending_is_told();
/* For the watcher's last words when the command claimed the telling: waits
 * (at most a second) until the command has told it, so that the process
 * does not end in the middle. */
void wait_until_ending_told();
/* Installs the handler (without SA_RESTART, so that a blocked read returns)
 * and, on scope exit, restores what was there and forgets a signal seen.
 * In the program (end_promptly_on_interrupt), a watcher thread also lives
 * as long as the guard: when a signal has been handled and the command has
 * not ended 0.3 seconds later (a call of the library can take longer:
 * closing an image waits for the pages being compressed), it runs the
 * command's last words (set_last_words) and ends the process with status
 * 1 at once. */
class interrupt_guard {
  public:
    interrupt_guard();
    ~interrupt_guard();
    interrupt_guard(const interrupt_guard &) = delete;
    interrupt_guard &operator=(const interrupt_guard &) = delete;
};
/* Called by the program's main: commands end within a second of a signal
 * (see interrupt_guard).  Tests that drive a command in their own process
 * leave it off, and the command ends as it returns. */
void end_promptly_on_interrupt();
/* What the watcher does before it ends the process: remove what the
 * command made and say why, with write() only (another thread may be in
 * the middle of anything).  An empty function removes it. */
void set_last_words(std::function<void(int signal)> words);
/* Writes the text to a descriptor without stdio (for last words). */
void write_all(int fd, const std::string &text);

/* ---- Progress ---- */

enum class progress_mode {
    none, /* nothing */
    line, /* one line refreshed in place (standard error is a terminal) */
    json, /* one JSON object per line */
};

/* The mode for a --progress value ("" when not given): json, none, or the
 * line when standard error is a terminal; nothing for an unknown value. */
std::optional<progress_mode> progress_mode_for(const std::string &value, bool quiet);

/* The rate of the latest stretch of a run: the slope of the bytes done
 * over a window of seconds that moves along with it (a least-squares fit
 * of the samples in it), so that a slow start (the first page of a slow
 * codec) or a change of pace stops counting once it is window seconds
 * old, and pages stored in bursts give their average pace. */
class moving_rate {
  public:
    explicit moving_rate(double window = 30) : window_(window) {}
    void reset(double t, uint64_t done);
    void add(double t, uint64_t done);
    /* Bytes per second over the window; 0 while less than a second of it
     * has passed. */
    double rate() const;

  private:
    double window_;
    std::deque<std::pair<double, uint64_t>> samples_;
};

/* The progress line: "  3.1%  8.0 of 256.0 MiB (64.0 MiB read)  4.1 MiB/s
 * 0:01:00 left  0:00:02 elapsed" (read shown when ahead of done; left below
 * 0 when not known). */
std::string progress_line_text(uint64_t done, uint64_t total, uint64_t read, double rate,
                               double left, double elapsed);

/* The progress of one run: bytes done of a total.  One per process, since
 * the library's page-write callback takes no context.  From start to
 * finish a thread of its own shows the state again whenever a second has
 * passed without a change, so that a line is there from the first second
 * and the time elapsed moves while a page is coded. */
class progress {
  public:
    static progress &current();
    void start(progress_mode mode, uint64_t total);
    /* Bytes done so far (never goes back); shows the state at most four
     * times a second. */
    void advance_to(uint64_t done);
    /* Bytes read so far, when they run ahead of the bytes done (pages
     * handed to the library's workers but not yet stored). */
    void note_read(uint64_t read);
    /* Shows the final state (100 % when everything was done) and ends the
     * line. */
    void finish();
    /* Removes a progress line from the terminal before other output. */
    void clear();
    /* Ends the output at once, without a final state, and drops every line
     * written after it (messages of the library still at work included):
     * for the last words of a run ended from another thread, which must be
     * the last line. */
    void silence();
    /* Writes a line to standard error, the progress line cleared first. */
    void write_line(const std::string &line);
    uint64_t done() const { return done_; }

  private:
    void show_locked(double t);
    void clear_locked();
    void tick(std::stop_token stop);
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread ticker_;
    progress_mode mode_ = progress_mode::none;
    uint64_t total_ = 0, done_ = 0, read_ = 0;
    double started_ = 0, shown_at_ = -1;
    bool line_shown_ = false;
    bool silenced_ = false;
    moving_rate rate_;
};

/* Seconds of a monotonic clock. */
double now_seconds();

/* ---- The options every command takes ---- */

/* Beside --help and --version, which every command takes: */
inline constexpr unsigned kQuietOption = 1;    /* -q, --quiet */
inline constexpr unsigned kProgressOption = 2; /* --progress=json|none */

/* What the shared options gave. */
struct common_options {
    bool quiet = false;
    std::string progress_value; /* "" when not given */
    progress_mode progress = progress_mode::none;
};

/* Reads the options of a command line (argv[0] the command's name) with
 * getopt_long, from argv[1] on: the command's own long options (codes from
 * 256 up, below 1000) and the shared ones it takes (`which`).  take(code,
 * argument) handles each of the command's own and returns "" or the
 * problem.  Returns nothing when the command goes on with its operands,
 * from optind; else the exit status, after --help or --version was
 * printed or a usage error was reported. */
std::optional<int> read_options(const char *command, const std::string &usage, int argc,
                                char **argv, const std::vector<option> &own, unsigned which,
                                common_options &common,
                                const std::function<std::string(int, const std::string &)> &take);

/* Sets common.progress from --progress: "" or the problem. */
std::string resolve_progress(common_options &common);

/* ---- Text from an image ---- */

/* Bytes of an image (a segment's name or value) made safe to show on a
 * terminal or in a report: zbtool::escaped (shown_text.h), the one
 * escaping every program uses; with in_quotes a double quote becomes \"
 * too, for text shown between double quotes.  Every command shows such
 * bytes only through this function. */
std::string terminal_text(std::string_view bytes, bool in_quotes = false);

} // namespace dedovu

#endif
