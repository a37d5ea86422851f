/*
 * zeblib_copy.cpp -- copies a disk image into a new one with zeblib: the
 * bytes, the sector size and the metadata segments (where the container
 * stores segments).  The container of the copy follows its name: .zeb a ZEB
 * file, .zbd a ZBD directory, .zbm a ZBM image, .000 a split raw series.
 *
 * Build against an installed zeblib with pkg-config:
 *
 *     c++ -std=c++17 -o zeblib_copy zeblib_copy.cpp $(pkg-config --cflags --libs zeblib)
 *     ./zeblib_copy disk.raw disk.zeb
 *
 * or with CMake (find_package(zeblib)), see CMakeLists.txt beside it.
 */
#include <zb_segment_list.h>
#include <zeblib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct closer {
    void operator()(zb_handle *zb) const { zb_close(zb); }
};
using image = std::unique_ptr<zb_handle, closer>;

int fail(const std::string &what)
{
    fprintf(stderr, "zeblib_copy: %s: %s\n", what.c_str(), strerror(errno));
    return 1;
}

/* A segment worth copying: metadata, not a page or a record of encryption
 * or signatures, and not one the new image has made itself (its sizes). */
bool copied(zb_handle *to, const std::string &name)
{
    char suffix[16];
    return !name.empty() && zb_page_number_of(name.c_str()) < 0 &&
           zb_page_hash_number_of(name.c_str(), suffix, sizeof suffix) < 0 &&
           !zb_is_signature_segment(name.c_str()) && !zb_is_encryption_segment(name.c_str()) &&
           name != "imagesize" && zb_get_seg(to, name.c_str(), nullptr, nullptr, nullptr) != 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s source destination\n", argv[0]);
        return 2;
    }
    image from(zb_open(argv[1], O_RDONLY, 0));
    if (!from)
        return fail(argv[1]);
    /* An existing file is never overwritten: refused here with a plain
     * message, and by O_EXCL should it appear in between. */
    if (access(argv[2], F_OK) == 0) {
        errno = EEXIST;
        return fail(argv[2]);
    }
    image to(zb_open(argv[2], O_RDWR | O_CREAT | O_EXCL, 0644));
    if (!to)
        return fail(argv[2]);
    if (zb_change_sectorsize(to.get(), zb_sector_size(from.get())) != 0)
        return fail(argv[2]);

    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        ptrdiff_t n = zb_read(from.get(), buffer.data(), buffer.size());
        if (n < 0)
            return fail(argv[1]);
        if (n == 0)
            break;
        if (zb_write(to.get(), buffer.data(), static_cast<size_t>(n)) != n)
            return fail(argv[2]);
    }

    zb_segment_list segments;
    if (segments.load(from.get()) != 0)
        return fail(argv[1]);
    for (const zb_segment_entry &s : segments) {
        if (!copied(to.get(), s.name))
            continue;
        std::vector<unsigned char> value(s.datalen);
        size_t len = value.size();
        uint32_t arg = 0;
        if (zb_get_seg(from.get(), s.name.c_str(), &arg, value.data(), &len) != 0)
            return fail(argv[1] + (": " + s.name));
        if (zb_update_seg(to.get(), s.name.c_str(), arg, value.data(), len) != 0) {
            /* A split raw series holds the bytes only. */
            if (errno == ZB_ERROR_UNSUPPORTED)
                break;
            return fail(argv[2] + (": " + s.name));
        }
    }

    /* Closing writes the last pages and the image size. */
    if (zb_close(to.release()) != 0)
        return fail(argv[2]);
    return 0;
}
