/*
 * verify.cpp -- zb_verify_image: an image checked as a whole.  The bytes
 * are read once, in order, with strict pages, and their MD5, SHA-1 and
 * SHA-256 made beside the reading on worker threads (one per digest, and
 * one for the digests that page signatures and bills of materials cover);
 * the stored digests are compared with them.  A signed image is then held
 * to the whole set: what its bills of materials list must be there and
 * match, what is there must be listed and signed, signatures must sign
 * something that is there, and the pages inside the image size must all be
 * there or be listed as absent.  One wrong thing is one problem, handed to
 * the caller's callback; the verdict is made from them.
 *
 * The layer sits above the stream (it reads the bytes and decodes pages),
 * the bill of materials (it reads the bills) and segment access; it checks
 * signatures itself with OpenSSL over the same digest input the signing
 * layer signs (zb_segment_digest), so that one digest of a page serves its
 * signature and its bill entry.
 */
#include "c_edge.h"
#include "stream.h"

#include <zb_bill_of_materials.h>
#include <zb_segment_list.h>
#include <zeblib.h>

#include "handle.h"
#include "zb_sys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kUnpagedChunk = 1u << 20;
/* A certificate file larger than this is no certificate. */
constexpr size_t kCertificateFileLimit = 1u << 20;
/* A signature larger than this is none (RSA 16384 gives 2048 bytes). */
constexpr size_t kSignatureLimit = 16384;
const char kSignatureSuffix[] = "/sha256";
const char kEncryptedSuffix[] = "/aes256";
const char kCertificateSegment[] = "cert-sha256";

struct x509_free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct pkey_free {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct bio_free {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct pkey_ctx_free {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct md_free {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using x509_ptr = std::unique_ptr<X509, x509_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using bio_ptr = std::unique_ptr<BIO, bio_free>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free>;
using md_ptr = std::unique_ptr<EVP_MD_CTX, md_free>;

using digest32 = std::array<unsigned char, 32>;

x509_ptr certificate_from_text(const void *text, size_t len)
{
    if (len > kCertificateFileLimit)
        return nullptr;
    bio_ptr b(BIO_new_mem_buf(text, static_cast<int>(len)));
    return x509_ptr(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
}

/* Whether sig is the key's SHA-256 signature of the message whose digest
 * is given (PKCS #1 v1.5 for RSA keys, as the signing layer makes it). */
bool signature_holds(EVP_PKEY *key, const unsigned char *digest,
                     const std::vector<unsigned char> &sig)
{
    if (!key || sig.empty())
        return false;
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(key, nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest, 32) == 1;
}

std::string page_name(int64_t page, const char *prefix = "page")
{
    return prefix + std::to_string(page);
}

/* The page number of a page segment under its own name ("page<n>" or the
 * older "seg<n>", n in decimal without sign or leading zeros), else -1.
 * Other names the page test takes ("page 5", "page05") are ordinary
 * segments here: the page store never reads them. */
int64_t canonical_page(const std::string &name)
{
    const int64_t n = zb_page_number_of(name.c_str());
    if (n < 0)
        return -1;
    return name == page_name(n) || name == page_name(n, "seg") ? n : -1;
}

/* The key segments by their exact names, "zebkey_aes256" and "zebkey_evp"
 * with a decimal number: only these are left out of signing and listing,
 * so that no other name can pass for one. */
bool is_key_segment(const std::string &name)
{
    if (name == "zebkey_aes256")
        return true;
    const std::string prefix = "zebkey_evp";
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

std::string runs_of(int64_t first, int64_t last)
{
    return first == last ? std::to_string(first)
                         : std::to_string(first) + "-" + std::to_string(last);
}

/* ---- the digest workers ---- */

/* One thread per whole-image digest and one for page digests, each walking
 * the same list of buffers in order; a buffer is done when every worker
 * has passed it.  The workers block every signal, so that a signal meant
 * for the caller's thread reaches it. */
class digest_workers {
  public:
    struct whole {
        unsigned char md5[16] = {};
        unsigned char sha1[20] = {};
        unsigned char sha256[32] = {};
    };

    digest_workers()
    {
        done_.fill(0);
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        try {
            for (size_t i = 0; i < kWorkers; i++)
                threads_.emplace_back([this, i] { work(i); });
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            stop();
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    ~digest_workers() { stop(); }
    digest_workers(const digest_workers &) = delete;
    digest_workers &operator=(const digest_workers &) = delete;

    /* Hands over n bytes, unchanged until wait(ticket) returns; with a page
     * name, the page digest goes to *page_digest. */
    uint64_t submit(const unsigned char *data, size_t n, const char *name, digest32 *page_digest)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(job{data, n, name, page_digest});
        const uint64_t ticket = next_++;
        changed_.notify_all();
        return ticket;
    }
    void wait(uint64_t ticket)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
            return std::all_of(done_.begin(), done_.end(), [&](uint64_t d) { return d > ticket; });
        });
    }
    /* Waits for every buffer; the digests of all bytes handed over. */
    whole finish()
    {
        stop();
        return result_;
    }

  private:
    static constexpr size_t kWorkers = 4; /* MD5, SHA-1, SHA-256, pages */
    struct job {
        const unsigned char *data;
        size_t n;
        const char *name; /* the caller's, unchanged until the job is done; null: none */
        digest32 *page_digest;
    };

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        for (auto &t : threads_)
            if (t.joinable())
                t.join();
        threads_.clear();
    }

