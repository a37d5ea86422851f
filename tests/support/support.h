/*
 * support.h -- fixture helpers shared by the test suites: a temporary
 * directory per test, whole-file reads and writes, sparse files, building
 * byte strings by hand, running a program and capturing what it prints.
 */
#ifndef ZEBLIB_TEST_SUPPORT_H
#define ZEBLIB_TEST_SUPPORT_H

#include <zeblib.h>

#include <fcntl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zt {

using bytes = std::vector<unsigned char>;

/* A fresh directory under $TMPDIR, removed with everything in it at the end. */
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void write_file(const std::string &path, const bytes &data);
void write_file(const std::string &path, const std::string &data);
/* write_file for a passphrase or key: the file is readable by its owner
 * only (mode 0600), as the library expects of a secret. */
void write_secret_file(const std::string &path, const std::string &data);
bytes read_file(const std::string &path);
/* A file of the given size whose content is all holes (reads as zeros). */
void make_sparse(const std::string &path, uint64_t size);
/* Writes data at an offset of an existing file. */
void patch_file(const std::string &path, uint64_t offset, const bytes &data);

/* Deterministic pseudo-random bytes (xorshift), the same for the same seed. */
bytes pattern(size_t n, uint32_t seed = 1);

/* Byte-string builder for fixtures written by hand from a format table. */
struct builder {
    bytes b;
    builder &u8(uint8_t v);
    builder &be32(uint32_t v);
    builder &le32(uint32_t v);
    builder &be64(uint64_t v);
    builder &le64(uint64_t v);
    builder &str(const std::string &s); /* without terminator */
    builder &raw(const bytes &d);
    builder &zeros(size_t n);
};

/* n bytes of b from offset from. */
bytes slice(const bytes &b, size_t from, size_t n);

/* Text as bytes, without terminator. */
bytes text(const std::string &s);
/* The 8-byte quad value: low 32 bits, then high 32 bits, each big-endian. */
bytes quad(uint64_t v);

/* ZEB files written by hand from the format table, independent of the
 * library's writer: the file header "ZEB10\r\n\0", then per segment the
 * header (magic "ZEB\0", name length, data length, arg, all big-endian),
 * name, data and the tail (magic "ATT\0", total segment length). */
void zeb_header(builder &b);
void zeb_segment(builder &b, const std::string &name, uint32_t arg, const bytes &data);
struct zeb_seg {
    std::string name;
    uint32_t arg;
    bytes value;
};
/* A whole file: the header and the segments in order. */
bytes zeb_file(const std::vector<zeb_seg> &segs);

/* An open image closed when it goes out of scope. */
struct handle_closer {
    void operator()(zb_handle *zb) const { zb_close(zb); }
};
using handle_ptr = std::unique_ptr<zb_handle, handle_closer>;
handle_ptr open_image(const std::string &name, int flags = O_RDONLY, int mode = 0644);

/* Up to count bytes of the image from offset (fewer at the end, none on
 * an error). */
bytes read_at(zb_handle *zb, uint64_t offset, size_t count);

/* The value of a segment of at most 64 KiB; empty when it cannot be read. */
bytes segment(zb_handle *zb, const char *name);

/* The segment names in enumeration order, with or without the fillers
 * (empty names). */
std::vector<std::string> segment_names(zb_handle *zb, bool with_fillers);

/* The "<hash ...>" lines of a diskprint, each with its newline. */
std::string hash_lines(const std::string &xml);

struct run_result {
    std::string out;
    std::string err;
    int status = -1; /* exit status, or 128 + signal */
};
/* Runs a program with arguments (no shell), standard input from /dev/null
 * and extra environment entries "NAME=value". */
run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
               const std::string &cwd = "");

/* Bounds for a run that must neither hang nor run away.  After `seconds`
 * (0: never) the child gets SIGALRM, which ends it (status 128 + SIGALRM):
 * a watchdog, so that a regression that waits for ever fails instead of
 * hanging the suite.  `memory` bounds its address space (0: no bound; not
 * applied under the sanitizers, which reserve large ranges). */
struct run_limits {
    unsigned seconds = 0;
    uint64_t memory = 0;
};
run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               const std::string &cwd, const run_limits &limits);
/* Runs fn in a child process under the limits: the status is fn's result
 * (0 to 125), the standard error what the child wrote to it (the library's
 * default reporter included).  Whatever fn does stays in the child. */
run_result run_in_child(const std::function<int()> &fn, const run_limits &limits);

/* What this process writes to a descriptor (standard output or error)
 * while the object lives, taken from the descriptor (so the library's
 * reporter is caught too) into a file in memory, of no directory. */
class output_capture {
  public:
    explicit output_capture(int fd);
    ~output_capture();
    output_capture(const output_capture &) = delete;
    output_capture &operator=(const output_capture &) = delete;
    /* Everything written so far. */
    std::string text();

  private:
    int fd_, saved_ = -1, file_ = -1;
};

class stderr_capture : public output_capture {
  public:
    stderr_capture() : output_capture(2) {}
};

class stdout_capture : public output_capture {
  public:
    stdout_capture() : output_capture(1) {}
};

/* The file's bytes with its random bad-sector marker ("badflag") zeroed,
 * so that two images written the same way compare equal. */
bytes without_marker(const std::string &name);

/* The EWF peers: ewfinfo's lines of an image (tabs and all), whether a
 * list holds a line, and ewfexport's raw copy of the image. */
std::vector<std::string> ewfinfo_lines(const std::string &e01);
bool has_line(const std::vector<std::string> &lines, const std::string &line);
bytes ewfexport_bytes(const TempDir &dir, const std::string &e01);

/* The header values the EWF tests give an image, as metadata segments,
 * `creator` naming the software; and the lines ewfinfo shows for them.
 * A format of ASCII values shows the examiner's non-ASCII letter as its
 * substitute; device: whether the format keeps the model and serial. */
std::vector<std::pair<std::string, std::string>> ewf_test_header(const std::string &creator);
std::vector<std::string> ewfinfo_header_lines(const std::string &creator, bool unicode,
                                              bool device);

/* ewfverify -d sha1 of the image succeeds, and shows the stored MD5 and
 * the one it computed as md5, the stored SHA-1 as sha1_stored ("N/A"
 * where the image keeps none). */
void expect_ewfverify(const std::string &e01, const std::string &md5,
                      const std::string &sha1_stored);

/* Lowercase hex of SHA-256 / SHA-1 over bytes, computed with the digest
 * library directly (independent of the code under test). */
std::string sha256_hex(const unsigned char *p, size_t n);
std::string sha1_hex(const unsigned char *p, size_t n);

} // namespace zt

#endif
