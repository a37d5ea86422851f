/*
 * info.cpp -- `dedovu info`: the description of an image as text or JSON.
 * Both forms are made from one summary gathered through the public calls:
 * the driver's name from the same probing zb_open does, the sizes, and the
 * segment listing, in which the counts are made.  Page values are never
 * read (their length is enough); other values are read to show them.  The
 * pages are summarised, and the per-page segments listed only on request;
 * certificates, bills of materials, the case and acquisition record and
 * the bad-sector map are shown as a person reads them (describe.h).  The
 * map can also be written as a ddrescue mapfile, and the layout drawn.
 */
#include "info.h"

#include "common.h"
#include "describe.h"
#include "layout_svg.h"
#include "provenance.h"
#include "rescue_map.h"
#include "salvage.h"
#include "ewf_record.h"
#include "secrets.h"

#include <zb_bill_of_materials.h>
#include <zb_segment_list.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using namespace dedovu;

/* Values up to this length are read to be shown; longer ones are shown by
 * their length. */
constexpr size_t kLargestShown = 1 << 20;

enum class value_kind { hex, quad, number, text, bytes };

struct segment_view {
    std::string name;
    uint32_t arg = 0;
    uint64_t length = 0;
    value_kind kind = value_kind::bytes;
    std::string text; /* hex digits or text, for those kinds */
    uint64_t number = 0;
    bool page_record = false; /* a page, its digests or its signature */
    bool signature = false;   /* a signature segment */
    bool certificate_segment = false; /* "cert-sha256" */
    std::optional<certificate_view> certificate; /* its certificate, when readable */
    std::optional<bill_view> bill;
};

struct summary {
    std::string name;
    std::string driver;
    int64_t image_size = 0;
    uint32_t page_size = 0, sector_size = 0;
    uint64_t segments = 0, pages = 0, signatures = 0, encrypted = 0;
    bool decrypting = false;
    bool undecrypted = false; /* encrypted segments that no key decrypts */
    page_summary page_counts;
    bad_sector_record bad;
    record_view record;
    std::vector<segment_view> list;
};

/* Segments whose number is their arg (their value is empty). */
bool number_in_arg(const std::string &name)
{
    return name == "pagesize" || name == "segsize" || name == "sectorsize" ||
           name == "devicesectors";
}

const char kEncryptedSuffix[] = "/aes256";

std::string without_encrypted_suffix(const std::string &name)
{
    if (zb_has_suffix(name, kEncryptedSuffix))
        return name.substr(0, name.size() - (sizeof kEncryptedSuffix - 1));
    return name;
}

/* Text: well-formed UTF-8 without control characters other than tab,
 * line feed and carriage return (shown escaped). */
