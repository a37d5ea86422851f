/*
 * verify.h -- `dedovu verify`: an image's stored digests, signatures and
 * bills of materials checked against the image, and the pages that are
 * missing or cannot be decoded found by number.
 */
#ifndef DEDOVU_VERIFY_H
#define DEDOVU_VERIFY_H

#include "common.h"
#include "digests.h"

#include <zeblib.h>

#include <cstdio>
#include <string>

namespace dedovu {

struct verify_settings {
    std::string trusted_cert; /* PEM file; "" for none */
    progress_mode progress = progress_mode::none;
    /* The record of further opens (the members of a directory image): the
     * image's own secrets. */
    zb_open_options open_options = ZB_OPEN_OPTIONS_INIT;
};

struct verify_outcome {
    bool ok = false;          /* everything checked holds */
    bool interrupted = false; /* a signal stopped the reading */
    whole_digests computed;   /* of the image's bytes as read */
};

/* Checks an open image and writes the report to out, each problem found
 * as a line "failed: ..." to problems (when that is not out, with the
 * program's name in front); the verdict line is the caller's.  Problems
 * the library reports reach standard error through the handle's
 * reporter. */
verify_outcome verify_image(zb_handle *zb, const std::string &shown_name,
                            const verify_settings &settings, FILE *out, FILE *problems);

} // namespace dedovu

/* The command: argv[0] is "verify", the rest its arguments.  0 everything
 * checked holds, 1 something does not, 2 the image cannot be opened (or a
 * usage error). */
int verify_main(int argc, char **argv);

#endif
