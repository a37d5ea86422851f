/*
 * mount_keys.cpp -- the passphrase and private key of a mount, read once
 * from their sources and handed to every later open through its record.
 */
#include "mount_keys.h"

#include <openssl/crypto.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dedovu_mount {

namespace {

/* A private key file larger than this is refused. */
constexpr size_t kLargestKeyFile = 1u << 20;

} // namespace

key_sources::~key_sources() { wipe(); }

int key_sources::capture(const std::string &image, std::string &why)
{
    wipe();
    if (zbtool::secrets_from_environment(image, secrets_, why) != 0)
        return -1;
    if (secrets_.private_key_file.empty())
        return 0;
    zbtool::secret_bytes key;
    const zbtool::read_status r =
        zbtool::read_secret_file(secrets_.private_key_file, kLargestKeyFile, key);
    if (r == zbtool::read_status::too_large) {
        why = "ZEBLIB_DECRYPTING_PRIVATE_KEYFILE: the file is larger than 1 MiB";
        return -1;
    }
    /* A key file that cannot be read is left to the open, which says so
     * its own way. */
    if (r != zbtool::read_status::ok || key.empty())
        return 0;
    const int fd = memfd_create("dedovu-key", MFD_CLOEXEC);
    void *map = MAP_FAILED;
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(key.size())) == 0)
        map = mmap(nullptr, key.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        const int err = errno;
        if (fd >= 0)
            close(fd);
        why = std::string("cannot keep the private key for later opens: ") + strerror(err);
        return -1;
    }
    (void)mlock(map, key.size()); /* best effort: kept out of swap where allowed */
    memcpy(map, key.data(), key.size());
    key_fd_ = fd;
    key_map_ = map;
    key_size_ = key.size();
    secrets_.private_key_file = "/proc/self/fd/" + std::to_string(fd);
    return 0;
}

zb_open_options key_sources::options() const { return secrets_.options(); }

void key_sources::wipe()
{
    if (key_map_) {
        OPENSSL_cleanse(key_map_, key_size_);
        munlock(key_map_, key_size_);
        munmap(key_map_, key_size_);
    }
    if (key_fd_ >= 0) {
        if (ftruncate(key_fd_, 0) != 0) {
            /* The memory file goes with its descriptor all the same. */
        }
        close(key_fd_);
    }
    key_fd_ = -1;
    key_map_ = nullptr;
    key_size_ = 0;
    secrets_ = zbtool::open_secrets{};
}

} // namespace dedovu_mount
