/*
 * mount_keys.h -- key material for the later opens of a mount.
 *
 * The library reads the passphrase and the private key from their sources
 * at every open.  A mount opens further handles on the image while it runs,
 * long after it started, when a passphrase descriptor has been read to its
 * end and a passphrase or key file may be gone.  So the mount reads those
 * sources once, before it opens anything, keeps what they gave in locked
 * memory, and hands it to each later open through a pipe on a descriptor of
 * its own: ZEBLIB_PASSPHRASE_FD names it in place of ZEBLIB_PASSPHRASE_FILE
 * or the caller's descriptor, and ZEBLIB_DECRYPTING_PRIVATE_KEYFILE names
 * it as /proc/self/fd/N.  A passphrase in ZEBLIB_PASSPHRASE or in the image
 * name can be read again and is left where it is.  The copies are wiped at
 * unmount.
 */
#ifndef DEDOVU_MOUNT_KEYS_H
#define DEDOVU_MOUNT_KEYS_H

#include <cstddef>
#include <string>

namespace dedovu_mount {

class key_sources {
  public:
    key_sources() = default;
    ~key_sources();
    key_sources(const key_sources &) = delete;
    key_sources &operator=(const key_sources &) = delete;

    /* Reads the sources the library would consult for this image name, in
     * its order.  0, or -1 with a message in why. */
    int capture(const std::string &image, std::string &why);
    /* Fills the pipes for one open; call right before zb_open, with no other
     * open running.  0, or -1 with errno set. */
    int before_open();
    /* Empties what the open left unread. */
    void after_open();
    /* Wipes the copies and gives the descriptors back. */
    void wipe();

    /* One captured source. */
    struct material {
        char *bytes = nullptr;
        size_t size = 0;
        int fd = -1; /* the descriptor the library reads it from */
    };

  private:
    material passphrase_, keyfile_;
};

} // namespace dedovu_mount

#endif
