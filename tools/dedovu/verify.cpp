/*
 * verify.cpp -- `dedovu verify`: the image is verified by the library
 * (zb_verify_image), which reads it once and decides on the whole of it;
 * each problem it finds is printed as it comes, escaped (its text quotes
 * segment names, which are the image's bytes).  Then the report: the
 * computed digests beside the stored ones, the digest file of a raw or
 * split raw image checked against its files, the signatures, the signer's
 * certificate with its dates (and the trusted one's when it is another),
 * what each bill of materials held, and for a directory image, members
 * that hold no pages.  The verdict says whether the signer was checked
 * against a trusted certificate, and an image with nothing to compare is
 * never called verified.
 */
#include "verify.h"

#include "certificates.h"
#include "containers.h"
#include "input_files.h"
#include "secrets.h"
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
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dedovu {

namespace {

const std::string kUsage =
    "usage: dedovu verify [options] IMAGE\n"
    "  --trusted-cert=CERT.pem  fail unless CERT.pem signed the image\n"
    "  --require-signature      fail unless the image is signed and the signer checked\n"
    "  --progress=json|none     progress as JSON lines, or none\n"
    "  -q, --quiet              print nothing but errors\n"
    "  --help                   this text\n"
    "  --version                the version\n";

/* A digest file larger than this is none. */
constexpr size_t kLargestSidecar = 1u << 20;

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

std::string base_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

class checker {
  public:
    checker(zb_handle *zb, const std::string &name, const verify_settings &s, FILE *out,
            FILE *problems)
        : zb_(zb), name_(name), s_(s), out_(out), problems_(problems)
    {
    }
    verify_outcome run();

  private:
    void failed(const std::string &what) { failed_shown(escaped(what)); }
    /* The same for a text whose parts from elsewhere are escaped already. */
    void failed_shown(const std::string &what)
    {
        progress::current().clear();
        fprintf(problems_, "%sfailed: %s\n", problems_ == out_ ? "" : "dedovu: ", what.c_str());
        fflush(problems_);
        ok_ = false;
    }
    static void on_problem(void *context, const zb_verify_problem *p)
    {
        static_cast<checker *>(context)->failed(p->text ? p->text : "");
    }
    static void on_bill(void *context, const zb_verify_bill *b)
    {
        static_cast<checker *>(context)->bills_.push_back(*b);
        static_cast<checker *>(context)->bill_names_.emplace_back(b->name ? b->name : "");
    }
    static int on_progress(void *, uint64_t done, uint64_t)
    {
        progress::current().advance_to(done);
        return interrupting_signal() ? 1 : 0;
    }

    void show_digests();
    /* false when a signal stopped the hashing of a file. */
    bool check_sidecar();
    void show_signer();
    void show_bills();
    void check_members();

    zb_handle *zb_;
    const std::string &name_;
    const verify_settings &s_;
    FILE *out_, *problems_;
    bool ok_ = true;
    std::string driver_;
    zb_verify_report report_ = ZB_VERIFY_REPORT_INIT;
    std::vector<zb_verify_bill> bills_;
    std::vector<std::string> bill_names_;
    bool sidecar_holds_ = false;
};

void checker::show_digests()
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
        const auto stored = k.state == ZB_DIGEST_NOT_STORED ? std::nullopt
                                                             : segment_value(zb_, k.name);
        fprintf(out_, "%-8s stored    %s\n", k.name,
                stored ? hex(stored->data(), stored->size()).c_str() : "none");
        fprintf(out_, "%-8s computed  %s  %s\n", "", hex(k.computed, k.len).c_str(),
                k.state == ZB_DIGEST_MATCHES   ? "matches"
                : k.state == ZB_DIGEST_DIFFERS ? "DIFFERS"
                                               : "not stored");
    }
}

