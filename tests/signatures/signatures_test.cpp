/*
 * signatures_test.cpp -- signed ZEB images.  Signatures the library makes
 * are checked by OpenSSL over a digest input built here from the layout
 * (name and NUL, arg big-endian, value); signatures made here, in images
 * written by hand, are checked by the library.  Keys and certificates are
 * made at test time.
 */
#include "handle.h"
#include "support/mem_image.h"
#include "support/signing_keys.h"
#include "support/support.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <zeblib.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace {

using zt::bytes;

// Exercises signing and verifying on images in a temporary directory, written by the library or
// byte by byte, and on an in-memory container whose writes can be made to fail. A signature is
// itself a segment, named after the one it covers plus "/sha256", and its arg tells whether it
// covers a stored segment or the data of a page; the signer's certificate sits in "cert-sha256".
// Most tests therefore load an identity, write, sign, look at the stored segments and then verify,
// in part through a new handle that knows only the image. The text gathered by the collecting
// reporter is shared, so it is cleared before each step whose message is checked.
constexpr uint32_t kPage = 65536;
// 31 values are listed and the language sets the last byte to zero, which makes the 32 bytes that
// the length of 256 bits asks for.
const unsigned char kImageKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// found separates a segment that is missing from one that is there with an empty value, since the
// other fields look the same for both.
struct stored_seg {
    bool found = false;
    uint32_t arg = 0;
    bytes value;
};

stored_seg stored(zb_handle *zb, const std::string &name)
{
    stored_seg s;
    // The first call passes no buffer and only learns the length; the second one reads the value
    // and the arg.
    size_t len = 0;
    if (zb_get_seg(zb, name.c_str(), nullptr, nullptr, &len) != 0)
        return s;
    // At least one byte, because data() of an empty vector may be null, and a null buffer is how
    // the call above asks for the length only. The resize below brings an empty segment back to no
    // bytes.
    s.value.assign(std::max<size_t>(len, 1), 0);
    if (zb_get_seg(zb, name.c_str(), &s.arg, s.value.data(), &len) != 0)
        return s;
    s.value.resize(len);
    s.found = true;
    return s;
}

// Builds names of an exact length for the tests around the limit of 56 characters; a different
// letter gives a different name of the same length.
std::string name_of(size_t n, char c = 'n') { return std::string(n, c); }

// Provides a directory, an identity and the path of an image that is not created yet. dir comes
// first because the other two members are made from it.
class Signed : public ::testing::Test {
  protected:
    zt::TempDir dir;
    zt::pem_identity signer = zt::make_identity(dir.path(), "signer");
    std::string image = dir.file("i.zeb");

    zt::handle_ptr create()
    {
        zt::handle_ptr zb = zt::open_image(image, O_RDWR | O_CREAT);
        EXPECT_NE(zb, nullptr);
        // An EXPECT does not leave the function, so a failed open has to be skipped here; callers
        // test the returned handle before using it. The page size is set so that one write of
        // kPage bytes is exactly one page.
        if (zb) {
            EXPECT_EQ(zb_change_pagesize(zb.get(), kPage), 0);
        }
        return zb;
    }
    zt::handle_ptr create_signed()
    {
        zt::handle_ptr zb = create();
        if (zb) {
            // The key comes before the certificate here, the other way round than when a bill of
            // materials is started. Loading also writes the certificate into the image, so an
            // image made this way holds that segment from the start.
            EXPECT_EQ(zb_load_signing_identity(zb.get(), signer.key_file.c_str(),
                                               signer.cert_file.c_str()),
                      0);
        }
        return zb;
    }
    std::string certificate_text() const
    {
        bytes b = zt::read_file(signer.cert_file);
        return std::string(b.begin(), b.end());
    }
};

/* ---- signatures made by the library, checked by hand ---- */

TEST_F(Signed, SegmentSignatureCoversNameWithNulArgAndValue)
{
    // The arg 0x01020304 has four different bytes, so a wrong byte order cannot go unnoticed. The
    // other cases cover an empty value and a name of the greatest length that can be signed.
    struct {
        std::string name;
        uint32_t arg;
        bytes value;
    } cases[] = {
        {"case_num", 0, zt::text("CASE-7")},
        {"examiner", 0x01020304, zt::text("A. N. Other")},
        {"empty", 7, {}},
        {name_of(56), 2, zt::pattern(300, 5)},
    };
    {
        // Lives in its own block so that the image is closed before it is opened again below.
        zt::handle_ptr zb = create_signed();
        ASSERT_NE(zb, nullptr);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(
                zb_update_seg(zb.get(), c.name.c_str(), c.arg, c.value.data(), c.value.size()), 0);
            EXPECT_FALSE(stored(zb.get(), c.name + "/sha256").found)
                << "without an image key segments are not signed as they are written";
            ASSERT_EQ(zb_sign_segment(zb.get(), c.name.c_str()), 0);
            stored_seg sig = stored(zb.get(), c.name + "/sha256");
            ASSERT_TRUE(sig.found);
            EXPECT_EQ(sig.arg, static_cast<uint32_t>(ZB_SIGMODE_SEGMENT));
            EXPECT_EQ(sig.value.size(), 256u) << "a 2048-bit key";
            // The signed input is put together here from the name, arg and value, so the check
            // does not depend on how the library builds it.
            EXPECT_TRUE(zt::verify_by_hand(signer.cert_file,
                                           zt::digest_input(c.name, c.arg, c.value), sig.value));
        }
        /* The certificate the image carries is the signer's, as PEM text. */
        stored_seg cert = stored(zb.get(), "cert-sha256");
        EXPECT_EQ(cert.arg, 0u);
        EXPECT_EQ(std::string(cert.value.begin(), cert.value.end()), certificate_text());
    }
    /* Another handle verifies through the image's own certificate. */
    zt::handle_ptr zb = zt::open_image(image);
    ASSERT_NE(zb, nullptr);
    // No identity is loaded into this handle, so the stored certificate is the only key it can
    // verify with.
    for (const auto &c : cases) {
        EXPECT_EQ(zb_verify_segment(zb.get(), c.name.c_str()), 0) << c.name;
    }
}

