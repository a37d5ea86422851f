/*
 * verify_report.h -- the report of a verification, shared by `dedovu
 * verify` and the Python binding so that both give the same answer in the
 * same words.  The library verifies the image (zb_verify_image); this
 * prints each problem as it is found (escaped: it quotes segment names,
 * which are the image's bytes), then the computed digests beside the
 * stored ones, the digest file of a raw or split raw image checked against
 * its files, the signatures, the signer's certificate with its dates (and
 * the trusted one's when it is another), what each bill of materials held,
 * and for a directory image, members that hold no pages.  What the caller's
 * program does around it (a progress display, interrupts, warnings,
 * opening members) comes through hooks, so that this file needs nothing of
 * the program.
 */
#ifndef DEDOVU_VERIFY_REPORT_H
#define DEDOVU_VERIFY_REPORT_H

#include "digests.h"

#include <zeblib.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dedovu {

struct report_settings {
    std::string trusted_cert; /* PEM file; "" for none */
    /* An unsigned image, and a signed one without a trusted certificate,
     * fail. */
    bool require_signature = false;
};

struct report_hooks {
    /* Before a problem is written (a progress line goes away). */
    std::function<void()> clear;
    /* The bytes read so far of the total; true stops the verification. */
    std::function<bool(uint64_t done, uint64_t total)> progress;
    /* Whether to stop reading the files of a digest file. */
    std::function<bool()> interrupted;
    /* A warning that is no problem (a certificate that has expired). */
    std::function<void(const std::string &)> warn;
    /* Opens a member of a directory image with the image's settings;
     * null with errno set when it cannot be. */
    std::function<zb_handle *(const std::string &path)> open_member;
};

struct digest_line {
    std::string name; /* "md5", "sha1", "sha256" */
    std::optional<std::vector<unsigned char>> stored;
    std::vector<unsigned char> computed;
    std::string verdict; /* "matches", "DIFFERS", "not stored" */
};

struct bill_line {
    std::string name;
    bool readable = false, signature_valid = false;
    uint64_t listed = 0, matching = 0;
};

struct report_result {
    /* ZB_VERIFIED, ZB_VERIFIED_SIGNER_NOT_CHECKED, ZB_NOTHING_TO_VERIFY,
     * ZB_VERIFY_FAILED or ZB_VERIFY_INTERRUPTED, after the checks made
     * here (a digest file that holds makes an image with nothing else to
     * compare verified). */
    int verdict = ZB_VERIFY_FAILED;
    bool interrupted = false;
    std::string driver; /* the display name of the image's driver */
    uint64_t bytes = 0;
    whole_digests computed;
    std::vector<digest_line> digests;
    std::vector<std::string> problems; /* each as written after "failed: " */
    uint64_t signatures = 0, valid_signatures = 0;
    bool is_signed = false;
    std::string signer, fingerprint; /* of the image's certificate, when it is read */
    std::vector<int64_t> undecodable_pages, missing_pages;
    std::vector<std::string> undecrypted; /* encrypted segments nothing decrypts */
    std::vector<bill_line> bills;
};

/* Verifies the open image (named shown in the report) and writes the
 * report to out, each problem as a line "failed: ..." to problems (when
 * that is not out, with "dedovu: " in front); the verdict line is the
 * caller's. */
report_result make_report(zb_handle *zb, const std::string &shown, const report_settings &settings,
                          const report_hooks &hooks, FILE *out, FILE *problems);

/* The verdict line ("SUCCESS", "SUCCESS (signer not checked)", "NOTHING TO
 * VERIFY", "FAILURE") and the exit status of a verdict (0, 3, 1). */
const char *verdict_text(int verdict);
int verdict_status(int verdict);

} // namespace dedovu

#endif
