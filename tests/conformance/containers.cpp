/*
 * containers.cpp -- the test image makers, one per container format.
 */
#include "containers.h"

#include <zeblib.h>

#include <fcntl.h>
#include <unistd.h>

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

/* A ZEB file written through the library in odd-sized writes, so that
 * pages are filled in parts; page size 0 keeps the default. */
std::string write_zeb(const std::string &name, const bytes &data, uint32_t pagesize, int type,
                      int level)
{
    zb_handle *zb = zb_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    if (!zb)
        return "";
    bool ok = pagesize == 0 || zb_change_pagesize(zb, pagesize) == 0;
    zb_set_compression(zb, type, level);
    for (size_t done = 0; ok && done < data.size();) {
        size_t n = std::min<size_t>(100003, data.size() - done);
        ok = zb_write(zb, data.data() + done, n) == static_cast<ptrdiff_t>(n);
        done += n;
    }
    zb_close(zb);
    return ok ? name : "";
}

std::string make_zeb_plain(const TempDir &dir, const bytes &data)
{
    return write_zeb(dir.file("image.zeb"), data, 65536, ZB_COMPRESSION_NONE, 0);
}
std::string make_zeb_zlib(const TempDir &dir, const bytes &data)
{
    return write_zeb(dir.file("image.zeb"), data, 65536, ZB_COMPRESSION_ZLIB, -1);
}
std::string make_zeb_zlib9(const TempDir &dir, const bytes &data)
{
    return write_zeb(dir.file("image.zeb"), data, 131072, ZB_COMPRESSION_ZLIB, 9);
}
std::string make_zeb_lzma(const TempDir &dir, const bytes &data)
{
    return write_zeb(dir.file("image.zeb"), data, 65536, ZB_COMPRESSION_LZMA, 0);
}
std::string make_zeb_default_page(const TempDir &dir, const bytes &data)
{
    return write_zeb(dir.file("image.zeb"), data, 0, ZB_COMPRESSION_ZLIB, -1);
}

} // namespace

const std::vector<container> &all_containers()
{
    static const std::vector<container> list = {
        {"raw", 0, make_raw},
        {"zeb_plain", 1, make_zeb_plain},
        {"zeb_zlib", 1, make_zeb_zlib},
        {"zeb_zlib9", 1, make_zeb_zlib9},
        {"zeb_lzma", 1, make_zeb_lzma},
        {"zeb_default_page", 1, make_zeb_default_page},
        {"ewf", 7, make_ewf},
    };
    return list;
}

} // namespace zt
