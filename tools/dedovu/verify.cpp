/*
 * verify.cpp -- `dedovu verify`: the report of verify_report.h written to
 * standard output (its problems to standard error with -q), with the
 * program's progress display, interrupts and warnings, and the verdict
 * line and exit status.
 */
#include "verify.h"

#include "input_files.h"
#include "containers.h"
#include "image_reader.h"
#include "provenance.h"
#include "salvage.h"
#include "secrets.h"

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace dedovu {

namespace {

// Takes one verification from command line to exit status. verify_main reads the options, opens
// the image and hands it to verify_image, which ties the process-wide progress display and signal
// state to the hooks of make_report and turns its result into an outcome; the verdict line and
// status come from that. Quiet mode, the last words and the claim on the ending are shared by the
// whole process. The last words are therefore set before the image is opened, and the interrupted
// paths here claim the ending before they print, so that it is told once.
const std::string kUsage =
    "usage: dedovu verify [options] IMAGE\n"
    "  --trusted-cert=CERT.pem  fail unless CERT.pem signed the image\n"
    "  --require-signature      fail unless the image is signed and the signer checked\n"
    "  --salvage                check what a damaged image still holds\n"
    "  --progress=json|none     progress as JSON lines, or none\n"
    "  -q, --quiet              print nothing but errors\n"
    "  --help                   this text\n"
    "  --version                the version\n";

} // namespace

// The handle stays the caller's and is still open on return. A pending signal reaches the library
// through the progress hook: it returns true, make_report passes that on as a request to stop, and
// the result comes back as interrupted.
verify_outcome verify_image(zb_handle *zb, const std::string &shown_name,
                            const verify_settings &settings, FILE *out, FILE *problems)
{
    report_settings rs;
    rs.trusted_cert = settings.trusted_cert;
    rs.require_signature = settings.require_signature;
    report_hooks hooks;
    hooks.clear = [] { progress::current().clear(); };
    hooks.progress = [](uint64_t done, uint64_t) {
        progress::current().advance_to(done);
        return interrupting_signal() != 0;
    };
    hooks.interrupted = [] { return interrupting_signal() != 0; };
    hooks.warn = [](const std::string &w) { error("warning: %s", w.c_str()); };
    // Captures settings by reference, which holds because hooks is a local that ends with this
    // call.
    hooks.open_member = [&settings](const std::string &path) {
        return open_image(path, O_RDONLY, 0, settings.open_options);
    };
    const int64_t size = zb_get_imagesize(zb);
    // A negative size is shown as 0; cast directly, -1 would become a total of
    // 18446744073709551615 bytes.
    progress::current().start(settings.progress, size > 0 ? static_cast<uint64_t>(size) : 0);
    const report_result r = make_report(zb, shown_name, rs, hooks, out, problems);
    progress::current().finish();
    verify_outcome o;
    o.verdict = r.verdict;
    // A signal that comes after the last byte was read counts too, and the verdict below then
    // replaces even a successful one.
    o.interrupted = r.interrupted || interrupting_signal() != 0;
    if (o.interrupted)
        o.verdict = ZB_VERIFY_INTERRUPTED;
    // True for ZB_NOTHING_TO_VERIFY as well: no problem was found, though nothing was compared.
    o.ok = !o.interrupted && r.verdict != ZB_VERIFY_FAILED;
    o.computed = r.computed;
    return o;
}

const char *verdict_text(const verify_outcome &o) { return verdict_text(o.verdict); }

int verdict_status(const verify_outcome &o) { return verdict_status(o.verdict); }

} // namespace dedovu

int verify_main(int argc, char **argv)
{
    using namespace dedovu;
    // The codes start at 256, above the value of a single-byte option character, so a long option
    // cannot be taken for a short one.
    enum { kTrusted = 256, kRequireSignature, kSalvage };
    static const std::vector<option> longs = {
        {"trusted-cert", required_argument, nullptr, kTrusted},
        {"require-signature", no_argument, nullptr, kRequireSignature},
        {"salvage", no_argument, nullptr, kSalvage},
    };
    verify_settings s;
    bool salvage = false;
    common_options common;
    if (auto done =
            read_options("verify", kUsage, argc, argv, longs, kQuietOption | kProgressOption,
                         common, [&s, &salvage](int code, const std::string &arg) {
                             // The last branch stands for kRequireSignature without naming it. A
                             // code added to longs needs its own branch before it, or it would
                             // switch on require_signature.
                             if (code == kTrusted)
                                 s.trusted_cert = arg;
                             else if (code == kSalvage)
                                 salvage = true;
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
    // The main path and these last words may both want to report the end, and claim_ending settles
    // which does. If the main path has it, this waits until that text is out and adds nothing.
    set_last_words([shown, quiet](int sig) {
        if (!claim_ending()) {
            wait_until_ending_told();
            return;
        }
        progress::current().silence(); /* the last words are the last line */
        write_all(2, "dedovu: " + shown + ": interrupted by " + strsignal(sig) + "\n");
        if (!quiet)
            write_all(1, "dedovu: FAILURE\n");
    });
    // Flushes before it returns, so that the verdict line is out before a caller goes on to
    // ending_is_told and releases the last words waiting for it.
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
            // A failed claim means that the last words are reporting the signal, so this path
            // returns without printing.
            if (!claim_ending())
                return kExitFailed;
            error("%s: interrupted by %s", shown.c_str(), strsignal(interrupting_signal()));
            const int status = failure(kExitFailed);
            ending_is_told();
            return status;
        }
        error("%s", escaped(why).c_str());
        return failure(kExitUsage);
    }
    s.open_options = with_salvage(secrets.options(), salvage);
    zb_handle *zb = open_image(name, O_RDONLY, 0, s.open_options);
    if (!zb) {
        // Saved at once, since the calls that follow may change errno before the message is built.
        const int err = errno;
        if (interrupting_signal() && !claim_ending())
            return kExitFailed;
        if (interrupting_signal())
            error("%s: interrupted by %s", shown.c_str(), strsignal(interrupting_signal()));
        else
            error("%s: %s", shown.c_str(), open_failure(err).c_str());
        const int status = failure(interrupting_signal() ? kExitFailed : kExitUsage);
        ending_is_told();
        return status;
    }
    // The handle goes along with this call, and the zb_close below is not reached on this path.
    // The braces give the progress mode before require_signature, unlike the order in
    // verify_settings.
    if (salvage)
        return verify_salvaged_command(zb, shown, {s.trusted_cert, s.progress, s.require_signature}, quiet);
    FILE *out = stdout;
    FILE *null_out = quiet ? fopen("/dev/null", "w") : nullptr;
    if (null_out)
        out = null_out;
    // With -q the report is still made in full but goes to /dev/null, while problems go to
    // standard error. Otherwise both share one stream, which keeps each problem at its place in
    // the report.
    const verify_outcome r = verify_image(zb, shown, s, out, quiet ? stderr : stdout);
    /* Sectors that were unreadable when the image was made: a warning that
     * leaves the verdict as it is. */
    if (!r.interrupted)
        fputs(bad_sector_warning(zb).c_str(), out);
    if (null_out)
        fclose(null_out);
    // Closed only now because bad_sector_warning above still reads from the handle.
    zb_close(zb);
    if (r.interrupted) {
        if (!claim_ending())
            return kExitFailed;
        error("%s: interrupted by %s", shown.c_str(), strsignal(interrupting_signal()));
        const int status = failure(kExitFailed);
        ending_is_told();
        return status;
    }
    if (!quiet)
        printf("dedovu: %s\n", verdict_text(r));
    fflush(stdout);
    set_quiet(false);
    return verdict_status(r);
}
