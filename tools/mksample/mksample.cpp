/*
 * mksample.cpp -- writes the bundled sample image: 8 MiB of deterministic
 * content (a boot-sector signature, text-like stretches, zero stretches and
 * pseudo-random blocks), the same bytes on every machine.
 *
 * usage: mksample OUTPUT [BYTES]
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char *argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s OUTPUT [BYTES]\n", argv[0]);
        return 2;
    }
    uint64_t size = argc > 2 ? strtoull(argv[2], nullptr, 10) : 8u << 20;
    // Binary mode matters because the pseudo-random bytes include 0x0a, which text mode on Windows
    // would expand.
    FILE *f = fopen(argv[1], "wb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    static const char words[] = "sector cluster volume partition journal inode extent "
                                "superblock directory allocation bitmap metadata ";
    std::vector<unsigned char> block(65536);
    // Must stay nonzero, since xorshift maps zero to itself; the state carries over between
    // blocks, so cases 2 and 3 get different bytes.
    uint32_t x = 2463534242u;
    for (uint64_t done = 0, n = 0; done < size; n++) {
        switch (n % 4) {
        case 0: /* text-like */
            // The modulus, 101, leaves out the terminating NUL and shares no factor with 7, so the
            // stride reaches every character; n shifts the start.
            for (size_t i = 0; i < block.size(); i++)
                block[i] = static_cast<unsigned char>(words[(i * 7 + n) % (sizeof words - 1)]);
            break;
        case 1: /* zeros */ memset(block.data(), 0, block.size()); break;
        default: /* pseudo-random */
            for (auto &b : block) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                b = static_cast<unsigned char>(x);
            }
        }
        // Overwrites the last two bytes of the first 512-byte sector, so it must follow the fill.
        if (n == 0) {
            block[510] = 0x55;
            block[511] = 0xaa;
        }
        // Trims the last block: 100000 bytes go out as 65536, then 34464.
        size_t chunk = size - done < block.size() ? static_cast<size_t>(size - done) : block.size();
        if (fwrite(block.data(), 1, chunk, f) != chunk) {
            perror(argv[1]);
            return 1;
        }
        done += chunk;
    }
    // Closing flushes buffered data, so a late write error can first show here.
    return fclose(f) == 0 ? 0 : 1;
}
