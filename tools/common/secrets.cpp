/*
 * secrets.cpp -- passphrases read once into locked memory, and the open
 * records that hand them (and a private key file) to the library.
 */
#include "secrets.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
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
    secret_bytes got;
    char chunk[4096];
    read_status status = read_status::ok;
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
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
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return read_status::failed;
    const read_status status = read_secret(fd, limit, out);
    const int saved = errno;
    close(fd);
    errno = saved;
    return status;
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

int secrets_from_environment(const std::string &image, open_secrets &out, std::string &why)
{
    out = open_secrets{};
    const std::string large =
        "the file is larger than " + std::to_string(kLargestPassphrase / 1024) + " KiB";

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
    if (!out.passphrase)
        if (const char *path = getenv("ZEBLIB_PASSPHRASE_FILE")) {
            /* A file that cannot be read gives no passphrase, and the next
             * source is asked, as the library does. */
            secret_bytes got;
            const read_status r = read_secret_file(path, kLargestPassphrase, got);
            if (r == read_status::too_large) {
                why = "ZEBLIB_PASSPHRASE_FILE: " + large;
                return -1;
            }
            if (r == read_status::ok)
                out.passphrase = std::move(got);
        }
    if (!out.passphrase)
        if (const char *fd = getenv("ZEBLIB_PASSPHRASE_FD")) {
            secret_bytes got;
            const read_status r = read_secret(atoi(fd), kLargestPassphrase, got);
            if (r == read_status::too_large) {
                why = "ZEBLIB_PASSPHRASE_FD: more than " +
                      std::to_string(kLargestPassphrase / 1024) + " KiB to read";
                return -1;
            }
            if (r == read_status::failed) {
                why = std::string("ZEBLIB_PASSPHRASE_FD: descriptor ") + fd +
                      " cannot be read: " + strerror(errno);
                return -1;
            }
            out.passphrase = std::move(got);
        }
    if (const char *key = getenv("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE"))
        out.private_key_file = key;
    return 0;
}

} // namespace zbtool
