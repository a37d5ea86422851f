/*
 * zeb_toc.cpp -- the ZEB driver's table of contents: the in-memory list of
 * the segments of an open file (name, offset, on-disk length), built by one
 * walk at open and kept current by every write and deletion.  Entries are
 * never removed; a deleted segment leaves a free slot (null name) that a
 * later write takes.  Lookups return the first entry of a name.
 *
 * Beside the table the driver keeps, in the same private state, an index from
 * name to first entry and the set of free slots (so that lookups and updates
 * do not walk a table of one entry per page), and the set of filler segments
 * of the file (so that the search for reusable space does not walk the file).
 */
#include "zb_sys.h"
#include "zeb_internal.h"

#include <cinttypes>
#include <cstring>
#include <new>
#include <string>

namespace {

uint64_t on_disk_length(const char *name, uint64_t data_len)
{
    return data_len + strlen(name) + ZEB_SEG_OVERHEAD;
}

/* Records that entry i now carries `name`; may throw bad_alloc. */
void index_name(zeb_private *p, const std::string &name, size_t i)
{
    auto [it, added] = p->names.try_emplace(name);
    if (added || i < it->second.first)
        it->second.first = i;
    it->second.count++;
}

/* Index of the first entry carrying the name, or SIZE_MAX. */
size_t first_of(zeb_private *p, const char *name)
{
    auto it = p->names.find(name);
    return it == p->names.end() ? SIZE_MAX : it->second.first;
}

/* Replaces the walk's text of a segment that stops the strict table build
 * (result r at `offset`; `name` as far as the walk read it) by one that
 * names the segment and the byte, and sets errno: EINVAL for a name of 64
 * bytes or more, which the library does not read, EIO for damage. */
void name_failure(zb_handle *zb, uint64_t offset, int r, const char *name)
{
    unsigned char h[ZEB_SEGH_LEN] = {};
    const int fd = fileno(zeb_stream(zb));
    const bool have = zb_sys.pread(fd, h, sizeof h, static_cast<off_t>(offset)) ==
                      static_cast<ssize_t>(sizeof h);
    const uint32_t nlen = have ? zeb_be32(h + 4) : 0;
    const uint64_t dlen = have ? zeb_be32(h + 8) : 0;
    const std::string shown = zb_printable(name, strnlen(name, 63), 64);
    if (r == -2 || r == -5) {
        zb_set_error_text(zb, "segment name of %" PRIu32 " bytes at byte %" PRIu64, nlen, offset);
        errno = EINVAL;
        return;
    }
    errno = EIO;
    if (r == -4 || !have || memcmp(h, zeb_segh_magic, 4) != 0) {
        zb_set_error_text(zb, "damaged segment header at byte %" PRIu64, offset);
        return;
    }
    const int64_t size = zeb_file_size(zb);
    const uint64_t end = offset + ZEB_SEG_OVERHEAD + nlen + dlen;
    if (size >= 0 && end > static_cast<uint64_t>(size)) {
        zb_set_error_text(zb, "cut off inside segment %s at byte %" PRIu64, shown.c_str(), offset);
        return;
    }
    unsigned char t[ZEB_SEGT_LEN] = {};
    if (zb_sys.pread(fd, t, sizeof t, static_cast<off_t>(end - ZEB_SEGT_LEN)) ==
            static_cast<ssize_t>(sizeof t) &&
        memcmp(t, zeb_segt_magic, 4) == 0)
        zb_set_error_text(zb,
                          "segment %s at byte %" PRIu64 " gives %" PRIu32
                          " bytes in its tail, %" PRIu64 " by its header",
                          shown.c_str(), offset, zeb_be32(t + 4), end - offset);
    else
        zb_set_error_text(zb, "damaged tail of segment %s at byte %" PRIu64, shown.c_str(),
                          offset);
}

} // namespace

int zeb_attach_stream(zb_handle *zb, FILE *f)
{
    auto *p = new (std::nothrow) zeb_private{};
    if (!p)
        return -1;
    p->seg_file = f;
    zb->driver_private = p;
    return 0;
}

int zeb_private_release(zb_handle *zb)
{
    zeb_private *p = zeb_private_of(zb);
    if (!p)
        return 0;
    int r = 0;
    if (p->seg_file && zb_sys.fclose(p->seg_file) != 0)
        r = -1;
    delete p;
    zb->driver_private = nullptr;
    return r;
}

/* ---- fillers ---- */

void zeb_fillers_overwritten(zb_handle *zb, uint64_t offset, uint64_t length)
{
    zeb_private *p = zeb_private_of(zb);
    auto it = p->fillers.lower_bound(offset);
    while (it != p->fillers.end() && it->first - offset < length) {
        p->fillers_by_size.erase({it->second, it->first});
        it = p->fillers.erase(it);
    }
}

void zeb_fillers_add(zb_handle *zb, uint64_t offset, uint64_t data_len)
{
    zeb_private *p = zeb_private_of(zb);
    try {
        auto [it, added] = p->fillers.try_emplace(offset, data_len);
        if (!added) {
            p->fillers_by_size.erase({it->second, offset});
            it->second = data_len;
        }
        p->fillers_by_size.insert({data_len, offset});
    } catch (...) {
        /* Out of memory: the filler is merely not offered for reuse. */
        p->fillers_by_size.erase({data_len, offset});
        p->fillers.erase(offset);
    }
}

