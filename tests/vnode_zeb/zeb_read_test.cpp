/*
 * zeb_read_test.cpp -- the ZEB driver's reading half against files made byte
 * by byte: identification, opening, sequential and by-name reads, stat, and
 * damaged files (cut, wrong magics, bad lengths) with their exact codes and
 * texts.
 */
#include "zeb_fixture.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>

using namespace zt;

namespace {

/* A handle on `path` set up for the ZEB driver with its stream opened by the
 * test, so that the reading functions can be called on files the open would
 * refuse. */
zb_handle *raw_handle(const std::string &path)
{
    // The setup-only flag gives a handle bound to the ZEB driver without the checks a full open
    // makes, and the stream is attached by hand afterwards. The callers close only the handle and
    // never the stream. A null return means that either the setup or the attaching failed.
    zb_handle *zb = zb_open_with(path.c_str(), O_RDONLY | ZB_OPEN_SETUP_ONLY, 0, &vnode_zeb);
    if (zb && zeb_attach_stream(zb, fopen(path.c_str(), "rb")) != 0) {
        zb_close(zb);
        return nullptr;
    }
    return zb;
}

bytes zlib_of(const bytes &in)
{
    // compressBound gives the worst-case size, so compress2 can't run out of room. It takes n as
    // the capacity and leaves the real length in it, which is why the buffer is cut down to n
    // afterwards.
    uLongf n = compressBound(in.size());
    bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, in.data(), in.size(), Z_DEFAULT_COMPRESSION), Z_OK);
    out.resize(n);
    return out;
}

TEST(ZebFormat, PagesizeSegmentIsThe32ByteExample)
{
    builder b;
    zeb_segment(b, "pagesize", 16777216, {});
    // Integers are big-endian: name_len 8, data_len 0, then arg 0x01000000, which is 16777216. The
    // name follows without a terminating zero. The tail's segsize counts the whole segment: 8 + 0
    // + 24 = 32, or 0x20.
    const bytes expected = {0x5A, 0x45, 0x42, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
                            0x00, 0x01, 0x00, 0x00, 0x00, 'p',  'a',  'g',  'e',  's',  'i',
                            'z',  'e',  0x41, 0x54, 0x54, 0x00, 0x00, 0x00, 0x00, 0x20};
    EXPECT_EQ(b.b, expected);
}

