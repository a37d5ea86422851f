/*
 * zeb_write_test.cpp -- the ZEB driver's writing half: the layout of a new
 * file checked byte by byte, replacement in place / at the end / in reused
 * free space, size classes, merging and trimming of fillers, deletion, the
 * table of contents through all of these, refused names and read-only
 * handles, and the trace lines.
 */
#include "support/sys_faults.h"
#include "zeb_fixture.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <random>

using namespace zt;

namespace {

/* Offsets and lengths of the four segments of a new file. */
constexpr uint64_t kBadflagAt = 8, kBadsectorsAt = 8 + 543, kVersionAt = 551 + 42,
                   kTypeAt = 593 + 45, kNewFileSize = 638 + 40;

// The caller owns the handle and closes it with zb_close, which several tests do early so that
// they can read the finished file or open it again.
zb_handle *create(const std::string &path) { return zb_open(path.c_str(), O_RDWR | O_CREAT, 0644); }

// Measures the file at the path, not what the handle believes, so a change still held in memory
// would show as a wrong size.
uint64_t file_size(const std::string &path) { return read_file(path).size(); }

uint64_t offset_of(zb_handle *zb, const char *name)
{
    // An absent name gives UINT64_MAX, which no real offset in these small files equals, so a
    // comparison with an expected place fails cleanly instead of reading through a null entry.
    zeb_toc_entry *e = zeb_toc_lookup(zb, name);
    return e ? e->offset : UINT64_MAX;
}

/* The fillers of a file as offset -> data length. */
std::map<uint64_t, uint64_t> fillers_in(const std::vector<parsed_segment> &segs)
{
    // The same map type as the driver's own fillers member, so the two can be compared directly; a
    // filler is a segment whose name is empty.
    std::map<uint64_t, uint64_t> m;
    for (const auto &s : segs)
        if (s.name.empty())
            m[s.offset] = s.data.size();
    return m;
}

// A segment takes 16 bytes of header, the name, the data and 8 bytes of tail. For badflag that is
// 16 + 7 + 512 + 8 = 543, so badsectors starts at 8 + 543 = 551, and the four segments end at 678.
TEST(ZebWrite, NewFileLayoutByteByByte)
{
    TempDir dir;
    const std::string path = dir.file("new.zeb");
    zb_handle *zb = create(path);
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb_get_driver_type(zb), 1);
    EXPECT_EQ(toc_of(zb),
              (std::vector<std::pair<std::string, uint64_t>>{{"badflag", kBadflagAt},
                                                             {"badsectors", kBadsectorsAt},
                                                             {"zeblib_version", kVersionAt},
                                                             {"zeb_file_type", kTypeAt}}));
    zb_vnode_info info{};
    ASSERT_EQ(zb_vstat(zb, &info), 0);
    EXPECT_EQ(info.segment_count, 4u);
    EXPECT_EQ(info.page_count, 0u);
    EXPECT_TRUE(info.compressed_storage && info.paged && info.metadata_segments);
    // The value sits in the arg alone, with no data, so the segment adds 24 + 8 = 32 bytes to the
    // file.
    ASSERT_EQ(zb_update_seg(zb, "pagesize", 16777216, nullptr, 0), 0);
    zb_close(zb);

    const bytes f = read_file(path);
    ASSERT_EQ(f.size(), kNewFileSize + 32);
    EXPECT_EQ(bytes(f.begin(), f.begin() + 8), text(kHeaderText));
    auto segs = parse_zeb(f);
    ASSERT_EQ(names_of(segs), (std::vector<std::string>{"badflag", "badsectors", "zeblib_version",
                                                        "zeb_file_type", "pagesize"}));
    EXPECT_EQ(segs[0].offset, kBadflagAt);
    EXPECT_EQ(segs[0].data.size(), 512u);
    EXPECT_EQ(segs[0].arg, 0u);
    EXPECT_EQ(std::string(segs[0].data.begin(), segs[0].data.begin() + 10), "BAD SECTOR");
    EXPECT_EQ(segs[1].offset, kBadsectorsAt);
    EXPECT_EQ(segs[1].arg, 2u);
    EXPECT_EQ(segs[1].data, bytes(8, 0));
    EXPECT_EQ(segs[2].offset, kVersionAt);
    EXPECT_EQ(segs[2].arg, 0u);
    EXPECT_EQ(segs[2].data, text("3.3.6.0"));
    EXPECT_EQ(segs[3].offset, kTypeAt);
    EXPECT_EQ(segs[3].data, text("ZEB"));
    /* The library's "pagesize" is the 32-byte example, at the end. */
    const bytes expected = {0x5A, 0x45, 0x42, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
                            0x00, 0x01, 0x00, 0x00, 0x00, 'p',  'a',  'g',  'e',  's',  'i',
                            'z',  'e',  0x41, 0x54, 0x54, 0x00, 0x00, 0x00, 0x00, 0x20};
    // All numbers are big-endian: name length 8, data length 0, arg 0x01000000 = 16777216, and in
    // the tail after its own magic the length of the whole segment, 0x20 = 32.
    EXPECT_EQ(bytes(f.begin() + kNewFileSize, f.end()), expected);

