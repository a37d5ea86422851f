/*
 * layout_svg.h -- a picture of an image's layout: one bar scaled to the
 * image, coloured by what its pages hold (stored, all zeros, missing,
 * undecodable) with the bad-sector runs beneath, a legend and the counts.
 * An SVG document that a browser shows as it is.
 */
#ifndef DEDOVU_LAYOUT_SVG_H
#define DEDOVU_LAYOUT_SVG_H

#include <cstdint>
#include <string>
#include <vector>

namespace dedovu {

enum class region_kind { stored, zero, missing, undecodable, bad_sectors };

struct layout_region {
    region_kind kind = region_kind::stored;
    uint64_t offset = 0; /* bytes */
    uint64_t length = 0;
    uint64_t count = 0; /* pages (or sectors, for bad-sector runs) the region holds */
};

struct image_layout {
    std::string name; /* shown as the title (escaped) */
    uint64_t size = 0;
    uint32_t page_size = 0; /* 0: the image has no pages */
    std::vector<layout_region> regions; /* pages, in order of offset */
    std::vector<layout_region> bad;     /* bad-sector runs, in order of offset */
};

/* Adjacent regions of the same kind joined into one. */
std::vector<layout_region> join_regions(const std::vector<layout_region> &regions);

/* The SVG document.  Every region is one rect whose attributes
 * data-kind, data-offset and data-length say what it stands for. */
std::string layout_svg(const image_layout &layout);

const char *region_kind_name(region_kind k);

} // namespace dedovu

#endif