void zeb_fillers_cut(zb_handle *zb, uint64_t offset)
{
    zeb_fillers_overwritten(zb, offset, UINT64_MAX - offset);
}

bool zeb_fillers_best(zb_handle *zb, uint64_t needed, uint64_t *offset, uint64_t *data_len)
{
    zeb_private *p = zeb_private_of(zb);
    auto it = p->fillers_by_size.lower_bound({needed, 0});
    if (it == p->fillers_by_size.end())
        return false;
    bool small = needed < ZEB_FILLER_CLASS;
    if ((it->first < ZEB_FILLER_CLASS) != small)
        return false;
    *data_len = it->first;
    *offset = it->second;
    return true;
}

/* ---- the table ---- */

int zeb_toc_build(zb_handle *zb)
{
    zeb_toc_free(zb);
    zeb_private *p = zeb_private_of(zb);
    p->fillers.clear();
    p->fillers_by_size.clear();
    p->ends_inside_segment = false;
    zeb_rewind_seg(zb);
    for (;;) {
        int64_t offset = zeb_tell(zb);
        char name[64];
        size_t len = 0;
        name[0] = 0;
        int r = zb_get_next_segv(zb, name, sizeof name, nullptr, nullptr, &len);
        if (r == -1) {
            int64_t size = zeb_file_size(zb);
            if (offset >= 0 && size > offset)
                p->ends_inside_segment = true;
            return 0;
        }
        if (r != 0) {
            if (offset >= 0) {
                name_failure(zb, static_cast<uint64_t>(offset), r, name);
                zeb_seek(zb, static_cast<uint64_t>(offset));
            }
            return r;
        }
        if (zeb_toc_append(zb, name, static_cast<uint64_t>(offset), len) != 0)
            return -1;
        if (name[0] == 0)
            zeb_fillers_add(zb, static_cast<uint64_t>(offset), len);
    }
}

/* The table functions run on an open handle, whose private state (with
 * the name index and the free slots) zeb_open has made. */

int zeb_toc_append(zb_handle *zb, const char *name, uint64_t offset, uint64_t data_len)
{
    zeb_private *p = zeb_private_of(zb);
    try {
        p->toc.push_back(zeb_toc_entry{std::string(name), offset, on_disk_length(name, data_len)});
        try {
            index_name(p, *p->toc.back().name, p->toc.size() - 1);
        } catch (...) {
            p->toc.pop_back();
            throw;
        }
    } catch (...) {
        zb_report(zb, "realloc() failed in zeb_toc_append. toc_count=%d\n",
                     static_cast<int>(p->toc.size()));
        return -1;
    }
    return 0;
}

int zeb_toc_update(zb_handle *zb, const char *name, uint64_t offset, uint64_t data_len)
{
    zeb_private *p = zeb_private_of(zb);
    /* A named segment keeps the entry it already has, so that no older entry
     * of the same name is left behind pointing at space that is later freed.
     * Fillers share the empty name and take the first free slot or the first
     * filler entry, whichever comes first. */
    size_t i = first_of(p, name);
    if (name[0] == 0 || i == SIZE_MAX) {
        size_t free_slot = p->free_slots.empty() ? SIZE_MAX : *p->free_slots.begin();
        if (free_slot < i)
            i = free_slot;
    }
    if (i == SIZE_MAX)
        return zeb_toc_append(zb, name, offset, data_len);

    zeb_toc_entry &e = p->toc[i];
    if (!e.name) {
        try {
            index_name(p, name, i);
        } catch (...) {
            return zeb_toc_append(zb, name, offset, data_len);
        }
        e.name = std::string(name);
        p->free_slots.erase(i);
    }
    e.offset = offset;
    e.length = on_disk_length(name, data_len);
    return 0;
}

zeb_toc_entry *zeb_toc_lookup(zb_handle *zb, const char *name)
{
    zeb_private *p = zeb_private_of(zb);
    size_t i = first_of(p, name);
    return i == SIZE_MAX ? nullptr : &p->toc[i];
}

int zeb_toc_del(zb_handle *zb, const char *name)
{
    zeb_private *p = zeb_private_of(zb);
    auto it = p->names.find(name);
    if (it == p->names.end())
        return -1;
    size_t i = it->second.first;
    p->toc[i].name.reset();
    if (--it->second.count == 0) {
        p->names.erase(it);
    } else {
        /* Another entry of the name: the next one becomes the first. */
        size_t j = i + 1;
        while (!(p->toc[j].name && *p->toc[j].name == name))
            j++;
        it->second.first = j;
    }
    try {
        p->free_slots.insert(i);
    } catch (...) {
        /* Out of memory: the slot is merely not offered for reuse. */
    }
    return 0;
}

int zeb_toc_free(zb_handle *zb)
{
    if (zeb_private *p = zeb_private_of(zb)) {
        p->toc.clear();
        p->toc.shrink_to_fit();
        p->names.clear();
        p->free_slots.clear();
    }
    return 0;
}

void zeb_toc_print(zb_handle *zb)
{
    fputs("ZB DIRECTORY:\n", stdout);
    for (const zeb_toc_entry &e : zeb_private_of(zb)->toc)
        if (e.name)
            printf("%-32s @%" PRIu64 " len: %" PRIu64 " \n", e.name->c_str(), e.offset, e.length);
}
