/*
 * verify_report.cpp -- the report of a verification: zb_verify_image's
 * problems, digests, signatures and bills, and what the library does not
 * know of (the digest file beside a raw image, certificate dates, the
 * members of a directory image), printed and gathered.
 */
#include "verify_report.h"

#include "certificates.h"
#include "containers.h"
#include "ewf_record.h"
#include "hex.h"
#include "input_files.h"
#include "shown_text.h"
#include "sidecar.h"
#include "staging.h"

#include <zb_segment_list.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace dedovu {

namespace {

using zbtool::escaped;
using zbtool::hex;

/* A digest file larger than this is none. */
constexpr size_t kLargestSidecar = 1u << 20;

// Asks for the length first, then reads into a buffer of that size. A missing segment gives
// nullopt, an empty one an empty vector: for length 0 the buffer still has one byte, so that
// data() is a real address, and is then cut to 0. A value that reports more than the first length
// is refused, not cut short.
std::optional<std::vector<unsigned char>> segment_value(zb_handle *zb, const char *name)
{
    size_t len = 0;
    if (zb_get_seg(zb, name, nullptr, nullptr, &len) != 0)
        return std::nullopt;
    std::vector<unsigned char> v(std::max<size_t>(len, 1));
    size_t got = len;
    if (zb_get_seg(zb, name, nullptr, v.data(), &got) != 0 || got > len)
        return std::nullopt;
    v.resize(got);
    return v;
}

// "/a/b.raw" gives "b.raw"; a name without a slash comes back whole.
std::string base_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes one report: run() calls zb_verify_image, whose callbacks add problems and bills to r_ as
// they are met, and the show_ and check_ methods then print and extend what was gathered. It keeps
// references to the name, settings and hooks, which must outlive it. An object serves one run,
// since r_ and ok_ are not reset.
class reporter {
  public:
    reporter(zb_handle *zb, const std::string &name, const report_settings &s,
             const report_hooks &h, FILE *out, FILE *problems)
        : zb_(zb), name_(name), s_(s), h_(h), out_(out), problems_(problems)
    {
    }
    report_result run();

  private:
    // For text not yet escaped. A message with parts that are escaped already belongs in
    // failed_shown, or those parts would be escaped twice.
    void failed(const std::string &what) { failed_shown(escaped(what)); }
    /* The same for a text whose parts from elsewhere are escaped already. */
    void failed_shown(const std::string &what)
    {
        // The progress display is cleared first, so that the problem does not land on the same
        // line as it.
        if (h_.clear)
            h_.clear();
        // The program's name is added only when problems have a stream of their own; within the
        // report the line stands without it.
        fprintf(problems_, "%sfailed: %s\n", problems_ == out_ ? "" : "dedovu: ", what.c_str());
        fflush(problems_);
        r_.problems.push_back(what);
        // Nothing sets this back to true, so one problem settles the verdict that run() gives at
        // the end.
        ok_ = false;
    }
    // Called by the library while zb_verify_image runs; context is the reporter that run() put in
    // the options. A problem without text still counts as a failure.
    static void on_problem(void *context, const zb_verify_problem *p)
    {
        auto *self = static_cast<reporter *>(context);
        self->note(*p);
        self->failed(p->text ? p->text : "");
    }
    // Copies the bill into r_, name included, because it is printed only after the library has
    // returned, by show_bills.
    static void on_bill(void *context, const zb_verify_bill *b)
    {
        bill_line l;
        l.name = b->name ? b->name : "";
        l.readable = b->readable != 0;
        l.signature_valid = b->signature_valid != 0;
        l.listed = b->listed;
        l.matching = b->matching;
        static_cast<reporter *>(context)->r_.bills.push_back(l);
    }
    // A nonzero return asks the library to stop, which run() then sees as ZB_VERIFY_INTERRUPTED.
    // Without a progress hook the reading goes on to its end.
    static int on_progress(void *context, uint64_t done, uint64_t total)
    {
        const auto *self = static_cast<reporter *>(context);
        return self->h_.progress && self->h_.progress(done, total) ? 1 : 0;
    }
    /* The pages and segments a problem concerns, for the result. */
    void note(const zb_verify_problem &p)
    {
        std::vector<int64_t> *pages = p.kind == ZB_PROBLEM_PAGE_UNREADABLE ? &r_.undecodable_pages
                                      : p.kind == ZB_PROBLEM_PAGE_MISSING  ? &r_.missing_pages
                                                                           : nullptr;
        // Both ends belong to the range: first 3 and last 5 add pages 3, 4 and 5. A negative first
        // page adds none.
        if (pages && p.first_page >= 0)
            for (int64_t n = p.first_page; n <= p.last_page; n++)
                pages->push_back(n);
        // Recorded under the plain name: the suffix "/aes256" has 7 characters, so "x/aes256" is
        // kept as "x".
        if (p.kind == ZB_PROBLEM_NOT_DECRYPTED && p.segment && *p.segment) {
            std::string n = p.segment;
            if (zb_has_suffix(n.c_str(), "/aes256"))
                n.resize(n.size() - 7);
            r_.undecrypted.push_back(n);
        }
    }

