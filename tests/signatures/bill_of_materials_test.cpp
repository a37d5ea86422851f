/*
 * bill_of_materials_test.cpp -- the bill of materials: the document laid
 * out byte for byte, its signature checked by OpenSSL over every byte
 * before it, the notes, the escaping of notes and segment names (checked by
 * an XML parser), the digests against zb_check_segment_hash and the
 * numbering of the stored documents.
 */
#include "support/signing_keys.h"
#include "support/support.h"

#include <expat.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <zb_bill_of_materials.h>
#include <zb_segment_list.h>
#include <zeblib.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

namespace {

using zt::bytes;

// Tests the writer of bills of materials and its reader separately and against each other. The
// writer's output is compared with text put together here and its signature is verified with the
// signer's certificate; the reader is given both the writer's documents and documents typed out by
// hand, so a mistake shared by the two would still show. Writing follows one order of calls: start
// with a certificate and a key, add digests, segments or absent names, finish to get the document
// in memory, then optionally write it into an image. The base64 helpers are written out here so
// that the expected text does not come from the code under test. Tests that need an identity get a
// new directory and key pair from the fixture.
const unsigned char kImageKey[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1};

std::string contents(BIO *b)
{
    // Points into the BIO's own buffer and consumes nothing, so the same document can be read
    // again later; the returned string is a copy that outlives the BIO.
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // An empty BIO may leave p null, and a string must not be built from that.
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

/* Base64 in lines of at most 64 characters, each ended by a line feed. */
std::string base64_lines(const bytes &b)
{
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string flat;
    for (size_t i = 0; i < b.size(); i += 3) {
        // Three bytes are packed into 24 bits, missing ones counting as zero. The single byte 0xff
        // gives v = 0xff0000, whose four groups of six bits start 63, 48: the text is "/w==", the
        // last two groups having no input byte and becoming padding.
        uint32_t v = uint32_t{b[i]} << 16;
        if (i + 1 < b.size())
            v |= uint32_t{b[i + 1]} << 8;
        if (i + 2 < b.size())
            v |= b[i + 2];
        flat += abc[v >> 18];
        flat += abc[(v >> 12) & 63];
        flat += i + 1 < b.size() ? abc[(v >> 6) & 63] : '=';
        flat += i + 2 < b.size() ? abc[v & 63] : '=';
    }
    std::string out;
    // Breaks the text only after it is complete, so padding counts toward the 64. A 32-byte digest
    // gives 44 characters on one line, a 256-byte signature gives 344 on six lines, and empty
    // input gives no line at all.
    for (size_t i = 0; i < flat.size(); i += 64)
        out += flat.substr(i, 64) + "\n";
    return out;
}

bytes from_base64_lines(const std::string &text)
{
    // The decoder is lenient: it skips line feeds and padding wherever they stand and does not
    // check line lengths. A caller that cares about the layout has to encode the result again and
    // compare.
    static const std::string abc =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '\n' || c == '=')
            continue;
        size_t v = abc.find(c);
        if (v == std::string::npos) {
            ADD_FAILURE() << "not base64: " << text;
            return {};
        }
        // acc is never masked: bits already given out move up and are cut off by the cast to
        // unsigned char below. For "/w" the values 63 and 48 make 12 bits; the upper eight are
        // pushed as 0xff and the four left over are dropped at the end.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>(acc >> bits));
        }
    }
    return out;
}

std::string escaped(const char *text, bool keep_backslash)
{
    // The caller chooses how backslashes are treated: notes have them doubled, segment names keep
    // them as they are.
    BIO *b = BIO_new(BIO_s_mem());
    EXPECT_EQ(zb_xml_escape(b, text, keep_backslash), 0);
    std::string s = contents(b);
    BIO_free(b);
    return s;
}

// An array and not a pointer, because split takes its length with sizeof, which also counts the
// terminating NUL.
const char kClosingTag[] = "</zebbom>\n";

// Gives each test its own directory and signing identity. The order of the members matters: signer
// is created inside dir, so dir has to be declared first.
class BillOfMaterials : public ::testing::Test {
  protected:
    zt::TempDir dir;
    zt::pem_identity signer = zt::make_identity(dir.path(), "signer");