TEST_F(Signed, NamesOfAtMostFiftySixCharactersCanBeSigned)
{
    // The table steps over the limit on both sides. The empty name counts as one that can be
    // signed.
    struct {
        size_t length;
        int can;
    } lengths[] = {{0, 1}, {1, 1}, {55, 1}, {56, 1}, {57, 0}, {63, 0}, {200, 0}};
    for (const auto &l : lengths)
        EXPECT_EQ(zb_name_can_be_signed(name_of(l.length).c_str()), l.can) << l.length;
    EXPECT_EQ(zb_name_can_be_signed(nullptr), 0);
    EXPECT_EQ(ZB_LONGEST_SIGNED_NAME, 56);

    zt::handle_ptr zb = create_signed();
    ASSERT_NE(zb, nullptr);
    /* Written unsigned on purpose: a write that would be signed is refused
     * (see the test below). */
    for (size_t n : {size_t{56}, size_t{57}, size_t{60}}) {
        // The letter follows from the length: 56, 57 and 60 leave 4, 5 and 8 after division by 26,
        // which gives e, f and i, the letters used in the calls below.
        const std::string name = name_of(n, static_cast<char>('a' + n % 26));
        ASSERT_EQ(zb_update_segf(zb.get(), name.c_str(), 0, "v", 1, ZB_UPDATE_NO_SIGN), 0);
    }
    const auto before = zt::segment_names(zb.get(), false);
    EXPECT_EQ(zb_sign_segment_value(zb.get(), name_of(57, 'f').c_str(), 0, "v", 1, 0), -1);
    EXPECT_EQ(zb_sign_segment(zb.get(), name_of(60, 'i').c_str()), -1);
    EXPECT_EQ(zt::segment_names(zb.get(), false), before) << "a refused signature wrote nothing";

    const std::string name56 = name_of(56, 'e');
    ASSERT_EQ(zb_sign_segment(zb.get(), name56.c_str()), 0);
    const std::string signame = name56 + "/sha256";
    // 56 characters and the 7 of the suffix make 63.
    EXPECT_EQ(signame.size(), 63u);
    EXPECT_TRUE(stored(zb.get(), signame).found);
    EXPECT_EQ(zb_verify_segment(zb.get(), name56.c_str()), 0);
}

TEST_F(Signed, DeleteRequestRemovesTheSignatureAndWritesNothingElse)
{
    zt::handle_ptr zb = create_signed();
    ASSERT_NE(zb, nullptr);
    ASSERT_EQ(zb_update_seg(zb.get(), "case_num", 0, "CASE-7", 6), 0);
    ASSERT_EQ(zb_sign_segment(zb.get(), "case_num"), 0);
    // Taken while the signature exists. The test then removes just that name from its own list, so
    // the comparison shows both that the signature is gone and that nothing else came or went.
    auto names = zt::segment_names(zb.get(), false);
    ASSERT_EQ(zb_sign_segment_value(zb.get(), "case_num", 0, nullptr, 0, ZB_SIGMODE_DELETE), 0);
    names.erase(std::find(names.begin(), names.end(), "case_num/sha256"));
    EXPECT_EQ(zt::segment_names(zb.get(), false), names);
    // The certificate is still loaded, so the answer is that the signature is missing and not that
    // there is no key.
    EXPECT_EQ(zb_verify_segment(zb.get(), "case_num"), ZB_ERR_NO_SIGNATURE);
    /* Deleting a signature that is not there is no failure either. */
    EXPECT_EQ(zb_sign_segment_value(zb.get(), "case_num", 0, nullptr, 0, ZB_SIGMODE_DELETE), 0);
    EXPECT_EQ(zt::segment_names(zb.get(), false), names);
}

/* Pages are signed as they are written, over their data; the signature
 * checks through the decoded page whatever the stored form. */
struct page_case {
    // One way of storing pages; every case runs the whole test below.
    const char *label;
    int compression;
    bool encrypted;
};

/* Test names and failure messages show the case's label. */
void PrintTo(const page_case &c, std::ostream *os) { *os << c.label; }

// Signed is already a test fixture, so only the parameter interface is added. The version that is
// itself a fixture would bring in the test base class twice.
class SignedPages : public Signed, public ::testing::WithParamInterface<page_case> {};