    /* A second open reads them back. */
    zb = zb_open(path.c_str(), O_RDONLY, 0);
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(get_value(zb, "zeblib_version"), text("3.3.6.0"));
    EXPECT_EQ(get_value(zb, "badflag"), segs[0].data);
    EXPECT_EQ(zb_page_size(zb), 16777216u);
    zb_close(zb);
}

// An empty file has no header to read, so a read-only open must fail and leave it at zero bytes.
// The read-write open fills it even though O_CREAT is not given.
TEST(ZebWrite, EmptyFileOpenedReadOnlyDoesNotOpen)
{
    TempDir dir;
    write_file(dir.file("empty.zeb"), "");
    EXPECT_EQ(zb_open(dir.file("empty.zeb").c_str(), O_RDONLY, 0), nullptr);
    EXPECT_EQ(file_size(dir.file("empty.zeb")), 0u);
    /* Read-write, the empty file becomes a new ZEB file. */
    zb_handle *zb = zb_open(dir.file("empty.zeb").c_str(), O_RDWR, 0);
    ASSERT_NE(zb, nullptr);
    zb_close(zb);
    EXPECT_EQ(file_size(dir.file("empty.zeb")), kNewFileSize);
}

/* A new file plus segments A (100 bytes), B (200) and C (300). */
struct abc {
    // The order of the members matters: path is built from dir, and each offset from the one
    // before it. The destructor's body runs before dir is destroyed, so the handle is closed while
    // its directory still exists.
    TempDir dir;
    std::string path = dir.file("abc.zeb");
    zb_handle *zb = nullptr;
    // Each one-letter name adds 1 byte and the framing 24: a = 678, b = 678 + 125 = 803, c = 803 +
    // 225 = 1028, end = 1028 + 325 = 1353.
    uint64_t a = kNewFileSize, b = a + 1 + 100 + 24, c = b + 1 + 200 + 24, end = c + 1 + 300 + 24;
    abc()
    {
        zb = create(path);
        EXPECT_EQ(zb_update_seg(zb, "A", 1, pattern(100, 1).data(), 100), 0);
        EXPECT_EQ(zb_update_seg(zb, "B", 2, pattern(200, 2).data(), 200), 0);
        EXPECT_EQ(zb_update_seg(zb, "C", 3, pattern(300, 3).data(), 300), 0);
        // Checks the computed offsets before a test relies on them. A failure here is reported but
        // does not stop the test, since EXPECT does not return.
        EXPECT_EQ(file_size(path), end);
    }
    ~abc()
    {
        if (zb)
            zb_close(zb);
    }
    std::vector<parsed_segment> segments() { return parse_zeb(read_file(path)); }
    // Drops the four segments that every new file starts with, leaving those the test placed,
    // fillers included as empty names. The file must still hold at least those four, or the range
    // would be invalid.
    std::vector<std::string> tail_names()
    {
        auto n = names_of(segments());
        return std::vector<std::string>(n.begin() + 4, n.end());
    }
};

// A value of the same length is written over the old one: neither the offset nor the file size
// moves, no filler appears, and the new arg is stored with the data.
TEST(ZebWrite, ReplaceInPlaceKeepsTheLength)
{
    abc f;
    const bytes v = pattern(200, 9);
    ASSERT_EQ(zb_update_seg(f.zb, "B", 7, v.data(), v.size()), 0);
    EXPECT_EQ(file_size(f.path), f.end);
    EXPECT_EQ(offset_of(f.zb, "B"), f.b);
    uint32_t arg = 0;
    EXPECT_EQ(get_value(f.zb, "B", &arg), v);
    EXPECT_EQ(arg, 7u);
    EXPECT_EQ(f.tail_names(), (std::vector<std::string>{"A", "B", "C"}));
}

// At the end of the file both a shorter and a longer value can start where the old one did,
// because nothing follows. With 10 bytes the file ends at 1028 + 35 = 1063, with 1000 bytes at
// 1028 + 1025 = 2053.
TEST(ZebWrite, ReplaceLastSegmentByAnotherLength)
{
    for (size_t len : {10u, 1000u}) {
        abc f;
        const bytes v = pattern(len, 4);
        ASSERT_EQ(zb_update_seg(f.zb, "C", 3, v.data(), v.size()), 0);
        EXPECT_EQ(offset_of(f.zb, "C"), f.c) << "the old copy's filler is cut off first";
        EXPECT_EQ(file_size(f.path), f.c + 1 + len + 24);
        EXPECT_EQ(get_value(f.zb, "C"), v);
        EXPECT_EQ(f.tail_names(), (std::vector<std::string>{"A", "B", "C"}));
    }
}

