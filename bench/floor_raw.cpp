/*
 * floor_raw.cpp -- the simplest program that does a raw diskprint's work:
 * each of the 116 ranges read once with pread and digested with SHA-256 and
 * SHA-1 through EVP.  The benchmark compares the tool against it.
 *
 * usage: floor_raw FILE...   (several files are read as one series, in order)
 */
#include "plan.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct part {
    int fd;
    uint64_t start, size;
};

/* Reads n bytes at a series offset, across file boundaries. */
bool read_series(const std::vector<part> &parts, unsigned char *buf, uint64_t n, uint64_t at)
{
    for (const part &p : parts) {
        if (n == 0)
            return true;
        if (at >= p.start + p.size)
            continue;
        uint64_t in = at - p.start, k = std::min(n, p.size - in);
        if (pread(p.fd, buf, k, static_cast<off_t>(in)) != static_cast<ssize_t>(k))
            return false;
        buf += k;
        at += k;
        n -= k;
    }
    return n == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    std::vector<part> parts;
    uint64_t total = 0;
    for (int i = 1; i < argc; i++) {
        int fd = open(argv[i], O_RDONLY);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0)
            return 1;
        parts.push_back({fd, total, static_cast<uint64_t>(st.st_size)});
        total += static_cast<uint64_t>(st.st_size);
    }
    std::vector<unsigned char> buf(131072);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len;
    unsigned sum = 0;
    for (const auto &r : diskprint_plan(static_cast<int64_t>(total))) {
        if (!read_series(parts, buf.data(), r.bytes, r.start))
            return 1;
        EVP_Digest(buf.data(), r.bytes, md, &len, EVP_sha256(), nullptr);
        sum += md[0];
        EVP_Digest(buf.data(), r.bytes, md, &len, EVP_sha1(), nullptr);
        sum += md[0];
    }
    printf("%u\n", sum);
    return 0;
}