    void work(size_t which)
    {
        md_ptr ctx;
        if (which < 3) {
            const EVP_MD *md = which == 0 ? EVP_md5() : which == 1 ? EVP_sha1() : EVP_sha256();
            ctx.reset(EVP_MD_CTX_new());
            if (ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
                ctx.reset();
        }
        for (;;) {
            job j{};
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return done_[which] < next_ || closing_; });
                if (done_[which] >= next_)
                    break;
                j = jobs_[static_cast<size_t>(done_[which] - first_)];
            }
            if (ctx)
                EVP_DigestUpdate(ctx.get(), j.data, j.n);
            else if (which == 3 && j.name && j.page_digest)
                zb_segment_digest(j.page_digest->data(), 0, j.name, j.data, j.n);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done_[which]++;
                const uint64_t lowest = *std::min_element(done_.begin(), done_.end());
                while (first_ < lowest && !jobs_.empty()) {
                    jobs_.pop_front();
                    first_++;
                }
            }
            changed_.notify_all();
        }
        if (!ctx)
            return;
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        unsigned char *dest = which == 0 ? result_.md5 : which == 1 ? result_.sha1 : result_.sha256;
        memcpy(dest, out, std::min<size_t>(len, which == 0 ? 16 : which == 1 ? 20 : 32));
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<job> jobs_;
    uint64_t first_ = 0; /* ticket of jobs_.front() */
    uint64_t next_ = 0;
    std::array<uint64_t, kWorkers> done_{};
    bool closing_ = false;
    whole result_;
    std::vector<std::thread> threads_;
};

/* ---- the verification ---- */

/* One entry of a bill that holds, with the bill it comes from. */
struct listing {
    size_t bill;
    const zb_bill_entry *entry;
};

struct bill_state {
    std::string name;
    bool readable = false;
    bool valid = false; /* readable, signed by the key in use, with the right certificate */
    zb_bill_contents contents;
    uint64_t matching = 0;
};

/* A run of consecutive pages that share one problem. */
struct page_run {
    int64_t first = -1;
    int64_t last = -1;
};

class verifier {
  public:
    verifier(zb_handle *zb, const zb_verify_options &o, zb_verify_report &r) : zb_(zb), o_(o), r_(r)
    {
    }
    void run();

  private:
    void problem(int kind, const std::string &segment, const std::string &text, int64_t first = -1,
                 int64_t last = -1)
    {
        r_.problems++;
        if (!o_.problem)
            return;
        const zb_verify_problem p{kind, segment.c_str(), text.c_str(), first, last};
        o_.problem(o_.context, &p);
    }
    bool present(const std::string &name) const { return present_.count(name) != 0; }
    std::optional<std::vector<unsigned char>> value_of(const std::string &name, uint32_t *arg);

    void sort_segments();
    void load_keys();
    void read_bills();
    void check_bill(bill_state &b);
    bool read_image();
    void check_page(int64_t page, const std::string &name, bool undecodable,
                    const digest32 &digest);
    void page_problem(int kind, const std::string &bill, int64_t page);
    void close_runs();
    void close_run(int kind, const std::string &bill);
    void check_stored_digests();
    void check_segments();
    void check_listed();
    void check_image_size();
    void finish();

    /* The digest a signature or listed digest of the segment covers in the
     * given sigmode: over the decoded page for a page in sigmode 1, else
     * over the value as segment access reads it.  False when it cannot be
     * read. */
    bool signed_digest(const std::string &name, uint32_t sigmode, digest32 &out);
    /* The segment's own signature, with a problem when it is missing or
     * does not hold; page_digest: the digest it covers in sigmode 1, when
     * made while reading (is_page: the problem joins a run of pages). */
    void check_signature(const std::string &name, const digest32 *page_digest, bool is_page);
    /* The entries the valid bills have for the segment, checked. */
    void check_entries(const std::string &name, const digest32 *page_digest, bool is_page);

    zb_handle *zb_;
    const zb_verify_options &o_;
    zb_verify_report &r_;

    zb_segment_list list_;
    std::set<std::string> present_;
    std::set<std::string> handled_; /* checked while reading (pages) */
    std::vector<std::string> bill_names_;
    bool signed_ = false;

    x509_ptr trusted_;
    x509_ptr image_cert_;
    EVP_PKEY *key_ = nullptr; /* the key signatures are checked with (owned below) */
    pkey_ptr key_owner_;

    std::vector<bill_state> bills_;
    bool any_valid_bill_ = false;
    std::map<std::string, std::vector<listing>> listed_;

    uint64_t size_ = 0;
    uint32_t pagesize_ = 0;
    bool paged_ = false;
    int64_t pages_ = 0;
    std::set<int64_t> missing_pages_;

