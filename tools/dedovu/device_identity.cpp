/*
 * device_identity.cpp -- a source device's identity from sysfs and from its
 * ATA identify data.
 */
#include "device_identity.h"

#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace dedovu {

namespace {

namespace fs = std::filesystem;

/* The first line of a sysfs attribute, blanks at both ends taken off. */
std::string attribute(const fs::path &p)
{
    std::ifstream in(p);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    const size_t a = line.find_first_not_of(" \t");
    const size_t b = line.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : line.substr(a, b - a + 1);
}

uint64_t number_attribute(const fs::path &p)
{
    const std::string s = attribute(p);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    errno = 0;
    const unsigned long long v = strtoull(s.c_str(), nullptr, 10);
    return errno ? 0 : v;
}

/* An ATA string: words of two bytes, the first character in the high byte;
 * trailing blanks dropped. */
std::string ata_string(const unsigned char *block, int first_word, int words)
{
    std::string s;
    for (int w = first_word; w < first_word + words; w++) {
        s += static_cast<char>(block[2 * w + 1]);
        s += static_cast<char>(block[2 * w]);
    }
    const size_t a = s.find_first_not_of(' ');
    const size_t b = s.find_last_not_of(" \0", std::string::npos, 2);
    if (a == std::string::npos || b == std::string::npos)
        return {};
    s = s.substr(a, b - a + 1);
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            c = '?';
    return s;
}

uint16_t word(const unsigned char *block, int w)
{
    return static_cast<uint16_t>(block[2 * w] | (block[2 * w + 1] << 8));
}

} // namespace

std::vector<std::pair<std::string, std::string>> device_identity::segments() const
{
    std::vector<std::pair<std::string, std::string>> out;
    const auto text = [&](const char *name, const std::string &v) {
        if (!v.empty())
            out.emplace_back(name, v);
    };
    text("device_model", model);
    text("device_sn", serial);
    text("device_firmware", firmware);
    text("device_manufacturer", manufacturer);
    if (logical_sector_size)
        out.emplace_back("lbasize", std::to_string(logical_sector_size));
    if (sectors)
        out.emplace_back("devicesectors", std::to_string(sectors));
    if (hpa_enabled)
        out.emplace_back("hpa_present", *hpa_enabled ? "yes" : "no");
    if (dco_supported)
        out.emplace_back("dco_present", *dco_supported ? "yes" : "no");
    return out;
}

std::optional<device_identity> identity_from_sysfs(const std::string &sysfs_root, unsigned major,
                                                   unsigned minor)
{
    std::error_code ec;
    const fs::path link =
        fs::path(sysfs_root) / "dev/block" / (std::to_string(major) + ":" + std::to_string(minor));
    fs::path dir = fs::canonical(link, ec);
    if (ec || !fs::is_directory(dir, ec))
        return std::nullopt;
    device_identity id;
    /* "size" is in 512-byte units whatever the sector size. */
    const uint64_t size512 = number_attribute(dir / "size");
    fs::path disk = dir;
    if (fs::exists(dir / "partition", ec))
        disk = dir.parent_path();
    id.logical_sector_size = static_cast<uint32_t>(
        std::min<uint64_t>(number_attribute(disk / "queue/logical_block_size"), UINT32_MAX));
    if (id.logical_sector_size >= 512 && size512)
        id.sectors = size512 * 512 / id.logical_sector_size;
    const fs::path dev = disk / "device";
    id.model = attribute(dev / "model");
    id.manufacturer = attribute(dev / "vendor");
    id.firmware = attribute(dev / "rev");
    if (id.firmware.empty())
        id.firmware = attribute(dev / "firmware_rev"); /* NVMe */
    id.serial = attribute(dev / "serial");              /* NVMe, some SCSI */
    if (id.serial.empty())
        id.serial = attribute(disk / "serial");
    if (id.serial.empty()) {
        /* SCSI VPD page 0x80: four header bytes, then the serial number. */
        std::ifstream in(dev / "vpd_pg80", std::ios::binary);
        std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (page.size() > 4) {
            std::string s = page.substr(4);
            const size_t a = s.find_first_not_of(" ");
            const size_t b = s.find_last_not_of(" \r\n\0", std::string::npos, 4);
            if (a != std::string::npos && b != std::string::npos)
                id.serial = s.substr(a, b - a + 1);
        }
    }
    return id;
}

bool apply_ata_identify(const unsigned char *block, size_t len, device_identity &id)
{
    if (!block || len != 512)
        return false;
    /* Word 255: when its low byte is the signature 0xA5, the high byte makes
     * all 512 bytes add up to zero. */
    if (block[510] == 0xA5) {
        unsigned sum = 0;
        for (size_t i = 0; i < 512; i++)
            sum += block[i];
        if ((sum & 0xff) != 0)
            return false;
    }
    if (id.serial.empty())
        id.serial = ata_string(block, 10, 10);
    if (id.firmware.empty())
        id.firmware = ata_string(block, 23, 4);
    if (id.model.empty())
        id.model = ata_string(block, 27, 20);
    const uint16_t w82 = word(block, 82), w83 = word(block, 83), w85 = word(block, 85);
    /* Words 82 to 87 are valid when bit 14 of 83 is set and bit 15 clear. */
    if ((w83 & 0xC000) == 0x4000) {
        if (w82 & (1u << 10))
            id.hpa_enabled = (w85 & (1u << 10)) != 0;
        id.dco_supported = (w83 & (1u << 11)) != 0;
        if (w83 & (1u << 10)) { /* LBA48: words 100 to 103 */
            uint64_t n = 0;
            for (int w = 103; w >= 100; w--)
                n = (n << 16) | word(block, w);
            if (n && !id.sectors)
                id.sectors = n;
        }
    }
    return true;
}

std::optional<device_identity> identity_of_device(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
        return std::nullopt;
    std::optional<device_identity> id = identity_from_sysfs("/sys", major(st.st_rdev),
                                                            minor(st.st_rdev));
    if (!id)
        id.emplace();
    /* The kernel hands the identify data of ATA drives on through this
     * request; other devices refuse it. */
    unsigned char identify[512];
    if (ioctl(fd, HDIO_GET_IDENTITY, identify) == 0)
        apply_ata_identify(identify, sizeof identify, *id);
    return id;
}

} // namespace dedovu
