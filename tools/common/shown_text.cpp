/*
 * shown_text.cpp -- escaping of text from images and redaction of image
 * names for the programs' output.
 */
#include "shown_text.h"

#include <zeblib.h>

#include <cstdint>
#include <cstdio>

namespace zbtool {

namespace {

/* The length of the well-formed UTF-8 sequence at text[at] and its code
 * point, or 0 when the bytes there are not one. */
size_t utf8_sequence(std::string_view text, size_t at, uint32_t &code)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(at);
    size_t n;
    uint32_t least;
    if (b0 < 0x80) {
        code = b0;
        return 1;
    } else if (b0 >= 0xc2 && b0 <= 0xdf) {
        // Lead bytes 0xc0 and 0xc1 are left out above, since two bytes starting with them could
        // only give values below 0x80.
        n = 2;
        code = b0 & 0x1fu;
        least = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3;
        code = b0 & 0x0fu;
        least = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4;
        code = b0 & 0x07u;
        least = 0x10000;
    } else {
        return 0;
    }
    // Callers keep at below text.size(), so the subtraction cannot wrap. A sequence cut off by the
    // end of the text counts as malformed.
    if (text.size() - at < n)
        return 0;
    for (size_t i = 1; i < n; i++) {
        const unsigned char b = byte(at + i);
        if ((b & 0xc0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: e2 80 a8 goes 0x2, 0x80, 0x2028.
        code = (code << 6) | (b & 0x3fu);
    }
    // least catches overlong forms: e0 80 af decodes to 0x2f, below 0x800. The upper bound is
    // still needed after the lead byte test, as f4 90 80 80 gives 0x110000.
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return n;
}

/* Characters that are shown by their bytes although they are UTF-8. */
bool hidden_character(uint32_t code)
{
    return code < 0x20 || code == 0x7f || (code >= 0x80 && code <= 0x9f) || code == 0x2028 ||
           code == 0x2029 || (code >= 0x202a && code <= 0x202e) ||
           (code >= 0x2066 && code <= 0x2069);
}

void add_byte(std::string &out, unsigned char b)
{
    // Room for the backslash, the x, two digits and the terminator; b is unsigned, so there are
    // never more digits.
    char buf[5];
    snprintf(buf, sizeof buf, "\\x%02x", b);
    out += buf;
}

} // namespace

std::string escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        // Doubling keeps the output unambiguous: a backslash followed by n in the text shows as
        // \\n, a real line feed as \n.
        if (c == '\\') {
            out += "\\\\";
            at++;
            continue;
        }
        if (c == '\n' || c == '\r' || c == '\t') {
            out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
            at++;
            continue;
        }
        uint32_t code = 0;
        const size_t n = utf8_sequence(text, at, code);
        if (n == 0) {
            add_byte(out, static_cast<unsigned char>(c));
            // Only the bad byte is passed, so a good character right after it survives: e2 41
            // becomes \xe2A.
            at++;
        } else if (hidden_character(code)) {
            for (size_t i = 0; i < n; i++)
                add_byte(out, static_cast<unsigned char>(text[at + i]));
            at += n;
        } else {
            out.append(text.substr(at, n));
            at += n;
        }
    }
    return out;
}

bool is_utf8(std::string_view text)
{
    for (size_t at = 0; at < text.size();) {
        uint32_t code = 0;
        const size_t n = utf8_sequence(text, at, code);
        if (n == 0)
            return false;
        at += n;
    }
    return true;
}

std::string redacted(const std::string &name)
{
    // The first call has no buffer and only gives the length; the extra byte is for the
    // terminator, which the resize drops again.
    std::string out(zb_redact_name(name.c_str(), nullptr, 0) + 1, '\0');
    zb_redact_name(name.c_str(), out.data(), out.size());
    out.resize(out.size() - 1);
    return out;
}

// Redaction comes first because it has to parse the name as given, before escaping changes any of
// its bytes.
std::string shown_name(const std::string &name) { return escaped(redacted(name)); }

} // namespace zbtool
