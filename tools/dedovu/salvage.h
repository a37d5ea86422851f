/*
 * salvage.h -- damaged images in dedovu: why an open failed, in the
 * library's words; the salvage open (--salvage of info, verify, mount and
 * convert), which reads what a cut-off or damaged image still holds; its
 * record of what was left out, as text, as JSON and as the sector runs a
 * copy marks as bad; and the verification of what survives.
 */
#ifndef DEDOVU_SALVAGE_H
#define DEDOVU_SALVAGE_H

#include "common.h"

#include <zeblib.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace dedovu {

/* The status of a command that read a damaged image as far as it goes:
 * convert --salvage copied what was left of it, verify --salvage found
 * nothing wrong in what survives.  Not a success: parts are missing. */
inline constexpr int kExitSalvaged = 4;

/* Why the last open made on this thread failed: the library's reason
 * (which names the segment and byte of a damaged file, the member of a
 * directory image, the passphrase that does not fit, ...), followed by the
 * system text of err when that adds to it (not for EIO and EINVAL, the
 * errors of a file's content); the system text alone when the library
 * gives none; never "Success". */
std::string open_failure(int err);

/* The open record with the salvage open asked for (read-only opens only). */
zb_open_options with_salvage(zb_open_options options, bool salvage);

/* One entry of a handle's salvage record, copied out of the library's. */
struct salvage_entry {
    uint32_t kind = 0; /* ZB_SALVAGE_* */
    std::string file;  /* as the image names it */
    uint64_t offset = 0, length = 0;
    uint64_t first_page = 0, page_count = 0;
    std::string segment; /* escaped by the library; "" when unknown */
    std::string message; /* escaped by the library */
};

/* What a salvage open left out of an image. */
class salvage_record {
  public:
    /* The record of a handle; false (and an empty record) for a handle not
     * opened with the salvage option. */
    bool load(zb_handle *zb);
    const std::vector<salvage_entry> &entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    /* Bytes of the image's files were stepped over, or a member skipped:
     * segments of any name may be among them. */
    bool damaged() const;
    /* Bytes of the image itself are not there: pages missing inside the
     * size, or a size taken from what was found. */
    bool image_bytes_lost() const;
    /* The page is among the missing ones. */
    bool page_lost(uint64_t page) const;
    /* The sectors the missing pages would hold, in sectors of sector_size:
     * from offset / sector_size, as many as cover the bytes (the last one
     * counted when it is cut by the image size). */
    std::vector<zb_sector_run> lost_sectors(uint32_t sector_size) const;

  private:
    std::vector<salvage_entry> entries_;
};

/* "cut off", "damaged", "long name", "member", "pages", "size". */
const char *salvage_kind_label(uint32_t kind);

/* One line per entry, "lost:" and its words in the column of the other
 * lines of a report. */
std::vector<std::string> salvage_lines(const salvage_record &record);

/* The record as info shows it: "salvage record:" with the number of
 * entries, then one indented line per entry. */
std::string salvage_text(const salvage_record &record);
/* The same as a JSON array of objects. */
nlohmann::ordered_json salvage_json(const salvage_record &record);

/* What verify --salvage needs besides the handle. */
struct salvage_verify_settings {
    std::string trusted_cert; /* PEM file; "" for none */
    progress_mode progress = progress_mode::none;
    /* Fail unless the image is signed and the signer checked. */
    bool require_signature = false;
};

/* Verifies what a salvage open of the image holds: the library compares
 * the bytes and segments that survive with the stored digests, signatures
 * and bills of materials that survive.  A problem that the record explains
 * (a page or segment lost with the bytes stepped over, a digest of the
 * whole image when image bytes are lost) is listed as unchecked; any other
 * is a failure.  Writes the report to out and each failure as "failed: ..."
 * to problems (with the program's name when that is not out), and the
 * verdict line when verdict is set.  Returns the exit status: 0 verified
 * (nothing lost), 4 salvaged (something lost, nothing that survives
 * fails), 1 a failure or an interrupt, 3 nothing to compare. */
int verify_salvaged(zb_handle *zb, const std::string &shown_name,
                    const salvage_verify_settings &settings, FILE *out, FILE *problems,
                    bool verdict);

/* `dedovu verify --salvage` on the open handle, which it closes: the report
 * and verdict on standard output, or with quiet only the failures, on
 * standard error; an interrupt by SIGINT, SIGTERM or SIGHUP stops it.  The
 * status as above. */
int verify_salvaged_command(zb_handle *zb, const std::string &shown_name,
                            const salvage_verify_settings &settings, bool quiet);

} // namespace dedovu

#endif