    std::string certificate_text() const
    {
        // The document carries the PEM file's text unchanged, so the raw bytes of the file are
        // what the tests compare with.
        bytes b = zt::read_file(signer.cert_file);
        return std::string(b.begin(), b.end());
    }
    /* The document split at its closing tag: body and signature text. */
    static void split(const std::string &doc, std::string &body, std::string &sig)
    {
        // An ASSERT can only return from a void function, which is why the results are out
        // parameters. When the tag is not found both strings stay as they were and the caller goes
        // on with its next statement.
        size_t end = doc.find(kClosingTag);
        ASSERT_NE(end, std::string::npos);
        // The line feed after the closing tag belongs to the body, since the signature covers it
        // as well. sizeof is 11 for the 10 characters of the tag line, hence the minus one.
        body = doc.substr(0, end + sizeof kClosingTag - 1);
        sig = doc.substr(body.size());
    }
};

TEST_F(BillOfMaterials, DocumentLayoutAndItsSignature)
{
    // The 50 bytes are longer than a real SHA-256 digest on purpose: they encode to 68 characters
    // and so force a second base64 line of 4.
    const bytes d1 = zt::sha256(zt::text("one")), d2 = zt::pattern(50, 2);
    // notes_element is the exact text expected between the program and the certificate. Notes that
    // are set but not wanted must leave no trace, and wanted notes have their backslash doubled
    // besides the usual markup escapes.
    struct {
        const char *label;
        bool notes_wanted;
        std::string notes;
        std::string notes_element;
    } cases[] = {
        {"without notes", false, "ignored\n", ""},
        {"with notes", true, "line one\nA<B & C\\D\n",
         "  <notes>line one\nA&lt;B &amp; C\\\\D\n  </notes>\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        zb_bill_of_materials bom(c.notes_wanted);
        bom.set_notes(c.notes);
        // Taken before start so that, together with a second reading after finish, it brackets the
        // moment the date was stamped.
        const time_t before = time(nullptr);
        ASSERT_EQ(bom.start(signer.cert_file.c_str(), signer.key_file.c_str()), 0);
        bom.add_hash("case_num", ZB_SIGMODE_SEGMENT, d1.data(), d1.size());
        bom.add_hash("page3", ZB_SIGMODE_PAGE, d2.data(), d2.size());
        BIO *doc_bio = bom.finish();
        ASSERT_NE(doc_bio, nullptr);
        const std::string doc = contents(doc_bio);

        /* The date, local time to the second. */
        std::smatch m;
        // Group 1 is the whole date element and goes into the expected body as it was found, since
        // its value cannot be known beforehand. Groups 2 to 7 are the numbers used to check that
        // the date is the current one.
        const std::regex date_line(
            "^<zebbom version=\"1\">\n  (<date type='ISO 8601'>"
            "(\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)</date>)\n");
        ASSERT_TRUE(std::regex_search(doc, m, date_line)) << doc.substr(0, 80);
        struct tm t {};
        // struct tm counts years from 1900 and months from 0.
        t.tm_year = std::stoi(m[2]) - 1900;
        t.tm_mon = std::stoi(m[3]) - 1;
        t.tm_mday = std::stoi(m[4]);
        t.tm_hour = std::stoi(m[5]);
        t.tm_min = std::stoi(m[6]);
        t.tm_sec = std::stoi(m[7]);
        // Lets mktime work out whether daylight saving applies. With 0 a stamp made in summer time
        // would come out an hour off and miss the bounds below.
        t.tm_isdst = -1;
        const time_t stamped = mktime(&t);
        EXPECT_GE(stamped, before - 1);
        EXPECT_LE(stamped, time(nullptr) + 1);

        // Compared as one string, so indentation counts: the elements directly inside the document
        // start with two blanks, while the hash entries and the end of their list start at the
        // margin.
        const std::string body_expected =
            "<zebbom version=\"1\">\n  " + m[1].str() + "\n  <program>dedovu</program>\n" +
            c.notes_element + "  <signingcertificate>\n" + certificate_text() +
            "  </signingcertificate>\n  <zebsegments>\n"
            "<segmenthash segname='case_num' sigmode='0' alg='sha256'>\n" +
            base64_lines(d1) +
            "</segmenthash>\n"
            "<segmenthash segname='page3' sigmode='1' alg='sha256'>\n" +
            base64_lines(d2) + "</segmenthash>\n</zebsegments>\n</zebbom>\n";
        std::string body, sig_text;
        split(doc, body, sig_text);
        EXPECT_EQ(body, body_expected);

        const bytes sig = from_base64_lines(sig_text);
        // Decoding ignored the line breaks, so only encoding the bytes again shows that the writer
        // broke its lines at 64 characters and ended the last one.
        EXPECT_EQ(sig_text, base64_lines(sig)) << "lines of 64 characters";
        EXPECT_EQ(sig.size(), 256u);
        EXPECT_TRUE(zt::verify_by_hand(signer.cert_file, zt::text(body), sig));
        // The counter-check: one added blank has to make the verification fail, otherwise the
        // success above would prove little.
        EXPECT_FALSE(zt::verify_by_hand(signer.cert_file, zt::text(body + " "), sig));
    }
}

TEST_F(BillOfMaterials, SegmentNamesAreEscapedInTheirAttribute)
{
    // The second name holds all five characters that XML escapes, and a backslash, which must come
    // through single because names are not treated like notes.
    const std::vector<std::string> names = {"case_num", "it's <b> & \"q\" \\x", "a>b"};
    zb_bill_of_materials bom;
    ASSERT_EQ(bom.start(signer.cert_file.c_str(), signer.key_file.c_str()), 0);
    const bytes digest(32, 0xab);
    for (const std::string &n : names)
        bom.add_hash(n.c_str(), 0, digest.data(), digest.size());
    BIO *doc_bio = bom.finish();
    ASSERT_NE(doc_bio, nullptr);
    std::string body, sig;
    split(contents(doc_bio), body, sig);
    EXPECT_NE(body.find("segname='it&apos;s &lt;b&gt; &amp; &quot;q&quot; \\x'"), std::string::npos)
        << "backslashes are kept as they are";
    EXPECT_NE(body.find("segname='case_num'"), std::string::npos);

    /* An XML parser reads the names back. */
    std::vector<std::string> read_back;
    // Only the body is parsed. The base64 signature comes after the root element has ended, and
    // text there is not well-formed XML.
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &read_back);
    // expat takes a plain function pointer, so the lambda captures nothing and reaches the vector
    // through the user data set above.
    XML_SetStartElementHandler(p, [](void *user, const XML_Char *el, const XML_Char **attrs) {
        if (std::string(el) != "segmenthash")
            return;
        // attrs is a flat list of name, value, name, value, ended by a null pointer; hence the
        // step of two and the value at i + 1.
        for (int i = 0; attrs[i]; i += 2)
            if (std::string(attrs[i]) == "segname")
                static_cast<std::vector<std::string> *>(user)->push_back(attrs[i + 1]);
    });
    // The final 1 tells expat that this is the last piece, so an element left open is reported as
    // an error and does not wait for more input.
    EXPECT_EQ(XML_Parse(p, body.data(), static_cast<int>(body.size()), 1), XML_STATUS_OK)
        << XML_ErrorString(XML_GetErrorCode(p));
    XML_ParserFree(p);
    EXPECT_EQ(read_back, names);
    EXPECT_TRUE(zt::verify_by_hand(signer.cert_file, zt::text(body), from_base64_lines(sig)))
        << "the signature covers the escaped bytes";
}

