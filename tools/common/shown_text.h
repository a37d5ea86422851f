/*
 * shown_text.h -- text from an image, and the names of images, made safe
 * to print.  Segment names and values are bytes someone else chose: a line
 * feed in one would start a line of output the program never wrote, an
 * escape sequence would drive the terminal.  Every such text is shown
 * escaped, as `ls -b` shows file names, and every image name with the
 * password of its URL form replaced.
 */
#ifndef ZEBLIB_TOOLS_SHOWN_TEXT_H
#define ZEBLIB_TOOLS_SHOWN_TEXT_H

#include <string>
#include <string_view>

namespace zbtool {

/* The text on one line: a backslash doubled; line feed, carriage return
 * and tab as \n, \r, \t; every other control character (C0, DEL and the
 * C1 controls U+0080 to U+009F), the line and paragraph separators and
 * the characters that reorder text (U+202A to U+202E, U+2066 to U+2069)
 * as \xHH of each of their bytes; and every byte that is not part of a
 * well-formed UTF-8 sequence as \xHH.  Everything else, multibyte
 * characters included, as it is. */
std::string escaped(std::string_view text);

/* Whether the text is well-formed UTF-8 (no overlong forms, no
 * surrogates, nothing above U+10FFFF). */
bool is_utf8(std::string_view text);

/* The image name with the password of its URL form (proto://user:password@
 * host/path) replaced by "*****" (zb_redact_name); other names as they are. */
std::string redacted(const std::string &name);

/* An image name as every message shows it: redacted, then escaped. */
std::string shown_name(const std::string &name);

} // namespace zbtool

#endif
