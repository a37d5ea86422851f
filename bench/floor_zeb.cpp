/*
 * floor_zeb.cpp -- the simplest program that does a diskprint's work on a
 * ZEB file: walk the file's segments once to find the pages, then inflate
 * each page that the 116 ranges touch exactly once with zlib and digest the
 * ranges with SHA-256 and SHA-1.  The benchmark compares the tool against it.
 *
 * usage: floor_zeb IMAGE.zeb
 */
#include "plan.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct stored_page {
    uint64_t offset; /* of the data */
    uint32_t len;
    uint32_t arg;
};

uint32_t be32(const unsigned char *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0)
        return 1;
    std::map<uint64_t, stored_page> pages;
    uint64_t imagesize = 0;
    uint32_t pagesize = 0;
    uint64_t off = 8;
    unsigned char h[16];
    char name[80];
    while (pread(fd, h, 16, static_cast<off_t>(off)) == 16 && memcmp(h, "ZEB", 4) == 0) {
        uint32_t nl = be32(h + 4), dl = be32(h + 8), arg = be32(h + 12);
        if (nl >= sizeof name)
            return 1;
        if (pread(fd, name, nl, static_cast<off_t>(off + 16)) != static_cast<ssize_t>(nl))
            return 1;
        name[nl] = 0;
        uint64_t data = off + 16 + nl;
        unsigned long long n;
        char extra;
        if (sscanf(name, "page%llu%c", &n, &extra) == 1)
            pages[n] = {data, dl, arg};
        else if (!strcmp(name, "pagesize"))
            pagesize = arg;
        else if (!strcmp(name, "imagesize") && dl == 8) {
            unsigned char q[8];
            if (pread(fd, q, 8, static_cast<off_t>(data)) != 8)
                return 1;
            imagesize = uint64_t{be32(q + 4)} << 32 | be32(q);
        }
        off = data + dl + 8;
    }
    if (!pagesize)
        return 1;

    std::map<uint64_t, std::vector<unsigned char>> decoded;
    std::vector<unsigned char> stored;
    auto page_bytes = [&](uint64_t p) -> const std::vector<unsigned char> & {
        auto it = decoded.find(p);
        if (it != decoded.end())
            return it->second;
        std::vector<unsigned char> &out = decoded[p];
        out.assign(pagesize, 0);
        auto s = pages.find(p);
        if (s == pages.end())
            return out;
        stored.resize(s->second.len);
        if (pread(fd, stored.data(), stored.size(), static_cast<off_t>(s->second.offset)) < 0)
            return out;
        if (s->second.arg == 0) {
            memcpy(out.data(), stored.data(), std::min<size_t>(stored.size(), pagesize));
        } else if ((s->second.arg & 0xf1) == 0x01) {
            uLongf len = pagesize;
            uncompress(out.data(), &len, stored.data(), stored.size());
        } /* a zero page stays zero */
        return out;
    };

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len;
    unsigned sum = 0;
    std::vector<unsigned char> buf;
    /* In order of start, so that each page is inflated once and only the
     * pages of the current range are kept. */
    auto plan = diskprint_plan(static_cast<int64_t>(imagesize));
    std::sort(plan.begin(), plan.end(),
              [](const bench_range &a, const bench_range &b) { return a.start < b.start; });
    for (const auto &r : plan) {
        decoded.erase(decoded.begin(), decoded.lower_bound(r.start / pagesize));
        buf.resize(r.bytes);
        for (uint64_t done = 0; done < r.bytes;) {
            uint64_t at = r.start + done, p = at / pagesize, in = at % pagesize;
            uint64_t n = std::min<uint64_t>(r.bytes - done, pagesize - in);
            memcpy(buf.data() + done, page_bytes(p).data() + in, n);
            done += n;
        }
        EVP_Digest(buf.data(), buf.size(), md, &len, EVP_sha256(), nullptr);
        sum += md[0];
        EVP_Digest(buf.data(), buf.size(), md, &len, EVP_sha1(), nullptr);
        sum += md[0];
    }
    printf("%u\n", sum);
    return 0;
}
