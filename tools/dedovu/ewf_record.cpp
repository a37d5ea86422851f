/*
 * ewf_record.cpp -- the record of an EWF image as dedovu carries, shows and
 * checks it.
 */
#include "ewf_record.h"

#include "hex.h"
#include "shown_text.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

namespace dedovu {

namespace {

using zbtool::escaped;
using zbtool::hex;

/* How the header values libewf names are labelled; others by their
 * identifier, underscores as blanks. */
const struct {
    // The identifier is compared as a whole and with case; the label is only for the text lines,
    // as the JSON keeps the identifier.
    const char *identifier, *label;
} kLabels[] = {
    {"case_number", "case number"},
    {"evidence_number", "evidence number"},
    {"description", "description"},
    {"examiner_name", "examiner"},
    {"notes", "notes"},
    {"acquiry_date", "acquisition date"},
    {"system_date", "system date"},
    {"acquiry_operating_system", "operating system"},
    {"acquiry_software_version", "software version"},
    {"model", "model"},
    {"serial_number", "serial number"},
    {"device_label", "device label"},
    {"password", "password"},
};

// "acquiry_date" is found in the table and gives "acquisition date"; an identifier not listed
// there, say "some_field", becomes "some field". The identifier must not be null.
std::string label_of(const char *identifier)
{
    for (const auto &l : kLabels)
        if (!strcmp(l.identifier, identifier))
            return l.label;
    std::string out = identifier;
    for (char &c : out)
        if (c == '_')
            c = ' ';
    return out;
}

// A level outside 0 to 2, negative ones included, gives "unknown", so the result can be used as a
// string without a check.
const char *compression_name(int level)
{
    switch (level) {
    case 0: return "none";
    case 1: return "fast";
    case 2: return "best";
    }
    return "unknown";
}

std::string runs_line(const zb_sector_run &r)
{
    return "from sector " + std::to_string(r.first) + ": " + std::to_string(r.count) +
           (r.count == 1 ? " sector" : " sectors");
}

// Limits the text lines only; ewf_record_json lists all the runs.
constexpr size_t kRunsShown = 20;

/* The GUID as EWF tools show it: its first three fields stored least
 * significant byte first ("99168be5-0ccc-398e-36b0-20b99070a40c"). */
std::string guid_text(const unsigned char g[16])
{
    // Entry i is the stored byte shown at place i: stored bytes e5 8b 16 99 come out as 99168be5.
    // The last eight bytes keep their stored order.
    const unsigned char order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string out;
    for (size_t i = 0; i < 16; i++) {
        // Places are counted in bytes, so the hyphens give groups of 8, 4, 4, 4 and 12 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += hex(&g[order[i]], 1);
    }
    return out;
}

} // namespace

std::optional<ewf_record> ewf_record::of(zb_handle *zb, std::string *why)
{
    zb_ewf_record *r = nullptr;
    if (zb_get_ewf_record(zb, &r) != 0) {
        // errno is saved at once, before a later call can change it. An unsupported request leaves
        // *why untouched, which is how a caller tells an image that is not EWF from a record that
        // failed to load; *why should therefore be empty beforehand.
        const int err = errno;
        if (why && err != ZB_ERROR_UNSUPPORTED)
            *why = strerror(err);
        return std::nullopt;
    }
    ewf_record out;
    // The shared pointer frees the record through zb_free_ewf_record when the last copy of the
    // ewf_record goes, so pointers taken from get() last only as long as one of the copies.
    out.record_.reset(r, deleter());
    return out;
}

std::vector<std::pair<std::string, std::string>> ewf_record::segments() const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < record_->value_count; i++) {
        const zb_ewf_value &v = record_->values[i];
        // A header value without a matching segment, or without a value in the segment's form, is
        // left out here but still appears in the text and the JSON.
        if (v.segment && v.segment_value)
            out.emplace_back(v.segment, v.segment_value);
    }
    if (record_->has_guid)
        out.emplace_back("image_gid", std::string(reinterpret_cast<const char *>(record_->guid),
                                                  sizeof record_->guid));
    return out;
}

std::vector<zb_sector_run> ewf_record::errors() const
{
    // Copies the runs, so the result outlives the record.
    return std::vector<zb_sector_run>(record_->errors, record_->errors + record_->error_count);
}

std::vector<std::string> ewf_record_lines(const ewf_record &record, bool digests, int width)
{
    const zb_ewf_record &r = record.get();
    std::vector<std::string> out;
    const auto add = [&out, width](const std::string &label, const std::string &value) {
        std::string line = label + ":";
        // With width 20, "EWF GUID:" is filled up to 20 characters and the value follows. A label
        // that with its colon already has 20 or more gets a single blank, so that label and value
        // stay apart.
        if (line.size() < static_cast<size_t>(width))
            line.resize(static_cast<size_t>(width), ' ');
        else
            line += ' ';
        out.push_back(line + value);
    };
    add("EWF format", r.format ? r.format : "unknown (" + std::to_string(r.format_code) + ")");
    add("EWF chunk size", std::to_string(r.chunk_size));
    add("EWF compression", compression_name(r.compression_level));
    add("EWF GUID", r.has_guid ? guid_text(r.guid) : "none");
    for (size_t i = 0; i < r.value_count; i++)
        add(label_of(r.values[i].identifier), escaped(r.values[i].value ? r.values[i].value : ""));
    if (digests) {
        add("stored md5", r.has_md5 ? hex(r.md5, sizeof r.md5) : "none");
        add("stored sha1", r.has_sha1 ? hex(r.sha1, sizeof r.sha1) : "none");
    }
    uint64_t sectors = 0;
    for (size_t i = 0; i < r.error_count; i++)
        sectors += r.errors[i].count;
    if (r.error_count == 0) {
        add("acquiry errors", "none");
        return out;
    }
    // Two runs of 1 and 8 sectors give "2 runs, 9 sectors". The totals cover all runs, also those
    // not listed below.
    add("acquiry errors", std::to_string(r.error_count) +
                              (r.error_count == 1 ? " run, " : " runs, ") +
                              std::to_string(sectors) + (sectors == 1 ? " sector" : " sectors"));
    for (size_t i = 0; i < r.error_count && i < kRunsShown; i++)
        out.push_back("  " + runs_line(r.errors[i]));
    // With 23 runs, 20 are listed and this line says "and 3 runs more".
    if (r.error_count > kRunsShown)
        out.push_back("  and " + std::to_string(r.error_count - kRunsShown) + " runs more");
    return out;
}