    /* Open runs of page problems, by kind and the bill they concern. */
    std::map<std::pair<int, std::string>, page_run> runs_;
};

std::optional<std::vector<unsigned char>> verifier::value_of(const std::string &name, uint32_t *arg)
{
    size_t len = 0;
    if (zb_get_seg(zb_, name.c_str(), nullptr, nullptr, &len) != 0)
        return std::nullopt;
    std::vector<unsigned char> v(std::max<size_t>(len, 1));
    size_t got = len;
    uint32_t a = 0;
    if (zb_get_seg(zb_, name.c_str(), &a, v.data(), &got) != 0 || got > len)
        return std::nullopt;
    v.resize(got);
    if (arg)
        *arg = a;
    return v;
}

void verifier::sort_segments()
{
    if (list_.load(zb_) != 0)
        problem(ZB_PROBLEM_SEGMENT_UNREADABLE, "", "the segments of the image cannot be listed");
    /* A name stored more than once: segment access reads one of its
     * copies, so that the others would pass unchecked; each name is
     * counted and checked once. */
    std::map<std::string, size_t> copies;
    std::vector<std::string> encrypted;
    for (const auto &e : list_) {
        if (!present_.insert(e.name).second) {
            copies[e.name]++;
            continue;
        }
        if (zb_has_suffix(e.name, kSignatureSuffix))
            r_.signatures++;
        if (zb_is_bill_of_materials_name(e.name.c_str()))
            bill_names_.push_back(e.name);
        if (zb_has_suffix(e.name, kEncryptedSuffix))
            encrypted.push_back(e.name);
    }
    r_.bills = bill_names_.size();
    signed_ = r_.signatures > 0 || !bill_names_.empty() || present(kCertificateSegment);
    r_.is_signed = signed_ ? 1 : 0;
    for (const std::string &name : encrypted) {
        const std::string plain = name.substr(0, name.size() - (sizeof kEncryptedSuffix - 1));
        const int64_t page = canonical_page(plain);
        if (page >= 0)
            page_problem(ZB_PROBLEM_NOT_DECRYPTED, "", page);
        else
            problem(ZB_PROBLEM_NOT_DECRYPTED, name,
                    "segment " + plain + " is encrypted and not decrypted (no key)");
    }
    close_runs();
    /* A directory of members keeps a copy of the case record in each of
     * them; in one file no writer stores a name twice. */
    if (!signed_ || !zb_->v || !(zb_->v->flags & ZB_VNODE_ONE_FILE))
        return;
    for (const auto &[name, extra] : copies)
        problem(ZB_PROBLEM_UNSIGNED, name,
                "segment " + name + " is stored " +
                    (extra == 1 ? std::string("twice") : std::to_string(extra + 1) + " times") +
                    ": only one copy can be checked");
}

void verifier::load_keys()
{
    const char *file = o_.trusted_certificate_file;
    bool trusted_named = file && *file;
    if (trusted_named) {
        /* Opened without waiting for a writer, and read only when it is a
         * regular file: a FIFO or device named here never blocks. */
        const int fd = zb_open_file(file, O_RDONLY | O_CLOEXEC, 0);
        struct stat st {};
        if (fd < 0) {
            problem(ZB_PROBLEM_TRUSTED_CERTIFICATE, "",
                    std::string(file) + ": cannot be opened: " + strerror(errno));
        } else if (zb_sys.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            problem(ZB_PROBLEM_TRUSTED_CERTIFICATE, "", std::string(file) + ": not a regular file");
        } else {
            std::vector<unsigned char> text;
            unsigned char buf[65536];
            ssize_t n;
            while (text.size() <= kCertificateFileLimit &&
                   (n = zb_sys.read(fd, buf, sizeof buf)) > 0)
                text.insert(text.end(), buf, buf + n);
            trusted_ = certificate_from_text(text.data(), text.size());
            if (!trusted_)
                problem(ZB_PROBLEM_TRUSTED_CERTIFICATE, "",
                        std::string(file) + ": no certificate in it");
        }
        if (fd >= 0)
            zb_sys.close(fd);
    }

    if (present(kCertificateSegment)) {
        const auto pem = value_of(kCertificateSegment, nullptr);
        if (pem)
            image_cert_ = certificate_from_text(pem->data(), pem->size());
        if (!image_cert_)
            problem(ZB_PROBLEM_IMAGE_CERTIFICATE, kCertificateSegment,
                    "the signer's certificate (cert-sha256) cannot be read");
    } else if (signed_) {
        problem(ZB_PROBLEM_IMAGE_CERTIFICATE, kCertificateSegment,
                "the image is signed but holds no signer's certificate (cert-sha256)");
    }

    if (trusted_)
        key_owner_.reset(X509_get_pubkey(trusted_.get()));
    else if (!trusted_named && image_cert_)
        key_owner_.reset(X509_get_pubkey(image_cert_.get()));
    key_ = key_owner_.get();
    r_.signer_checked = signed_ && trusted_ ? 1 : 0;

    if (trusted_named && !signed_)
        problem(ZB_PROBLEM_NOT_SIGNED, "",
                "the image is not signed, so not by " + std::string(file));
    else if (!signed_ && (o_.flags & ZB_VERIFY_OPT_REQUIRE_SIGNATURE))
        problem(ZB_PROBLEM_NOT_SIGNED, "", "the image is not signed");
    if (signed_ && !trusted_named && (o_.flags & ZB_VERIFY_OPT_REQUIRE_SIGNATURE))
        problem(ZB_PROBLEM_SIGNER_NOT_CHECKED, "",
                "the signer was not checked against a trusted certificate");
    if (trusted_ && image_cert_ && X509_cmp(trusted_.get(), image_cert_.get()) != 0)
        problem(ZB_PROBLEM_UNTRUSTED_SIGNER, kCertificateSegment,
                "the signer (cert-sha256) is not the certificate in " + std::string(file));
}

void verifier::check_bill(bill_state &b)
{
    uint32_t arg = 0;
    const auto doc = value_of(b.name, &arg);
    if (!doc) {
        problem(ZB_PROBLEM_SEGMENT_UNREADABLE, b.name,
                "bill of materials " + b.name + " cannot be read");
        return;
    }
    if (zb_read_bill_of_materials(doc->data(), doc->size(), &b.contents) != 0) {
        if (errno == ENOMEM)
            throw std::bad_alloc();
        problem(ZB_PROBLEM_BAD_BILL, b.name, b.name + " is not a bill of materials");
        return;
    }
    b.readable = true;
    unsigned char digest[32];
    unsigned int digest_len = 0;
    if (EVP_Digest(doc->data(), b.contents.signed_length, digest, &digest_len, EVP_sha256(),
                   nullptr) != 1)
        throw std::bad_alloc();
    const bool holds = signature_holds(key_, digest, b.contents.signature);
    x509_ptr cert =
        certificate_from_text(b.contents.certificate.data(), b.contents.certificate.size());
    bool cert_ok = true;
    if (!cert) {
        problem(ZB_PROBLEM_BAD_BILL, b.name,
                b.name + ": the certificate it carries cannot be read");
        cert_ok = false;
    } else if (trusted_ && X509_cmp(cert.get(), trusted_.get()) != 0) {
        problem(ZB_PROBLEM_UNTRUSTED_SIGNER, b.name,
                b.name + ": not signed by the certificate in " +
                    std::string(o_.trusted_certificate_file));
        cert_ok = false;
    } else if (!trusted_ && image_cert_ && X509_cmp(cert.get(), image_cert_.get()) != 0) {
        problem(ZB_PROBLEM_UNTRUSTED_SIGNER, b.name,
                b.name + ": signed by another certificate than the image");
        cert_ok = false;
    }
    if (key_ && !holds)
        problem(ZB_PROBLEM_BAD_BILL, b.name, b.name + ": its signature does not hold");
    std::set<std::string> seen;
    bool twice = false;
    for (const zb_bill_entry &e : b.contents.entries) {
        if (!seen.insert(e.name).second) {
            problem(ZB_PROBLEM_BAD_BILL, b.name, b.name + " lists " + e.name + " twice");
            twice = true;
        }
    }
    b.valid = key_ && holds && cert_ok && !twice;
}

void verifier::read_bills()
{
    for (const std::string &n : bill_names_) {
        bills_.push_back(bill_state{});
        bills_.back().name = n;
    }
    for (size_t i = 0; i < bills_.size(); i++) {
        check_bill(bills_[i]);
        if (!bills_[i].valid)
            continue;
        any_valid_bill_ = true;
        for (const zb_bill_entry &e : bills_[i].contents.entries)
            listed_[e.name].push_back(listing{i, &e});
    }
}

void verifier::page_problem(int kind, const std::string &bill, int64_t page)
{
    page_run &run = runs_[{kind, bill}];
    if (run.first >= 0 && run.last + 1 == page) {
        run.last = page;
        return;
    }
    if (run.first >= 0)
        close_run(kind, bill);
    runs_[{kind, bill}] = page_run{page, page};
}

void verifier::close_run(int kind, const std::string &bill)
{
    page_run &run = runs_[{kind, bill}];
    if (run.first < 0)
        return;
    const bool one = run.first == run.last;
    const std::string pages = (one ? "page " : "pages ") + runs_of(run.first, run.last);
    std::string text;
    switch (kind) {
    case ZB_PROBLEM_PAGE_MISSING:
        text = pages + (one ? " is" : " are") + " missing inside the image size (read as zeros)";
        break;
    case ZB_PROBLEM_PAGE_UNREADABLE:
        text = pages + " cannot be decoded (" + (one ? "it reads" : "they read") + " as zeros)";
        break;
    case ZB_PROBLEM_UNSIGNED: text = pages + (one ? " is" : " are") + " not signed"; break;
    case ZB_PROBLEM_NOT_DECRYPTED:
        text = pages + (one ? " is" : " are") + " encrypted and not decrypted (no key)";
        break;
    case ZB_PROBLEM_BAD_SIGNATURE:
        text = std::string(one ? "the signature of " : "the signatures of ") + pages +
               (one ? " does" : " do") + " not hold";
        break;
    case ZB_PROBLEM_UNLISTED:
        text = pages + (one ? " is" : " are") + " not listed by any bill of materials";
        break;
    case ZB_PROBLEM_DIGEST_MISMATCH:
        text = bill + ": " + (one ? "the digest of " : "the digests of ") + pages +
               (one ? " does" : " do") + " not match";
        break;
    case ZB_PROBLEM_LISTED_ABSENT_PRESENT:
        text =
            bill + " lists " + pages + " as absent, but the image holds " + (one ? "it" : "them");
        break;
    default: text = pages; break;
    }
    problem(kind, page_name(run.first), text, run.first, run.last);
    run = page_run{};
}

void verifier::close_runs()
{
    for (auto &[key, run] : runs_)
        if (run.first >= 0)
            close_run(key.first, key.second);
}

bool verifier::signed_digest(const std::string &name, uint32_t sigmode, digest32 &out)
{
    const int64_t page = sigmode == ZB_SIGMODE_PAGE ? zb_page_number_of(name.c_str()) : -1;
    if (page >= 0) {
        zb_page_bytes data;
        data.resize(std::max<uint32_t>(pagesize_, 1));
        size_t len = data.size();
        if (zb_get_page(zb_, page, data.data(), &len) != 0 || len > data.size())
            return false;
        return zb_segment_digest(out.data(), 0, name.c_str(), data.data(), len) == 1;
    }
    uint32_t arg = 0;
    const auto value = value_of(name, &arg);
    return value &&
           zb_segment_digest(out.data(), arg, name.c_str(), value->data(), value->size()) == 1;
}

void verifier::check_signature(const std::string &name, const digest32 *page_digest, bool is_page)
{
    const std::string signame = name + kSignatureSuffix;
    if (!present(signame)) {
        if (is_page)
            page_problem(ZB_PROBLEM_UNSIGNED, "", canonical_page(name));
        else
            problem(ZB_PROBLEM_UNSIGNED, name, "segment " + name + " is not signed");
        return;
    }
    uint32_t sigmode = 0;
    const auto sig = value_of(signame, &sigmode);
    if (!sig || sig->size() > kSignatureLimit) {
        problem(ZB_PROBLEM_SEGMENT_UNREADABLE, signame, "signature " + signame + " cannot be read");
        return;
    }
    if (!key_)
        return; /* no certificate to check with: told once already */
    bool holds = false;
    if (page_digest && sigmode == ZB_SIGMODE_PAGE)
        holds = signature_holds(key_, page_digest->data(), *sig);
    if (!holds) {
        /* The page as decoded may be longer than the bytes read inside the
         * image size, or signed over its stored form: the whole check. */
        digest32 d{};
        if (!signed_digest(name, sigmode, d)) {
            problem(ZB_PROBLEM_SEGMENT_UNREADABLE, name,
                    "segment " + name + " cannot be read to check its signature");
            return;
        }
        holds = signature_holds(key_, d.data(), *sig);
    }
    if (holds) {
        r_.signatures_valid++;
    } else if (is_page) {
        page_problem(ZB_PROBLEM_BAD_SIGNATURE, "", canonical_page(name));
    } else {
        problem(ZB_PROBLEM_BAD_SIGNATURE, name, "the signature of " + name + " does not hold");
    }
}

void verifier::check_entries(const std::string &name, const digest32 *page_digest, bool is_page)
{
    const auto it = listed_.find(name);
    if (it == listed_.end()) {
        if (!any_valid_bill_)
            return; /* told once: no bill */
        if (is_page)
            page_problem(ZB_PROBLEM_UNLISTED, "", canonical_page(name));
        else
            problem(ZB_PROBLEM_UNLISTED, name,
                    "segment " + name + " is not listed by any bill of materials");
        return;
    }
    for (const listing &l : it->second) {
        bill_state &b = bills_[l.bill];
        if (l.entry->absent) {
            if (is_page)
                page_problem(ZB_PROBLEM_LISTED_ABSENT_PRESENT, b.name, canonical_page(name));
            else
                problem(ZB_PROBLEM_LISTED_ABSENT_PRESENT, name,
                        b.name + " lists " + name + " as absent, but the image holds it");
            continue;
        }
        const std::vector<unsigned char> &want = l.entry->digest;
        bool match = page_digest && l.entry->sigmode == ZB_SIGMODE_PAGE && want.size() == 32 &&
                     CRYPTO_memcmp(want.data(), page_digest->data(), 32) == 0;
        if (!match) {
            digest32 d{};
            if (!signed_digest(name, l.entry->sigmode, d)) {
                problem(ZB_PROBLEM_SEGMENT_UNREADABLE, name,
                        b.name + " lists " + name + ", which cannot be read");
                continue;
            }
            match = want.size() == 32 && CRYPTO_memcmp(want.data(), d.data(), 32) == 0;
        }
        if (match)
            b.matching++;
        else if (is_page)
            page_problem(ZB_PROBLEM_DIGEST_MISMATCH, b.name, canonical_page(name));
        else
            problem(ZB_PROBLEM_DIGEST_MISMATCH, name,
                    b.name + ": the digest of " + name + " does not match");
    }
}

void verifier::check_page(int64_t page, const std::string &name, bool undecodable,
                          const digest32 &digest)
{
    if (undecodable) {
        page_problem(ZB_PROBLEM_PAGE_UNREADABLE, "", page);
        handled_.insert(name);
        return;
    }
    if (name.empty()) {
        /* Absent: it must be listed as absent by a bill that holds. */
        bool listed_absent = false;
        const auto it = listed_.find(page_name(page));
        if (it != listed_.end())
            for (const listing &l : it->second)
                if (l.entry->absent) {
                    listed_absent = true;
                    bills_[l.bill].matching++;
                }
        if (!listed_absent) {
            page_problem(ZB_PROBLEM_PAGE_MISSING, "", page);
            missing_pages_.insert(page);
        }
        return;
    }
    handled_.insert(name);
    if (!signed_)
        return;
    check_signature(name, &digest, true);
    check_entries(name, &digest, true);
}

bool verifier::read_image()
{
    zb_vnode_info info{};
    const int64_t size = zb_vstat(zb_, &info) == 0 ? info.imagesize : -1;
    size_ = size > 0 ? static_cast<uint64_t>(size) : 0;
    pagesize_ = zb_page_size(zb_);
    paged_ = zb_->v && !zb_->v->read && pagesize_ > 0;
    pages_ = paged_ ? static_cast<int64_t>((size_ + pagesize_ - 1) / pagesize_) : 0;
    r_.bytes = size_;

    const size_t chunk = paged_ ? pagesize_ : kUnpagedChunk;
    const uint32_t sector = std::max<uint32_t>(zb_sector_size(zb_), 1);
    const size_t first_chunk = static_cast<size_t>(std::min<uint64_t>(chunk, size_));
    std::array<zb_page_bytes, 2> buffers;
    for (auto &b : buffers)
        b.resize(std::max<size_t>(first_chunk, 1));
    struct pending {
        bool busy = false;
        uint64_t ticket = 0;
        int64_t page = -1;
        std::string name;
        bool undecodable = false;
        digest32 digest{};
    };
    std::array<pending, 2> slots;
    const zb_range whole = {0, size_};
    zb_read_ahead(zb_, &whole, 1);
    digest_workers workers;
    auto settle = [&](pending &p) {
        if (!p.busy)
            return;
        workers.wait(p.ticket);
        p.busy = false;
        if (p.page >= 0)
            check_page(p.page, p.name, p.undecodable, p.digest);
    };

    uint64_t offset = 0;
    for (size_t i = 0; offset < size_; i++) {
        pending &p = slots[i % 2];
        settle(p);
        auto &buf = buffers[i % 2];
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, size_ - offset));
        p.page = paged_ ? static_cast<int64_t>(offset / chunk) : -1;
        p.name.clear();
        p.undecodable = false;
        if (paged_) {
            if (present(page_name(p.page)))
                p.name = page_name(p.page);
            else if (present(page_name(p.page, "seg")))
                p.name = page_name(p.page, "seg");
        }
        zb_seek(zb_, static_cast<int64_t>(offset), SEEK_SET);
        const ptrdiff_t got = zb_read(zb_, buf.data(), n);
        if (got < 0 || static_cast<size_t>(got) != n) {
            const int err = errno;
            const size_t good = got > 0 ? static_cast<size_t>(got) : 0;
            if (paged_) {
                /* Strict pages: the page does not decode; it counts as
                 * zeros, as it reads without strict pages. */
                std::fill(buf.begin() + static_cast<ptrdiff_t>(good),
                          buf.begin() + static_cast<ptrdiff_t>(n), 0);
                p.undecodable = !p.name.empty();
            } else {
                problem(ZB_PROBLEM_READ_ERROR, "",
                        "read error at byte " + std::to_string(offset + good) + ": " +
                            strerror(err));
                for (uint64_t s = (offset + good) / sector * sector; s < offset + n; s += sector) {
                    const uint64_t from = std::max<uint64_t>(s, offset + good);
                    const size_t len =
                        static_cast<size_t>(std::min<uint64_t>(s + sector, offset + n) - from);
                    unsigned char *at = buf.data() + (from - offset);
                    zb_seek(zb_, static_cast<int64_t>(from), SEEK_SET);
                    const ptrdiff_t r = zb_read(zb_, at, len);
                    if (r < 0 || static_cast<size_t>(r) != len)
                        memset(at, 0, len);
                }
            }
        }
        const bool wants_digest = signed_ && !p.name.empty() && !p.undecodable;
        p.ticket =
            workers.submit(buf.data(), n, wants_digest ? p.name.c_str() : nullptr, &p.digest);
        p.busy = true;
        offset += n;
        if (o_.progress && o_.progress(o_.context, offset, size_) != 0) {
            workers.finish();
            return false;
        }
    }
    /* The older slot first: pages are checked in order. */
    const size_t next = slots[0].busy && slots[1].busy && slots[1].ticket < slots[0].ticket ? 1 : 0;
    settle(slots[next]);
    settle(slots[1 - next]);
    const digest_workers::whole w = workers.finish();
    memcpy(r_.md5, w.md5, sizeof r_.md5);
    memcpy(r_.sha1, w.sha1, sizeof r_.sha1);
    memcpy(r_.sha256, w.sha256, sizeof r_.sha256);
    close_runs();
    return true;
}