TEST_P(SignedPages, VerifyThroughTheirDataHoweverStored)
{
    const page_case &pc = GetParam();
    // The pages differ in how they can be stored: text that compresses well, nothing but zeros, a
    // pattern, and a last page of only 1000 bytes.
    const bytes text = zt::text_like(kPage), zeros(kPage, 0), noise = zt::pattern(kPage, 3),
                tail = zt::text_like(1000, 9);
    const std::vector<bytes> pages = {text, zeros, noise, tail};
    {
        zt::handle_ptr zb = create();
        ASSERT_NE(zb, nullptr);
        zb_set_compression(zb.get(), pc.compression, -1);
        if (pc.encrypted) {
            // The key goes in before the identity, so that the certificate is itself written
            // encrypted and signed. The checks for its signature below depend on this order.
            ASSERT_EQ(zb_install_key(zb.get(), kImageKey, 256), 0);
        }
        ASSERT_EQ(zb_load_signing_identity(zb.get(), signer.key_file.c_str(),
                                           signer.cert_file.c_str()),
                  0);
        ASSERT_EQ(zb_update_seg(zb.get(), "case_num", 3, "CASE-7", 6), 0);
        ASSERT_EQ(zb_update_segf(zb.get(), "unsigned_note", 0, "n", 1, ZB_UPDATE_NO_SIGN), 0);
        for (const bytes &p : pages) {
            // No purge follows: closing the handle at the end of this block is what leaves all
            // four pages in the image for the next one.
            ASSERT_EQ(zb_write(zb.get(), p.data(), p.size()), static_cast<ptrdiff_t>(p.size()));
        }
    }

    /* As stored, seen without the image key. */
    {
        zt::handle_ptr zb = zt::open_image(image);
        ASSERT_NE(zb, nullptr);
        const auto names = zt::segment_names(zb.get(), false);
        const std::set<std::string> have(names.begin(), names.end());
        // Without the key the handle shows the names as they are stored, and an encrypted segment
        // carries this suffix.
        const char *suffix = pc.encrypted ? "/aes256" : "";
        EXPECT_EQ(have.count(std::string("page0") + suffix), 1u);
        EXPECT_EQ(have.count("page0"), pc.encrypted ? 0u : 1u);
        // Indexed by the compression constant itself, except for LZMA, which is looked up at
        // position 3 and is stored with the arg 0x21.
        const uint32_t want_arg[] = {0, 1, 3, 0x21};
        EXPECT_EQ(stored(zb.get(), std::string("page0") + suffix).arg,
                  want_arg[pc.compression == ZB_COMPRESSION_LZMA ? 3 : pc.compression]);
        // A page of zeros has an arg of its own, the same whichever algorithm is chosen, and an
        // ordinary one when nothing is compressed.
        EXPECT_EQ(stored(zb.get(), std::string("page1") + suffix).arg,
                  pc.compression == ZB_COMPRESSION_NONE ? 0u : 0x33u);
        for (size_t p = 0; p < pages.size(); p++) {
            const std::string name = "page" + std::to_string(p);
            SCOPED_TRACE(name);
            stored_seg sig = stored(zb.get(), name + "/sha256");
            ASSERT_TRUE(sig.found) << "signatures are never encrypted";
            EXPECT_EQ(sig.arg, static_cast<uint32_t>(ZB_SIGMODE_PAGE));
            // A page is signed with the arg 0 and its plain data, whatever arg its stored form
            // has. That is what lets one signature hold for plain, compressed and encrypted pages.
            // The short last page is covered with its 1000 bytes and is not filled up.
            EXPECT_TRUE(zt::verify_by_hand(signer.cert_file, zt::digest_input(name, 0, pages[p]),
                                           sig.value));
        }
        /* Segments are signed as written only while an image key is loaded,
         * over the plain value; never when the caller says so. */
        EXPECT_EQ(have.count("case_num/sha256"), pc.encrypted ? 1u : 0u);
        EXPECT_EQ(have.count("cert-sha256/sha256"), pc.encrypted ? 1u : 0u);
        EXPECT_EQ(have.count("unsigned_note/sha256"), 0u);
        if (pc.encrypted) {
            // The handle has no image key, yet the signature can be read and holds for the plain
            // value: it was made before encryption and is stored in the clear.
            EXPECT_TRUE(zt::verify_by_hand(signer.cert_file,
                                           zt::digest_input("case_num", 3, zt::text("CASE-7")),
                                           stored(zb.get(), "case_num/sha256").value));
            EXPECT_EQ(zb_verify_segment(zb.get(), "page0"), ZB_ERR_NO_VERIFY_KEY)
                << "the certificate is encrypted and no key is installed";
        }
    }

    zt::handle_ptr zb = zt::open_image(image);
    ASSERT_NE(zb, nullptr);
    if (pc.encrypted) {
        // With the key installed the plain names are enough; the encrypted form behind them is
        // found by the library.
        ASSERT_EQ(zb_install_key(zb.get(), kImageKey, 256), 0);
    }
    for (size_t p = 0; p < pages.size(); p++) {
        const std::string name = "page" + std::to_string(p);
        SCOPED_TRACE(name);
        EXPECT_EQ(zb_verify_segment(zb.get(), name.c_str()), 0);
        // The same input as for the signature, so a digest listed elsewhere can be compared with a
        // page without any certificate.
        const bytes digest = zt::sha256(zt::digest_input(name, 0, pages[p]));
        EXPECT_EQ(zb_check_segment_hash(zb.get(), name.c_str(), digest.data(), digest.size(),
                                        ZB_SIGMODE_PAGE),
                  0);
    }
    if (pc.encrypted) {
        EXPECT_EQ(zb_verify_segment(zb.get(), "case_num"), 0);
        EXPECT_EQ(zb_verify_segment(zb.get(), "cert-sha256"), 0);
    }
    /* The stored value of a compressed page is not what its signature
     * covers. */
    if (pc.compression != ZB_COMPRESSION_NONE) {
        // Asking for the segment mode makes the check cover the stored bytes and their arg.
        // Uncompressed pages are left out because their stored value is the page and their arg is
        // 0, so both modes would cover the same input.
        stored_seg sig = stored(zb.get(), "page0/sha256");
        EXPECT_EQ(zb_verify_segment_value(zb.get(), "page0", sig.value.data(), sig.value.size(),
                                          ZB_SIGMODE_SEGMENT),
                  ZB_ERR_INVALID_SIGNATURE);
    }
}

