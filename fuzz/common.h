/*
 * common.h -- what the fuzz targets share: a private scratch directory per
 * process, whole-file writes, and the read sequence every container target
 * runs on an image it opened.
 */
#ifndef ZEBLIB_FUZZ_COMMON_H
#define ZEBLIB_FUZZ_COMMON_H

#include <zeblib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fz {

using bytes = std::vector<unsigned char>;

/* A directory of this process's own (in /dev/shm when there is one, so that
 * the file written for every input stays in memory), removed at exit. */
const std::string &scratch_dir();
std::string scratch(const std::string &name);

/* Writes the bytes to path, replacing it; aborts when it cannot, since a
 * fixture that was not written would make every input look alike. */
void write_file(const std::string &path, const void *data, size_t size);
void write_file(const std::string &path, const bytes &data);
bytes read_file(const std::string &path);
/* Removes a directory and all it holds (no error when it is not there). */
void remove_tree(const std::string &path);

/* Limits of the read sequence, so that one input cannot run for long. */
constexpr size_t kSegmentBuffer = 1 << 20;       /* bytes of one segment read */
constexpr uint64_t kMaxImageBytes = 64ull << 20; /* bytes read through the stream */
constexpr uint64_t kMaxImagePages = 8192;        /* pages read through the stream */
constexpr size_t kMaxSegments = 4096;            /* segments read by name */

/* The read sequence on an open image: zb_vstat, every segment by
 * enumeration and again by name, then the image through zb_seek and zb_read
 * in chunks of varied size, with a seek back and a seek beyond the end. */
void read_image(zb_handle *zb);

/* Opens name read-only with the given open mode, runs the read sequence
 * and closes it; then the same with a salvage open (ZB_OPEN_OPT_SALVAGE),
 * which must open whatever the strict open opened, with the same segments,
 * and whose record must hold (abort otherwise).  A failed open of either
 * kind must set errno and the last open error. */
void open_and_read(const std::string &name, int mode = 0);
/* A salvage open (secrets only from the arguments) whose record is checked:
 * every text printable, the byte ranges inside their files, in order and
 * apart.  Null when it fails. */
zb_handle *open_salvage(const std::string &name, int mode, const char *passphrase);
void check_salvage_record(zb_handle *zb);
/* The names of the enumeration, at most kMaxSegments, a failed step as
 * "<code>". */
std::vector<std::string> segment_names(zb_handle *zb);
/* The open mode for an input of that size: inputs of odd size are read with
 * missing pages filled with the bad-sector marker, so that the fuzzer
 * reaches both ways of reading by adding or removing a byte. */
int open_mode_for(size_t input_size);

} // namespace fz

#endif
