/*
 * zb_segment_list.h -- the segments of an open image, in the order in which
 * the segment iteration returns them.
 */
#ifndef ZB_SEGMENT_LIST_H
#define ZB_SEGMENT_LIST_H

#include <zeblib.h>

#include <cstdint>
#include <string>
#include <vector>

struct zb_segment_entry {
    std::string name;
    uint32_t datalen;
    uint32_t arg;
};

class zb_segment_list : public std::vector<zb_segment_entry> {
  public:
    /* Appends every segment of the image; 0, or -1 when the iteration cannot
     * be restarted. */
    ZEBLIB_EXPORT int load(zb_handle *zb);
    ZEBLIB_EXPORT bool has_signatures() const;
    ZEBLIB_EXPORT bool contains(const std::string &name) const;
};

#endif
