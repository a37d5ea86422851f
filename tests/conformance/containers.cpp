/*
 * containers.cpp -- the test image makers, one per container format.
 */
#include "containers.h"

#include <zeblib.h>

#include <fcntl.h>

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

/* Writes the bytes through the library into a new image of the given name,
 * with the given page size and file size limit. */
std::string write_through_library(const std::string &name, const bytes &data, uint32_t pagesize,
                                  int64_t limit)
{
    zb_handle *zb = zb_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    if (!zb)
        return "";
    bool ok = zb_change_pagesize(zb, pagesize) == 0 && zb_set_max_file_size(zb, limit) == 0 &&
              zb_write(zb, data.data(), data.size()) == static_cast<ptrdiff_t>(data.size());
    zb_close(zb);
    return ok ? name : "";
}

/* name.zbm beside a series of 1 MiB raw files. */
std::string make_zbm(const TempDir &dir, const bytes &data)
{
    return write_through_library(dir.file("image.zbm"), data, 65536, 1048576);
}

/* A directory of ZEB members of at most 2 MiB each, pages of 64 KiB. */
std::string make_zbd(const TempDir &dir, const bytes &data)
{
    return write_through_library(dir.file("image.zbd"), data, 65536, 2 * 1048576);
}

} // namespace

const std::vector<container> &all_containers()
{
    static const std::vector<container> list = {
        {"raw", 0, make_raw},
        {"split_raw", 5, make_split_raw},
        {"zbm", 6, make_zbm},
        {"zbd", 2, make_zbd},
    };
    return list;
}

} // namespace zt
