/*
 * containers.cpp -- the test image makers, one per container format.
 */
#include "containers.h"

#include <algorithm>
#include <cstdio>

namespace zt {

namespace {

std::string make_raw(const TempDir &dir, const bytes &data)
{
    std::string name = dir.file("image.raw");
    write_file(name, data);
    return name;
}

/* A series of 1 MiB files (image.000, image.001, ...) with a short last one. */
std::string make_split_raw(const TempDir &dir, const bytes &data)
{
    const size_t each = 1048576;
    for (size_t at = 0, k = 0; at < data.size(); at += each, k++) {
        char ext[8];
        snprintf(ext, sizeof ext, "%03zu", k);
        size_t n = std::min(each, data.size() - at);
        write_file(dir.file(std::string("image.") + ext),
                   bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n)));
    }
    return dir.file("image.000");
}

} // namespace

const std::vector<container> &all_containers()
{
    static const std::vector<container> list = {
        {"raw", 0, make_raw},
        {"split_raw", 5, make_split_raw},
    };
    return list;
}

} // namespace zt
