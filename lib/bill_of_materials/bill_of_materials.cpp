/*
 * bill_of_materials.cpp -- the signed bill of materials.  The document, in
 * the order written:
 *
 *     <zebbom version="1">
 *       <date type='ISO 8601'>YYYY-MM-DDTHH:MM:SS</date>      local time
 *       <program>dedovu</program>
 *       <notes>NOTES  </notes>                                when wanted
 *       <signingcertificate>
 *     CERTIFICATE IN PEM TEXT
 *       </signingcertificate>
 *       <zebsegments>
 *     <segmenthash segname='NAME' sigmode='0' alg='sha256'>
 *     DIGEST IN BASE64
 *     </segmenthash>                                          once per segment
 *     </zebsegments>
 *     </zebbom>
 *     SIGNATURE IN BASE64
 *
 * Notes and names are written with the XML special characters as entities
 * (the notes with backslashes doubled); base64 text comes in lines of at most
 * 64 characters, each ended by a line feed.  The signature is made with the
 * private key over the SHA-256 digest of every byte before it.
 */
#include <zb_bill_of_materials.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

namespace {

const char kDocumentElement[] = "zebbom";
const char kEntryElement[] = "segmenthash";
const char kProgram[] = "dedovu";

struct bio_closer {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct md_closer {
    void operator()(EVP_MD_CTX *m) const { EVP_MD_CTX_free(m); }
};
using bio_ptr = std::unique_ptr<BIO, bio_closer>;
using md_ptr = std::unique_ptr<EVP_MD_CTX, md_closer>;

bool put(BIO *out, std::string_view text)
{
    return text.empty() || BIO_write(out, text.data(), static_cast<int>(text.size())) ==
                               static_cast<int>(text.size());
}

/* Bytes as base64 lines, through OpenSSL's base64 filter pushed onto out. */
bool put_base64(BIO *out, const void *bytes, size_t len)
{
    if (len > INT_MAX)
        return false;
    BIO *b64 = BIO_new(BIO_f_base64());
    if (!b64)
        return false;
    BIO_push(b64, out);
    const bool ok =
        (len == 0 || BIO_write(b64, bytes, static_cast<int>(len)) == static_cast<int>(len)) &&
        BIO_flush(b64) == 1;
    BIO_pop(b64);
    BIO_free(b64);
    return ok;
}

} // namespace

int zb_xml_escape(bio_st *out, const char *text, bool keep_backslash)
{
    std::string s;
    for (const char *p = text; p && *p; p++) {
        switch (*p) {
        case '"': s += "&quot;"; break;
        case '&': s += "&amp;"; break;
        case '\'': s += "&apos;"; break;
        case '<': s += "&lt;"; break;
        case '>': s += "&gt;"; break;
        case '\\': s += keep_backslash ? "\\" : "\\\\"; break;
        default: s += *p;
        }
    }
    put(out, s);
    return 0;
}

int zb_bom_number(const char *name)
{
    const size_t prefix = sizeof kDocumentElement - 1;
    if (!name || strncmp(name, kDocumentElement, prefix) != 0)
        return -1;
    const char *digits = name + prefix;
    if (*digits == 0 || strspn(digits, "0123456789") != strlen(digits))
        return -1;
    errno = 0;
    const unsigned long n = strtoul(digits, nullptr, 10);
    if (errno != 0 || n > INT_MAX)
        return -1;
    return static_cast<int>(n);
}

zb_bill_of_materials::zb_bill_of_materials(bool notes_wanted) : notes_wanted_(notes_wanted) {}

zb_bill_of_materials::~zb_bill_of_materials() { release(); }

void zb_bill_of_materials::release()
{
    X509_free(certificate_);
    EVP_PKEY_free(private_key_);
    BIO_free(document_);
    certificate_ = nullptr;
    private_key_ = nullptr;
    document_ = nullptr;
    finished_ = false;
    broken_ = false;
}

void zb_bill_of_materials::set_notes(const std::string &notes) { notes_ = notes; }

const std::string &zb_bill_of_materials::read_notes(FILE *in, FILE *out)
{
    if (notes_)
        return *notes_;
    if (isatty(fileno(in)))
        fputs("Enter notes. Terminate input with a '.' on a line by itself:\n", out);
    std::string text;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, in)) > 0) {
        const std::string_view l(line, static_cast<size_t>(n));
        if (l == ".\n" || l == ".\r\n" || l == ".")
            break;
        text += l;
    }
    free(line);
    fputs("Thank you.\n", out);
    notes_ = std::move(text);
    return *notes_;
}