// The labels become part of the test names, where googletest takes only letters, digits and
// underscores, and they have to differ from each other.
const page_case page_cases[] = {
    {"plain", ZB_COMPRESSION_NONE, false},         {"zlib", ZB_COMPRESSION_ZLIB, false},
    {"lzma", ZB_COMPRESSION_LZMA, false},          {"zlib_encrypted", ZB_COMPRESSION_ZLIB, true},
    {"lzma_encrypted", ZB_COMPRESSION_LZMA, true},
};
INSTANTIATE_TEST_SUITE_P(Stored, SignedPages, ::testing::ValuesIn(page_cases),
                         [](const auto &test) { return std::string(test.param.label); });

/* ---- signatures made by hand, checked by the library ---- */

TEST_F(Signed, HandMadeSignatureInAHandWrittenImage)
{
    const std::string cert = certificate_text();
    const bytes value = zt::text("CASE-7");
    // Signed once over the arg 5 and the original value. The cases below then change one part of
    // the image around this signature.
    const bytes good = zt::sign_by_hand(signer.key_file, zt::digest_input("case_num", 5, value));
    /* The name without its NUL, and the arg little-endian: not the layout. */
    const bytes no_nul =
        zt::sign_by_hand(signer.key_file, zt::builder().str("case_num").be32(5).raw(value).b);
    const bytes little =
        zt::sign_by_hand(signer.key_file, zt::builder().str("case_num").u8(0).le32(5).raw(value).b);

    // The flags leave out a segment altogether, which is not the same as storing an empty or
    // broken one: a certificate that does not parse gives an invalid signature, while a missing
    // one gives the error for having no key.
    struct {
        const char *label;
        bool with_cert;
        const char *cert_text; /* null: the signer's */
        bool with_value;
        bytes value;
        uint32_t arg;
        bool with_signature;
        bytes signature;
        int expected;
    } cases[] = {
        {"intact", true, nullptr, true, value, 5, true, good, 0},
        {"value changed after signing", true, nullptr, true, zt::text("CASE-8"), 5, true, good,
         ZB_ERR_INVALID_SIGNATURE},
        {"arg changed after signing", true, nullptr, true, value, 6, true, good,
         ZB_ERR_INVALID_SIGNATURE},
        {"signed without the NUL", true, nullptr, true, value, 5, true, no_nul,
         ZB_ERR_INVALID_SIGNATURE},
        {"signed with the arg little-endian", true, nullptr, true, value, 5, true, little,
         ZB_ERR_INVALID_SIGNATURE},
        {"signature cut short", true, nullptr, true, value, 5, true, zt::slice(good, 0, 255),
         ZB_ERR_INVALID_SIGNATURE},
        {"certificate that does not parse", true, "not a certificate", true, value, 5, true, good,
         ZB_ERR_INVALID_SIGNATURE},
        {"no certificate", false, nullptr, true, value, 5, true, good, ZB_ERR_NO_VERIFY_KEY},
        {"no signature", true, nullptr, true, value, 5, false, {}, ZB_ERR_NO_SIGNATURE},
        {"signed segment missing",
         true,
         nullptr,
         false,
         {},
         0,
         true,
         good,
         ZB_ERR_SEGMENT_UNREADABLE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Every case builds the whole list again and writes over the same file, so nothing from an
        // earlier case is left in the image.
        std::vector<zt::zeb_seg> segs = {{"pagesize", kPage, {}}};
        if (c.with_cert)
            segs.push_back({"cert-sha256", 0, zt::text(c.cert_text ? c.cert_text : cert)});
        if (c.with_value)
            segs.push_back({"case_num", c.arg, c.value});
        if (c.with_signature)
            segs.push_back({"case_num/sha256", ZB_SIGMODE_SEGMENT, c.signature});
        zt::write_file(image, zt::zeb_file(segs));
        zt::handle_ptr zb = zt::open_image(image);
        ASSERT_NE(zb, nullptr);
        EXPECT_EQ(zb_verify_segment(zb.get(), "case_num"), c.expected);
        // A signature is never verified as a segment of its own. The same answer is expected in
        // the case where that signature does not exist, so it depends on the name alone.
        EXPECT_EQ(zb_verify_segment(zb.get(), "case_num/sha256"), ZB_ERR_IS_SIGNATURE);
    }
}

TEST_F(Signed, HandMadePageSignatureChecksTheDecodedPage)
{
    const bytes page = zt::text_like(kPage, 4);
    // Made over the uncompressed page with arg 0, while the page is stored compressed with arg 1.
    const bytes sig = zt::sign_by_hand(signer.key_file, zt::digest_input("page0", 0, page));
    /* The page stored as zlib by hand: the signature covers the data. */
    zt::write_file(image, zt::zeb_file({{"pagesize", kPage, {}},
                                        {"imagesize", ZB_ARG_QUAD, zt::quad(kPage)},
                                        {"cert-sha256", 0, zt::text(certificate_text())},
                                        {"page0", 1,
                                         [&] {
                                             // compressBound gives the largest size the result can
                                             // have. compress2 then replaces n with the size
                                             // really used, and the resize cuts off the rest so
                                             // that it does not become part of the stored page.
                                             uLongf n = compressBound(page.size());
                                             bytes z(n);
                                             compress2(z.data(), &n, page.data(), page.size(), 6);
                                             z.resize(n);
                                             return z;
                                         }()},
                                        {"page0/sha256", ZB_SIGMODE_PAGE, sig}}));
    zt::handle_ptr zb = zt::open_image(image);
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb_verify_segment(zb.get(), "page0"), 0);
    EXPECT_EQ(zb_verify_segment_value(zb.get(), "page0", sig.data(), sig.size(), ZB_SIGMODE_PAGE),
              0);
    bytes other = sig;
    // Changes one bit within the signature and keeps its length, so the failure comes from the
    // check itself and not from a wrong size.
    other[100] ^= 1;
    EXPECT_EQ(zb_verify_segment_value(zb.get(), "page0", other.data(), other.size(),
                                      ZB_SIGMODE_PAGE),
              ZB_ERR_INVALID_SIGNATURE);
    // The missing page is reported as a failure to read, apart from the invalid signature above.
    EXPECT_EQ(zb_verify_segment_value(zb.get(), "page1", sig.data(), sig.size(), ZB_SIGMODE_PAGE),
              -1)
        << "a page that is not there";
}

