/*
 * describe.h -- the readable parts of `dedovu info`: an image's pages
 * summarised as counts and runs of stored, zero and missing pages; a
 * signer's certificate as its subject, issuer, validity and SHA-256
 * fingerprint; a bill of materials as its number and whether its
 * signature holds; the case, acquisition and device record; and the
 * layout the picture draws.  Each is made once and shown as text lines or
 * as JSON.
 */
#ifndef DEDOVU_DESCRIBE_H
#define DEDOVU_DESCRIBE_H

#include "certificates.h"
#include "layout_svg.h"

#include <zeblib.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dedovu {

using ojson = nlohmann::ordered_json;

/* ---- Pages ---- */

enum class page_state { stored, zero, missing };

struct page_run {
    page_state state = page_state::stored;
    uint64_t first = 0, last = 0; /* page numbers, inclusive */
};

struct page_summary {
    uint64_t listed = 0;   /* page segments the image lists */
    uint64_t expected = 0; /* pages inside the image size */
    uint64_t stored = 0, zero = 0, missing = 0;
    uint64_t beyond = 0;        /* listed pages past the image size */
    std::vector<page_run> runs; /* pages inside the image size, in order */
};

/* Whether a segment is one of the per-page records: a page, its digests
 * ("page<n>_md5", "_sha1", "_sha256") or its signature, encrypted or not.
 * info lists them only with --segments. */
bool is_page_record(const std::string &name);

/* The summary of the page segments listed, each as (number, arg): a page
 * whose arg says "all zeros" (0x30 with the compressed bit) is a zero page; where the image keeps
 * its pages itself (stores_pages), the numbers inside the image size that
 * are not listed are missing. */
page_summary summarise_pages(std::vector<std::pair<uint64_t, uint32_t>> pages, uint64_t image_size,
                             uint32_t page_size, bool stores_pages);

/* Text lines, label first: "pages:" with the counts, then one line per
 * state that has pages, with its runs (at most `most`, then how many
 * more). */
std::vector<std::pair<std::string, std::string>> page_summary_lines(const page_summary &s,
                                                                    size_t most = 8);
ojson page_summary_json(const page_summary &s);
const char *page_state_name(page_state s);

/* ---- Certificates and bills of materials ---- */

/* A stored certificate (certificates.h); nothing when it is not a readable
 * PEM certificate. */
std::optional<certificate_view> describe_certificate(const std::string &pem);
std::vector<std::pair<std::string, std::string>>
certificate_lines(const std::optional<certificate_view> &c);
ojson certificate_json(const std::optional<certificate_view> &c);

struct bill_view {
    int number = -1;
    bool readable = false;          /* laid out as a bill of materials */
    bool signature_holds = false;   /* with the certificate it carries */
    bool image_certificate = false; /* that certificate is the image's "cert-sha256" */
    size_t entries = 0;
    std::string program, date;
};
/* The bill stored in the segment, its signature checked with the
 * certificate it carries; image_cert is the PEM of "cert-sha256" ("" for
 * none). */
bill_view describe_bill(const std::vector<unsigned char> &value, const std::string &name,
                        const std::string &image_cert);
std::string bill_text(const bill_view &b);
ojson bill_json(const bill_view &b);

/* ---- The record of the acquisition ---- */

struct record_item {
    std::string label; /* for the text */
    std::string key;   /* for the JSON */
    std::string value; /* as stored (bytes of the image) */
};
struct record_view {
    std::vector<record_item> case_items, acquisition, device;
};
/* What the image holds of the case metadata, the acquisition (date,
 * times, program, command line, host) and the device; empty values are
 * left out (the segment listing shows them). */
record_view describe_record(zb_handle *zb);

/* ---- The picture ---- */

/* The layout of the image: its pages by state from the summary (with
 * `decode`, each stored page is read, and those that fail to decode are
 * undecodable), and the bad-sector runs. */
image_layout layout_of(zb_handle *zb, const std::string &name, uint64_t image_size,
                       uint32_t page_size, uint32_t sector_size, const page_summary &pages,
                       const std::vector<zb_sector_run> &bad, bool decode);

} // namespace dedovu

#endif
