/*
 * describe.cpp -- page summaries, certificates, bills of materials, the
 * acquisition record and the picture's layout, for `dedovu info`.
 */
#include "describe.h"

#include "provenance.h"

#include <zb_bill_of_materials.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

namespace dedovu {

namespace {

/* A page stored as its length only: every byte is zero. */
bool zero_page(uint32_t arg)
{
    // Both tests are needed: an arg with the algorithm bits but without the compressed bit counts
    // as an ordinary stored page.
    return (arg & ZB_PAGEFLAG_COMPRESSED) && (arg & ZB_PAGEFLAG_ALG_MASK) == ZB_PAGEFLAG_ALG_ZERO;
}

std::string strip_suffix(std::string name, const char *suffix)
{
    const size_t n = strlen(suffix);
    // The strict comparison leaves a name that consists of the suffix alone as it is, so the
    // result is empty only for an empty name.
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0)
        name.resize(name.size() - n);
    return name;
}

} // namespace

bool is_page_record(const std::string &name)
{
    // The order matters, as the encryption suffix is the outer one: "page3/sha256/aes256" becomes
    // "page3/sha256" and then "page3". Stripped the other way round, "/sha256" would still be
    // there at the end.
    std::string n = strip_suffix(name, "/aes256");
    n = strip_suffix(n, "/sha256");
    if (zb_page_number_of(n.c_str()) >= 0)
        return true;
    // What is left may be a digest record: "page3_md5" splits at its last underscore into "page3"
    // and "md5", and both halves must fit. A digest name after something that is not a page is
    // therefore refused.
    const size_t us = n.rfind('_');
    if (us == std::string::npos)
        return false;
    const std::string kind = n.substr(us + 1);
    return (kind == "md5" || kind == "sha1" || kind == "sha256") &&
           zb_page_number_of(n.substr(0, us).c_str()) >= 0;
}

const char *page_state_name(page_state s)
{
    switch (s) {
    case page_state::stored: return "stored";
    case page_state::zero: return "zero";
    case page_state::missing: return "missing";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

// Walks the page numbers in ascending order and turns them into runs, treating each jump in the
// numbers as a gap. With 10000 bytes in pages of 4096 and pages 0, 2 and 5 listed as stored, pages
// 0 to 2 are expected: the runs are stored 0, missing 1, stored 2, and page 5 goes to `beyond`.
page_summary summarise_pages(std::vector<std::pair<uint64_t, uint32_t>> pages, uint64_t image_size,
                             uint32_t page_size, bool stores_pages)
{
    page_summary s;
    // Taken before duplicates are dropped, so `listed` can exceed the sum of the other counts.
    s.listed = pages.size();
    // Pairs sort by number and then by arg, so of several entries for one page the one with the
    // lowest arg survives. `std::unique` compares neighbours only and needs this order.
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end(),
                            [](const auto &a, const auto &b) { return a.first == b.first; }),
                pages.end());
    // Rounded up so that a partial last page counts: (10000 + 4095) / 4096 = 3. A page size of 0
    // gives no expected pages, and then every listed page is counted as beyond.
    s.expected = page_size ? (image_size + page_size - 1) / page_size : 0;
    // Extends the last run when the state is the same and the numbers follow on, otherwise starts
    // a new one. Callers must pass ranges in ascending order without overlap, or the runs and
    // counts go wrong.
    auto add = [&s](page_state st, uint64_t first, uint64_t last) {
        if (!s.runs.empty() && s.runs.back().state == st && s.runs.back().last + 1 == first)
            s.runs.back().last = last;
        else
            s.runs.push_back({st, first, last});
        // The conditional yields a reference to one of the three counters, and the range's length
        // is added to that one.
        const uint64_t n = last - first + 1;
        (st == page_state::stored ? s.stored : st == page_state::zero ? s.zero : s.missing) += n;
    };
    // The lowest page number not yet accounted for; anything between it and the next listed page
    // is a gap.
    uint64_t next = 0;
    for (const auto &[number, arg] : pages) {
        if (number >= s.expected) {
            s.beyond++;
            continue;
        }
        if (number > next && stores_pages)
            add(page_state::missing, next, number - 1);
        add(zero_page(arg) ? page_state::zero : page_state::stored, number, number);
        next = number + 1;
    }
    // The gap after the last listed page, which the loop cannot see. With no pages listed it
    // covers the whole image.
    if (stores_pages && next < s.expected)
        add(page_state::missing, next, s.expected - 1);
    return s;
}

