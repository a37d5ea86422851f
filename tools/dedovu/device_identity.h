/*
 * device_identity.h -- who a source device is: its model, serial number,
 * firmware and maker, its logical sector size and sector count, read from
 * the kernel's sysfs tree and, where the drive answers, from its ATA
 * IDENTIFY DEVICE data (which also tell whether a host protected area or a
 * device configuration overlay can hide sectors).  Stored with an
 * acquisition as "device_model", "device_sn", "device_firmware",
 * "device_manufacturer", "lbasize", "devicesectors", "hpa_present" and
 * "dco_present".
 */
#ifndef DEDOVU_DEVICE_IDENTITY_H
#define DEDOVU_DEVICE_IDENTITY_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dedovu {

struct device_identity {
    std::string model, serial, firmware, manufacturer;
    uint32_t logical_sector_size = 0; /* 0: not known */
    uint64_t sectors = 0;             /* of logical_sector_size; 0: not known */
    std::optional<bool> hpa_enabled;  /* from the identify data only */
    std::optional<bool> dco_supported;
    /* The segments to store: (name, text value), "devicesectors" as a
     * number to store as a quad. */
    std::vector<std::pair<std::string, std::string>> segments() const;
};

/* What sysfs says of the block device with the given numbers, under
 * sysfs_root ("/sys" on a running system; a test's tree otherwise).  A
 * partition is described by its disk's model and serial and its own size.
 * Nothing when sysfs has no entry for the numbers. */
std::optional<device_identity> identity_from_sysfs(const std::string &sysfs_root, unsigned major,
                                                   unsigned minor);

/* Fills in what a 512-byte ATA IDENTIFY DEVICE block tells (strings are
 * stored byte-swapped in 16-bit words and padded with blanks): model,
 * serial and firmware where sysfs gave none, the LBA48 sector count, and
 * the HPA and DCO bits.  False when the block is not one (wrong length, or
 * its checksum byte does not add up where a signature says it is used). */
bool apply_ata_identify(const unsigned char *block, size_t len, device_identity &id);

/* The identity of the block device open at fd (its numbers from fstat,
 * then sysfs under "/sys" and the drive's identify data where the kernel
 * passes them on).  Nothing for a file that is not a block device. */
std::optional<device_identity> identity_of_device(int fd);

} // namespace dedovu

#endif
