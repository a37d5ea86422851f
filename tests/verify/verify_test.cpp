/*
 * verify_test.cpp -- zb_verify_image against someone who wants it to pass
 * wrongly.  A signed image is made with the library's public calls the way
 * a copying program makes one (pages signed as written, metadata, stored
 * digests, every segment signed, a bill of materials listing them all);
 * each attack then edits a copy of it through the public segment calls
 * without signing (ZB_UPDATE_NO_SIGN, zb_del_seg) and must fail, with
 * exactly the problems that name what was done.  Also the verdicts of
 * unsigned images and of images with nothing to compare, the signer
 * checked or not, pages listed as absent, undecodable pages, encrypted
 * images, the trusted certificate file, interruption, the records' sizes
 * and the handle's settings after the call.
 */
#include "support/environment.h"
#include "support/mem_image.h"
#include "support/signing_keys.h"
#include "support/support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zb_bill_of_materials.h>
#include <zb_segment_list.h>
#include <zeblib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using zt::bytes;

// Builds signed images, alters copies of them and compares the verdict and problem texts of
// zb_verify_image with exact expectations. make_image turns an image_spec into a file; the Verify
// fixture makes two such images for the whole suite, and tests that change an image work on a copy
// or on a new one in their own directory. Edits made with put are stored without signing, so the
// older signatures and bill entries stay behind to contradict them. verify runs the check and
// gathers what its callbacks report in an outcome. Most lists of problems are compared in order,
// so a changed order of reporting fails tests too.
constexpr uint32_t kPage = 4096;
// The suite's data is 5 * 4096 + 1000 = 21480 bytes: pages 0 to 4 are full and page 5 holds 1000
// bytes. A change to that length must change this count too.
constexpr size_t kPages = 6; /* the last one partial */

// Computed with OpenSSL directly, so that an expected digest does not come from the library under
// test. The buffer takes its size from the algorithm: 16 bytes for MD5, 20 for SHA-1, 32 for
// SHA-256.
bytes digest_of(const EVP_MD *md, const bytes &data)
{
    bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr), 1);
    return out;
}

/* What a copying program would write. */
struct image_spec {
    // The full content, holes included. The stored digests are taken from it, so a page named in
    // holes must be zeros here, or the digests will not match what the image reads as.
    bytes data;
    std::vector<std::pair<std::string, std::string>> metadata;
    std::set<int64_t> holes;       /* pages never written */
    // Has an effect only when a bill is written, that is with a signer set and bill true.
    bool list_holes = true;        /* as absent, in the bill */
    // Not owned: the identity must outlive the call to make_image.
    const zt::pem_identity *signer = nullptr; /* null: not signed */
    bool digests = true;           /* md5, sha1, sha256 */
    // 0 leaves the library's own limit in place.
    uint64_t member_size = 0;      /* a directory of members: the most each holds */
    bool bill = true;
};

// The order of the steps matters: page size and identity before the first write, the stored values
// after the pages, then the signing, and the bill last, since it lists what the image holds by
// then. An ASSERT leaves this function only; the failure is recorded, but the calling test goes
// on.
void make_image(const std::string &path, const image_spec &s)
{
    zt::handle_ptr zb = zt::open_image(path, O_RDWR | O_CREAT);
    ASSERT_NE(zb, nullptr) << path;
    ASSERT_EQ(zb_change_pagesize(zb.get(), kPage), 0);
    if (s.member_size) {
        ASSERT_EQ(zb_set_max_file_size(zb.get(), static_cast<int64_t>(s.member_size)), 0);
    }
    // Loaded ahead of the page loop so that pages are signed as they are written. Without a signer
    // the function ends after imagesize, with neither signatures nor a bill.
    if (s.signer) {
        ASSERT_EQ(zb_load_signing_identity(zb.get(), s.signer->key_file.c_str(),
                                           s.signer->cert_file.c_str()),
                  0);
    }
    // Rounds up, so that a partial last page counts: (21480 + 4095) / 4096 gives 6. Empty data
    // gives 0 pages and the loop is passed over.
    const size_t pages = (s.data.size() + kPage - 1) / kPage;
    for (size_t p = 0; p < pages; p++) {
        if (s.holes.count(static_cast<int64_t>(p)))
            continue;
        // A full page except at the end: for page 5 it is min(4096, 21480 - 20480) = 1000.
        const size_t n = std::min<size_t>(kPage, s.data.size() - p * kPage);
        // The position is set for each page written, because a skipped hole would otherwise shift
        // the pages after it down.
        ASSERT_EQ(zb_seek(zb.get(), static_cast<int64_t>(p * kPage), SEEK_SET),
                  static_cast<int64_t>(p * kPage));
        ASSERT_EQ(zb_write(zb.get(), s.data.data() + p * kPage, n), static_cast<ptrdiff_t>(n));
    }
    ASSERT_EQ(zb_purge(zb.get()), 0);
    for (const auto &[name, value] : s.metadata) {
        ASSERT_EQ(zb_update_seg(zb.get(), name.c_str(), 0, value.data(), value.size()), 0)
            << name;
    }
    if (s.digests) {
        // Taken over the whole of s.data and not read back from the image, so that a page stored
        // wrongly shows up later as a stored digest that differs.
        for (const auto &[name, md] : {std::pair{"md5", EVP_md5()}, std::pair{"sha1", EVP_sha1()},
                                       std::pair{"sha256", EVP_sha256()}}) {
            const bytes d = digest_of(md, s.data);
            ASSERT_EQ(zb_update_seg(zb.get(), name, 0, d.data(), d.size()), 0);
        }
    }
    // The exact length in bytes. With a partial last page it is no multiple of the page size, so
    // it cannot be told from the number of pages.
    ASSERT_EQ(zb_update_quad(zb.get(), "imagesize", s.data.size()), 0);
    if (!s.signer)
        return;
    // The result is a number of segments signed, which depends on the metadata given, so only a
    // negative value counts as failure here.
    ASSERT_GE(zb_sign_unsigned_segments(zb.get()), 0);
    if (!s.bill)
        return;
    zb_bill_of_materials bom;
    ASSERT_EQ(bom.start(s.signer->cert_file.c_str(), s.signer->key_file.c_str()), 0);
    zb_segment_list list;
    ASSERT_EQ(list.load(zb.get()), 0);
    std::set<std::string> listed; /* a name each member holds is listed once */
    for (const auto &e : list) {
        // Signature segments get no entry of their own: the bill lists what is signed. The insert
        // comes second in the condition, so their names do not enter the set either.
        if (zb_is_signature_segment(e.name.c_str()) || !listed.insert(e.name).second)
            continue;
        // Negative for a name that is not a page's, which sends the segment to the other branch.
        const int64_t page = zb_page_number_of(e.name.c_str());
        if (page >= 0) {
            const size_t from = static_cast<size_t>(page) * kPage;
            // The page's hash comes from the source data, not from the stored segment, so it
            // covers the plain content whether or not the image is encrypted. For page 5 the slice
            // starts at 20480 and is 1000 bytes long. The name and an arg of 0 go into the digest
            // as well, which ties the hash to this page number.
            const bytes slice = zt::slice(s.data, from, std::min<size_t>(kPage, s.data.size() - from));
            const bytes d = zt::sha256(zt::digest_input(e.name, 0, slice));
            bom.add_hash(e.name.c_str(), ZB_SIGMODE_PAGE, d.data(), d.size());
        } else {
            // Other segments are hashed from the image itself, since some of them, such as
            // badflag, are written by the library and their values are not known here.
            ASSERT_EQ(bom.add_segment(zb.get(), e.name.c_str()), 0) << e.name;
        }
    }
    // A hole has no segment, so the loop above did not meet it; its name is put together here from
    // the page number.
    if (s.list_holes)
        for (int64_t h : s.holes)
            bom.add_absent(("page" + std::to_string(h)).c_str());
    // The bill must be finished before it is written. The list passed to write is the one loaded
    // before the bill existed.
    ASSERT_NE(bom.finish(), nullptr);
    ASSERT_EQ(bom.write(zb.get(), list), 0);
}

