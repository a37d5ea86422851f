/*
 * verify.h -- `dedovu verify`: an image checked as a whole by the library
 * (zb_verify_image: the stored digests against the bytes, and a signed
 * image held to everything its bills of materials and signatures say),
 * reported as verify_report.h reports it, with the digest file beside a
 * raw or split raw image, the certificates' dates and the members of a
 * directory image.
 */
#ifndef DEDOVU_VERIFY_H
#define DEDOVU_VERIFY_H

#include "common.h"
#include "digests.h"
#include "verify_report.h"

#include <zeblib.h>

#include <cstdio>
#include <string>

namespace dedovu {

struct verify_settings {
    std::string trusted_cert; /* PEM file; "" for none */
    /* An unsigned image, and a signed one without a trusted certificate,
     * fail. */
    bool require_signature = false;
    progress_mode progress = progress_mode::none;
    /* The record of further opens (the members of a directory image): the
     * image's own secrets. */
    zb_open_options open_options = ZB_OPEN_OPTIONS_INIT;
};

struct verify_outcome {
    /* ZB_VERIFIED, ZB_VERIFIED_SIGNER_NOT_CHECKED, ZB_NOTHING_TO_VERIFY,
     * ZB_VERIFY_FAILED or ZB_VERIFY_INTERRUPTED, after the tool's own
     * checks (a digest file that holds makes an image with nothing else to
     * compare verified). */
    int verdict = ZB_VERIFY_FAILED;
    bool ok = false;          /* no problem was found */
    bool interrupted = false; /* a signal stopped the reading */
    whole_digests computed;   /* of the image's bytes as read */
};

/* Checks an open image and writes the report to out, each problem found
 * as a line "failed: ..." to problems (when that is not out, with the
 * program's name in front); the verdict line is the caller's.  Problems
 * the library reports reach standard error through the handle's
 * reporter.  shown_name: the image's name as messages show it (the
 * handle's file name finds the digest file and the members). */
verify_outcome verify_image(zb_handle *zb, const std::string &shown_name,
                            const verify_settings &settings, FILE *out, FILE *problems);

/* The verdict line ("SUCCESS", "SUCCESS (signer not checked)", "NOTHING TO
 * VERIFY", "FAILURE") and exit status (0, 3, 1) of an outcome. */
const char *verdict_text(const verify_outcome &o);
int verdict_status(const verify_outcome &o);

} // namespace dedovu

/* The command: argv[0] is "verify", the rest its arguments.  0 everything
 * checked holds, 1 something does not, 2 the image cannot be opened (or a
 * usage error), 3 nothing could be compared. */
int verify_main(int argc, char **argv);

#endif