bool checker::check_sidecar()
{
    const char *file = zb_get_filename(zb_);
    if (!file || driver_ == container_named("zbd")->driver)
        return true;
    const std::string image_file = file;
    const std::string sidecar = sidecar_name(image_file);
    /* Named after the image as the command was given it (a conversion
     * checks its image where it is being written). */
    const std::string shown = sidecar_name(name_);
    struct stat st {};
    if (lstat(sidecar.c_str(), &st) != 0)
        return true;
    std::string text, why;
    if (!zbtool::read_regular_file(sidecar, kLargestSidecar, text, why)) {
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
    if (driver_ == container_named("split")->driver)
        files = series_from(image_file);
    std::map<std::string, std::string> path_of;
    for (const std::string &f : files)
        path_of[base_name(f)] = f;
    std::map<std::string, whole_digests> hashed;
    whole_digests image_digests;
    memcpy(image_digests.md5.data(), report_.md5, sizeof report_.md5);
    memcpy(image_digests.sha1.data(), report_.sha1, sizeof report_.sha1);
    memcpy(image_digests.sha256.data(), report_.sha256, sizeof report_.sha256);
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
        if (files.size() == 1 && driver_ == container_named("raw")->driver)
            hashed[l.name] = image_digests;
        if (!hashed.count(l.name)) {
            const auto got = digests_of_file(it->second, why);
            if (!got) {
                if (why.empty())
                    return false;
                failed_shown(escaped(l.name) + ": cannot be read: " + escaped(why));
                good = false;
                continue;
            }
            hashed[l.name] = *got;
        }
        const whole_digests *d = &hashed[l.name];
        std::string mine;
        if (l.algorithm == "MD5")
            mine = hex(d->md5.data(), d->md5.size());
        else if (l.algorithm == "SHA1")
            mine = hex(d->sha1.data(), d->sha1.size());
        else if (l.algorithm == "SHA256")
            mine = hex(d->sha256.data(), d->sha256.size());
        if (mine.empty()) {
            failed_shown(where + ": " + escaped(l.algorithm) +
                         " digests are not checked (MD5, SHA1, SHA256 are)");
            good = false;
            continue;
        }
        listed.insert(l.name);
        if (mine == l.hex) {
            matching++;
        } else {
            failed_shown(where + ": the " + l.algorithm + " of " + escaped(l.name) +
                         " does not match");
            good = false;
        }
    }
    for (const std::string &f : files)
        if (!listed.count(base_name(f))) {
            failed_shown(shown + ": " + escaped(base_name(f)) +
                         ", a file of the image, is not listed");
            good = false;
        }
    fprintf(out_, "digest file:  %s: %llu of %zu digests match\n", shown.c_str(),
            static_cast<unsigned long long>(matching), lines.size());
    sidecar_holds_ = good && matching > 0;
    return true;
}

void checker::show_signer()
{
    if (!report_.is_signed) {
        fprintf(out_, "signatures:   none\n");
        return;
    }
    fprintf(out_, "signatures:   %llu valid of %llu\n",
            static_cast<unsigned long long>(report_.signatures_valid),
            static_cast<unsigned long long>(report_.signatures));
    std::optional<certificate_view> image_cert;
    if (const auto pem = segment_value(zb_, "cert-sha256"))
        image_cert = certificate_of_pem(std::string(pem->begin(), pem->end()));
    if (image_cert) {
        fprintf(out_, "signer:       %s\n", escaped(image_cert->subject).c_str());
        fprintf(out_, "fingerprint:  SHA-256 %s\n", image_cert->fingerprint.c_str());
        fprintf(out_, "valid:        %s to %s\n", image_cert->not_before.c_str(),
                image_cert->not_after.c_str());
        const std::string p = validity_problem(*image_cert);
        if (!p.empty())
            error("warning: the signer's certificate %s", p.c_str());
    }
    if (s_.trusted_cert.empty())
        return;
    std::string why;
    const auto trusted = certificate_of_file(s_.trusted_cert, why);
    if (!trusted || (image_cert && trusted->der == image_cert->der))
        return; /* the library told what it could not read; the same is shown once */
    fprintf(out_, "trusted:      %s\n", escaped(trusted->subject).c_str());
    fprintf(out_, "fingerprint:  SHA-256 %s\n", trusted->fingerprint.c_str());
    fprintf(out_, "valid:        %s to %s\n", trusted->not_before.c_str(),
            trusted->not_after.c_str());
    const std::string p = validity_problem(*trusted);
    if (!p.empty())
        error("warning: the trusted certificate %s %s", escaped(s_.trusted_cert).c_str(),
              p.c_str());
}