// The new B needs 1 + 250 + 24 = 275 bytes and its old place has 225, so it moves to the end at
// 1353 and a filler covers the old place. C must not move.
TEST(ZebWrite, ReplaceMiddleSegmentByLongerValue)
{
    abc f;
    const bytes v = pattern(250, 5);
    ASSERT_EQ(zb_update_seg(f.zb, "B", 2, v.data(), v.size()), 0);
    auto segs = f.segments();
    EXPECT_EQ(f.tail_names(), (std::vector<std::string>{"A", "", "C", "B"}));
    EXPECT_EQ(segs[5].offset, f.b);
    // The filler has no name, so the byte that held "B" becomes data: 225 - 24 = 201 zeros.
    EXPECT_EQ(segs[5].data, bytes(1 + 200, 0)) << "a filler of the old length";
    EXPECT_EQ(offset_of(f.zb, "B"), f.end);
    EXPECT_EQ(get_value(f.zb, "B"), v);
    /* The table: B kept its slot (now at the end), the filler was appended. */
    EXPECT_EQ(zeb_private_of(f.zb)->toc.size(), 8u);
    EXPECT_EQ(*zeb_private_of(f.zb)->toc[5].name, "B");
    EXPECT_EQ(*zeb_private_of(f.zb)->toc[7].name, "");
}

// With ZB_ACCESS_RANDOM set, the shorter B goes back into the place it has just given up instead
// of to the end, so the file does not grow.
TEST(ZebWrite, RandomAccessReusesTheFreedSpace)
{
    abc f;
    f.zb->access_flags = ZB_ACCESS_RANDOM;
    const bytes v = pattern(150, 6);
    ASSERT_EQ(zb_update_seg(f.zb, "B", 2, v.data(), v.size()), 0);
    EXPECT_EQ(file_size(f.path), f.end);
    EXPECT_EQ(offset_of(f.zb, "B"), f.b);
    auto segs = f.segments();
    EXPECT_EQ(f.tail_names(), (std::vector<std::string>{"A", "B", "", "C"}));
    // B now takes 1 + 150 + 24 = 175 of the 225 bytes. The 50 left are a filler with 24 bytes of
    // framing and 26 of data, so the walk from segment to segment still reaches C.
    EXPECT_EQ(segs[6].data.size(), 201u - (1 + 150 + 24)) << "the rest of the old space";
    EXPECT_EQ(get_value(f.zb, "B"), v);
}

// Deleting the last segment shortens the file, while deleting one in the middle leaves a filler of
// the same total length, so that the segments after it keep their offsets.
TEST(ZebWrite, DeleteLastAndMiddle)
{
    {
        abc f;
        ASSERT_EQ(zb_del_seg(f.zb, "C"), 0);
        EXPECT_EQ(file_size(f.path), f.c);
        EXPECT_EQ(get_value(f.zb, "C"), text("<absent>"));
        EXPECT_EQ(zb_del_seg(f.zb, "C"), 0) << "an absent name is taken as deleted";
    }
    {
        abc f;
        ASSERT_EQ(zb_del_seg(f.zb, "B"), 0);
        EXPECT_EQ(file_size(f.path), f.end);
        auto segs = f.segments();
        EXPECT_EQ(f.tail_names(), (std::vector<std::string>{"A", "", "C"}));
        EXPECT_EQ(segs[5].data.size(), 201u);
        /* The table keeps three entries: the filler took B's freed slot. */
        EXPECT_EQ(toc_of(f.zb).back(), (std::pair<std::string, uint64_t>{"C", f.c}));
        EXPECT_EQ(toc_of(f.zb)[5], (std::pair<std::string, uint64_t>{"", f.b}));
        EXPECT_EQ(zeb_private_of(f.zb)->toc.size(), 7u);
    }
}

// The two orders make the second deletion find its free neighbour once before it and once after
// it. Either way one filler covers 125 + 225 = 350 bytes, which is 326 bytes of data and a single
// framing of 24.
TEST(ZebWrite, DeletedNeighboursMergeIntoOneFiller)
{
    const std::vector<std::vector<const char *>> orders = {{"A", "B"}, {"B", "A"}};
    for (const auto &order : orders) {
        abc f;
        for (const char *n : order)
            ASSERT_EQ(zb_del_seg(f.zb, n), 0);
        auto segs = f.segments();
        EXPECT_EQ(f.tail_names(), (std::vector<std::string>{"", "C"})) << order[0];
        EXPECT_EQ(segs[4].offset, f.a);
        EXPECT_EQ(segs[4].data.size(), f.c - f.a - 24);
        EXPECT_EQ(get_value(f.zb, "C"), pattern(300, 3));
    }
}