// A copy of the fields of a zb_verify_problem, with strings of its own, so that nothing kept here
// points into the record the callback was handed.
struct seen_problem {
    int kind;
    std::string segment, text;
    int64_t first, last;
};

// All that one run gave: the return value, the report and what the callbacks were told, in the
// order they were called. The verdict stays at -9 when the image could not be opened and no check
// was run.
struct outcome {
    int verdict = -9;
    zb_verify_report report = ZB_VERIFY_REPORT_INIT;
    std::vector<seen_problem> problems;
    std::vector<std::string> bills; /* "name readable valid listed matching" */

    // Puts the name of the kind before the text, as in "unsigned: segment case_note is not
    // signed", so that one comparison of strings covers both the kind and the wording.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> t;
        for (const auto &p : problems)
            t.push_back(std::string(zb_verify_problem_name(p.kind)) + ": " + p.text);
        return t;
    }
};

// Runs the check on an open handle. The callbacks capture nothing, so that they convert to plain
// function pointers, and reach the outcome through context. The options hold pointers to out and
// to the characters of trusted, both of which live until the call returns.
outcome verify(zb_handle *zb, const std::string &trusted, uint32_t flags = 0)
{
    outcome out;
    zb_verify_options o;
    zb_verify_options_init(&o);
    // An empty name stands for no trusted certificate and is passed as null, not as an empty path.
    o.trusted_certificate_file = trusted.empty() ? nullptr : trusted.c_str();
    o.flags = flags;
    o.context = &out;
    o.problem = [](void *c, const zb_verify_problem *p) {
        static_cast<outcome *>(c)->problems.push_back(
            {p->kind, p->segment, p->text, p->first_page, p->last_page});
    };
    // Makes one line per bill, with the two flags before the two counts: a bill that is readable,
    // validly signed and has 19 entries, all matching, gives "zebbom0 1 1 19 19".
    o.bill = [](void *c, const zb_verify_bill *b) {
        static_cast<outcome *>(c)->bills.push_back(
            std::string(b->name) + " " + std::to_string(b->readable) + " " +
            std::to_string(b->signature_valid) + " " + std::to_string(b->listed) + " " +
            std::to_string(b->matching));
    };
    out.verdict = zb_verify_image(zb, &o, &out.report);
    // The report's own count must agree with the number of callbacks, which checks the two ways of
    // reporting against each other on each run through here.
    EXPECT_EQ(out.report.problems, out.problems.size());
    return out;
}

// Opens the image read-only for one check. A gtest ASSERT cannot be used in a function that
// returns a value, hence the EXPECT and the early return of an outcome whose verdict is still -9.
outcome verify(const std::string &path, const std::string &trusted, uint32_t flags = 0)
{
    zt::handle_ptr zb = zt::open_image(path);
    EXPECT_NE(zb, nullptr) << path;
    if (!zb)
        return {};
    return verify(zb.get(), trusted, flags);
}

// The handle is closed on return, so the change is over before a test opens the same path again to
// verify it.
void edit(const std::string &path, const std::function<void(zb_handle *)> &change)
{
    zt::handle_ptr zb = zt::open_image(path, O_RDWR);
    ASSERT_NE(zb, nullptr) << path;
    change(zb.get());
}

// A segment as stored, arg and value together, since a page's arg holds flags that say how its
// bytes are to be decoded.
struct stored_segment {
    uint32_t arg = 0;
    bytes value;
};

// Asks twice: with a null buffer for the length alone, then for the arg and the value into a
// buffer of that length.
stored_segment stored(zb_handle *zb, const std::string &name)
{
    stored_segment s;
    size_t len = 0;
    EXPECT_EQ(zb_get_seg(zb, name.c_str(), nullptr, nullptr, &len), 0) << name;
    // An empty value still gets one byte of room, because data() of an empty vector may be null,
    // and a null buffer is how the first call asks for the length only. The resize after the
    // second call takes the extra byte away.
    s.value.resize(std::max<size_t>(len, 1));
    EXPECT_EQ(zb_get_seg(zb, name.c_str(), &s.arg, s.value.data(), &len), 0) << name;
    s.value.resize(len);
    return s;
}

/* Stores a value as it is, unsigned. */
void put(zb_handle *zb, const std::string &name, const stored_segment &s)
{
    EXPECT_EQ(zb_update_segf(zb, name.c_str(), s.arg, s.value.data(), s.value.size(),
                             ZB_UPDATE_NO_SIGN),
              0)
        << name;
}
void put(zb_handle *zb, const std::string &name, const std::string &value)
{
    // Text goes in with an arg of 0 and without a terminator.
    put(zb, name, stored_segment{0, zt::text(value)});
}
void del(zb_handle *zb, const std::string &name)
{
    // Removes the named segment alone. Its signature is a segment of its own, name/sha256, and an
    // edit that wants it gone deletes that as well.
    EXPECT_EQ(zb_del_seg(zb, name.c_str()), 0) << name;
}

// Keys and the two images are made once, in SetUpTestSuite, and shared through static pointers.
// The tests must leave them unchanged, or the outcome would depend on the order the tests run in;
// whatever a test alters, it first copies or builds in here.
class Verify : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        dir = new zt::TempDir;
        signer = new zt::pem_identity(zt::make_identity(dir->path(), "signer"));
        /* Another key whose certificate has the same subject. */
        mkdir(dir->file("twin").c_str(), 0700);
        // The name signer is given a second time so that the subjects are equal; the directory of
        // its own keeps the two identities' files apart.
        twin = new zt::pem_identity(zt::make_identity(dir->file("twin"), "signer"));
        stranger = new zt::pem_identity(zt::make_identity(dir->path(), "stranger"));
        // The seed is 3 here and 4 for the other image: equal in length but different in content,
        // so a page taken from one fits in the other and is still wrong there.
        data = new bytes(zt::pattern(5 * kPage + 1000, 3));
        intact = new std::string(dir->file("intact.zeb"));
        make_image(*intact, plan(*data));
        other = new std::string(dir->file("other.zeb"));
        // Signed by the same key and with the same metadata as the intact image. A page moved over
        // together with its signature therefore still has a valid one, which leaves the bill and
        // the stored digests to tell.
        make_image(*other, plan(zt::pattern(5 * kPage + 1000, 4)));
    }
    static void TearDownTestSuite()
    {
        // The directory goes last, since its destructor removes the files that the objects deleted
        // before it name.
        delete other;
        delete intact;
        delete data;
        delete stranger;
        delete twin;
        delete signer;
        delete dir;
    }
    // The usual signed image: three metadata segments, digests and a bill. It reads the static
    // signer, so it can be called only after SetUpTestSuite has set it.
    static image_spec plan(const bytes &d)
    {
        image_spec s;
        s.data = d;
        // The names are chosen as well as the values: one has characters that XML escapes, and one
        // is 56 characters long, which with "/sha256" makes a signature name of 63.
        s.metadata = {{"case_num", "case 41"},
                      {"o'brien&co", "a name the bill escapes"},
                      {std::string(56, 'n'), "the longest name that can be signed"}};
        s.signer = signer;
        return s;
    }
    /* A fresh copy of the intact image. */
    std::string copy(const std::string &name, const std::string &from = *intact)
    {
        const std::string path = here.file(name);
        zt::write_file(path, zt::read_file(from));
        return path;
    }

    static zt::TempDir *dir;
    static zt::pem_identity *signer, *twin, *stranger;
    static bytes *data;
    static std::string *intact, *other;
    // gtest builds a new fixture object for each test, so each one gets an empty directory,
    // removed when it ends.
    zt::TempDir here;
};
zt::TempDir *Verify::dir = nullptr;
zt::pem_identity *Verify::signer = nullptr;
zt::pem_identity *Verify::twin = nullptr;
zt::pem_identity *Verify::stranger = nullptr;
bytes *Verify::data = nullptr;
std::string *Verify::intact = nullptr;
std::string *Verify::other = nullptr;

