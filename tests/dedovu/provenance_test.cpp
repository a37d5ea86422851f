/*
 * provenance_test.cpp -- the record kept around an acquisition: ddrescue's
 * mapfile read and written, a device's identity from a sysfs tree made in
 * the test and from ATA identify data built by hand, and the SVG picture of
 * an image's layout (well-formed, and its regions those of the map).
 */
#include "device_identity.h"
#include "layout_svg.h"
#include "rescue_map.h"

#include "support/support.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;
using dedovu::rescue_block;

/* A map as ddrescue 1.27 writes it after `ddrescue -d -b 512` of a 32 MiB
 * device with 8 bad sectors at 20480 and one at 40000. */
const char kDdrescueMap[] = "# Mapfile. Created by GNU ddrescue version 1.27\n"
                            "# Command line: ddrescue -d -b 512 /dev/loop0 img.raw img.map\n"
                            "# Start time:   2026-12-20 10:00:00\n"
                            "# Current time: 2026-12-20 10:00:01\n"
                            "# Finished\n"
                            "# current_pos  current_status  current_pass\n"
                            "0x01388000     +               1\n"
                            "#      pos        size  status\n"
                            "0x00000000  0x00A00000  +\n"
                            "0x00A00000  0x00001000  -\n"
                            "0x00A01000  0x00987000  +\n"
                            "0x01388000  0x00000200  -\n"
                            "0x01388200  0x00C77E00  +\n";

TEST(RescueMap, ReadsDdrescuesMapfile)
{
    std::vector<rescue_block> blocks;
    std::string problem;
    ASSERT_TRUE(dedovu::parse_rescue_map(kDdrescueMap, blocks, &problem)) << problem;
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[1].pos, 20480u * 512);
    EXPECT_EQ(blocks[1].size, 8u * 512);
    EXPECT_EQ(blocks[1].status, '-');
    const auto runs = dedovu::unread_sectors(blocks, 512, 32u << 20);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].first, 20480u);
    EXPECT_EQ(runs[0].count, 8u);
    EXPECT_EQ(runs[1].first, 40000u);
    EXPECT_EQ(runs[1].count, 1u);
}

/* Every status but '+' is unread; a sector read only in part counts as
 * unread; blocks past the image are cut off at its end. */
TEST(RescueMap, UnreadAreasBecomeSectorRuns)
{
    const std::vector<rescue_block> blocks = {
        {0, 1024, '+'},   {1024, 512, '?'},   {1536, 512, '*'},  {2048, 100, '/'},
        {2148, 924, '+'}, {3072, 4096, '-'},  {7168, 1024, '+'},
    };
    const auto runs = dedovu::unread_sectors(blocks, 512, 6144);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].first, 2u); /* '?', '*' and the partly unscraped sector 4 */
    EXPECT_EQ(runs[0].count, 3u);
    EXPECT_EQ(runs[1].first, 6u);
    EXPECT_EQ(runs[1].count, 6u); /* up to the image's end at sector 12 */
}

