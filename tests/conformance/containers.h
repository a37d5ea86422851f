/*
 * containers.h -- makers of test images: each writes given bytes into one
 * container format and returns the name to open.  The conformance suite
 * runs the same checks over all of them.  Images that the library writes
 * carry the metadata the EWF image carries (case number "conformance",
 * notes "notes", an image identifier) and the MD5 of their bytes.
 */
#ifndef ZEBLIB_TEST_CONTAINERS_H
#define ZEBLIB_TEST_CONTAINERS_H

#include "support/environment.h"
#include "support/support.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace zt {

struct container {
    const char *label;
    int driver_type; /* what zb_get_driver_type must answer */
    /* Writes the image into dir and returns the name to open ("" on failure). */
    std::string (*make)(const TempDir &dir, const bytes &data);
    /* What opening the image needs in the environment: entries "NAME=value",
     * and a passphrase given through ZEBLIB_PASSPHRASE_FD (nullptr: none). */
    std::vector<std::string> env;
    const char *fd_passphrase;
};

const std::vector<container> &all_containers();

/* The container's environment, set in this process (and so in the programs
 * it runs) while the object lives.  A passphrase descriptor is read to its
 * end, so each object serves one open. */
class opening_env {
  public:
    explicit opening_env(const container &c);

  private:
    std::vector<std::unique_ptr<scoped_env>> vars_;
    std::unique_ptr<passphrase_fd> fd_;
};

/* Test names show the container's label rather than its bytes. */
inline void PrintTo(const container &c, std::ostream *os) { *os << c.label; }

} // namespace zt

#endif