TEST_F(Verify, AnIntactSignedImage)
{
    const outcome with = verify(*intact, signer->cert_file);
    EXPECT_EQ(with.texts(), std::vector<std::string>{});
    EXPECT_EQ(with.verdict, ZB_VERIFIED);
    EXPECT_EQ(with.report.verdict, ZB_VERIFIED);
    EXPECT_EQ(with.report.is_signed, 1);
    EXPECT_EQ(with.report.signer_checked, 1);
    EXPECT_EQ(with.report.bytes, data->size());
    EXPECT_EQ(with.report.bills, 1u);
    EXPECT_EQ(with.report.signatures, with.report.signatures_valid);
    // A lower bound, 6 + 6 = 12, because the library adds segments of its own. The case below that
    // strips the signatures names 6 pages and 13 other segments.
    EXPECT_GE(with.report.signatures, kPages + 6);
    EXPECT_EQ(bytes(with.report.md5, with.report.md5 + 16), digest_of(EVP_md5(), *data));
    EXPECT_EQ(bytes(with.report.sha1, with.report.sha1 + 20), digest_of(EVP_sha1(), *data));
    EXPECT_EQ(bytes(with.report.sha256, with.report.sha256 + 32), digest_of(EVP_sha256(), *data));
    EXPECT_EQ(with.report.md5_state, ZB_DIGEST_MATCHES);
    EXPECT_EQ(with.report.sha1_state, ZB_DIGEST_MATCHES);
    EXPECT_EQ(with.report.sha256_state, ZB_DIGEST_MATCHES);
    ASSERT_EQ(with.bills.size(), 1u);
    // The number comes from the report and is used for both listed and matching: the bill must
    // have as many entries as there are signatures, and all of them must match.
    const std::string n = std::to_string(with.report.signatures);
    EXPECT_EQ(with.bills[0], "zebbom0 1 1 " + n + " " + n) << "one entry per signed segment";

    /* Without a trusted certificate the same holds, and says that the
     * signer was not checked; asked for a checked signer, it fails. */
    const outcome without = verify(*intact, "");
    EXPECT_EQ(without.texts(), std::vector<std::string>{});
    EXPECT_EQ(without.verdict, ZB_VERIFIED_SIGNER_NOT_CHECKED);
    EXPECT_EQ(without.report.signer_checked, 0);
    const outcome required = verify(*intact, "", ZB_VERIFY_OPT_REQUIRE_SIGNATURE);
    EXPECT_EQ(required.verdict, ZB_VERIFY_FAILED);
    EXPECT_EQ(required.texts(),
              std::vector<std::string>{
                  "signer-not-checked: the signer was not checked against a trusted certificate"});
    EXPECT_EQ(verify(*intact, signer->cert_file, ZB_VERIFY_OPT_REQUIRE_SIGNATURE).verdict,
              ZB_VERIFIED);

    /* Another signer is not trusted, whatever its subject. */
    for (const zt::pem_identity *id : {stranger, twin}) {
        // The twin has the signer's subject but another key, so a comparison by subject alone
        // would let it through. Only the first problem is compared here, whatever follows it.
        const outcome o = verify(*intact, id->cert_file);
        EXPECT_EQ(o.verdict, ZB_VERIFY_FAILED) << id->cert_file;
        ASSERT_FALSE(o.problems.empty());
        EXPECT_EQ(o.texts()[0], "untrusted-signer: the signer (cert-sha256) is not the "
                                "certificate in " +
                                    id->cert_file);
    }
}

/* Each attack on a copy of the intact image, and the problems it must
 * give with the signer's certificate trusted: exactly these. */