TEST(RescueMap, RefusesWhatIsNotAMapfile)
{
    const struct {
        const char *label;
        const char *text;
        const char *problem;
    } cases[] = {
        {"empty", "", "line 0: no status line: not a mapfile"},
        {"comments only", "# nothing\n", "line 0: no status line: not a mapfile"},
        {"text", "hello world\n", "line 1: not a mapfile status line"},
        {"bad status", "0 + 1\n0 512 x\n", "line 2: not a block of position, size and status"},
        {"bad number", "0 + 1\n0x 512 +\n", "line 2: not a block of position, size and status"},
        {"overlap", "0 + 1\n0 1024 +\n512 512 -\n",
         "line 3: block out of order or overlapping the one before"},
        {"gap", "0 + 1\n0 512 +\n1024 512 -\n",
         "line 3: block leaves a gap after the one before"},
        {"gap after an empty block", "0 + 1\n0 512 +\n512 0 ?\n1024 512 +\n",
         "line 4: block leaves a gap after the one before"},
        {"past the end", "0 + 1\n0xFFFFFFFFFFFFFFFF 2 +\n",
         "line 2: block passes the end of the byte range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<rescue_block> blocks = {{1, 2, '+'}};
        std::string problem;
        EXPECT_FALSE(dedovu::parse_rescue_map(c.text, blocks, &problem));
        EXPECT_EQ(problem, c.problem);
        EXPECT_TRUE(blocks.empty());
    }
}

/* The map written for an image reads back as the runs it was made of. */
TEST(RescueMap, WrittenMapReadsBack)
{
    const std::vector<zb_sector_run> runs = {{20480, 8}, {40000, 1}};
    const std::string text = dedovu::rescue_map_text(runs, 512, 32u << 20, "dedovu 3");
    EXPECT_EQ(text, "# Mapfile. Created by dedovu 3\n"
                    "# current_pos  current_status  current_pass\n"
                    "0x00000000     +               1\n"
                    "#      pos        size  status\n"
                    "0x00000000  0x00A00000  +\n"
                    "0x00A00000  0x00001000  -\n"
                    "0x00A01000  0x00987000  +\n"
                    "0x01388000  0x00000200  -\n"
                    "0x01388200  0x00C77E00  +\n");
    std::vector<rescue_block> blocks;
    ASSERT_TRUE(dedovu::parse_rescue_map(text, blocks, nullptr));
    const auto back = dedovu::unread_sectors(blocks, 512, 32u << 20);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].first, 20480u);
    EXPECT_EQ(back[1].count, 1u);
}

void put(const fs::path &p, const std::string &text)
{
    fs::create_directories(p.parent_path());
    zt::write_file(p.string(), text);
}

/* A sysfs tree as the kernel lays it out for a SCSI disk (the serial number
 * in VPD page 0x80) with a partition, and for an NVMe namespace. */
