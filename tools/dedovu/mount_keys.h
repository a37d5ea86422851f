/*
 * mount_keys.h -- key material for the later opens of a mount.
 *
 * A mount opens further handles on the image while it runs, long after it
 * started, when a passphrase descriptor has been read to its end and a
 * passphrase or key file may be gone.  So the mount reads the sources the
 * library documents once, before it opens anything (zbtool's secrets),
 * keeps the passphrase in locked memory and the private key file's
 * content in a memory file of its own (its mapping locked too), named
 * /proc/self/fd/N, and gives both to every open through one open record,
 * which FUSE's threads may use at once.  No variable is set or unset.  The
 * copies are wiped at unmount.
 */
#ifndef DEDOVU_MOUNT_KEYS_H
#define DEDOVU_MOUNT_KEYS_H

#include "secrets.h"

#include <zeblib.h>

#include <cstddef>
#include <string>

namespace dedovu_mount {

class key_sources {
  public:
    key_sources() = default;
    ~key_sources();
    key_sources(const key_sources &) = delete;
    key_sources &operator=(const key_sources &) = delete;

    /* Reads the sources for this image name, in the library's order.  0,
     * or -1 with a message in why. */
    int capture(const std::string &image, std::string &why);
    /* The record of every open: the captured passphrase and key, nothing
     * from the environment.  Valid until wipe. */
    zb_open_options options() const;
    /* Wipes the copies and gives the descriptor back. */
    void wipe();

  private:
    zbtool::open_secrets secrets_;
    int key_fd_ = -1; /* the memory file holding the private key */
    void *key_map_ = nullptr;
    size_t key_size_ = 0;
};

} // namespace dedovu_mount

#endif