bool printable_text(const std::vector<unsigned char> &v)
{
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7f)
            return false;
    const std::string_view bytes(reinterpret_cast<const char *>(v.data()), v.size());
    /* terminal_text escapes nothing else in a well-formed text. */
    std::string plain;
    for (char c : bytes)
        if (c != '\\' && c != '\n' && c != '\r' && c != '\t')
            plain += c;
    return terminal_text(plain) == plain;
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
    uint64_t quad = 0;
    if (zb_is_hex_segment(s.name.c_str())) {
        s.kind = value_kind::hex;
        s.text = hex(v.data(), v.size());
    } else if (zb_is_quad_segment(s.name.c_str()) && v.size() == 8) {
        s.kind = value_kind::quad;
        s.number = zb_decode_quad(v.data());
    } else if (zb_is_quad_segment(s.name.c_str()) && v.empty() &&
               zb_get_quad(zb, s.name.c_str(), &quad) == 0) {
        /* A driver that lists the segment without its length (EWF). */
        s.kind = value_kind::quad;
        s.number = quad;
    } else if (number_in_arg(s.name) && v.empty() && s.arg != 0) {
        s.kind = value_kind::number;
        s.number = s.arg;
    } else if (printable_text(v)) {
        s.kind = value_kind::text;
        s.text.assign(v.begin(), v.end());
    }
    if (s.name == "cert-sha256") {
        s.certificate_segment = true;
        s.certificate = describe_certificate(std::string(v.begin(), v.end()));
    }
    if (zb_bom_number(s.name.c_str()) >= 0) {
        std::string image_cert;
        size_t cl = 0;
        if (zb_get_seg(zb, "cert-sha256", nullptr, nullptr, &cl) == 0 && cl <= kLargestShown) {
            image_cert.assign(std::max<size_t>(cl, 1), '\0');
            if (zb_get_seg(zb, "cert-sha256", nullptr, image_cert.data(), &cl) == 0)
                image_cert.resize(cl);
            else
                image_cert.clear();
        }
        s.bill = describe_bill(v, s.name, image_cert);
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
    std::vector<std::pair<uint64_t, uint32_t>> pages;
    for (const auto &e : segments) {
        segment_view v;
        v.name = e.name;
        v.arg = e.arg;
        v.length = e.datalen;
        v.page_record = is_page_record(e.name);
        /* Bills of materials count as signatures, and are shown. */
        v.signature =
            zb_is_signature_segment(e.name.c_str()) != 0 && zb_bom_number(e.name.c_str()) < 0;
        describe_value(zb, v);
        s.segments++;
        const int64_t page = zb_page_number_of(without_encrypted_suffix(e.name).c_str());
        if (page >= 0) {
            s.pages++;
            pages.emplace_back(static_cast<uint64_t>(page), e.arg);
        }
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
    s.undecrypted = undecrypted == 1;
    s.page_counts = summarise_pages(std::move(pages), static_cast<uint64_t>(s.image_size),
                                    s.page_size, zb_stores_pages(zb) == 1);
    s.bad = bad_sectors_of(zb);
    s.record = describe_record(zb);
    return s;
}

/* Text of the image in double quotes, escaped for the terminal. */
std::string quoted(const std::string &t) { return "\"" + terminal_text(t, true) + "\""; }

std::string shown_value(const segment_view &v)
{
    if (v.bill)
        return bill_text(*v.bill);
    if (v.certificate_segment)
        return v.certificate ? "certificate:" : "(not a readable certificate)";
    switch (v.kind) {
    case value_kind::hex: return v.text;
    case value_kind::quad:
    case value_kind::number: return std::to_string(v.number);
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
    case value_kind::number: return "number";
    case value_kind::text: return "text";
    case value_kind::bytes: break;
    }
    return "bytes";
}

const std::string kUsage =
    "usage: dedovu info [options] IMAGE\n"
    "  --json              the description as one JSON object\n"
    "  --segments          list every segment, the pages and their digests too\n"
    "  --map=FILE          write the bad-sector map as a ddrescue mapfile\n"
    "  --picture=FILE.svg  draw the layout of the image as an SVG picture\n"
    "  --salvage           open what a damaged image still holds and list what\n"
    "                      was left out\n"
    "  --help              this text\n"
    "  --version           the version\n";

/* The line of the bad sectors ("" when the image records nothing of
 * them). */
std::string bad_sectors_value(const bad_sector_record &b)
{
    const uint64_t in_map = sectors_in(b.runs);
    std::string v;
    if (b.has_map && !b.map_valid)
        v = "the map is not in its documented form";
    else if (in_map > 0)
        v = std::to_string(in_map) + ": " + runs_text(b.runs);
    else if (b.has_count && b.count > 0)
        v = std::to_string(b.count) + ", where is not recorded";
    else if (b.has_map || b.has_count)
        v = "none";
    else
        return "";
    if (b.has_count && (b.has_map ? b.count != in_map || !b.map_valid : false))
        v += " (\"badsectors\" says " + std::to_string(b.count) + ")";
    return v;
}

/* Listed only with --segments: the per-page segments and the signatures
 * (which info counts; verify checks them). */
bool listed_on_request(const segment_view &v) { return v.page_record || v.signature; }

std::string unlisted_note(const summary &s)
{
    uint64_t pages = 0, signatures = 0;
    for (const auto &v : s.list) {
        if (v.page_record)
            pages++;
        else if (v.signature)
            signatures++;
    }
    if (pages == 0 && signatures == 0)
        return "";
    std::string what;
    if (pages)
        what = std::to_string(pages) + " page segment" + (pages == 1 ? "" : "s") +
               " (pages, their digests and signatures)";
    if (signatures)
        what += std::string(pages ? " and " : "") + std::to_string(signatures) + " signature" +
                (signatures == 1 ? "" : "s");
    return "(" + what + " not listed: --segments lists them)\n";
}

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

std::string info_text(zb_handle *zb, const std::string &shown_name, bool every_segment)
{
    const summary s = gather(zb, shown_name);
    std::string out;
    char line[512];
    auto add = [&out](const std::string &label, const std::string &value) {
        std::string l = label;
        l.resize(std::max<size_t>(l.size(), 20), ' ');
        out += l + value + "\n";
    };
    add("image:", s.name);
    add("driver:", s.driver);
    if (s.undecrypted && s.image_size <= 0)
        add("image size:", "not known: the segments that hold it are encrypted");
    else
        add("image size:", std::to_string(s.image_size) + " bytes (" + thousands(s.image_size) +
                               "; " + binary_size(static_cast<uint64_t>(s.image_size)) + ")");
    add("page size:", std::to_string(s.page_size));
    add("sector size:", std::to_string(s.sector_size));
    add("segments:", std::to_string(s.segments));
    for (const auto &[label, value] : page_summary_lines(s.page_counts))
        add(label, value);
    add("signatures:", std::to_string(s.signatures));
    add("encrypted segments:", std::to_string(s.encrypted));
    add("decrypting:", s.decrypting    ? "yes"
                       : s.undecrypted ? "no (no key unlocked the image)"
                                       : "no");
    /* What an EWF image records outside its segments: its header values
     * (the case and the acquisition) and its acquiry errors, shown instead
     * of the record its segments give. */
    const std::optional<ewf_record> ewf = ewf_record::of(zb);
    if (ewf)
        for (const std::string &l : ewf_record_lines(*ewf, true))
            out += l + "\n";
    const std::string bad = bad_sectors_value(s.bad);
    if (!bad.empty())
        add("bad sectors:", bad);
    if (!ewf)
        for (const auto *group : {&s.record.case_items, &s.record.acquisition, &s.record.device})
            for (const record_item &i : *group)
                add(i.label, terminal_text(i.value));
    snprintf(line, sizeof line, "%-32s %10s %10s  %s\n", "segment", "arg", "length", "value");
    out += line;
    for (const auto &v : s.list) {
        if (listed_on_request(v) && !every_segment)
            continue;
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
        if (v.certificate)
            for (const auto &[label, value] : certificate_lines(v.certificate))
                add(label, escaped(value));
    }
    if (!every_segment)
        out += unlisted_note(s);
    return out;
}

std::string info_json(zb_handle *zb, const std::string &shown_name, bool every_segment)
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
    j["undecrypted"] = s.undecrypted;
    j["pages"] = page_summary_json(s.page_counts);
    {
        nlohmann::ordered_json b;
        b["map"] = !s.bad.has_map ? "none" : s.bad.map_valid ? "valid" : "invalid";
        b["count"] = s.bad.has_map && s.bad.map_valid ? sectors_in(s.bad.runs) : s.bad.count;
        if (s.bad.has_count)
            b["badsectors"] = s.bad.count;
        nlohmann::ordered_json runs = nlohmann::ordered_json::array();
        for (const zb_sector_run &r : s.bad.runs)
            runs.push_back({{"first", r.first}, {"count", r.count}});
        b["runs"] = std::move(runs);
        j["bad_sectors"] = std::move(b);
    }
    const auto group = [](const std::vector<record_item> &items) {
        nlohmann::ordered_json g = nlohmann::ordered_json::object();
        for (const record_item &i : items)
            g[i.key] = i.value;
        return g;
    };
    j["case"] = group(s.record.case_items);
    j["acquisition"] = group(s.record.acquisition);
    j["device"] = group(s.record.device);
    if (const std::optional<ewf_record> ewf = ewf_record::of(zb))
        ewf_record_json(*ewf, j["ewf"]);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto &v : s.list) {
        if (listed_on_request(v) && !every_segment)
            continue;
        nlohmann::ordered_json e;
        /* A name that is not UTF-8 cannot be a JSON string as it is: it
         * is given in the escaped form of the text output. */
        e["name"] = zbtool::is_utf8(v.name) ? v.name : escaped(v.name);
        e["arg"] = v.arg;
        e["length"] = v.length;
        e["kind"] = kind_name(v.kind);
        if (v.kind == value_kind::quad || v.kind == value_kind::number)
            e["value"] = v.number;
        else if (v.kind != value_kind::bytes)
            e["value"] = v.text;
        if (v.certificate_segment)
            e["certificate"] = certificate_json(v.certificate);
        if (v.bill)
            e["bill"] = bill_json(*v.bill);
        list.push_back(std::move(e));
    }
    j["segments"] = std::move(list);
    /* Names and texts are bytes of the image: the document is ASCII, every
     * other character a \u escape (control characters, the C1 controls and
     * the characters that reorder text included), so that nothing in it
     * acts on a terminal; a name that is not UTF-8 was escaped above. */
    return j.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace {

/* Writes text to path through a temporary file beside it, moved over it
 * when complete.  "" or the problem. */
std::string write_whole_file(const std::string &path, const std::string &text)
{
    const std::string temp = path + ".dedovu-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back(0);
    const int fd = mkstemp(name.data());
    if (fd < 0)
        return path + ": " + strerror(errno);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    const int err = done == text.size() ? 0 : errno;
    fchmod(fd, 0644);
    if (close(fd) != 0 || err != 0 || rename(name.data(), path.c_str()) != 0) {
        const int e = err ? err : errno;
        unlink(name.data());
        return path + ": " + strerror(e);
    }
    return "";
}

/* The files info writes beside its description. */
int write_requested_files(zb_handle *zb, const std::string &name, const std::string &map_file,
                          const std::string &picture_file)
{
    const uint32_t sector = zb_sector_size(zb) ? zb_sector_size(zb) : 512;
    const int64_t size = std::max<int64_t>(zb_get_imagesize(zb), 0);
    const bad_sector_record bad = bad_sectors_of(zb);
    if (!map_file.empty()) {
        if (bad.has_map && !bad.map_valid) {
            error("%s: its bad-sector map is not in its documented form; no mapfile written",
                  shown_name(name).c_str());
            return kExitFailed;
        }
        if (!bad.has_map && bad.count > 0) {
            error("%s: records %llu bad sectors but not where; no mapfile written",
                  shown_name(name).c_str(), static_cast<unsigned long long>(bad.count));
            return kExitFailed;
        }
        const std::string problem =
            write_whole_file(map_file,
                             rescue_map_text(bad.runs, sector, static_cast<uint64_t>(size),
                                             std::string("dedovu ") + DEDOVU_VERSION));
        if (!problem.empty()) {
            error("%s", problem.c_str());
            return kExitFailed;
        }
    }
    if (!picture_file.empty()) {
        zb_segment_list segments;
        segments.load(zb);
        std::vector<std::pair<uint64_t, uint32_t>> pages;
        for (const auto &e : segments) {
            const int64_t page = zb_page_number_of(without_encrypted_suffix(e.name).c_str());
            if (page >= 0)
                pages.emplace_back(static_cast<uint64_t>(page), e.arg);
        }
        const uint32_t page_size = zb_page_size(zb);
        const page_summary ps = summarise_pages(std::move(pages), static_cast<uint64_t>(size),
                                                page_size, zb_stores_pages(zb) == 1);
        const image_layout l = layout_of(zb, zbtool::redacted(name), static_cast<uint64_t>(size), page_size, sector,
                                         ps, bad.runs, zb_stores_pages(zb) == 1);
        const std::string problem = write_whole_file(picture_file, layout_svg(l));
        if (!problem.empty()) {
            error("%s", problem.c_str());
            return kExitFailed;
        }
    }
    return kExitOk;
}

} // namespace

