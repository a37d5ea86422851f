/*
 * secrets.cpp -- passphrases read once into locked memory, and the open
 * records that hand them (and a private key file) to the library.
 */
#include "secrets.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zbtool {

namespace {

/* A block of locked memory; n is its size. */
char *locked_block(size_t n)
{
    auto *p = static_cast<char *>(calloc(n, 1));
    if (p)
        (void)mlock(p, n); /* best effort: a limit on locked memory leaves it in ordinary memory */
    return p;
}

void release_block(char *p, size_t n)
{
    if (!p)
        return;
    OPENSSL_cleanse(p, n);
    munlock(p, n);
    free(p);
}

/* Messages of the library's passphrase readers, kept for the caller. */
void collect(void *context, const char *message)
{
    static_cast<std::string *>(context)->append(message);
}

/* A passphrase source of the environment read by the library's rules (the
 * file when file, else the descriptor) into a locked buffer, then into
 * out; what the library said is appended to said.  The library's result:
 * 0, 1 (a file that cannot be opened, errno set) or -1. */
int read_source(bool file, const char *label, const char *where, secret_bytes &out,
                std::string &said)
{
    constexpr size_t cap = ZB_PASSPHRASE_MAX + 1;
    char *buf = locked_block(cap);
    if (!buf) {
        said += std::string(label) + ": " + strerror(ENOMEM) + "\n";
        errno = ENOMEM;
        return -1;
    }
    size_t len = 0;
    int r = file ? zb_read_passphrase_file(label, where, buf, cap, &len, collect, &said)
                 : zb_read_passphrase_descriptor(label, where, buf, cap, &len, collect, &said);
    if (r == 0 && !out.append(buf, len)) {
        said += std::string(label) + ": " + strerror(ENOMEM) + "\n";
        r = -1;
    }
    const int saved = errno;
    release_block(buf, cap);
    errno = saved;
    return r;
}

/* The reason a source could not be read, from what the library said: its
 * last line (earlier ones, warnings, go to standard error), or for one
 * too long the tools' own words. */
std::string failure_of(const char *label, std::string said, bool file)
{
    const int saved = errno;
    if (!said.empty() && said.back() == '\n')
        said.pop_back();
    const size_t cut = said.rfind('\n');
    if (cut != std::string::npos) {
        fprintf(stderr, "%s\n", said.substr(0, cut).c_str());
        said.erase(0, cut + 1);
    }
    if (saved == EFBIG)
        return std::string(label) + (file ? ": the file is larger than " : ": more than ") +
               std::to_string(kLargestPassphrase / 1024) + (file ? " KiB" : " KiB to read");
    return said;
}

} // namespace

secret_bytes::secret_bytes(secret_bytes &&other) noexcept
    : bytes_(other.bytes_), size_(other.size_), capacity_(other.capacity_)
{
    other.bytes_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

secret_bytes &secret_bytes::operator=(secret_bytes &&other) noexcept
{
    if (this != &other) {
        wipe();
        bytes_ = other.bytes_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.bytes_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    return *this;
}

bool secret_bytes::append(const void *data, size_t n)
{
    if (n > SIZE_MAX / 2 - size_ - 1) {
        errno = ENOMEM;
        return false;
    }
    if (!bytes_ || size_ + n + 1 > capacity_) {
        /* A larger block; the old one is wiped before it is freed. */
        size_t want = capacity_ ? capacity_ : 64;
        while (want < size_ + n + 1)
            want *= 2;
        char *grown = locked_block(want);
        if (!grown) {
            errno = ENOMEM;
            return false;
        }
        if (size_)
            memcpy(grown, bytes_, size_);
        release_block(bytes_, capacity_);
        bytes_ = grown;
        capacity_ = want;
    }
    if (n)
        memcpy(bytes_ + size_, data, n);
    size_ += n;
    bytes_[size_] = 0;
    return true;
}

bool secret_bytes::holds_zero_byte() const { return bytes_ && memchr(bytes_, 0, size_) != nullptr; }

void secret_bytes::wipe()
{
    release_block(bytes_, capacity_);
    bytes_ = nullptr;
    size_ = capacity_ = 0;
}

read_status read_secret(int fd, size_t limit, secret_bytes &out)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return read_status::failed;
    /* A pipe, FIFO or socket is read only once poll says it has something
     * (or has ended), so that a writer that never writes cannot hold the
     * program; a terminal or file is read as it comes, a signal ending the
     * wait. */
    const bool waited = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    secret_bytes got;
    char chunk[4096];
    read_status status = read_status::ok;
    for (;;) {
        if (waited) {
            pollfd p{fd, POLLIN, 0};
            const int ready = poll(&p, 1, kPipeWaitSeconds * 1000);
            if (ready < 0) {
                status = read_status::failed;
                break;
            }
            if (ready == 0) {
                status = read_status::no_data;
                break;
            }
        }
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n < 0) {
            status = read_status::failed;
            break;
        }
        if (n == 0)
            break;
        if (got.size() + static_cast<size_t>(n) > limit) {
            status = read_status::too_large;
            break;
        }
        if (!got.append(chunk, static_cast<size_t>(n))) {
            status = read_status::failed;
            break;
        }
    }
    const int saved = errno;
    OPENSSL_cleanse(chunk, sizeof chunk);
    if (status == read_status::ok)
        out = std::move(got);
    errno = saved;
    return status;
}

