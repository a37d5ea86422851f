/*
 * verify.cpp -- `dedovu verify`: reads the whole image once (with strict
 * pages, so that a page that fails to decode is found by number rather than
 * read as zeros), makes its MD5, SHA-1 and SHA-256 beside the reading and
 * shows them next to the stored ones; checks every signature, every
 * segment of a signed image for one, and every bill of materials (its own
 * signature against the certificate it carries, and every digest it lists
 * against the image); names the signer; finds pages missing inside the
 * image size, encrypted segments nothing decrypts, and members of a
 * directory image that hold no pages.
 */
#include "verify.h"

#include "containers.h"
#include "image_reader.h"
#include "provenance.h"
#include "secrets.h"

#include <zb_bill_of_materials.h>
#include <zb_segment_list.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dedovu {

namespace {

const std::string kUsage = "usage: dedovu verify [options] IMAGE\n"
                           "  --trusted-cert=CERT.pem  fail unless CERT.pem signed the image\n"
                           "  --progress=json|none     progress as JSON lines, or none\n"
                           "  -q, --quiet              print nothing but errors\n"
                           "  --help                   this text\n"
                           "  --version                the version\n";

constexpr size_t kUnpagedChunk = 1u << 20;

struct x509_free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct bio_free {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct pkey_free {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using x509_ptr = std::unique_ptr<X509, x509_free>;
using bio_ptr = std::unique_ptr<BIO, bio_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

x509_ptr certificate_from_pem(const std::string &pem)
{
    bio_ptr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return x509_ptr(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
}

x509_ptr certificate_from_file(const std::string &path)
{
    bio_ptr b(BIO_new_file(path.c_str(), "r"));
    return x509_ptr(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
}

std::string fingerprint(X509 *x)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(x, EVP_sha256(), md, &len) != 1)
        return "";
    std::string out;
    for (unsigned int i = 0; i < len; i++) {
        char b[4];
        snprintf(b, sizeof b, i ? ":%02X" : "%02X", md[i]);
        out += b;
    }
    return out;
}

std::string subject(X509 *x)
{
    bio_ptr b(BIO_new(BIO_s_mem()));
    if (!b || X509_NAME_print_ex(b.get(), X509_get_subject_name(x), 0, XN_FLAG_RFC2253) < 0)
        return "";
    char *data = nullptr;
    long n = BIO_get_mem_data(b.get(), &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
}

std::vector<unsigned char> base64_decode(const std::string &text)
{
    std::string clean;
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ')
            clean += c;
    std::vector<unsigned char> out(clean.size() / 4 * 3 + 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(clean.data()),
                                  static_cast<int>(clean.size()));
    if (n < 0)
        return {};
    size_t len = static_cast<size_t>(n);
    /* EVP_DecodeBlock counts the padding as bytes. */
    if (!clean.empty() && clean.back() == '=')
        len--;
    if (clean.size() > 1 && clean[clean.size() - 2] == '=')
        len--;
    out.resize(len);
    return out;
}

std::optional<std::vector<unsigned char>> segment_value(zb_handle *zb, const std::string &name)
{
    size_t len = 0;
    if (zb_get_seg(zb, name.c_str(), nullptr, nullptr, &len) != 0)
        return std::nullopt;
    std::vector<unsigned char> v(std::max<size_t>(len, 1));
    if (zb_get_seg(zb, name.c_str(), nullptr, v.data(), &len) != 0)
        return std::nullopt;
    v.resize(len);
    return v;
}

/* "5", "5-9". */
std::string runs_text(const std::vector<int64_t> &numbers)
{
    std::string out;
    for (size_t i = 0; i < numbers.size();) {
        size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1)
            j++;
        if (!out.empty())
            out += ", ";
        out += std::to_string(numbers[i]);
        if (j > i) {
            out += '-';
            out += std::to_string(numbers[j]);
        }
        i = j + 1;
    }
    return out;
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
    void failed(const std::string &what)
    {
        progress::current().clear();
        fprintf(problems_, "%sfailed: %s\n", problems_ == out_ ? "" : "dedovu: ", what.c_str());
        ok_ = false;
    }
    bool read_image();
    void check_pages();
    void check_digests();
    void check_signatures();
    void check_bills();
    void check_members();

    zb_handle *zb_;
    const std::string &name_;
    const verify_settings &s_;
    FILE *out_, *problems_;
    bool ok_ = true;
    std::string driver_;
    zb_segment_list list_;
    uint64_t size_ = 0;
    whole_digests computed_;
    std::set<int64_t> bad_pages_;
    x509_ptr image_cert_;
};

bool checker::read_image()
{
    whole_read_settings r;
    const uint32_t ps = zb_page_size(zb_);
    r.chunk = zb_stores_pages(zb_) == 1 && ps > 0 ? ps : kUnpagedChunk;
    /* What cannot be read counts as zeros, as the library reads an
     * undecodable page without strict pages. */
    r.read_failed = [this](uint64_t at, int err) {
        failed(name_ + ": read error at byte " + std::to_string(at) + ": " + strerror(err));
    };
    r.page_unreadable = [this](int64_t page) { bad_pages_.insert(page); };
    progress::current().start(s_.progress, size_);
    const whole_read_result got = read_whole_image(zb_, size_, r);
    progress::current().finish();
    if (got.status != whole_read_result::done)
        return false;
    computed_ = got.digests;
    for (int64_t p : bad_pages_)
        failed("page " + std::to_string(p) + " cannot be decoded (it reads as zeros)");
    return true;
}

void checker::check_pages()
{
    const uint32_t ps = zb_page_size(zb_);
    if (zb_stores_pages(zb_) != 1 || ps == 0)
        return;
    std::set<int64_t> present;
    for (const auto &e : list_) {
        int64_t p = zb_page_number_of(e.name.c_str());
        if (p >= 0)
            present.insert(p);
    }
    const auto pages = static_cast<int64_t>((size_ + ps - 1) / ps);
    std::vector<int64_t> missing;
    for (int64_t p = 0; p < pages; p++)
        if (!present.count(p))
            missing.push_back(p);
    if (!missing.empty())
        failed(std::string(missing.size() == 1 ? "page " : "pages ") + runs_text(missing) +
               (missing.size() == 1 ? " is" : " are") +
               " missing inside the image size (read as zeros)");
}

void checker::check_digests()
{
    struct kind {
        const char *name;
        const unsigned char *computed;
        size_t len;
    } kinds[] = {{"md5", computed_.md5.data(), computed_.md5.size()},
                 {"sha1", computed_.sha1.data(), computed_.sha1.size()},
                 {"sha256", computed_.sha256.data(), computed_.sha256.size()}};
    for (const kind &k : kinds) {
        const auto stored = segment_value(zb_, k.name);
        const std::string mine = hex(k.computed, k.len);
        std::string verdict;
        if (!stored)
            verdict = "not stored";
        else if (stored->size() == k.len && hex(stored->data(), stored->size()) == mine)
            verdict = "matches";
        else
            verdict = "DIFFERS";
        fprintf(out_, "%-8s stored    %s\n", k.name,
                stored ? hex(stored->data(), stored->size()).c_str() : "none");
        fprintf(out_, "%-8s computed  %s  %s\n", "", mine.c_str(), verdict.c_str());
        if (verdict == "DIFFERS")
            failed(std::string(k.name) + " of the image differs from the stored one");
    }
}

void checker::check_signatures()
{
    std::set<std::string> names, signatures;
    for (const auto &e : list_) {
        if (zb_has_suffix(e.name, "/sha256"))
            signatures.insert(e.name);
        else
            names.insert(e.name);
    }
    const auto pem = segment_value(zb_, "cert-sha256");
    if (pem)
        image_cert_ = certificate_from_pem(std::string(pem->begin(), pem->end()));
    if (signatures.empty()) {
        fprintf(out_, "signatures:   none\n");
        if (!s_.trusted_cert.empty())
            failed("the image is not signed, so not by " + s_.trusted_cert);
        return;
    }
    uint64_t valid = 0;
    for (const std::string &sig : signatures) {
        const std::string target = sig.substr(0, sig.size() - 7);
        if (!names.count(target))
            failed("signature " + sig + " signs a segment the image does not have");
    }
    for (const std::string &n : names) {
        /* A bill of materials carries its own signature (and one more when
         * it was stored encrypted and signed as it was written). */
        if (zb_is_signature_segment(n.c_str()) && !signatures.count(n + "/sha256"))
            continue;
        if (!signatures.count(n + "/sha256")) {
            failed("segment " + n + " is not signed");
            continue;
        }
        const int r = zb_verify_segment(zb_, n.c_str());
        if (r == 0)
            valid++;
        else if (r == ZB_ERR_NO_VERIFY_KEY)
            failed("signature of " + n + " cannot be checked: no readable certificate");
        else
            failed("signature of " + n + " is invalid");
    }
    fprintf(out_, "signatures:   %llu valid of %zu\n", static_cast<unsigned long long>(valid),
            signatures.size());
    if (!image_cert_) {
        failed("the signer's certificate (cert-sha256) cannot be read");
        return;
    }
    fprintf(out_, "signer:       %s\n", subject(image_cert_.get()).c_str());
    fprintf(out_, "fingerprint:  SHA-256 %s\n", fingerprint(image_cert_.get()).c_str());
    if (!s_.trusted_cert.empty()) {
        x509_ptr trusted = certificate_from_file(s_.trusted_cert);
        if (!trusted)
            failed(s_.trusted_cert + ": no certificate in it");
        else if (X509_cmp(trusted.get(), image_cert_.get()) != 0)
            failed("the signer is not the certificate in " + s_.trusted_cert);
    }
}

void checker::check_bills()
{
    for (const auto &e : list_) {
        const int number = zb_bom_number(e.name.c_str());
        if (number < 0)
            continue;
        const auto value = segment_value(zb_, e.name);
        const std::string label = "bill of materials " + e.name;
        if (!value) {
            failed(label + " cannot be read");
            continue;
        }
        const std::string doc(value->begin(), value->end());
        const std::string end_tag = "</zebbom>\n";
        const size_t end = doc.rfind(end_tag);
        const size_t cert_from = doc.find("<signingcertificate>\n");
        const size_t cert_to = doc.find("</signingcertificate>");
        if (end == std::string::npos || cert_from == std::string::npos ||
            cert_to == std::string::npos || cert_to < cert_from) {
            failed(label + " is not a bill of materials");
            continue;
        }
        const size_t signed_len = end + end_tag.size();
        x509_ptr cert =
            certificate_from_pem(doc.substr(cert_from + 21, cert_to - (cert_from + 21)));
        const std::vector<unsigned char> sig = base64_decode(doc.substr(signed_len));
        bool sig_ok = false;
        if (cert) {
            pkey_ptr key(X509_get_pubkey(cert.get()));
            EVP_MD_CTX *md = EVP_MD_CTX_new();
            sig_ok = key && md && !sig.empty() &&
                     EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                     EVP_DigestVerify(md, sig.data(), sig.size(),
                                      reinterpret_cast<const unsigned char *>(doc.data()),
                                      signed_len) == 1;
            EVP_MD_CTX_free(md);
        }
        if (!sig_ok)
            failed(label + ": its signature is invalid");
        if (cert && image_cert_ && X509_cmp(cert.get(), image_cert_.get()) != 0)
            failed(label + ": signed by another certificate than the image");
        if (cert && !s_.trusted_cert.empty()) {
            x509_ptr trusted = certificate_from_file(s_.trusted_cert);
            if (!trusted || X509_cmp(trusted.get(), cert.get()) != 0)
                failed(label + ": not signed by the certificate in " + s_.trusted_cert);
        }
        /* <segmenthash segname='N' sigmode='M' alg='sha256'>\nBASE64</segmenthash> */
        uint64_t listed = 0, matching = 0;
        const std::string open = "<segmenthash segname='";
        for (size_t at = doc.find(open); at != std::string::npos && at < end;
             at = doc.find(open, at + 1)) {
            const size_t name_from = at + open.size();
            const size_t name_to = doc.find("' sigmode='", name_from);
            const size_t body_from = doc.find(">\n", name_from);
            const size_t body_to = doc.find("</segmenthash>", name_from);
            if (name_to == std::string::npos || body_from == std::string::npos ||
                body_to == std::string::npos || body_from > body_to || name_to > body_from) {
                failed(label + ": an entry cannot be read");
                break;
            }
            const std::string segname = doc.substr(name_from, name_to - name_from);
            const auto sigmode =
                static_cast<uint32_t>(strtoul(doc.c_str() + name_to + 11, nullptr, 10));
            const std::vector<unsigned char> digest =
                base64_decode(doc.substr(body_from + 2, body_to - body_from - 2));
            listed++;
            const int r =
                zb_check_segment_hash(zb_, segname.c_str(), digest.data(), digest.size(), sigmode);
            if (r == 0)
                matching++;
            else if (r == ZB_ERR_SEGMENT_UNREADABLE || r == ZB_ERR_FAILED)
                failed(label + ": lists " + segname + ", which cannot be read");
            else
                failed(label + ": the digest of " + segname + " does not match");
        }
        fprintf(out_, "%s: signature %s, %llu of %llu digests match\n", label.c_str(),
                sig_ok ? "valid" : "INVALID", static_cast<unsigned long long>(matching),
                static_cast<unsigned long long>(listed));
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
    size_ = size > 0 ? static_cast<uint64_t>(size) : 0;
    list_.load(zb_);
    fprintf(out_, "image:        %s (%s)\n", name_.c_str(), driver_.c_str());
    fprintf(out_, "bytes:        %llu (%s)\n", static_cast<unsigned long long>(size_),
            thousands(static_cast<int64_t>(size_)).c_str());
    if (zb_has_undecrypted_segments(zb_) == 1) {
        std::vector<std::string> hidden;
        for (const auto &e : list_)
            if (zb_has_suffix(e.name, "/aes256"))
                hidden.push_back(e.name.substr(0, e.name.size() - 7));
        std::string names;
        for (const auto &h : hidden)
            names += (names.empty() ? "" : ", ") + h;
        failed(std::to_string(hidden.size()) + " encrypted segment" +
               (hidden.size() == 1 ? " is" : "s are") + " not decrypted (no key): " + names);
    }
    if (!read_image()) {
        outcome.interrupted = true;
        return outcome;
    }
    check_pages();
    check_digests();
    check_signatures();
    check_bills();
    check_members();
    outcome.ok = ok_;
    outcome.computed = computed_;
    return outcome;
}

} // namespace

verify_outcome verify_image(zb_handle *zb, const std::string &shown_name,
                            const verify_settings &settings, FILE *out, FILE *problems)
{
    checker c(zb, shown_name, settings, out, problems);
    return c.run();
}

} // namespace dedovu

int verify_main(int argc, char **argv)
{
    using namespace dedovu;
    enum { kTrusted = 256 };
    static const std::vector<option> longs = {
        {"trusted-cert", required_argument, nullptr, kTrusted},
    };
    verify_settings s;
    common_options common;
    if (auto done =
            read_options("verify", kUsage, argc, argv, longs, kQuietOption | kProgressOption,
                         common, [&s](int, const std::string &arg) {
                             s.trusted_cert = arg;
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
    /* The image's passphrase and key, read once, serve every open. */
    zbtool::open_secrets secrets;
    std::string why;
    if (zbtool::secrets_from_environment(name, secrets, why) != 0) {
        error("%s", why.c_str());
        if (!quiet)
            printf("dedovu: FAILURE\n");
        return kExitUsage;
    }
    s.open_options = secrets.options();
    zb_handle *zb = open_image(name, O_RDONLY, 0, s.open_options);
    if (!zb) {
        error("%s: %s", name.c_str(), strerror(errno));
        if (!quiet)
            printf("dedovu: FAILURE\n");
        return kExitUsage;
    }
    set_quiet(quiet);
    interrupt_guard guard;
    FILE *out = stdout;
    FILE *null_out = quiet ? fopen("/dev/null", "w") : nullptr;
    if (null_out)
        out = null_out;
    const verify_outcome r = verify_image(zb, name, s, out, quiet ? stderr : stdout);
    /* Sectors that were unreadable when the image was made: a warning that
     * leaves the verdict as it is. */
    if (!r.interrupted)
        fputs(bad_sector_warning(zb).c_str(), out);
    if (null_out)
        fclose(null_out);
    zb_close(zb);
    set_quiet(false);
    if (r.interrupted) {
        error("%s: interrupted by %s", name.c_str(), strsignal(interrupting_signal()));
        if (!quiet)
            printf("dedovu: FAILURE\n");
        return kExitFailed;
    }
    if (!quiet)
        printf("dedovu: %s\n", r.ok ? "SUCCESS" : "FAILURE");
    fflush(stdout);
    return r.ok ? kExitOk : kExitFailed;
}