TEST_F(BillOfMaterials, ListedDigestIsTheOneCheckSegmentHashCompares)
{
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        const std::string image = dir.file(encrypted ? "e.zeb" : "p.zeb");
        zt::handle_ptr zb = zt::open_image(image, O_RDWR | O_CREAT);
        ASSERT_NE(zb, nullptr);
        if (encrypted) {
            // The key length is given in bits: 256 for the 32 bytes of kImageKey. The key goes in
            // before the segment is written, so that the value is stored encrypted.
            ASSERT_EQ(zb_install_key(zb.get(), kImageKey, 256), 0);
        }
        const bytes value = zt::text("CASE-7");
        ASSERT_EQ(zb_update_seg(zb.get(), "case_num", 4, value.data(), value.size()), 0);

        zb_bill_of_materials bom;
        ASSERT_EQ(bom.start(signer.cert_file.c_str(), signer.key_file.c_str()), 0);
        EXPECT_EQ(bom.add_segment(zb.get(), "case_num"), 0);
        // A segment that cannot be read makes this call fail but does not spoil the document:
        // finish still succeeds below with the one good entry.
        EXPECT_EQ(bom.add_segment(zb.get(), "absent"), -1);
        BIO *doc_bio = bom.finish();
        ASSERT_NE(doc_bio, nullptr);
        const std::string doc = contents(doc_bio);

        const std::string open = "<segmenthash segname='case_num' sigmode='0' alg='sha256'>\n";
        size_t at = doc.find(open);
        ASSERT_NE(at, std::string::npos);
        size_t end = doc.find("</segmenthash>", at);
        // Searching from one character past the first entry finds any second one, which could only
        // come from the failed call.
        EXPECT_EQ(doc.find("<segmenthash", at + 1), std::string::npos)
            << "a segment that cannot be read gets no entry";
        const bytes listed =
            from_base64_lines(doc.substr(at + open.size(), end - at - open.size()));
        // The digest covers the name, the arg 4 and the value, and is the same in both rounds:
        // encryption changes what is stored, not what is listed.
        EXPECT_EQ(listed, zt::sha256(zt::digest_input("case_num", 4, value)))
            << "over the plain value";
        EXPECT_EQ(zb_check_segment_hash(zb.get(), "case_num", listed.data(), listed.size(),
                                        ZB_SIGMODE_SEGMENT),
                  0);
    }
}

