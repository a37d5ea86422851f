/*
 * provenance.h -- the record an acquisition keeps beside the image's bytes:
 * the case metadata the examiner gives (examiner, case and evidence
 * numbers, description, notes, batch, country), what the tool records by
 * itself (the program, the command line with its secrets replaced, start
 * and end times with their UTC offset, the host's operating system), and
 * the bad-sector map: runs of sectors joined, told as text, and the
 * warning verify prints for them.
 */
#ifndef DEDOVU_PROVENANCE_H
#define DEDOVU_PROVENANCE_H

#include <zeblib.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace dedovu {

/* One item of case metadata: the convert option that gives it (without
 * "--"), the segment that keeps it, and how info labels it in text and in
 * JSON. */
struct case_field {
    const char *option;
    const char *segment;
    const char *label;
    const char *json;
};

/* Every item, in the order info shows them. */
const std::vector<case_field> &case_fields();

/* The segments the tool writes about an acquisition by itself (besides
 * "acquisition_date", the device's identity and the digests). */
inline constexpr const char *kCreatorSegment = "creator";
inline constexpr const char *kCommandLineSegment = "acquisition_commandline";
inline constexpr const char *kTimesSegment = "acquisition_times";
inline constexpr const char *kHostSegment = "acquisition_os";
inline constexpr const char *kDeviceSegment = "acquisition_device";

/* "dedovu 3.3.6 (zeblib 3.3.6.0)". */
std::string creator_text();

/* The words of a command line as one line a shell would take back: "dedovu"
 * and the words, each quoted where it needs it ('...'), with the password
 * of every URL-form name (also as an option's value) replaced by "*****". */
std::string command_line_text(const std::vector<std::string> &words);

/* A time as ISO 8601 with its UTC offset, in local time:
 * "2024-05-01T12:00:00+02:00". */
std::string iso8601(time_t t);

/* The value of "acquisition_times": "start TIME\nend TIME\n" (ISO 8601). */
std::string acquisition_times_text(time_t start, time_t end);

/* The host's operating system: the distribution's name where
 * /etc/os-release gives one, then the kernel, its release and the machine
 * ("Debian GNU/Linux 12 (bookworm); Linux 6.1.0-18-amd64 x86_64"). */
std::string host_os_text();

/* ---- The bad-sector map ---- */

/* The runs sorted, overlapping and touching runs joined, empty ones
 * dropped (as zb_store_bad_sector_map stores them). */
std::vector<zb_sector_run> joined_runs(std::vector<zb_sector_run> runs);
uint64_t sectors_in(const std::vector<zb_sector_run> &runs);

/* "from 20480: 8, from 40000: 1": the first `most` runs, then ", and N
 * runs more". */
std::string runs_text(const std::vector<zb_sector_run> &runs, size_t most = 20);

/* What the image records of its bad sectors: the runs of its map (of an
 * EWF image, its acquiry errors); whether it has a map; whether the map is in the documented form; and the count
 * in "badsectors" (which images without a map may hold alone). */
struct bad_sector_record {
    bool has_map = false, map_valid = true;
    bool acquiry_errors = false; /* the map is an EWF image's acquiry errors */
    std::vector<zb_sector_run> runs;
    bool has_count = false;
    uint64_t count = 0; /* of "badsectors" */
};
bad_sector_record bad_sectors_of(zb_handle *zb);

/* The warning line verify prints (with its line feed) for an image with
 * bad sectors, "" for one without: the count and the runs. */
std::string bad_sector_warning(zb_handle *zb);

} // namespace dedovu

#endif