// Deleting C cuts the file at 1028, but B's filler stays at the end. What becomes of it depends on
// the next update: a small segment is put into it, a larger one has it cut away first and starts
// in its place.
TEST(ZebWrite, FillersAtTheEndAreCutBeforeAppending)
{
    {
        /* A small segment fits the small filler at the end and reuses it. */
        abc f;
        ASSERT_EQ(zb_del_seg(f.zb, "B"), 0);
        ASSERT_EQ(zb_del_seg(f.zb, "C"), 0);
        ASSERT_EQ(zb_update_seg(f.zb, "D", 0, "dd", 2), 0);
        // D needs 1 + 2 + 24 = 27 bytes of the filler's 201, so a filler with 174 bytes of data
        // remains after it and the file still ends at 1028.
        EXPECT_EQ(offset_of(f.zb, "D"), f.b);
        EXPECT_EQ(file_size(f.path), f.c);
        EXPECT_EQ(f.tail_names(), (std::vector<std::string>{"A", "D", ""}));
    }
    abc f;
    ASSERT_EQ(zb_del_seg(f.zb, "B"), 0);
    ASSERT_EQ(zb_del_seg(f.zb, "C"), 0); /* the file now ends with B's filler */
    EXPECT_EQ(file_size(f.path), f.c);
    /* D is too large for the small filler's size class: it is appended. */
    const bytes d = pattern(1100, 4);
    ASSERT_EQ(zb_update_seg(f.zb, "D", 0, d.data(), d.size()), 0);
    EXPECT_EQ(offset_of(f.zb, "D"), f.b);
    // With the filler cut off, D begins at 803 and takes 1125 bytes, so the file ends at 1928.
    // Appending without the cut would have left a hole before D.
    EXPECT_EQ(file_size(f.path), f.b + 1 + 1100 + 24);
    EXPECT_EQ(f.tail_names(), (std::vector<std::string>{"A", "D"}));
    /* D took the first free slot of the table (C's), not a new entry. */
    EXPECT_EQ(zeb_private_of(f.zb)->toc.size(), 7u);
    EXPECT_EQ(*zeb_private_of(f.zb)->toc[6].name, "D");
}

/* A new file with fillers of the given data lengths, each followed by a
 * separator segment; returns the fillers' offsets. */
std::vector<uint64_t> with_fillers(zb_handle *zb, const std::vector<uint64_t> &sizes)
{
    std::vector<uint64_t> at;
    // Every segment is written before the first one is deleted; otherwise a later one could land
    // in space already freed, and the recorded offsets would not describe the layout wanted. The
    // separators keep neighbouring fillers from merging and the last one from being cut off the
    // end.
    for (size_t i = 0; i < sizes.size(); i++) {
        std::string f = "f" + std::to_string(i), s = "s" + std::to_string(i);
        // The name's bytes become filler data after the deletion, so the value is shortened by
        // them: for 2000 and "f0" it is 1998 bytes. A size must not be smaller than its name, as
        // the subtraction is unsigned.
        bytes v(sizes[i] - f.size(), 1);
        EXPECT_EQ(zb_update_seg(zb, f.c_str(), 0, v.data(), v.size()), 0);
        EXPECT_EQ(zb_update_seg(zb, s.c_str(), 0, "sep", 3), 0);
        at.push_back(offset_of(zb, f.c_str()));
    }
    for (size_t i = 0; i < sizes.size(); i++)
        EXPECT_EQ(zb_del_seg(zb, ("f" + std::to_string(i)).c_str()), 0);
    return at;
}

TEST(ZebWrite, FreeSpaceIsReusedBySizeClass)
{
    // A filler fits if its data length is at least the length needed, since its own 24 bytes can
    // frame what is left: 600 in 600 leaves an empty filler, 601 would leave only 23 bytes. Small
    // needs leave large fillers alone, so 1000 does not take 1030 and 500 does not take 2000,
    // while 1024 takes 3000. Among those that fit, the smallest is taken, and of equals the first.
    struct {
        std::vector<uint64_t> fillers;
        uint64_t needed; /* name length + 24 + value length */
        int used;        /* index of the filler taken, -1: appended */
    } cases[] = {
        {{2000}, 1500, 0},       {{2000}, 500, -1},    {{600}, 500, 0},
        {{1030}, 1000, -1},      {{600}, 600, 0},      {{600}, 601, -1},
        {{1500, 1200}, 1100, 1}, {{600, 600}, 500, 0}, {{2000, 1100, 800}, 700, 2},
        {{900, 3000}, 1024, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "fillers " << c.fillers[0] << "..., needed " << c.needed);
        TempDir dir;
        const std::string path = dir.file("f.zeb");
        zb_handle *zb = create(path);
        ASSERT_NE(zb, nullptr);
        auto at = with_fillers(zb, c.fillers);
        uint64_t end = file_size(path);
        // The needed length counts the three bytes of "new" and 24 of framing, so a need of 1500
        // means a value of 1473 bytes.
        bytes v = pattern(c.needed - 3 - 24, 8);
        ASSERT_EQ(zb_update_seg(zb, "new", 0, v.data(), v.size()), 0);
        EXPECT_EQ(get_value(zb, "new"), v);
        zb_close(zb);
        auto segs = parse_zeb(read_file(path));
        if (c.used < 0) {
            EXPECT_EQ(segs.back().name, "new");
            // No filler was suitable, so the segment must start exactly where the file ended; the
            // separator after the last filler means nothing was cut off before it.
            EXPECT_EQ(segs.back().offset, end);
            continue;
        }
        EXPECT_EQ(file_size(path), end);
        const auto used = static_cast<size_t>(c.used);
        // Looks the place up by offset, not by position in the list. The segment after it must
        // exist, because the remainder is a filler even when it has no data.
        size_t i = 0;
        while (i < segs.size() && segs[i].offset != at[used])
            i++;
        ASSERT_LT(i + 1, segs.size());
        EXPECT_EQ(segs[i].name, "new");
        EXPECT_EQ(segs[i + 1].name, "") << "the rest stays free";
        EXPECT_EQ(segs[i + 1].data.size(), c.fillers[used] - c.needed);
    }
}

