/*
 * fuzz_split_raw.cpp -- a split raw series whose names, sizes and content the
 * input decides:
 *
 *   byte 0     naming: 0 "s.000, s.001, ...", 1 "s.aaa, s.aab, ...",
 *              2 "s.001, s.002, ..." (opened at .001), 3 "s.aay, s.aaz,
 *              s.aba, ..." (a carry between letters)
 *   byte 1     number of files, 1 + byte % 6
 *   then       per file 2 bytes, little-endian: its size, modulo 16385
 *   the rest   the bytes of the files one after the other; files that the
 *              input does not fill are padded with zeros
 *
 * The series is laid anew in an empty directory for every input and opened
 * by its first name.
 */
#include "common.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kMaxFiles = 6;
constexpr size_t kMaxFileSize = 16384;

/* The next name of a series, as a person would number the files. */
void advance(std::string &ext)
{
    for (size_t i = ext.size(); i-- > 0;) {
        char &c = ext[i];
        if (c == '9') {
            c = '0';
        } else if (c == 'z') {
            c = 'a';
        } else {
            c++;
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const char *const first_ext[] = {"000", "aaa", "001", "aay"};
    std::string ext = first_ext[data[0] % 4];
    const size_t files = 1 + data[1] % kMaxFiles;
    size_t at = 2;
    size_t sizes[kMaxFiles];
    for (size_t i = 0; i < files; i++) {
        size_t n = 0;
        if (at + 2 <= size)
            n = (data[at] | size_t{data[at + 1]} << 8) % (kMaxFileSize + 1);
        at = std::min(at + 2, size);
        sizes[i] = n;
    }

    static const std::string dir = fz::scratch("split");
    fz::remove_tree(dir);
    mkdir(dir.c_str(), 0755);
    const std::string first = dir + "/s." + ext;
    std::vector<unsigned char> content;
    for (size_t i = 0; i < files; i++) {
        content.assign(sizes[i], 0);
        size_t n = std::min(sizes[i], size - at);
        if (n)
            memcpy(content.data(), data + at, n);
        at += n;
        fz::write_file(dir + "/s." + ext, content);
        advance(ext);
    }
    fz::open_and_read(first);
    return 0;
}
