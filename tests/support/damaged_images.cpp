/*
 * damaged_images.cpp -- the damaged images of damaged_images.h: written
 * through the library's writer, then cut or patched where the layout read
 * by hand says.
 */
#include "support/damaged_images.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace zt {

namespace {

// Reads four bytes as a big-endian number: 00 00 0e 3d gives 3645. The index is not checked here,
// so a caller has to make sure that at + 3 lies inside b.
uint32_t be32_at(const bytes &b, uint64_t at)
{
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

/* The image written through the library into a new file: pages of
 * kDamagedPageSize, files of at most max_file bytes (0: no limit), and
 * "imagesize" stored before the first byte when size_first. */
void write_image(const std::string &path, const bytes &data, int64_t max_file, bool size_first)
{
    zb_open_options o = ZB_OPEN_OPTIONS_INIT;
    o.flags = ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS;
    zb_handle *zb = zb_open_with_options(path.c_str(), O_RDWR | O_CREAT, 0644, &o);
    ASSERT_NE(zb, nullptr) << path << ": " << zb_get_last_open_error();
    ASSERT_EQ(zb_change_pagesize(zb, kDamagedPageSize), 0);
    if (max_file > 0) {
        ASSERT_EQ(zb_set_max_file_size(zb, max_file), 0);
    }
    // The quad has to go in before zb_write for its segment to lie ahead of page0, where a cut in
    // the last page cannot reach it.
    if (size_first) {
        ASSERT_EQ(zb_update_quad(zb, "imagesize", data.size()), 0);
    }
    ASSERT_EQ(zb_write(zb, data.data(), data.size()), static_cast<ptrdiff_t>(data.size()));
    ASSERT_EQ(zb_close(zb), 0) << path;
}

void cut_to(const std::string &path, uint64_t size)
{
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

/* The data with zeros in [from, to). */
bytes with_zeros(bytes data, uint64_t from, uint64_t to)
{
    std::fill(data.begin() + static_cast<ptrdiff_t>(from),
              data.begin() + static_cast<ptrdiff_t>(to), 0);
    return data;
}

} // namespace

std::vector<placed_segment> zeb_layout(const bytes &file)
{
    std::vector<placed_segment> out;
    uint64_t at = 8;
    // The first test guarantees the 16 header bytes that the reads below use. The comparison takes
    // four bytes, so the zero after "ZEB" counts too.
    while (at + 16 <= file.size() &&
           std::equal(file.begin() + static_cast<ptrdiff_t>(at),
                      file.begin() + static_cast<ptrdiff_t>(at + 4), "ZEB\0")) {
        // Held in 64 bits, so that the sum for end cannot wrap even when both stored 32-bit
        // lengths are at their largest.
        const uint64_t n = be32_at(file, at + 4), d = be32_at(file, at + 8);
        // A segment takes 24 bytes besides its name and data, 16 of them ahead of the name. The
        // name "page4" with 3616 bytes of data makes 24 + 5 + 3616 = 3645.
        const uint64_t end = at + 24 + n + d;
        // The last four bytes of a segment repeat its whole length. The bound is tested first,
        // since end - 4 may lie past the end of a cut file; a cut segment therefore ends the walk
        // and is not listed.
        if (end > file.size() || be32_at(file, end - 4) != n + d + 24)
            break;
        out.push_back({std::string(file.begin() + static_cast<ptrdiff_t>(at + 16),
                                   file.begin() + static_cast<ptrdiff_t>(at + 16 + n)),
                       at, end});
        at = end;
    }
    return out;
}

placed_segment segment_named(const std::vector<placed_segment> &layout, const std::string &name)
{
    for (const placed_segment &s : layout)
        if (s.name == name)
            return s;
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and an
    // empty segment with both offsets 0 goes back.
    ADD_FAILURE() << "no segment " << name;
    return {};
}

bytes damaged_image_data() { return pattern(kDamagedImageSize, 77); }

// Each block writes the same data, finds a segment in the still whole file, damages the file there
// and records the expected results. Offsets in the messages come from the layout just read, while
// page numbers and byte ranges are written out for 20000 bytes in pages of 4096; a change to
// either constant needs those texts changed too.
std::vector<damaged_image> make_damaged_images(const std::string &dir)
{
    const bytes data = damaged_image_data();
    const uint64_t page4 = 4 * kDamagedPageSize;
    std::vector<damaged_image> out;

    /* The writer stores "imagesize" at the end: the cut takes it. */
    {
        const std::string path = dir + "/cut.zeb";
        write_image(path, data, 0, false);
        // The layout is read before the cut, because zeb_layout would no longer list page4
        // afterwards.
        const placed_segment p = segment_named(zeb_layout(read_file(path)), "page4");
        cut_to(path, p.end - 1000);
        const std::string at = std::to_string(p.start);
        // Without a stored size the image ends after four whole pages, 4 * 4096 = 16384 bytes.
        // Nothing is missing inside that size, so the lost list is empty. The bytes stepped over
        // are what remains of the segment: 2645 when it was 3645 long.
        out.push_back({"ZEB cut inside its last page",
                       "cut.zeb",
                       "cut off inside segment page4 at byte " + at,
                       bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(page4)),
                       {},
                       {{ZB_SALVAGE_CUT_OFF, "cut.zeb",
                         "cut off inside segment page4 at byte " + at, p.end - 1000 - p.start},
                        {ZB_SALVAGE_SIZE, "cut.zeb",
                         "no image size is stored: the 16384 bytes of the pages found are taken",
                         0}}});
    }
    {
        const std::string path = dir + "/sized.zeb";
        write_image(path, data, 0, true);
        const placed_segment p = segment_named(zeb_layout(read_file(path)), "page4");
        cut_to(path, p.end - 1000);
        const std::string at = std::to_string(p.start);
        // The stored size survives, so the image keeps its 20000 bytes and the last 3616 read as
        // zeros. The lost range excludes its end, 20000, while the message names the last byte,
        // 19999.
        out.push_back({"ZEB with its size first, cut inside its last page",
                       "sized.zeb",
                       "cut off inside segment page4 at byte " + at,
                       with_zeros(data, page4, data.size()),
                       {{page4, data.size()}},
                       {{ZB_SALVAGE_CUT_OFF, "sized.zeb",
                         "cut off inside segment page4 at byte " + at, p.end - 1000 - p.start},
                        {ZB_SALVAGE_PAGES, "sized.zeb",
                         "page 4 missing (bytes 16384 to 19999 of the image)", 0}}});
    }
    /* A segment whose name has 64 bytes, before page0. */
    {
        const std::string path = dir + "/long.zeb";
        write_image(path, data, 0, false);
        bytes file = read_file(path);
        const uint64_t at = segment_named(zeb_layout(file), "page0").start;
        builder seg;
        zeb_segment(seg, std::string(64, 'n'), 0, bytes{'l', 'o', 'n', 'g'});
        // Inserting at the old start of page0 moves page0 and all after it up by the length of the
        // new segment, and at becomes the offset of that segment itself.
        file.insert(file.begin() + static_cast<ptrdiff_t>(at), seg.b.begin(), seg.b.end());
        write_file(path, file);
        const std::string where = std::to_string(at);
        // The inserted segment carries no image data, so the whole image is expected and only the
        // segment's own length counts as stepped over.
        out.push_back({"ZEB with a segment name of 64 bytes",
                       "long.zeb",
                       "segment name of 64 bytes at byte " + where,
                       data,
                       {},
                       {{ZB_SALVAGE_LONG_NAME, "long.zeb",
                         "segment name of 64 bytes at byte " + where, seg.b.size()}}});
    }
    /* One page per member. */
    {
        const std::string path = dir + "/cut.zbd";
        write_image(path, data, 9000, false);
        const std::string member = path + "/file_002.zeb";
        // Offsets here count from the start of the member file, not of the image, and so does the
        // byte in the messages.
        const placed_segment p = segment_named(zeb_layout(read_file(member)), "page2");
        cut_to(member, p.end - 1000);
        const std::string at = std::to_string(p.start);
        // Only page 2 is lost, bytes 8192 up to 12288. Pages 3 and 4 lie in later members and keep
        // their data, so the zeros stand in the middle of the image.
        out.push_back({"ZBD with a cut member",
                       "cut.zbd",
                       "member file_002.zeb cannot be read: cut off inside segment page2 at byte " +
                           at,
                       with_zeros(data, 2 * kDamagedPageSize, 3 * kDamagedPageSize),
                       {{2 * kDamagedPageSize, 3 * kDamagedPageSize}},
                       {{ZB_SALVAGE_CUT_OFF, "cut.zbd/file_002.zeb",
                         "cut off inside segment page2 at byte " + at, p.end - 1000 - p.start},
                        {ZB_SALVAGE_PAGES, "cut.zbd",
                         "page 2 missing (bytes 8192 to 12287 of the image)", 0}}});
        // Set after the push because this is the one image with a report; the others keep the
        // empty default.
        out.back().strict_report = "open(cut.zbd/file_002.zeb,0,0) failed: Input/output error\n";
    }
    /* Two pages per raw file; the metadata file cut inside the value of
     * its last segment. */
    {
        const std::string path = dir + "/cut.zbm";
        write_image(path, data, 2 * kDamagedPageSize, false);
        const placed_segment s = segment_named(zeb_layout(read_file(path)), "imagesize");
        // The header of 16 bytes and the 9 of the name "imagesize" make 25, so 30 bytes leave the
        // name whole and 5 bytes after it. The record expects these same 30 bytes as stepped over.
        cut_to(path, s.start + 30);
        const std::string at = std::to_string(s.start);
        // The image data lies in the raw files, which are not touched, so all 20000 bytes are
        // expected and no range is lost; only the size has to be taken from the series.
        out.push_back({"ZBM with a cut metadata file",
                       "cut.zbm",
                       "metadata file cut.zbm cannot be read: cut off inside segment imagesize at "
                       "byte " +
                           at,
                       data,
                       {},
                       {{ZB_SALVAGE_CUT_OFF, "cut.zbm",
                         "cut off inside segment imagesize at byte " + at, 30},
                        {ZB_SALVAGE_SIZE, "cut.zbm",
                         "no image size is stored in the metadata file: the 20000 bytes of the raw "
                         "series are taken",
                         0}}});
    }
    return out;
}

} // namespace zt
