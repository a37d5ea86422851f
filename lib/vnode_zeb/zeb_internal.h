/*
 * zeb_internal.h -- internals of the ZEB segment-file driver, shared by its
 * reading half (vnode_zeb.cpp), its table of contents (zeb_toc.cpp) and its
 * writing half (zeb_write.cpp).
 *
 * A ZEB file is the 8-byte header "ZEB10\r\n\0" followed by segments with no
 * gaps.  Each segment is a 16-byte header (magic "ZEB\0", name_len, data_len,
 * arg; big-endian 32-bit), the name, the data and an 8-byte tail (magic
 * "ATT\0", segsize = name_len + data_len + 24).  A segment with the empty name
 * is a filler: free space that later writes may reuse.
 */
#ifndef ZEBLIB_VNODE_ZEB_INTERNAL_H
#define ZEBLIB_VNODE_ZEB_INTERNAL_H

#include "handle.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

constexpr size_t ZEB_HEADER_LEN = 8;
constexpr size_t ZEB_SEGH_LEN = 16;
constexpr size_t ZEB_SEGT_LEN = 8;
constexpr uint64_t ZEB_SEG_OVERHEAD = ZEB_SEGH_LEN + ZEB_SEGT_LEN; /* 24 */
constexpr uint32_t ZEB_MAX_NAME_LEN = 64;   /* larger name_len values are refused */
constexpr uint32_t ZEB_FILLER_CLASS = 1024; /* size classes of reusable free space */

extern const unsigned char zeb_file_header[ZEB_HEADER_LEN]; /* "ZEB10\r\n\0" */
extern const unsigned char zeb_segh_magic[4];               /* "ZEB\0" */
extern const unsigned char zeb_segt_magic[4];               /* "ATT\0" */

/* A big-endian 32-bit field of a header or tail. */
inline uint32_t zeb_be32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

/* One entry of the table of contents: a segment recorded at a file offset.
 * A name of std::nullopt marks a freed slot; the empty name is a filler
 * segment. */
struct zeb_toc_entry {
    std::optional<std::string> name;
    uint64_t offset = 0;
    uint64_t length = 0;
};

/* The driver's state of one open file (the handle's driver_private): the
 * stream, the table of contents, and the indexes kept beside the table so
 * that lookups by name and the search for free space do not walk the table
 * or the file for every segment of an image with many pages.  The stream's
 * position is the segment enumeration's cursor. */
struct zeb_private {
    FILE *seg_file = nullptr;
    std::vector<zeb_toc_entry> toc;

    struct name_slot {
        size_t first = 0; /* index of the first toc entry carrying the name */
        size_t count = 0; /* number of toc entries carrying the name */
    };
    std::unordered_map<std::string, name_slot> names;
    std::set<size_t> free_slots; /* toc entries whose name is null */

    /* The file ends inside a segment header or name (found by the table
     * build): readable, but a write appended after those bytes would make
     * the file unreadable, so writes are refused. */
    bool ends_inside_segment = false;

    /* Built by the salvage walk (zeb_salvage.cpp): the file holds damage the
     * table steps over, so the enumeration follows the table (at
     * next_entry) instead of the file. */
    bool salvaged = false;
    size_t next_entry = 0;

    /* Every filler segment of the file: offset -> data_len, and the same
     * ordered by (data_len, offset) for best-fit searches. */
    std::map<uint64_t, uint64_t> fillers;
    std::set<std::pair<uint64_t, uint64_t>> fillers_by_size;
};

/* Made by zeb_open (through zeb_attach_stream), released by zeb_close. */
inline zeb_private *zeb_private_of(zb_handle *zb)
{
    return static_cast<zeb_private *>(zb->driver_private);
}
/* The open segment file, or null on a handle without one. */
inline FILE *zeb_stream(zb_handle *zb)
{
    zeb_private *p = zeb_private_of(zb);
    return p ? p->seg_file : nullptr;
}
/* Gives the handle a fresh driver state reading and writing f (which it then
 * owns).  0, or -1 when there is no memory. */
int zeb_attach_stream(zb_handle *zb, FILE *f);
/* Closes the stream and releases the driver state.  0, or -1 when closing
 * the stream failed. */
int zeb_private_release(zb_handle *zb);

/* Filler bookkeeping: a segment of `length` bytes written at `offset` replaces
 * whatever fillers started inside it; cutting the file at `offset` removes
 * those at or after it. */