TEST_F(Verify, EveryAttackFails)
{
    // Must equal the long name in plan(), since the case that strips the signatures expects it in
    // its list.
    const std::string n56(56, 'n');
    // One edit of a copy and the problems it must give, in order, with the signer's certificate
    // trusted. without_trusted is the verdict when no certificate is given; one entry sets it to
    // something other than failure.
    struct attack {
        const char *label;
        std::function<void(zb_handle *)> change;
        std::vector<std::string> problems;
        int without_trusted = ZB_VERIFY_FAILED;
    } attacks[] = {
        {"a value changed",
         [](zb_handle *zb) { put(zb, "case_num", "case 42"); },
         {"bad-signature: the signature of case_num does not hold",
          "digest-mismatch: zebbom0: the digest of case_num does not match"}},
        {"an arg changed",
         [](zb_handle *zb) { put(zb, "case_num", stored_segment{7, zt::text("case 41")}); },
         {"bad-signature: the signature of case_num does not hold",
          "digest-mismatch: zebbom0: the digest of case_num does not match"}},
        {"two pages swapped",
         [](zb_handle *zb) {
             // Both pages are read before either is written; otherwise the second put would store
             // what the first had just put there. The signatures stay where they were, so each now
             // belongs to the other page's content. Neighbouring pages with the same problem are
             // reported as one range, 1-2.
             const stored_segment p1 = stored(zb, "page1"), p2 = stored(zb, "page2");
             put(zb, "page1", p2);
             put(zb, "page2", p1);
         },
         {"bad-signature: the signatures of pages 1-2 do not hold",
          "digest-mismatch: zebbom0: the digests of pages 1-2 do not match",
          "stored-digest: md5 of the image differs from the stored one",
          "stored-digest: sha1 of the image differs from the stored one",
          "stored-digest: sha256 of the image differs from the stored one"}},
        {"a signature moved to another segment",
         [](zb_handle *zb) { put(zb, "case_num/sha256", stored(zb, "o'brien&co/sha256")); },
         {"bad-signature: the signature of case_num does not hold"}},
        {"the signer's certificate replaced",
         [](zb_handle *zb) {
             // Only the signature of the certificate segment itself is expected to fail. The
             // others still hold although the stored certificate has changed, because with a
             // trusted certificate given they are checked against that one.
             const bytes pem = zt::read_file(stranger->cert_file);
             put(zb, "cert-sha256", stored_segment{0, pem});
         },
         {"untrusted-signer: the signer (cert-sha256) is not the certificate in " +
              signer->cert_file,
          "bad-signature: the signature of cert-sha256 does not hold",
          "digest-mismatch: zebbom0: the digest of cert-sha256 does not match"}},
        {"an unsigned segment added",
         [](zb_handle *zb) { put(zb, "case_note", "added later"); },
         {"unsigned: segment case_note is not signed",
          "unlisted: segment case_note is not listed by any bill of materials"}},
        {"a segment deleted with its signature, the bill kept",
         [](zb_handle *zb) {
             // Metadata is no part of the image content, so the stored digests still match and no
             // signature is left to fail. The bill alone remembers that the segment was there.
             del(zb, "case_num");
             del(zb, "case_num/sha256");
         },
         {"listed-missing: zebbom0 lists case_num, which the image does not hold"}},
        {"a bill of materials from another image signed by the same key",
         [](zb_handle *zb) {
             // The foreign bill has a valid signature, being made with the same key. What differs
             // between the two images is the data, the digests over it and the random badflag; the
             // metadata and the image size are equal, so their entries match and are not reported.
             zt::handle_ptr o = zt::open_image(*other);
             put(zb, "zebbom0", stored(o.get(), "zebbom0"));
         },
         {"digest-mismatch: zebbom0: the digests of pages 0-5 do not match",
          "digest-mismatch: zebbom0: the digest of badflag does not match",
          "digest-mismatch: zebbom0: the digest of md5 does not match",
          "digest-mismatch: zebbom0: the digest of sha1 does not match",
          "digest-mismatch: zebbom0: the digest of sha256 does not match"}},
        {"a segment deleted with its signature and the bill",
         [](zb_handle *zb) {
             // All the signatures that remain are valid and the digests still match, so the lack
             // of a bill is the one thing left to notice.
             del(zb, "case_num");
             del(zb, "case_num/sha256");
             del(zb, "zebbom0");
         },
         {"no-bill: the image is signed but holds no bill of materials"}},
        {"cut short: the last page, imagesize, the digests and the bill deleted",
         [](zb_handle *zb) {
             // Each name goes together with its signature, so no stray signature is left to
             // report. The remaining 5 pages are whole and validly signed and there is no digest
             // to contradict them; what gives it away is the missing size and the missing bill.
             for (const char *n : {"page5", "imagesize", "md5", "sha1", "sha256"}) {
                 del(zb, n);
                 del(zb, std::string(n) + "/sha256");
             }
             del(zb, "zebbom0");
         },
         {"imagesize: the image size (imagesize) is missing",
          "no-bill: the image is signed but holds no bill of materials"}},
        {"a page spliced in from another image, the digests and the bill deleted",
         [](zb_handle *zb) {
             // The page comes with its own signature, valid for this name and key, and the digests
             // it would contradict are removed. That leaves the missing bill as the one problem.
             zt::handle_ptr o = zt::open_image(*other);
             put(zb, "page2", stored(o.get(), "page2"));
             put(zb, "page2/sha256", stored(o.get(), "page2/sha256"));
             for (const char *n : {"md5", "sha1", "sha256"}) {
                 del(zb, n);
                 del(zb, std::string(n) + "/sha256");
             }
             del(zb, "zebbom0");
         },
         {"no-bill: the image is signed but holds no bill of materials"}},
        {"a page spliced in from another image, the bill kept",
         [](zb_handle *zb) {
             // The same splice with the bill and the digests left in place. No bad-signature line
             // is expected, since the page's signature is genuine; the bill's hash and the three
             // digests show the change.
             zt::handle_ptr o = zt::open_image(*other);
             put(zb, "page2", stored(o.get(), "page2"));
             put(zb, "page2/sha256", stored(o.get(), "page2/sha256"));
         },
         {"digest-mismatch: zebbom0: the digest of page 2 does not match",
          "stored-digest: md5 of the image differs from the stored one",
          "stored-digest: sha1 of the image differs from the stored one",
          "stored-digest: sha256 of the image differs from the stored one"}},
        {"an unsigned zebbom-1",
         [](zb_handle *zb) { put(zb, "zebbom-1", "<x/>"); },
         {"unsigned: segment zebbom-1 is not signed",
          "unlisted: segment zebbom-1 is not listed by any bill of materials"}},
        {"an unsigned zebbom 7",
         [](zb_handle *zb) { put(zb, "zebbom 7", "<x/>"); },
         {"unsigned: segment zebbom 7 is not signed",
          "unlisted: segment zebbom 7 is not listed by any bill of materials"}},
        {"an unsigned zebbom+0",
         [](zb_handle *zb) { put(zb, "zebbom+0", "<x/>"); },
         {"unsigned: segment zebbom+0 is not signed",
          "unlisted: segment zebbom+0 is not listed by any bill of materials"}},
        {"an unsigned name that looks like a key segment",
         [](zb_handle *zb) { put(zb, "zebkey_evp_extra", "not a key"); },
         {"unsigned: segment zebkey_evp_extra is not signed",
          "unlisted: segment zebkey_evp_extra is not listed by any bill of materials"}},
        {"an unsigned name that looks like a page",
         [](zb_handle *zb) { put(zb, "page 5", stored(zb, "page5")); },
         {"unsigned: segment page 5 is not signed",
          "unlisted: segment page 5 is not listed by any bill of materials"}},
        {"a second bill that is no bill",
         [](zb_handle *zb) { put(zb, "zebbom1", "<zebbom/>"); },
         {"bad-bill: zebbom1 is not a bill of materials"}},
        {"every signature stripped",
         [](zb_handle *zb) {
             // segment_names returns a vector of its own, so deleting while going through it does
             // not disturb the loop. The bill is kept and is not in the list of problems, as it
             // carries its signature within itself.
             for (const std::string &n : zt::segment_names(zb, false))
                 if (zb_has_suffix(n, "/sha256"))
                     del(zb, n);
         },
         {"unsigned: pages 0-5 are not signed", "unsigned: segment badflag is not signed",
          "unsigned: segment badsectors is not signed",
          "unsigned: segment zeblib_version is not signed",
          "unsigned: segment zeb_file_type is not signed",
          "unsigned: segment pagesize is not signed", "unsigned: segment cert-sha256 is not signed",
          "unsigned: segment case_num is not signed", "unsigned: segment o'brien&co is not signed",
          "unsigned: segment " + n56 + " is not signed", "unsigned: segment md5 is not signed",
          "unsigned: segment sha1 is not signed", "unsigned: segment sha256 is not signed",
          "unsigned: segment imagesize is not signed"}},
        {"every signature, the certificate and the bill stripped",
         [](zb_handle *zb) {
             // With signatures, certificate and bill all gone, nothing marks the image as having
             // been signed. Only a caller who names a certificate or requires a signature learns
             // of it.
             for (const std::string &n : zt::segment_names(zb, false))
                 if (zb_has_suffix(n, "/sha256"))
                     del(zb, n);
             del(zb, "cert-sha256");
             del(zb, "zebbom0");
         },
         {"not-signed: the image is not signed, so not by " + signer->cert_file},
         /* Unsigned now: its stored digests still match, which is all an
          * unsigned image has to show (is_signed 0; a required signature
          * fails it, below). */
         ZB_VERIFIED},
        {"a page deleted with its signature, the bill kept",
         [](zb_handle *zb) {
             // The bill lists the page too, but the loss is reported once, as page-missing, and
             // not a second time as listed-missing. The page reads as zeros, so the three digests
             // differ.
             del(zb, "page3");
             del(zb, "page3/sha256");
         },
         {"page-missing: page 3 is missing inside the image size (read as zeros)",
          "stored-digest: md5 of the image differs from the stored one",
          "stored-digest: sha1 of the image differs from the stored one",
          "stored-digest: sha256 of the image differs from the stored one"}},
        {"a signature of nothing",
         [](zb_handle *zb) { put(zb, "ghost/sha256", stored(zb, "case_num/sha256")); },
         {"stray-signature: signature ghost/sha256 signs a segment the image does not hold"}},
        {"the image size cut by a page",
         [](zb_handle *zb) {
             // The size becomes 4 * 4096 + 1000 = 17384 instead of 21480. The pages are untouched
             // and their signatures hold; the digests differ because they now run over fewer
             // bytes.
             put(zb, "imagesize", stored_segment{ZB_ARG_QUAD, zt::quad(4 * kPage + 1000)});
         },
         {"stored-digest: md5 of the image differs from the stored one",
          "stored-digest: sha1 of the image differs from the stored one",
          "stored-digest: sha256 of the image differs from the stored one",
          "bad-signature: the signature of imagesize does not hold",
          "digest-mismatch: zebbom0: the digest of imagesize does not match"}},
    };
    int i = 0;
    for (const auto &a : attacks) {
        SCOPED_TRACE(a.label);
        // Each edit gets a copy of its own, so that one cannot add to the problems of the next.
        const std::string path = copy("attack" + std::to_string(i++) + ".zeb");
        edit(path, a.change);
        const outcome o = verify(path, signer->cert_file);
        EXPECT_EQ(o.verdict, ZB_VERIFY_FAILED);
        // The whole list is compared, in order: a problem too many fails the test as much as one
        // too few.
        EXPECT_EQ(o.texts(), a.problems);
        /* Without the trusted certificate it fails just the same, and
         * whenever a signature is required. */
        const outcome untrusted = verify(path, "");
        EXPECT_EQ(untrusted.verdict, a.without_trusted);
        if (a.without_trusted == ZB_VERIFIED) {
            // Confirms why this edit passes without a certificate: the image counts as unsigned,
            // not as signed and intact.
            EXPECT_EQ(untrusted.report.is_signed, 0);
        }
        EXPECT_EQ(verify(path, "", ZB_VERIFY_OPT_REQUIRE_SIGNATURE).verdict, ZB_VERIFY_FAILED);
    }
}

