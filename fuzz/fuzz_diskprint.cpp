/*
 * fuzz_diskprint.cpp -- the reader of stored diskprints (divovarazuz -x):
 * the input is the XML document.  Its hash elements are read, their digests
 * decoded, the strongest algorithm chosen, and the first few ranges hashed
 * over a small fixed image as a verification would.
 */
#include "diskprint.h"
#include "fixtures.h"

#include <fcntl.h>

namespace {

constexpr size_t kRangesHashed = 8;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static zb_handle *image = [] {
        std::string name = fz::scratch("dp.raw");
        fz::write_file(name, fz::pattern(65536, 9));
        return zb_open(name.c_str(), O_RDONLY, 0);
    }();
    std::vector<region> regions;
    read_diskprint(reinterpret_cast<const char *>(data), size, regions);
    const EVP_MD *md = strongest_digest(regions);
    if (!md)
        return 0;
    const char *short_name = OBJ_nid2sn(EVP_MD_get_type(md));
    for (size_t i = 0; short_name && image && i < regions.size() && i < kRangesHashed; i++) {
        if (regions[i].alg != short_name)
            continue;
        region fresh(regions[i].start, regions[i].bytes);
        region_hash(fresh, image, regions[i].alg.c_str());
    }
    return 0;
}
