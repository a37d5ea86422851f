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
 *     <absentsegment segname='NAME'/>                         once per absent one
 *     </zebsegments>
 *     </zebbom>
 *     SIGNATURE IN BASE64
 *
 * Notes and names are written with the XML special characters as entities
 * (the notes with backslashes doubled); base64 text comes in lines of at most
 * 64 characters, each ended by a line feed.  The signature is made with the
 * private key over the SHA-256 digest of every byte before it.
 *
 * Also the reader of such a document (zb_read_bill_of_materials), which
 * takes exactly this layout and undoes the escaping.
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

// The same word is the root element, the stem of the segment names that write() builds (zebbom0,
// zebbom1 and so on) and the prefix zb_bom_number skips. read_document spells the root tags as
// literals, so a change here must be made there too.
const char kDocumentElement[] = "zebbom";
const char kEntryElement[] = "segmenthash";
const char kAbsentElement[] = "absentsegment";
const char kProgram[] = "dedovu";

// Deleter behind bio_ptr, which holds the input files in start(), so an early return still closes
// them. The class members are plain pointers instead and are freed by release().
struct bio_closer {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct md_closer {
    void operator()(EVP_MD_CTX *m) const { EVP_MD_CTX_free(m); }
};
using bio_ptr = std::unique_ptr<BIO, bio_closer>;
using md_ptr = std::unique_ptr<EVP_MD_CTX, md_closer>;

// Succeeds when the whole text went out; a short write counts as failure. Empty text succeeds
// without calling BIO_write, whose result for zero bytes is no sign of success.
bool put(BIO *out, std::string_view text)
{
    return text.empty() || BIO_write(out, text.data(), static_cast<int>(text.size())) ==
                               static_cast<int>(text.size());
}

/* Bytes as base64 lines, through OpenSSL's base64 filter pushed onto out. */
bool put_base64(BIO *out, const void *bytes, size_t len)
{
    // BIO_write takes an int length, so a larger buffer is refused before the casts below.
    if (len > INT_MAX)
        return false;
    BIO *b64 = BIO_new(BIO_f_base64());
    if (!b64)
        return false;
    BIO_push(b64, out);
    // The flush pushes out the last incomplete group with its padding and closing line feed. A
    // 32-byte digest becomes one line of 44 characters, a 256-byte signature 344 characters on six
    // lines.
    const bool ok =
        (len == 0 || BIO_write(b64, bytes, static_cast<int>(len)) == static_cast<int>(len)) &&
        BIO_flush(b64) == 1;
    // Detaches the filter before it is freed, so out keeps no link to it. out still belongs to the
    // caller, who goes on writing to it.
    BIO_pop(b64);
    BIO_free(b64);
    return ok;
}

} // namespace

// Builds the escaped text in memory and writes it in one go; null text counts as empty. With
// keep_backslash false, a<b\c is written as a&lt;b\\c; with it true the backslash stays single.
// xml_unescape is the inverse and must be given the same flag.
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

// Gives the number at the end of a bill's segment name, 12 for zebbom12, or -1 when the name is
// not a bill's or the number does not fit an int. write() relies on -1 being lower than any real
// number.
int zb_bom_number(const char *name)
{
    if (!zb_is_bill_of_materials_name(name))
        return -1;
    const char *digits = name + sizeof kDocumentElement - 1;
    // strtoul reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    const unsigned long n = strtoul(digits, nullptr, 10);
    if (errno != 0 || n > INT_MAX)
        return -1;
    return static_cast<int>(n);
}

zb_bill_of_materials::zb_bill_of_materials(bool notes_wanted) : notes_wanted_(notes_wanted) {}

zb_bill_of_materials::~zb_bill_of_materials() { release(); }

// Returns the object to its state before start(). The pointers are cleared because this runs again
// from the next start() or the destructor. notes_ is left alone, so notes already given or read
// serve a later document too.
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
    // Notes from set_notes or from an earlier call are returned without touching the input, so the
    // user is asked at most once.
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
        // A lone dot ends the notes, also with a carriage return or as a last line without a line
        // feed. Input of "a", "." and "b" on three lines gives the notes "a\n"; end of input ends
        // them as well.
        if (l == ".\n" || l == ".\r\n" || l == ".")
            break;
        text += l;
    }
    // getline allocates and grows this one buffer across the calls, so it is freed once, after the
    // loop.
    free(line);
    fputs("Thank you.\n", out);
    notes_ = std::move(text);
    return *notes_;
}