void verifier::check_stored_digests()
{
    struct kind {
        const char *name;
        const unsigned char *computed;
        size_t len;
        int32_t *state;
    } kinds[] = {{"md5", r_.md5, sizeof r_.md5, &r_.md5_state},
                 {"sha1", r_.sha1, sizeof r_.sha1, &r_.sha1_state},
                 {"sha256", r_.sha256, sizeof r_.sha256, &r_.sha256_state}};
    for (const kind &k : kinds) {
        *k.state = ZB_DIGEST_NOT_STORED;
        if (!present(k.name))
            continue;
        const auto stored = value_of(k.name, nullptr);
        if (stored && stored->size() == k.len && memcmp(stored->data(), k.computed, k.len) == 0) {
            *k.state = ZB_DIGEST_MATCHES;
            continue;
        }
        *k.state = ZB_DIGEST_DIFFERS;
        problem(ZB_PROBLEM_STORED_DIGEST, k.name,
                stored ? std::string(k.name) + " of the image differs from the stored one"
                       : std::string(k.name) + " cannot be read");
    }
}

void verifier::check_segments()
{
    for (const auto &e : list_) {
        const std::string &n = e.name;
        /* Each name once, however many copies the list holds. */
        if (!handled_.insert(n).second || zb_has_suffix(n, kEncryptedSuffix))
            continue;
        if (zb_has_suffix(n, kSignatureSuffix)) {
            const std::string target = n.substr(0, n.size() - (sizeof kSignatureSuffix - 1));
            if (!present(target) && !present(target + kEncryptedSuffix))
                problem(ZB_PROBLEM_STRAY_SIGNATURE, n,
                        "signature " + n + " signs a segment the image does not hold");
            continue;
        }
        /* Key segments change when a passphrase or a recipient is added
         * or removed, and what they hold cannot change what the other
         * signatures cover: they are left out. */
        if (!signed_ || is_key_segment(n))
            continue;
        /* A bill carries its own signature: it need not be signed or
         * listed, but a signature or entry it has must hold. */
        const bool bill = zb_is_bill_of_materials_name(n.c_str());
        if (!bill || present(n + kSignatureSuffix))
            check_signature(n, nullptr, false);
        if (!bill || listed_.count(n))
            check_entries(n, nullptr, false);
    }
}