void checker::show_bills()
{
    for (size_t i = 0; i < bills_.size(); i++) {
        const zb_verify_bill &b = bills_[i];
        const std::string label = "bill of materials " + escaped(bill_names_[i]);
        if (!b.readable) {
            fprintf(out_, "%s: cannot be read\n", label.c_str());
            continue;
        }
        fprintf(out_, "%s: signature %s, %llu of %llu digests match\n", label.c_str(),
                b.signature_valid ? "valid" : "INVALID", static_cast<unsigned long long>(b.matching),
                static_cast<unsigned long long>(b.listed));
    }
}

void checker::check_members()
{
    if (driver_ != container_named("zbd")->driver)
        return;
    const char *dir = zb_get_filename(zb_);
    std::vector<std::string> members;
    if (DIR *d = dir ? opendir(dir) : nullptr) {
        while (dirent *e = readdir(d))
            if (zb_has_extension(e->d_name, "zeb"))
                members.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(members.begin(), members.end());
    for (const std::string &m : members) {
        zb_handle *h = open_image(std::string(dir) + "/" + m, O_RDONLY, 0, s_.open_options);
        if (!h) {
            failed("member " + m + " cannot be opened: " + strerror(errno));
            continue;
        }
        /* Counted in the listing, where the pages of an encrypted member
         * that is not decrypted carry the suffix of encrypted names. */
        zb_segment_list segments;
        segments.load(h);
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

verify_outcome checker::run()
{
    verify_outcome outcome;
    const char *file = zb_get_filename(zb_);
    const char *d = file ? zb_probe_driver_name(file, 1) : nullptr;
    driver_ = d ? d : "";
    const int64_t size = zb_get_imagesize(zb_);
    const uint64_t bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
    fprintf(out_, "image:        %s (%s)\n", name_.c_str(), driver_.c_str());
    fprintf(out_, "bytes:        %llu (%s)\n", static_cast<unsigned long long>(bytes),
            thousands(static_cast<int64_t>(bytes)).c_str());
    fflush(out_);

    zb_verify_options o = ZB_VERIFY_OPTIONS_INIT;
    if (!s_.trusted_cert.empty())
        o.trusted_certificate_file = s_.trusted_cert.c_str();
    if (s_.require_signature)
        o.flags |= ZB_VERIFY_OPT_REQUIRE_SIGNATURE;
    o.problem = on_problem;
    o.bill = on_bill;
    o.progress = on_progress;
    o.context = this;
    progress::current().start(s_.progress, bytes);
    const int verdict = zb_verify_image(zb_, &o, &report_);
    progress::current().finish();
    if (verdict == ZB_VERIFY_INTERRUPTED || interrupting_signal()) {
        outcome.verdict = ZB_VERIFY_INTERRUPTED;
        outcome.interrupted = true;
        return outcome;
    }
    if (verdict < 0) {
        failed(std::string("the image cannot be verified: ") + strerror(errno));
        outcome.verdict = ZB_VERIFY_FAILED;
        return outcome;
    }
    memcpy(outcome.computed.md5.data(), report_.md5, sizeof report_.md5);
    memcpy(outcome.computed.sha1.data(), report_.sha1, sizeof report_.sha1);
    memcpy(outcome.computed.sha256.data(), report_.sha256, sizeof report_.sha256);

    show_digests();
    if (!check_sidecar()) {
        outcome.verdict = ZB_VERIFY_INTERRUPTED;
        outcome.interrupted = true;
        return outcome;
    }
    show_signer();
    show_bills();
    check_members();
    if (report_.is_signed && !report_.signer_checked && s_.trusted_cert.empty())
        fprintf(out_, "signer: not checked against a trusted certificate\n");
    fflush(out_);

    outcome.ok = ok_;
    if (!ok_)
        outcome.verdict = ZB_VERIFY_FAILED;
    else if (verdict == ZB_NOTHING_TO_VERIFY && sidecar_holds_)
        outcome.verdict = ZB_VERIFIED;
    else
        outcome.verdict = verdict;
    return outcome;
}

} // namespace

verify_outcome verify_image(zb_handle *zb, const std::string &shown_name,
                            const verify_settings &settings, FILE *out, FILE *problems)
{
    checker c(zb, shown_name, settings, out, problems);
    return c.run();
}

const char *verdict_text(const verify_outcome &o)
{
    switch (o.verdict) {
    case ZB_VERIFIED: return "SUCCESS";
    case ZB_VERIFIED_SIGNER_NOT_CHECKED: return "SUCCESS (signer not checked)";
    case ZB_NOTHING_TO_VERIFY: return "NOTHING TO VERIFY";
    default: return "FAILURE";
    }
}

int verdict_status(const verify_outcome &o)
{
    switch (o.verdict) {
    case ZB_VERIFIED:
    case ZB_VERIFIED_SIGNER_NOT_CHECKED: return kExitOk;
    case ZB_NOTHING_TO_VERIFY: return kExitNothingToVerify;
    default: return kExitFailed;
    }
}

} // namespace dedovu

int verify_main(int argc, char **argv)
{
    using namespace dedovu;
    enum { kTrusted = 256, kRequireSignature };
    static const std::vector<option> longs = {
        {"trusted-cert", required_argument, nullptr, kTrusted},
        {"require-signature", no_argument, nullptr, kRequireSignature},
    };
    verify_settings s;
    common_options common;
    if (auto done =
            read_options("verify", kUsage, argc, argv, longs, kQuietOption | kProgressOption,
                         common, [&s](int code, const std::string &arg) {
                             if (code == kTrusted)
                                 s.trusted_cert = arg;
                             else
                                 s.require_signature = true;
                             return std::string();
                         }))
        return *done;
    const bool quiet = common.quiet;
    if (argc - optind != 1)
        return usage_error("verify", kUsage,
                           argc - optind == 0 ? "no image given" : "only one image is taken");
    const std::string progress_problem = resolve_progress(common);
    if (!progress_problem.empty())
        return usage_error("verify", kUsage, progress_problem);
    s.progress = common.progress;
    const std::string name = argv[optind];
    const std::string shown = shown_name(name);
    remember_name(name);
    set_quiet(quiet);
    interrupt_guard guard;
    set_last_words([shown, quiet](int sig) {
        write_all(2, "dedovu: " + shown + ": interrupted by " + strsignal(sig) + "\n");
        if (!quiet)
            write_all(1, "dedovu: FAILURE\n");
    });
    auto failure = [quiet](int status) {
        if (!quiet)
            printf("dedovu: FAILURE\n");
        fflush(stdout);
        set_quiet(false);
        return status;
    };
    /* The trusted certificate is looked at before anything is read: a
     * FIFO or device named there is refused at once. */
    if (!s.trusted_cert.empty()) {
        const std::string problem = zbtool::regular_file_problem(s.trusted_cert);
        if (!problem.empty()) {
            error("%s", escaped(problem).c_str());
            return failure(kExitFailed);
        }
    }
    /* The image's passphrase and key, read once, serve every open. */
    zbtool::open_secrets secrets;
    std::string why;
    if (zbtool::secrets_from_environment(name, secrets, why) != 0) {
        if (interrupting_signal()) {
            error("%s: interrupted by %s", shown.c_str(), strsignal(interrupting_signal()));
            return failure(kExitFailed);
        }
        error("%s", escaped(why).c_str());
        return failure(kExitUsage);
    }
    s.open_options = secrets.options();
    zb_handle *zb = open_image(name, O_RDONLY, 0, s.open_options);
    if (!zb) {
        const int err = errno;
        if (interrupting_signal())
            error("%s: interrupted by %s", shown.c_str(), strsignal(interrupting_signal()));
        else
            error("%s: %s", shown.c_str(), strerror(err));
        return failure(interrupting_signal() ? kExitFailed : kExitUsage);
    }
    FILE *out = stdout;
    FILE *null_out = quiet ? fopen("/dev/null", "w") : nullptr;
    if (null_out)
        out = null_out;
    const verify_outcome r = verify_image(zb, shown, s, out, quiet ? stderr : stdout);
    if (null_out)
        fclose(null_out);
    zb_close(zb);
    if (r.interrupted) {
        error("%s: interrupted by %s", shown.c_str(), strsignal(interrupting_signal()));
        return failure(kExitFailed);
    }
    if (!quiet)
        printf("dedovu: %s\n", verdict_text(r));
    fflush(stdout);
    set_quiet(false);
    return verdict_status(r);
}
