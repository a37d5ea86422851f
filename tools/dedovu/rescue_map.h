/*
 * rescue_map.h -- the mapfile that GNU ddrescue keeps of a rescue, read and
 * written.  Examiners rescue failing drives with ddrescue and keep its map:
 * read, it gives the byte ranges that were never read (bad, untried,
 * untrimmed and unscraped areas), which a conversion turns into the
 * destination's bad-sector map; written, it gives an image's bad-sector map
 * in the form ddrescue and its companions read.
 */
#ifndef DEDOVU_RESCUE_MAP_H
#define DEDOVU_RESCUE_MAP_H

#include <zeblib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dedovu {

/* One line of a mapfile: a byte range and its status character ('+'
 * finished, '?' non-tried, '*' non-trimmed, '/' non-scraped, '-' bad). */
struct rescue_block {
    uint64_t pos = 0;
    uint64_t size = 0;
    char status = '+';
};

/* The blocks of a mapfile's text, in file order.  False with a message in
 * *problem (naming the line) when the text is not a mapfile: a status line
 * and block lines of a position, a size and a status, numbers in decimal or
 * 0x-hex, blocks in order, each beginning where the one before ends. */
bool parse_rescue_map(const std::string &text, std::vector<rescue_block> &blocks,
                      std::string *problem);

/* The sectors no block says were read ('+'), as runs of sectors of the
 * given size: a partly read sector counts as unread.  Blocks past
 * image_size are cut off there. */
std::vector<zb_sector_run> unread_sectors(const std::vector<rescue_block> &blocks,
                                          uint32_t sector_size, uint64_t image_size);

/* A mapfile of an image of image_size bytes whose given runs (in sectors
 * of sector_size) could not be read and every other byte was: '-' for the
 * runs, '+' elsewhere, with a head comment naming the program. */
std::string rescue_map_text(const std::vector<zb_sector_run> &runs, uint32_t sector_size,
                            uint64_t image_size, const std::string &created_by);

} // namespace dedovu

#endif