std::vector<std::pair<std::string, std::string>> page_summary_lines(const page_summary &s,
                                                                    size_t most)
{
    std::vector<std::pair<std::string, std::string>> lines;
    std::string head = std::to_string(s.expected) + " in the image: " + std::to_string(s.stored) +
                       " stored, " + std::to_string(s.zero) + " zero, " +
                       std::to_string(s.missing) + " missing";
    if (s.beyond)
        head += "; " + std::to_string(s.beyond) + " more listed past its end";
    lines.emplace_back("pages:", head);
    for (page_state st : {page_state::stored, page_state::zero, page_state::missing}) {
        std::string text;
        size_t shown = 0, runs = 0;
        for (const page_run &r : s.runs) {
            if (r.state != st)
                continue;
            // Counted even when the run is not shown, so that the remainder comes out right: 11
            // runs with `most` at 8 end in ", and 3 runs more".
            runs++;
            if (shown == most)
                continue;
            text += shown ? ", " : "";
            text += std::to_string(r.first);
            if (r.last != r.first)
                text += "-" + std::to_string(r.last);
            shown++;
        }
        // A state without pages gets no line of its own; its zero still stands in the head line.
        if (runs == 0)
            continue;
        if (runs > shown)
            text += ", and " + std::to_string(runs - shown) + " runs more";
        lines.emplace_back(std::string("  ") + page_state_name(st) + ":", text);
    }
    return lines;
}

ojson page_summary_json(const page_summary &s)
{
    ojson j;
    j["listed"] = s.listed;
    j["inside_image"] = s.expected;
    j["stored"] = s.stored;
    j["zero"] = s.zero;
    j["missing"] = s.missing;
    j["past_end"] = s.beyond;
    ojson runs = ojson::array();
    // Three pairs that each begin with a string make the JSON library build an object here, not a
    // nested array.
    for (const page_run &r : s.runs)
        runs.push_back({{"state", page_state_name(r.state)}, {"first", r.first}, {"last", r.last}});
    j["runs"] = std::move(runs);
    return j;
}