void verifier::check_listed()
{
    for (const auto &[name, listings] : listed_) {
        if (present(name) || is_key_segment(name))
            continue;
        const int64_t page = canonical_page(name);
        for (const listing &l : listings) {
            bill_state &b = bills_[l.bill];
            if (l.entry->absent) {
                if (page < 0 || page >= pages_)
                    b.matching++; /* counted while reading for pages inside */
                continue;
            }
            /* A missing page inside the image size is told once. */
            if (page >= 0 && missing_pages_.count(page))
                continue;
            problem(ZB_PROBLEM_LISTED_MISSING, name,
                    b.name + " lists " + name + ", which the image does not hold");
        }
    }
}

void verifier::check_image_size()
{
    if (!signed_)
        return;
    if (!present("imagesize")) {
        problem(ZB_PROBLEM_IMAGESIZE, "imagesize", "the image size (imagesize) is missing");
        return;
    }
    uint64_t stored = 0;
    if (zb_get_quad(zb_, "imagesize", &stored) != 0) {
        problem(ZB_PROBLEM_IMAGESIZE, "imagesize", "the image size (imagesize) cannot be read");
        return;
    }
    if (stored != size_)
        problem(ZB_PROBLEM_IMAGESIZE, "imagesize",
                "imagesize says " + std::to_string(stored) + " bytes, the image holds " +
                    std::to_string(size_));
}

