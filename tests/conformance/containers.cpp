/*
 * containers.cpp -- the test image makers, one per container format.
 */
#include "containers.h"

#include <openssl/evp.h>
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
        fprintf(stderr,
                "ewfacquirestream failed (status %d; the ewf-tools package is needed): %s\n",
                r.status, r.err.c_str());
        return "";
    }
    unlink(raw.c_str());
    return dir.file("image.E01");
}

/* The descriptive metadata an acquisition leaves, as the EWF maker gives its
 * image: case number, notes, an image identifier and the MD5 of the bytes. */
bool describe(zb_handle *zb, const bytes &data)
{
    unsigned char md5[EVP_MAX_MD_SIZE];
    unsigned int md5_len = 0;
    if (EVP_Digest(data.data(), data.size(), md5, &md5_len, EVP_md5(), nullptr) != 1)
        return false;
    return zb_update_seg(zb, "case_num", 0, "conformance", 11) == 0 &&
           zb_update_seg(zb, "acquisition_notes", 0, "notes", 5) == 0 &&
           zb_create_image_gid(zb) >= 0 && zb_update_seg(zb, "md5", 0, md5, md5_len) == 0;
}

/* Writes the bytes through the library into a new image of the given name,
 * after setup(handle) has prepared it and the metadata is stored, in
 * odd-sized writes so that pages are filled in parts; "" when setup or a
 * write fails. */
template <class Setup>
std::string write_image(const std::string &name, const bytes &data, Setup setup)
{
    zb_handle *zb = zb_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    if (!zb)
        return "";
    bool ok = setup(zb) && describe(zb, data);
    for (size_t done = 0; ok && done < data.size();) {
        size_t n = std::min<size_t>(100003, data.size() - done);
        ok = zb_write(zb, data.data() + done, n) == static_cast<ptrdiff_t>(n);
        done += n;
    }
    zb_close(zb);
    return ok ? name : "";
}

/* A ZEB file of the given page size and compression; page size 0 keeps the
 * default. */
std::string write_zeb(const std::string &name, const bytes &data, uint32_t pagesize, int type,
                      int level)
{
    return write_image(name, data, [&](zb_handle *zb) {
        bool ok = pagesize == 0 || zb_change_pagesize(zb, pagesize) == 0;
        zb_set_compression(zb, type, level);
        return ok;
    });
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

/* The passphrases of the encrypted images, and how they are given. */
const char kZebPassphrase[] = "conformance zeb";
const char kZbdPassphrase[] = "conformance zbd\n";
const char kZbmPassphrase[] = "conformance zbm";

std::string make_zeb_encrypted(const TempDir &dir, const bytes &data)
{
    scoped_env pass("ZEBLIB_PASSPHRASE", kZebPassphrase);
    return write_zeb(dir.file("image.zeb"), data, 65536, ZB_COMPRESSION_ZLIB, -1);
}

/* EWF through the library's own writer: deflate at the fast level, chunks
 * of 16 KiB coded on four workers, segment files of at most 1 MiB. */
std::string make_ewf_written(const TempDir &dir, const bytes &data)
{
    return write_image(dir.file("image.E01"), data, [](zb_handle *zb) {
        zb_set_compression(zb, ZB_COMPRESSION_ZLIB, 1);
        return zb_change_pagesize(zb, 16384) == 0 && zb_set_max_file_size(zb, 1048576) == 0 &&
               zb_set_threads(zb, 4) == 0;
    });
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
                   bytes(data.begin() + static_cast<long>(at),
                         data.begin() + static_cast<long>(at + n)));
    }
    return dir.file("image.000");
}

/* A new split image with the given page size and file size limit. */
std::string write_split_image(const std::string &name, const bytes &data, uint32_t pagesize,
                              int64_t limit)
{
    return write_image(name, data, [&](zb_handle *zb) {
        return zb_change_pagesize(zb, pagesize) == 0 && zb_set_max_file_size(zb, limit) == 0;
    });
}

/* name.zbm beside a series of 1 MiB raw files. */
std::string make_zbm(const TempDir &dir, const bytes &data)
{
    return write_split_image(dir.file("image.zbm"), data, 65536, 1048576);
}

/* A directory of ZEB members of at most 2 MiB each, pages of 64 KiB. */
std::string make_zbd(const TempDir &dir, const bytes &data)
{
    return write_split_image(dir.file("image.zbd"), data, 65536, 2 * 1048576);
}

/* Members of 2 MiB, each with its own key under the one passphrase, read
 * from a descriptor once for the whole directory. */
std::string make_zbd_encrypted(const TempDir &dir, const bytes &data)
{
    passphrase_fd pass(kZbdPassphrase);
    return write_split_image(dir.file("image.zbd"), data, 65536, 2 * 1048576);
}

/* The metadata file encrypted; the raw series is stored as it is. */
std::string make_zbm_encrypted(const TempDir &dir, const bytes &data)
{
    scoped_env pass("ZEBLIB_PASSPHRASE", kZbmPassphrase);
    return write_split_image(dir.file("image.zbm"), data, 65536, 1048576);
}

} // namespace

opening_env::opening_env(const container &c)
{
    for (const std::string &entry : c.env) {
        const size_t eq = entry.find('=');
        vars_.push_back(std::make_unique<scoped_env>(entry.substr(0, eq).c_str(),
                                                     entry.substr(eq + 1).c_str()));
    }
    if (c.fd_passphrase)
        fd_ = std::make_unique<passphrase_fd>(c.fd_passphrase);
}

const std::vector<container> &all_containers()
{
    static const std::vector<container> list = {
        {"raw", 0, make_raw, {}, nullptr},
        {"zeb_plain", 1, make_zeb_plain, {}, nullptr},
        {"zeb_zlib", 1, make_zeb_zlib, {}, nullptr},
        {"zeb_zlib9", 1, make_zeb_zlib9, {}, nullptr},
        {"zeb_lzma", 1, make_zeb_lzma, {}, nullptr},
        {"zeb_default_page", 1, make_zeb_default_page, {}, nullptr},
        {"ewf", 7, make_ewf, {}, nullptr},
        {"ewf_written", 7, make_ewf_written, {}, nullptr},
        {"split_raw", 5, make_split_raw, {}, nullptr},
        {"zbm", 6, make_zbm, {}, nullptr},
        {"zbd", 2, make_zbd, {}, nullptr},
        {"zeb_encrypted",
         1,
         make_zeb_encrypted,
         {std::string("ZEBLIB_PASSPHRASE=") + kZebPassphrase},
         nullptr},
        {"zbd_encrypted", 2, make_zbd_encrypted, {}, kZbdPassphrase},
        {"zbm_encrypted",
         6,
         make_zbm_encrypted,
         {std::string("ZEBLIB_PASSPHRASE=") + kZbmPassphrase},
         nullptr},
    };
    return list;
}

} // namespace zt
