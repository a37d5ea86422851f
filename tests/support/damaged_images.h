/*
 * damaged_images.h -- images written through the library and then damaged
 * as acquisitions are: a ZEB file cut 1000 bytes short inside its last page
 * (with the image size stored at the end, as the writer stores it, and at
 * the start), a ZEB file holding a segment whose name has 64 bytes, a ZBD
 * directory with one cut member and a ZBM image whose metadata file is cut
 * off; each with the bytes a salvage open gives and where the damage is,
 * found in the files by hand from the format table.
 */
#ifndef ZEBLIB_TEST_DAMAGED_IMAGES_H
#define ZEBLIB_TEST_DAMAGED_IMAGES_H

#include "support/support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zt {

/* One segment of a ZEB file: its stored name and where it lies. */
struct placed_segment {
    std::string name;
    uint64_t start = 0, end = 0;
};
/* The segments of a ZEB file, read by hand from offset 8 up to the first
 * that does not check whole. */
std::vector<placed_segment> zeb_layout(const bytes &file);
/* The segment of that name (a failure of the test when there is none). */
placed_segment segment_named(const std::vector<placed_segment> &layout, const std::string &name);

/* The image bytes every damaged image was written with: 20000 bytes of
 * noise in pages of 4096 bytes (the last page short), so that no page
 * compresses and a cut of 1000 bytes stays inside a page. */
inline constexpr uint32_t kDamagedPageSize = 4096;
inline constexpr size_t kDamagedImageSize = 20000;
bytes damaged_image_data();

struct damaged_image {
    std::string label;
    std::string name;         /* relative to the directory it was made in */
    std::string strict_error; /* the strict open's reason */
    bytes salvaged;           /* the image a salvage open gives (zeros where pages are missing) */
    /* The image's bytes that are lost inside its size: [first, end). */
    std::vector<std::pair<uint64_t, uint64_t>> lost;
    /* The salvage record, in order: the kind, the file (as the image's
     * name leads to it), the message and, for bytes stepped over, how
     * many. */
    struct entry {
        uint32_t kind;
        std::string file, message;
        uint64_t skipped;
    };
    std::vector<entry> record;
    /* What the library reports on the way to refusing the image (the
     * failed open of a ZBD member), "" for nothing. */
    std::string strict_report = "";
};

/* Makes the damaged images in dir:
 *   cut.zeb    written and closed, then cut 1000 bytes short inside page4:
 *              the stored size went with the cut, the image is the four
 *              pages before it;
 *   sized.zeb  the same with "imagesize" stored first: page 4 is missing
 *              inside the size;
 *   long.zeb   a segment named by 64 bytes before page0;
 *   cut.zbd    a directory of one page per member, file_002.zeb cut 1000
 *              bytes short inside page2;
 *   cut.zbm    a ZBM image whose metadata file is cut inside the value of
 *              "imagesize", the raw series whole. */
std::vector<damaged_image> make_damaged_images(const std::string &dir);

} // namespace zt

#endif
