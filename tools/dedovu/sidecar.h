/*
 * sidecar.h -- the digest file beside a raw or split raw image, which has
 * no place of its own for digests: IMAGE + ".digests", one line per digest
 * of each file of the image, in the tagged form the GNU digest programs
 * write with --tag and read back with -c:
 *
 *     MD5 (disk.raw) = 5d41402abc4b2a76b9719d911017c592
 *     SHA1 (disk.raw) = aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d
 *     SHA256 (disk.raw) = 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824
 *
 * A name holding a backslash or a line feed is written as those programs
 * write it: the line begins with a backslash, and the name has "\\" and
 * "\n" in their place.  Names are those of the files in the digest file's
 * own directory, so `cd DIR && sha256sum -c IMAGE.digests` checks them.
 * Lines beginning with "#" are comments.
 */
#ifndef DEDOVU_SIDECAR_H
#define DEDOVU_SIDECAR_H

#include "digests.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dedovu {

/* The digest file of an image file. */
std::string sidecar_name(const std::string &image_file);

/* The digests of one file, by its name in the digest file's directory. */
struct file_digest_set {
    std::string name;
    whole_digests digests;
};

/* The text of a digest file. */
std::string sidecar_text(const std::vector<file_digest_set> &files);

/* One digest line as read back. */
struct sidecar_line {
    size_t number = 0;     /* from 1 */
    std::string algorithm; /* "MD5", "SHA1", "SHA256", or another word */
    std::string name;      /* unescaped */
    std::string hex;       /* lower case */
};

/* Reads the digest lines of the text: true, or false with the problem (the
 * first line that is not in the form above) in why. */
bool parse_sidecar(const std::string &text, std::vector<sidecar_line> &out, std::string &why);

/* The digests of a file's bytes, read directly (stop, when given, is asked
 * between reads and stops the reading when it says so): nothing, with the
 * problem in why (empty when it was stopped). */
std::optional<whole_digests> digests_of_file(const std::string &path,
                                             const std::function<bool()> &stop, std::string &why);

} // namespace dedovu

#endif
