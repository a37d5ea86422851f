/*
 * diskprint_test.cpp -- diskprints of raw images of the sizes that matter,
 * checked against the sampling plan and digests computed here, plus the
 * trace file, the statistics report and file names that need escaping:
 * XML's characters, and names that are not text at all.
 */
#include "expected.h"
#include "support/support.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <set>

namespace {

std::multiset<std::string> hash_starts(const std::string &doc, const std::string &alg)
{
    std::multiset<std::string> starts;
    for (const auto &line : zt::lines_of(doc))
        if (line.find("alg='" + alg + "'") != std::string::npos) {
            auto p = line.find("start='") + 7;
            starts.insert(line.substr(p, line.find('\'', p) - p) + "/" +
                          line.substr(line.find("bytes='") + 7,
                                      line.find('\'', line.find("bytes='") + 7) -
                                          line.find("bytes='") - 7));
        }
    return starts;
}

TEST(Diskprint, RawImagesOfTheSizesThatMatter)
{
    zt::TempDir dir;
    struct {
        const char *name;
        uint64_t size;
    } cases[] = {{"empty.raw", 0},
                 {"small.raw", 307200},
                 {"mib.raw", 1048576},
                 {"ten.raw", 10485760},
                 {"odd.raw", 1048576 + 100}};
    for (const auto &c : cases) {
        std::string path = dir.file(c.name);
        zt::write_file(path, zt::pattern(c.size, static_cast<uint32_t>(c.size) + 3));
        zt::run_result r = zt::run({DIVOVARAZUZ_PATH, path});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(zt::check_raw_document(r.out, path, path), "") << c.name;
    }
}

TEST(Diskprint, SamplingPlanOfSmallImages)
{
    /* 307200 bytes: start ranges at 0 and 131072 fit, of the end ranges only
     * those at 45056 and 176128; all 100 random ranges fit. */
    zt::TempDir dir;
    std::string path = dir.file("small.raw");
    zt::write_file(path, zt::pattern(307200, 9));
    std::string doc = zt::run({DIVOVARAZUZ_PATH, path}).out;
    auto starts = hash_starts(doc, "SHA256");
    std::multiset<std::string> edges;
    for (const auto &s : starts)
        if (s.size() > 7 && s.substr(s.size() - 7) == "/131072")
            edges.insert(s);
    EXPECT_EQ(edges, (std::multiset<std::string>{"0/131072", "131072/131072", "45056/131072",
                                                 "176128/131072"}));
    EXPECT_EQ(starts.size(), 104u);

    /* 1 MiB: the end ranges coincide with the start ranges, and one random
     * range starts at 786432. */
    path = dir.file("mib.raw");
    zt::write_file(path, zt::pattern(1048576, 10));
    doc = zt::run({DIVOVARAZUZ_PATH, path}).out;
    starts = hash_starts(doc, "SHA1");
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(starts.count(std::to_string(i * 131072) + "/131072"), 2u) << i;
    EXPECT_GE(starts.count("786432/65536"), 1u);
}

TEST(Diskprint, FirstRandomStartsOfATenMegabyteImage)
{
    auto plan = zt::sample_plan(10485760);
    ASSERT_EQ(plan.size(), 116u);
    EXPECT_EQ(plan[16].start, 6374912);
    EXPECT_EQ(plan[17].start, 526336);
    EXPECT_EQ(plan[18].start, 3397632);
    EXPECT_EQ(plan[19].start, 3628032);

    zt::TempDir dir;
    std::string path = dir.file("ten.raw");
    zt::write_file(path, zt::pattern(10485760, 11));
    auto starts = hash_starts(zt::run({DIVOVARAZUZ_PATH, path}).out, "SHA256");
    for (const char *s : {"6374912/65536", "526336/65536", "3397632/65536", "3628032/65536"})
        EXPECT_GE(starts.count(s), 1u) << s;
}

TEST(Diskprint, SparseImageOverFourGigabytes)
{
    zt::TempDir dir;
    std::string path = dir.file("big.raw");
    const uint64_t size = (5ull << 30) + 4096 * 3;
    zt::make_sparse(path, size);
    /* Data past 4 GiB in an end range and at a random range, so that an
     * offset cut to 32 bits would read the wrong bytes. */
    auto plan = zt::sample_plan(static_cast<int64_t>(size));
    zt::patch_file(path, size - 131072 + 17, zt::pattern(4000, 1));
    for (const auto &r : plan)
        if (r.bytes == 65536 && static_cast<uint64_t>(r.start) > (4ull << 30)) {
            zt::patch_file(path, static_cast<uint64_t>(r.start) + 1, zt::pattern(100, 2));
            break;
        }
    zt::run_result r = zt::run({DIVOVARAZUZ_PATH, path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(zt::check_raw_document(r.out, path, path), "");
}

TEST(Diskprint, FileNamesAreEscapedAndTheDocumentVerifies)
{
    zt::TempDir dir;
    struct {
        const char *name, *attribute;
    } cases[] = {{"it's.raw", "it&apos;s.raw"},
                 {"a&b<c>\"d\".raw", "a&amp;b&lt;c>&quot;d&quot;.raw"},
                 {"plain name.raw", "plain name.raw"}};
    for (const auto &c : cases) {
        zt::write_file(dir.file(c.name), zt::pattern(307200, 4));
        zt::run_result r = zt::run({DIVOVARAZUZ_PATH, c.name}, {}, dir.path());
        EXPECT_EQ(zt::check_raw_document(r.out, dir.file(c.name), c.attribute), "") << c.name;
        zt::write_file(dir.file("print.xml"), r.out);
        zt::run_result v = zt::run({DIVOVARAZUZ_PATH, "-x", "print.xml", c.name}, {}, dir.path());
        EXPECT_EQ(v.out, "Number of digests read: 208\nStrongest hash available: SHA256\n"
                         "Diskprint matches.\n")
            << c.name;
    }
}

TEST(Diskprint, TraceFileAndStatistics)
{
    zt::TempDir dir;
    zt::write_file(dir.file("img.raw"), zt::pattern(307200, 4));
    /* A URL-form name whose path part resolves in the working directory: the
     * password must not reach the trace file. */
    ASSERT_EQ(mkdir(dir.file("file:").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("file:/u:secret@h").c_str(), 0755), 0);
    zt::write_file(dir.file("file:/u:secret@h/img.raw"), zt::bytes(1));
    zt::write_file(dir.file("trace.txt"), std::string(5000, 'j'));

    zt::run_result r = zt::run({DIVOVARAZUZ_PATH, "file://u:secret@h/img.raw"},
                               {"ZEBLIB_TRACEFILE=trace.txt", "ZEBLIB_CACHE_STATS=1"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "\nZBSTATS for img.raw\nPages read: 0\nPages written: 0\n"
                     "Pages compressed: 0\nPages decompressed: 0\nCache hits: 0\n"
                     "Cache misses: 0\nBytes copied: 0\n");
    zt::bytes t = zt::read_file(dir.file("trace.txt"));
    std::string trace(t.begin(), t.end());
    EXPECT_EQ(trace.rfind("============================\nZEBLIB trace started\n"
                          "zb_open_with(file://u:*****@h/img.raw,0,0,Raw)\n",
                          0),
              0u)
        << trace.substr(0, 300);
    EXPECT_EQ(trace.find("secret"), std::string::npos);
    EXPECT_NE(trace.find("zb_seek("), std::string::npos);
    EXPECT_NE(trace.find("zb_read("), std::string::npos);
}

} // namespace

namespace {

/* A FIFO opens without waiting for a writer and reads as a device without a
 * size: an empty diskprint, at once. */
TEST(Diskprint, FifoWithoutWriterDoesNotBlock)
{
    zt::TempDir dir;
    const std::string path = dir.file("pipe.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    zt::run_result r = zt::run({DIVOVARAZUZ_PATH, path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "<?xml version='1.0' encoding='UTF-8'?>\n"
                     "<diskprints>\n"
                     "<!-- XML generated by divovarazuz version 3.3.6 -->\n"
                     "<diskprint image_filename='" +
                         path +
                         "'>\n"
                         "  <hashes>\n"
                         "  </hashes>\n"
                         "</diskprint>\n"
                         "</diskprints>\n");
}

} // namespace

namespace {

/* The tool never prints the password of a URL-form name: not in the
 * diskprint, not in the messages of an image that cannot be opened. */
TEST(Diskprint, PasswordsAreNeverPrinted)
{
    zt::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("file:").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("file:/u:secret@h").c_str(), 0755), 0);
    /* The probe takes the whole name as a path, the driver its path part. */
    zt::write_file(dir.file("file:/u:secret@h/img.raw"), zt::bytes(512, 7));
    zt::write_file(dir.file("img.raw"), zt::bytes(512, 7));
    zt::write_file(dir.file("print.xml"), std::string("<diskprints></diskprints>\n"));
    struct {
        std::vector<std::string> args;
        std::string out_has, err;
        int status;
    } cases[] = {
        {{"file://u:secret@h/img.raw"},
         "<diskprint image_filename='file://u:*****@h/img.raw'>",
         "",
         0},
        {{"file://u:secret@h/none.raw"},
         "",
         "file://u:*****@h/none.raw: No such file or directory",
         0},
        {{"-x", "print.xml", "file://u:secret@h/none.raw"},
         "",
         "zb_open(file://u:*****@h/none.raw): : No such file or directory\n",
         1},
        {{"file://u@h/none.raw"}, "", "file://u@h/none.raw: No such file or directory", 0},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{DIVOVARAZUZ_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        zt::run_result r = zt::run(argv, {}, dir.path());
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("secret"), std::string::npos);
    }
}

} // namespace

namespace {

/* The attribute values of the first diskprint element, parsed by the XML
 * library: the document must be well-formed as a whole. */
struct parsed_document {
    bool well_formed = false;
    std::string filename, coding;
};

parsed_document parse_document(const std::string &doc)
{
    parsed_document p;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &p);
    XML_SetStartElementHandler(parser,
                               [](void *user, const XML_Char *name, const XML_Char **attrs) {
                                   auto *pd = static_cast<parsed_document *>(user);
                                   if (strcmp(name, "diskprint") != 0)
                                       return;
                                   for (int i = 0; attrs[i]; i += 2) {
                                       if (!strcmp(attrs[i], "image_filename"))
                                           pd->filename = attrs[i + 1];
                                       if (!strcmp(attrs[i], "image_filename_coding"))
                                           pd->coding = attrs[i + 1];
                                   }
                               });
    p.well_formed = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return p;
}

/* The escaped form as the format description gives it: \\ is a backslash,
 * \xHH the byte HH; "" when the text is not in that form. */
std::string unescaped(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\') {
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            i++;
        } else if (i + 3 < text.size() && text[i + 1] == 'x' && isxdigit(text[i + 2]) &&
                   isxdigit(text[i + 3])) {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            return "";
        }
    }
    return out;
}