/* ---- digests ---- */

TEST_F(Signed, CheckSegmentHashComparesTheWholeDigest)
{
    // No identity is loaded: comparing a digest needs neither a key nor a certificate.
    zt::handle_ptr zb = create();
    ASSERT_NE(zb, nullptr);
    const bytes value = zt::text("CASE-7");
    ASSERT_EQ(zb_update_seg(zb.get(), "case_num", 9, value.data(), value.size()), 0);
    const bytes digest = zt::sha256(zt::digest_input("case_num", 9, value));
    bytes flipped = digest;
    // Changes the top bit of the last byte, so a comparison that stopped anywhere before the end
    // would call the two equal.
    flipped[31] ^= 0x80;
    // The length counts as well as the bytes: neither a correct beginning of 20 bytes nor the full
    // digest with a zero after it is accepted.
    struct {
        const char *label;
        const char *name;
        bytes expected;
        int result;
    } cases[] = {
        {"equal", "case_num", digest, 0},
        {"first 20 bytes only", "case_num", zt::slice(digest, 0, 20), ZB_ERR_INVALID_SIGNATURE},
        {"one more byte", "case_num",
         [&] {
             bytes b = digest;
             b.push_back(0);
             return b;
         }(),
         ZB_ERR_INVALID_SIGNATURE},
        {"last bit differs", "case_num", flipped, ZB_ERR_INVALID_SIGNATURE},
        {"no such segment", "absent", digest, ZB_ERR_SEGMENT_UNREADABLE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zb_check_segment_hash(zb.get(), c.name, c.expected.data(), c.expected.size(),
                                        ZB_SIGMODE_SEGMENT),
                  c.result)
            << c.label;
    }
}

/* ---- identities ---- */

TEST_F(Signed, LoadingAnIdentity)
{
    const zt::pem_identity other = zt::make_identity(dir.path(), "other");
    const std::string missing = dir.file("missing.pem");
    // The results tell the failures apart: a file that cannot be opened gives -1, a key file
    // without a key gives -2, and a file without a certificate and a pair that does not belong
    // together have codes of their own. The mismatch case uses two valid files from different
    // identities.
    struct {
        const char *label;
        std::string key, cert;
        int expected;
    } cases[] = {
        {"no key file", missing, signer.cert_file, -1},
        {"a certificate for a key", signer.cert_file, signer.cert_file, -2},
        {"no certificate file", signer.key_file, missing, -1},
        {"a key for a certificate", signer.key_file, signer.key_file,
         ZB_ERR_SIGNING_NO_CERTIFICATE},
        {"key of another certificate", other.key_file, signer.cert_file, ZB_ERR_SIGNING_MISMATCH},
        {"matching", signer.key_file, signer.cert_file, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        zt::handle_ptr zb = create();
        ASSERT_NE(zb, nullptr);
        EXPECT_EQ(zb_load_signing_identity(zb.get(), c.key.c_str(), c.cert.c_str()), c.expected);
        // The certificate may reach the image only after all checks have passed, so a failed load
        // must leave no such segment.
        EXPECT_EQ(stored(zb.get(), "cert-sha256").found, c.expected == 0);
        // Signs a value passed in directly; no segment of that name has to exist.
        EXPECT_EQ(zb_sign_segment_value(zb.get(), "x", 0, "v", 1, 0), c.expected == 0 ? 0 : -1)
            << "signs only with a loaded identity";
        // The handle is closed before the file is removed. create opens without truncating, so
        // without the removal a certificate stored by one case would be found by the next.
        zb.reset();
        unlink(image.c_str());
    }
}

TEST_F(Signed, IdentityWhoseCertificateCannotBeStoredIsNotLoaded)
{
    // Only leaves an image behind: the temporary handle is closed at once so that the file can be
    // opened again read-only.
    create().reset();
    zt::handle_ptr zb = zt::open_image(image); /* read-only */
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb_load_signing_identity(zb.get(), signer.key_file.c_str(), signer.cert_file.c_str()),
              -1);
    // The files themselves are good, so this fails only because storing the certificate did. The
    // identity must not stay half loaded in that case.
    EXPECT_EQ(zb_sign_segment_value(zb.get(), "x", 0, "v", 1, 0), -1);
    EXPECT_EQ(zb_verify_segment(zb.get(), "x"), ZB_ERR_NO_VERIFY_KEY)
        << "no verification key left behind";
}