read_status read_secret_file(const std::string &path, size_t limit, secret_bytes &out)
{
    /* Without O_NONBLOCK the open of a FIFO waits for a writer. */
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return read_status::failed;
    struct stat st {};
    read_status status;
    if (fstat(fd, &st) != 0) {
        status = read_status::failed;
    } else if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        status = read_status::failed;
    } else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        status = read_status::not_a_file;
    } else {
        /* A FIFO opened before its writer reads as ended at once: the
         * first wait is for data, which poll reports (or the writer's
         * close, after it opened). */
        status = read_secret(fd, limit, out);
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return status;
}

std::string read_problem(read_status status, const std::string &label)
{
    switch (status) {
    case read_status::ok: return "";
    case read_status::too_large:
        return label + ": the file is larger than " + std::to_string(kLargestPassphrase / 1024) +
               " KiB";
    case read_status::not_a_file: return label + ": not a regular file, pipe or FIFO";
    case read_status::no_data:
        return label + ": nothing to read for " + std::to_string(kPipeWaitSeconds) + " seconds";
    case read_status::failed: break;
    }
    if (errno == EINTR)
        return label + ": interrupted by a signal";
    return label + ": " + strerror(errno);
}

zb_open_options open_secrets::options() const
{
    zb_open_options o = ZB_OPEN_OPTIONS_INIT;
    o.flags = ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS;
    if (passphrase) {
        o.passphrase = passphrase->data();
        o.passphrase_length = passphrase->size();
    }
    if (!private_key_file.empty())
        o.private_key_file = private_key_file.c_str();
    return o;
}

int read_passphrase_file(const std::string &label, const std::string &path, secret_bytes &out,
                         std::string &why)
{
    std::string said;
    secret_bytes got;
    const int r = read_source(true, label.c_str(), path.c_str(), got, said);
    if (r < 0 && errno == EFBIG) {
        why = path + ": the file is larger than " + std::to_string(kLargestPassphrase / 1024) +
              " KiB";
        return -1;
    }
    if (r < 0) {
        why = failure_of(label.c_str(), said, true);
        return -1;
    }
    if (!said.empty())
        fputs(said.c_str(), stderr);
    if (r == 0)
        out = std::move(got);
    return r;
}

int secrets_from_environment(const std::string &image, open_secrets &out, std::string &why)
{
    out = open_secrets{};

    char *password = nullptr;
    zb_split_url(image.c_str(), nullptr, nullptr, nullptr, &password, nullptr, nullptr);
    if (password && password[0]) {
        out.passphrase.emplace();
        const bool ok = out.passphrase->append(password, strlen(password));
        OPENSSL_cleanse(password, strlen(password));
        free(password);
        if (!ok) {
            why = std::string("the passphrase cannot be kept: ") + strerror(errno);
            return -1;
        }
    } else {
        free(password);
        if (const char *p = getenv("ZEBLIB_PASSPHRASE")) {
            out.passphrase.emplace();
            if (!out.passphrase->append(p, strlen(p))) {
                why = std::string("the passphrase cannot be kept: ") + strerror(errno);
                return -1;
            }
        }
    }
    /* The file and the descriptor are read by the library's own rules, as
     * an open would read them: without waiting on a FIFO for ever, a
     * descriptor only by its decimal number. */
    std::string said;
    if (!out.passphrase)
        if (const char *path = getenv("ZEBLIB_PASSPHRASE_FILE")) {
            secret_bytes got;
            const int r = read_source(true, "ZEBLIB_PASSPHRASE_FILE", path, got, said);
            if (r == 1 && errno != ENOENT) {
                why = std::string("ZEBLIB_PASSPHRASE_FILE: ") + path + ": " + strerror(errno);
                return -1;
            }
            if (r < 0) {
                why = failure_of("ZEBLIB_PASSPHRASE_FILE", said, true);
                return -1;
            }
            /* A file that does not exist gives none: the next source is
             * asked, as the library does. */
            if (r == 0)
                out.passphrase = std::move(got);
        }
    if (!out.passphrase)
        if (const char *fd = getenv("ZEBLIB_PASSPHRASE_FD")) {
            secret_bytes got;
            if (read_source(false, "ZEBLIB_PASSPHRASE_FD", fd, got, said) != 0) {
                why = failure_of("ZEBLIB_PASSPHRASE_FD", said, false);
                return -1;
            }
            out.passphrase = std::move(got);
        }
    /* Warnings of a source that was read (a file others can access). */
    if (!said.empty())
        fputs(said.c_str(), stderr);
    if (const char *key = getenv("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE"))
        out.private_key_file = key;
    return 0;
}

} // namespace zbtool
