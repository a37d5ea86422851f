/*
 * hex.cpp -- base16 text of bytes.
 */
#include "hex.h"

#include <zeblib.h>

namespace zbtool {

std::string hex(const void *bytes, size_t count)
{
    /* zb_hex_string stops two bytes short of the room it is given. */
    std::string s(2 * count + 2, '\0');
    zb_hex_string(s.data(), s.size(), bytes, count, 0);
    s.resize(2 * count);
    return s;
}

} // namespace zbtool
