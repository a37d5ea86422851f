/*
 * floor_ewf.cpp -- the simplest program that does a diskprint's work on an
 * EWF image: libewf opened directly over the given segment files, each of the
 * 116 ranges read once and digested with SHA-256 and SHA-1 through EVP.
 *
 * usage: floor_ewf FILE.E01 [FILE.E02 ...]
 */
#include "plan.h"

#include <libewf.h>
#include <openssl/evp.h>

#include <cstdio>
#include <vector>

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    libewf_handle_t *h = nullptr;
    libewf_error_t *e = nullptr;
    if (libewf_handle_initialize(&h, &e) != 1 ||
        libewf_handle_open(h, argv + 1, argc - 1, LIBEWF_OPEN_READ, &e) != 1)
        return 1;
    size64_t size = 0;
    if (libewf_handle_get_media_size(h, &size, &e) != 1)
        return 1;
    std::vector<unsigned char> buf(131072);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len;
    unsigned sum = 0;
    for (const auto &r : diskprint_plan(static_cast<int64_t>(size))) {
        if (libewf_handle_read_random(h, buf.data(), r.bytes, static_cast<off64_t>(r.start), &e) !=
            static_cast<ssize_t>(r.bytes))
            return 1;
        EVP_Digest(buf.data(), r.bytes, md, &len, EVP_sha256(), nullptr);
        sum += md[0];
        EVP_Digest(buf.data(), r.bytes, md, &len, EVP_sha1(), nullptr);
        sum += md[0];
    }
    libewf_handle_close(h, &e);
    libewf_handle_free(&h, &e);
    printf("%u\n", sum);
    return 0;
}
