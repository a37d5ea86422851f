/*
 * fuzz_zbd.cpp -- a ZBD directory: x.zbd holds a good first member
 * file_000.zeb, made once through the library, and the input as the second
 * member file_001.zeb.
 */
#include "fixtures.h"

#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fz::bytes first = [] {
        std::string made = fz::scratch("made.zbd");
        fz::make_zbd_image(made);
        fz::bytes b = fz::read_file(made + "/file_000.zeb");
        fz::remove_tree(made);
        return b;
    }();
    static const std::string dir = fz::scratch("x.zbd");
    fz::remove_tree(dir);
    mkdir(dir.c_str(), 0755);
    fz::write_file(dir + "/file_000.zeb", first);
    fz::write_file(dir + "/file_001.zeb", data, size);
    fz::open_and_read(dir);
    return 0;
}