TEST(ZebRead, HandMadeFileOpensAndReadsBack)
{
    TempDir dir;
    const bytes page = pattern(4096, 7);
    const bytes zpage = zlib_of(page);
    // The reads below return stored bytes without decompressing them, so the coded part can be an
    // arbitrary pattern.
    builder lz; /* an LZMA page as stored: properties, size, coded bytes */
    lz.u8(0x5D).be32(0x00000001).le64(4096).raw(pattern(40, 3));
    const bytes zero_page = {0x00, 0x00, 0x10, 0x00};
    // This one list both builds the file and serves as the expected result of the reads. The image
    // size of 3 * 4096 + 100 = 12388 bytes matches three full pages and the 100 bytes of seg3.
    const std::vector<zeb_seg> segs = {
        {"pagesize", 4096, {}},
        {"imagesize", ZB_ARG_QUAD, quad(3 * 4096 + 100)},
        {"page0", ZB_PAGEFLAG_COMPRESSED | ZB_PAGEFLAG_ALG_ZLIB, zpage},
        {"page1", ZB_PAGEFLAG_COMPRESSED | ZB_PAGEFLAG_ALG_LZMA, lz.b},
        {"", 0, bytes(40, 0)},
        {"page2", 0x33, zero_page},
        {"seg3", 0, pattern(100, 9)},
        {"md5", 0, pattern(16, 11)},
    };
    write_file(dir.file("hand.zeb"), zeb_file(segs));

    zb_handle *zb = zb_open(dir.file("hand.zeb").c_str(), O_RDONLY, 0);
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb_get_driver_type(zb), 1);
    EXPECT_EQ(zb->compression_type, ZB_COMPRESSION_ZLIB);
    EXPECT_EQ(zb->compression_level, -1);
    EXPECT_EQ(zb_get_imagesize(zb), 3 * 4096 + 100);
    EXPECT_EQ(zb_page_size(zb), 4096u);

    for (const auto &s : segs) {
        // The filler has an empty name and can't be asked for by name; the sequential walk further
        // down covers it.
        if (s.name.empty())
            continue;
        // Preloaded so that a lookup which leaves arg untouched shows up as a mismatch.
        uint32_t arg = 12345;
        EXPECT_EQ(get_value(zb, s.name, &arg), s.value) << s.name;
        EXPECT_EQ(arg, s.arg) << s.name;
    }
    EXPECT_EQ(zb_get_seg(zb, "page9", nullptr, nullptr, nullptr), -1);

    /* In file order, fillers included. */
    ASSERT_EQ(zb_rewind_seg(zb), 0);
    for (const auto &s : segs) {
        char name[64];
        uint32_t arg = 0;
        // Larger than the longest value here, a 4096-byte page after zlib, which may grow by a few
        // bytes if it doesn't compress. No read in this loop can therefore fail for lack of room.
        bytes buf(5000);
        // len goes in as the buffer's capacity and comes back as the value's length, so it is set
        // again for each segment.
        size_t len = buf.size();
        ASSERT_EQ(zb_get_next_seg(zb, name, sizeof name, &arg, buf.data(), &len), 0) << s.name;
        EXPECT_EQ(name, s.name);
        EXPECT_EQ(arg, s.arg);
        EXPECT_EQ(bytes(buf.begin(), buf.begin() + static_cast<long>(len)), s.value);
    }
    char name[64];
    size_t len = 0;
    // Once the last segment has been read, the next call reports the end with -1.
    EXPECT_EQ(zb_get_next_seg(zb, name, sizeof name, nullptr, nullptr, &len), -1);

    zb_vnode_info info{};
    ASSERT_EQ(zb_vstat(zb, &info), 0);
    // The filler counts as a segment here, although it has no name.
    EXPECT_EQ(info.segment_count, 8u);
    EXPECT_EQ(info.page_count, 4u); /* page0..page2 and seg3 */
    EXPECT_EQ(info.encryption_count, 0u);
    EXPECT_TRUE(info.compressed_storage && info.paged && info.metadata_segments);
    EXPECT_FALSE(info.raw_data);
    zb_close(zb);
}

// When a file exists its content decides: the full eight-byte header makes it ZEB even as .img,
// and a wrong or short header rules it out even as .zeb. The name decides only for an empty file
// or one said not to exist, and the extension is matched without regard to case.
TEST(ZebRead, Identification)
{
    TempDir dir;
    struct {
        const char *name;
        std::string content; /* "-" : no such file */
        // Passed on as the caller's claim, which need not match the disk: gone.zeb is said to
        // exist but is never written, and the answer is 0 in spite of its extension.
        int exists;
        int expected;
    } cases[] = {
        {"a.img", kHeaderText, 1, 1},
        {"b.zeb", std::string("ZEB10\r\n\1", 8), 1, 0},
        {"c.zeb", kHeaderText + "more", 1, 1},
        {"d.zeb", "", 1, 1},
        {"e.img", "", 1, 0},
        {"f.zeb", "ZEB10", 1, 0},
        {"new.zeb", "-", 0, 1},
        {"NEW2.ZEB", "-", 0, 1},
        {"new.img", "-", 0, 0},
        {"gone.zeb", "-", 1, 0},
    };
    for (const auto &c : cases) {
        std::string path = dir.file(c.name);
        if (c.content != "-")
            write_file(path, c.content);
        EXPECT_EQ(zeb_identify_file(path.c_str(), c.exists), c.expected) << c.name;
    }
    // a.img was written by the loop above and is ZEB by its header, so a 0 here comes from how the
    // path is taken out of the URL and not from the content.
    EXPECT_EQ(zeb_identify_file(("file://host" + dir.path() + "/a.img").c_str(), 1), 0)
        << "file:// names continue after the host's '/', a relative path here";
    EXPECT_EQ(zeb_identify_file("http://host/x.zeb", 0), 0);
    // With no slash after the host there is no path to take, so the answer is 0.
    EXPECT_EQ(zeb_identify_file("file://nohostslash", 0), 0);
}