void verifier::finish()
{
    if (signed_ && !any_valid_bill_)
        problem(ZB_PROBLEM_NO_BILL, "",
                bills_.empty() ? "the image is signed but holds no bill of materials"
                               : "no bill of materials of the image holds");
    for (const bill_state &b : bills_) {
        if (!o_.bill)
            continue;
        const zb_verify_bill info{b.name.c_str(), b.readable ? 1 : 0, b.valid ? 1 : 0,
                                  b.contents.entries.size(), b.matching};
        o_.bill(o_.context, &info);
    }
}

void verifier::run()
{
    sort_segments();
    load_keys();
    read_bills();
    if (!read_image()) {
        r_.verdict = ZB_VERIFY_INTERRUPTED;
        return;
    }
    check_stored_digests();
    check_segments();
    check_listed();
    check_image_size();
    finish();
    const bool digests_stored = r_.md5_state != ZB_DIGEST_NOT_STORED ||
                                r_.sha1_state != ZB_DIGEST_NOT_STORED ||
                                r_.sha256_state != ZB_DIGEST_NOT_STORED;
    if (r_.problems > 0)
        r_.verdict = ZB_VERIFY_FAILED;
    else if (signed_)
        r_.verdict = r_.signer_checked ? ZB_VERIFIED : ZB_VERIFIED_SIGNER_NOT_CHECKED;
    else if (digests_stored)
        r_.verdict = ZB_VERIFIED;
    else
        r_.verdict = ZB_NOTHING_TO_VERIFY;
}