void ewf_record_json(const ewf_record &record, nlohmann::ordered_json &j)
{
    const zb_ewf_record &r = record.get();
    // Whatever j held before is replaced. The keys are the same for each record: a missing format,
    // GUID, digest or segment name is null, while a missing header value is an empty string.
    j = nlohmann::ordered_json::object();
    j["format"] = r.format ? nlohmann::ordered_json(r.format) : nlohmann::ordered_json();
    j["format_code"] = r.format_code;
    j["chunk_size"] = r.chunk_size;
    j["bytes_per_sector"] = r.bytes_per_sector;
    j["media_size"] = r.media_size;
    j["compression"] = compression_name(r.compression_level);
    j["guid"] = r.has_guid ? nlohmann::ordered_json(guid_text(r.guid)) : nlohmann::ordered_json();
    nlohmann::ordered_json header = nlohmann::ordered_json::array();
    for (size_t i = 0; i < r.value_count; i++) {
        const zb_ewf_value &v = r.values[i];
        nlohmann::ordered_json e;
        e["identifier"] = v.identifier;
        e["segment"] = v.segment ? nlohmann::ordered_json(v.segment) : nlohmann::ordered_json();
        e["value"] = v.value ? v.value : "";
        header.push_back(std::move(e));
    }
    j["header"] = std::move(header);
    j["md5"] =
        r.has_md5 ? nlohmann::ordered_json(hex(r.md5, sizeof r.md5)) : nlohmann::ordered_json();
    j["sha1"] =
        r.has_sha1 ? nlohmann::ordered_json(hex(r.sha1, sizeof r.sha1)) : nlohmann::ordered_json();
    nlohmann::ordered_json errors = nlohmann::ordered_json::array();
    for (size_t i = 0; i < r.error_count; i++)
        errors.push_back({{"first_sector", r.errors[i].first}, {"sectors", r.errors[i].count}});
    j["acquiry_errors"] = std::move(errors);
}

std::optional<bool> verify_ewf_record(zb_handle *zb, const whole_digests &computed, FILE *out,
                                      const std::function<void(const std::string &)> &failed,
                                      std::vector<digest_line> &lines)
{
    std::string why;
    const std::optional<ewf_record> record = ewf_record::of(zb, &why);
    if (!record) {
        // An empty reason means the image is not EWF, which is no failure; with a reason, the
        // unreadable record is reported and counts as not verified.
        if (why.empty())
            return std::nullopt;
        failed("its EWF record cannot be read: " + why);
        return false;
    }
    const zb_ewf_record &r = record->get();
    struct kind {
        const char *name;
        bool stored;
        const unsigned char *stored_value, *computed;
        size_t len;
    } kinds[] = {
        {"md5", r.has_md5 != 0, r.md5, computed.md5.data(), computed.md5.size()},
        {"sha1", r.has_sha1 != 0, r.sha1, computed.sha1.data(), computed.sha1.size()},
        {"sha256", false, nullptr, computed.sha256.data(), computed.sha256.size()},
    };
    // Both are needed for the result: a matching MD5 with no stored SHA-1 gives true, a matching
    // MD5 with a differing SHA-1 gives false, and a record without digests gives false although
    // `failed` is not called.
    bool compared = false, held = true;
    for (const kind &k : kinds) {
        const bool same = k.stored && memcmp(k.stored_value, k.computed, k.len) == 0;
        digest_line l;
        l.name = k.name;
        if (k.stored)
            l.stored.emplace(k.stored_value, k.stored_value + k.len);
        l.computed.assign(k.computed, k.computed + k.len);
        l.verdict = !k.stored ? "not stored" : same ? "matches" : "DIFFERS";
        fprintf(out, "%-8s stored    %s\n", k.name,
                k.stored ? hex(k.stored_value, k.len).c_str() : "none");
        fprintf(out, "%-8s computed  %s  %s\n", "", hex(k.computed, k.len).c_str(),
                l.verdict.c_str());
        lines.push_back(std::move(l));
        if (k.stored && !same) {
            failed(std::string(k.name) + " of the image differs from the one its EWF record "
                                         "stores");
            held = false;
        }
        compared = compared || k.stored;
    }
    // Asked for without digests, as the loop above has already printed the stored ones.
    for (const std::string &line : ewf_record_lines(*record, false))
        fprintf(out, "%s\n", line.c_str());
    return compared && held;
}

std::string ewf_format_list()
{
    std::vector<std::string> names;
    // The list of names ends with a null pointer, here and in is_ewf_format.
    for (const char *const *f = zb_ewf_formats(); *f; f++)
        names.emplace_back(*f);
    std::string out;
    for (size_t i = 0; i < names.size(); i++)
        out += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return out;
}

bool is_ewf_format(const std::string &name)
{
    for (const char *const *f = zb_ewf_formats(); *f; f++)
        if (name == *f)
            return true;
    return false;
}

} // namespace dedovu
