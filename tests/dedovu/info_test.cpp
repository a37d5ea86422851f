/*
 * info_test.cpp -- `dedovu info` on ZEB files written by hand from the
 * format table: the exact text, the JSON form parsed back, and the command
 * line's refusals, each with standard output, standard error and status;
 * the pages summarised, the case and acquisition record, the bad-sector
 * map (also as a ddrescue mapfile, read back by ddrescuelog, and as a
 * picture), a signer's certificate and bills of materials (one forged),
 * an image encrypted under a key not given, and a 256 MiB EWF image made
 * by ewfacquirestream.
 */
#include "dedovu_support.h"
#include "support/signing_keys.h"
#include "support/support.h"

#include <expat.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

namespace {

using zt::bytes;

// Compared byte for byte: --help expects this text on standard output with status 0, and the
// refusals expect it on standard error after a line giving the reason, with status 2. A changed
// option or a rewrapped line in the program needs the same edit here.
const std::string kUsage =
    "usage: dedovu info [options] IMAGE\n"
    "  --json              the description as one JSON object\n"
    "  --segments          list every segment, the pages and their digests too\n"
    "  --map=FILE          write the bad-sector map as a ddrescue mapfile\n"
    "  --picture=FILE.svg  draw the layout of the image as an SVG picture\n"
    "  --salvage           open what a damaged image still holds and list what\n"
    "                      was left out\n"
    "  --help              this text\n"
    "  --version           the version\n";

/* Every kind of value: sizes, a quad, hex digests, text with a line end,
 * binary bytes, an empty value, two pages (one zero page), a signature and
 * an encrypted segment that nothing decrypts. */
bytes hand_made_image()
{
    // Sixteen bytes that spell their own digits, so the expected hex form
    // 00112233445566778899aabbccddeeff shows at once if bytes are dropped or reordered.
    bytes md5 = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    // The sizes have to agree: 5000 bytes in pages of 4096 make two pages, the second covering
    // 5000 - 4096 = 904 bytes, which is what the four bytes 0, 0, 3, 0x88 of page1 spell (3 * 256
    // + 136). The order of the entries is the order of the expected rows, and adding one changes
    // the counts in the text, in the JSON test and in the closing note.
    return zt::zeb_file({
        {"pagesize", 4096, {}},
        {"sectorsize", 512, {}},
        {"imagesize", 2, zt::quad(5000)},
        {"md5", 0, md5},
        {"acquisition_date", 0, zt::text("2024-05-01 12:00:00\n")},
        {"badflag", 0, bytes{1, 2, 0, 3}},
        {"creator", 0, {}},
        {"page0", 0, zt::pattern(4096, 3)},
        {"page1", 0x31, bytes{0, 0, 3, 0x88}},
        {"notes/sha256", 0, bytes(256, 7)},
        {"case_num/aes256", 0, bytes(32, 9)},
    });
}

/* The head of the description, the same with and without --segments. */
const std::string kHead =
    "image:              i.zeb\n"
    "driver:             ZEB\n"
    "image size:         5000 bytes (5,000; 4.9 KiB)\n"
    "page size:          4096\n"
    "sector size:        512\n"
    "segments:           11\n"
    "pages:              2 in the image: 1 stored, 1 zero, 0 missing\n"
    "  stored:           0\n"
    "  zero:             1\n"
    "signatures:         1\n"
    "encrypted segments: 1\n"
    "decrypting:         no (no key unlocked the image)\n"
    "acquisition date:   2024-05-01 12:00:00\n"
    "segment                                 arg     length  value\n"
    "pagesize                               4096          0  4096\n"
    "sectorsize                              512          0  512\n"
    "imagesize                                 2          8  5000\n"
    "md5                                       0         16  00112233445566778899aabbccddeeff\n"
    "acquisition_date                          0         20  \"2024-05-01 12:00:00\\n\"\n"
    "badflag                                   0          4  (4 bytes)\n"
    "creator                                   0          0  \"\"\n";
// Seven rows come from kHead and one is added here. The three segments left out (page0, page1 and
// the signature notes/sha256) are counted in the closing note, so 8 + 3 gives the 11 of the head.
// kHead must stay defined above this string, since constants at this level are initialised in the
// order they are written.
const std::string kText =
    kHead + "case_num/aes256                           0         32  (32 bytes)\n"
            "(2 page segments (pages, their digests and signatures) and 1 signature not listed: "
            "--segments lists them)\n";
// All eleven rows in the order they were put in the file, with no closing note because nothing is
// left out. The arg of page1, 0x31 in the image, is printed in decimal as 49.
const std::string kEverySegment =
    kHead + "page0                                     0       4096  (4096 bytes)\n"
            "page1                                    49          4  (4 bytes)\n"
            "notes/sha256                              0        256  (256 bytes)\n"
            "case_num/aes256                           0         32  (32 bytes)\n";
/* An image holding a segment that no key decrypts is not described as it
 * is: status 1, and what gives a key. */
const std::string kLocked =
    "dedovu: i.zeb: the image is encrypted and no key unlocked it; give its passphrase in "
    "ZEBLIB_PASSPHRASE_FILE (a file), ZEBLIB_PASSPHRASE_FD (a descriptor) or ZEBLIB_PASSPHRASE, "
    "or the private key of a certificate it is sealed for in "
    "ZEBLIB_DECRYPTING_PRIVATE_KEYFILE\n";

// One run of the program: the words after its path, then the whole of standard output, the whole
// of standard error and the exit status. Nothing is matched in part, so an unexpected extra line
// fails the case.
struct Case {
    std::vector<std::string> words;
    std::string out, err;
    int status;
};

// Status 2 goes with a command line that is refused, status 1 with an image that is missing or
// stays locked. The locked image is still described in full on standard output, with the reason on
// standard error, so a caller must look at the status and not at whether there was output.
TEST(DedovuInfo, CommandLineTable)
{
    // The cases share this directory and it is also where the program runs, which is why messages
    // name the bare "i.zeb" and not a path that changes from run to run. No case may create
    // "missing.zeb" or "dir", as two others rely on their absence.
    zt::TempDir dir;
    zt::write_file(dir.file("i.zeb"), hand_made_image());
    const Case cases[] = {
        {{"info", "i.zeb"}, kText, kLocked, 1},
        {{"info", "--segments", "i.zeb"}, kEverySegment, kLocked, 1},
        {{"info", "--help"}, kUsage, "", 0},
        {{"info", "--version"}, "dedovu version 3.3.6\n", "", 0},
        {{"--version"}, "dedovu version 3.3.6\n", "", 0},
        {{"info"}, "", "dedovu info: no image given\n" + kUsage, 2},
        {{"info", "i.zeb", "j.zeb"}, "", "dedovu info: only one image is taken\n" + kUsage, 2},
        {{"info", "--jsn", "i.zeb"}, "", "dedovu info: unrecognized option '--jsn'\n" + kUsage, 2},
        {{"info", "-x", "i.zeb"}, "", "dedovu info: invalid option -- 'x'\n" + kUsage, 2},
        {{"info", "i.zeb", "--map"},
         "",
         "dedovu info: option '--map' requires an argument\n" + kUsage,
         2},
        {{"info", "--picture=", "i.zeb"},
         "",
         "dedovu info: --map and --picture take a file name\n" + kUsage,
         2},
        {{"info", "missing.zeb"}, "", "dedovu: missing.zeb: No such file or directory\n", 1},
        {{"mount", "i.zeb", "dir"},
         "",
         "fuse: bad mount point `dir': No such file or directory\n",
         2},
    };
    // The checks in this loop are EXPECT, so a failing case does not hide the ones after it.
    for (const Case &c : cases) {
        std::vector<std::string> argv = {DEDOVU_PATH};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        // Names the failing row in the report, for example "[info][--segments][i.zeb]"; the
        // brackets keep an empty word or one with a space visible.
        std::string label;
        for (const auto &w : c.words)
            label += "[" + w + "]";
        zt::run_result r = zt::run(argv, {}, dir.path());
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_EQ(r.status, c.status) << label;
    }
}

// The JSON is complete even when the image stays locked: status 1 and the message on standard
// error are the same as for the text form, and standard output still parses.
TEST(DedovuInfo, JsonCarriesTheSameContent)
{
    zt::TempDir dir;
    zt::write_file(dir.file("i.zeb"), hand_made_image());
    zt::run_result r = zt::run({DEDOVU_PATH, "info", "--json", "i.zeb"}, {}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kLocked);
    // The parser takes the whole string as one value and throws on anything left over, so a
    // message that strayed into standard output would fail the test here.
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["image"], "i.zeb");
    EXPECT_EQ(j["driver"], "ZEB");
    EXPECT_EQ(j["image_size"], 5000);
    EXPECT_EQ(j["page_size"], 4096);
    EXPECT_EQ(j["sector_size"], 512);
    // Counts what the image holds, not what is listed: 11 here, although the "segments" array of
    // this run has 8 entries.
    EXPECT_EQ(j["segment_count"], 11);
    EXPECT_EQ(j["page_count"], 2);
    EXPECT_EQ(j["signature_count"], 1);
    EXPECT_EQ(j["encrypted_segment_count"], 1);
    EXPECT_EQ(j["decrypting"], false);
    EXPECT_EQ(j["undecrypted"], true);
    EXPECT_EQ(j["pages"]["stored"], 1);
    EXPECT_EQ(j["pages"]["zero"], 1);
    /* The pages are listed with --segments only. */
    ASSERT_EQ(j["segments"].size(), 8u);
    r = zt::run({DEDOVU_PATH, "info", "--json", "--segments", "i.zeb"}, {}, dir.path());
    const auto every = nlohmann::json::parse(r.out);
    ASSERT_EQ(every["segments"].size(), 11u);
    // Both arg and length are checked, since a number may sit in either place: pagesize is 4096 in
    // its arg with length 0, while imagesize has arg 2 and its 5000 in eight bytes of value.
    struct want {
        const char *name;
        uint32_t arg;
        uint64_t length;
        const char *kind;
        nlohmann::json value; /* null: no value key */
    } wants[] = {
        {"pagesize", 4096, 0, "number", 4096},
        {"imagesize", 2, 8, "quad", 5000},
        {"md5", 0, 16, "hex", "00112233445566778899aabbccddeeff"},
        {"acquisition_date", 0, 20, "text", "2024-05-01 12:00:00\n"},
        {"badflag", 0, 4, "bytes", nullptr},

        {"case_num/aes256", 0, 32, "bytes", nullptr},
    };
    for (const want &w : wants) {
        // Points into the parsed document, so the loop below must take its entries by reference;
        // with a copy the pointer would dangle once the loop moved on. If a name occurred twice,
        // the last entry would be the one compared.
        const nlohmann::json *found = nullptr;
        for (const auto &e : every["segments"])
            if (e["name"] == w.name)
                found = &e;
        // Must be ASSERT, because the lines after it dereference the pointer.
        ASSERT_NE(found, nullptr) << w.name;
        EXPECT_EQ((*found)["arg"], w.arg) << w.name;
        EXPECT_EQ((*found)["length"], w.length) << w.name;
        EXPECT_EQ((*found)["kind"], w.kind) << w.name;
        // A null in the table asks for the key to be absent, not for a JSON null. badflag, four
        // binary bytes, takes this branch and is told by its kind and length alone; md5 takes the
        // other.
        if (w.value.is_null())
            EXPECT_FALSE(found->contains("value")) << w.name;
        else
            EXPECT_EQ((*found)["value"], w.value) << w.name;
    }
}

} // namespace