    void show_digests();
    /* false when the hashing of a file was stopped. */
    bool check_sidecar();
    void show_signer();
    void show_bills();
    void check_members();

    zb_handle *zb_;
    const std::string &name_;
    const report_settings &s_;
    const report_hooks &h_;
    FILE *out_, *problems_;
    bool ok_ = true;
    // Filled by zb_verify_image; the show_ methods read it and so must come after that call.
    zb_verify_report report_ = ZB_VERIFY_REPORT_INIT;
    report_result r_;
    // Set by check_sidecar, and lets run() turn "nothing to verify" into verified.
    bool sidecar_holds_ = false;
};

// Prints and records the three digests from report_. Whether one matches is the library's finding,
// taken from its state; the stored value is fetched only to be shown.
void reporter::show_digests()
{
    struct kind {
        const char *name;
        const unsigned char *computed;
        size_t len;
        int32_t state;
    } kinds[] = {{"md5", report_.md5, sizeof report_.md5, report_.md5_state},
                 {"sha1", report_.sha1, sizeof report_.sha1, report_.sha1_state},
                 {"sha256", report_.sha256, sizeof report_.sha256, report_.sha256_state}};
    for (const kind &k : kinds) {
        digest_line l;
        l.name = k.name;
        // Left empty when the segment cannot be read, in which case the line says "none" although
        // the state may say that a digest is stored.
        if (k.state != ZB_DIGEST_NOT_STORED)
            l.stored = segment_value(zb_, k.name);
        l.computed.assign(k.computed, k.computed + k.len);
        l.verdict = k.state == ZB_DIGEST_MATCHES   ? "matches"
                    : k.state == ZB_DIGEST_DIFFERS ? "DIFFERS"
                                                   : "not stored";
        fprintf(out_, "%-8s stored    %s\n", k.name,
                l.stored ? hex(l.stored->data(), l.stored->size()).c_str() : "none");
        fprintf(out_, "%-8s computed  %s  %s\n", "", hex(k.computed, k.len).c_str(),
                l.verdict.c_str());
        r_.digests.push_back(std::move(l));
    }
}

// Checks both ways: each line of the digest file must name a file of the image and give its
// digest, and each file of the image must be listed. Problems go through failed_shown and still
// return true, so that the rest of the report follows. It needs r_.driver and r_.computed to be
// set already.
bool reporter::check_sidecar()
{
    const char *file = zb_get_filename(zb_);
    if (!file || r_.driver == container_named("zbd")->driver)
        return true;
    const std::string image_file = file;
    const std::string sidecar = sidecar_name(image_file);
    /* Named after the image as the caller gave it (a conversion checks its
     * image where it is being written). */
    const std::string shown = sidecar_name(name_);
    // lstat does not follow a symbolic link, so a link under this name counts as present even when
    // its target is gone, and is left to read_regular_file to judge.
    struct stat st {};
    if (lstat(sidecar.c_str(), &st) != 0)
        return true;
    std::string text, why;
    if (!zbtool::read_regular_file(sidecar, kLargestSidecar, text, why)) {
        // When the reason begins with the path that was read, that path is cut off and the shown
        // name put in its place, so the message names the file as the caller knows it.
        if (why.compare(0, sidecar.size(), sidecar) == 0)
            why.erase(0, sidecar.size());
        failed_shown(shown + escaped(why));
        return true;
    }
    std::vector<sidecar_line> lines;
    if (!parse_sidecar(text, lines, why)) {
        failed_shown(shown + ": " + escaped(why));
        return true;
    }
    /* The files of the image, by their names beside the digest file. */
    std::vector<std::string> files = {image_file};
    // A split image is spread over a numbered series, and the digest file must account for each of
    // its files, the first included.
    if (r_.driver == container_named("split")->driver)
        files = series_from(image_file);
    std::map<std::string, std::string> path_of;
    for (const std::string &f : files)
        path_of[base_name(f)] = f;
    // Digests by file name, kept across lines: a file listed once for MD5 and again for SHA1 is
    // read only once.
    std::map<std::string, whole_digests> hashed;
    std::set<std::string> listed;
    uint64_t matching = 0;
    bool good = true;
    for (const sidecar_line &l : lines) {
        const std::string where = shown + " line " + std::to_string(l.number);
        const auto it = path_of.find(l.name);
        if (it == path_of.end()) {
            failed_shown(where + ": " + escaped(l.name) + " is not a file of the image");
            good = false;
            continue;
        }
        /* A raw image's bytes are its one file's: the digests just made. */
        if (files.size() == 1 && r_.driver == container_named("raw")->driver)
            hashed[l.name] = r_.computed;
        if (!hashed.count(l.name)) {
            const auto got = digests_of_file(it->second, h_.interrupted, why);
            if (!got) {
                // No digests and no reason means that h_.interrupted stopped the hashing; with a
                // reason it was a read error, which fails this line and lets the next be checked.
                if (why.empty())
                    return false;
                failed_shown(escaped(l.name) + ": cannot be read: " + escaped(why));
                good = false;
                continue;
            }
            hashed[l.name] = *got;
        }
        const whole_digests &d = hashed[l.name];
        std::string mine;
        if (l.algorithm == "MD5")
            mine = hex(d.md5.data(), d.md5.size());
        else if (l.algorithm == "SHA1")
            mine = hex(d.sha1.data(), d.sha1.size());
        else if (l.algorithm == "SHA256")
            mine = hex(d.sha256.data(), d.sha256.size());
        // Still empty only when the algorithm is none of the three above.
        if (mine.empty()) {
            failed_shown(where + ": " + escaped(l.algorithm) +
                         " digests are not checked (MD5, SHA1, SHA256 are)");
            good = false;
            continue;
        }
        // Reached only by a line whose algorithm is checked, so a line with another one does not
        // count as listing its file.
        listed.insert(l.name);
        // Compared as text, which relies on parse_sidecar and hex() giving the digits in the same
        // letter case.
        if (mine == l.hex) {
            matching++;
        } else {
            failed_shown(where + ": the " + l.algorithm + " of " + escaped(l.name) +
                         " does not match");
            good = false;
        }
    }
    // The other direction: with three files in the series and lines for two of them, the third is
    // reported here.
    for (const std::string &f : files)
        if (!listed.count(base_name(f))) {
            failed_shown(shown + ": " + escaped(base_name(f)) +
                         ", a file of the image, is not listed");
            good = false;
        }
    // The total counts each parsed line, also those refused above: three lines, one of them naming
    // a foreign file, can give at most "2 of 3".
    fprintf(out_, "digest file:  %s: %llu of %zu digests match\n", shown.c_str(),
            static_cast<unsigned long long>(matching), lines.size());
    // One bad line or unlisted file is enough to withhold this, however many others match.
    sidecar_holds_ = good && matching > 0;
    return true;
}

// Prints the signer's certificate and, if it is a different one, the trusted certificate. Nothing
// here changes the verdict: whether the signatures hold was settled by zb_verify_image, and
// trouble with a certificate's dates goes to the warn hook, not to failed. An unsigned image ends
// after one line, even with a trusted certificate given.
void reporter::show_signer()
{
    if (!report_.is_signed) {
        fprintf(out_, "signatures:   none\n");
        return;
    }
    fprintf(out_, "signatures:   %llu valid of %llu\n",
            static_cast<unsigned long long>(report_.signatures_valid),
            static_cast<unsigned long long>(report_.signatures));
    std::optional<certificate_view> image_cert;
    // If the segment is missing or does not parse, the signer lines are left out and r_.signer
    // stays empty.
    if (const auto pem = segment_value(zb_, "cert-sha256"))
        image_cert = certificate_of_pem(std::string(pem->begin(), pem->end()));
    if (image_cert) {
        r_.signer = image_cert->subject;
        r_.fingerprint = image_cert->fingerprint;
        fprintf(out_, "signer:       %s\n", escaped(image_cert->subject).c_str());
        fprintf(out_, "fingerprint:  SHA-256 %s\n", image_cert->fingerprint.c_str());
        fprintf(out_, "valid:        %s to %s\n", image_cert->not_before.c_str(),
                image_cert->not_after.c_str());
        const std::string p = validity_problem(*image_cert);
        if (!p.empty() && h_.warn)
            h_.warn("the signer's certificate " + p);
    }
    if (s_.trusted_cert.empty())
        return;
    std::string why;
    // The two are compared by their DER bytes, so the same certificate is recognised even when the
    // text around it in the PEM files differs.
    const auto trusted = certificate_of_file(s_.trusted_cert, why);
    /* One the library could not read it told of; the same one is shown
     * once. */
    if (!trusted || (image_cert && trusted->der == image_cert->der))
        return;
    fprintf(out_, "trusted:      %s\n", escaped(trusted->subject).c_str());
    fprintf(out_, "fingerprint:  SHA-256 %s\n", trusted->fingerprint.c_str());
    fprintf(out_, "valid:        %s to %s\n", trusted->not_before.c_str(),
            trusted->not_after.c_str());
    const std::string p = validity_problem(*trusted);
    if (!p.empty() && h_.warn)
        h_.warn("the trusted certificate " + escaped(s_.trusted_cert) + " " + p);
}

// Display only: an INVALID signature or a short count printed here does not itself fail the image.
// That comes from the problems the library reports through on_problem.
void reporter::show_bills()
{
    for (const bill_line &b : r_.bills) {
        const std::string label = "bill of materials " + escaped(b.name);
        if (!b.readable) {
            fprintf(out_, "%s: cannot be read\n", label.c_str());
            continue;
        }
        fprintf(out_, "%s: signature %s, %llu of %llu digests match\n", label.c_str(),
                b.signature_valid ? "valid" : "INVALID", static_cast<unsigned long long>(b.matching),
                static_cast<unsigned long long>(b.listed));
    }
}

// Applies to a directory image, and only when the caller gave a way to open members. A member has
// to open and hold at least one page; its contents are not verified here.
void reporter::check_members()
{
    if (r_.driver != container_named("zbd")->driver || !h_.open_member)
        return;
    const char *dir = zb_get_filename(zb_);
    std::vector<std::string> members;
    if (DIR *d = dir ? opendir(dir) : nullptr) {
        while (dirent *e = readdir(d))
            if (zb_has_extension(e->d_name, "zeb"))
                members.emplace_back(e->d_name);
        closedir(d);
    }
    // readdir gives names in no fixed order; sorting keeps the report the same from run to run.
    std::sort(members.begin(), members.end());
    for (const std::string &m : members) {
        // dir is not null here, because members has entries only after opendir(dir) succeeded. The
        // opened handle belongs to this loop and is closed at its end.
        zb_handle *h = h_.open_member(std::string(dir) + "/" + m);
        if (!h) {
            failed("member " + m + " cannot be opened: " + strerror(errno));
            continue;
        }
        /* Counted in the listing, where the pages of an encrypted member
         * that is not decrypted carry the suffix of encrypted names. */
        zb_segment_list segments;
        segments.load(h);
        // The suffix is cut before the name is tested, so a page that is still encrypted counts as
        // a page and a member without its key is not reported as empty.
        const bool pages = std::any_of(segments.begin(), segments.end(), [](const auto &e) {
            std::string n = e.name;
            if (zb_has_suffix(n, "/aes256"))
                n.resize(n.size() - 7);
            return zb_page_number_of(n.c_str()) >= 0;
        });
        if (!pages)
            failed("member " + m + " holds no pages");
        zb_close(h);
    }
}

// The order matters: the driver and the computed digests must be in r_ before check_sidecar, which
// uses both, and the library's callbacks must have run before show_bills. An interruption returns
// early with what was gathered so far.
report_result reporter::run()
{
    const char *file = zb_get_filename(zb_);
    const char *d = file ? zb_probe_driver_name(file, 1) : nullptr;
    r_.driver = d ? d : "";
    const int64_t size = zb_get_imagesize(zb_);
    r_.bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
    fprintf(out_, "image:        %s (%s)\n", name_.c_str(), r_.driver.c_str());
    fprintf(out_, "bytes:        %llu (%s)\n", static_cast<unsigned long long>(r_.bytes),
            [&] {
                // The text is copied into a string before buf goes out of scope, and that
                // temporary lasts until fprintf has returned.
                char buf[32];
                return std::string(zb_thousands(buf, static_cast<int64_t>(r_.bytes)));
            }()
                .c_str());
    // Flushed so that the heading is visible while the image is being read, which can take long.
    fflush(out_);

    zb_verify_options o = ZB_VERIFY_OPTIONS_INIT;
    // Only the pointer is stored; the string belongs to the caller's settings, which outlast the
    // call.
    if (!s_.trusted_cert.empty())
        o.trusted_certificate_file = s_.trusted_cert.c_str();
    if (s_.require_signature)
        o.flags |= ZB_VERIFY_OPT_REQUIRE_SIGNATURE;
    o.problem = on_problem;
    o.bill = on_bill;
    o.progress = on_progress;
    o.context = this;
    const int verdict = zb_verify_image(zb_, &o, &report_);
    if (verdict == ZB_VERIFY_INTERRUPTED) {
        r_.verdict = ZB_VERIFY_INTERRUPTED;
        r_.interrupted = true;
        return r_;
    }
    // A negative result means the verification itself could not be carried out. It is reported
    // with errno as a problem, and the digests are left out of the result.
    if (verdict < 0) {
        failed(std::string("the image cannot be verified: ") + strerror(errno));
        r_.verdict = ZB_VERIFY_FAILED;
        return r_;
    }
    memcpy(r_.computed.md5.data(), report_.md5, sizeof report_.md5);
    memcpy(r_.computed.sha1.data(), report_.sha1, sizeof report_.sha1);
    memcpy(r_.computed.sha256.data(), report_.sha256, sizeof report_.sha256);
    r_.signatures = report_.signatures;
    r_.valid_signatures = report_.signatures_valid;
    r_.is_signed = report_.is_signed != 0;

    /* An EWF image keeps its digests in its own record (ewf_record.h). */
    const std::optional<bool> ewf_held = verify_ewf_record(
        zb_, r_.computed, out_, [this](const std::string &w) { failed(w); }, r_.digests);
    // No value means that there was no EWF record to compare, so the digests are shown from the
    // image's segments. Otherwise verify_ewf_record has been given r_.digests to fill and they are
    // not shown a second time.
    if (!ewf_held)
        show_digests();
    if (!check_sidecar()) {
        r_.verdict = ZB_VERIFY_INTERRUPTED;
        r_.interrupted = true;
        return r_;
    }
    show_signer();
    show_bills();
    check_members();
    // Said only when no certificate was given to check against.
    if (report_.is_signed && !report_.signer_checked && s_.trusted_cert.empty())
        fprintf(out_, "signer: not checked against a trusted certificate\n");
    fflush(out_);

    // A problem found here overrides the library: ZB_VERIFIED with one mismatching digest line
    // becomes ZB_VERIFY_FAILED. In the other direction, only ZB_NOTHING_TO_VERIFY is raised, when
    // the digest file or the EWF record supplied a comparison that held; with neither it stays as
    // it is and the exit status is 3.
    if (!ok_)
        r_.verdict = ZB_VERIFY_FAILED;
    else if (verdict == ZB_NOTHING_TO_VERIFY && (sidecar_holds_ || ewf_held.value_or(false)))
        r_.verdict = ZB_VERIFIED;
    else
        r_.verdict = verdict;
    return r_;
}

} // namespace

