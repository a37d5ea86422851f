/*
 * verify.cpp -- check_image: the whole image read once with strict pages
 * while digest workers make its MD5, SHA-1 and SHA-256; the stored digests
 * compared; every signature checked, and every segment of a signed image
 * required to have one; every bill of materials checked (its own signature
 * against the certificate it carries, each digest it lists against the
 * image); the signer named; missing pages, encrypted segments nothing
 * decrypts and members of a directory image without pages found.  Each
 * problem is a "failed: " line of the report, as `dedovu verify` prints it.
 */
#include "verify.h"

#include "digests.h"
#include "hex.h"

#include <zb_bill_of_materials.h>
#include <zb_segment_list.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

namespace zbpy {

namespace {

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
struct md_free {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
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

std::string fingerprint_of(X509 *x)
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

std::string subject_of(X509 *x)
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

std::string hex(const std::vector<unsigned char> &v) { return zbtool::hex(v.data(), v.size()); }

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
    checker(zb_handle *zb, const std::string &name, const std::string &trusted,
            const member_opener &open_member, const interrupt_check &interrupted)
        : zb_(zb), name_(name), trusted_(trusted), open_member_(open_member),
          interrupted_(interrupted)
    {
    }
    verify_report run();

  private:
    void line(const std::string &text) { r_.text += text + "\n"; }
    void failed(const std::string &what)
    {
        line("failed: " + what);
        r_.problems.push_back(what);
    }
    bool read_image();
    void check_pages();
    void check_digests();
    void check_signatures();
    void check_bills();
    void check_members();

    zb_handle *zb_;
    const std::string &name_;
    const std::string &trusted_;
    const member_opener &open_member_;
    const interrupt_check &interrupted_;
    verify_report r_;
    bool paged_ = false;
    zb_segment_list list_;
    dedovu::whole_digests computed_;
    std::set<int64_t> bad_pages_;
    x509_ptr image_cert_;
};

bool checker::read_image()
{
    zb_set_strict_pages(zb_, 1);
    const uint64_t size = r_.size;
    const uint32_t ps = zb_page_size(zb_);
    const size_t chunk = paged_ && ps > 0 ? ps : kUnpagedChunk;
    const uint32_t ss = std::max<uint32_t>(zb_sector_size(zb_), 1);
    std::array<std::vector<unsigned char>, 2> buffers;
    for (auto &b : buffers)
        b.resize(chunk);
    std::array<std::optional<uint64_t>, 2> tickets;
    const zb_range whole = {0, size};
    zb_read_ahead(zb_, &whole, 1);
    dedovu::digest_pipeline digests;
    uint64_t offset = 0;
    for (size_t i = 0; offset < size; i++) {
        if (interrupted_ && interrupted_()) {
            digests.finish();
            return false;
        }
        auto &buf = buffers[i % 2];
        if (tickets[i % 2])
            digests.wait(*tickets[i % 2]);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, size - offset));
        zb_seek(zb_, static_cast<int64_t>(offset), 0);
        const ptrdiff_t got = zb_read(zb_, buf.data(), n);
        if (got < 0 || static_cast<size_t>(got) != n) {
            /* What cannot be read counts as zeros, as the library reads an
             * undecodable page without strict pages. */
            const uint64_t good = got > 0 ? static_cast<uint64_t>(got) : 0;
            if (paged_) {
                std::fill(buf.begin() + static_cast<ptrdiff_t>(good),
                          buf.begin() + static_cast<ptrdiff_t>(n), 0);
                bad_pages_.insert(static_cast<int64_t>((offset + good) / chunk));
            } else {
                const int err = errno;
                failed(name_ + ": read error at byte " + std::to_string(offset + good) + ": " +
                       strerror(err));
                for (uint64_t s = (offset + good) / ss * ss; s < offset + n; s += ss) {
                    const size_t len = static_cast<size_t>(std::min<uint64_t>(ss, offset + n - s));
                    zb_seek(zb_, static_cast<int64_t>(s), 0);
                    const ptrdiff_t rr = zb_read(zb_, buf.data() + (s - offset), len);
                    if (rr < 0 || static_cast<size_t>(rr) != len)
                        memset(buf.data() + (s - offset), 0, len);
                }
            }
        }
        tickets[i % 2] = digests.submit(buf.data(), n);
        offset += n;
    }
    computed_ = digests.finish();
    zb_read_ahead(zb_, nullptr, 0);
    zb_set_strict_pages(zb_, 0);
    for (int64_t p : bad_pages_) {
        r_.undecodable_pages.push_back(p);
        failed("page " + std::to_string(p) + " cannot be decoded (it reads as zeros)");
    }
    return true;
}