int info_main(int argc, char **argv)
{
    enum { kJson = 256, kSegments, kMap, kPicture, kSalvage };
    static const std::vector<option> longs = {
        {"json", no_argument, nullptr, kJson},
        {"segments", no_argument, nullptr, kSegments},
        {"map", required_argument, nullptr, kMap},
        {"picture", required_argument, nullptr, kPicture},
        {"salvage", no_argument, nullptr, kSalvage},
    };
    bool json = false, every_segment = false, salvage = false;
    std::string map_file, picture_file;
    common_options common;
    if (auto done = read_options("info", kUsage, argc, argv, longs, 0, common,
                                 [&](int code, const std::string &arg) {
                                     switch (code) {
                                     case kJson: json = true; break;
                                     case kSegments: every_segment = true; break;
                                     case kMap: map_file = arg; break;
                                     case kPicture: picture_file = arg; break;
                                     case kSalvage: salvage = true; break;
                                     }
                                     return arg.empty() && (code == kMap || code == kPicture)
                                                ? std::string("--map and --picture take a "
                                                              "file name")
                                                : std::string();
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
    std::string out = json ? info_json(zb, zbtool::redacted(name), every_segment)
                           : info_text(zb, shown, every_segment);
    if (salvage)
        out = with_salvage_record(zb, out, json);
    fputs(out.c_str(), stdout);
    int status = kExitOk;
    if (zb_has_undecrypted_segments(zb) == 1) {
        /* What is shown without the key is the encrypted record, not the
         * image: the size and the pages are not known. */
        error("%s: the image is encrypted and no key unlocked it; give its passphrase in "
              "ZEBLIB_PASSPHRASE_FILE (a file), ZEBLIB_PASSPHRASE_FD (a descriptor) or "
              "ZEBLIB_PASSPHRASE, or the private key of a certificate it is sealed for in "
              "ZEBLIB_DECRYPTING_PRIVATE_KEYFILE",
              shown.c_str());
        status = kExitFailed;
    } else if (!map_file.empty() || !picture_file.empty()) {
        status = write_requested_files(zb, name, map_file, picture_file);
    }
    zb_close(zb);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        error("standard output: %s", strerror(errno));
        return kExitFailed;
    }
    return status;
}