// The reporter lives only for this call, so the references it keeps to shown, settings and hooks
// need to last no longer than that.
report_result make_report(zb_handle *zb, const std::string &shown, const report_settings &settings,
                          const report_hooks &hooks, FILE *out, FILE *problems)
{
    reporter r(zb, shown, settings, hooks, out, problems);
    return r.run();
}

// ZB_VERIFY_INTERRUPTED and values unknown here fall to the default, so a new verdict reads as a
// failure until it is given a case.
const char *verdict_text(int verdict)
{
    switch (verdict) {
    case ZB_VERIFIED: return "SUCCESS";
    case ZB_VERIFIED_SIGNER_NOT_CHECKED: return "SUCCESS (signer not checked)";
    case ZB_NOTHING_TO_VERIFY: return "NOTHING TO VERIFY";
    default: return "FAILURE";
    }
}

// Must stay in step with verdict_text. An unchecked signer still gives 0, so a caller that looks
// only at the status cannot tell it from a full success; require_signature is what makes it fail.
int verdict_status(int verdict)
{
    switch (verdict) {
    case ZB_VERIFIED:
    case ZB_VERIFIED_SIGNER_NOT_CHECKED: return 0;
    case ZB_NOTHING_TO_VERIFY: return 3;
    default: return 1;
    }
}

} // namespace dedovu
