/*
 * support.h -- fixture helpers shared by the test suites: a temporary
 * directory per test, whole-file reads and writes, sparse files, building
 * byte strings by hand, running a program and capturing what it prints.
 */
#ifndef ZEBLIB_TEST_SUPPORT_H
#define ZEBLIB_TEST_SUPPORT_H

#include <cstdint>
#include <string>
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

struct run_result {
    std::string out;
    std::string err;
    int status = -1; /* exit status, or 128 + signal */
};
/* Runs a program with arguments (no shell), standard input from /dev/null
 * and extra environment entries "NAME=value". */
run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
               const std::string &cwd = "");

/* Lowercase hex of SHA-256 / SHA-1 over bytes, computed with the digest
 * library directly (independent of the code under test). */
std::string sha256_hex(const unsigned char *p, size_t n);
std::string sha1_hex(const unsigned char *p, size_t n);

} // namespace zt

#endif