/* The handle's reading settings, put back as they were. */
class reading_settings {
  public:
    explicit reading_settings(zb_handle *zb)
        : zb_(zb), strict_(zb_set_strict_pages(zb, 1)),
          slots_(static_cast<int>(zb->cache_slots.size()))
    {
        /* Read once, in order: a few cached pages are enough. */
        zb_set_cache_pages(zb, 4);
    }
    ~reading_settings()
    {
        zb_read_ahead(zb_, nullptr, 0);
        zb_set_strict_pages(zb_, strict_);
        if (slots_ > 0)
            zb_set_cache_pages(zb_, slots_);
    }
    reading_settings(const reading_settings &) = delete;
    reading_settings &operator=(const reading_settings &) = delete;

  private:
    zb_handle *zb_;
    int strict_;
    int slots_;
};

} // namespace

void zb_verify_options_init(zb_verify_options *options)
{
    zb_guard_void([&] {
        if (options)
            *options = zb_verify_options ZB_VERIFY_OPTIONS_INIT;
    });
}

int zb_verify_image(zb_handle *zb, const zb_verify_options *options, zb_verify_report *report)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (!zb || !report || report->size == 0 || report->size > sizeof(zb_verify_report) ||
            (options && (options->size == 0 || options->size > sizeof(zb_verify_options)))) {
            errno = EINVAL;
            return -1;
        }
        /* Records of older callers are shorter: their missing fields are the
         * defaults, and only the fields they know are written. */
        zb_verify_options o = ZB_VERIFY_OPTIONS_INIT;
        if (options)
            memcpy(&o, options, options->size);
        o.size = sizeof o;
        zb_verify_report r{};
        r.size = sizeof r;
        try {
            reading_settings settings(zb);
            verifier v(zb, o, r);
            v.run();
        } catch (const std::bad_alloc &) {
            errno = ENOMEM;
            return -1;
        } catch (...) {
            errno = EIO;
            return -1;
        }
        const size_t keep = report->size;
        memcpy(report, &r, keep);
        report->size = keep;
        return r.verdict;
    });
}

