/*
 * input_files.h -- the files an option or a variable names for a program
 * to read (certificates, private keys, passphrase files, documents): opened
 * without waiting, so that a FIFO without a writer or a device that waits
 * for a carrier never holds the program up, and read only when they are
 * what they should be.
 */
#ifndef ZEBLIB_TOOLS_INPUT_FILES_H
#define ZEBLIB_TOOLS_INPUT_FILES_H

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace zbtool {

/* "a directory", "a FIFO", "a socket", "a block device", "a character
 * device", "a symbolic link" or "a regular file". */
const char *file_kind(mode_t mode);

/* Opens the file for reading without blocking (O_NONBLOCK, dropped again
 * once it is open): the descriptor, or -1 with the message in why
 * ("PATH: No such file or directory", "PATH: is a FIFO, not a regular
 * file").  Only a regular file is kept open. */
int open_regular_file(const std::string &path, std::string &why);

/* The whole content of such a file, at most limit bytes: true, or false
 * with the message in why. */
bool read_regular_file(const std::string &path, size_t limit, std::string &out, std::string &why);

/* "" when the file can be opened as above (and is then closed again), else
 * the message: for a file that the library reads by its name. */
std::string regular_file_problem(const std::string &path);

} // namespace zbtool

#endif