int zb_bill_of_materials::start(const char *certificate_file, const char *private_key_file)
{
    // Drops any earlier document, key and certificate first, so one object can make several bills
    // in turn.
    release();
    bio_ptr cert_in(certificate_file ? BIO_new_file(certificate_file, "r") : nullptr);
    certificate_ = cert_in ? PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!certificate_)
        return -1;
    /* A protected key file gets OpenSSL's own passphrase prompt. */
    bio_ptr key_in(private_key_file ? BIO_new_file(private_key_file, "r") : nullptr);
    // Each step depends on the one before: no key file leaves the key null, and no key leaves the
    // document null. The single test of document_ below therefore covers all these failures.
    private_key_ =
        key_in ? PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr) : nullptr;
    document_ = private_key_ ? BIO_new(BIO_s_mem()) : nullptr;
    if (!document_) {
        release();
        return -1;
    }

    // The finished element takes 48 characters for a four-digit year: 22 for the opening tag, 19
    // for the time and 7 for the closing tag.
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
        // The two blanks before the closing tag are part of the layout; read_document insists on
        // them and strips exactly two, so blanks ending the notes themselves survive.
        ok = put(document_, "  <notes>");
        zb_xml_escape(document_, read_notes().c_str(), false);
        ok = ok && put(document_, "  </notes>\n");
    }
    ok = ok && put(document_, "  <signingcertificate>\n") &&
         PEM_write_bio_X509(document_, certificate_) == 1 &&
         put(document_, "  </signingcertificate>\n") && put(document_, "  <zebsegments>\n");
    // A failed write does not change the return value. It is remembered here, and finish() then
    // returns null instead of signing an incomplete document.
    broken_ = !ok;
    return 0;
}

