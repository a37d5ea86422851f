/*
 * key_files.cpp -- reading the files and descriptors that passphrases,
 * private keys and certificates come from, without ever waiting on them
 * without end and without leaving copies behind.
 *
 * A file is opened without blocking (a FIFO without a writer opens at
 * once), then must be a regular file, which is read to its end, or a pipe
 * or FIFO, which is read to its end as long as data keeps arriving within a
 * few seconds.  Everything else (directories, devices, sockets) is refused.
 * A descriptor handed over by the caller is read to its end, waiting as
 * long as the caller's writer takes, but a signal ends the wait.  Content
 * goes into one buffer of a fixed size, allocated once (no growth that
 * would leave copies in freed memory), locked where the system allows and
 * wiped by its whole length when released.  Secret files that others may
 * open get a warning.
 */
#include "c_edge.h"
#include "crypto_internal.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

/* Messages go to the caller's reporter, else through the handle's, else
 * to standard error. */
void say(const zb_teller &to, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(const zb_teller &to, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (to.reporter) {
        va_list again;
        va_copy(again, ap);
        char small[512];
        const int n = vsnprintf(small, sizeof small, fmt, ap);
        std::string large;
        if (n >= 0 && static_cast<size_t>(n) >= sizeof small) {
            large.assign(static_cast<size_t>(n) + 1, '\0');
            vsnprintf(large.data(), large.size(), fmt, again);
        }
        va_end(again);
        to.reporter(to.context, large.empty() ? small : large.c_str());
    } else if (to.zb) {
        zb_vreport(to.zb, fmt, ap);
    } else {
        vfprintf(stderr, fmt, ap);
    }
    va_end(ap);
}

/* "64 KiB", "1 MiB": how a limit is shown in messages. */
std::string shown_limit(size_t limit)
{
    if (limit % (1u << 20) == 0)
        return std::to_string(limit >> 20) + " MiB";
    if (limit % 1024 == 0)
        return std::to_string(limit >> 10) + " KiB";
    return std::to_string(limit) + " bytes";
}

using zb_clock = std::chrono::steady_clock;

/* Reads fd to its end into buf, which holds limit + 1 bytes; *size
 * receives the count.  wait_ms bounds the whole wait for data (-1: no
 * bound, but a signal ends it).  0; or -1 with the system error set and
 * *why naming the failure (null: strerror). */
int read_to_end(int fd, size_t limit, int wait_ms, unsigned char *buf, size_t *size,
                const char **why)
{
    *why = nullptr;
    *size = 0;
    const auto deadline = zb_clock::now() + std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms);
    for (;;) {
        /* Waiting first: a FIFO whose writer has not come yet reads as its
         * end, but does not poll as readable. */
        struct pollfd p = {fd, POLLIN, 0};
        int timeout = -1;
        if (wait_ms >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - zb_clock::now())
                    .count();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        const int ready = poll(&p, 1, timeout);
        if (ready < 0) {
            if (errno == EINTR && wait_ms >= 0)
                continue; /* the wait is bounded anyway */
            if (errno == EINTR)
                *why = "interrupted by a signal while waiting for data";
            return -1;
        }
        if (ready == 0) {
            *why = "no data arrived within the time allowed";
            errno = ETIMEDOUT;
            return -1;
        }
        const ssize_t n = read(fd, buf + *size, limit + 1 - *size);
        if (n > 0) {
            *size += static_cast<size_t>(n);
            if (*size > limit) {
                *why = "too long";
                errno = EFBIG;
                return -1;
            }
            continue;
        }
        if (n == 0)
            return 0;
        if (errno == EAGAIN || errno == EWOULDBLOCK || (errno == EINTR && wait_ms >= 0))
            continue;
        if (errno == EINTR)
            *why = "interrupted by a signal while waiting for data";
        return -1;
    }
}

/* How a failure of read_to_end is told: its own words, or the system's. */
void say_read_failure(const zb_teller &zb, const char *label, const char *what, const char *why,
                      size_t limit)
{
    const int saved = errno;
    if (why && errno == EFBIG)
        say(zb, "%s: %s holds more than %s\n", label, what, shown_limit(limit).c_str());
    else if (why && errno == ETIMEDOUT)
        say(zb, "%s: %s: nothing more arrived within %d seconds\n", label, what,
            ZB_PIPE_WAIT_MS / 1000);
    else
        say(zb, "%s: %s: %s\n", label, what, why ? why : strerror(saved));
    errno = saved;
}

} // namespace

zb_material::~zb_material() { release(); }

void zb_material::release()
{
    if (!bytes)
        return;
    OPENSSL_cleanse(bytes, capacity);
    munlock(bytes, capacity);
    free(bytes);
    bytes = nullptr;
    size = capacity = 0;
}

bool zb_material::reserve(size_t n)
{
    release();
    bytes = static_cast<unsigned char *>(malloc(n));
    if (!bytes)
        return false;
    capacity = n;
    /* Kept out of swap where the system allows it; a refusal leaves it in
     * ordinary memory, wiped all the same. */
    (void)mlock(bytes, capacity);
    return true;
}

void zb_warn_if_exposed(const zb_teller &to, const char *label, const char *path, unsigned mode)
{
    /* As ssh judges a private key: any access for group or others. */
    if ((mode & 077) != 0)
        say(to,
            "%s: warning: %s can be accessed by others (mode %04o); it should be readable by "
            "its owner only\n",
            label, path, mode);
}

