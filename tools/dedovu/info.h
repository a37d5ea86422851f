/*
 * info.h -- `dedovu info`: what an open image is (driver, sizes, counts of
 * segments, pages, signatures and encrypted segments, whether encrypted
 * segments are being decrypted) and one entry per segment with its value in
 * the form that suits it.  The text and the JSON form carry the same
 * content; other commands (mount) show the same text.
 */
#ifndef DEDOVU_INFO_H
#define DEDOVU_INFO_H

#include <zeblib.h>

#include <string>

/* The description as text, one line per item and per segment. */
std::string info_text(zb_handle *zb, const std::string &shown_name);
/* The same content as one JSON object (with a final line feed). */
std::string info_json(zb_handle *zb, const std::string &shown_name);

/* The command: dedovu info [--json] IMAGE. */
int info_main(int argc, char **argv);

#endif