void zb_bill_of_materials::add_hash(const char *segment_name, uint32_t sigmode, const void *digest,
                                    size_t len)
{
    // Once the signature is appended, further text would lie outside the signed bytes and break
    // the layout, so late calls change nothing. The same test guards add_absent and add_segment.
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

void zb_bill_of_materials::add_absent(const char *segment_name)
{
    if (!document_ || finished_)
        return;
    bool ok = BIO_printf(document_, "<%s segname='", kAbsentElement) > 0;
    zb_xml_escape(document_, segment_name, true);
    ok = ok && put(document_, "'/>\n");
    if (!ok)
        broken_ = true;
}

// Hashes a segment as it stands in the file and adds its entry. Every -1 is returned before
// add_hash is called, so a failure here leaves the document as it was and other segments can still
// be added.
int zb_bill_of_materials::add_segment(zb_handle *zb, const char *segment_name)
{
    if (!document_ || finished_)
        return -1;
    size_t len = 0;
    // With no buffer given, this first call only asks for the size that the second call needs.
    if (zb_get_seg(zb, segment_name, nullptr, nullptr, &len) != 0)
        return -1;
    std::vector<unsigned char> value;
    try {
        // At least one byte is allocated so that data() is a real pointer even for an empty
        // segment; got still carries the true length into the digest.
        value.assign(std::max<size_t>(len, 1), 0);
    } catch (...) {
        return -1;
    }
    uint32_t arg = 0;
    size_t got = len;
    // A value longer than first reported would not fit the buffer, so it is refused.
    if (zb_get_seg(zb, segment_name, &arg, value.data(), &got) != 0 || got > len)
        return -1;
    unsigned char digest[32];
    if (zb_segment_digest(digest, arg, segment_name, value.data(), got) != 1)
        return -1;
    add_hash(segment_name, ZB_SIGMODE_SEGMENT, digest, sizeof digest);
    return 0;
}

// Closes the document, signs it and appends the signature. A repeated call returns the same
// document without signing twice. The object keeps ownership: the pointer is good until the next
// start() or the destructor.
bio_st *zb_bill_of_materials::finish()
{
    if (!document_)
        return nullptr;
    if (finished_)
        return document_;
    bool ok = !broken_ && put(document_, "</zebsegments>\n") &&
              BIO_printf(document_, "</%s>\n", kDocumentElement) > 0;
    char *text = nullptr;
    // text points into the document's own buffer, not at a copy. Both signing calls must come
    // before put_base64, which makes that buffer grow and may move it. n is fixed here too, so the
    // signature does not cover itself.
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
        // The second call sets siglen to the real length, which for some key types is below the
        // maximum. That is why siglen, not sig.size(), is written out.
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

// Stores the finished document under the number after the highest in the list: zebbom0 and zebbom3
// give zebbom4, and a list without bills gives zebbom0. Gaps are not filled. finish() must have
// succeeded first.
int zb_bill_of_materials::write(zb_handle *zb, const zb_segment_list &segments)
{
    if (!finished_ || !document_)
        return -1;
    int highest = -1;
    for (const zb_segment_entry &e : segments)
        highest = std::max(highest, zb_bom_number(e.name.c_str()));
    // highest + 1 would overflow an int here.
    if (highest == INT_MAX) {
        errno = EINVAL;
        return -1;
    }
    char name[64];
    snprintf(name, sizeof name, "%s%d", kDocumentElement, highest + 1);
    return zb_update_seg_from_bio(zb, name, 0, document_);
}

/* ---- reading a document back ---- */

namespace {

/* A cursor over the document that takes its pieces in the order written. */
class bill_cursor {
  public:
    // Holds a view, not a copy, so the document must outlive the cursor and the pieces taken from
    // it. at_ moves only past text that was found and so stays within the document, which keeps
    // substr from throwing.
    explicit bill_cursor(std::string_view doc) : doc_(doc) {}

    size_t at() const { return at_; }
    bool at_end() const { return at_ == doc_.size(); }
    bool looking_at(std::string_view text) const { return doc_.substr(at_).starts_with(text); }
    /* Takes text when it comes next. */
    bool take(std::string_view text)
    {
        // A mismatch leaves the position unchanged, so a caller can try one element and then
        // another, as the entry loop in read_document does.
        if (!looking_at(text))
            return false;
        at_ += text.size();
        return true;
    }
    /* The bytes up to the next `end`, which is taken too. */
    bool take_until(std::string_view end, std::string_view &before)
    {
        const size_t found = doc_.find(end, at_);
        if (found == std::string_view::npos)
            return false;
        before = doc_.substr(at_, found - at_);
        at_ = found + end.size();
        return true;
    }
    std::string_view rest() const { return doc_.substr(at_); }

  private:
    std::string_view doc_;
    size_t at_ = 0;
};

/* Undoes zb_xml_escape: the five entities it writes and, unless
 * keep_backslash, its doubled backslashes.  False for anything the writer
 * does not write: another entity, a bare '&', '<', '>', a quote, or a
 * single backslash. */
bool xml_unescape(std::string_view text, bool keep_backslash, std::string &out)
{
    // No entity is the start of another, so the order of the table does not matter.
    static const struct {
        std::string_view entity;
        char c;
    } entities[] = {{"&quot;", '"'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
    out.clear();
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '&') {
            bool known = false;
            for (const auto &e : entities) {
                if (text.substr(i).starts_with(e.entity)) {
                    out += e.c;
                    // Jumps past the whole entity, so its result is not read again: &amp;lt;
                    // becomes the text &lt; and not a single '<'.
                    i += e.entity.size();
                    known = true;
                    break;
                }
            }
            if (!known)
                return false;
            continue;
        }
        if (c == '<' || c == '>' || c == '"' || c == '\'')
            return false;
        if (c == '\\' && !keep_backslash) {
            if (i + 1 >= text.size() || text[i + 1] != '\\')
                return false;
            out += '\\';
            i += 2;
            continue;
        }
        out += c;
        i++;
    }
    return true;
}

/* Base64 as the writer lays it out: lines of 1 to 64 characters, each
 * ended by a line feed, padding only at the end, and the encoder's own
 * form (the bytes encode back to the same text: no stray bits).  False
 * otherwise. */
bool base64_lines_decode(std::string_view text, std::vector<unsigned char> &out)
{
    out.clear();
    std::string flat;
    size_t line = 0;
    for (char c : text) {
        if (c == '\n') {
            // No characters since the last line feed means a blank line, which the writer does not
            // produce.
            if (line == 0)
                return false;
            line = 0;
            continue;
        }
        if (++line > 64)
            return false;
        flat += c;
    }
    // A count left in line means the last line had no line feed. The size limit keeps the int
    // casts below in range.
    if (line != 0 || flat.empty() || flat.size() % 4 != 0 || flat.size() > INT_MAX / 2)
        return false;
    const auto *in = reinterpret_cast<const unsigned char *>(flat.data());
    const int len = static_cast<int>(flat.size());
    out.resize(flat.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), in, len);
    if (n < 0)
        return false;
    /* EVP_DecodeBlock counts the padding as bytes of zeros. */
    const size_t pad = flat.ends_with("==") ? 2 : flat.ends_with("=") ? 1 : 0;
    // For a 32-byte digest the 44 characters decode to 33 bytes, and the one '=' takes that back
    // to 32.
    out.resize(static_cast<size_t>(n) - pad);
    // One byte more than the text, for the terminating zero that EVP_EncodeBlock adds.
    std::vector<unsigned char> again(flat.size() + 1);
    const int m = EVP_EncodeBlock(again.data(), out.data(), static_cast<int>(out.size()));
    // Catches text that decodes but is not the encoder's own: QQ== and QR== both give the byte
    // 'A', yet only QQ== is what 'A' encodes to.
    return m == len && memcmp(again.data(), in, flat.size()) == 0;
}

// Walks the layout from front to back and stops at the first mismatch, with c perhaps partly
// filled. Searching for closing tags works because escaped text holds no bare '<' or apostrophe,
// so a name or note cannot contain its own terminator.
bool read_document(std::string_view doc, zb_bill_contents &c)
{
    bill_cursor in(doc);
    std::string_view piece;
    if (!in.take("<zebbom version=\"1\">\n") || !in.take("  <date type='ISO 8601'>") ||
        !in.take_until("</date>\n", piece) || !xml_unescape(piece, true, c.date) ||
        !in.take("  <program>") || !in.take_until("</program>\n", piece) ||
        !xml_unescape(piece, true, c.program))
        return false;
    if (in.take("  <notes>")) {
        /* The notes end with two blanks before the closing tag. */
        if (!in.take_until("</notes>\n", piece) || !piece.ends_with("  ") ||
            !xml_unescape(piece.substr(0, piece.size() - 2), false, c.notes))
            return false;
        c.has_notes = true;
    }
    if (!in.take("  <signingcertificate>\n") || !in.take_until("  </signingcertificate>\n", piece))
        return false;
    // The PEM text is kept as it stands and is not parsed here.
    c.certificate.assign(piece);
    if (!in.take("  <zebsegments>\n"))
        return false;
    const std::string entry_head = std::string("<") + kEntryElement + " segname='";
    const std::string absent_head = std::string("<") + kAbsentElement + " segname='";
    const std::string entry_tail = std::string("</") + kEntryElement + ">\n";
    for (;;) {
        zb_bill_entry e;
        if (in.take(entry_head)) {
            // Ten digits are enough for the largest 32-bit value, 4294967295, and cannot overflow
            // strtoull. The digits-only test comes first because strtoull would also accept blanks
            // and a sign.
            if (!in.take_until("' sigmode='", piece) || !xml_unescape(piece, true, e.name) ||
                !in.take_until("' alg='sha256'>\n", piece) || piece.empty() || piece.size() > 10 ||
                piece.find_first_not_of("0123456789") != std::string_view::npos)
                return false;
            const unsigned long long mode = strtoull(std::string(piece).c_str(), nullptr, 10);
            if (mode > UINT32_MAX)
                return false;
            e.sigmode = static_cast<uint32_t>(mode);
            if (!in.take_until(entry_tail, piece) || !base64_lines_decode(piece, e.digest))
                return false;
        } else if (in.take(absent_head)) {
            if (!in.take_until("'/>\n", piece) || !xml_unescape(piece, true, e.name))
                return false;
            // An absent segment has a name but no digest; this flag tells the two kinds of entry
            // apart.
            e.absent = true;
        } else {
            break;
        }
        if (e.name.empty())
            return false;
        c.entries.push_back(std::move(e));
    }
    if (!in.take("</zebsegments>\n") || !in.take("</zebbom>\n"))
        return false;
    // Taken right after the root's closing tag, this is the same byte count that finish() signed.
    // The signature is only decoded here, not verified; a caller needs this length to check it.
    c.signed_length = in.at();
    return base64_lines_decode(in.rest(), c.signature);
}

} // namespace

int zb_read_bill_of_materials(const void *document, size_t len, zb_bill_contents *out)
{
    if (!out || (!document && len > 0)) {
        errno = EINVAL;
        return -1;
    }
    try {
        // Parsing fills a local object that is moved out only on success, so a failed read leaves
        // *out untouched.
        zb_bill_contents c;
        if (!read_document(std::string_view(static_cast<const char *>(document), len), c)) {
            errno = EINVAL;
            return -1;
        }
        *out = std::move(c);
        return 0;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}
