/*
 * shown_text.h -- text from an image made safe to show, and image names
 * shown without their secrets, for every program's output.
 */
#ifndef ZEBLIB_TOOLS_SHOWN_TEXT_H
#define ZEBLIB_TOOLS_SHOWN_TEXT_H

#include <string>
#include <string_view>

namespace zbtool {

/* Bytes of an image as a terminal shows them without acting on them, as
 * `ls -b` does: a backslash doubled; line feed, carriage return and tab as
 * \n, \r and \t; every other control character (C0, DEL, the C1 range,
 * the line and paragraph separators and the bidirectional controls) and
 * every byte that is not part of well-formed UTF-8 as \xHH for each of its
 * bytes. */
std::string escaped(std::string_view text);

/* Whether the bytes are well-formed UTF-8. */
bool is_utf8(std::string_view text);

/* An image name with the password of a URL-form name replaced by "*****". */
std::string redacted(const std::string &name);

/* An image name as the programs show it: redacted, then escaped. */
std::string shown_name(const std::string &name);

} // namespace zbtool

#endif
