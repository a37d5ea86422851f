/*
 * containers.cpp -- the test image makers, one per container format.
 */
#include "containers.h"

namespace zt {

namespace {

std::string make_raw(const TempDir &dir, const bytes &data)
{
    std::string name = dir.file("image.raw");
    write_file(name, data);
    return name;
}

} // namespace

const std::vector<container> &all_containers()
{
    static const std::vector<container> list = {
        {"raw", 0, make_raw},
    };
    return list;
}

} // namespace zt
