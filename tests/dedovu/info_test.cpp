/*
 * info_test.cpp -- `dedovu info` on a ZEB file written by hand from the
 * format table: the exact text, the JSON form parsed back, and the command
 * line's refusals, each with standard output, standard error and status.
 */
#include "support/support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using zt::bytes;

const std::string kUsage = "usage: dedovu info [--json] [--salvage] IMAGE\n"
                           "  --json     the description as one JSON object\n"
                           "  --salvage  open what a damaged image still holds and list what\n"
                           "             was left out\n"
                           "  --help     this text\n"
                           "  --version  the version\n";

/* Every kind of value: sizes, a quad, hex digests, text with a line end,
 * binary bytes, an empty value, two pages (one zero page), a signature and
 * an encrypted segment that nothing decrypts. */
bytes hand_made_image()
{
    bytes md5 = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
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

const std::string kText =
    "image:              i.zeb\n"
    "driver:             ZEB\n"
    "image size:         5000 bytes (5,000)\n"
    "page size:          4096\n"
    "sector size:        512\n"
    "segments:           11\n"
    "pages:              2\n"
    "signatures:         1\n"
    "encrypted segments: 1\n"
    "decrypting:         no\n"
    "segment                                 arg     length  value\n"
    "pagesize                               4096          0  \"\"\n"
    "sectorsize                              512          0  \"\"\n"
    "imagesize                                 2          8  5000\n"
    "md5                                       0         16  00112233445566778899aabbccddeeff\n"
    "acquisition_date                          0         20  \"2024-05-01 12:00:00\\n\"\n"
    "badflag                                   0          4  (4 bytes)\n"
    "creator                                   0          0  \"\"\n"
    "page0                                     0       4096  (4096 bytes)\n"
    "page1                                    49          4  (4 bytes)\n"
    "notes/sha256                              0        256  (256 bytes)\n"
    "case_num/aes256                           0         32  (32 bytes)\n";

struct Case {
    std::vector<std::string> words;
    std::string out, err;
    int status;
};

TEST(DedovuInfo, CommandLineTable)
{
    zt::TempDir dir;
    zt::write_file(dir.file("i.zeb"), hand_made_image());
    const Case cases[] = {
        {{"info", "i.zeb"}, kText, "", 0},
        {{"info", "--help"}, kUsage, "", 0},
        {{"info", "--version"}, "dedovu version 3.3.6\n", "", 0},
        {{"--version"}, "dedovu version 3.3.6\n", "", 0},
        {{"info"}, "", "dedovu info: no image given\n" + kUsage, 2},
        {{"info", "i.zeb", "j.zeb"}, "", "dedovu info: only one image is taken\n" + kUsage, 2},
        {{"info", "--jsn", "i.zeb"}, "", "dedovu info: unrecognized option '--jsn'\n" + kUsage, 2},
        {{"info", "-x", "i.zeb"}, "", "dedovu info: invalid option -- 'x'\n" + kUsage, 2},
        {{"info", "missing.zeb"}, "", "dedovu: missing.zeb: No such file or directory\n", 1},
        {{"mount", "i.zeb", "dir"},
         "",
         "fuse: bad mount point `dir': No such file or directory\n",
         2},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {DEDOVU_PATH};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        std::string label;
        for (const auto &w : c.words)
            label += "[" + w + "]";
        zt::run_result r = zt::run(argv, {}, dir.path());
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_EQ(r.status, c.status) << label;
    }
}

TEST(DedovuInfo, JsonCarriesTheSameContent)
{
    zt::TempDir dir;
    zt::write_file(dir.file("i.zeb"), hand_made_image());
    zt::run_result r = zt::run({DEDOVU_PATH, "info", "--json", "i.zeb"}, {}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["image"], "i.zeb");
    EXPECT_EQ(j["driver"], "ZEB");
    EXPECT_EQ(j["image_size"], 5000);
    EXPECT_EQ(j["page_size"], 4096);
    EXPECT_EQ(j["sector_size"], 512);
    EXPECT_EQ(j["segment_count"], 11);
    EXPECT_EQ(j["page_count"], 2);
    EXPECT_EQ(j["signature_count"], 1);
    EXPECT_EQ(j["encrypted_segment_count"], 1);
    EXPECT_EQ(j["decrypting"], false);
    ASSERT_EQ(j["segments"].size(), 11u);
    struct want {
        const char *name;
        uint32_t arg;
        uint64_t length;
        const char *kind;
        nlohmann::json value; /* null: no value key */
    } wants[] = {
        {"pagesize", 4096, 0, "text", ""},
        {"imagesize", 2, 8, "quad", 5000},
        {"md5", 0, 16, "hex", "00112233445566778899aabbccddeeff"},
        {"acquisition_date", 0, 20, "text", "2024-05-01 12:00:00\n"},
        {"badflag", 0, 4, "bytes", nullptr},
        {"page0", 0, 4096, "bytes", nullptr},
        {"case_num/aes256", 0, 32, "bytes", nullptr},
    };
    for (const want &w : wants) {
        const nlohmann::json *found = nullptr;
        for (const auto &e : j["segments"])
            if (e["name"] == w.name)
                found = &e;
        ASSERT_NE(found, nullptr) << w.name;
        EXPECT_EQ((*found)["arg"], w.arg) << w.name;
        EXPECT_EQ((*found)["length"], w.length) << w.name;
        EXPECT_EQ((*found)["kind"], w.kind) << w.name;
        if (w.value.is_null())
            EXPECT_FALSE(found->contains("value")) << w.name;
        else
            EXPECT_EQ((*found)["value"], w.value) << w.name;
    }
}

} // namespace