namespace {

struct x509_free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct bio_free {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct pkey_free {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct md_free {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using x509_ptr = std::unique_ptr<X509, x509_free>;
using bio_ptr = std::unique_ptr<BIO, bio_free>;

// Gives null for empty, oversized or unparsable text, so callers need test only the pointer. The
// size limit is there because OpenSSL takes the length as an int.
x509_ptr parse_pem(const std::string &pem)
{
    if (pem.empty() || pem.size() > static_cast<size_t>(INT32_MAX))
        return nullptr;
    // The BIO reads straight from the string's memory without a copy, so `pem` has to outlive it;
    // the parsed certificate does not depend on either.
    bio_ptr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return x509_ptr(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
}

} // namespace

std::optional<certificate_view> describe_certificate(const std::string &pem)
{
    return certificate_of_pem(pem);
}

std::vector<std::pair<std::string, std::string>>
certificate_lines(const std::optional<certificate_view> &c)
{
    if (!c)
        return {{"    certificate:", "not a readable PEM certificate"}};
    return {{"    subject:", c->subject},
            {"    issuer:", c->issuer},
            {"    valid:", "from " + c->not_before + " to " + c->not_after},
            {"    SHA-256:", c->fingerprint}};
}

ojson certificate_json(const std::optional<certificate_view> &c)
{
    ojson j;
    j["readable"] = c.has_value();
    if (c) {
        j["subject"] = c->subject;
        j["issuer"] = c->issuer;
        j["not_before"] = c->not_before;
        j["not_after"] = c->not_after;
        j["sha256"] = c->fingerprint;
    }
    return j;
}

// Fills the view in stages, and each stage that fails leaves the later fields at their defaults.
// The number comes from the segment name and is set even when the value cannot be read.
bill_view describe_bill(const std::vector<unsigned char> &value, const std::string &name,
                        const std::string &image_cert)
{
    bill_view b;
    b.number = zb_bom_number(name.c_str());
    zb_bill_contents contents;
    if (zb_read_bill_of_materials(value.data(), value.size(), &contents) != 0)
        return b;
    b.readable = true;
    b.entries = contents.entries.size();
    b.program = contents.program;
    b.date = contents.date;
    x509_ptr cert = parse_pem(contents.certificate);
    // The signature covers the first `signed_length` bytes of the value, a length taken from the
    // contents, so it is held against the real size before those bytes are read.
    if (cert && contents.signed_length <= value.size() && !contents.signature.empty()) {
        std::unique_ptr<EVP_PKEY, pkey_free> key(X509_get_pubkey(cert.get()));
        std::unique_ptr<EVP_MD_CTX, md_free> md(EVP_MD_CTX_new());
        // The chain stops at the first failure and leaves false. OpenSSL reports errors with zero
        // or negative results, hence the comparison with 1 rather than a plain truth test.
        b.signature_holds =
            key && md &&
            EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md.get(), contents.signature.data(), contents.signature.size(),
                             value.data(), contents.signed_length) == 1;
    }
    x509_ptr mine = parse_pem(image_cert);
    // Independent of the signature result: a signature can hold with a certificate that is not the
    // image's. If either certificate is absent or unreadable the answer is false.
    b.image_certificate = cert && mine && X509_cmp(cert.get(), mine.get()) == 0;
    return b;
}

std::string bill_text(const bill_view &b)
{
    std::string t = "bill of materials " + std::to_string(b.number) + ": ";
    // The remaining fields hold only defaults for an unreadable bill, so they are not reported;
    // `bill_json` leaves them out likewise.
    if (!b.readable)
        return t + "not laid out as a bill of materials";
    t += b.signature_holds ? "its signature holds" : "its signature does NOT hold";
    t += b.image_certificate ? " (the image's certificate)" : " (a certificate not the image's)";
    t += ", " + std::to_string(b.entries) + " entries";
    return t;
}

ojson bill_json(const bill_view &b)
{
    ojson j;
    j["number"] = b.number;
    j["readable"] = b.readable;
    if (b.readable) {
        j["signature_holds"] = b.signature_holds;
        j["image_certificate"] = b.image_certificate;
        j["entries"] = b.entries;
        j["program"] = b.program;
        j["date"] = b.date;
    }
    return j;
}

namespace {

constexpr size_t kLargestRecord = 1 << 16;

// Asks for the length first, with no buffer, and then fetches the value into a string of that
// size. A segment that cannot be read, is longer than the limit or has no text left after trimming
// gives nothing.
std::optional<std::string> text_of(zb_handle *zb, const char *name)
{
    size_t len = 0;
    if (zb_get_seg(zb, name, nullptr, nullptr, &len) != 0 || len > kLargestRecord)
        return std::nullopt;
    std::string v(std::max<size_t>(len, 1), '\0');
    if (zb_get_seg(zb, name, nullptr, v.data(), &len) != 0)
        return std::nullopt;
    v.resize(len);
    // Only line ends at the tail go, so "ACME\r\n" becomes "ACME". Newlines inside the value stay,
    // and splitting the start and end times relies on that.
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
        v.pop_back();
    if (v.empty())
        return std::nullopt; /* nothing to show beside the label */
    return v;
}

/* A number kept as a quad, or (by the EWF driver) in the arg. */
std::optional<uint64_t> number_of(zb_handle *zb, const char *name)
{
    uint64_t n = 0;
    if (zb_get_quad(zb, name, &n) == 0)
        return n;
    uint32_t arg = 0;
    size_t len = 0;
    // The arg is believed only when the segment has no data and the arg is not zero; a zero there
    // counts as no number recorded.
    if (zb_get_seg(zb, name, &arg, nullptr, &len) == 0 && len == 0 && arg != 0)
        return arg;
    return std::nullopt;
}

} // namespace

// Items are appended in the order they are to be shown, and a segment that yields no value adds no
// item.
record_view describe_record(zb_handle *zb)
{
    record_view r;
    for (const case_field &f : case_fields())
        if (auto v = text_of(zb, f.segment))
            r.case_items.push_back({std::string(f.label) + ":", f.json, *v});
    if (auto v = text_of(zb, "acquisition_date"))
        r.acquisition.push_back({"acquisition date:", "date", *v});
    if (auto v = text_of(zb, kTimesSegment)) {
        /* "start TIME\nend TIME": one item each; anything else as it is. */
        const size_t nl = v->find('\n');
        // Without a newline `nl` is npos, so `first` is the whole value and `second` is empty,
        // which sends it to the plain "times" item.
        const std::string first = v->substr(0, nl);
        const std::string second = nl == std::string::npos ? "" : v->substr(nl + 1);
        // `rfind` at position 0 is a prefix test. "start 10:00\nend 11:00" gives "10:00" and
        // "11:00", as the prefixes are 6 and 4 characters long; a third line makes the value show
        // unsplit.
        if (first.rfind("start ", 0) == 0 && second.rfind("end ", 0) == 0 &&
            second.find('\n') == std::string::npos) {
            r.acquisition.push_back({"started:", "start", first.substr(6)});
            r.acquisition.push_back({"ended:", "end", second.substr(4)});
        } else {
            r.acquisition.push_back({"times:", "times", *v});
        }
    }
    const struct {
        const char *segment, *label, *key;
    } acquisition[] = {
        {kCreatorSegment, "created by:", "creator"},
        {kCommandLineSegment, "command line:", "command_line"},
        {kHostSegment, "host:", "host"},
    };
    for (const auto &a : acquisition)
        if (auto v = text_of(zb, a.segment))
            r.acquisition.push_back({a.label, a.key, *v});
    const struct {
        const char *segment, *label, *key;
    } device[] = {
        {kDeviceSegment, "device:", "path"},
        {"device_model", "device model:", "model"},
        {"device_sn", "device serial:", "serial"},
        {"device_firmware", "device firmware:", "firmware"},
        {"device_manufacturer", "device maker:", "manufacturer"},
        {"lbasize", "device block size:", "logical_block_size"},
    };
    for (const auto &d : device)
        if (auto v = text_of(zb, d.segment))
            r.device.push_back({d.label, d.key, *v});
    if (auto n = number_of(zb, "devicesectors"))
        r.device.push_back({"device sectors:", "sectors", std::to_string(*n)});
    if (auto v = text_of(zb, "hpa_present"))
        r.device.push_back({"device HPA:", "hpa_present", *v});
    if (auto v = text_of(zb, "dco_present"))
        r.device.push_back({"device DCO:", "dco_present", *v});
    return r;
}

// Turns page runs and sector runs into byte ranges, all cut to the image size. `pages` must be
// summarised with the same image size and page size, as the offsets are worked out from its page
// numbers.
image_layout layout_of(zb_handle *zb, const std::string &name, uint64_t image_size,
                       uint32_t page_size, uint32_t sector_size, const page_summary &pages,
                       const std::vector<zb_sector_run> &bad, bool decode)
{
    image_layout l;
    l.name = name;
    l.size = image_size;
    l.page_size = page_size;
    const auto kind_of = [](page_state s) {
        return s == page_state::zero      ? region_kind::zero
               : s == page_state::missing ? region_kind::missing
                                          : region_kind::stored;
    };
    std::vector<unsigned char> buf(decode && page_size ? page_size : 0);
    // Set before the first read, because the loop takes a failed or short read as the sign of a
    // page that does not decode.
    if (decode)
        zb_set_strict_pages(zb, 1);
    for (const page_run &r : pages.runs) {
        // The step is at the end of the body: `p` moves past whatever was just drawn, a whole run
        // or a single page.
        for (uint64_t p = r.first; p <= r.last;) {
            /* Runs are drawn whole unless their pages are read one by one. */
            uint64_t last = r.last;
            region_kind k = kind_of(r.state);
            if (decode && r.state == page_state::stored) {
                // Narrows the region to this page, so with `decode` each stored page becomes a
                // region of its own, even between neighbours of the same kind.
                last = p;
                const uint64_t at = p * page_size;
                // The last page may be short: in 10000 bytes with pages of 4096, page 2 starts at
                // 8192 and has 1808 bytes. The subtraction cannot wrap, since runs hold only pages
                // that start inside the image.
                const size_t n =
                    static_cast<size_t>(std::min<uint64_t>(page_size, image_size - at));
                zb_seek(zb, static_cast<int64_t>(at), 0);
                const ptrdiff_t got = zb_read(zb, buf.data(), n);
                if (got < 0 || static_cast<size_t>(got) != n)
                    k = region_kind::undecodable;
            }
            const uint64_t from = p * page_size;
            const uint64_t to = std::min<uint64_t>((last + 1) * page_size, image_size);
            l.regions.push_back({k, from, to - from, last - p + 1});
            p = last + 1;
        }
    }
    // Without a page size the summary has no runs, so the image is drawn as one stored region with
    // a page count of 0.
    if (page_size == 0 && image_size > 0)
        l.regions.push_back({region_kind::stored, 0, image_size, 0});
    const uint64_t ss = sector_size ? sector_size : 512;
    const uint64_t limit = image_size / ss + 1; /* sectors, a partial last one included */
    for (const zb_sector_run &r : bad) {
        if (r.first >= limit)
            continue;
        // Cutting the count first keeps the multiplication below within the image's scale, however
        // long the run claims to be. For 1000 bytes in sectors of 512 the limit is 2, so a run of
        // 5 from sector 1 becomes 1 sector, bytes 512 to 1000.
        const uint64_t count = std::min(r.count, limit - r.first);
        const uint64_t from = r.first * ss;
        const uint64_t to = std::min<uint64_t>((r.first + count) * ss, image_size);
        // When the size is an exact multiple of the sector size, the limit admits one sector that
        // starts right at the end; its range is empty and is dropped here.
        if (to > from)
            l.bad.push_back({region_kind::bad_sectors, from, to - from, count});
    }
    return l;
}

} // namespace dedovu
