/*
 * staged.h -- the build installed into a temporary DESTDIR, as a packager
 * does it: `cmake --install` with the prefix /opt/zeblib, so the files land
 * under <temporary>/stage/opt/zeblib while naming /opt/zeblib inside.  Each
 * test makes its own (the install copies a few megabytes).
 */
#ifndef ZEBLIB_TEST_STAGED_H
#define ZEBLIB_TEST_STAGED_H

#include "support/support.h"

#include <string>
#include <vector>

namespace zt {

inline const std::string kPrefix = "/opt/zeblib";

class staged_install {
  public:
    staged_install();
    /* Where the prefix is on this machine: stage + kPrefix. */
    const std::string &root() const { return root_; }
    std::string path(const std::string &relative) const { return root_ + "/" + relative; }
    /* A scratch directory beside the stage. */
    std::string scratch(const std::string &name) const { return dir_.file(name); }
    /* The output of `cmake --install`, for a failure message. */
    const run_result &install_run() const { return install_; }

  private:
    TempDir dir_;
    std::string root_;
    run_result install_;
};

/* The words of a command's output, split at white space. */
std::vector<std::string> words(const std::string &text);

/* The flags of the sanitizer build (empty otherwise), as words. */
std::vector<std::string> sanitize_flags();

/* What the child processes of the tests get: no make job server of the
 * make that runs the suite. */
std::vector<std::string> child_env(std::vector<std::string> extra = {});

/* "status N\nstdout:\n...\nstderr:\n..." for failure messages. */
std::string describe(const run_result &r);

} // namespace zt

#endif