namespace {

/* What an acquisition records: case metadata, the acquisition's own
 * record, a device, a bad-sector map of two runs, a stored, a zero and a
 * stored page around a missing one, and bytes of the image that a
 * terminal must not act on (an escape sequence, a byte that is not UTF-8,
 * a C1 control in UTF-8 form) next to UTF-8 it shows. */
bytes record_image()
{
    // The numbers depend on one another. The image is 4 * 4096 = 16384 bytes, which is 32 sectors
    // of 512, as devicesectors says. The map's runs are sectors 8 to 15 and sector 30, so 8 + 1 =
    // 9, as badsectors says. page1 gives its length as 0x1000, a full page, and page2 is left out
    // to be the missing one.
    return zt::zeb_file({
        {"pagesize", 4096, {}},
        {"sectorsize", 512, {}},
        {"imagesize", 2, zt::quad(4 * 4096)},
        {"case_num", 0, zt::text("2024-117")},
        {"evidence_number", 0, zt::text("E-7")},
        {"acquisition_tecnician", 0, zt::text("Zoë Examiner")},
        {"description", 0, zt::text("laptop disk\x1b[31m")},
        {"acquisition_notes", 0, zt::text("seized\nat home")},
        {"batch_name", 0, zt::text("B1")},
        {"batch_item_name", 0, zt::text("item \xff\xc2\x9b")},
        {"acquisition_iso_country", 0, zt::text("DE")},
        {"acquisition_date", 0, zt::text("2024-05-01 12:00:00\n")},
        {"acquisition_times", 0,
         zt::text("start 2024-05-01T12:00:00+02:00\nend 2024-05-01T12:03:10+02:00\n")},
        {"creator", 0, zt::text("dedovu 3.3.6 (zeblib 3.3.6.0)")},
        {"acquisition_commandline", 0, zt::text("dedovu convert /dev/sdb e.zeb")},
        {"acquisition_os", 0, zt::text("Debian GNU/Linux 12 (bookworm); Linux 6.1.0 x86_64")},
        {"acquisition_device", 0, zt::text("/dev/sdb")},
        {"device_model", 0, zt::text("WDC WD320EZRX")},
        {"device_sn", 0, zt::text("WD-WCC4E123")},
        {"lbasize", 0, zt::text("512")},
        {"devicesectors", 2, zt::quad(32)},
        {"badsectors", 2, zt::quad(9)},
        {"bad_sector_map", 0, zt::text("8 8\n30 1\n")},
        {"page0", 0, zt::pattern(4096, 3)},
        {"page1", 0x31, bytes{0, 0, 0x10, 0}},
        {"page3", 1, zt::pattern(100, 4)}, /* not a zlib stream */
        {"\x1b]0;title\x07", 0, zt::text("name")},
    });
}

// The same value can look different in its two places. The upper part escapes what a terminal must
// not get, while the table gives a length for such values: description is 11 characters and a
// 5-byte escape sequence, hence "(16 bytes)". A line feed alone does not cause that, so the notes
// are quoted in the table. Lengths are bytes, so "Zoë Examiner" is 13. The date loses its final
// line end above and keeps it in the table.
const std::string kRecordText =
    "image:              r.zeb\n"
    "driver:             ZEB\n"
    "image size:         16384 bytes (16,384; 16.0 KiB)\n"
    "page size:          4096\n"
    "sector size:        512\n"
    "segments:           27\n"
    "pages:              4 in the image: 2 stored, 1 zero, 1 missing\n"
    "  stored:           0, 3\n"
    "  zero:             1\n"
    "  missing:          2\n"
    "signatures:         0\n"
    "encrypted segments: 0\n"
    "decrypting:         no\n"
    "bad sectors:        9: from 8: 8, from 30: 1\n"
    "case number:        2024-117\n"
    "evidence number:    E-7\n"
    "examiner:           Zo\xc3\xab Examiner\n"
    "description:        laptop disk\\x1b[31m\n"
    "notes:              seized\\nat home\n"
    "batch:              B1\n"
    "batch item:         item \\xff\\xc2\\x9b\n"
    "country:            DE\n"
    "acquisition date:   2024-05-01 12:00:00\n"
    "started:            2024-05-01T12:00:00+02:00\n"
    "ended:              2024-05-01T12:03:10+02:00\n"
    "created by:         dedovu 3.3.6 (zeblib 3.3.6.0)\n"
    "command line:       dedovu convert /dev/sdb e.zeb\n"
    "host:               Debian GNU/Linux 12 (bookworm); Linux 6.1.0 x86_64\n"
    "device:             /dev/sdb\n"
    "device model:       WDC WD320EZRX\n"
    "device serial:      WD-WCC4E123\n"
    "device block size:  512\n"
    "device sectors:     32\n"
    "segment                                 arg     length  value\n"
    "pagesize                               4096          0  4096\n"
    "sectorsize                              512          0  512\n"
    "imagesize                                 2          8  16384\n"
    "case_num                                  0          8  \"2024-117\"\n"
    "evidence_number                           0          3  \"E-7\"\n"
    "acquisition_tecnician                     0         13  \"Zo\xc3\xab Examiner\"\n"
    "description                               0         16  (16 bytes)\n"
    "acquisition_notes                         0         14  \"seized\\nat home\"\n"
    "batch_name                                0          2  \"B1\"\n"
    "batch_item_name                           0          8  (8 bytes)\n"
    "acquisition_iso_country                   0          2  \"DE\"\n"
    "acquisition_date                          0         20  \"2024-05-01 12:00:00\\n\"\n"
    "acquisition_times                         0         62  "
    "\"start 2024-05-01T12:00:00+02:00\\nend 2024-05-01T12:03:10+02:00\\n\"\n"
    "creator                                   0         29  \"dedovu 3.3.6 (zeblib 3.3.6.0)\"\n"
    "acquisition_commandline                   0         29  \"dedovu convert /dev/sdb e.zeb\"\n"
    "acquisition_os                            0         50  "
    "\"Debian GNU/Linux 12 (bookworm); Linux 6.1.0 x86_64\"\n"
    "acquisition_device                        0          8  \"/dev/sdb\"\n"
    "device_model                              0         13  \"WDC WD320EZRX\"\n"
    "device_sn                                 0         11  \"WD-WCC4E123\"\n"
    "lbasize                                   0          3  \"512\"\n"
    "devicesectors                             2          8  32\n"
    "badsectors                                2          8  9\n"
    "bad_sector_map                            0          9  \"8 8\\n30 1\\n\"\n"
    "\\x1b]0;title\\x07                          0          4  \"name\"\n"
    "(3 page segments (pages, their digests and signatures) not listed: --segments lists "
    "them)\n";

// Page 3 cannot be inflated, yet status 0 and an empty standard error are expected: a plain
// description counts it as stored without decoding it.
TEST(DedovuInfo, TheRecordAsAPersonReadsIt)
{
    zt::TempDir dir;
    zt::write_file(dir.file("r.zeb"), record_image());
    zt::run_result r = dt::dedovu({"info", "r.zeb"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kRecordText);

    /* The same in JSON, for programs. */
    r = dt::dedovu({"info", "--json", "r.zeb"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    // The whole object is compared, so an extra key fails as much as a wrong one. In the batch
    // item the stray byte 0xff becomes U+FFFD and the pair 0xc2 0x9b becomes U+009B, where the
    // text form writes all three bytes as escapes.
    EXPECT_EQ(j["case"], nlohmann::json::parse(R"j({"case_number":"2024-117",
        "evidence_number":"E-7","examiner":"Zoë Examiner",
        "description":"laptop disk\u001b[31m","notes":"seized\nat home","batch_name":"B1",
        "batch_item_name":"item \ufffd\u009b","iso_country":"DE"})j"));
    // The delimiter j is needed: the creator string contains a closing parenthesis followed by a
    // quote, which would end a raw string without one. "start" and "end" are the two lines of the
    // single segment acquisition_times.
    EXPECT_EQ(j["acquisition"], nlohmann::json::parse(R"j({"date":"2024-05-01 12:00:00",
        "start":"2024-05-01T12:00:00+02:00","end":"2024-05-01T12:03:10+02:00",
        "creator":"dedovu 3.3.6 (zeblib 3.3.6.0)","command_line":"dedovu convert /dev/sdb e.zeb",
        "host":"Debian GNU/Linux 12 (bookworm); Linux 6.1.0 x86_64"})j"));
    EXPECT_EQ(j["device"], nlohmann::json::parse(R"j({"path":"/dev/sdb","model":"WDC WD320EZRX",
        "serial":"WD-WCC4E123","logical_block_size":"512","sectors":"32"})j"));
    // "count" is the sum of the runs and "badsectors" is the number stored in its own segment;
    // both are reported, so the two can be set against each other.
    EXPECT_EQ(j["bad_sectors"], nlohmann::json::parse(R"j({"map":"valid","count":9,"badsectors":9,
        "runs":[{"first":8,"count":8},{"first":30,"count":1}]})j"));
    // Three pages have a segment but four lie inside the image, the difference being page 2. Runs
    // join neighbours of one state, so pages 0 and 3, both stored, stay apart.
    EXPECT_EQ(j["pages"], nlohmann::json::parse(R"j({"listed":3,"inside_image":4,"stored":2,
        "zero":1,"missing":1,"past_end":0,"runs":[{"state":"stored","first":0,"last":0},
        {"state":"zero","first":1,"last":1},{"state":"missing","first":2,"last":2},
        {"state":"stored","first":3,"last":3}]})j"));
}

/* --map writes the map as ddrescue's mapfile, which ddrescuelog reads as
 * the same sectors; --picture draws it, with the page that does not
 * decode found by reading it; the description is printed as always. */
TEST(DedovuInfo, WritesTheMapAndThePicture)
{
    zt::TempDir dir;
    zt::write_file(dir.file("r.zeb"), record_image());
    zt::run_result r = dt::dedovu({"info", "--map=r.map", "--picture=r.svg", "r.zeb"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kRecordText);
    // This line comes from decoding page 3 for the picture. It does not change the status, and the
    // text on standard output still calls the page stored.
    EXPECT_EQ(r.err, "Z_DATA_ERROR decompressing segment 3\n");
    // ddrescuelog lists the blocks marked bad, one to a line; tr puts them on one line with a
    // space after the last. The exit status of the pipe is that of tr, so a failure of ddrescuelog
    // shows as missing output, with its message printed from log.err.
    const zt::run_result log =
        zt::run({"/bin/sh", "-c", "ddrescuelog -b 512 -l- r.map | tr '\\n' ' '"}, {}, dir.path());
    EXPECT_EQ(log.out, "8 9 10 11 12 13 14 15 30 ") << log.err;

    // Gathers the attributes of the rectangles that carry data-kind, in document order; other
    // rectangles in the drawing are passed over.
    struct rects {
        std::vector<std::map<std::string, std::string>> found;
    } svg;
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &svg);
    // Expat takes plain function pointers, so the handlers cannot capture anything and reach the
    // collection through the user data set above.
    XML_SetElementHandler(
        p,
        [](void *data, const XML_Char *name, const XML_Char **attrs) {
            std::map<std::string, std::string> a;
            // Expat passes names and values alternately and ends the array with a null pointer,
            // hence the step of two.
            for (int i = 0; attrs[i]; i += 2)
                a[attrs[i]] = attrs[i + 1];
            if (std::string(name) == "rect" && a.count("data-kind"))
                static_cast<rects *>(data)->found.push_back(a);
        },
        [](void *, const XML_Char *) {});
    const bytes doc = zt::read_file(dir.file("r.svg"));
    // The final argument tells expat that this is all the input, so a document cut short is an
    // error and not a wait for more.
    const bool parsed = XML_Parse(p, reinterpret_cast<const char *>(doc.data()),
                                  static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    // Freed before the assertion, which returns from the test on failure and would otherwise leak
    // the parser.
    XML_ParserFree(p);
    ASSERT_TRUE(parsed);
    // Kind, offset and length in bytes, pages first and bad sectors after them. Page 3 starts at 3
    // * 4096 = 12288 and is "undecodable" here. The run of 8 sectors from sector 8 becomes offset
    // 8 * 512 = 4096 and length 4096; sector 30 becomes 15360 and 512.
    const std::vector<std::vector<std::string>> want = {
        {"stored", "0", "4096"},         {"zero", "4096", "4096"},
        {"missing", "8192", "4096"},     {"undecodable", "12288", "4096"},
        {"bad-sectors", "4096", "4096"}, {"bad-sectors", "15360", "512"},
    };
    // Stops the test on a difference in number, so the index below stays inside both lists.
    ASSERT_EQ(svg.found.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(svg.found[i]["data-kind"], want[i][0]) << i;
        EXPECT_EQ(svg.found[i]["data-offset"], want[i][1]) << i;
        EXPECT_EQ(svg.found[i]["data-length"], want[i][2]) << i;
    }

    /* A map that is not in its form is not written out as if it were. */
    bytes bad = record_image();
    const int64_t at = dt::value_offset(bad, "bad_sector_map");
    ASSERT_GE(at, 0);
    // Overwrites the first digit in place, turning "8 8" into "x 8". The length is unchanged, so
    // the rest of the file keeps its structure and the map is the one thing at fault.
    bad[static_cast<size_t>(at)] = 'x';
    zt::write_file(dir.file("bad.zeb"), bad);
    r = dt::dedovu({"info", "--map=bad.map", "bad.zeb"}, dir.path());
    EXPECT_EQ(r.status, 1);
    // The image is still described, and the count from badsectors is quoted as that segment's
    // claim, not as a total worked out from the map.
    EXPECT_EQ(dt::line_with(r.out, "bad sectors:"),
              "bad sectors:        the map is not in its documented form (\"badsectors\" says 9)");
    EXPECT_EQ(r.err,
              "dedovu: bad.zeb: its bad-sector map is not in its documented form; no mapfile "
              "written\n");
    // The full directory listing shows that bad.map was not created, not even empty; r.map and
    // r.svg are left from the first run.
    EXPECT_EQ(dt::entries(dir.path()),
              (std::vector<std::string>{"bad.zeb", "r.map", "r.svg", "r.zeb"}));
}

} // namespace

namespace {

/* A 256 MiB EWF image as ewfacquirestream makes it (8192 chunks, each a
 * page): the description fits a screen, the pages summarised, the numbers
 * the driver keeps in args shown as numbers. */
TEST(DedovuInfo, AnEwfImageOf256MiBFitsAScreen)
{
    zt::TempDir dir;
    // 268435456 bytes are 256 * 1024 * 1024, and over 8192 pages that is 32768 bytes a page. The
    // tool adds the extension to the target name "big", giving big.E01.
    const zt::run_result made = zt::run(
        {"/bin/sh", "-c",
         "head -c 268435456 /dev/zero | exec ewfacquirestream -q -c fast -C 2024-117 -N notes "
         "-t big"},
        {}, dir.path());
    // Without ewf-tools installed the test fails here with the tool's name; it is not skipped.
    ASSERT_EQ(made.status, 0) << "ewfacquirestream (ewf-tools): " << made.err;
    const zt::run_result r = dt::dedovu({"info", "big.E01"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_LE(std::count(r.out.begin(), r.out.end(), '\n'), 60) << r.out;
    // The input is all zero bytes, yet the pages of this image count as stored and none as zero.
    EXPECT_EQ(dt::line_with(r.out, "pages:"),
              "pages:              8192 in the image: 8192 stored, 0 zero, 0 missing");
    EXPECT_EQ(dt::line_with(r.out, "  stored:"), "  stored:           0-8191");
    EXPECT_EQ(dt::line_with(r.out, "case number:"), "case number:        2024-117");
    // The row has length 0 and arg 0 but still shows the size as its value, while devicesectors
    // below has its number in arg: 268435456 / 512 = 524288.
    EXPECT_EQ(dt::line_with(r.out, "imagesize "),
              "imagesize                                 0          0  268435456");
    EXPECT_EQ(dt::line_with(r.out, "devicesectors "),
              "devicesectors                        524288          0  524288");
    const zt::run_result j = dt::dedovu({"info", "--json", "big.E01"}, dir.path());
    // Less than one byte for each of the 8192 pages, so a listing with an entry per page could not
    // fit, whatever its form.
    EXPECT_LT(j.out.size(), 8192u) << "the pages are not listed one by one";
    EXPECT_EQ(nlohmann::json::parse(j.out)["pages"]["stored"], 8192);
}

} // namespace