/* A file name that is not UTF-8, or holds control characters, is written
 * in the escaped form, marked so, and the document stays well-formed and
 * verifies; a name of printable UTF-8 is written as it is, backslashes and
 * all. */
TEST(Diskprint, FileNamesThatAreNotTextAreEscaped)
{
    zt::TempDir dir;
    const struct {
        const char *label;
        std::string name, attribute; /* as the document holds it */
        bool escaped;
    } cases[] = {
        {"bytes that are not UTF-8 and a control character", "a\xff\xfe\x01z.raw",
         "a\\xff\\xfe\\x01z.raw", true},
        {"a backslash in a name that needs escaping", "c\\d\x1b[2K.raw", "c\\\\d\\x1b[2K.raw",
         true},
        {"a line feed and a tab", "line\nfeed\ttab.raw", "line\\x0afeed\\x09tab.raw", true},
        {"a C1 control and a cut sequence", "x\xc2\x9b y\xe2\x82.raw",
         "x\\xc2\\x9b y\\xe2\\x82.raw", true},
        {"an overlong slash and a surrogate", "o\xc0\xaf s\xed\xa0\x80.raw",
         "o\\xc0\\xaf s\\xed\\xa0\\x80.raw", true},
        {"entities still apply", "it's \xff&<.raw", "it&apos;s \\xff&amp;&lt;.raw", true},
        {"printable UTF-8 with a backslash stays as it is", "back\\slash \xc3\xa9 \xe2\x82\xac.raw",
         "back\\slash \xc3\xa9 \xe2\x82\xac.raw", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        zt::write_file(dir.file(c.name), zt::pattern(307200, 4));
        zt::run_result r = zt::run({DIVOVARAZUZ_PATH, c.name}, {}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const std::string marked =
            c.attribute + (c.escaped ? "' image_filename_coding='escaped" : "");
        EXPECT_EQ(zt::check_raw_document(r.out, dir.file(c.name), marked), "");

        const parsed_document p = parse_document(r.out);
        EXPECT_TRUE(p.well_formed);
        EXPECT_EQ(p.coding, c.escaped ? "escaped" : "");
        EXPECT_EQ(c.escaped ? unescaped(p.filename) : p.filename, c.name);

        zt::write_file(dir.file("print.xml"), r.out);
        zt::run_result v = zt::run({DIVOVARAZUZ_PATH, "-x", "print.xml", c.name}, {}, dir.path());
        EXPECT_EQ(v.out, "Number of digests read: 208\nStrongest hash available: SHA256\n"
                         "Diskprint matches.\n");
        EXPECT_EQ(v.status, 0);
        std::filesystem::remove(dir.file(c.name));
    }
}

} // namespace