const char *zb_verify_problem_name(int kind)
{
    return zb_guard<const char *>(nullptr, [&]() -> const char * {
        switch (kind) {
        case ZB_PROBLEM_NOT_DECRYPTED: return "not-decrypted";
        case ZB_PROBLEM_TRUSTED_CERTIFICATE: return "trusted-certificate";
        case ZB_PROBLEM_IMAGE_CERTIFICATE: return "image-certificate";
        case ZB_PROBLEM_UNTRUSTED_SIGNER: return "untrusted-signer";
        case ZB_PROBLEM_NOT_SIGNED: return "not-signed";
        case ZB_PROBLEM_SIGNER_NOT_CHECKED: return "signer-not-checked";
        case ZB_PROBLEM_NO_BILL: return "no-bill";
        case ZB_PROBLEM_BAD_BILL: return "bad-bill";
        case ZB_PROBLEM_UNSIGNED: return "unsigned";
        case ZB_PROBLEM_BAD_SIGNATURE: return "bad-signature";
        case ZB_PROBLEM_STRAY_SIGNATURE: return "stray-signature";
        case ZB_PROBLEM_UNLISTED: return "unlisted";
        case ZB_PROBLEM_LISTED_MISSING: return "listed-missing";
        case ZB_PROBLEM_LISTED_ABSENT_PRESENT: return "listed-absent-present";
        case ZB_PROBLEM_DIGEST_MISMATCH: return "digest-mismatch";
        case ZB_PROBLEM_IMAGESIZE: return "imagesize";
        case ZB_PROBLEM_STORED_DIGEST: return "stored-digest";
        case ZB_PROBLEM_PAGE_MISSING: return "page-missing";
        case ZB_PROBLEM_PAGE_UNREADABLE: return "page-unreadable";
        case ZB_PROBLEM_READ_ERROR: return "read-error";
        case ZB_PROBLEM_SEGMENT_UNREADABLE: return "segment-unreadable";
        default: return "unknown";
        }
    });
}

const char *zb_verify_verdict_name(int verdict)
{
    return zb_guard<const char *>(nullptr, [&]() -> const char * {
        switch (verdict) {
        case ZB_VERIFIED: return "verified";
        case ZB_VERIFIED_SIGNER_NOT_CHECKED: return "verified, signer not checked";
        case ZB_NOTHING_TO_VERIFY: return "nothing to verify";
        case ZB_VERIFY_FAILED: return "failed";
        case ZB_VERIFY_INTERRUPTED: return "interrupted";
        default: return "unknown";
        }
    });
}
