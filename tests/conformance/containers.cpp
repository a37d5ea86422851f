/*
 * containers.cpp -- the test image makers, one per container format.
 */
#include "containers.h"

#include <unistd.h>

#include <cstdio>

namespace zt {

namespace {

std::string make_raw(const TempDir &dir, const bytes &data)
{
    std::string name = dir.file("image.raw");
    write_file(name, data);
    return name;
}

/* EWF through ewf-tools, in segment files of 1 MiB so that reads cross
 * segment files. */
std::string make_ewf(const TempDir &dir, const bytes &data)
{
    std::string raw = make_raw(dir, data);
    run_result r = run({"/bin/sh", "-c",
                        "exec ewfacquirestream -q -S 1048576 -C conformance -N notes -t '" +
                            dir.file("image") + "' < '" + raw + "'"});
    if (r.status != 0) {
        fprintf(stderr, "ewfacquirestream failed (status %d; the ewf-tools package is needed): %s\n",
                r.status, r.err.c_str());
        return "";
    }
    unlink(raw.c_str());
    return dir.file("image.E01");
}

} // namespace

const std::vector<container> &all_containers()
{
    static const std::vector<container> list = {
        {"raw", 0, make_raw},
        {"ewf", 7, make_ewf},
    };
    return list;
}

} // namespace zt
