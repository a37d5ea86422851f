/*
 * segment_list.cpp -- the segments of an open image in iteration order,
 * gathered through segment access.
 */
#include "handle.h"

#include <zb_segment_list.h>

// Fills the list by rewinding the handle's segment iteration and stepping through it, then answers
// lookups without touching the handle. load appends without clearing, so a second call on one list
// repeats the entries.
int zb_segment_list::load(zb_handle *zb)
{
    if (zb_rewind_seg(zb) != 0)
        return -1;
    char name[64];
    for (;;) {
        uint32_t arg = 0;
        size_t len = 0;
        name[0] = 0;
        if (zb_get_next_seg(zb, name, sizeof name, &arg, nullptr, &len) != 0)
            break;
        // A nameless entry is skipped, not taken as the end.
        if (name[0] == 0)
            continue;
        push_back(zb_segment_entry{name, static_cast<uint32_t>(len), arg});
    }
    return 0;
}

bool zb_segment_list::has_signatures() const
{
    for (const auto &e : *this)
        if (zb_has_suffix(e.name, "/sha256"))
            return true;
    return false;
}

bool zb_segment_list::contains(const std::string &name) const
{
    for (const auto &e : *this)
        if (e.name == name)
            return true;
    return false;
}
