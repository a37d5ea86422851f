/*
 * environment.cpp -- environment variables and passphrase descriptors for
 * tests.
 */
#include "support/environment.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace zt {

std::vector<std::string> library_variables()
{
    std::vector<std::string> names;
    const size_t prefix = strlen(kLibraryVariablePrefix);
    for (char **e = environ; e && *e; e++)
        if (strncmp(*e, kLibraryVariablePrefix, prefix) == 0) {
            const char *eq = strchr(*e, '=');
            names.emplace_back(*e, eq ? static_cast<size_t>(eq - *e) : strlen(*e));
        }
    return names;
}

void clear_library_environment()
{
    /* Names first: unsetenv changes the array being walked. */
    for (const std::string &name : library_variables())
        unsetenv(name.c_str());
}

scoped_env::scoped_env(const char *name, const char *value) : name_(name)
{
    if (const char *old = getenv(name))
        before_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

scoped_env::~scoped_env()
{
    if (before_)
        setenv(name_.c_str(), before_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

namespace {

/* The read end of a new pipe that holds the text. */
int filled_pipe(const std::string &text)
{
    int p[2];
    /* A passphrase is far smaller than a pipe's buffer: the write does not
     * block with no reader yet. */
    if (text.size() > 4096 || pipe(p) != 0)
        throw std::runtime_error("cannot make a passphrase pipe");
    ssize_t n = write(p[1], text.data(), text.size());
    close(p[1]);
    if (n != static_cast<ssize_t>(text.size())) {
        close(p[0]);
        throw std::runtime_error("cannot fill the passphrase pipe");
    }
    return p[0];
}

} // namespace

passphrase_pipe::passphrase_pipe(const std::string &text) : fd_(filled_pipe(text)) {}

passphrase_pipe::~passphrase_pipe() { close(fd_); }

passphrase_fd::passphrase_fd(const std::string &text)
{
    fd_ = filled_pipe(text);
    env_.emplace("ZEBLIB_PASSPHRASE_FD", std::to_string(fd_).c_str());
}

passphrase_fd::~passphrase_fd()
{
    env_.reset();
    close(fd_);
}

} // namespace zt
