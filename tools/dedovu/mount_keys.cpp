/*
 * mount_keys.cpp -- the passphrase and private key of a mount, read once
 * from their sources and handed to every later open through a pipe.
 */
#include "mount_keys.h"

#include <zeblib.h>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace dedovu_mount {

namespace {

/* Larger material is refused: a pipe holds at most this much without a
 * reader. */
constexpr size_t kMostBytes = 1u << 20;

using material = key_sources::material;

void release(material &m)
{
    if (m.bytes) {
        OPENSSL_cleanse(m.bytes, m.size);
        munlock(m.bytes, m.size);
        free(m.bytes);
    }
    m.bytes = nullptr;
    m.size = 0;
    if (m.fd >= 0)
        close(m.fd);
    m.fd = -1;
}

/* Appends bytes; an outgrown buffer is wiped before it is freed. */
bool append(material &m, const char *data, size_t n)
{
    if (n == 0)
        return true;
    if (m.size + n > kMostBytes)
        return false;
    char *grown = static_cast<char *>(malloc(m.size + n));
    if (!grown)
        return false;
    if (m.bytes) {
        memcpy(grown, m.bytes, m.size);
        OPENSSL_cleanse(m.bytes, m.size);
        munlock(m.bytes, m.size);
        free(m.bytes);
    }
    memcpy(grown + m.size, data, n);
    mlock(grown, m.size + n); /* best effort: kept out of swap where allowed */
    m.bytes = grown;
    m.size += n;
    return true;
}

/* Everything a descriptor gives until its end. */
bool read_to_end(int fd, material &m)
{
    char chunk[4096];
    bool ok = true;
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (!append(m, chunk, static_cast<size_t>(got))) {
            ok = false;
            break;
        }
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    return ok;
}

/* A whole file as the library takes a passphrase file: exactly as many
 * bytes as its size.  0 read; 1 cannot be read (the library would take
 * nothing from it either); -1 too large. */
int read_whole_file(const char *path, material &m)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 1;
    struct stat st;
    int r = 1;
    if (fstat(fd, &st) == 0 && st.st_size >= 0) {
        const auto size = static_cast<size_t>(st.st_size);
        if (size > kMostBytes) {
            r = -1;
        } else {
            material got;
            r = read_to_end(fd, got) && got.size == size ? 0 : 1;
            if (r == 0) {
                m = got;
                got.bytes = nullptr;
            }
            release(got);
        }
    }
    close(fd);
    return r;
}

/* A descriptor above the standard ones, open on /dev/null until an open
 * needs it. */
int reserve_descriptor()
{
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || null > 2)
        return null;
    const int above = fcntl(null, F_DUPFD, 3);
    close(null);
    return above;
}

/* Puts the material into a new pipe on its descriptor. */
int fill(const material &m)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    if (m.size > 65536 && fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(m.size)) < 0) {
        close(p[0]);
        close(p[1]);
        errno = E2BIG;
        return -1;
    }
    size_t done = 0;
    while (done < m.size) {
        const ssize_t n = write(p[1], m.bytes + done, m.size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(p[0]);
            close(p[1]);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    close(p[1]);
    const int r = dup2(p[0], m.fd) < 0 ? -1 : 0;
    close(p[0]);
    return r;
}

/* Points the descriptor at /dev/null again, dropping what was not read. */
void drain(const material &m)
{
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0)
        return;
    dup2(null, m.fd);
    close(null);
}

} // namespace

key_sources::~key_sources() { wipe(); }

int key_sources::capture(const std::string &image, std::string &why)
{
    char *password = nullptr;
    zb_split_url(image.c_str(), nullptr, nullptr, nullptr, &password, nullptr, nullptr);
    const bool in_name = password && password[0];
    if (password) {
        OPENSSL_cleanse(password, strlen(password));
        free(password);
    }

    /* The passphrase, from the first source that gives one, as the library
     * looks for it. */
    if (!in_name && !getenv("ZEBLIB_PASSPHRASE")) {
        bool got = false;
        if (const char *path = getenv("ZEBLIB_PASSPHRASE_FILE")) {
            const int r = read_whole_file(path, passphrase_);
            if (r < 0) {
                why = "ZEBLIB_PASSPHRASE_FILE: the file is larger than 1 MiB";
                return -1;
            }
            got = r == 0;
        }
        if (!got)
            if (const char *fd = getenv("ZEBLIB_PASSPHRASE_FD")) {
                if (!read_to_end(atoi(fd), passphrase_)) {
                    release(passphrase_);
                    why = "ZEBLIB_PASSPHRASE_FD: more than 1 MiB to read";
                    return -1;
                }
                got = true;
            }
        if (got) {
            passphrase_.fd = reserve_descriptor();
            if (passphrase_.fd < 0) {
                why = std::string("cannot keep the passphrase for later opens: ") + strerror(errno);
                return -1;
            }
            unsetenv("ZEBLIB_PASSPHRASE_FILE");
            setenv("ZEBLIB_PASSPHRASE_FD", std::to_string(passphrase_.fd).c_str(), 1);
        }
    }

    if (const char *path = getenv("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE")) {
        const int r = read_whole_file(path, keyfile_);
        if (r < 0) {
            why = "ZEBLIB_DECRYPTING_PRIVATE_KEYFILE: the file is larger than 1 MiB";
            return -1;
        }
        /* A key file that cannot be read is left to the open, which says so
         * its own way. */
        if (r == 0) {
            keyfile_.fd = reserve_descriptor();
            if (keyfile_.fd < 0) {
                why =
                    std::string("cannot keep the private key for later opens: ") + strerror(errno);
                return -1;
            }
            setenv("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE",
                   ("/proc/self/fd/" + std::to_string(keyfile_.fd)).c_str(), 1);
        }
    }
    return 0;
}

int key_sources::before_open()
{
    if (passphrase_.fd >= 0 && fill(passphrase_) != 0)
        return -1;
    if (keyfile_.fd >= 0 && fill(keyfile_) != 0) {
        const int saved = errno;
        after_open();
        errno = saved;
        return -1;
    }
    return 0;
}

void key_sources::after_open()
{
    if (passphrase_.fd >= 0)
        drain(passphrase_);
    if (keyfile_.fd >= 0)
        drain(keyfile_);
}

void key_sources::wipe()
{
    if (passphrase_.fd >= 0)
        unsetenv("ZEBLIB_PASSPHRASE_FD");
    if (keyfile_.fd >= 0)
        unsetenv("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE");
    release(passphrase_);
    release(keyfile_);
}

} // namespace dedovu_mount
