/*
 * vnode_zbd.cpp -- the ZBD directory driver: an image kept as a directory
 * name.zbd of ZEB segment files (members), none larger than a size limit.
 * Every member is an inner handle of its own.  A segment is read, replaced
 * or deleted in the first member that holds it; a new segment goes into the
 * last member while that stays below the limit, else into a new member
 * file_NNN.zeb, which first receives copies of the image's descriptive
 * metadata so that every member describes the image on its own.  The driver
 * has no byte operations: image bytes reach it as page segments through the
 * page store.
 *
 * Members are opened and closed through the open sequence's table in the
 * handle and used otherwise only through the library's calls.
 */
#include "segments.h"
#include "stream.h"
#include "zeb_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kDefaultMaxSize = 637534208; /* 608 MiB */
constexpr size_t kPathBuffer = 1025;
constexpr size_t kCopyBuffer = 65536;
/* Room kept free below the size limit, so that no member is filled to the
 * last byte by one segment. */
constexpr uint64_t kMargin = 1024;

/* Metadata copied from the first member into every new one, in this order. */
const char *const segs_to_copy[] = {
    "badflag",
    "case_num",
    "image_gid",
    "acquisition_iso_country",
    "acquisition_commandline",
    "acquisition_date",
    "acquisition_notes",
    "acquisition_device",
    "acquisition_tecnician",
    "device_manufacturer",
    "device_model",
    "device_sn",
    "device_firmware",
    "device_source",
    "cylinders",
    "heads",
    "sectors_per_track",
    "lbasize",
    "hpa_present",
    "dco_present",
    "location_in_computer",
    "device_capabilities",
    /* The rest of the case and acquisition record, so that a member on its
     * own tells the examiner's case as fully as the first. */
    "evidence_number",
    "description",
    "batch_name",
    "batch_item_name",
    "creator",
    "acquisition_os",
    "devicesectors",
};

struct zbd_private {
    std::vector<zb_handle *> members; /* in the order they were added */
    size_t cur_member = 0;            /* the member the enumeration is in */
};

zbd_private *priv(zb_handle *zb) { return static_cast<zbd_private *>(zb->driver_private); }

template <typename... Args> void report(zb_handle *zb, const char *fmt, Args... args)
{
    int saved = errno;
    zb_report(zb, fmt, args...);
    errno = saved;
}

/* Length of a member's segment file, or -1 when it cannot be told.  The
 * member's driver flushes every segment it writes, so the file's own size is
 * current. */