int zb_bill_of_materials::start(const char *certificate_file, const char *private_key_file)
{
    release();
    bio_ptr cert_in(certificate_file ? BIO_new_file(certificate_file, "r") : nullptr);
    certificate_ = cert_in ? PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!certificate_)
        return -1;
    /* A protected key file gets OpenSSL's own passphrase prompt. */
    bio_ptr key_in(private_key_file ? BIO_new_file(private_key_file, "r") : nullptr);
    private_key_ =
        key_in ? PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr) : nullptr;
    document_ = private_key_ ? BIO_new(BIO_s_mem()) : nullptr;
    if (!document_) {
        release();
        return -1;
    }

    char date[80];
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    const size_t dlen = strftime(date, sizeof date, "<date type='ISO 8601'>%FT%T</date>", &local);
    bool ok = BIO_printf(document_, "<%s version=\"1\">\n", kDocumentElement) > 0 &&
              put(document_, "  ") && put(document_, std::string_view(date, dlen)) &&
              put(document_, "\n") &&
              BIO_printf(document_, "  <program>%s</program>\n", kProgram) > 0;
    if (ok && notes_wanted_) {
        ok = put(document_, "  <notes>");
        zb_xml_escape(document_, read_notes().c_str(), false);
        ok = ok && put(document_, "  </notes>\n");
    }
    ok = ok && put(document_, "  <signingcertificate>\n") &&
         PEM_write_bio_X509(document_, certificate_) == 1 &&
         put(document_, "  </signingcertificate>\n") && put(document_, "  <zebsegments>\n");
    broken_ = !ok;
    return 0;
}

void zb_bill_of_materials::add_hash(const char *segment_name, uint32_t sigmode, const void *digest,
                                    size_t len)
{
    if (!document_ || finished_)
        return;
    /* A name with an apostrophe, '&' or '<' would end the attribute or make
     * the document malformed; backslashes stay as they are. */
    bool ok = BIO_printf(document_, "<%s segname='", kEntryElement) > 0;
    zb_xml_escape(document_, segment_name, true);
    ok = ok && BIO_printf(document_, "' sigmode='%u' alg='sha256'>\n", sigmode) > 0 &&
         BIO_flush(document_) == 1 && put_base64(document_, digest, len) &&
         BIO_printf(document_, "</%s>\n", kEntryElement) > 0;
    if (!ok)
        broken_ = true;
}

int zb_bill_of_materials::add_segment(zb_handle *zb, const char *segment_name)
{
    if (!document_ || finished_)
        return -1;
    size_t len = 0;
    if (zb_get_seg(zb, segment_name, nullptr, nullptr, &len) != 0)
        return -1;
    std::vector<unsigned char> value;
    try {
        value.assign(std::max<size_t>(len, 1), 0);
    } catch (...) {
        return -1;
    }
    uint32_t arg = 0;
    size_t got = len;
    if (zb_get_seg(zb, segment_name, &arg, value.data(), &got) != 0 || got > len)
        return -1;
    unsigned char digest[32];
    if (zb_segment_digest(digest, arg, segment_name, value.data(), got) != 1)
        return -1;
    add_hash(segment_name, ZB_SIGMODE_SEGMENT, digest, sizeof digest);
    return 0;
}

bio_st *zb_bill_of_materials::finish()
{
    if (!document_)
        return nullptr;
    if (finished_)
        return document_;
    bool ok = !broken_ && put(document_, "</zebsegments>\n") &&
              BIO_printf(document_, "</%s>\n", kDocumentElement) > 0;
    char *text = nullptr;
    const long n = ok ? BIO_get_mem_data(document_, &text) : 0;
    md_ptr md(EVP_MD_CTX_new());
    size_t siglen = 0;
    std::vector<unsigned char> sig;
    ok = ok && n > 0 && md &&
         EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, private_key_) == 1 &&
         EVP_DigestSign(md.get(), nullptr, &siglen, reinterpret_cast<unsigned char *>(text),
                        static_cast<size_t>(n)) == 1;
    if (ok) {
        sig.assign(siglen, 0);
        ok = EVP_DigestSign(md.get(), sig.data(), &siglen, reinterpret_cast<unsigned char *>(text),
                            static_cast<size_t>(n)) == 1 &&
             put_base64(document_, sig.data(), siglen);
    }
    if (!ok) {
        broken_ = true;
        return nullptr;
    }
    finished_ = true;
    return document_;
}

int zb_bill_of_materials::write(zb_handle *zb, const zb_segment_list &segments)
{
    if (!finished_ || !document_)
        return -1;
    int highest = -1;
    for (const zb_segment_entry &e : segments)
        highest = std::max(highest, zb_bom_number(e.name.c_str()));
    if (highest == INT_MAX) {
        errno = EINVAL;
        return -1;
    }
    char name[64];
    snprintf(name, sizeof name, "%s%d", kDocumentElement, highest + 1);
    return zb_update_seg_from_bio(zb, name, 0, document_);
}
