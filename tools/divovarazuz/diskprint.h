/*
 * diskprint.h -- the pieces of divovarazuz shared by generation and
 * verification: the opening of an image, the reading of a stored
 * diskprint and the choice of its digest.  The document itself, and the
 * hashing of one region, are in diskprint_document.h.
 */
#ifndef DIVOVARAZUZ_DISKPRINT_H
#define DIVOVARAZUZ_DISKPRINT_H

#include "diskprint_document.h"

#include <zeblib.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

/* What the tool says of an encrypted image that no key unlocked. */
extern const char kLockedImage[];

/* Opens the image read-only; null with errno set, and with the reason in
 * why when its passphrase source could not be read. */
zb_handle *open_image(const char *filename, std::string &why);
/* The cause the tool prints after an open failed with err: the system's
 * text, except for a file whose content cannot be read (EIO, EINVAL),
 * where the library's reason names what it found ("cut off inside
 * segment page13 at byte 4096"). */
std::string open_failure_cause(int err);
int make_diskprint(const char *filename);
/* Collects the hash elements of a stored diskprint document of len bytes
 * into out, in document order.  0 when the whole document parsed; -1 after a
 * syntax error, with the elements read up to it in out. */
int read_diskprint(const char *buf, size_t len, std::vector<region> &out);
/* Decodes the hex digest of every region and returns the strongest digest
 * algorithm named in them that can be computed, or null. */
const EVP_MD *strongest_digest(std::vector<region> &regions);
[[noreturn]] void verify_diskprint(const char *image, const char *xmlfile);

#endif