// Works on the table directly. An entry with an empty name is a filler, one with no name at all is
// a free slot, and the two must not be confused: the first stands for bytes in the file, the
// second for nothing.
TEST(ZebToc, BuildDelLookupPrint)
{
    TempDir dir;
    builder f;
    zeb_header(f);
    zeb_segment(f, "A", 0, text("a"));
    zeb_segment(f, "", 0, bytes(5, 0));
    zeb_segment(f, "B", 0, text("bb"));
    zeb_segment(f, "C", 0, text("ccc"));
    write_file(dir.file("t.zeb"), f.b);
    zb_handle *zb = zb_open(dir.file("t.zeb").c_str(), O_RDWR, 0);
    ASSERT_NE(zb, nullptr);
    // The lengths are 26, 29, 27 and 28, so the segments start at 8, 34, 63 and 90.
    EXPECT_EQ(toc_of(zb), (std::vector<std::pair<std::string, uint64_t>>{
                              {"A", 8}, {"", 8 + 26}, {"B", 34 + 29}, {"C", 63 + 27}}));
    EXPECT_EQ(zeb_private_of(zb)->toc[3].length, 1u + 3 + 24);

    EXPECT_EQ(zeb_toc_del(zb, "nothing"), -1);
    EXPECT_EQ(zeb_private_of(zb)->toc.size(), 4u);
    ASSERT_EQ(zeb_toc_del(zb, "B"), 0);
    // The deleted entry stays in the vector as a free slot, so the entries after it keep their
    // index; C is still number 3.
    EXPECT_FALSE(zeb_private_of(zb)->toc[2].name.has_value());
    EXPECT_EQ(zeb_toc_lookup(zb, "B"), nullptr);
    EXPECT_EQ(zeb_toc_lookup(zb, "C"), &zeb_private_of(zb)->toc[3]);

    testing::internal::CaptureStdout();
    zeb_toc_print(zb);
    std::string out = testing::internal::GetCapturedStdout();
    // The free slot of B is passed over, while the filler prints as a line with a blank name.
    EXPECT_EQ(out, "ZB DIRECTORY:\n"
                   "A                                @8 len: 26 \n"
                   "                                 @34 len: 29 \n"
                   "C                                @90 len: 28 \n");

    /* A new name takes the free slot; an existing name keeps its entry. */
    ASSERT_EQ(zeb_toc_update(zb, "D", 500, 10), 0);
    EXPECT_EQ(*zeb_private_of(zb)->toc[2].name, "D");
    // The call takes the length of the data, and the table stores that of the whole segment: 1 +
    // 10 + 24 = 35.
    EXPECT_EQ(zeb_private_of(zb)->toc[2].length, 35u);
    // Frees slot 0, which lies before C. An update that took the first free slot without looking
    // for the name first would now enter C twice.
    ASSERT_EQ(zeb_toc_del(zb, "A"), 0);
    ASSERT_EQ(zeb_toc_update(zb, "C", 600, 1), 0);
    EXPECT_EQ(zeb_private_of(zb)->toc[3].offset, 600u) << "C stays in its own entry";
    EXPECT_FALSE(zeb_private_of(zb)->toc[0].name.has_value());
    // Slot 1 already holds a filler, yet this one gets an entry of its own: many fillers share the
    // empty name, so it cannot identify one.
    ASSERT_EQ(zeb_toc_update(zb, "", 700, 1), 0);
    EXPECT_EQ(*zeb_private_of(zb)->toc[0].name, "") << "a filler takes the first free slot";
    zb_close(zb);
}

