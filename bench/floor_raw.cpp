/*
 * floor_raw.cpp -- the simplest program that does a raw diskprint's work:
 * each of the 116 ranges read once with pread and digested with SHA-256 and
 * SHA-1 through EVP.  The benchmark compares the tool against it.
 *
 * usage: floor_raw IMAGE
 */
#include "plan.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return 1;
    std::vector<unsigned char> buf(131072);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len;
    unsigned sum = 0;
    for (const auto &r : diskprint_plan(st.st_size)) {
        if (pread(fd, buf.data(), r.bytes, static_cast<off_t>(r.start)) != static_cast<ssize_t>(r.bytes))
            return 1;
        EVP_Digest(buf.data(), r.bytes, md, &len, EVP_sha256(), nullptr);
        sum += md[0];
        EVP_Digest(buf.data(), r.bytes, md, &len, EVP_sha1(), nullptr);
        sum += md[0];
    }
    printf("%u\n", sum);
    return 0;
}
