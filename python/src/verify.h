/*
 * verify.h -- the check of a whole image for zeblib.verify: the library's
 * own (zb_verify_image), reported by the same code as `dedovu verify`
 * reports it (tools/dedovu/verify_report.h), so that both give the same
 * verdict in the same words; the text field holds dedovu's report line for
 * line.
 */
#ifndef ZEBLIB_PYTHON_VERIFY_H
#define ZEBLIB_PYTHON_VERIFY_H

#include "native.h"

#include <zeblib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zbpy {

struct digest_check {
    std::string name; /* "md5", "sha1", "sha256" */
    bool stored_present = false;
    std::vector<unsigned char> stored, computed;
    std::string verdict; /* "matches", "DIFFERS", "not stored" */
};

struct bill_check {
    std::string name; /* "zebbom<n>" */
    bool signature_valid = false;
    uint64_t listed = 0, matching = 0;
};

struct verify_report {
    bool ok = false; /* verified (the signer checked or not) */
    /* "SUCCESS", "SUCCESS (signer not checked)", "NOTHING TO VERIFY" or
     * "FAILURE", as dedovu's last line says. */
    std::string verdict;
    bool signer_checked = false;
    bool interrupted = false;
    std::string container; /* the driver's display name */
    uint64_t size = 0;
    std::string text;                  /* the report, as dedovu prints it */
    std::vector<std::string> problems; /* each "failed: ..." line, without that */
    std::vector<digest_check> digests;
    uint64_t signatures = 0, valid_signatures = 0;
    std::string signer, fingerprint; /* of the image's certificate, when read */
    std::vector<int64_t> undecodable_pages, missing_pages;
    std::vector<std::string> undecrypted; /* names of encrypted segments not decrypted */
    std::vector<bill_check> bills;
};

/* Opens a member of a directory image with the settings of the image. */
using member_opener = std::function<zb_handle *(const std::string &path)>;
/* Asked between chunks of the reading: true stops the check. */
using interrupt_check = std::function<bool()>;

/* Checks an open image (named shown in the report).  trusted_cert: a PEM
 * file whose certificate must be the signer's, "" for none.  Runs without
 * the interpreter lock, with the image's lock held. */
verify_report check_image(zb_handle *zb, const std::string &shown,
                          const std::string &trusted_cert, const member_opener &open_member,
                          const interrupt_check &interrupted);

} // namespace zbpy

#endif