TEST_F(BillOfMaterials, StoredAsTheNextNumber)
{
    // The new number is one above the highest found, not the first gap: 0 and 3 lead to 4. Names
    // that are not the prefix followed by digits alone do not count, so the last case starts at 0
    // although a 3 appears in two of its names.
    struct {
        std::vector<std::string> existing;
        const char *expected;
    } cases[] = {
        {{}, "zebbom0"},
        {{"zebbom0"}, "zebbom1"},
        {{"zebbom0", "zebbom3"}, "zebbom4"},
        {{"zebbom", "zebbom3x", "zebbom3/sha256"}, "zebbom0"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        // A new image for every case, because segments left by an earlier case would change the
        // numbering.
        const std::string image = dir.file("i" + std::to_string(n++) + ".zeb");
        zt::handle_ptr zb = zt::open_image(image, O_RDWR | O_CREAT);
        ASSERT_NE(zb, nullptr);
        for (const std::string &e : c.existing) {
            ASSERT_EQ(zb_update_seg(zb.get(), e.c_str(), 0, "old", 3), 0);
        }
        // The list is read before the write. The writer takes the existing numbers from it, and
        // the size check at the end uses it as the state before.
        zb_segment_list list;
        ASSERT_EQ(list.load(zb.get()), 0);

        zb_bill_of_materials bom;
        EXPECT_EQ(bom.write(zb.get(), list), -1) << "nothing finished yet";
        ASSERT_EQ(bom.start(signer.cert_file.c_str(), signer.key_file.c_str()), 0);
        BIO *doc = bom.finish();
        ASSERT_NE(doc, nullptr);
        ASSERT_EQ(bom.write(zb.get(), list), 0);
        // Starts at 1 so that the 0 expected below can only come from the stored segment.
        uint32_t arg = 1;
        bytes value(65536);
        // Goes in as the room in the buffer and comes back as the length of the stored document.
        size_t len = value.size();
        ASSERT_EQ(zb_get_seg(zb.get(), c.expected, &arg, value.data(), &len), 0);
        value.resize(len);
        EXPECT_EQ(arg, 0u);
        // Writing leaves the finished document in memory, where it can still be read for this
        // comparison.
        EXPECT_EQ(std::string(value.begin(), value.end()), contents(doc));
        zb_segment_list after;
        ASSERT_EQ(after.load(zb.get()), 0);
        EXPECT_EQ(after.size(), list.size() + 1) << "one new segment";
    }
}

TEST_F(BillOfMaterials, StartNeedsACertificateAndAKey)
{
    const std::string missing = dir.file("missing.pem");
    // Each case spoils one of the two files, either with a path that does not exist or with a PEM
    // file of the other kind. After a failed start there is no document to finish.
    struct {
        const char *label;
        std::string cert, key;
    } cases[] = {
        {"no certificate file", missing, signer.key_file},
        {"a key for the certificate", signer.key_file, signer.key_file},
        {"no key file", signer.cert_file, missing},
        {"a certificate for the key", signer.cert_file, signer.cert_file},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        zb_bill_of_materials bom;
        EXPECT_EQ(bom.start(c.cert.c_str(), c.key.c_str()), -1);
        EXPECT_EQ(bom.finish(), nullptr);
    }
}

/* ---- reading a document back ---- */

/* What the writer writes, back as it was given: names and notes with their
 * escaping undone, digests, sigmodes, absent entries, the certificate, and
 * the signature with the length it covers. */
TEST_F(BillOfMaterials, ReadBackWhatWasWritten)
{
    struct entry {
        std::string name;
        uint32_t sigmode;
        bytes digest;
        bool absent;
    };
    // Covers what could get lost on the way back: markup characters, a line feed inside a name, a
    // digest that needs two base64 lines, one of a single byte, and a sigmode of 7 that must be
    // carried as it is. The last name already looks escaped and has to be escaped once more, so
    // that undoing it once gives back the original. For the absent entry, sigmode 0 and an empty
    // digest are what the reader is expected to report.
    const std::vector<entry> entries = {
        {"o'brien&co", ZB_SIGMODE_SEGMENT, zt::pattern(32, 1), false},
        {"it's <b> & \"q\" \\x", ZB_SIGMODE_SEGMENT, zt::pattern(32, 2), false},
        {"page3", ZB_SIGMODE_PAGE, zt::pattern(32, 3), false},
        {"two\nlines", ZB_SIGMODE_SEGMENT, zt::pattern(50, 4), false},
        {"page4", 0, {}, true},
        {"&amp;", 7, zt::pattern(1, 5), false},
    };
    const std::string notes = "line one\nA<B & C\\D 'q' \"d\"\n";
    zb_bill_of_materials bom(true);
    bom.set_notes(notes);
    ASSERT_EQ(bom.start(signer.cert_file.c_str(), signer.key_file.c_str()), 0);
    // Digests and absent names go into one sequence. The order of these calls is the order in the
    // document, which the comparison by index below relies on.
    for (const entry &e : entries)
        if (e.absent)
            bom.add_absent(e.name.c_str());
        else
            bom.add_hash(e.name.c_str(), e.sigmode, e.digest.data(), e.digest.size());
    BIO *doc_bio = bom.finish();
    ASSERT_NE(doc_bio, nullptr);
    const std::string doc = contents(doc_bio);
    EXPECT_NE(doc.find("\n<absentsegment segname='page4'/>\n<segmenthash segname='&amp;amp;' "),
              std::string::npos);

    zb_bill_contents c;
    ASSERT_EQ(zb_read_bill_of_materials(doc.data(), doc.size(), &c), 0);
    EXPECT_EQ(c.program, "dedovu");
    // Four digits for the year, five pairs of digits and five separators make 19 characters.
    EXPECT_EQ(c.date.size(), 19u) << c.date;
    EXPECT_NE(doc.find("<date type='ISO 8601'>" + c.date + "</date>"), std::string::npos);
    EXPECT_TRUE(c.has_notes);
    EXPECT_EQ(c.notes, notes);
    EXPECT_EQ(c.certificate, certificate_text());
    ASSERT_EQ(c.entries.size(), entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
        SCOPED_TRACE(entries[i].name);
        EXPECT_EQ(c.entries[i].name, entries[i].name);
        EXPECT_EQ(c.entries[i].absent, entries[i].absent);
        EXPECT_EQ(c.entries[i].sigmode, entries[i].sigmode);
        EXPECT_EQ(c.entries[i].digest, entries[i].digest);
    }
    std::string body, sig;
    split(doc, body, sig);
    // The length runs from the first byte to the line feed after the closing tag, which is what a
    // caller has to hand to the signature check.
    EXPECT_EQ(c.signed_length, body.size());
    EXPECT_EQ(c.signature, from_base64_lines(sig));

    /* Without notes. */
    zb_bill_of_materials plain;
    ASSERT_EQ(plain.start(signer.cert_file.c_str(), signer.key_file.c_str()), 0);
    doc_bio = plain.finish();
    ASSERT_NE(doc_bio, nullptr);
    const std::string empty = contents(doc_bio);
    zb_bill_contents e;
    ASSERT_EQ(zb_read_bill_of_materials(empty.data(), empty.size(), &e), 0);
    EXPECT_FALSE(e.has_notes);
    EXPECT_TRUE(e.entries.empty());
}

/* A document laid out by hand, byte for byte. */
std::string hand_document(const std::string &notes_element, const std::string &entries,
                          const std::string &signature = "c2lnbmF0dXJl\n")
{
    // Neither the certificate nor the signature is real. Reading only checks the layout, so a
    // successful read says nothing about whether the signature is valid.
    return "<zebbom version=\"1\">\n"
           "  <date type='ISO 8601'>2026-01-02T03:04:05</date>\n"
           "  <program>dedovu</program>\n" +
           notes_element +
           "  <signingcertificate>\n"
           "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
           "  </signingcertificate>\n"
           "  <zebsegments>\n" +
           entries + "</zebsegments>\n</zebbom>\n" + signature;
}

// The digest text stands for the 32 bytes 0 to 31, which the reader test builds again by counting.
const std::string kHandEntry = "<segmenthash segname='o&apos;brien&amp;co' sigmode='0' "
                               "alg='sha256'>\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n"
                               "</segmenthash>\n";

TEST(BillOfMaterialsReader, ReadsADocumentLaidOutByHand)
{
    const std::string doc =
        hand_document("  <notes>a &lt;b&gt; \\\\ c\n  </notes>\n",
                      kHandEntry + "<absentsegment segname='page9'/>\n"
                                   "<segmenthash segname='page0' sigmode='1' alg='sha256'>\n"
                                   "/w==\n</segmenthash>\n");
    zb_bill_contents c;
    ASSERT_EQ(zb_read_bill_of_materials(doc.data(), doc.size(), &c), 0);
    EXPECT_EQ(c.date, "2026-01-02T03:04:05");
    EXPECT_EQ(c.program, "dedovu");
    // The doubled backslash comes back single. The line feed ending the notes is kept, while the
    // two blanks before their end tag belong to the layout.
    EXPECT_EQ(c.notes, "a <b> \\ c\n");
    EXPECT_EQ(c.certificate, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    ASSERT_EQ(c.entries.size(), 3u);
    EXPECT_EQ(c.entries[0].name, "o'brien&co");
    EXPECT_EQ(c.entries[0].sigmode, 0u);
    bytes counting(32);
    for (size_t i = 0; i < 32; i++)
        counting[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(c.entries[0].digest, counting);
    EXPECT_EQ(c.entries[1].name, "page9");
    EXPECT_TRUE(c.entries[1].absent);
    EXPECT_TRUE(c.entries[1].digest.empty());
    EXPECT_EQ(c.entries[2].sigmode, 1u);
    EXPECT_EQ(c.entries[2].digest, bytes{0xff});
    // The signature text is 12 base64 characters and a line feed, 13 bytes in all, and the signed
    // part is everything before it.
    EXPECT_EQ(c.signed_length, doc.size() - 13);
    EXPECT_EQ(c.signature, zt::text("signature"));
}

/* Anything but the writer's layout is refused, and nothing is filled in. */
TEST(BillOfMaterialsReader, RefusesEveryOtherLayout)
{
    const std::string notes = "  <notes>n\n  </notes>\n";
    // Each document differs from an accepted one in one place. The opening tag is 20 characters
    // long, which is what the version case replaces; taking 30 characters off the end removes the
    // signature, the closing tag and part of the line before it. The overlong base64 line has 68
    // characters, and the same 68 broken after the 64th are accepted below. In "QR==" the R is 17,
    // binary 010001, so four bits that are not all zero remain after the only byte. The sigmode
    // 4294967296 is one more than 32 bits can hold.
    struct {
        const char *label;
        std::string doc;
    } cases[] = {
        {"empty", ""},
        {"another version",
         "<zebbom version=\"2\">" + hand_document("", kHandEntry).substr(20)},
        {"cut before the end tag", hand_document("", kHandEntry).substr(0, hand_document("", kHandEntry).size() - 30)},
        {"no signature", hand_document("", kHandEntry, "")},
        {"signature not base64", hand_document("", kHandEntry, "c2ln*mF0\n")},
        {"signature without its line feed", hand_document("", kHandEntry, "c2lnbmF0dXJl")},
        {"a blank line in the signature", hand_document("", kHandEntry, "c2ln\n\nbmF0\n")},
        {"a base64 line of 65 characters",
         hand_document("", kHandEntry, std::string(64, 'A') + "AAAA\n")},
        {"padding inside", hand_document("", kHandEntry, "c2k=c2k=\n")},
        {"bits left over after the last byte", hand_document("", kHandEntry, "QR==\n")},
        {"three padding characters", hand_document("", kHandEntry, "Q===\n")},
        {"text after the document", hand_document("", kHandEntry) + "<x/>\n"},
        {"an unknown entity",
         hand_document("", "<segmenthash segname='a&nbsp;b' sigmode='0' alg='sha256'>\n"
                           "AAAA\n</segmenthash>\n")},
        {"a bare ampersand",
         hand_document("", "<segmenthash segname='a&b' sigmode='0' alg='sha256'>\n"
                           "AAAA\n</segmenthash>\n")},
        {"a bare less-than",
         hand_document("", "<segmenthash segname='a<b' sigmode='0' alg='sha256'>\n"
                           "AAAA\n</segmenthash>\n")},
        {"a numeric reference",
         hand_document("", "<segmenthash segname='a&#38;b' sigmode='0' alg='sha256'>\n"
                           "AAAA\n</segmenthash>\n")},
        {"an empty name",
         hand_document("", "<segmenthash segname='' sigmode='0' alg='sha256'>\n"
                           "AAAA\n</segmenthash>\n")},
        {"a sigmode that is no number",
         hand_document("", "<segmenthash segname='a' sigmode='x' alg='sha256'>\n"
                           "AAAA\n</segmenthash>\n")},
        {"a signed sigmode",
         hand_document("", "<segmenthash segname='a' sigmode='-1' alg='sha256'>\n"
                           "AAAA\n</segmenthash>\n")},
        {"a sigmode beyond 32 bits",
         hand_document("", "<segmenthash segname='a' sigmode='4294967296' alg='sha256'>\n"
                           "AAAA\n</segmenthash>\n")},
        {"another algorithm",
         hand_document("", "<segmenthash segname='a' sigmode='0' alg='sha1'>\n"
                           "AAAA\n</segmenthash>\n")},
        {"an empty digest",
         hand_document("", "<segmenthash segname='a' sigmode='0' alg='sha256'>\n"
                           "</segmenthash>\n")},
        {"an unknown element", hand_document("", "<segment segname='a'/>\n")},
        {"a single backslash in the notes", hand_document("  <notes>a\\b\n  </notes>\n", "")},
        {"notes without the blanks before their end", hand_document("  <notes>n</notes>\n", "")},
        {"notes with a bare ampersand", hand_document("  <notes>a & b  </notes>\n", "")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        zb_bill_contents out;
        // A marker that must survive the failed call: it shows that the output is left alone and
        // not cleared or half filled.
        out.program = "untouched";
        // Cleared so that the EINVAL seen below was set by this call and not by an earlier case.
        errno = 0;
        EXPECT_EQ(zb_read_bill_of_materials(c.doc.data(), c.doc.size(), &out), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(out.program, "untouched");
        EXPECT_TRUE(out.entries.empty());
    }
    /* The same documents with the part a case breaks left whole are read. */
    for (const std::string &good :
         {hand_document("", kHandEntry), hand_document(notes, kHandEntry),
          hand_document("", kHandEntry, std::string(64, 'A') + "\nAAAA\n")}) {
        zb_bill_contents out;
        EXPECT_EQ(zb_read_bill_of_materials(good.data(), good.size(), &out), 0) << good;
    }
    zb_bill_contents out;
    // An empty document without a buffer and a missing output are both refused with a return
    // value.
    EXPECT_EQ(zb_read_bill_of_materials(nullptr, 0, &out), -1);
    EXPECT_EQ(zb_read_bill_of_materials("x", 1, nullptr), -1);
}

TEST(BillOfMaterialsNotes, ReadUpToALineWithASingleDot)
{
    // The end mark is a line holding nothing but the dot, also with a carriage return or as the
    // last line without a line feed. Lines with a blank before the dot, two dots or text after it
    // are kept as notes.
    struct {
        const char *input;
        const char *notes;
    } cases[] = {
        {"first\nsecond\n.\nafter the end\n", "first\nsecond\n"},
        {"no terminating line\nand no final line feed",
         "no terminating line\nand no final line feed"},
        {"", ""},
        {".\n", ""},
        {"dots that do not end it:\n .\n..\n.x\n.", "dots that do not end it:\n .\n..\n.x\n"},
        {"windows line ends\r\n.\r\nafter\r\n", "windows line ends\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        FILE *in = tmpfile();
        ASSERT_NE(in, nullptr);
        fputs(c.input, in);
        // A stream that was just written has to be repositioned before it is read, and reading has
        // to begin at the first byte.
        rewind(in);
        char *out_text = nullptr;
        size_t out_len = 0;
        FILE *out = open_memstream(&out_text, &out_len);
        ASSERT_NE(out, nullptr);
        zb_bill_of_materials bom(true);
        EXPECT_EQ(bom.read_notes(in, out), c.notes);
        // open_memstream promises the text and its length only after a flush or close, so the
        // stream is closed before they are compared. The buffer then belongs to the test, which
        // frees it.
        fclose(out);
        EXPECT_EQ(std::string(out_text, out_len), "Thank you.\n")
            << "no prompt when the input is not a terminal";
        free(out_text);
        /* Read once: later calls return the same text without reading. */
        EXPECT_EQ(bom.read_notes(in, stdout), c.notes);
        fclose(in);
    }
}

TEST(XmlEscape, EveryMarkupCharacter)
{
    // Only the backslash depends on keep_backslash; markup is escaped either way. Text that
    // already holds an entity is not recognised as such, and its ampersand is escaped again.
    struct {
        const char *text;
        bool keep_backslash;
        const char *written;
    } cases[] = {
        {"plain text 123", false, "plain text 123"},
        {"\"&'<>", false, "&quot;&amp;&apos;&lt;&gt;"},
        {"a\\b", false, "a\\\\b"},
        {"a\\b", true, "a\\b"},
        {"&amp;", true, "&amp;amp;"},
        {"", false, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(escaped(c.text, c.keep_backslash), c.written) << c.text;
    }
}

TEST(BomNumber, OnlyTheNameFollowedByDigits)
{
    // Leading zeros are accepted, but a sign or a blank is not, although the usual C number
    // conversions would take them. The name with the signature suffix belongs to a signature and
    // not to a bill, and a number too large for an int is refused rather than wrapped.
    struct {
        const char *name;
        int number;
    } cases[] = {
        {"zebbom0", 0},
        {"zebbom3", 3},
        {"zebbom12", 12},
        {"zebbom007", 7},
        {"zebbom", -1},
        {"zebbom3x", -1},
        {"zebbom-1", -1},
        {"zebbom 1", -1},
        {"zebbom+1", -1},
        {"xzebbom1", -1},
        {"Zebbom1", -1},
        {"zebbom3/sha256", -1},
        {"zebbom99999999999", -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zb_bom_number(c.name), c.number) << c.name;
    }
}

} // namespace
