/*
 * verify_test.cpp -- divovarazuz -x: verdicts for matching, changed, short
 * images and for documents that are altered, pooled, cut off, missing or
 * empty.
 */
#include "expected.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

namespace {

// Runs the built tool against one generated 10 MiB image and compares its output and exit status
// with exact strings. The suite setup makes the image and lets the tool print its diskprint. The
// tests then alter copies of that document or image, or write small documents by hand, and pass
// them back through -x. A verdict of any kind is expected on standard output with status 0, so a
// mismatch shows only in the text; the fatal cases expect an empty standard output, a message on
// standard error and status 1.
const std::string kMatch = "Diskprint matches.\n";
const std::string kNoMatch = "Diskprint does not match.\n";
const std::string kCannot = "Cannot verify Diskprint; no available hash functions.\n";

// Resumes the search after the inserted text, so a replacement may contain what it replaces:
// turning "</hash>" into "<x/></hash>" would otherwise loop forever. An empty from would never end
// either.
std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
        s.replace(p, from.size(), to);
    return s;
}

class Verify : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        dir = new zt::TempDir;
        image = new zt::bytes(zt::pattern(10485760, 21));
        zt::write_file(dir->file("disk.raw"), *image);
        zt::run_result r = zt::run({DIVOVARAZUZ_PATH, "disk.raw"}, {}, dir->path());
        ASSERT_EQ(r.status, 0);
        doc = new std::string(r.out);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        delete image;
        delete doc;
    }
    // Shared by every test of the suite, so tests change copies and leave these, and disk.raw, as
    // they are.
    static zt::TempDir *dir;
    static zt::bytes *image;
    static std::string *doc;

    // Overwrites case.xml and case.raw on each call. The tool gets bare names because it runs
    // inside the test directory.
    zt::run_result verify(const std::string &xml, const zt::bytes &img)
    {
        zt::write_file(dir->file("case.xml"), xml);
        zt::write_file(dir->file("case.raw"), img);
        return zt::run({DIVOVARAZUZ_PATH, "-x", "case.xml", "case.raw"}, {}, dir->path());
    }
};
zt::TempDir *Verify::dir = nullptr;
zt::bytes *Verify::image = nullptr;
std::string *Verify::doc = nullptr;

/* A byte offset that no range of the plan covers. */
uint64_t unsampled_offset(int64_t size)
{
    // Tries sector starts only. Ranges with a negative start are skipped, since the cast to
    // unsigned would turn them into huge offsets.
    auto plan = zt::sample_plan(size);
    for (uint64_t off = 0; off < static_cast<uint64_t>(size); off += 512) {
        bool covered = false;
        for (const auto &r : plan)
            covered = covered || (r.start >= 0 && off >= static_cast<uint64_t>(r.start) &&
                                  off < static_cast<uint64_t>(r.start) + r.bytes);
        if (!covered)
            return off;
    }
    // Zero means that nothing was free, which the caller asserts against.
    return 0;
}

TEST_F(Verify, Verdicts)
{
    zt::bytes inside = *image, outside = *image, shorter = *image;
    // Flips one bit at offset 393293; the XOR guarantees that the byte differs from the original.
    inside[131072 * 3 + 77] ^= 1;
    uint64_t off = unsampled_offset(static_cast<int64_t>(image->size()));
    ASSERT_GT(off, 0u);
    outside[off] ^= 1;
    shorter.resize(image->size() - 1);

    const std::string head = "Number of digests read: 232\nStrongest hash available: SHA256\n";
    // The expected count is taken from the cut text itself, so it follows any change in the
    // document's length.
    const std::string cut = doc->substr(0, doc->size() / 2);
    size_t cut_count = 0; /* hash elements complete before the break */
    for (size_t p = 0; (p = cut.find("</hash>", p)) != std::string::npos; p++)
        cut_count++;
    // Drops the closing tag of the first copy and appends the second from its first comment on, so
    // that one closing tag ends the whole and the count doubles from 232 to 464.
    const std::string pooled =
        replace_all(*doc, "</diskprints>\n", "") + doc->substr(doc->find("<!--"));
    std::string upper = *doc; /* every digest in capitals */
    // The digest lies between the last '>' before each "</hash>" and that tag, so tags and
    // attributes keep their case.
    for (size_t end = 0; (end = upper.find("</hash>", end)) != std::string::npos; end++)
        for (size_t i = upper.rfind('>', end) + 1; i < end; i++)
            upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(upper[i])));
    struct {
        const char *label;
        std::string xml;
        const zt::bytes *img;
        std::string out;
    } cases[] = {
        {"match", *doc, image, head + kMatch},
        {"changed inside a range", *doc, &inside, head + kNoMatch},
        {"changed outside every range", *doc, &outside, head + kMatch},
        {"image too short", *doc, &shorter, head + kNoMatch},
        {"lowercase alg",
         replace_all(replace_all(*doc, "alg='SHA256'", "alg='sha256'"), "alg='SHA1'", "alg='sha1'"),
         image, head + kCannot},
        {"uppercase hex", upper, image, head + kNoMatch},
        {"two diskprints pooled", pooled, image,
         "Number of digests read: 464\nStrongest hash available: SHA256\n" + kMatch},
        {"cut off in the middle", cut, image,
         "Number of digests read: " + std::to_string(cut_count) +
             "\nStrongest hash available: SHA256\n" + kMatch},
        {"empty document", "", image, "Number of digests read: 0\n" + kCannot},
    };
    for (const auto &c : cases) {
        zt::run_result r = verify(c.xml, *c.img);
        EXPECT_EQ(r.out, c.out) << c.label;
        EXPECT_EQ(r.err, "") << c.label;
        EXPECT_EQ(r.status, 0) << c.label;
    }
}

