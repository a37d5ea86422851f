/*
 * provenance.cpp -- the acquisition's record: case metadata fields, the
 * program, command line, times and host, and the bad-sector map as text.
 */
#include "provenance.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace dedovu {

// Turns what is known about an acquisition into text for the image's segments and for warnings:
// the case fields, program, command line, times, host and bad sectors. The functions share no
// mutable state, so they can be called in whatever order suits the caller. The bad-sector path
// runs from bad_sectors_of, which gathers the map or an EWF image's errors and the count, through
// sectors_in and runs_text to the sentence bad_sector_warning builds.
const std::vector<case_field> &case_fields()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<case_field> fields = {
        {"case-number", "case_num", "case number", "case_number"},
        {"evidence-number", "evidence_number", "evidence number", "evidence_number"},
        {"examiner", "acquisition_tecnician", "examiner", "examiner"},
        {"description", "description", "description", "description"},
        {"notes", "acquisition_notes", "notes", "notes"},
        {"batch-name", "batch_name", "batch", "batch_name"},
        {"batch-item-name", "batch_item_name", "batch item", "batch_item_name"},
        {"country", "acquisition_iso_country", "country", "iso_country"},
    };
    return fields;
}

std::string creator_text()
{
    return std::string("dedovu ") + DEDOVU_VERSION + " (zeblib " + ZEBLIB_VERSION + ")";
}

namespace {

/* A word a POSIX shell reads back as it is, without quotes. */
bool plain_word(const std::string &w)
{
    // An empty word must be quoted, since written bare it would vanish from the line; as '' the
    // shell gives it back.
    if (w.empty())
        return false;
    for (char ch : w) {
        // isalnum is undefined for negative values, which a plain char above 0x7f may be.
        const auto c = static_cast<unsigned char>(ch);
        if (!(isalnum(c) || strchr("_./:=,+@%-", ch)))
            return false;
    }
    return true;
}

std::string redacted(const std::string &word)
{
    if (word.find("://") == std::string::npos)
        return word;
    // The first call, without a buffer, only gives the length; the second fills a string one byte
    // longer for the terminating NUL, which the last resize drops.
    const size_t n = zb_redact_name(word.c_str(), nullptr, 0);
    std::string out(n + 1, '\0');
    zb_redact_name(word.c_str(), out.data(), out.size());
    out.resize(n);
    return out;
}

} // namespace

