/*
 * ewf_record.h -- what dedovu does with EWF images beyond their bytes.
 *
 * An EWF image keeps most of what it records outside the segments its
 * driver answers: the header values (case number, examiner, dates, ...),
 * the stored MD5 and SHA-1, the acquiry errors and the GUID.  They are read
 * through zb_get_ewf_record.  Here: that record held by a value, the
 * metadata segments it stands for (which convert carries into a copy), its
 * text for info and verify, its JSON for info, and verify's check of its
 * stored digests.  Also the names of the EWF formats a new image takes.
 */
#ifndef DEDOVU_EWF_RECORD_H
#define DEDOVU_EWF_RECORD_H

#include "digests.h"
#include "verify_report.h"

#include <zeblib.h>

#include <nlohmann/json_fwd.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dedovu {

class ewf_record {
  public:
    /* The record of an image opened for reading: nothing for an image that
     * is not EWF; for an EWF image whose record cannot be read, nothing
     * with the reason in *why. */
    static std::optional<ewf_record> of(zb_handle *zb, std::string *why = nullptr);

    const zb_ewf_record &get() const { return *record_; }

    /* The metadata segments the header values stand for, with their values
     * in the segments' form ("acquisition_date" as "YYYY-MM-DD HH:MM:SS\n"),
     * in the record's order; "image_gid" (16 bytes) when the GUID is not all
     * zeros. */
    std::vector<std::pair<std::string, std::string>> segments() const;
    /* The acquiry errors, in sectors of the image. */
    std::vector<zb_sector_run> errors() const;

  private:
    struct deleter {
        void operator()(zb_ewf_record *r) const { zb_free_ewf_record(r); }
    };
    std::shared_ptr<zb_ewf_record> record_;
};

/* Lines "LABEL: VALUE" (the label padded to `width`) of the record: format,
 * chunk and sector size, compression, GUID, each header value (escaped:
 * they are the image's bytes), the stored digests when `digests`, then the
 * acquiry errors (the first 20 runs, then how many more). */
std::vector<std::string> ewf_record_lines(const ewf_record &r, bool digests, int width = 20);

/* The record as the JSON object info shows under "ewf". */
void ewf_record_json(const ewf_record &r, nlohmann::ordered_json &out);

/* The verification's part for an EWF image: the MD5 and SHA-1 it stores in
 * its record beside those of its bytes (in the lines shown for digest
 * segments, and added to `lines`; SHA-256 as not stored), then its record.
 * A stored digest that differs is a problem told through `failed`.
 * Nothing for an image that is not EWF (its digests are segments); else
 * whether a stored digest was compared and held. */
std::optional<bool> verify_ewf_record(zb_handle *zb, const whole_digests &computed, FILE *out,
                                      const std::function<void(const std::string &)> &failed,
                                      std::vector<digest_line> &lines);

/* The formats a new EWF image can take, as "encase2, encase3, ... or
 * linen6", and whether a name is one of them. */
std::string ewf_format_list();
bool is_ewf_format(const std::string &name);

} // namespace dedovu

#endif