TEST_F(Verify, HandWrittenDocuments)
{
    // The cases rely on the order of these lines: SHA256 first, SHA1 second.
    const std::string first = zt::expected_hash_lines(dir->file("disk.raw"), 10485760)[0];
    const std::string sha1 = zt::expected_hash_lines(dir->file("disk.raw"), 10485760)[1];
    // Filler of the right length for the algorithm, 128 hex digits for 512 bits, but no real
    // digest: a match shows that it was not compared.
    const std::string whirl = "<hash coding='base16' start='0' bytes='131072' alg='whirlpool'>" +
                              std::string(128, 'a') + "</hash>";
    const std::string md4 = "<hash coding='base16' start='0' bytes='131072' alg='MD4'>" +
                            std::string(32, 'b') + "</hash>";
    // The count includes hashes of unusable algorithms, but not one with a child element, which
    // leaves SHA1 as the strongest.
    struct {
        const char *label;
        std::string xml, out;
    } cases[] = {
        /* An algorithm the digest library names but cannot compute is passed
         * over for the next strongest. */
        {"whirlpool before SHA256", "<diskprints>" + whirl + first + "</diskprints>",
         "Number of digests read: 2\nStrongest hash available: SHA256\n" + kMatch},
        {"MD4 and SHA1", "<d>" + md4 + sha1 + "</d>",
         "Number of digests read: 2\nStrongest hash available: SHA1\n" + kMatch},
        {"other coding", "<d>" + replace_all(first, "coding='base16'", "coding='base64'") + "</d>",
         "Number of digests read: 1\nStrongest hash available: SHA256\n" + kNoMatch},
        {"hash with a child element",
         "<d>" + replace_all(first, "</hash>", "<x/></hash>") + sha1 + "</d>",
         "Number of digests read: 1\nStrongest hash available: SHA1\n" + kMatch},
        {"unknown algorithms only",
         "<d><hash coding='base16' start='0' bytes='1' alg='nosuch'>00</hash></d>",
         "Number of digests read: 1\n" + kCannot},
        {"not XML at all", "this is not a diskprint", "Number of digests read: 0\n" + kCannot},
    };
    for (const auto &c : cases) {
        zt::run_result r = verify(c.xml, *image);
        EXPECT_EQ(r.out, c.out) << c.label;
        EXPECT_EQ(r.status, 0) << c.label;
    }
}

TEST_F(Verify, FatalErrors)
{
    zt::write_file(dir->file("print.xml"), *doc);
    // A directory can be opened for reading and fails only when read, which gives a different
    // message from a missing file.
    ASSERT_EQ(mkdir(dir->file("adir.xml").c_str(), 0755), 0);
    // Each case pairs one bad path with a good one, so that only the intended error can arise.
    struct {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"-x", "nope.xml", "disk.raw"}, "open: nope.xml: No such file or directory\n"},
        {{"-x", "print.xml", "nope.raw"}, "zb_open(nope.raw): : No such file or directory\n"},
        {{"-x", "adir.xml", "disk.raw"}, "cannot read XML file: Is a directory\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {DIVOVARAZUZ_PATH};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        zt::run_result r = zt::run(argv, {}, dir->path());
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1) << c.err;
    }
}

} // namespace