std::string command_line_text(const std::vector<std::string> &words)
{
    std::string line = "dedovu";
    for (const std::string &w : words) {
        // Redaction comes before quoting, so the quoting decision sees the replaced text: its
        // asterisks are not plain characters, and the word is quoted.
        const std::string r = redacted(w);
        line += ' ';
        if (plain_word(r)) {
            line += r;
            continue;
        }
        line += '\'';
        // A quote cannot stand inside single quotes, so each one closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        for (char c : r)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

std::string iso8601(time_t t)
{
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    if (strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm) == 0)
        return "";
    /* "+0200" becomes "+02:00". */
    std::string s = buf;
    // In "2024-05-01T12:00:00+0200" the sign is fifth from the end, and the colon goes in before
    // the last two digits. If %z gave nothing, that place holds a digit of the time and the text
    // stays as it is.
    if (s.size() >= 5 && (s[s.size() - 5] == '+' || s[s.size() - 5] == '-'))
        s.insert(s.size() - 2, ":");
    return s;
}

std::string acquisition_times_text(time_t start, time_t end)
{
    return "start " + iso8601(start) + "\nend " + iso8601(end) + "\n";
}

std::string host_os_text()
{
    std::string distribution;
    std::ifstream in("/etc/os-release");
    for (std::string line; std::getline(in, line);) {
        // rfind from position 0 matches only at the start of the line; the 12 below is the length
        // of "PRETTY_NAME=".
        if (line.rfind("PRETTY_NAME=", 0) != 0)
            continue;
        distribution = line.substr(12);
        // Quotes are removed only as a matching pair; the size test keeps a lone quote from
        // counting as both ends.
        if (distribution.size() >= 2 &&
            (distribution.front() == '"' || distribution.front() == '\'') &&
            distribution.back() == distribution.front())
            distribution = distribution.substr(1, distribution.size() - 2);
    }
    std::string kernel;
    struct utsname u {};
    if (uname(&u) == 0)
        kernel = std::string(u.sysname) + " " + u.release + " " + u.machine;
    if (distribution.empty())
        return kernel;
    return kernel.empty() ? distribution : distribution + "; " + kernel;
}

std::vector<zb_sector_run> joined_runs(std::vector<zb_sector_run> runs)
{
    // Empty runs go first, because one standing alone would otherwise survive as a run of its own.
    runs.erase(std::remove_if(runs.begin(), runs.end(),
                              [](const zb_sector_run &r) { return r.count == 0; }),
               runs.end());
    std::sort(runs.begin(), runs.end(),
              [](const zb_sector_run &a, const zb_sector_run &b) { return a.first < b.first; });
    std::vector<zb_sector_run> out;
    for (const zb_sector_run &r : runs) {
        // With the runs sorted, only the last one kept can meet the next. {10,5}, {12,10}, {22,1}
        // become {10,13}: 12 lies inside the first, and 22 touches the end of the result. The max
        // keeps the end where a run lies wholly inside the one before.
        if (!out.empty() && r.first <= out.back().first + out.back().count) {
            const uint64_t end = std::max(out.back().first + out.back().count, r.first + r.count);
            out.back().count = end - out.back().first;
        } else {
            out.push_back(r);
        }
    }
    return out;
}

// Overlapping runs are counted twice, so a true total needs joined ones.
uint64_t sectors_in(const std::vector<zb_sector_run> &runs)
{
    uint64_t n = 0;
    for (const zb_sector_run &r : runs)
        n += r.count;
    return n;
}

std::string runs_text(const std::vector<zb_sector_run> &runs, size_t most)
{
    std::string out;
    for (size_t i = 0; i < runs.size() && i < most; i++) {
        if (i)
            out += ", ";
        out += "from " + std::to_string(runs[i].first) + ": " + std::to_string(runs[i].count);
    }
    if (runs.size() > most)
        out += ", and " + std::to_string(runs.size() - most) + " runs more";
    return out;
}

bad_sector_record bad_sectors_of(zb_handle *zb)
{
    bad_sector_record rec;
    size_t len = 0;
    // Presence is asked apart from parsing, so that a map that exists but cannot be parsed
    // (has_map true, map_valid false) differs from none at all.
    rec.has_map = zb_get_seg(zb, "bad_sector_map", nullptr, nullptr, &len) == 0;
    if (rec.has_map) {
        zb_sector_run *runs = nullptr;
        size_t count = 0;
        if (zb_get_bad_sector_map(zb, &runs, &count) == 0) {
            rec.runs.assign(runs, runs + count);
        } else {
            rec.map_valid = false;
        }
        // Reached on success and failure alike; the runs were copied above, and freeing null does
        // nothing.
        free(runs);
    } else {
        /* An EWF image keeps them as its acquiry errors. */
        zb_ewf_record *record = nullptr;
        if (zb_get_ewf_record(zb, &record) == 0) {
            rec.has_map = rec.acquiry_errors = true;
            rec.runs = joined_runs(
                std::vector<zb_sector_run>(record->errors, record->errors + record->error_count));
            zb_free_ewf_record(record);
        }
    }
    // Read whether or not there is a map, since the count may be all an image records.
    uint64_t n = 0;
    rec.has_count = zb_get_quad(zb, "badsectors", &n) == 0;
    rec.count = rec.has_count ? n : 0;
    return rec;
}

std::string bad_sector_warning(zb_handle *zb)
{
    const bad_sector_record rec = bad_sectors_of(zb);
    // This test comes first: a malformed map leaves the runs empty, and the image could otherwise
    // pass for one without bad sectors.
    if (rec.has_map && !rec.map_valid)
        return "warning: the bad-sector map (\"bad_sector_map\") is not in its documented form; "
               "where the bad sectors are is not known\n";
    const uint64_t n = sectors_in(rec.runs);
    if (n > 0)
        return "warning: " + std::to_string(n) + " bad sector" + (n == 1 ? "" : "s") +
               (rec.acquiry_errors ? " (the EWF image's acquiry errors: unreadable when it was "
                                     "made): "
                                   : " (unreadable when the image was made; they hold the "
                                     "bad-sector marker): ") +
               runs_text(rec.runs) + "\n";
    // The count is the fallback when no runs are known, because runs also say where the sectors
    // are.
    if (rec.count > 0)
        return "warning: " + std::to_string(rec.count) + " bad sector" +
               (rec.count == 1 ? "" : "s") +
               " (unreadable when the image was made; they hold the bad-sector marker), "
               "where is not recorded\n";
    return "";
}

} // namespace dedovu