TEST(DeviceIdentity, FromASysfsTree)
{
    zt::TempDir dir;
    const fs::path root = dir.path();
    const fs::path sdb = root / "devices/pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0/block/sdb";
    put(sdb / "size", "67108864\n");
    put(sdb / "queue/logical_block_size", "4096\n");
    put(sdb / "device/model", "WDC WD320EZRX  \n");
    put(sdb / "device/vendor", "ATA     \n");
    put(sdb / "device/rev", "0A80\n");
    put(sdb / "device/vpd_pg80", std::string("\x00\x80\x00\x10", 4) + "     WD-WCC4E123\n");
    put(sdb / "sdb1/partition", "1\n");
    put(sdb / "sdb1/size", "2048\n");
    const fs::path nvme = root / "devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1";
    put(nvme / "size", "1000215216\n");
    put(nvme / "queue/logical_block_size", "512\n");
    put(nvme / "device/model", "Samsung SSD 970 EVO 1TB\n");
    put(nvme / "device/serial", "S467NX0M123456\n");
    put(nvme / "device/firmware_rev", "2B2QEXE7\n");
    fs::create_directories(root / "dev/block");
    fs::create_directory_symlink(sdb, root / "dev/block/8:16");
    fs::create_directory_symlink(sdb / "sdb1", root / "dev/block/8:17");
    fs::create_directory_symlink(nvme, root / "dev/block/259:0");

    using seg = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char *label;
        unsigned major, minor;
        seg segments;
    } cases[] = {
        {"SCSI disk", 8, 16,
         {{"device_model", "WDC WD320EZRX"}, {"device_sn", "WD-WCC4E123"},
          {"device_firmware", "0A80"}, {"device_manufacturer", "ATA"}, {"lbasize", "4096"},
          {"devicesectors", "8388608"}}},
        {"its partition", 8, 17,
         {{"device_model", "WDC WD320EZRX"}, {"device_sn", "WD-WCC4E123"},
          {"device_firmware", "0A80"}, {"device_manufacturer", "ATA"}, {"lbasize", "4096"},
          {"devicesectors", "256"}}},
        {"NVMe namespace", 259, 0,
         {{"device_model", "Samsung SSD 970 EVO 1TB"}, {"device_sn", "S467NX0M123456"},
          {"device_firmware", "2B2QEXE7"}, {"lbasize", "512"},
          {"devicesectors", "1000215216"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const auto id = dedovu::identity_from_sysfs(root.string(), c.major, c.minor);
        ASSERT_TRUE(id);
        EXPECT_EQ(id->segments(), c.segments);
    }
    EXPECT_FALSE(dedovu::identity_from_sysfs(root.string(), 7, 0)) << "no such device";
}

/* A loop device over a file of the test's: what the kernel offers for it
 * (no model or serial number), its sector size and count; a plain file is
 * not a device.  Needs root and a free loop device; skipped without. */
TEST(DeviceIdentity, OfALoopDevice)
{
    zt::TempDir dir;
    const std::string file = dir.file("disk.img");
    zt::make_sparse(file, 4u << 20);
    const zt::run_result made = zt::run({"/sbin/losetup", "-f", "--show", "-r", file});
    std::string dev = made.out;
    while (!dev.empty() && dev.back() == '\n')
        dev.pop_back();
    if (made.status != 0 || dev.empty())
        GTEST_SKIP() << "no loop device: " << made.err;
    const int fd = open(dev.c_str(), O_RDONLY);
    const auto id = fd >= 0 ? dedovu::identity_of_device(fd) : std::nullopt;
    if (fd >= 0)
        close(fd);
    zt::run({"/sbin/losetup", "-d", dev});
    ASSERT_TRUE(id);
    EXPECT_EQ(id->logical_sector_size, 512u);
    EXPECT_EQ(id->sectors, 8192u);
    EXPECT_TRUE(id->model.empty());

    const int plain = open(file.c_str(), O_RDONLY);
    ASSERT_GE(plain, 0);
    EXPECT_FALSE(dedovu::identity_of_device(plain));
    close(plain);
}

/* An ATA IDENTIFY DEVICE block built by hand: strings byte-swapped in
 * words, the LBA48 count, the HPA and DCO bits, and the checksum. */
TEST(DeviceIdentity, FromAtaIdentifyData)
{
    unsigned char block[512] = {};
    const auto put_string = [&](int word, int words, const std::string &s) {
        std::string padded = s;
        padded.resize(static_cast<size_t>(2 * words), ' ');
        for (size_t i = 0; i < static_cast<size_t>(words); i++) {
            const size_t at = 2 * (static_cast<size_t>(word) + i);
            block[at] = static_cast<unsigned char>(padded[2 * i + 1]);
            block[at + 1] = static_cast<unsigned char>(padded[2 * i]);
        }
    };
    const auto put_word = [&](int w, uint16_t v) {
        block[2 * w] = static_cast<unsigned char>(v & 0xff);
        block[2 * w + 1] = static_cast<unsigned char>(v >> 8);
    };
    put_string(10, 10, "      WD-WCC4E123");
    put_string(23, 4, "80.00A80");
    put_string(27, 20, "WDC WD320EZRX-00D8PB0");
    put_word(82, 1u << 10);                         /* HPA supported */
    put_word(83, 0x4000 | (1u << 10) | (1u << 11)); /* valid, LBA48, DCO */
    put_word(85, 1u << 10);                         /* HPA enabled */
    put_word(100, 0x0000);
    put_word(101, 0x0100); /* 2^24 sectors */
    block[510] = 0xA5;
    unsigned sum = 0;
    for (int i = 0; i < 511; i++)
        sum += block[i];
    block[511] = static_cast<unsigned char>(-static_cast<int>(sum) & 0xff);

    dedovu::device_identity id;
    ASSERT_TRUE(dedovu::apply_ata_identify(block, sizeof block, id));
    EXPECT_EQ(id.serial, "WD-WCC4E123");
    EXPECT_EQ(id.firmware, "80.00A80");
    EXPECT_EQ(id.model, "WDC WD320EZRX-00D8PB0");
    EXPECT_EQ(id.sectors, 1u << 24);
    ASSERT_TRUE(id.hpa_enabled && id.dco_supported);
    EXPECT_TRUE(*id.hpa_enabled);
    EXPECT_TRUE(*id.dco_supported);

    dedovu::device_identity from_sysfs;
    from_sysfs.model = "Model from sysfs";
    ASSERT_TRUE(dedovu::apply_ata_identify(block, sizeof block, from_sysfs));
    EXPECT_EQ(from_sysfs.model, "Model from sysfs") << "sysfs wins where it has a value";

    block[511] ^= 1;
    dedovu::device_identity bad;
    EXPECT_FALSE(dedovu::apply_ata_identify(block, sizeof block, bad)) << "checksum";
    EXPECT_FALSE(dedovu::apply_ata_identify(block, 256, bad));
}

/* The picture parses as XML, and its rects are the regions of the layout
 * (joined where they touch), with the counts in the legend. */
struct svg_rects {
    std::vector<std::map<std::string, std::string>> rects;
    std::string text;
};

TEST(LayoutPicture, IsWellFormedAndShowsTheMap)
{
    using dedovu::layout_region;
    using dedovu::region_kind;
    dedovu::image_layout l;
    l.name = "disk <1> & \"two\"\x01\xff";
    l.size = 10 * 65536;
    l.page_size = 65536;
    for (uint64_t p = 0; p < 10; p++) {
        region_kind k = p < 4 ? region_kind::stored : p < 6 ? region_kind::zero
                                                  : p == 6  ? region_kind::missing
                                                  : p == 7  ? region_kind::undecodable
                                                            : region_kind::stored;
        l.regions.push_back({k, p * 65536, 65536, 1});
    }
    l.bad.push_back({region_kind::bad_sectors, 20 * 512, 8 * 512, 8});
    const std::string svg = dedovu::layout_svg(l);

    svg_rects found;
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &found);
    XML_SetElementHandler(
        p,
        [](void *data, const XML_Char *name, const XML_Char **attrs) {
            auto *f = static_cast<svg_rects *>(data);
            if (std::string(name) != "rect")
                return;
            std::map<std::string, std::string> a;
            for (int i = 0; attrs[i]; i += 2)
                a[attrs[i]] = attrs[i + 1];
            if (a.count("data-kind"))
                f->rects.push_back(a);
        },
        [](void *, const XML_Char *) {});
    XML_SetCharacterDataHandler(p, [](void *data, const XML_Char *s, int len) {
        static_cast<svg_rects *>(data)->text.append(s, static_cast<size_t>(len));
    });
    const bool parsed = XML_Parse(p, svg.data(), static_cast<int>(svg.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    ASSERT_TRUE(parsed) << svg;

    const std::vector<std::vector<std::string>> expected = {
        {"stored", "0", "262144"},      {"zero", "262144", "131072"},
        {"missing", "393216", "65536"}, {"undecodable", "458752", "65536"},
        {"stored", "524288", "131072"}, {"bad-sectors", "10240", "4096"},
    };
    ASSERT_EQ(found.rects.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(found.rects[i]["data-kind"], expected[i][0]);
        EXPECT_EQ(found.rects[i]["data-offset"], expected[i][1]);
        EXPECT_EQ(found.rects[i]["data-length"], expected[i][2]);
    }
    EXPECT_NE(found.text.find("disk <1> & \"two\"??"), std::string::npos) << found.text;
    EXPECT_NE(found.text.find("pages stored: 6"), std::string::npos);
    EXPECT_NE(found.text.find("bad sectors: 8"), std::string::npos);
}

} // namespace
