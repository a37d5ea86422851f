/*
 * zb_sys.h -- the system calls the library makes for file I/O, and for
 * starting its worker threads, as one table of function pointers.  Every
 * driver reaches the files of an image through `zb_sys` and never calls the
 * system directly, so a test can replace an entry (say, make the third write
 * fail with ENOSPC, or the third thread fail to start) and watch what the
 * library does with a partial failure.  `zb_sys_default` holds the system's
 * own calls; restoring an entry from it undoes a replacement.
 */
#ifndef ZEBLIB_SYS_H
#define ZEBLIB_SYS_H

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

struct zb_sys_calls {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void *buf, size_t count);
    ssize_t (*write)(int fd, const void *buf, size_t count);
    ssize_t (*pread)(int fd, void *buf, size_t count, off_t offset);
    ssize_t (*pwrite)(int fd, const void *buf, size_t count, off_t offset);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*fstat)(int fd, struct stat *st);
    int (*ftruncate)(int fd, off_t length);
    int (*fsync)(int fd);
    /* The buffered streams of the raw and ZEB drivers. */
    FILE *(*fopen)(const char *path, const char *mode);
    FILE *(*fdopen)(int fd, const char *mode);
    int (*fclose)(FILE *f);
    size_t (*fread)(void *buf, size_t size, size_t count, FILE *f);
    size_t (*fwrite)(const void *buf, size_t size, size_t count, FILE *f);
    int (*fflush)(FILE *f);
    int (*fseeko)(FILE *f, off_t offset, int whence);
    off_t (*ftello)(FILE *f);
    /* Starting a worker thread of the page pipeline, with pthread_create's
     * contract: 0, or an error number. */
    int (*thread_create)(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                         void *arg);
};

/* The calls in use.  Only tests replace entries, and only while no other
 * thread is inside the library. */
extern zb_sys_calls zb_sys;
extern const zb_sys_calls zb_sys_default;

#endif /* ZEBLIB_SYS_H */
