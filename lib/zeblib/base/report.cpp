/*
 * report.cpp -- the trace stream, the statistics report, the per-handle
 * reporter and the printers that write a message with the system error text
 * to standard error (some of them end the process), and two formatting
 * helpers.
 */
#include "c_edge.h"
#include "handle.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

// Formats trace lines, statistics and error messages, and turns bytes and numbers into text. Trace
// output is off while zb_trace_file is null; otherwise a line goes to that stream, or to a string
// that the calling thread has set with zb_capture_trace. The fatal printers share a macro that
// saves errno before it prints the caller's message, then add an error text and exit. The
// formatting helpers write into buffers of the caller.
FILE *zb_trace_file = nullptr;

namespace {
// One pointer per thread, so a capture on one thread leaves the trace lines of the others going to
// the stream. The string belongs to the caller and must outlive the capture.
thread_local std::string *trace_capture = nullptr;
}

// Returns the previous target so that captures can nest: the caller passes it back to restore it,
// and null ends capturing.
std::string *zb_capture_trace(std::string *into)
{
    std::string *before = trace_capture;
    trace_capture = into;
    return before;
}

void zb_trace(const char *fmt, ...)
{
    if (!zb_trace_file)
        return;
    va_list ap;
    va_start(ap, fmt);
    if (trace_capture) {
        char small[256];
        va_list again;
        // The first vsnprintf uses up ap, so a second pass over the arguments needs a copy taken
        // before it.
        va_copy(again, ap);
        const int n = vsnprintf(small, sizeof small, fmt, ap);
        // vsnprintf returns the full length without the terminator, so 255 characters fit in small
        // and 256 do not.
        if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
            trace_capture->append(small, static_cast<size_t>(n));
        } else if (n > 0) {
            // The extra byte takes the terminator, which the append leaves out: 300 characters
            // need a buffer of 301 and add 300.
            std::string text(static_cast<size_t>(n) + 1, '\0');
            vsnprintf(text.data(), text.size(), fmt, again);
            trace_capture->append(text.data(), static_cast<size_t>(n));
        }
        va_end(again);
    } else {
        vfprintf(zb_trace_file, fmt, ap);
    }
    va_end(ap);
}

void zb_print_stats(zb_handle *zb, FILE *out)
{
    zb_guard_void([&] {
        fprintf(out, "ZBSTATS for %s\n", zb->filename ? zb->filename : "");
        fprintf(out, "Pages read: %" PRIu64 "\n", zb->pages_read);
        fprintf(out, "Pages written: %" PRIu64 "\n", zb->pages_written);
        fprintf(out, "Pages compressed: %" PRIu64 "\n", zb->pages_compressed);
        fprintf(out, "Pages decompressed: %" PRIu64 "\n", zb->pages_decompressed);
        fprintf(out, "Cache hits: %" PRIu64 "\n", zb->cache_hits);
        fprintf(out, "Cache misses: %" PRIu64 "\n", zb->cache_misses);
        fprintf(out, "Bytes copied: %" PRIu64 "\n", zb->bytes_copied);
    });
}

int zb_default_reporter(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(stderr, fmt, ap);
    va_end(ap);
    return n;
}

void zb_print_open_error(const char *text)
{
    zb_guard_void([&] { fprintf(stderr, "%s: %s\n", text, zb_last_open_error); });
}

/* The printers below write the caller's message, then the system error
 * text of the error number current on entry (printing may change it). */
#define ZB_PRINT_MESSAGE(fmt, saved)                                                               \
    int saved = errno;                                                                             \
    do {                                                                                           \
        va_list ap;                                                                                \
        va_start(ap, fmt);                                                                         \
        vfprintf(stderr, fmt, ap);                                                                 \
        va_end(ap);                                                                                \
    } while (0)

void zb_warn(const char *fmt, ...)
{
    // The macro declares saved in this function and uses its variable arguments, so it has to be
    // expanded in the variadic function itself. It comes first, before other calls can change
    // errno.
    ZB_PRINT_MESSAGE(fmt, saved);
    fprintf(stderr, ": %s", strerror(saved));
}

