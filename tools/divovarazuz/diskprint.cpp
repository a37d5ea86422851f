/*
 * diskprint.cpp -- divovarazuz's writing of one image's diskprint element:
 * the image opened read-only, with the secrets its sources give and a page
 * cache sized for the sampled ranges; the element made by
 * diskprint_document.cpp and printed.
 */
#include "diskprint.h"

#include "secrets.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* The longest sampled range (the eight at each end of the image). */
constexpr uint64_t kEdgeRangeBytes = 131072;

} // namespace

/* Opens the image read-only, with the passphrase and key its sources give,
 * read once.  The ranges are read in order of their start, each twice (once
 * per digest), so the page cache only needs the pages of one range: unless
 * ZEBLIB_CACHE_PAGES says otherwise, it gets that many slots rather than the
 * library's 32, which would hold 512 MiB of 16 MiB pages (the number
 * depends on the page size, known once the image is open). */
zb_handle *open_image(const char *filename, std::string &why)
{
    zbtool::open_secrets secrets;
    why.clear();
    if (zbtool::secrets_from_environment(filename, secrets, why) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    const zb_open_options options = secrets.options();
    zb_handle *zb = zb_open_with_options(filename, O_RDONLY, 0, &options);
    if (zb && !getenv("ZEBLIB_CACHE_PAGES")) {
        uint32_t pagesize = zb_page_size(zb);
        if (pagesize > 0)
            zb_set_cache_pages(
                zb, static_cast<int>(std::min<uint64_t>(32, kEdgeRangeBytes / pagesize + 2)));
    }
    return zb;
}

std::string open_failure_cause(int err)
{
    const char *why = zb_get_last_open_error();
    if ((err == EIO || err == EINVAL || err == 0) && why && why[0])
        return why;
    return strerror(err);
}

const char kLockedImage[] =
    "the image is encrypted and no key unlocked it; give its passphrase in "
    "ZEBLIB_PASSPHRASE, ZEBLIB_PASSPHRASE_FILE or ZEBLIB_PASSPHRASE_FD, or its private key "
    "in ZEBLIB_DECRYPTING_PRIVATE_KEYFILE";

int make_diskprint(const char *filename)
{
    const std::string shown = shown_name(filename);
    std::string why;
    zb_handle *zb = open_image(filename, why);
    if (!zb) {
        if (!why.empty())
            fprintf(stderr, "%s: %s\n", shown.c_str(), why.c_str());
        else
            fprintf(stderr, "%s: %s", shown.c_str(), open_failure_cause(errno).c_str());
        return -1;
    }
    /* Without its key an encrypted image has no bytes to sample: no
     * diskprint rather than an empty one. */
    if (image_is_locked(zb)) {
        fprintf(stderr, "%s: %s\n", shown.c_str(), kLockedImage);
        zb_close(zb);
        return -1;
    }
    const std::string element = diskprint_element(zb, shown);
    fputs(element.c_str(), stdout);
    zb_close(zb);
    return 0;
}