/* A name stored more than once, added to the file's bytes (the segment
 * calls replace a value instead): segment access reads one copy, the
 * segment list shows every one, so that a forged copy beside the signed
 * one must fail the image wherever it lies. */
TEST_F(Verify, ASegmentStoredMoreThanOnce)
{
    // The position of the added copy matters because the first one in the file is the one read.
    // With the forged copy behind, the signed value is still what gets checked and only the double
    // storage is reported; with it in front, the signature and the bill's digest fail too.
    struct copy_case {
        const char *label;
        std::vector<zt::zeb_seg> added;
        bool in_front; /* before the first segment, else at the end */
        std::vector<std::string> problems;
    } cases[] = {
        {"a forged copy after the signed one",
         {{"case_num", 0, zt::text("case 666")}},
         false,
         {"unsigned: segment case_num is stored twice: only one copy can be checked"}},
        {"a forged copy before the signed one",
         {{"case_num", 0, zt::text("case 666")}},
         true,
         {"unsigned: segment case_num is stored twice: only one copy can be checked",
          "bad-signature: the signature of case_num does not hold",
          "digest-mismatch: zebbom0: the digest of case_num does not match"}},
        {"a forged page after the signed one",
         {{"page2", 0, zt::pattern(kPage, 9)}},
         false,
         {"unsigned: segment page2 is stored twice: only one copy can be checked"}},
        {"a signature stored three times",
         {{"case_num/sha256", 0, zt::text("not a signature")},
          {"case_num/sha256", 0, zt::text("nor this")}},
         false,
         {"unsigned: segment case_num/sha256 is stored 3 times: only one copy can be checked"}},
    };
    int i = 0;
    for (const copy_case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = copy("twice" + std::to_string(i++) + ".zeb");
        zt::builder b;
        for (const zt::zeb_seg &sg : c.added)
            zt::zeb_segment(b, sg.name, sg.arg, sg.value);
        bytes file = zt::read_file(path);
        // The file header "ZEB10\r\n\0" is 8 bytes long, so begin() + 8 is where the first segment
        // starts. Inserting any earlier would break the header itself.
        file.insert(c.in_front ? file.begin() + 8 : file.end(), b.b.begin(), b.b.end());
        zt::write_file(path, file);
        const outcome o = verify(path, signer->cert_file);
        EXPECT_EQ(o.verdict, ZB_VERIFY_FAILED);
        EXPECT_EQ(o.texts(), c.problems);
        EXPECT_EQ(verify(path, "").verdict, ZB_VERIFY_FAILED);
    }
}

/* A directory of members keeps the case record (the page size among it)
 * in each member: copies that the image writes itself are not taken for a
 * forged second copy. */
TEST_F(Verify, TheCaseRecordInEveryMemberOfADirectory)
{
    image_spec s = plan(*data);
    // 8192 bytes a member against 21480 bytes of data, so that the image has to be spread over
    // several members.
    s.member_size = 2 * kPage;
    const std::string path = here.file("members.zbd");
    make_image(path, s);
    zt::handle_ptr zb = zt::open_image(path);
    ASSERT_NE(zb, nullptr);
    size_t copies = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const std::string &n : zt::segment_names(zb.get(), false))
        copies += n == "pagesize";
    // Guards the test itself: if the image had not been split, there would be no repeated name and
    // the checks below would prove nothing.
    ASSERT_GT(copies, 1u) << "every member holds the page size";
    const outcome o = verify(zb.get(), signer->cert_file);
    EXPECT_EQ(o.texts(), std::vector<std::string>{});
    EXPECT_EQ(o.verdict, ZB_VERIFIED);
}

/* The image re-signed by another key whose certificate has the same
 * subject: whole and consistent, so only a trusted certificate tells. */
TEST_F(Verify, ReSignedByAnotherKeyWithTheSameSubject)
{
    const std::string path = here.file("twin.zeb");
    image_spec s = plan(*data);
    // The one difference from the intact image's plan is the key, so whatever is reported below
    // comes from the signer and not from the content.
    s.signer = twin;
    make_image(path, s);
    const outcome trusted = verify(path, signer->cert_file);
    EXPECT_EQ(trusted.verdict, ZB_VERIFY_FAILED);
    // With a certificate given, signatures are checked against it and not against the one stored
    // in the image, so all of them fail here. The bill fails in the same way, and as it is the
    // only one, the list ends with no-bill. The digests match and are not mentioned.
    EXPECT_EQ(trusted.texts(),
              (std::vector<std::string>{
                  "untrusted-signer: the signer (cert-sha256) is not the certificate in " +
                      signer->cert_file,
                  "untrusted-signer: zebbom0: not signed by the certificate in " +
                      signer->cert_file,
                  "bad-bill: zebbom0: its signature does not hold",
                  "bad-signature: the signatures of pages 0-5 do not hold",
                  "bad-signature: the signature of badflag does not hold",
                  "bad-signature: the signature of badsectors does not hold",
                  "bad-signature: the signature of zeblib_version does not hold",
                  "bad-signature: the signature of zeb_file_type does not hold",
                  "bad-signature: the signature of pagesize does not hold",
                  "bad-signature: the signature of cert-sha256 does not hold",
                  "bad-signature: the signature of case_num does not hold",
                  "bad-signature: the signature of o'brien&co does not hold",
                  "bad-signature: the signature of " + std::string(56, 'n') + " does not hold",
                  "bad-signature: the signature of md5 does not hold",
                  "bad-signature: the signature of sha1 does not hold",
                  "bad-signature: the signature of sha256 does not hold",
                  "bad-signature: the signature of imagesize does not hold",
                  "no-bill: no bill of materials of the image holds"}));
    // Without a certificate the image is consistent in itself and passes, but the verdict says
    // that the signer was not checked.
    const outcome unchecked = verify(path, "");
    EXPECT_EQ(unchecked.verdict, ZB_VERIFIED_SIGNER_NOT_CHECKED);
    EXPECT_EQ(unchecked.report.signer_checked, 0);
    EXPECT_EQ(verify(path, "", ZB_VERIFY_OPT_REQUIRE_SIGNATURE).verdict, ZB_VERIFY_FAILED);
    EXPECT_EQ(verify(path, twin->cert_file).verdict, ZB_VERIFIED);
}