int zb_read_key_file_into(const zb_teller &to, const char *label, const char *path, bool secret,
                          size_t limit, unsigned char *buf, size_t *size, unsigned *mode)
{
    *size = 0;
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    struct stat st;
    int r = -1;
    if (fstat(fd, &st) != 0) {
        say(to, "%s: %s: %s\n", label, path, strerror(errno));
    } else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        say(to, "%s: %s is neither a regular file nor a pipe\n", label, path);
        errno = EINVAL;
    } else {
        if (mode)
            *mode = static_cast<unsigned>(st.st_mode & 07777);
        if (secret)
            zb_warn_if_exposed(to, label, path, static_cast<unsigned>(st.st_mode & 07777));
        const char *why = nullptr;
        r = read_to_end(fd, limit, S_ISFIFO(st.st_mode) ? ZB_PIPE_WAIT_MS : 0, buf, size, &why);
        if (r != 0) {
            say_read_failure(to, label, path, why, limit);
            OPENSSL_cleanse(buf, limit + 1);
            *size = 0;
        }
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return r;
}

int zb_read_key_file(const zb_teller &to, const char *label, const char *path, bool secret,
                     size_t limit, zb_material &out, unsigned *mode)
{
    if (!out.reserve(limit + 1)) {
        errno = ENOMEM;
        return -1;
    }
    const int r = zb_read_key_file_into(to, label, path, secret, limit, out.bytes, &out.size, mode);
    if (r != 0)
        out.release();
    return r;
}

int zb_read_key_descriptor_into(const zb_teller &to, const char *label, const char *number,
                                size_t limit, unsigned char *buf, size_t *size)
{
    *size = 0;
    /* Decimal digits only: no sign, no blanks, nothing after them. */
    long fd = -1;
    if (number && number[0] && strspn(number, "0123456789") == strlen(number) &&
        strlen(number) <= 10) {
        fd = strtol(number, nullptr, 10);
        if (fd > INT_MAX)
            fd = -1;
    }
    if (fd < 0) {
        say(to, "%s: \"%s\" is not a descriptor number\n", label, number ? number : "");
        errno = EINVAL;
        return -1;
    }
    const int flags = fcntl(static_cast<int>(fd), F_GETFL);
    if (flags == -1) {
        say(to, "%s: descriptor %ld is not open\n", label, fd);
        errno = EBADF;
        return -1;
    }
    if ((flags & O_ACCMODE) == O_WRONLY) {
        say(to, "%s: descriptor %ld is not open for reading\n", label, fd);
        errno = EBADF;
        return -1;
    }
    const char *why = nullptr;
    const std::string what = "descriptor " + std::to_string(fd);
    if (read_to_end(static_cast<int>(fd), limit, -1, buf, size, &why) != 0) {
        say_read_failure(to, label, what.c_str(), why, limit);
        OPENSSL_cleanse(buf, limit + 1);
        *size = 0;
        return -1;
    }
    return 0;
}

int zb_read_key_descriptor(const zb_teller &to, const char *label, const char *number, size_t limit,
                           zb_material &out)
{
    if (!out.reserve(limit + 1)) {
        errno = ENOMEM;
        return -1;
    }
    const int r = zb_read_key_descriptor_into(to, label, number, limit, out.bytes, &out.size);
    if (r != 0)
        out.release();
    return r;
}

bio_ptr zb_pem_source::open(zb_handle *zb, const char *label, const char *path)
{
    zb_ = zb;
    label_ = label;
    path_ = path;
    /* A file that cannot be opened is for the caller to tell, by its
     * result, as it always was. */
    if (zb_read_key_file(zb_teller{zb}, label, path, false, ZB_PEM_FILE_LIMIT, bytes_, &mode_) != 0)
        return bio_ptr();
    /* A read-only view of the bytes, which outlive it. */
    return bio_ptr(BIO_new_mem_buf(bytes_.bytes, static_cast<int>(bytes_.size)));
}

void zb_pem_source::private_key_found() const
{
    if (path_)
        zb_warn_if_exposed(zb_teller{zb_}, label_, path_, mode_);
}

int zb_read_passphrase_file(const char *label, const char *path, void *buf, size_t cap, size_t *len,
                            zb_context_reporter_fn reporter, void *context)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (!buf || !len || cap < ZB_PASSPHRASE_MAX + 1) {
            errno = EINVAL;
            return -1;
        }
        const zb_teller to{nullptr, reporter, context};
        return zb_read_key_file_into(to, label ? label : "passphrase file", path, true,
                                     ZB_PASSPHRASE_LIMIT, static_cast<unsigned char *>(buf), len,
                                     nullptr);
    });
}

int zb_read_passphrase_descriptor(const char *label, const char *number, void *buf, size_t cap,
                                  size_t *len, zb_context_reporter_fn reporter, void *context)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (!buf || !len || cap < ZB_PASSPHRASE_MAX + 1) {
            errno = EINVAL;
            return -1;
        }
        const zb_teller to{nullptr, reporter, context};
        return zb_read_key_descriptor_into(to, label ? label : "passphrase descriptor", number,
                                           ZB_PASSPHRASE_LIMIT, static_cast<unsigned char *>(buf),
                                           len);
    });
}