void zeb_fillers_overwritten(zb_handle *zb, uint64_t offset, uint64_t length);
void zeb_fillers_add(zb_handle *zb, uint64_t offset, uint64_t data_len);
void zeb_fillers_cut(zb_handle *zb, uint64_t offset);
/* Offset of the smallest filler with at least `needed` data bytes in the
 * same size class as `needed` (below 1024, or 1024 and above), the earliest
 * of equal ones; false when there is none.  Its data length goes to *data_len. */
bool zeb_fillers_best(zb_handle *zb, uint64_t needed, uint64_t *offset, uint64_t *data_len);

/* ---- stream positioning (64-bit) ---- */
int zeb_seek(zb_handle *zb, uint64_t offset);
int zeb_seek_end(zb_handle *zb);
int64_t zeb_tell(zb_handle *zb);
int64_t zeb_file_size(zb_handle *zb); /* -1 when it cannot be told */
bool zeb_writable(const zb_handle *zb);

/* ---- reading (vnode_zeb.cpp) ---- */
int zeb_identify_file(const char *name, int exists);
int zeb_open(zb_handle *zb);
int zeb_close(zb_handle *zb);
int zeb_vstat(zb_handle *zb, zb_vnode_info *info);
int zeb_get_seg(zb_handle *zb, const char *name, uint32_t *arg, void *data, size_t *datalen);
int zb_get_next_segv(zb_handle *zb, char *name, size_t namelen, uint32_t *arg, void *data,
                     size_t *datalen);
int zeb_rewind_seg(zb_handle *zb);
int zb_probe_next_segment(zb_handle *zb, char *name, size_t namelen, uint32_t *arg,
                          uint64_t *data_len, uint64_t *seg_len, bool rewind);

/* The enumeration operation of the driver record: zb_get_next_segv over
 * the file, or over the table of a salvaged file. */
int zeb_next_seg(zb_handle *zb, char *name, size_t namelen, uint32_t *arg, void *data,
                 size_t *datalen);

/* ---- table of contents (zeb_toc.cpp) ---- */
/* The strict walk: any damage but a file cut inside a segment header or
 * name fails it, with the reason in error_text and errno (EIO damage, EINVAL
 * a name of 64 bytes or more). */
int zeb_toc_build(zb_handle *zb);

/* ---- the salvage walk (zeb_salvage.cpp) ---- */
/* Names longer than this are not read even by the salvage walk: a header
 * claiming one is damage. */
constexpr uint32_t ZEB_SALVAGE_NAME_CAP = 4096;
/* Builds the table from every segment that checks whole (header, lengths
 * within the file, tail magic and length), stepping over what does not and
 * recording it in the handle's salvage record.  0, or -1 (ENOMEM, EIO when
 * the file cannot be read). */
int zeb_toc_build_salvage(zb_handle *zb);
int zeb_toc_append(zb_handle *zb, const char *name, uint64_t offset, uint64_t data_len);
int zeb_toc_update(zb_handle *zb, const char *name, uint64_t offset, uint64_t data_len);
zeb_toc_entry *zeb_toc_lookup(zb_handle *zb, const char *name);
int zeb_toc_del(zb_handle *zb, const char *name);
int zeb_toc_free(zb_handle *zb);
void zeb_toc_print(zb_handle *zb);

/* ---- writing (zeb_write.cpp) ---- */
int zeb_update_seg(zb_handle *zb, const char *name, uint32_t arg, const void *value, size_t vallen);
int zeb_del_seg(zb_handle *zb, const char *name);
/* value may be null: the data bytes are then zeros. */
int zeb_write_seg(zb_handle *zb, const char *name, uint32_t arg, const void *value, size_t vallen);
int zeb_write_ignore2(zb_handle *zb, uint64_t n);
int zeb_write_ignore(zb_handle *zb, uint64_t n);
int zeb_seek_previous_segment(zb_handle *zb);
int zeb_last_segment(zb_handle *zb, char *name, size_t namelen, uint64_t *offset);
int zeb_trim_filler(zb_handle *zb);
int zeb_find_segment(zb_handle *zb, const char *name, uint32_t *arg, uint64_t *data_len,
                     uint64_t *seg_len);
int zeb_create_file(zb_handle *zb);

extern const zb_vnode vnode_zeb;

#endif /* ZEBLIB_VNODE_ZEB_INTERNAL_H */