TEST(ZebWrite, LongNamesAndOversizeValuesAreRefused)
{
    TempDir dir;
    const std::string path = dir.file("n.zeb");
    zb_handle *zb = create(path);
    ASSERT_NE(zb, nullptr);
    const bytes before = read_file(path);
    errno = 0;
    EXPECT_EQ(zb_update_seg(zb, std::string(64, 'n').c_str(), 0, "v", 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(zb_update_seg(zb, std::string(200, 'n').c_str(), 0, "v", 1), -1);
    // The length is a lie, as only one byte is behind the pointer, so the call has to refuse
    // before it touches the data. Name and framing added to UINT32_MAX would not fit the 32-bit
    // length in the tail.
    EXPECT_EQ(zeb_update_seg(zb, "x", 0, "v", size_t{UINT32_MAX}), -1);
    EXPECT_EQ(read_file(path), before);
    ASSERT_EQ(zb_update_seg(zb, std::string(63, 'n').c_str(), 0, "v", 1), 0);
    zb_close(zb);
    zb = zb_open(path.c_str(), O_RDONLY, 0);
    ASSERT_NE(zb, nullptr) << "the file still opens";
    EXPECT_EQ(get_value(zb, std::string(63, 'n')), text("v"));
    zb_close(zb);
}

// Replacing with the same length, adding and deleting are each tried, since they take different
// ways to the file; the final comparison shows that none of them wrote a byte.
TEST(ZebWrite, ReadOnlyHandleChangesNothing)
{
    TempDir dir;
    const std::string path = dir.file("ro.zeb");
    zb_handle *zb = create(path);
    ASSERT_EQ(zb_update_seg(zb, "A", 0, "aa", 2), 0);
    zb_close(zb);
    const bytes before = read_file(path);
    zb = zb_open(path.c_str(), O_RDONLY, 0);
    ASSERT_NE(zb, nullptr);
    errno = 0;
    EXPECT_EQ(zb_update_seg(zb, "A", 0, "bb", 2), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(zb_update_seg(zb, "B", 0, "bbb", 3), -1);
    EXPECT_EQ(zb_del_seg(zb, "A"), -1);
    EXPECT_EQ(get_value(zb, "A"), text("aa"));
    zb_close(zb);
    EXPECT_EQ(read_file(path), before);
}

TEST(ZebWrite, FailedAppendIsCutOffAgain)
{
    /* One write of the segment fails, as on a full disk or an I/O error.  The
     * calls of one append: header, name, data, tail, then the flush. */
    struct {
        // The codes tell which step failed, and a failed flush shares -13 with the tail. In the
        // last case the bytes have reached the file although the call reports an error, so the
        // append has to be undone there too.
        const char *what;
        int nth; /* the failing write-family call of the update */
        int err;
        bool after_transfer; /* the call wrote its bytes and still failed */
        int code;
    } cases[] = {
        {"header", 1, ENOSPC, false, -10}, {"name", 2, EIO, false, -11},
        {"data", 3, ENOSPC, false, -12},   {"tail", 4, ENOSPC, false, -13},
        {"flush", 5, EIO, false, -13},     {"flush that wrote", 5, EIO, true, -13},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("full.zeb");
        zb_handle *zb = create(path);
        ASSERT_NE(zb, nullptr);
        ASSERT_EQ(zb_update_seg(zb, "A", 0, "aa", 2), 0);
        const bytes before = read_file(path);

        const bytes v = pattern(10000, 3);
        int r;
        {
            // The fault is limited to this block, so the driver's later writes go through. The
            // count shows that the update really reached the chosen call; without it a case could
            // pass with no failure at all.
            write_faults fault(c.nth, c.err, false, c.after_transfer);
            r = zb_update_seg(zb, "big", 0, v.data(), v.size());
            EXPECT_EQ(fault.failures(), 1);
        }
        EXPECT_EQ(r, c.code);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(read_file(path), before);
        EXPECT_EQ(get_value(zb, "big"), text("<absent>"));
        ASSERT_EQ(zb_update_seg(zb, "C", 0, "cc", 2), 0) << "the handle goes on working";
        // C is appended at the offset where "big" had started. A table entry left over from the
        // failed append would now point at C.
        EXPECT_EQ(get_value(zb, "big"), text("<absent>")) << "not found in C's place";
        zb_close(zb);
        // The new open builds its table from the file alone, so leftovers of the cut-off segment
        // between A and C would show up here.
        zb = zb_open(path.c_str(), O_RDONLY, 0);
        ASSERT_NE(zb, nullptr);
        EXPECT_EQ(get_value(zb, "A"), text("aa"));
        EXPECT_EQ(get_value(zb, "C"), text("cc"));
        zb_close(zb);
    }
}

TEST(ZebWrite, TraceLines)
{
    TempDir dir;
    zb_handle *zb = create(dir.file("t.zeb"));
    ASSERT_NE(zb, nullptr);
    FILE *saved = zb_trace_file;
    zb_trace_file = fopen(dir.file("trace").c_str(), "w");
    ASSERT_NE(zb_trace_file, nullptr);
    ASSERT_EQ(zeb_update_seg(zb, "x", 1, "abc", 3), 0);
    ASSERT_EQ(zeb_del_seg(zb, "x"), 0);
    // Closing flushes the trace to disk before it is read back. The global is then put back, so
    // zb_close and later tests do not write to a closed stream.
    fclose(zb_trace_file);
    zb_trace_file = saved;
    char p[32];
    snprintf(p, sizeof p, "%p", static_cast<void *>(zb));
    // Both results of read_file live until the end of this statement, long enough for the string
    // to copy the bytes.
    const std::string got =
        std::string(reinterpret_cast<const char *>(read_file(dir.file("trace")).data()),
                    read_file(dir.file("trace")).size());
    // A search backwards from position 0 can only match at the very start, so this line must be
    // the first one traced. The 678 in the next check is the size of a new file, where the first
    // added segment goes.
    EXPECT_EQ(got.rfind("zeb_update_seg(name=x,arg=1,vallen=3)\n", 0), 0u) << got;
    EXPECT_NE(got.find("zeb_write_seg: putting segment x (datalen=3) offset=678\n"),
              std::string::npos);
    EXPECT_NE(got.find(std::string("zeb_write_seg(") + p + ",x,1,"), std::string::npos);
    EXPECT_NE(got.find(std::string("zeb_del_seg(") + p + ",x)\n"), std::string::npos);
    zb_close(zb);
}

/* Random updates and deletions against a model: every value reads back, the
 * file parses, the driver's filler set matches the file's fillers, and a
 * reopened file holds the same values. */
TEST(ZebWrite, RandomEditsAgreeWithAModel)
{
    for (uint32_t access : {0u, uint32_t{ZB_ACCESS_RANDOM}}) {
        SCOPED_TRACE(access);
        TempDir dir;
        const std::string path = dir.file("m.zeb");
        zb_handle *zb = create(path);
        ASSERT_NE(zb, nullptr);
        zb->access_flags = access;
        // A fixed seed for each mode makes a failing run repeat with the same steps.
        std::mt19937 rng(42 + access);
        std::map<std::string, bytes> model;
        for (int step = 0; step < 400; step++) {
            // Only 24 names over 400 steps, so most updates replace something and deletions often
            // hit; a deletion of an absent name must return 0 as well.
            std::string name = "n" + std::to_string(rng() % 24);
            if (rng() % 4 == 0) {
                ASSERT_EQ(zb_del_seg(zb, name.c_str()), 0);
                model.erase(name);
            } else {
                // Lengths of 0 to 299 and of 1000 to 2499 bytes are mixed so that fillers of both
                // size classes arise and are split, merged and cut. An empty value is among the
                // possible ones.
                size_t len = (rng() % 3 == 0) ? 1000 + rng() % 1500 : rng() % 300;
                bytes v = pattern(len, static_cast<uint32_t>(step + 1));
                ASSERT_EQ(zb_update_seg(zb, name.c_str(), static_cast<uint32_t>(step), v.data(),
                                        v.size()),
                          0);
                model[name] = v;
            }
        }
        for (const auto &[name, v] : model)
            EXPECT_EQ(get_value(zb, name), v) << name;
        auto segs = parse_zeb(read_file(path));
        auto *priv = static_cast<zeb_private *>(zb->driver_private);
        ASSERT_NE(priv, nullptr);
        // The driver keeps this map up to date through every edit and chooses free space by it. An
        // entry that no longer matched the file would let a later update overwrite a live segment.
        EXPECT_EQ(priv->fillers, fillers_in(segs));
        size_t named = 0;
        for (const auto &s : segs)
            named += !s.name.empty();
        // The four added are the segments of a new file. A stale copy of a replaced value would
        // make the count too high.
        EXPECT_EQ(named, model.size() + 4);
        zb_close(zb);

        zb = zb_open(path.c_str(), O_RDONLY, 0);
        ASSERT_NE(zb, nullptr);
        for (const auto &[name, v] : model)
            EXPECT_EQ(get_value(zb, name), v) << name;
        zb_close(zb);
    }
}

// Each value is its page's own number, so a lookup that confused page1 with page10 or page100
// would return the wrong one. Every seventh page is read, from 2999 down to 3.
TEST(ZebWrite, ManyPagesFindTheirOwnSegment)
{
    TempDir dir;
    const std::string path = dir.file("p.zeb");
    zb_handle *zb = create(path);
    ASSERT_NE(zb, nullptr);
    char name[32];
    for (int i = 0; i < 3000; i++) {
        snprintf(name, sizeof name, "page%d", i);
        ASSERT_EQ(zeb_update_seg(zb, name, 0, &i, sizeof i), 0);
    }
    zb_close(zb);
    zb = zb_open(path.c_str(), O_RDONLY, 0);
    ASSERT_NE(zb, nullptr);
    zb_vnode_info info{};
    ASSERT_EQ(zb_vstat(zb, &info), 0);
    EXPECT_EQ(info.page_count, 3000u);
    EXPECT_EQ(info.segment_count, 3004u);
    for (int i = 2999; i >= 0; i -= 7) {
        snprintf(name, sizeof name, "page%d", i);
        // Both are set anew in each round: -1 is no page's value, so a call that stored nothing is
        // noticed, and the length is passed by pointer and could have been changed.
        int v = -1;
        size_t len = sizeof v;
        ASSERT_EQ(zb_get_seg(zb, name, nullptr, &v, &len), 0);
        EXPECT_EQ(v, i);
    }
    zb_close(zb);
}

// Only page7 counts as a page, because a name with a suffix such as page0/aes256 is not plain page
// data. The total of 9 is the five written here and the four of a new file.
TEST(ZebWrite, StatCountsEncryptionAndSignatureSegments)
{
    TempDir dir;
    zb_handle *zb = create(dir.file("s.zeb"));
    ASSERT_NE(zb, nullptr);
    for (const char *n : {"page0/aes256", "page0/sha256", "zebkey_aes256", "zebbom1", "page7"})
        ASSERT_EQ(zeb_update_seg(zb, n, 0, "v", 1), 0);
    zb_vnode_info info{};
    ASSERT_EQ(zeb_vstat(zb, &info), 0);
    EXPECT_EQ(info.segment_count, 9u);
    EXPECT_EQ(info.page_count, 1u);
    EXPECT_EQ(info.encryption_count, 2u);
    EXPECT_EQ(info.signature_count, 2u);
    zb_close(zb);
}

} // namespace

namespace {

/* A page or sector size that cannot be stored, or is beyond the largest the
 * library opens, is not taken: pages written after it would be read back in
 * another size. */
TEST(ZebWrite, SizesNotStoredAreNotTaken)
{
    TempDir dir;
    zb_handle *zb = create(dir.file("s.zeb"));
    ASSERT_NE(zb, nullptr);
    ASSERT_EQ(zb_change_pagesize(zb, 65536), 0);
    {
        // Every write from the first on fails here, so neither size can be stored. Both calls must
        // then leave the handle's sizes as they were.
        write_faults fault(1, ENOSPC, true);
        EXPECT_EQ(zb_change_pagesize(zb, 131072), -1);
        EXPECT_EQ(zb_change_sectorsize(zb, 4096), -1);
    }
    EXPECT_EQ(zb_page_size(zb), 65536u);
    EXPECT_EQ(zb_sector_size(zb), 512u);
    // This is 512 MiB, which still fits in 32 bits, so it is refused by the limit and not by
    // wrapping round.
    EXPECT_EQ(zb_change_pagesize(zb, (256u << 20) * 2), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(zb_change_sectorsize(zb, 131072), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(zb_page_size(zb), 65536u);
    EXPECT_EQ(zb_sector_size(zb), 512u);
    zb_close(zb);
    // The file must agree with what the handle reported, as a reader takes the sizes from there.
    zb = zb_open(dir.file("s.zeb").c_str(), O_RDONLY, 0);
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb_page_size(zb), 65536u);
    EXPECT_EQ(zb_sector_size(zb), 512u);
    zb_close(zb);
}

} // namespace

namespace {

/* A page written back from the cache after its writer returned: the failure
 * is reported by zb_purge and again by zb_close, with its error number. */
TEST(ZebWrite, LateWriteFailuresReachPurgeAndClose)
{
    TempDir dir;
    zb_handle *zb = create(dir.file("late.zeb"));
    ASSERT_NE(zb, nullptr);
    ASSERT_EQ(zb_change_pagesize(zb, 4096), 0);
    const bytes v = pattern(1000, 5);
    // 1000 bytes do not fill the page of 4096, so the write succeeds without having reached the
    // file.
    ASSERT_EQ(zb_write(zb, v.data(), v.size()), 1000) << "held in the cache";
    {
        /* A full disk: the page store's second try, uncompressed, fails too. */
        write_faults fault(1, ENOSPC, true);
        errno = 0;
        EXPECT_EQ(zb_purge(zb), -1);
        EXPECT_EQ(errno, ENOSPC);
    }
    ASSERT_EQ(zb_write(zb, v.data(), v.size()), 1000) << "later writes still work";
    errno = 0;
    // No fault is active any more, so this error can only be the one remembered from the purge.
    // errno was cleared just before, which shows that zb_close sets it again itself.
    EXPECT_EQ(zb_close(zb), -1) << "the lost page is not forgotten";
    EXPECT_EQ(errno, ENOSPC);
}

} // namespace
