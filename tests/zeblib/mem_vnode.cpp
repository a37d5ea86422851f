/*
 * mem_vnode.cpp -- the in-memory test driver.
 */
#include "mem_vnode.h"

#include <cstring>

namespace {

// Implements a driver over a process-wide map from image name to segments. Opening binds a handle
// to its image's segments through a heap-allocated state, which closing frees while the segments
// stay for a later open. Listing walks an iterator kept in that state and hands each name to the
// lookup function for arg and data. Handles on the same name share the segments, but each has its
// own listing position.
struct mem_state {
    // Points into mem_images(); std::map keeps its elements in place when other images are added.
    std::map<std::string, mem_segment> *segs;
    std::map<std::string, mem_segment>::iterator it;
};

mem_state *state(zb_handle *zb) { return static_cast<mem_state *>(zb->driver_private); }

int mem_identify(const char *name, int) { return strncmp(name, "mem:", 4) == 0 ? 1 : 0; }

int mem_open(zb_handle *zb)
{
    // operator[] creates an empty image for an unknown name, so an open does not fail for want of
    // one.
    auto *s = new mem_state{&mem_images()[zb->filename], {}};
    s->it = s->segs->begin();
    zb->driver_private = s;
    return 0;
}

int mem_close(zb_handle *zb)
{
    delete state(zb);
    zb->driver_private = nullptr;
    return 0;
}

int mem_vstat(zb_handle *zb, zb_vnode_info *info)
{
    info->imagesize = static_cast<int64_t>(zb->image_size);
    info->pagesize = zb->image_pagesize;
    info->paged = 1;
    info->metadata_segments = 1;
    info->segment_count = static_cast<uint32_t>(state(zb)->segs->size());
    return 0;
}

int mem_get_seg(zb_handle *zb, const char *name, uint32_t *arg, void *data, size_t *datalen)
{
    auto &segs = *state(zb)->segs;
    auto f = segs.find(name);
    if (f == segs.end())
        return -1;
    if (arg)
        *arg = f->second.arg;
    // datalen is capacity in, length out. Without data only the length is returned; a buffer too
    // small gives -2 and leaves datalen as it was, though arg is already set.
    if (datalen) {
        if (data && *datalen < f->second.value.size())
            return -2;
        if (data)
            memcpy(data, f->second.value.data(), f->second.value.size());
        *datalen = f->second.value.size();
    }
    return 0;
}

int mem_get_next_seg(zb_handle *zb, char *name, size_t namelen, uint32_t *arg, void *data,
                     size_t *datalen)
{
    mem_state *s = state(zb);
    if (s->it == s->segs->end())
        return -1;
    // Steps on before the size checks, so a segment refused with -2 is passed over by the next
    // call.
    auto cur = s->it++;
    if (cur->first.size() + 1 > namelen)
        return -2;
    memcpy(name, cur->first.c_str(), cur->first.size() + 1);
    return mem_get_seg(zb, name, arg, data, datalen);
}

int mem_rewind_seg(zb_handle *zb)
{
    state(zb)->it = state(zb)->segs->begin();
    return 0;
}

int mem_update_seg(zb_handle *zb, const char *name, uint32_t arg, const void *value, size_t len)
{
    auto *p = static_cast<const unsigned char *>(value);
    (*state(zb)->segs)[name] = mem_segment{arg, std::vector<unsigned char>(p, p + len)};
    // A listing under way starts again from the first segment after an update.
    state(zb)->it = state(zb)->segs->begin();
    return 0;
}

int mem_del_seg(zb_handle *zb, const char *name)
{
    state(zb)->it = state(zb)->segs->begin();
    return state(zb)->segs->erase(name) ? 0 : -1;
}

} // namespace

std::map<std::string, std::map<std::string, mem_segment>> &mem_images()
{
    // Built on the first call, so callers need not care about initialization order between source
    // files.
    static std::map<std::string, std::map<std::string, mem_segment>> images;
    return images;
}

const zb_vnode mem_vnode = {100,           0,           "Memory",       mem_identify,
                            mem_open,      mem_close,   mem_vstat,      mem_get_seg,
                            mem_get_next_seg, mem_rewind_seg, mem_update_seg, mem_del_seg,
                            nullptr,       nullptr};
