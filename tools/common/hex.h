/*
 * hex.h -- bytes as lower-case base16 text for the programs, through the
 * library's encoder (zb_hex_string), so that the tree has one.
 */
#ifndef ZEBLIB_TOOLS_HEX_H
#define ZEBLIB_TOOLS_HEX_H

#include <cstddef>
#include <string>

namespace zbtool {

std::string hex(const void *bytes, size_t count);

} // namespace zbtool

#endif