TEST(ZebRead, WrongHeaderIsNotZeb)
{
    TempDir dir;
    builder b;
    // Seven header bytes are right and the eighth is 1 where the format has 0. The .img name gives
    // no support for ZEB either.
    b.str("ZEB10\r\n").u8(1);
    zeb_segment(b, "x", 0, text("abc"));
    write_file(dir.file("bad.img"), b.b);

    zb_handle *zb = zb_open(dir.file("bad.img").c_str(), O_RDONLY, 0);
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb_get_driver_type(zb), 0) << "falls through to the raw driver";
    zb_close(zb);

    testing::internal::CaptureStderr();
    // Naming the driver leaves no other to fall back on, so the same file that opened as raw above
    // now gives a null handle and a message.
    zb = zb_open_with(dir.file("bad.img").c_str(), O_RDONLY, 0, &vnode_zeb);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(zb, nullptr);
    // The message prints the header as text, so its CR and LF appear in the middle of the line.
    // The eighth byte, the one that is wrong, isn't shown.
    EXPECT_EQ(err, "zeb_open: " + dir.file("bad.img") + " is not an ZEB file (header=ZEB10\r\n)\n");
}

TEST(ZebRead, DamagedFilesGiveTheirCodesAndTexts)
{
    TempDir dir;
    builder good;
    zeb_header(good);
    zeb_segment(good, "alpha", 1, text("first value"));
    // Offset of beta, the segment that gets damaged: 8 for the file header plus 16 + 5 + 11 + 8 =
    // 40 for alpha, so 48. Alpha stays whole, which lets the walk read one good segment before it
    // fails.
    const uint64_t b_at = good.b.size();
    zeb_segment(good, "beta", 2, pattern(30, 5));
    // Beta's full length: 4 name bytes, 30 data bytes and 24 of fixed header and tail make 58. The
    // tail's segsize therefore ends in 0x3A, and the segsize case turns that byte into 0x3B, or
    // 59.
    const uint64_t b_len = 4 + 30 + 24;

    auto cut = [&](size_t n) {
        return bytes(good.b.begin(), good.b.begin() + static_cast<long>(n));
    };
    // Overwrites bytes in a copy of the good file without changing its length, so at plus the size
    // of the replacement must stay within the file.
    auto patched = [&](size_t at, const bytes &with) {
        bytes f = good.b;
        std::copy(with.begin(), with.end(), f.begin() + static_cast<long>(at));
        return f;
    };
    builder huge, n65, n64;
    // Replaces beta's data_len with a length far past the end of the file.
    huge.be32(0xFFFFFFF0);
    n65.be32(65);
    builder name64;
    zeb_header(name64);
    // A well-formed file whose second name has 64 letters. With its terminating zero it needs 65
    // bytes, one more than the walk's name buffer, so the walk answers -2 and sets no text, while
    // the strict open refuses the name itself.
    zeb_segment(name64, "alpha", 1, text("first value"));
    zeb_segment(name64, std::string(64, 'n'), 0, text("v"));

    // Shared by the three cuts and by the oversized data_len. The walk below passes no data
    // buffer, so the value is skipped and the loss is noticed only when the tail is read. With a
    // buffer the result differs, as DataPastEndWithBufferIsRefusedUnread shows.
    const std::string tail_missing =
        "zb_get_next_segv: end of file reading segment tail; ZEB file is truncated "
        "(ZB_ERROR_TAIL)";
    const std::string at_b = " at byte " + std::to_string(b_at);
    /* The walk's code and text, and the reason the strict open gives, with
     * errno: the segment and the byte named. */
    struct {
        const char *what;
        bytes file;
        int code;
        std::string text;
        std::string open_text;
        int open_errno;
    } cases[] = {
        {"cut inside data", cut(b_at + 16 + 4 + 10), -3, tail_missing,
         "cut off inside segment beta" + at_b, EIO},
        {"cut inside tail", cut(b_at + b_len - 3), -3, tail_missing,
         "cut off inside segment beta" + at_b, EIO},
        {"cut before tail", cut(b_at + b_len - 8), -3, tail_missing,
         "cut off inside segment beta" + at_b, EIO},
        {"header magic", patched(b_at, text("ZEX")), -4,
         "zeblib: segh is corrupt at " + std::to_string(b_at), "damaged segment header" + at_b,
         EIO},
        {"tail magic", patched(b_at + b_len - 8, text("ATX")), -3,
         "zb_get_next_segv: ZB file is truncated (ZB_ERROR_TAIL).",
         "damaged tail of segment beta" + at_b, EIO},
        {"segsize", patched(b_at + b_len - 1, {0x3B}), -3,
         "zb_get_next_segv: ZB file corrupt (59!=58)/!",
         "segment beta" + at_b + " gives 59 bytes in its tail, 58 by its header", EIO},
        {"data_len past end", patched(b_at + 8, huge.b), -3, tail_missing,
         "cut off inside segment beta" + at_b, EIO},
        {"name_len 65", patched(b_at + 4, n65.b), -5, "zeblib: name_len=65 (an outrageous value)",
         "segment name of 65 bytes" + at_b, EINVAL},
        {"64-byte name", name64.b, -2, "", "segment name of 64 bytes" + at_b, EINVAL},
        /* "be\0a": the header counts four bytes, the text would be two. */
        {"zero byte in name", patched(b_at + 16 + 2, {0}), -4,
         "zeblib: segment name with a zero byte at " + std::to_string(b_at),
         "damaged segment header" + at_b, EIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("damaged.zeb");
        write_file(path, c.file);

        // Both are cleared so that a result left by the previous case can't pass for this one.
        zb_last_open_error[0] = 0;
        errno = 0;
        testing::internal::CaptureStderr();
        zb_handle *opened = zb_open(path.c_str(), O_RDONLY, 0);
        // Saved at once, because fetching the captured output, or the checks after it, could
        // change errno.
        const int open_errno = errno;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(opened, nullptr) << "a damaged file does not open";
        if (opened)
            zb_close(opened);
        EXPECT_EQ(std::string(zb_get_last_open_error()), c.open_text);
        EXPECT_EQ(open_errno, c.open_errno);

        /* The walk: the first segment reads, the second fails with the code. */
        zb_handle *zb = raw_handle(path);
        ASSERT_NE(zb, nullptr);
        // The strict open has just refused this file, so the walk runs on a raw_handle and starts
        // from the first segment.
        zeb_rewind_seg(zb);
        char name[64];
        size_t len = 0;
        EXPECT_EQ(zb_get_next_segv(zb, name, sizeof name, nullptr, nullptr, &len), 0);
        EXPECT_STREQ(name, "alpha");
        // A marker that differs from the length of any segment here; finding it unchanged shows
        // that the failing call didn't write to len.
        len = 77;
        EXPECT_EQ(zb_get_next_segv(zb, name, sizeof name, nullptr, nullptr, &len), c.code);
        EXPECT_EQ(len, 77u) << "no length is handed out for a damaged segment";
        EXPECT_EQ(std::string(zb->error_text), c.text);
        zb_close(zb);
    }
}

TEST(ZebRead, DataPastEndWithBufferIsRefusedUnread)
{
    TempDir dir;
    builder f;
    zeb_header(f);
    zeb_segment(f, "a", 0, pattern(20, 1));
    // The index is 8 for the file header, 8 to reach data_len in the segment header and 3 for its
    // lowest byte, as it is big-endian. The length goes from 20 to 200 in a file of only 53 bytes.
    f.b[8 + 8 + 3] = 200; /* data_len 200, past the end */
    write_file(dir.file("x.zeb"), f.b);
    zb_handle *zb = raw_handle(dir.file("x.zeb"));
    ASSERT_NE(zb, nullptr);
    zeb_rewind_seg(zb);
    char name[64];
    // With 300 bytes there is room for the claimed 200, so the refusal is due to the end of the
    // file and not to the buffer. The 0xEE filling would reveal a partial read.
    bytes buf(300, 0xEE);
    size_t len = buf.size();
    EXPECT_EQ(zb_get_next_segv(zb, name, sizeof name, nullptr, buf.data(), &len), -4);
    EXPECT_STREQ(zb->error_text, "zb_get_next_segv: EOF on reading segment? File is corrupt.");
    EXPECT_EQ(len, 300u);
    EXPECT_EQ(buf, bytes(300, 0xEE));
    zb_close(zb);
}

TEST(ZebRead, CutInsideAHeaderEndsTheSegments)
{
    /* Fewer than 16 bytes, or a name cut short, read as the end of the
     * segments: the file opens with what precedes, but is not written, since
     * a segment appended after the cut bytes would make it unreadable. */
    TempDir dir;
    builder f;
    zeb_header(f);
    zeb_segment(f, "alpha", 1, text("v"));
    size_t whole = f.b.size();
    zeb_segment(f, "beta", 0, text("w"));
    // The first cut leaves 10 of beta's 16 header bytes. The second leaves the whole header but
    // only two of the four letters of the name.
    for (size_t n : {whole + 10, whole + 18}) {
        const bytes cut(f.b.begin(), f.b.begin() + static_cast<long>(n));
        write_file(dir.file("cut.zeb"), cut);
        // Opened for writing, so that the refusals below come from the cut bytes and not from a
        // read-only handle.
        zb_handle *zb = zb_open(dir.file("cut.zeb").c_str(), O_RDWR, 0);
        ASSERT_NE(zb, nullptr) << n;
        EXPECT_EQ(get_value(zb, "alpha"), text("v"));
        EXPECT_EQ(zeb_private_of(zb)->toc.size(), 1u);
        errno = 0;
        EXPECT_EQ(zb_update_seg(zb, "gamma", 0, "g", 1), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(zb_del_seg(zb, "alpha"), -1);
        zb_close(zb);
        // Compared after the close, so a write delayed until then would be caught too.
        EXPECT_EQ(read_file(dir.file("cut.zeb")), cut);
    }
}

TEST(ZebRead, BufferTooSmallAndMissingLength)
{
    TempDir dir;
    builder f;
    zeb_header(f);
    zeb_segment(f, "a", 5, pattern(20, 1));
    zeb_segment(f, "b", 6, text("bee"));
    write_file(dir.file("x.zeb"), f.b);
    zb_handle *zb = zb_open(dir.file("x.zeb").c_str(), O_RDONLY, 0);
    ASSERT_NE(zb, nullptr);

    zb_rewind_seg(zb);
    char name[64];
    bytes buf(20);
    // One byte less than the value of a. The call fills these 19 bytes, leaves len as it was and
    // doesn't move on, so the caller can retry with a larger buffer.
    size_t len = 19;
    errno = 0;
    EXPECT_EQ(zb_get_next_seg(zb, name, sizeof name, nullptr, buf.data(), &len),
              ZB_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(len, 19u);
    const bytes value = pattern(20, 1);
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + 19), bytes(value.begin(), value.begin() + 19));
    len = 20;
    EXPECT_EQ(zb_get_next_seg(zb, name, sizeof name, nullptr, buf.data(), &len), 0)
        << "the same segment again";
    EXPECT_STREQ(name, "a");
    EXPECT_EQ(buf, value);

    char small[2];
    // The walk now stands at b, whose name needs two bytes with its terminating zero, while the
    // call is told it has one.
    EXPECT_EQ(zb_get_next_seg(zb, small, 1, nullptr, nullptr, nullptr), ZB_ERR_BUFFER_TOO_SMALL)
        << "name buffer";
    EXPECT_EQ(zb_get_next_segv(zb, name, sizeof name, nullptr, buf.data(), nullptr), -6);
    EXPECT_STREQ(zb->error_text, "zb_get_next_seg: data provided but datalen is NULL");

    len = 2;
    EXPECT_EQ(zb_get_seg(zb, "b", nullptr, buf.data(), &len), ZB_ERR_BUFFER_TOO_SMALL);
    // Without a data buffer the capacity doesn't matter: the call succeeds and reports the length
    // and arg. get_value relies on this to size its buffer.
    len = 0;
    uint32_t arg = 0;
    EXPECT_EQ(zb_get_seg(zb, "b", &arg, nullptr, &len), 0);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(arg, 6u);

    // A reference into the handle's private data, so clearing it makes the handle look as if it
    // had no ZEB stream. The pointer is kept and put back before the close, or the handle would
    // lose its stream.
    FILE *&stream = zeb_private_of(zb)->seg_file;
    FILE *kept = stream;
    stream = nullptr;
    EXPECT_EQ(zb_get_next_segv(zb, name, sizeof name, nullptr, nullptr, &len), -6);
    EXPECT_STREQ(zb->error_text, "zb_get_next_segv only works with zeb files");
    stream = kept;
    zb_close(zb);
}

TEST(ZebRead, DuplicateNamesReadTheFirst)
{
    TempDir dir;
    builder f;
    zeb_header(f);
    zeb_segment(f, "x", 1, text("one"));
    zeb_segment(f, "y", 0, text("why"));
    zeb_segment(f, "x", 2, text("two"));
    write_file(dir.file("dup.zeb"), f.b);
    zb_handle *zb = zb_open(dir.file("dup.zeb").c_str(), O_RDWR, 0);
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(get_value(zb, "x"), text("one"));
    // Deletes only the first copy. Its place in the file becomes a filler with an empty name, and
    // the second x stays where it is, after y.
    ASSERT_EQ(zb_del_seg(zb, "x"), 0);
    EXPECT_EQ(get_value(zb, "x"), text("two")) << "the second copy now comes first";
    EXPECT_EQ(get_value(zb, "y"), text("why"));
    zb_close(zb);
    // Parsed from the bytes on disk after the close, independently of the handle's table of
    // contents.
    auto segs = parse_zeb(read_file(dir.file("dup.zeb")));
    EXPECT_EQ(names_of(segs), (std::vector<std::string>{"", "y", "x"}));
}

TEST(ZebRead, OffsetsBeyond4GiB)
{
    TempDir dir;
    const std::string path = dir.file("big.zeb");
    const uint32_t big = 0xFFFFF000u;
    builder head;
    zeb_header(head);
    head.str("ZEB").u8(0).be32(3).be32(big).be32(0).str("big");
    builder tail;
    tail.str("ATT").u8(0).be32(3 + big + 24);
    // Widened to 64 bits before adding; the sum is 4294963235, beyond what a signed 32-bit offset
    // can hold. The tail's segsize, 3 + big + 24, still fits in 32 bits.
    const uint64_t after = 8 + 16 + 3 + uint64_t{big} + 8;
    builder last;
    zeb_segment(last, "after", 9, text("beyond"));
    // Only the ends of the big segment and the small one after it are written. Its data is left as
    // a hole, so the test needn't write gigabytes.
    make_sparse(path, after);
    patch_file(path, 0, head.b);
    patch_file(path, after - 8, tail.b);
    patch_file(path, after, last.b);

    zb_handle *zb = zb_open(path.c_str(), O_RDWR, 0);
    ASSERT_NE(zb, nullptr);
    ASSERT_EQ(zeb_private_of(zb)->toc.size(), 2u);
    EXPECT_EQ(zeb_private_of(zb)->toc[1].offset, after);
    uint32_t arg = 0;
    EXPECT_EQ(get_value(zb, "after", &arg), text("beyond"));
    EXPECT_EQ(arg, 9u);
    ASSERT_EQ(zb_update_seg(zb, "later", 0, "z", 1), 0);
    // The new segment is appended right behind the last one, which takes 5 name bytes, 6 data
    // bytes and 24 fixed ones, 35 in all.
    EXPECT_EQ(zeb_toc_lookup(zb, "later")->offset, after + 5 + 6 + 24);
    ASSERT_EQ(zb_del_seg(zb, "after"), 0); /* a filler now, in the middle */
    zb_close(zb);

    // A fresh open builds the table from the file again, which shows that the filler left in the
    // middle still leads to the segment behind it.
    zb = zb_open(path.c_str(), O_RDONLY, 0);
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(get_value(zb, "later"), text("z"));
    EXPECT_EQ(get_value(zb, "after"), text("<absent>"));
    zb_close(zb);
}

} // namespace

