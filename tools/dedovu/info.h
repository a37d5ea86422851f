/*
 * info.h -- `dedovu info`: what an open image is (driver, sizes, counts of
 * segments, pages, signatures and encrypted segments, whether encrypted
 * segments are being decrypted) and one entry per segment with its value in
 * the form that suits it, the pages summarised, and the bad-sector map and
 * the case and acquisition record as a person reads them.  The text and
 * the JSON form carry the same content; other commands (mount) show the
 * same text.
 */
#ifndef DEDOVU_INFO_H
#define DEDOVU_INFO_H

#include <zeblib.h>

#include <string>

/* The description as text, one line per item and per segment (the
 * per-page segments only with every_segment). */
std::string info_text(zb_handle *zb, const std::string &shown_name, bool every_segment = false);
/* The same content as one JSON object (with a final line feed). */
std::string info_json(zb_handle *zb, const std::string &shown_name, bool every_segment = false);

/* The command: dedovu info [options] IMAGE. */
int info_main(int argc, char **argv);

#endif
