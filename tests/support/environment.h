/*
 * environment.h -- environment variables set for part of a test, a
 * passphrase handed over through a descriptor (ZEBLIB_PASSPHRASE_FD), and the
 * removal of every library variable the suite was started with.  The
 * library reads the environment at every open, and the programs a test runs
 * inherit it, so one object covers both.
 */
#ifndef ZEBLIB_TEST_ENVIRONMENT_H
#define ZEBLIB_TEST_ENVIRONMENT_H

#include <optional>
#include <string>
#include <vector>

namespace zt {

/* The prefix of every variable the library and its programs read. */
inline constexpr char kLibraryVariablePrefix[] = "ZEBLIB_";

/* The names of the ZEBLIB_* variables now set, in the order of the
 * environment. */
std::vector<std::string> library_variables();

/* Unsets every ZEBLIB_* variable; the main of each suite calls it first. */
void clear_library_environment();

/* Sets a variable (or, with a null value, unsets it) while it lives, and
 * restores the value it had. */
class scoped_env {
  public:
    scoped_env(const char *name, const char *value);
    ~scoped_env();
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;

  private:
    std::string name_;
    std::optional<std::string> before_;
};

/* A pipe that holds the text, its write end closed; its read end is open
 * (and inherited by the programs a test runs) and named by path(), as a
 * file name such as `<(...)` gives.  Reading it to its end serves one
 * open. */
class passphrase_pipe {
  public:
    explicit passphrase_pipe(const std::string &text);
    ~passphrase_pipe();
    passphrase_pipe(const passphrase_pipe &) = delete;
    passphrase_pipe &operator=(const passphrase_pipe &) = delete;
    int fd() const { return fd_; }
    /* "/dev/fd/N". */
    std::string path() const { return "/dev/fd/" + std::to_string(fd_); }

  private:
    int fd_ = -1;
};

/* A pipe that holds the text, its write end closed, and ZEBLIB_PASSPHRASE_FD
 * naming its read end while the object lives.  The library reads the
 * descriptor to its end, so each object serves one open (in this process or
 * in a program it runs, which inherits the descriptor). */
class passphrase_fd {
  public:
    explicit passphrase_fd(const std::string &text);
    ~passphrase_fd();
    passphrase_fd(const passphrase_fd &) = delete;
    passphrase_fd &operator=(const passphrase_fd &) = delete;
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::optional<scoped_env> env_;
};

} // namespace zt

#endif