/* Unsigned images: the stored digests are all there is to compare. */
TEST_F(Verify, UnsignedImagesAndNothingToVerify)
{
    // zeb false means a plain file of the data, to which digests and wrong_digest do not apply.
    // verdict and problems are those of a run that names no certificate and requires no signature.
    struct {
        const char *label;
        bool zeb;
        bool digests;
        bool wrong_digest;
        int verdict;
        std::vector<std::string> problems;
    } cases[] = {
        {"digests stored", true, true, false, ZB_VERIFIED, {}},
        {"a stored digest wrong", true, true, true, ZB_VERIFY_FAILED,
         {"stored-digest: sha1 of the image differs from the stored one"}},
        {"no digest", true, false, false, ZB_NOTHING_TO_VERIFY, {}},
        {"a raw image", false, false, false, ZB_NOTHING_TO_VERIFY, {}},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = here.file("u" + std::to_string(i++) + (c.zeb ? ".zeb" : ".raw"));
        if (c.zeb) {
            // signer stays null, so make_image stops after the metadata, the digests and the image
            // size.
            image_spec s;
            s.data = *data;
            s.digests = c.digests;
            make_image(path, s);
            // 20 bytes, the length of a real SHA-1, so that the value is what is wrong and not its
            // size.
            if (c.wrong_digest)
                edit(path, [](zb_handle *zb) { put(zb, "sha1", std::string(20, 'x')); });
        } else {
            zt::write_file(path, *data);
        }
        const outcome o = verify(path, "");
        EXPECT_EQ(o.verdict, c.verdict);
        EXPECT_EQ(o.texts(), c.problems);
        EXPECT_EQ(o.report.is_signed, 0);
        EXPECT_EQ(bytes(o.report.sha256, o.report.sha256 + 32), digest_of(EVP_sha256(), *data))
            << "the bytes are read whatever is stored";
        /* An unsigned image fails when a signer is asked for. */
        std::vector<std::string> also = c.problems;
        // The missing signature is reported ahead of the problems the image has anyway, so it goes
        // to the front of the list.
        also.insert(also.begin(),
                    "not-signed: the image is not signed, so not by " + signer->cert_file);
        const outcome trusted = verify(path, signer->cert_file);
        EXPECT_EQ(trusted.verdict, ZB_VERIFY_FAILED);
        EXPECT_EQ(trusted.texts(), also);
        // The text without a certificate's name, as there is none to give when a signature is
        // merely required.
        also[0] = "not-signed: the image is not signed";
        const outcome required = verify(path, "", ZB_VERIFY_OPT_REQUIRE_SIGNATURE);
        EXPECT_EQ(required.verdict, ZB_VERIFY_FAILED);
        EXPECT_EQ(required.texts(), also);
    }
}

/* A page never written reads as zeros: in a signed image it must be
 * listed as absent by the bill, and a page listed as absent must be. */
TEST_F(Verify, PagesListedAsAbsent)
{
    // change is null where the image is verified as it was made.
    struct {
        const char *label;
        bool list_holes;
        std::function<void(zb_handle *)> change;
        int verdict;
        std::vector<std::string> problems;
    } cases[] = {
        {"listed as absent", true, nullptr, ZB_VERIFIED, {}},
        {"not listed", false, nullptr, ZB_VERIFY_FAILED,
         {"page-missing: pages 1-2 are missing inside the image size (read as zeros)"}},
        {"listed as absent, then written",
         true,
         [](zb_handle *zb) { put(zb, "page2", stored(zb, "page0")); },
         ZB_VERIFY_FAILED,
         {"unsigned: page 2 is not signed",
          "listed-absent-present: zebbom0 lists page 2 as absent, but the image holds it",
          "stored-digest: md5 of the image differs from the stored one",
          "stored-digest: sha1 of the image differs from the stored one",
          "stored-digest: sha256 of the image differs from the stored one"}},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = here.file("holes" + std::to_string(i++) + ".zeb");
        image_spec s = plan(*data);
        // Pages 1 and 2, bytes 4096 to 12287, are zeroed in the source data as well as left out of
        // the image. The stored digests then match what the missing pages read as, and the bill's
        // view of them is all that is tested.
        for (size_t p : {size_t{1}, size_t{2}})
            std::fill(s.data.begin() + static_cast<ptrdiff_t>(p * kPage),
                      s.data.begin() + static_cast<ptrdiff_t>((p + 1) * kPage), 0);
        s.holes = {1, 2};
        s.list_holes = c.list_holes;
        s.metadata.clear();
        make_image(path, s);
        if (c.change)
            edit(path, c.change);
        const outcome o = verify(path, signer->cert_file);
        EXPECT_EQ(o.verdict, c.verdict);
        EXPECT_EQ(o.texts(), c.problems);
    }
}

/* A page whose stored bytes do not decode is named, and read as zeros for
 * the digests. */
TEST_F(Verify, UndecodablePages)
{
    const std::string path = copy("broken.zeb");
    // The signature and the bill's hash of page 4 are left as they were, but no problem of theirs
    // is expected: a page that cannot be decoded is reported as unreadable and nothing more, apart
    // from the digests it changes.
    edit(path, [](zb_handle *zb) {
        /* Compressed with zlib, by its arg, but not zlib data. */
        put(zb, "page4", stored_segment{ZB_PAGEFLAG_COMPRESSED | ZB_PAGEFLAG_ALG_ZLIB,
                                        zt::pattern(100, 9)});
    });
    zt::handle_ptr zb = zt::open_image(path);
    ASSERT_NE(zb, nullptr);
    zb_set_reporter(zb.get(), zt::collecting_reporter);
    // The collected text is shared between tests, so what earlier ones left in it must go before
    // the check below.
    zt::reported().clear();
    const outcome o = verify(zb.get(), signer->cert_file);
    // Shows that the failure comes from zlib refusing the data, and not from some earlier check of
    // the segment.
    EXPECT_NE(zt::reported().find("Z_DATA_ERROR"), std::string::npos) << zt::reported();
    EXPECT_EQ(o.verdict, ZB_VERIFY_FAILED);
    EXPECT_EQ(o.texts(), (std::vector<std::string>{
                             "page-unreadable: page 4 cannot be decoded (it reads as zeros)",
                             "stored-digest: md5 of the image differs from the stored one",
                             "stored-digest: sha1 of the image differs from the stored one",
                             "stored-digest: sha256 of the image differs from the stored one"}));
    ASSERT_FALSE(o.problems.empty());
    EXPECT_EQ(o.problems[0].segment, "page4");
    EXPECT_EQ(o.problems[0].first, 4);
    EXPECT_EQ(o.problems[0].last, 4);
    // The digest must equal that of the data with page 4, bytes 16384 to 20479, set to zeros. This
    // shows that reading goes on past the bad page and keeps the later bytes at their offsets.
    bytes zeroed = *data;
    std::fill(zeroed.begin() + 4 * kPage, zeroed.begin() + 5 * kPage, 0);
    EXPECT_EQ(bytes(o.report.sha256, o.report.sha256 + 32), digest_of(EVP_sha256(), zeroed));
}

/* An encrypted and signed image verifies with its key, and without it
 * names what it cannot decrypt. */
