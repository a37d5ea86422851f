/*
 * sys.cpp -- the table of system calls for file I/O and thread starts,
 * filled with the system's own.  The library is built with 64-bit file offsets, so off_t
 * and the calls below are the 64-bit ones.
 */
#include "zb_sys.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

/* The system's open takes its mode through a variable argument list. */
int sys_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }

} // namespace

constexpr zb_sys_calls zb_sys_default = {
    .open = sys_open,
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .lseek = ::lseek,
    .fstat = ::fstat,
    .ftruncate = ::ftruncate,
    .fsync = ::fsync,
    .fopen = ::fopen,
    .fdopen = ::fdopen,
    .fclose = ::fclose,
    .fread = ::fread,
    .fwrite = ::fwrite,
    .fflush = ::fflush,
    .fseeko = ::fseeko,
    .ftello = ::ftello,
    .thread_create = ::pthread_create,
};

zb_sys_calls zb_sys = zb_sys_default;