TEST_F(Signed, KeyPairTest)
{
    const zt::pem_identity other = zt::make_identity(dir.path(), "other");
    // Returns a key that the caller has to free; the BIO is needed only while reading.
    auto key = [](const std::string &file) {
        BIO *b = BIO_new_file(file.c_str(), "r");
        EVP_PKEY *k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        return k;
    };
    auto pub = [](const std::string &file) {
        BIO *b = BIO_new_file(file.c_str(), "r");
        X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        // Takes a reference of its own, so the key stays valid after the certificate is freed.
        EVP_PKEY *k = X509_get_pubkey(x);
        X509_free(x);
        return k;
    };
    EVP_PKEY *mine = key(signer.key_file), *mine_pub = pub(signer.cert_file),
             *theirs_pub = pub(other.cert_file);
    // Stops here if any file could not be read, since a null key in the comparisons below would
    // blur what they show.
    ASSERT_TRUE(mine && mine_pub && theirs_pub);
    EXPECT_EQ(zb_keypair_matches(mine, mine_pub), 0);
    EXPECT_EQ(zb_keypair_matches(mine, theirs_pub), ZB_ERR_KEY_MISMATCH);
    // A missing public key counts as a mismatch and not as a match or another kind of error.
    EXPECT_EQ(zb_keypair_matches(mine, nullptr), ZB_ERR_KEY_MISMATCH);
    EVP_PKEY_free(mine);
    EVP_PKEY_free(mine_pub);
    EVP_PKEY_free(theirs_pub);
}

TEST_F(Signed, NothingToSignOrVerifyWith)
{
    zt::handle_ptr zb = create();
    ASSERT_NE(zb, nullptr);
    ASSERT_EQ(zb_update_seg(zb.get(), "case_num", 0, "CASE-7", 6), 0);
    // Uses create and not create_signed, so the handle has no signing key and the image has no
    // certificate.
    EXPECT_EQ(zb_sign_segment_value(zb.get(), "case_num", 0, "CASE-7", 6, 0), -1);
    EXPECT_EQ(zb_sign_segment(zb.get(), "case_num"), -1);
    // The segment is read before the key is asked for, so a missing segment is reported as such
    // even without an identity.
    EXPECT_EQ(zb_sign_segment(zb.get(), "absent"), ZB_ERR_SEGMENT_UNREADABLE);
    EXPECT_EQ(zb_sign_unsigned_segments(zb.get()), -1);
    // The segment has no signature either, but the missing key is what gets reported.
    EXPECT_EQ(zb_verify_segment(zb.get(), "case_num"), ZB_ERR_NO_VERIFY_KEY);
}

/* ---- signing afterwards, in one pass ---- */

TEST_F(Signed, SignUnsignedSegmentsSignsOnlyWhatHasNoSignature)
{
    zt::handle_ptr zb = create_signed();
    ASSERT_NE(zb, nullptr);
    const bytes page = zt::text_like(kPage);
    ASSERT_EQ(zb_write(zb.get(), page.data(), page.size()), static_cast<ptrdiff_t>(kPage));
    // Writes the page out now, so that it and its signature are in the listing taken below.
    ASSERT_EQ(zb_purge(zb.get()), 0);
    ASSERT_EQ(zb_update_seg(zb.get(), "case_num", 0, "CASE-7", 6), 0);

    std::set<std::string> all, unsigned_now;
    for (const std::string &n : zt::segment_names(zb.get(), false))
        all.insert(n);
    // Collects the names that are neither signatures nor have one, which is the set the pass is
    // expected to sign.
    for (const std::string &n : all)
        if (!zb_has_suffix(n, "/sha256") && !all.count(n + "/sha256"))
            unsigned_now.insert(n);
    ASSERT_EQ(unsigned_now.count("page0"), 0u) << "the page was signed as it was written";
    // The certificate was stored without an image key and so was not signed on writing; it is one
    // of the segments the pass has to pick up.
    ASSERT_EQ(unsigned_now.count("cert-sha256"), 1u);

    // The result is the number of signatures made, not a plain success code.
    EXPECT_EQ(zb_sign_unsigned_segments(zb.get()), static_cast<int>(unsigned_now.size()));
    for (const std::string &n : zt::segment_names(zb.get(), false))
        if (!zb_has_suffix(n, "/sha256")) {
            EXPECT_EQ(zb_verify_segment(zb.get(), n.c_str()), 0) << n;
        }
    EXPECT_EQ(stored(zb.get(), "page0/sha256").arg, static_cast<uint32_t>(ZB_SIGMODE_PAGE))
        << "the page signature is left as it was";

    // The handle's own counter shows that the second pass does not write at all. The names alone
    // could not tell this from signatures written again.
    const uint64_t written = zb->bytes_written;
    EXPECT_EQ(zb_sign_unsigned_segments(zb.get()), 0);
    EXPECT_EQ(zb->bytes_written, written) << "nothing written when everything is signed";

    ASSERT_EQ(zb_update_seg(zb.get(), "added_later", 0, "x", 1), 0);
    // Only the new segment is counted, so the pass can be repeated as an image grows.
    EXPECT_EQ(zb_sign_unsigned_segments(zb.get()), 1);
    EXPECT_EQ(zb_verify_segment(zb.get(), "added_later"), 0);
}