TEST_F(Verify, EncryptedImages)
{
    const std::string path = here.file("enc.zeb");
    {
        // The variable is set for this block only, and covers both the writing of the image and
        // the first check. It must be gone again by the last part of the test, which opens the
        // image without a key.
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", "correct horse");
        make_image(path, plan(*data));
        const outcome o = verify(path, signer->cert_file);
        EXPECT_EQ(o.texts(), std::vector<std::string>{});
        EXPECT_EQ(o.verdict, ZB_VERIFIED);
    }
    {
        /* The key rewrapped under another passphrase after signing: the
         * key segment changed, which verification leaves out. */
        zt::handle_ptr zb = zt::open_image(path, O_RDWR);
        ASSERT_NE(zb, nullptr);
        // Kept to prove below that the rewrap did change the stored key segment; without that, the
        // next check would say nothing about changed key segments.
        const bytes before = zt::segment(zb.get(), "zebkey_aes256");
        ASSERT_EQ(zb_rewrap_passphrase_key(zb.get(), "correct horse", "battery staple"), 0);
        EXPECT_NE(zt::segment(zb.get(), "zebkey_aes256"), before);
    }
    {
        // The pages and their signatures are as before; only the passphrase that unlocks the key
        // is new, so the image must still verify in full.
        zt::scoped_env pass("ZEBLIB_PASSPHRASE", "battery staple");
        const outcome o = verify(path, signer->cert_file);
        EXPECT_EQ(o.texts(), std::vector<std::string>{});
        EXPECT_EQ(o.verdict, ZB_VERIFIED);
    }
    // Opened with no passphrase in the environment: the blocks above have ended, and main removed
    // the caller's own setting before the tests began.
    zt::handle_ptr zb = zt::open_image(path);
    ASSERT_NE(zb, nullptr);
    ASSERT_EQ(zb_has_undecrypted_segments(zb.get()), 1) << "the fixture is encrypted";
    const outcome o = verify(zb.get(), signer->cert_file);
    EXPECT_EQ(o.verdict, ZB_VERIFY_FAILED);
    const std::vector<std::string> t = o.texts();
    // Looks for three lines among the problems instead of comparing the whole list: one for the
    // pages as a range, one for a metadata segment and one for the certificate.
    for (const char *expected :
         {"not-decrypted: pages 0-5 are encrypted and not decrypted (no key)",
          "not-decrypted: segment case_num is encrypted and not decrypted (no key)",
          "not-decrypted: segment cert-sha256 is encrypted and not decrypted (no key)"})
        EXPECT_NE(std::find(t.begin(), t.end(), expected), t.end()) << expected;
}

/* The trusted certificate is read only from a regular file holding one;
 * a FIFO is refused without waiting for a writer. */