int64_t member_file_length(zb_handle *m)
{
    struct stat st;
    const char *path = zb_get_filename(m);
    if (!path || stat(path, &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

/* The member's file name without the directory, as a person names it. */
const char *member_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

uint64_t file_length(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

} // namespace

int zbd_identify_file(const char *name, int exists)
{
    if (!name || !*name)
        return 0;
    if (exists == 1 && access(name, R_OK) != 0)
        return 0;
    std::string path = name;
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return zb_has_extension(path.c_str(), "zbd") ? 1 : 0;
    return S_ISDIR(st.st_mode) && zb_has_extension(path.c_str(), "zbd") ? 1 : 0;
}

int zbd_add_file(zb_handle *zb, const char *path_in)
{
    auto *p = priv(zb);
    char path[kPathBuffer];
    if (path_in) {
        if (strlen(path_in) >= sizeof path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        zb_copy_bounded(path, path_in, sizeof path);
    } else {
        int n = snprintf(path, sizeof path, "%s/file_%03d.zeb", zb->filename,
                         static_cast<int>(p->members.size()));
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
            /* A cut name would create a file that is not the one meant. */
            errno = ENAMETOOLONG;
            return -1;
        }
    }
    bool new_file = access(path, F_OK) != 0;
    zb_handle *m = zb->core->open_inner(path, static_cast<int>(zb->open_flags),
                                        static_cast<int>(zb->open_mode), nullptr, zb);
    if (!m) {
        int saved = errno ? errno : EIO;
        report(zb, "open(%s,%d,%d) failed: %s\n", path, static_cast<int>(zb->open_flags),
               static_cast<int>(zb->open_mode), strerror(saved));
        /* The member's own reason, named after the member. */
        const std::string why = zb_last_open_error[0] ? zb_last_open_error : strerror(saved);
        const std::string text = std::string("member ") + member_name(path) +
                                 (new_file ? " cannot be created: " : " cannot be read: ") + why;
        if (zb_salvaging(zb) && !new_file) {
            zb_salvage_add(zb, ZB_SALVAGE_MEMBER, path, 0, file_length(path), nullptr,
                           zb_printable(text.data(), text.size(), text.size()));
            return 0;
        }
        zb_set_error_text(zb, "%s", text.c_str());
        errno = saved;
        return -1;
    }
    if (zb_get_driver_type(m) != vnode_zeb.type) {
        /* Some other file that happens to end in .zeb: it holds no segments
         * of this image and must not receive any.  It may also be a member
         * whose file header is damaged, which a salvage open says. */
        report(zb, "zbd_add_file: %s is not a ZEB file; ignored\n", path);
        if (zb_salvaging(zb)) {
            const std::string text =
                std::string("member ") + member_name(path) + " is not a ZEB file: skipped";
            zb_salvage_add(zb, ZB_SALVAGE_MEMBER, path, 0, file_length(path), nullptr,
                           zb_printable(text.data(), text.size(), text.size()));
        }
        zb->core->close_inner(m);
        return 0;
    }
    /* What a salvage open of the member left out is the directory's. */
    zb_salvage_adopt(zb, m);
    try {
        p->members.push_back(m);
    } catch (...) {
        zb->core->close_inner(m);
        errno = ENOMEM;
        return -1;
    }
    if (!new_file)
        return 0;

    /* A new member describes the image on its own.  Every write is made;
     * the first that failed is the result, so that the caller learns that
     * the member is incomplete. */
    int failed = 0;
    auto note = [&failed](int r) {
        if (r != 0 && failed == 0)
            failed = errno != 0 ? errno : EIO;
    };
    zb_set_compression(m, zb->compression_type, zb->compression_level);
    if (zb->image_pagesize != 0) /* an unknown page size is not recorded */
        note(zb_change_pagesize(m, zb->image_pagesize));
    note(zb_change_sectorsize(m, zb->image_sectorsize));
    note(zb_update_segf(zb, "zeb_file_type", 0, "ZBD", 3, 0));

    zb_adopt_badflag(m, zb);

    zb_handle *first = p->members.front();
    std::vector<unsigned char> buf(kCopyBuffer);
    for (const char *name : segs_to_copy) {
        uint32_t arg = 0;
        size_t len = buf.size();
        if (zb_get_seg(first, name, &arg, buf.data(), &len) != 0)
            continue;
        int r = zb_update_segf(m, name, arg, buf.data(), len, 0);
        if (r != 0) {
            note(r);
            report(zb, "zbd_add_file: could not update %s in %s (r=%d)", name, zb_get_filename(m),
                   r);
        }
    }
    if (failed != 0) {
        errno = failed;
        return -1;
    }
    return 0;
}

zb_handle *zbd_member_with(zb_handle *zb, const char *name)
{
    for (zb_handle *m : priv(zb)->members)
        if (zb_get_seg(m, name, nullptr, nullptr, nullptr) == 0)
            return m;
    errno = ENOTDIR;
    return nullptr;
}

namespace {

/* Closes every member and releases the private state.  Only a directory that
 * was opened gives its size to the members; after a failed open the members
 * keep the size they hold.  0, or -1 with the error of the first member that
 * failed to close (all are closed). */
int release_members(zb_handle *zb, bool give_size)
{
    auto *p = priv(zb);
    if (!p)
        return 0;
    int r = 0, saved = 0;
    for (zb_handle *m : p->members) {
        if (give_size)
            zb_note_image_size(m, zb->image_size);
        if (zb->core->close_inner(m) != 0 && r == 0) {
            r = -1;
            saved = errno;
        }
    }
    delete p;
    zb->driver_private = nullptr;
    if (r != 0)
        errno = saved;
    return r;
}

int open_failed(zb_handle *zb)
{
    int saved = errno;
    release_members(zb, false);
    errno = saved;
    return -1;
}

} // namespace

int zbd_close(zb_handle *zb)
{
    /* Members opened read-only cannot store a size; one whose own size
     * differs (a salvaged member that lost its "imagesize") would only fail
     * its close. */
    return release_members(zb, (zb->open_flags & O_ACCMODE) == O_RDWR);
}

int zbd_open(zb_handle *zb)
{
    if (!zb->filename || !zb->filename[0]) {
        errno = EINVAL;
        return -1;
    }
    size_t len = strlen(zb->filename);
    if (len > 1 && zb->filename[len - 1] == '/')
        zb->filename[len - 1] = 0;

    zb->file_exists = 1;
    struct stat st;
    if (stat(zb->filename, &st) != 0) {
        if (!(zb->open_flags & O_CREAT)) {
            errno = ENOTDIR;
            return -1;
        }
        mode_t old = umask(0);
        umask(old & 077);
        mkdir(zb->filename, 0777);
        int saved = errno;
        umask(old);
        errno = saved;
        zb->file_exists = 0;
        if (stat(zb->filename, &st) != 0)
            return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    zb->maxsize = kDefaultMaxSize;

    auto *p = new (std::nothrow) zbd_private{};
    if (!p) {
        errno = ENOMEM;
        return -1;
    }
    zb->driver_private = p;

    /* Members in name order: file_000.zeb is first (the source of copied
     * metadata and of the image's sizes), the newest numbered file last. */
    std::vector<std::string> names;
    DIR *dir = opendir(zb->filename);
    if (!dir)
        return open_failed(zb);
    while (struct dirent *e = readdir(dir)) {
        if (zb_has_extension(e->d_name, "zeb"))
            names.emplace_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());

    for (const std::string &entry : names) {
        char path[kPathBuffer];
        zb_copy_bounded(path, zb->filename, sizeof path);
        zb_append_bounded(path, "/", sizeof path);
        size_t made = zb_append_bounded(path, entry.c_str(), sizeof path);
        int r = -1;
        if (made == strlen(zb->filename) + 1 + entry.size())
            r = zbd_add_file(zb, path);
        else
            errno = ENAMETOOLONG; /* a cut path would name another file */
        if (r != 0)
            return open_failed(zb);
    }
    if (!p->members.empty() || zb->file_exists == 0)
        return 0;
    if (zb_salvage_count(zb) > 0) {
        /* Members there were, but none could be read. */
        zb_set_error_text(zb, "no member of the directory can be read");
        errno = EIO;
        return open_failed(zb);
    }
    zb_set_error_text(zb, ".zbd directory contains no .zeb files!");
    errno = ENOENT;
    return open_failed(zb);
}

int zbd_vstat(zb_handle *zb, zb_vnode_info *info)
{
    auto *p = priv(zb);
    *info = zb_vnode_info{};
    if (!p->members.empty())
        zb_vstat(p->members.front(), info);
    uint64_t largest = zb->image_size;
    for (zb_handle *m : p->members)
        largest = std::max(largest, zb_image_size(m));
    info->imagesize = static_cast<int64_t>(largest);
    info->paged = 1;
    info->metadata_segments = 1;
    return 0;
}

int zbd_get_seg(zb_handle *zb, const char *name, uint32_t *arg, void *data, size_t *datalen)
{
    /* The first member that has the segment answers; asking each member
     * once spares the separate existence test on the path of every page. */
    for (zb_handle *m : priv(zb)->members) {
        int r = zb_get_seg(m, name, arg, data, datalen);
        if (r != -1)
            return r;
    }
    errno = ENOTDIR; /* as zbd_member_with reports a segment no member has */
    return -1;
}

/* Where a segment's value is stored: in the first member that has it, as
 * zbd_get_seg reads it, located by the member's own segment access (so
 * that a member's enciphered value comes with the state that deciphers
 * it). */
int zbd_locate_seg(zb_handle *zb, const char *name, zb_seg_location *where)
{
    for (zb_handle *m : priv(zb)->members) {
        int r = zb_locate_seg(m, name, where);
        if (r != -1 || errno == ZB_ERROR_UNSUPPORTED)
            return r;
    }
    errno = ENOTDIR;
    return -1;
}

int zbd_del_seg(zb_handle *zb, const char *name)
{
    zb_handle *m = zbd_member_with(zb, name);
    if (!m)
        return -1;
    return zb_del_seg(m, name);
}

int zbd_update_seg(zb_handle *zb, const char *name, uint32_t arg, const void *value, size_t vallen)
{
    auto *p = priv(zb);
    if (zb_handle *m = zbd_member_with(zb, name))
        return zb_update_segf(m, name, arg, value, vallen, 0);
    if (!p->members.empty()) {
        zb_handle *last = p->members.back();
        int64_t length = member_file_length(last);
        /* A limit of 0 means no limit, as for the other split containers. */
        if (length >= 0 &&
            (zb->maxsize == 0 || static_cast<uint64_t>(length) + vallen + kMargin < zb->maxsize))
            return zb_update_segf(last, name, arg, value, vallen, 0);
    }
    if (zbd_add_file(zb, nullptr) != 0)
        return -1;
    return zb_update_segf(p->members.back(), name, arg, value, vallen, 0);
}

int zbd_get_next_seg(zb_handle *zb, char *name, size_t namelen, uint32_t *arg, void *data,
                     size_t *datalen)
{
    auto *p = priv(zb);
    while (p->cur_member < p->members.size()) {
        int r = zb_get_next_seg(p->members[p->cur_member], name, namelen, arg, data, datalen);
        if (r != -1)
            return r;
        if (++p->cur_member < p->members.size())
            zb_rewind_seg(p->members[p->cur_member]);
    }
    return -1;
}

int zbd_rewind_seg(zb_handle *zb)
{
    auto *p = priv(zb);
    p->cur_member = 0;
    for (zb_handle *m : p->members)
        zb_rewind_seg(m);
    return 0;
}

extern const zb_vnode vnode_zbd = {
    .type = 2,
    .flags = ZB_VNODE_MANY_FILES | ZB_VNODE_WRITABLE | ZB_VNODE_NO_CRYPTO,
    .name = "ZEB Directory",
    .identify = zbd_identify_file,
    .open = zbd_open,
    .close = zbd_close,
    .vstat = zbd_vstat,
    .get_seg = zbd_get_seg,
    .get_next_seg = zbd_get_next_seg,
    .rewind_seg = zbd_rewind_seg,
    .update_seg = zbd_update_seg,
    .del_seg = zbd_del_seg,
    .read = nullptr,
    .write = nullptr,
    .locate_seg = zbd_locate_seg,
};
