/*
 * verify.cpp -- check_image: the library verifies the image
 * (zb_verify_image) and the report dedovu prints is made by the same code
 * (verify_report.h) into memory; its lines and what it gathered become
 * the result.
 */
#include "verify.h"

#include "verify_report.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace zbpy {

verify_report check_image(zb_handle *zb, const std::string &shown,
                          const std::string &trusted_cert, const member_opener &open_member,
                          const interrupt_check &interrupted)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *text = open_memstream(&buf, &len);
    if (!text)
        throw std::bad_alloc();
    dedovu::report_settings settings;
    settings.trusted_cert = trusted_cert;
    dedovu::report_hooks hooks;
    hooks.progress = [&interrupted](uint64_t, uint64_t) { return interrupted(); };
    hooks.interrupted = interrupted;
    hooks.open_member = open_member;
    /* Warnings (a certificate that has expired) are no part of the report:
     * dedovu writes them to standard error. */
    const dedovu::report_result r = dedovu::make_report(zb, shown, settings, hooks, text, text);
    fclose(text);
    verify_report out;
    if (buf) {
        out.text.assign(buf, len);
        free(buf);
    }
    out.interrupted = r.interrupted;
    out.ok = r.verdict == ZB_VERIFIED || r.verdict == ZB_VERIFIED_SIGNER_NOT_CHECKED;
    out.verdict = dedovu::verdict_text(r.verdict);
    out.signer_checked = r.verdict == ZB_VERIFIED && r.is_signed;
    out.container = r.driver;
    out.size = r.bytes;
    out.problems = r.problems;
    for (const dedovu::digest_line &d : r.digests) {
        digest_check c;
        c.name = d.name;
        c.stored_present = d.stored.has_value();
        if (d.stored)
            c.stored = *d.stored;
        c.computed = d.computed;
        c.verdict = d.verdict;
        out.digests.push_back(std::move(c));
    }
    out.signatures = r.signatures;
    out.valid_signatures = r.valid_signatures;
    out.signer = r.signer;
    out.fingerprint = r.fingerprint;
    out.undecodable_pages = r.undecodable_pages;
    out.missing_pages = r.missing_pages;
    out.undecrypted = r.undecrypted;
    for (const dedovu::bill_line &b : r.bills) {
        bill_check c;
        c.name = b.name;
        c.signature_valid = b.signature_valid;
        c.listed = b.listed;
        c.matching = b.matching;
        out.bills.push_back(std::move(c));
    }
    return out;
}

} // namespace zbpy
