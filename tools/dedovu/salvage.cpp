/*
 * salvage.cpp -- the salvage side of dedovu: the reason a failed open
 * gives, the salvage record of a handle as the commands show it, the
 * sectors a copy marks for the pages that were lost, and verify --salvage,
 * which lets the library check what survives and then tells apart what
 * the damage explains from what fails.
 */
#include "salvage.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <optional>

namespace dedovu {

namespace {

/* Bytes other than printable ASCII as \xNN and '\' as "\\": the form the
 * library gives its record's texts in, for texts it gives as they are
 * (file names, the problems of a verification). */
std::string printable(const std::string &text)
{
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

/* Control characters as \xNN: for texts that are escaped already, or made
 * of the system's words. */
std::string without_controls(const char *text)
{
    std::string out;
    for (const char *p = text; *p; p++) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool is_byte_range(uint32_t kind)
{
    return kind == ZB_SALVAGE_CUT_OFF || kind == ZB_SALVAGE_DAMAGED || kind == ZB_SALVAGE_LONG_NAME;
}

const char *json_kind(uint32_t kind)
{
    switch (kind) {
    case ZB_SALVAGE_CUT_OFF: return "cut-off";
    case ZB_SALVAGE_DAMAGED: return "damaged";
    case ZB_SALVAGE_LONG_NAME: return "long-name";
    case ZB_SALVAGE_MEMBER: return "member";
    case ZB_SALVAGE_PAGES: return "pages";
    case ZB_SALVAGE_SIZE: return "size";
    }
    return "unknown";
}

/* "FILE: REASON", and for bytes stepped over, how many. */
std::string entry_words(const salvage_entry &e)
{
    std::string words = printable(e.file) + ": " + e.message;
    if (is_byte_range(e.kind))
        words +=
            "; " + std::to_string(e.length) + (e.length == 1 ? " byte" : " bytes") + " skipped";
    return words;
}

} // namespace

std::string open_failure(int err)
{
    const char *why = zb_get_last_open_error();
    const std::string system = err != 0 ? strerror(err) : "";
    if (!why || !why[0] || strcmp(why, strerror(0)) == 0)
        return err != 0 ? system : "the image cannot be opened";
    std::string out = without_controls(why);
    /* The system's word is added where it says more than the reason: a
     * full disk, a permission; not the EIO or EINVAL by which the library
     * refuses what a file holds. */
    if (err != 0 && err != EIO && err != EINVAL && out.find(system) == std::string::npos)
        out += ": " + system;
    return out;
}

zb_open_options with_salvage(zb_open_options options, bool salvage)
{
    if (salvage)
        options.flags |= ZB_OPEN_OPT_SALVAGE;
    return options;
}

bool salvage_record::load(zb_handle *zb)
{
    entries_.clear();
    const zb_salvage_entry *e = nullptr;
    size_t n = 0;
    if (zb_get_salvage_record(zb, &e, &n) != 1)
        return false;
    for (size_t i = 0; i < n; i++) {
        salvage_entry s;
        s.kind = e[i].kind;
        s.file = e[i].file ? e[i].file : "";
        s.offset = e[i].offset;
        s.length = e[i].length;
        s.first_page = e[i].first_page;
        s.page_count = e[i].page_count;
        s.segment = e[i].segment ? e[i].segment : "";
        s.message = e[i].message ? e[i].message : "";
        entries_.push_back(std::move(s));
    }
    return true;
}

bool salvage_record::damaged() const
{
    return std::any_of(entries_.begin(), entries_.end(), [](const salvage_entry &e) {
        return is_byte_range(e.kind) || e.kind == ZB_SALVAGE_MEMBER;
    });
}

bool salvage_record::image_bytes_lost() const
{
    return std::any_of(entries_.begin(), entries_.end(), [](const salvage_entry &e) {
        return e.kind == ZB_SALVAGE_PAGES || e.kind == ZB_SALVAGE_SIZE;
    });
}

bool salvage_record::page_lost(uint64_t page) const
{
    return std::any_of(entries_.begin(), entries_.end(), [page](const salvage_entry &e) {
        return e.kind == ZB_SALVAGE_PAGES && page >= e.first_page &&
               page - e.first_page < e.page_count;
    });
}

std::vector<zb_sector_run> salvage_record::lost_sectors(uint32_t sector_size) const
{
    const uint64_t ss = sector_size ? sector_size : 512;
    std::vector<zb_sector_run> runs;
    for (const salvage_entry &e : entries_) {
        if (e.kind != ZB_SALVAGE_PAGES || e.length == 0 || e.offset > UINT64_MAX - e.length)
            continue;
        const uint64_t first = e.offset / ss;
        const uint64_t end = (e.offset + e.length) / ss + ((e.offset + e.length) % ss ? 1 : 0);
        runs.push_back({first, end - first});
    }
    return runs;
}

const char *salvage_kind_label(uint32_t kind)
{
    switch (kind) {
    case ZB_SALVAGE_CUT_OFF: return "cut off";
    case ZB_SALVAGE_DAMAGED: return "damaged";
    case ZB_SALVAGE_LONG_NAME: return "long name";
    case ZB_SALVAGE_MEMBER: return "member";
    case ZB_SALVAGE_PAGES: return "pages";
    case ZB_SALVAGE_SIZE: return "size";
    }
    return "unknown";
}

std::vector<std::string> salvage_lines(const salvage_record &record)
{
    std::vector<std::string> lines;
    for (const salvage_entry &e : record.entries())
        lines.push_back("lost:         " + entry_words(e));
    return lines;
}

std::string salvage_text(const salvage_record &record)
{
    const size_t n = record.entries().size();
    std::string out = "salvage record:     ";
    out += n == 0 ? std::string("empty") : std::to_string(n) + (n == 1 ? " entry" : " entries");
    out += '\n';
    for (const salvage_entry &e : record.entries()) {
        std::string label = std::string("  ") + salvage_kind_label(e.kind);
        label.resize(std::max<size_t>(label.size() + 1, 20), ' ');
        out += label + entry_words(e) + "\n";
    }
    return out;
}

nlohmann::ordered_json salvage_json(const salvage_record &record)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const salvage_entry &e : record.entries()) {
        nlohmann::ordered_json j;
        j["kind"] = json_kind(e.kind);
        j["file"] = printable(e.file);
        j["offset"] = e.offset;
        j["length"] = e.length;
        if (e.kind == ZB_SALVAGE_PAGES) {
            j["first_page"] = e.first_page;
            j["page_count"] = e.page_count;
        }
        if (!e.segment.empty())
            j["segment"] = e.segment;
        j["message"] = e.message;
        list.push_back(std::move(j));
    }
    return list;
}

/* ---- verify --salvage ---- */

namespace {

constexpr int kExitNothingToCompare = 3;

struct problem {
    int kind;
    std::string text;
};

struct bill {
    std::string name;
    bool readable, valid;
    uint64_t listed, matching;
};

struct collected {
    std::vector<problem> problems;
    std::vector<bill> bills;
};

void on_problem(void *context, const zb_verify_problem *p)
{
    auto *c = static_cast<collected *>(context);
    c->problems.push_back({p->kind, printable(p->text ? p->text : "")});
}

void on_bill(void *context, const zb_verify_bill *b)
{
    auto *c = static_cast<collected *>(context);
    c->bills.push_back({printable(b->name ? b->name : ""), b->readable != 0,
                        b->signature_valid != 0, b->listed, b->matching});
}

int on_progress(void *, uint64_t done, uint64_t)
{
    progress::current().advance_to(done);
    return interrupting_signal() ? 1 : 0;
}

bool has_segment(zb_handle *zb, const char *name)
{
    size_t len = 0;
    return zb_get_seg(zb, name, nullptr, nullptr, &len) == 0;
}

std::optional<std::vector<unsigned char>> stored_value(zb_handle *zb, const char *name)
{
    size_t len = 0;
    if (zb_get_seg(zb, name, nullptr, nullptr, &len) != 0 || len > 4096)
        return std::nullopt;
    std::vector<unsigned char> v(std::max<size_t>(len, 1));
    size_t got = len;
    if (zb_get_seg(zb, name, nullptr, v.data(), &got) != 0 || got > len)
        return std::nullopt;
    v.resize(got);
    return v;
}

enum class judged {
    failure,   /* something that survives does not hold */
    unchecked, /* the damage explains it: listed */
    shown,     /* explained, and said already (a lost page, the size, a digest) */
};

/* What a problem means in an image that lost what the record says. */
judged judge(const problem &p, const salvage_record &r, zb_handle *zb)
{
    const bool has_size_entry =
        std::any_of(r.entries().begin(), r.entries().end(),
                    [](const salvage_entry &e) { return e.kind == ZB_SALVAGE_SIZE; });
    switch (p.kind) {
    case ZB_PROBLEM_PAGE_MISSING:
        /* Every page missing inside the size is in the record; it is lost
         * to the damage only when there is damage. */
        return r.damaged() ? judged::shown : judged::failure;
    case ZB_PROBLEM_STORED_DIGEST:
        /* A digest of the whole image cannot hold once bytes of it are
         * lost. */
        return r.image_bytes_lost() ? judged::shown : judged::failure;
    case ZB_PROBLEM_IMAGESIZE: return has_size_entry ? judged::shown : judged::failure;
    case ZB_PROBLEM_IMAGE_CERTIFICATE:
        /* Absent may be lost; present and unreadable is not. */
        return r.damaged() && !has_segment(zb, "cert-sha256") ? judged::unchecked : judged::failure;
    case ZB_PROBLEM_NO_BILL:
    case ZB_PROBLEM_UNSIGNED:
    case ZB_PROBLEM_STRAY_SIGNATURE:
    case ZB_PROBLEM_UNLISTED:
    case ZB_PROBLEM_LISTED_MISSING:
        /* The bill, the signature or the segment may be among the bytes
         * stepped over. */
        return r.damaged() ? judged::unchecked : judged::failure;
    default: return judged::failure;
    }
}

} // namespace

int verify_salvaged(zb_handle *zb, const std::string &shown_name,
                    const salvage_verify_settings &settings, FILE *out, FILE *problems,
                    bool verdict)
{
    salvage_record record;
    record.load(zb);
    const char *file = zb_get_filename(zb);
    const char *d = file ? zb_probe_driver_name(file, 1) : nullptr;
    const int64_t size = zb_get_imagesize(zb);
    const uint64_t bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
    fprintf(out, "image:        %s (%s)\n", shown_name.c_str(), d ? d : "");
    fprintf(out, "bytes:        %llu (%s)\n", static_cast<unsigned long long>(bytes),
            thousands(static_cast<int64_t>(bytes)).c_str());
    for (const std::string &line : salvage_lines(record))
        fprintf(out, "%s\n", line.c_str());

    collected c;
    zb_verify_options o = ZB_VERIFY_OPTIONS_INIT;
    o.trusted_certificate_file =
        settings.trusted_cert.empty() ? nullptr : settings.trusted_cert.c_str();
    if (settings.require_signature)
        o.flags |= ZB_VERIFY_OPT_REQUIRE_SIGNATURE;
    o.problem = on_problem;
    o.bill = on_bill;
    o.progress = on_progress;
    o.context = &c;
    zb_verify_report report = ZB_VERIFY_REPORT_INIT;
    progress::current().start(settings.progress, bytes);
    const int r = zb_verify_image(zb, &o, &report);
    progress::current().finish();
    int failures = 0;
    auto failed = [&](const std::string &what) {
        progress::current().clear();
        fprintf(problems, "%sfailed: %s\n", problems == out ? "" : "dedovu: ", what.c_str());
        failures++;
    };
    if (r == ZB_VERIFY_INTERRUPTED || interrupting_signal()) {
        if (!claim_ending())
            return kExitFailed;
        error("%s: interrupted by %s", shown_name.c_str(), strsignal(interrupting_signal()));
        if (verdict)
            fprintf(out, "dedovu: FAILURE\n");
        fflush(out);
        ending_is_told();
        return kExitFailed;
    }
    if (r < 0) {
        failed(shown_name + ": cannot be verified: " + strerror(errno));
        if (verdict)
            fprintf(out, "dedovu: FAILURE\n");
        return kExitFailed;
    }

    const struct {
        const char *name;
        const unsigned char *computed;
        size_t len;
        int32_t state;
    } kinds[] = {{"md5", report.md5, sizeof report.md5, report.md5_state},
                 {"sha1", report.sha1, sizeof report.sha1, report.sha1_state},
                 {"sha256", report.sha256, sizeof report.sha256, report.sha256_state}};
    for (const auto &k : kinds) {
        const auto stored = stored_value(zb, k.name);
        const char *state =
            k.state == ZB_DIGEST_MATCHES ? "matches"
            : k.state == ZB_DIGEST_NOT_STORED
                ? "not stored"
                : (record.image_bytes_lost() ? "not comparable: image bytes are lost" : "DIFFERS");
        fprintf(out, "%-8s stored    %s\n", k.name,
                stored ? hex(stored->data(), stored->size()).c_str() : "none");
        fprintf(out, "%-8s computed  %s  %s\n", "", hex(k.computed, k.len).c_str(), state);
    }
    if (report.signatures == 0)
        fprintf(out, "signatures:   none\n");
    else
        fprintf(out, "signatures:   %llu valid of %llu\n",
                static_cast<unsigned long long>(report.signatures_valid),
                static_cast<unsigned long long>(report.signatures));
    for (const bill &b : c.bills)
        fprintf(out, "bill of materials %s: %s, %llu of %llu digests match\n", b.name.c_str(),
                !b.readable ? "UNREADABLE"
                : b.valid   ? "signature valid"
                            : "signature INVALID",
                static_cast<unsigned long long>(b.matching),
                static_cast<unsigned long long>(b.listed));
    for (const problem &p : c.problems)
        if (judge(p, record, zb) == judged::unchecked)
            fprintf(out, "unchecked:    %s\n", p.text.c_str());
    /* Without a digest or signature that holds, nothing shows that the
     * bytes that survive are the image's. */
    const bool compared = report.signatures_valid > 0 || !c.bills.empty() ||
                          std::any_of(std::begin(kinds), std::end(kinds),
                                      [](const auto &k) { return k.state == ZB_DIGEST_MATCHES; });
    if (!record.empty() && !compared)
        fprintf(out, "unchecked:    nothing that survives could be compared with a stored digest "
                     "or signature\n");
    for (const problem &p : c.problems)
        if (judge(p, record, zb) == judged::failure)
            failed(p.text);

    const char *said;
    int status;
    if (failures > 0) {
        said = "FAILURE";
        status = kExitFailed;
    } else if (!record.empty()) {
        said = "SALVAGED";
        status = kExitSalvaged;
    } else if (r == ZB_VERIFIED) {
        said = "SUCCESS";
        status = kExitOk;
    } else if (r == ZB_VERIFIED_SIGNER_NOT_CHECKED) {
        said = "SUCCESS (signer not checked)";
        status = kExitOk;
    } else if (r == ZB_NOTHING_TO_VERIFY) {
        said = "NOTHING TO VERIFY";
        status = kExitNothingToCompare;
    } else {
        /* A verdict of failure whose problems were all explained cannot
         * come without a record; said as it is all the same. */
        said = "FAILURE";
        status = kExitFailed;
    }
    if (verdict)
        fprintf(out, "dedovu: %s\n", said);
    return status;
}

int verify_salvaged_command(zb_handle *zb, const std::string &shown_name,
                            const salvage_verify_settings &settings, bool quiet)
{
    /* The caller's interrupt guard is in force. */
    set_quiet(quiet);
    FILE *null_out = quiet ? fopen("/dev/null", "w") : nullptr;
    const int status = verify_salvaged(zb, shown_name, settings, null_out ? null_out : stdout,
                                       quiet ? stderr : stdout, !quiet);
    if (null_out)
        fclose(null_out);
    zb_close(zb);
    set_quiet(false);
    fflush(stdout);
    return status;
}

} // namespace dedovu