TEST_F(Verify, TheTrustedCertificateFile)
{
    const std::string fifo = here.file("fifo"), notpem = here.file("not.pem");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    zt::write_file(notpem, std::string("no certificate\n"));
    // The last case is a file from the signer's own identity, but the private key: a regular file
    // that holds no certificate.
    struct {
        std::string file;
        std::string problem;
    } cases[] = {
        {here.file("missing.pem"),
         "trusted-certificate: " + here.file("missing.pem") +
             ": cannot be opened: No such file or directory"},
        {fifo, "trusted-certificate: " + fifo + ": not a regular file"},
        {here.path(), "trusted-certificate: " + here.path() + ": not a regular file"},
        {notpem, "trusted-certificate: " + notpem + ": no certificate in it"},
        {signer->key_file, "trusted-certificate: " + signer->key_file + ": no certificate in it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const outcome o = verify(*intact, c.file);
        EXPECT_EQ(o.verdict, ZB_VERIFY_FAILED);
        // A certificate that could not be read must not count as a check made, although the image
        // itself is intact.
        EXPECT_EQ(o.report.signer_checked, 0);
        ASSERT_FALSE(o.problems.empty());
        EXPECT_EQ(o.texts()[0], c.problem);
    }
}

TEST_F(Verify, TheProgressCallbackCanStopIt)
{
    zt::handle_ptr zb = zt::open_image(*intact);
    ASSERT_NE(zb, nullptr);
    // Passed as context, so that the callback, which captures nothing, can record its calls. It
    // asks for a stop once stop_after calls have been seen.
    struct progress {
        std::vector<uint64_t> seen;
        size_t stop_after;
    } p{{}, 2};
    zb_verify_options o = ZB_VERIFY_OPTIONS_INIT;
    o.context = &p;
    o.progress = [](void *c, uint64_t done, uint64_t total) {
        auto *pr = static_cast<progress *>(c);
        EXPECT_EQ(total, 5 * kPage + 1000u);
        pr->seen.push_back(done);
        // A result other than 0 stops the run. With stop_after 2 the second call, at 8192 bytes,
        // returns 1, and no third call may follow.
        return pr->seen.size() >= pr->stop_after ? 1 : 0;
    };
    zb_verify_report r = ZB_VERIFY_REPORT_INIT;
    EXPECT_EQ(zb_verify_image(zb.get(), &o, &r), ZB_VERIFY_INTERRUPTED);
    EXPECT_EQ(r.verdict, ZB_VERIFY_INTERRUPTED);
    EXPECT_EQ(p.seen, (std::vector<uint64_t>{kPage, 2 * kPage}));

    // The options still point at p, so the second run records into the cleared list. There are
    // only 6 calls, one per page, so 100 is not reached and the run goes to its end; the last
    // value is the full 21480 bytes.
    p = {{}, 100};
    EXPECT_EQ(zb_verify_image(zb.get(), &o, &r), ZB_VERIFIED_SIGNER_NOT_CHECKED);
    EXPECT_EQ(p.seen, (std::vector<uint64_t>{kPage, 2 * kPage, 3 * kPage, 4 * kPage, 5 * kPage,
                                             5 * kPage + 1000}));
}

/* Records of other sizes, null arguments, and the handle as it was. */
TEST_F(Verify, RecordsArgumentsAndTheHandleAfterwards)
{
    zt::handle_ptr zb = zt::open_image(*intact);
    ASSERT_NE(zb, nullptr);
    zb_verify_report r = ZB_VERIFY_REPORT_INIT;
    zb_verify_options o = ZB_VERIFY_OPTIONS_INIT;
    // Cleared first, so that the EINVAL below must come from this call.
    errno = 0;
    EXPECT_EQ(zb_verify_image(nullptr, nullptr, &r), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(zb_verify_image(zb.get(), nullptr, nullptr), -1);
    // The size field tells the library how large the caller's record is. Both 0 and anything
    // larger than the library's own record are refused, for the report here and for the options
    // below.
    r.size = 0;
    EXPECT_EQ(zb_verify_image(zb.get(), nullptr, &r), -1);
    r.size = sizeof r + 1;
    EXPECT_EQ(zb_verify_image(zb.get(), nullptr, &r), -1);
    r.size = sizeof r;
    o.size = 0;
    EXPECT_EQ(zb_verify_image(zb.get(), &o, &r), -1);
    o.size = sizeof o + 8;
    EXPECT_EQ(zb_verify_image(zb.get(), &o, &r), -1);

    /* An older caller's shorter records: only what they hold is written. */
    struct {
        zb_verify_report r;
        unsigned char guard[8];
    } old{};
    // Fills the record and the guard behind it with one known byte, so that any write past the
    // stated size can be seen afterwards.
    memset(&old, 0x5a, sizeof old);
    old.r.size = offsetof(zb_verify_report, problems);
    // Ends the options just before flags. The certificate name lies within the shorter record, as
    // the verdict shows: without it the result would be that the signer was not checked.
    o.size = offsetof(zb_verify_options, flags);
    o.trusted_certificate_file = signer->cert_file.c_str();
    EXPECT_EQ(zb_verify_image(zb.get(), &o, &old.r), ZB_VERIFIED);
    EXPECT_EQ(old.r.verdict, ZB_VERIFIED);
    EXPECT_EQ(old.r.size, offsetof(zb_verify_report, problems));
    const auto *raw = reinterpret_cast<const unsigned char *>(&old.r);
    // Runs from the first field beyond the stated size through the rest of the record and on into
    // the guard bytes.
    for (size_t i = offsetof(zb_verify_report, problems); i < sizeof old; i++)
        EXPECT_EQ(raw[i], 0x5a) << "byte " << i;

    /* The reading settings are put back. */
    EXPECT_EQ(zb_set_cache_pages(zb.get(), 7), 0);
    // The result is read as the setting before the call: 0 here, and 0 again after the
    // verification, which shows that it did not leave strict reading switched on.
    EXPECT_EQ(zb_set_strict_pages(zb.get(), 0), 0);
    EXPECT_EQ(zb_verify_image(zb.get(), nullptr, &r), ZB_VERIFIED_SIGNER_NOT_CHECKED);
    EXPECT_EQ(zb_set_strict_pages(zb.get(), 0), 0) << "strict pages off again";
    // Reads through the same handle once more, to show that it still gives the image's data after
    // the check.
    EXPECT_EQ(zt::read_at(zb.get(), 0, 100), zt::slice(*data, 0, 100));
}

/* A later bill of materials may list what was added after the first:
 * together they must list everything, and each must hold. */
TEST_F(Verify, ASecondBillOfMaterials)
{
    // from_other puts an entry into the second bill that does not fit this image; it has no effect
    // unless second_bill is set.
    struct {
        const char *label;
        bool second_bill;
        bool from_other;
        int verdict;
        std::vector<std::string> problems;
    } cases[] = {
        {"the addition listed by a second bill", true, false, ZB_VERIFIED, {}},
        {"the addition listed by no bill", false, false, ZB_VERIFY_FAILED,
         {"unlisted: segment late_note is not listed by any bill of materials"}},
        {"a second bill of another image", true, true, ZB_VERIFY_FAILED,
         {"digest-mismatch: zebbom1: the digest of case_num does not match"}},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = copy("second" + std::to_string(i++) + ".zeb");
        {
            // The handle lives in a block of its own, so that the image is closed before verify
            // opens it again.
            zt::handle_ptr zb = zt::open_image(path, O_RDWR);
            ASSERT_NE(zb, nullptr);
            ASSERT_EQ(zb_load_signing_identity(zb.get(), signer->key_file.c_str(),
                                               signer->cert_file.c_str()),
                      0);
            ASSERT_EQ(zb_update_seg(zb.get(), "late_note", 0, "added", 5), 0);
            // Two and not one: the certificate segment needs a signature again besides the new
            // note. That is why the second bill lists both.
            ASSERT_EQ(zb_sign_unsigned_segments(zb.get()), 2) << "late_note, cert-sha256";
            if (c.second_bill) {
                zb_bill_of_materials bom;
                ASSERT_EQ(bom.start(signer->cert_file.c_str(), signer->key_file.c_str()), 0);
                ASSERT_EQ(bom.add_segment(zb.get(), "late_note"), 0);
                ASSERT_EQ(bom.add_segment(zb.get(), "cert-sha256"), 0);
                if (c.from_other) {
                    /* What another image signed by the same key holds:
                     * every bill must hold, not just one. */
                    const bytes d = zt::sha256(zt::digest_input("case_num", 0, zt::text("x")));
                    // The hash is taken over "x", while the image's case_num holds "case 41". The
                    // first bill still matches that segment, so a check content with one good bill
                    // would pass this image.
                    bom.add_hash("case_num", ZB_SIGMODE_SEGMENT, d.data(), d.size());
                }
                ASSERT_NE(bom.finish(), nullptr);
                zb_segment_list list;
                // Loaded after the note was added, so that write is given the image's present
                // segments, zebbom0 among them; the new bill is stored as zebbom1.
                ASSERT_EQ(list.load(zb.get()), 0);
                ASSERT_EQ(bom.write(zb.get(), list), 0);
            }
        }
        const outcome o = verify(path, signer->cert_file);
        EXPECT_EQ(o.texts(), c.problems);
        EXPECT_EQ(o.verdict, c.verdict);
        if (c.second_bill) {
            // Both bills are counted even where one of them has an entry that does not match.
            EXPECT_EQ(o.report.bills, 2u);
        }
    }
}

#ifdef DEDOVU_PATH
/* What dedovu convert --sign writes verifies whole, names the bill escapes
 * and the longest signable name included. */
TEST_F(Verify, WhatConvertSignsVerifies)
{
    const std::string source = here.file("source.zeb"), dest = here.file("dest.zeb");
    image_spec s = plan(*data);
    // The source is left unsigned, so that the signatures and the bill found in the copy can come
    // only from the conversion.
    s.signer = nullptr;
    s.metadata.push_back({"a&b<c>\\d\"e", "more escaping"});
    make_image(source, s);
    const zt::run_result r =
        zt::run({DEDOVU_PATH, "convert", "-q", "--sign=" + signer->key_file,
                 "--cert=" + signer->cert_file, source, dest});
    ASSERT_EQ(r.status, 0) << r.err;
    const outcome o = verify(dest, signer->cert_file);
    EXPECT_EQ(o.texts(), std::vector<std::string>{});
    EXPECT_EQ(o.verdict, ZB_VERIFIED);
    zt::handle_ptr zb = zt::open_image(dest);
    ASSERT_NE(zb, nullptr);
    // Compares the values as well: a name wrongly escaped on the way would give an empty value
    // here, since segment returns nothing for what it cannot read.
    for (const auto &[name, value] : s.metadata)
        EXPECT_EQ(zt::segment(zb.get(), name.c_str()), zt::text(value)) << name;
}
#endif

TEST(VerifyNames, EveryKindAndVerdictHasAName)
{
    std::set<std::string> names;
    // Relies on the kinds being consecutive numbers from the first to the last named here. The set
    // catches two kinds that share a name.
    for (int k = ZB_PROBLEM_NOT_DECRYPTED; k <= ZB_PROBLEM_SEGMENT_UNREADABLE; k++) {
        const std::string n = zb_verify_problem_name(k);
        EXPECT_NE(n, "unknown") << k;
        EXPECT_TRUE(names.insert(n).second) << n;
    }
    EXPECT_STREQ(zb_verify_problem_name(0), "unknown");
    // The number after the last kind must have no name. If a kind is added behind it, this line
    // fails, and the loop's upper bound has to move along with it.
    EXPECT_STREQ(zb_verify_problem_name(ZB_PROBLEM_SEGMENT_UNREADABLE + 1), "unknown");
    EXPECT_STREQ(zb_verify_verdict_name(ZB_VERIFIED), "verified");
    EXPECT_STREQ(zb_verify_verdict_name(ZB_VERIFIED_SIGNER_NOT_CHECKED),
                 "verified, signer not checked");
    EXPECT_STREQ(zb_verify_verdict_name(ZB_NOTHING_TO_VERIFY), "nothing to verify");
    EXPECT_STREQ(zb_verify_verdict_name(ZB_VERIFY_FAILED), "failed");
    EXPECT_STREQ(zb_verify_verdict_name(ZB_VERIFY_INTERRUPTED), "interrupted");
    // zb_verify_image returns -1 for arguments it refuses, which is an error and not a verdict, so
    // it has no name.
    EXPECT_STREQ(zb_verify_verdict_name(-1), "unknown");
}

} // namespace