void checker::check_pages()
{
    const uint32_t ps = zb_page_size(zb_);
    if (!paged_ || ps == 0)
        return;
    std::set<int64_t> present;
    for (const auto &e : list_) {
        int64_t p = zb_page_number_of(e.name.c_str());
        if (p >= 0)
            present.insert(p);
    }
    const auto pages = static_cast<int64_t>((r_.size + ps - 1) / ps);
    std::vector<int64_t> missing;
    for (int64_t p = 0; p < pages; p++)
        if (!present.count(p))
            missing.push_back(p);
    r_.missing_pages = missing;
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
        digest_check d;
        d.name = k.name;
        d.computed.assign(k.computed, k.computed + k.len);
        const auto stored = segment_value(zb_, k.name);
        const std::string mine = hex(d.computed);
        if (!stored) {
            d.verdict = "not stored";
        } else {
            d.stored_present = true;
            d.stored = *stored;
            d.verdict = stored->size() == k.len && hex(*stored) == mine ? "matches" : "DIFFERS";
        }
        char head[32];
        snprintf(head, sizeof head, "%-8s stored    ", k.name);
        line(head + (stored ? hex(*stored) : std::string("none")));
        snprintf(head, sizeof head, "%-8s computed  ", "");
        line(head + mine + "  " + d.verdict);
        r_.digests.push_back(d);
        if (d.verdict == "DIFFERS")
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
    r_.signatures = signatures.size();
    if (signatures.empty()) {
        line("signatures:   none");
        if (!trusted_.empty())
            failed("the image is not signed, so not by " + trusted_);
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
        if (r == ZB_OK)
            valid++;
        else if (r == ZB_ERR_NO_VERIFY_KEY)
            failed("signature of " + n + " cannot be checked: no readable certificate");
        else
            failed("signature of " + n + " is invalid");
    }
    r_.valid_signatures = valid;
    line("signatures:   " + std::to_string(valid) + " valid of " +
         std::to_string(signatures.size()));
    if (!image_cert_) {
        failed("the signer's certificate (cert-sha256) cannot be read");
        return;
    }
    r_.signer = subject_of(image_cert_.get());
    r_.fingerprint = fingerprint_of(image_cert_.get());
    line("signer:       " + r_.signer);
    line("fingerprint:  SHA-256 " + r_.fingerprint);
    if (!trusted_.empty()) {
        x509_ptr trusted = certificate_from_file(trusted_);
        if (!trusted)
            failed(trusted_ + ": no certificate in it");
        else if (X509_cmp(trusted.get(), image_cert_.get()) != 0)
            failed("the signer is not the certificate in " + trusted_);
    }
}

void checker::check_bills()
{
    for (const auto &e : list_) {
        const int number = zb_bom_number(e.name.c_str());
        if (number < 0)
            continue;
        bill_check b;
        b.name = e.name;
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
            std::unique_ptr<EVP_MD_CTX, md_free> md(EVP_MD_CTX_new());
            sig_ok = key && md && !sig.empty() &&
                     EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) ==
                         1 &&
                     EVP_DigestVerify(md.get(), sig.data(), sig.size(),
                                      reinterpret_cast<const unsigned char *>(doc.data()),
                                      signed_len) == 1;
        }
        if (!sig_ok)
            failed(label + ": its signature is invalid");
        if (cert && image_cert_ && X509_cmp(cert.get(), image_cert_.get()) != 0)
            failed(label + ": signed by another certificate than the image");
        if (cert && !trusted_.empty()) {
            x509_ptr trusted = certificate_from_file(trusted_);
            if (!trusted || X509_cmp(trusted.get(), cert.get()) != 0)
                failed(label + ": not signed by the certificate in " + trusted_);
        }
        /* <segmenthash segname='N' sigmode='M' alg='sha256'>\nBASE64</segmenthash> */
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
            b.listed++;
            const int r =
                zb_check_segment_hash(zb_, segname.c_str(), digest.data(), digest.size(), sigmode);
            if (r == ZB_OK)
                b.matching++;
            else if (r == ZB_ERR_SEGMENT_UNREADABLE || r == ZB_ERR_FAILED)
                failed(label + ": lists " + segname + ", which cannot be read");
            else
                failed(label + ": the digest of " + segname + " does not match");
        }
        b.signature_valid = sig_ok;
        line(label + ": signature " + (sig_ok ? "valid" : "INVALID") + ", " +
             std::to_string(b.matching) + " of " + std::to_string(b.listed) + " digests match");
        r_.bills.push_back(b);
    }
}

void checker::check_members()
{
    if (r_.container != "ZEB Directory")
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
        zb_handle *h = open_member_(std::string(dir) + "/" + m);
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

verify_report checker::run()
{
    const char *file = zb_get_filename(zb_);
    const char *d = file ? zb_probe_driver_name(file, 1) : nullptr;
    r_.container = d ? d : "";
    paged_ = zb_stores_pages(zb_) == 1;
    const int64_t size = zb_get_imagesize(zb_);
    r_.size = size > 0 ? static_cast<uint64_t>(size) : 0;
    list_.load(zb_);
    line("image:        " + name_ + " (" + r_.container + ")");
    line("bytes:        " + std::to_string(r_.size) + " (" + thousands(r_.size) + ")");
    if (zb_has_undecrypted_segments(zb_) == 1) {
        std::string names;
        for (const auto &e : list_)
            if (zb_has_suffix(e.name, "/aes256")) {
                r_.undecrypted.push_back(e.name.substr(0, e.name.size() - 7));
                names += (names.empty() ? "" : ", ") + r_.undecrypted.back();
            }
        failed(std::to_string(r_.undecrypted.size()) + " encrypted segment" +
               (r_.undecrypted.size() == 1 ? " is" : "s are") +
               " not decrypted (no key): " + names);
    }
    if (!read_image()) {
        r_.interrupted = true;
        return r_;
    }
    check_pages();
    check_digests();
    check_signatures();
    check_bills();
    check_members();
    r_.ok = r_.problems.empty();
    return r_;
}

} // namespace

verify_report check_image(zb_handle *zb, const std::string &shown,
                          const std::string &trusted_cert, const member_opener &open_member,
                          const interrupt_check &interrupted)
{
    checker c(zb, shown, trusted_cert, open_member, interrupted);
    return c.run();
}

} // namespace zbpy
