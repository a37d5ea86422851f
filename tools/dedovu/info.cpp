/*
 * info.cpp -- `dedovu info`: the description of an image as text or JSON.
 * Both forms are made from one summary gathered through the public calls:
 * the driver's name from the same probing zb_open does, the sizes, and the
 * segment listing, in which the counts are made.  Page values are never
 * read (their length is enough); other values are read to show them.
 */
#include "info.h"

#include "common.h"
#include "salvage.h"
#include "ewf_record.h"
#include "secrets.h"

#include <zb_segment_list.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace dedovu;

/* Values up to this length are read to be shown; longer ones are shown by
 * their length. */
constexpr size_t kLargestShown = 1 << 20;

enum class value_kind { hex, quad, text, bytes };

struct segment_view {
    std::string name;
    uint32_t arg = 0;
    uint64_t length = 0;
    value_kind kind = value_kind::bytes;
    std::string text; /* hex digits or text, for those kinds */
    uint64_t number = 0;
};

struct summary {
    std::string name;
    std::string driver;
    int64_t image_size = 0;
    uint32_t page_size = 0, sector_size = 0;
    uint64_t segments = 0, pages = 0, signatures = 0, encrypted = 0;
    bool decrypting = false;
    std::vector<segment_view> list;
};

const char kEncryptedSuffix[] = "/aes256";

std::string without_encrypted_suffix(const std::string &name)
{
    if (zb_has_suffix(name, kEncryptedSuffix))
        return name.substr(0, name.size() - (sizeof kEncryptedSuffix - 1));
    return name;
}