void zb_fatal(int status, const char *fmt, ...)
{
    ZB_PRINT_MESSAGE(fmt, saved);
    fprintf(stderr, ": %s\n", strerror(saved));
    // exit flushes the open stdio streams and runs the atexit handlers, but does not unwind the
    // callers' local objects.
    exit(status);
}

// Prints up to two reasons after the message: the recorded open error if there is one, then the
// system error text if errno was not 0 and the text differs.
void zb_fatal_open_error(int status, const char *fmt, ...)
{
    ZB_PRINT_MESSAGE(fmt, saved);
    if (zb_last_open_error[0])
        fprintf(stderr, ": %s", zb_last_open_error);
    /* A reason that is the system error text already is not said twice. */
    if (saved != 0 && strcmp(zb_last_open_error, strerror(saved)) != 0)
        fprintf(stderr, ": %s", strerror(saved));
    fputc('\n', stderr);
    exit(status);
}

// Puts no ": " before the system error text, so the caller's message must bring its own separator.
void zb_fatal_plain(int status, const char *fmt, ...)
{
    ZB_PRINT_MESSAGE(fmt, saved);
    fprintf(stderr, "%s\n", strerror(saved));
    exit(status);
}

// Flag 0x1000 selects capital digits and flag 0x2 puts a blank after every second byte, also after
// the last pair: de ad be ef gives "dead beef ". Bytes that do not fit are left out.
char *zb_hex_string(char *out, size_t size, const void *bytes, size_t count, int flags)
{
    return zb_guard<char *>(nullptr, [&]() -> char * {
        if (size == 0)
            return out;
        const char *digits = (flags & 0x1000) ? "0123456789ABCDEF" : "0123456789abcdef";
        const auto *b = static_cast<const unsigned char *>(bytes);
        size_t room = size, at = 0;
        // One round writes up to two digits and a blank, and the terminator must still fit, hence
        // more than 3. With size 7 and no blanks, room goes 7, 5, 3 and two bytes are shown.
        for (size_t i = 0; i < count && room > 3; i++) {
            out[at++] = digits[b[i] >> 4];
            out[at++] = digits[b[i] & 15];
            room -= 2;
            if ((flags & 0x2) && (i + 1) % 2 == 0) {
                out[at++] = ' ';
                room -= 1;
            }
        }
        out[at] = 0;
        return out;
    });
}

// out needs 27 bytes for the longest result, INT64_MIN: a sign, 19 digits, 6 commas and the
// terminator.
char *zb_thousands(char *out, int64_t value)
{
    return zb_guard<char *>(nullptr, [&]() -> char * {
        // Zero would leave the loop below without a group, and groups[n - 1] would then lie before
        // the array.
        if (value == 0) {
            strcpy(out, "0");
            return out;
        }
        /* The magnitude as unsigned, so that INT64_MIN works too. */
        uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        int groups[7];
        int n = 0;
        while (mag > 0) {
            // Groups are collected from the lowest up: 1234567 gives 567, 234, 1. They are printed
            // in reverse, the first without padding and the rest with three digits, as
            // "1,234,567".
            groups[n++] = static_cast<int>(mag % 1000);
            mag /= 1000;
        }
        char *p = out;
        if (value < 0)
            *p++ = '-';
        p += sprintf(p, "%d", groups[n - 1]);
        for (int i = n - 2; i >= 0; i--)
            p += sprintf(p, ",%03d", groups[i]);
        return out;
    });
}

int zb_has_shell_chars(const char *text)
{
    return zb_guard<int>(-1, [&]() -> int { return strpbrk(text, "&()*?`") ? 1 : 0; });
}

void zb_assert_failed(const char *what, const char *file, int line)
{
    fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, what);
    // abort keeps the noreturn promise of the declaration and runs no atexit handlers.
    abort();
}