TEST_F(Signed, SignUnsignedSegmentsRefusesANameTooLongBeforeSigningAnything)
{
    zt::handle_ptr zb = create_signed();
    ASSERT_NE(zb, nullptr);
    // The failure is reported through this callback as well as by the return value, and the
    // message names the segment.
    zb_set_reporter(zb.get(), zt::collecting_reporter);
    zt::reported().clear();
    const std::string too_long = name_of(57, 'l');
    ASSERT_EQ(zb_update_seg(zb.get(), "before_it", 0, "v", 1), 0);
    // The flag is needed because an ordinary write of this name is refused while an identity is
    // loaded. Segments that can be signed stand before and after it, so a pass that checked names
    // only on reaching them could leave a signature behind.
    ASSERT_EQ(zb_update_segf(zb.get(), too_long.c_str(), 0, "v", 1, ZB_UPDATE_NO_SIGN), 0);
    ASSERT_EQ(zb_update_seg(zb.get(), "after_it", 0, "v", 1), 0);
    const auto before = zt::segment_names(zb.get(), false);
    errno = 0;
    EXPECT_EQ(zb_sign_unsigned_segments(zb.get()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(zt::reported(), "ZEBLIB: Could not sign segment '" + too_long + "'");
    EXPECT_EQ(zt::segment_names(zb.get(), false), before) << "nothing signed";
}

TEST_F(Signed, SignUnsignedSegmentsStopsAtTheFirstFailureAndSaysWhich)
{
    // An image held in memory, so that its driver can be made to fail at a chosen write.
    zt::mem_image im;
    im.put("pagesize", kPage);
    im.put_quad("imagesize", 0);
    im.put("case_num", 0, zt::text("C"));
    zt::mem_image_for_next_open(&im);
    // A copy of the driver table: changing it here leaves the shared one as it was for other
    // tests.
    zb_vnode v = zt::mem_vnode;
    v.flags = 0;
    /* The second signature write fails. */
    static int signature_writes;
    // The counter is static because a lambda used as a plain function pointer cannot capture. It
    // keeps its value between runs of the test, so it is set back here.
    signature_writes = 0;
    v.update_seg = [](zb_handle *h, const char *name, uint32_t arg, const void *value, size_t n) {
        // Only the second signature write fails and a third one would succeed. A pass that went on
        // after the failure would therefore end with more than one signature.
        if (zb_has_suffix(name, "/sha256") && ++signature_writes == 2) {
            errno = ENOSPC;
            return -1;
        }
        return zt::mem_vnode.update_seg(h, name, arg, value, n);
    };
    zb_handle *zb = zb_open_with("mem", O_RDWR, 0, &v);
    // The image was meant for the one open above; clearing it keeps a later open from getting a
    // pointer to this local object.
    zt::mem_image_for_next_open(nullptr);
    ASSERT_NE(zb, nullptr);
    zb_set_reporter(zb, zt::collecting_reporter);
    // No image key is installed, so storing the certificate makes no signature and the counter is
    // still 0 when the pass begins.
    ASSERT_EQ(zb_load_signing_identity(zb, signer.key_file.c_str(), signer.cert_file.c_str()), 0);
    zt::reported().clear();
    EXPECT_EQ(zb_sign_unsigned_segments(zb), -1);
    // Worked out from the container and not from fixed names: the first segment without a
    // signature is the one the message has to name.
    size_t signed_now = 0;
    std::string failed;
    /* In the order the segments are listed (the map's). */
    for (const auto &[n, seg] : im.segs)
        if (zb_has_suffix(n, "/sha256"))
            continue;
        else if (im.has(n + "/sha256"))
            signed_now++;
        else if (failed.empty())
            failed = n;
    EXPECT_EQ(signed_now, 1u) << "the pass stops at the failure";
    EXPECT_EQ(zt::reported(), "ZEBLIB: Could not sign segment '" + failed + "'");
    zb_close(zb);
}

/* ---- automatic signing that fails ---- */

/* The in-memory container taking part in encryption and signing, with a
 * driver that refuses to store signature segments. */
int refuse_signatures(zb_handle *zb, const char *name, uint32_t arg, const void *value, size_t n)
{
    if (zb_has_suffix(name, "/sha256")) {
        // Sets errno as a full device would; the other writes are passed on to the in-memory
        // driver.
        errno = ENOSPC;
        return -1;
    }
    return zt::mem_vnode.update_seg(zb, name, arg, value, n);
}
// Built by a lambda that is called at once, so the table can be adjusted and still be const. The
// flags are cleared in the same way as in the test above.
const zb_vnode refusing_vnode = [] {
    zb_vnode v = zt::mem_vnode;
    v.flags = 0;
    v.update_seg = refuse_signatures;
    return v;
}();

TEST_F(Signed, AutomaticSigningThatFailsIsReportedAndTheWriteStands)
{
    zt::mem_image im;
    im.put("pagesize", kPage);
    im.put_quad("imagesize", 0);
    zt::mem_image_for_next_open(&im);
    zb_handle *zb = zb_open_with("mem", O_RDWR, 0, &refusing_vnode);
    zt::mem_image_for_next_open(nullptr);
    ASSERT_NE(zb, nullptr);
    zb_set_reporter(zb, zt::collecting_reporter);
    zt::reported().clear();

    // With the key installed first, loading the identity already tries to sign the certificate and
    // meets the refusing driver.
    ASSERT_EQ(zb_install_key(zb, kImageKey, 256), 0);
    // A signature that cannot be stored does not undo the load; the next check shows that it is
    // reported instead.
    EXPECT_EQ(zb_load_signing_identity(zb, signer.key_file.c_str(), signer.cert_file.c_str()), 0)
        << "the certificate is stored; only its signature is not";
    EXPECT_EQ(zt::reported(), "ZEBLIB: Could not sign segment 'cert-sha256'");

    // Each function makes its segment reach the driver and gives 0 on success, so both ways of
    // writing run through the same checks.
    struct {
        const char *label;
        const char *name;
        int (*write)(zb_handle *zb);
    } cases[] = {
        {"segment", "case_num",
         [](zb_handle *h) { return zb_update_seg(h, "case_num", 0, "CASE-7", 6); }},
        {"page", "page0",
         [](zb_handle *h) {
             const bytes page = zt::text_like(kPage);
             // The count only tells that the data was taken; the purge sends the page to the
             // driver, and with it comes the attempt to sign.
             const ptrdiff_t n = zb_write(h, page.data(), page.size());
             return n == static_cast<ptrdiff_t>(page.size()) ? zb_purge(h) : -1;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        zt::reported().clear();
        EXPECT_EQ(c.write(zb), 0);
        EXPECT_EQ(zt::reported(), std::string("ZEBLIB: Could not sign segment '") + c.name + "'");
        // The names are looked up in the container itself, so the suffix shows that the value was
        // stored, and stored encrypted, although its signature was refused.
        EXPECT_TRUE(im.has(std::string(c.name) + "/aes256"));
        EXPECT_FALSE(im.has(std::string(c.name) + "/sha256"));
    }
    zb_close(zb);
}

/* While a signing identity is loaded, with or without an image key, a
 * name that cannot carry a signature is refused before anything is
 * written; ZB_UPDATE_NO_SIGN writes it unsigned on purpose. */
TEST_F(Signed, ANameTooLongToSignIsRefusedBeforeAnythingIsWritten)
{
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        // Both rounds use the same image file, so the encrypted round finds the segments of the
        // plain one. The list of names is therefore taken again before every refused write.
        zt::handle_ptr zb = create();
        ASSERT_NE(zb, nullptr);
        zb_set_reporter(zb.get(), zt::collecting_reporter);
        if (encrypted) {
            ASSERT_EQ(zb_install_key(zb.get(), kImageKey, 256), 0);
        }
        ASSERT_EQ(
            zb_load_signing_identity(zb.get(), signer.key_file.c_str(), signer.cert_file.c_str()),
            0);
        const std::string longest = name_of(56, 'w');
        // One past the limit, and one well past it. The second shows that the refusal is not an
        // exact match on 57.
        for (size_t n : {size_t{57}, size_t{60}}) {
            const std::string name = name_of(n, 'x');
            const auto before = zt::segment_names(zb.get(), false);
            zt::reported().clear();
            errno = 0;
            EXPECT_EQ(zb_update_seg(zb.get(), name.c_str(), 0, "v", 1), -1);
            EXPECT_EQ(errno, ENAMETOOLONG);
            EXPECT_EQ(zt::reported(), "ZEBLIB: Segment name '" + name +
                                          "' is longer than 56 characters and cannot be signed; "
                                          "it was not written");
            EXPECT_EQ(zt::segment_names(zb.get(), false), before) << "nothing written";
        }
        // The greatest length that can be signed passes the same check, so the limit is neither
        // too strict nor too loose by one.
        EXPECT_EQ(zb_update_seg(zb.get(), longest.c_str(), 0, "v", 1), 0);
        EXPECT_EQ(stored(zb.get(), longest).value, zt::text("v"));
        /* Its signature's name has no room for the encrypted suffix: it is
         * read as it is, not as its own encrypted form. */
        if (encrypted) {
            EXPECT_EQ(zb_verify_segment(zb.get(), longest.c_str()), 0);
        }
        const std::string name = name_of(60, 'y');
        // The same length that was refused above is accepted with the flag, and the value can be
        // read back in both rounds.
        EXPECT_EQ(zb_update_segf(zb.get(), name.c_str(), 0, "v", 1, ZB_UPDATE_NO_SIGN), 0);
        EXPECT_EQ(stored(zb.get(), name).value, zt::text("v"));
    }
    /* Without a signing identity any name the driver takes is written. */
    zt::handle_ptr zb = create();
    // The image still holds the certificate from the rounds above. The rule depends on the
    // identity loaded into a handle and not on what the image contains.
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb_update_seg(zb.get(), name_of(60, 'z').c_str(), 0, "v", 1), 0);
}

} // namespace