bool printable_text(const std::vector<unsigned char> &v)
{
    for (unsigned char c : v)
        if (!((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\r' || c == '\t'))
            return false;
    return true;
}

void describe_value(zb_handle *zb, segment_view &s)
{
    s.kind = value_kind::bytes;
    if (zb_page_number_of(without_encrypted_suffix(s.name).c_str()) >= 0 ||
        s.length > kLargestShown || zb_has_suffix(s.name, kEncryptedSuffix))
        return;
    std::vector<unsigned char> v(static_cast<size_t>(s.length));
    size_t len = v.size();
    if (zb_get_seg(zb, s.name.c_str(), nullptr, v.data(), &len) != 0)
        return;
    v.resize(len);
    s.length = len;
    if (zb_is_hex_segment(s.name.c_str())) {
        s.kind = value_kind::hex;
        s.text = hex(v.data(), v.size());
    } else if (zb_is_quad_segment(s.name.c_str()) && v.size() == 8) {
        s.kind = value_kind::quad;
        s.number = zb_decode_quad(v.data());
    } else if (printable_text(v)) {
        s.kind = value_kind::text;
        s.text.assign(v.begin(), v.end());
    }
}

summary gather(zb_handle *zb, const std::string &shown_name)
{
    summary s;
    s.name = shown_name;
    const char *file = zb_get_filename(zb);
    const char *driver = file ? zb_probe_driver_name(file, 1) : nullptr;
    s.driver = driver ? driver : "unknown";
    s.image_size = std::max<int64_t>(zb_get_imagesize(zb), 0);
    s.page_size = zb_page_size(zb);
    s.sector_size = zb_sector_size(zb);

    zb_vnode_info vi{};
    zb_vstat(zb, &vi);
    const int undecrypted = zb_has_undecrypted_segments(zb);

    zb_segment_list segments;
    segments.load(zb);
    for (const auto &e : segments) {
        segment_view v;
        v.name = e.name;
        v.arg = e.arg;
        v.length = e.datalen;
        describe_value(zb, v);
        s.segments++;
        if (zb_page_number_of(without_encrypted_suffix(e.name).c_str()) >= 0)
            s.pages++;
        if (zb_is_signature_segment(e.name.c_str()))
            s.signatures++;
        if (zb_is_encryption_segment(e.name.c_str()))
            s.encrypted++;
        s.list.push_back(std::move(v));
    }
    /* While they are decrypted, encrypted segments are listed under their
     * plain names; the driver still counts them as stored. */
    s.encrypted = std::max<uint64_t>(s.encrypted, vi.encryption_count);
    s.decrypting = s.encrypted > 0 && undecrypted == 0;
    return s;
}

/* Text in double quotes, with the characters that would break the line
 * escaped. */
std::string quoted(const std::string &t)
{
    std::string out = "\"";
    for (char c : t) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

std::string shown_value(const segment_view &v)
{
    switch (v.kind) {
    case value_kind::hex: return v.text;
    case value_kind::quad: return std::to_string(v.number);
    case value_kind::text: return quoted(v.text);
    case value_kind::bytes: break;
    }
    return "(" + std::to_string(v.length) + " bytes)";
}

const char *kind_name(value_kind k)
{
    switch (k) {
    case value_kind::hex: return "hex";
    case value_kind::quad: return "quad";
    case value_kind::text: return "text";
    case value_kind::bytes: break;
    }
    return "bytes";
}

const std::string kUsage = "usage: dedovu info [--json] [--salvage] IMAGE\n"
                           "  --json     the description as one JSON object\n"
                           "  --salvage  open what a damaged image still holds and list what\n"
                           "             was left out\n"
                           "  --help     this text\n"
                           "  --version  the version\n";

/* The description with the handle's salvage record after it: as lines
 * at the end of the text, or as "salvage" in the JSON object. */
std::string with_salvage_record(zb_handle *zb, const std::string &description, bool json)
{
    salvage_record record;
    record.load(zb);
    if (!json)
        return description + salvage_text(record);
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(description, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return description;
    j["salvage"] = salvage_json(record);
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

} // namespace

std::string info_text(zb_handle *zb, const std::string &shown_name)
{
    const summary s = gather(zb, shown_name);
    std::string out;
    char line[512];
    auto add = [&out](const char *label, const std::string &value) {
        std::string l = label;
        l.resize(std::max<size_t>(l.size(), 20), ' ');
        out += l + value + "\n";
    };
    add("image:", s.name);
    add("driver:", s.driver);
    add("image size:", std::to_string(s.image_size) + " bytes (" + thousands(s.image_size) + ")");
    add("page size:", std::to_string(s.page_size));
    add("sector size:", std::to_string(s.sector_size));
    add("segments:", std::to_string(s.segments));
    add("pages:", std::to_string(s.pages));
    add("signatures:", std::to_string(s.signatures));
    add("encrypted segments:", std::to_string(s.encrypted));
    add("decrypting:", s.decrypting ? "yes" : "no");
    /* What an EWF image records outside its segments. */
    if (const std::optional<ewf_record> ewf = ewf_record::of(zb))
        for (const std::string &l : ewf_record_lines(*ewf, true))
            out += l + "\n";
    snprintf(line, sizeof line, "%-32s %10s %10s  %s\n", "segment", "arg", "length", "value");
    out += line;
    for (const auto &v : s.list) {
        /* The name is the image's bytes: escaped, and padded by its
         * characters as shown. */
        const std::string name = escaped(v.name);
        out += name;
        if (name.size() < 32)
            out += std::string(32 - name.size(), ' ');
        snprintf(line, sizeof line, " %10u %10llu  ", v.arg,
                 static_cast<unsigned long long>(v.length));
        out += line;
        out += shown_value(v);
        out += '\n';
    }
    return out;
}

std::string info_json(zb_handle *zb, const std::string &shown_name)
{
    const summary s = gather(zb, shown_name);
    nlohmann::ordered_json j;
    j["image"] = s.name;
    j["driver"] = s.driver;
    j["image_size"] = s.image_size;
    j["page_size"] = s.page_size;
    j["sector_size"] = s.sector_size;
    j["segment_count"] = s.segments;
    j["page_count"] = s.pages;
    j["signature_count"] = s.signatures;
    j["encrypted_segment_count"] = s.encrypted;
    j["decrypting"] = s.decrypting;
    if (const std::optional<ewf_record> ewf = ewf_record::of(zb))
        ewf_record_json(*ewf, j["ewf"]);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto &v : s.list) {
        nlohmann::ordered_json e;
        /* A name that is not UTF-8 cannot be a JSON string as it is: it
         * is given in the escaped form of the text output. */
        e["name"] = zbtool::is_utf8(v.name) ? v.name : escaped(v.name);
        e["arg"] = v.arg;
        e["length"] = v.length;
        e["kind"] = kind_name(v.kind);
        if (v.kind == value_kind::quad)
            e["value"] = v.number;
        else if (v.kind != value_kind::bytes)
            e["value"] = v.text;
        list.push_back(std::move(e));
    }
    j["segments"] = std::move(list);
    /* Names and texts are bytes of the image: the document is ASCII, every
     * other character a \u escape (control characters, the C1 controls and
     * the characters that reorder text included), so that nothing in it
     * acts on a terminal; a name that is not UTF-8 was escaped above. */
    return j.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

int info_main(int argc, char **argv)
{
    enum { kJson = 256, kSalvage };
    static const std::vector<option> longs = {{"json", no_argument, nullptr, kJson},
                                              {"salvage", no_argument, nullptr, kSalvage}};
    bool json = false, salvage = false;
    common_options common;
    if (auto done = read_options("info", kUsage, argc, argv, longs, 0, common,
                                 [&json, &salvage](int code, const std::string &) {
                                     (code == kSalvage ? salvage : json) = true;
                                     return std::string();
                                 }))
        return *done;
    if (argc - optind != 1)
        return usage_error("info", kUsage,
                           argc - optind == 0 ? "no image given" : "only one image is taken");
    const std::string name = argv[optind];
    const std::string shown = shown_name(name);
    remember_name(name);
    zbtool::open_secrets secrets;
    std::string why;
    if (zbtool::secrets_from_environment(name, secrets, why) != 0) {
        error("%s", escaped(why).c_str());
        return kExitFailed;
    }
    zb_handle *zb = open_image(name, O_RDONLY, 0, with_salvage(secrets.options(), salvage));
    if (!zb) {
        const int err = errno;
        error("%s: %s", shown.c_str(), open_failure(err).c_str());
        return kExitFailed;
    }
    std::string out = json ? info_json(zb, zbtool::redacted(name)) : info_text(zb, shown);
    if (salvage)
        out = with_salvage_record(zb, out, json);
    fputs(out.c_str(), stdout);
    zb_close(zb);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        error("standard output: %s", strerror(errno));
        return kExitFailed;
    }
    return kExitOk;
}
