/*
 * rescue_map.cpp -- reading and writing ddrescue's mapfile.
 *
 * A mapfile is text: lines beginning with '#' are comments; the first other
 * line is the status line (the current position, the current status
 * character and, from ddrescue 1.21 on, the current pass); every further
 * line is a block: its position and size in bytes (decimal, or hexadecimal
 * with 0x) and its status character.  Blank lines are allowed.
 */
#include "rescue_map.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sstream>

namespace dedovu {

namespace {

// Converts between ddrescue's mapfile and runs of sectors. parse_rescue_map checks the text line
// by line and yields ordered blocks that follow on without gaps; unread_sectors turns those not
// finished into sector runs, and relies on that order when it joins neighbours. rescue_map_text
// goes the other way, from runs to a mapfile covering the whole image. Nothing is kept between
// calls.
bool number(const std::string &word, uint64_t &out)
{
    size_t i = 0;
    int base = 10;
    // A bare "0x" is too short for this test, stays decimal and fails at the 'x'.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i >= word.size())
        return false;
    uint64_t v = 0;
    for (; i < word.size(); i++) {
        const char c = word[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // Tests before multiplying whether v * base + d would pass UINT64_MAX. In decimal,
        // 1844674407370955161 may still take a final 5, but a 6 is refused.
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    out = v;
    return true;
}

bool block_status(const std::string &w)
{
    return w.size() == 1 && std::string("+?*/-").find(w[0]) != std::string::npos;
}

} // namespace

bool parse_rescue_map(const std::string &text, std::vector<rescue_block> &blocks,
                      std::string *problem)
{
    blocks.clear();
    std::istringstream in(text);
    std::string line;
    size_t lineno = 0;
    bool status_seen = false;
    // Empties blocks on each failure, so a caller is not left with the part read before the bad
    // line.
    const auto fail = [&](const std::string &why) {
        if (problem)
            *problem = "line " + std::to_string(lineno) + ": " + why;
        blocks.clear();
        return false;
    };
    while (std::getline(in, line)) {
        // Skipped lines count too, so the number in a message is the line's place in the text.
        lineno++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string s; words >> s;)
            w.push_back(s);
        uint64_t a = 0, b = 0;
        // The status line is checked for its form only; its values are not kept.
        if (!status_seen) {
            /* The current position and status, and maybe the pass. */
            if (w.size() < 2 || w.size() > 3 || !number(w[0], a) || w[1].size() != 1)
                return fail("not a mapfile status line");
            status_seen = true;
            continue;
        }
        if (w.size() != 3 || !number(w[0], a) || !number(w[1], b) || !block_status(w[2]))
            return fail("not a block of position, size and status");
        // Keeps pos + size of each stored block from wrapping, which the two comparisons below
        // depend on.
        if (b > UINT64_MAX - a)
            return fail("block passes the end of the byte range");
        if (!blocks.empty() && a < blocks.back().pos + blocks.back().size)
            return fail("block out of order or overlapping the one before");
        /* ddrescue's blocks follow on from each other: bytes between two
         * would have no status, and would pass for rescued. */
        if (!blocks.empty() && a > blocks.back().pos + blocks.back().size)
            return fail("block leaves a gap after the one before");
        // An empty block is dropped only after the checks, so it too must stand where the block
        // before ends.
        if (b > 0)
            blocks.push_back({a, b, w[2][0]});
    }
    if (!status_seen) {
        lineno = 0;
        return fail("no status line: not a mapfile");
    }
    return true;
}

std::vector<zb_sector_run> unread_sectors(const std::vector<rescue_block> &blocks,
                                          uint32_t sector_size, uint64_t image_size)
{
    std::vector<zb_sector_run> runs;
    // No sector size gives no runs, and the divisions below are spared a zero.
    if (sector_size == 0)
        return runs;
    for (const rescue_block &b : blocks) {
        if (b.status == '+' || b.pos >= image_size)
            continue;
        const uint64_t end = std::min(b.pos + b.size, image_size);
        // Rounds outwards to whole sectors: with 512-byte sectors, bytes 1000 to 1099 give first 1
        // and last 3, the run {1, 2}.
        const uint64_t first = b.pos / sector_size;
        const uint64_t last = (end + sector_size - 1) / sector_size; /* one past */
        // Neighbouring unread blocks, whatever their status, may touch or share a sector; joining
        // them keeps it from being listed twice.
        if (!runs.empty() && first <= runs.back().first + runs.back().count) {
            zb_sector_run &r = runs.back();
            r.count = std::max(r.first + r.count, last) - r.first;
        } else {
            runs.push_back({first, last - first});
        }
    }
    return runs;
}

std::string rescue_map_text(const std::vector<zb_sector_run> &runs, uint32_t sector_size,
                            uint64_t image_size, const std::string &created_by)
{
    std::string out = "# Mapfile. Created by " + created_by + "\n";
    out += "# current_pos  current_status  current_pass\n";
    char line[96];
    snprintf(line, sizeof line, "0x%08" PRIX64 "     +               1\n", uint64_t{0});
    out += line;
    out += "#      pos        size  status\n";
    // Empty ranges write no line, as when the image begins with an unread run.
    const auto block = [&](uint64_t pos, uint64_t size, char status) {
        if (size == 0)
            return;
        snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", pos, size, status);
        out += line;
    };
    uint64_t at = 0;
    for (const zb_sector_run &r : runs) {
        // Both ends are cut at the image's end. For 1100 bytes and run {2, 1} of 512-byte sectors,
        // pos is 1024 and end 1100, so the '-' block holds 76 bytes.
        const uint64_t pos = std::min(r.first * sector_size, image_size);
        const uint64_t end = std::min((r.first + r.count) * sector_size, image_size);
        // Runs must come sorted and without overlaps: one that starts before at is skipped whole,
        // which also keeps pos - at from wrapping.
        if (pos < at || end <= pos)
            continue;
        block(at, pos - at, '+');
        block(pos, end - pos, '-');
        at = end;
    }
    // The rest after the last run, or the whole image when there are no runs; at cannot pass
    // image_size, since each end was cut there.
    block(at, image_size - at, '+');
    return out;
}

} // namespace dedovu