namespace {

/* Page and sector sizes from the file are checked before they size page
 * buffers or the bad-sector marker: a tiny file claiming gigabytes is
 * refused at once, naming the segment and its value. */
TEST(ZebRead, StoredSizesAreBoundedAtOpen)
{
    // The limits themselves are accepted: 256 << 20 is 268435456 and opens, while 512 more is
    // refused. For sectors 65536 opens and 65537 doesn't.
    struct {
        const char *segment;
        uint32_t value;
        const char *refusal; /* nullptr: opens */
    } cases[] = {
        {"pagesize", 256u << 20, nullptr},
        {"pagesize", (256u << 20) + 512, "segment pagesize holds 268435968, more than 268435456"},
        {"pagesize", 0xFFFFFFFFu, "segment pagesize holds 4294967295, more than 268435456"},
        {"segsize", 0x80000000u, "segment segsize holds 2147483648, more than 268435456"},
        {"sectorsize", 65536, nullptr},
        {"sectorsize", 65537, "segment sectorsize holds 65537, more than 65536"},
        {"sectorsize", 0xFFFFFFFFu, "segment sectorsize holds 4294967295, more than 65536"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.segment) + " " + std::to_string(c.value));
        TempDir dir;
        builder f;
        zeb_header(f);
        // The sector cases also get a page size, equal to the largest sector size allowed, so the
        // accepted case has a page no smaller than its sector.
        if (std::string(c.segment) == "sectorsize")
            zeb_segment(f, "pagesize", 65536, {});
        zeb_segment(f, c.segment, c.value, {});
        zeb_segment(f, "page0", 0, pattern(512, 1));
        write_file(dir.file("big.zeb"), f.b);
        errno = 0;
        zb_handle *zb = zb_open(dir.file("big.zeb").c_str(), O_RDONLY, 0);
        if (!c.refusal) {
            ASSERT_NE(zb, nullptr);
            // The accepted value must also reach the handle unchanged, so the getter that matches
            // the segment is asked for it.
            EXPECT_EQ(std::string(c.segment) == "sectorsize" ? zb_sector_size(zb)
                                                             : zb_page_size(zb),
                      c.value);
            zb_close(zb);
            continue;
        }
        EXPECT_EQ(zb, nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_STREQ(zb_get_last_open_error(), c.refusal);
    }
}

} // namespace
