/*
 * zeb_salvage_test.cpp -- the salvage open of ZEB files made byte by byte:
 * files cut at every byte of their last segments, flipped header and tail
 * bytes, long names, damage in the middle, segments held in a damaged
 * segment's data, and what the record and the reporter say about each; the
 * strict open beside it still refuses what it refused.
 */
#include "zeb_fixture.h"

#include "support/signing_keys.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

using namespace zt;

namespace {

constexpr uint32_t kPage = 512;

bytes zlib_of(const bytes &in)
{
    uLongf n = compressBound(in.size());
    bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, in.data(), in.size(), Z_DEFAULT_COMPRESSION), Z_OK);
    out.resize(n);
    return out;
}

struct rec {
    uint32_t kind;
    std::string file;
    uint64_t offset, length, first_page, page_count;
    std::string segment, message;
    bool operator==(const rec &o) const
    {
        return kind == o.kind && file == o.file && offset == o.offset && length == o.length &&
               first_page == o.first_page && page_count == o.page_count &&
               segment == o.segment && message == o.message;
    }
};

std::ostream &operator<<(std::ostream &os, const rec &r)
{
    return os << "{" << r.kind << ", " << r.file << ", " << r.offset << "+" << r.length
              << ", pages " << r.first_page << "+" << r.page_count << ", '" << r.segment
              << "', '" << r.message << "'}";
}

std::vector<rec> record_of(zb_handle *zb)
{
    const zb_salvage_entry *e = nullptr;
    size_t n = 0;
    EXPECT_EQ(zb_get_salvage_record(zb, &e, &n), 1);
    std::vector<rec> out;
    for (size_t i = 0; i < n; i++)
        out.push_back({e[i].kind, e[i].file, e[i].offset, e[i].length, e[i].first_page,
                       e[i].page_count, e[i].segment ? e[i].segment : "", e[i].message});
    return out;
}

void collect(void *context, const char *message)
{
    *static_cast<std::string *>(context) += message;
}

/* A salvage open (secrets only from the record), its reports into *said. */
handle_ptr salvage_open(const std::string &path, std::string *said = nullptr, int flags = O_RDONLY)
{
    zb_open_options o = ZB_OPEN_OPTIONS_INIT;
    o.flags = ZB_OPEN_OPT_SALVAGE | ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS;
    static std::string ignored;
    o.reporter = collect;
    o.reporter_context = said ? said : &ignored;
    return handle_ptr(zb_open_with_options(path.c_str(), flags, 0, &o));
}

/* A hand-made image of pages of 512 bytes, each segment's place known. */
struct image {
    builder b;
    struct placed {
        std::string name;
        uint64_t start, end;
    };
    std::vector<placed> segs;
    std::vector<bytes> pages; /* page contents, by number */

    image() { zeb_header(b); }
    void add(const std::string &name, uint32_t arg, const bytes &value)
    {
        const uint64_t start = b.b.size();
        zeb_segment(b, name, arg, value);
        segs.push_back({name, start, b.b.size()});
    }
    /* Page n: zlib for even numbers, stored as it is for odd ones. */
    void page(size_t n)
    {
        if (pages.size() <= n)
            pages.resize(n + 1);
        pages[n] = pattern(kPage, static_cast<uint32_t>(100 + n));
        if (n % 2 == 0)
            add("page" + std::to_string(n), ZB_PAGEFLAG_COMPRESSED | ZB_PAGEFLAG_ALG_ZLIB,
                zlib_of(pages[n]));
        else
            add("page" + std::to_string(n), 0, pages[n]);
    }
    const placed &named(const std::string &name) const
    {
        for (const auto &s : segs)
            if (s.name == name)
                return s;
        ADD_FAILURE() << name;
        return segs.front();
    }
};

/* The page numbers among the handle's segments. */
std::set<int64_t> pages_of(zb_handle *zb)
{
    std::set<int64_t> out;
    for (const std::string &n : segment_names(zb, false))
        if (zb_page_number_of(n.c_str()) >= 0)
            out.insert(zb_page_number_of(n.c_str()));
    return out;
}

/* The whole image through the byte stream equals the pages listed, zeros
 * where a page is missing. */
void expect_content(zb_handle *zb, const image &im, const std::set<int64_t> &present,
                    uint64_t size)
{
    ASSERT_EQ(zb_get_imagesize(zb), static_cast<int64_t>(size));
    bytes want(size, 0);
    for (int64_t p : present) {
        const uint64_t at = static_cast<uint64_t>(p) * kPage;
        if (at < size)
            std::copy_n(im.pages[static_cast<size_t>(p)].begin(), std::min<uint64_t>(kPage, size - at),
                        want.begin() + static_cast<long>(at));
    }
    EXPECT_EQ(read_at(zb, 0, size + 1), want);
}

/* The entries of the pages below count that are not present: one per run. */
std::vector<rec> missing_runs(const std::string &path, const std::set<int64_t> &present,
                              uint64_t count)
{
    std::vector<rec> out;
    for (uint64_t p = 0; p < count;) {
        if (present.count(static_cast<int64_t>(p))) {
            p++;
            continue;
        }
        uint64_t q = p;
        while (q + 1 < count && !present.count(static_cast<int64_t>(q + 1)))
            q++;
        const std::string pages = p == q ? "page " + std::to_string(p)
                                         : "pages " + std::to_string(p) + " to " + std::to_string(q);
        out.push_back({ZB_SALVAGE_PAGES, path, p * kPage, (q - p + 1) * kPage, p, q - p + 1, "",
                       pages + " missing (bytes " + std::to_string(p * kPage) + " to " +
                           std::to_string((q + 1) * kPage - 1) + " of the image)"});
        p = q + 1;
    }
    return out;
}

handle_ptr strict_open(const std::string &path, int *err, std::string *text)
{
    zb_last_open_error[0] = 0;
    errno = 0;
    stderr_capture quiet;
    handle_ptr zb(zb_open(path.c_str(), O_RDONLY, 0));
    *err = errno;
    *text = zb_get_last_open_error();
    return zb;
}

/* A file cut at every byte of its last three segments: the salvage open
 * gives exactly the pages whose segments were whole before the cut, byte for
 * byte, the size stored or else that of the pages found, and one entry for
 * the bytes of the cut segment; the strict open still fails where the cut
 * lies past a header and its name, with the reason and EIO. */
TEST(ZebSalvage, CutAtEveryByteOfTheLastThreeSegments)
{
    TempDir dir;
    const std::string path = dir.file("cut.zeb");
    for (bool size_first : {true, false}) {
        image im;
        im.add("pagesize", kPage, {});
        if (size_first)
            im.add("imagesize", ZB_ARG_QUAD, quad(4 * kPage));
        for (size_t n = 0; n < 4; n++)
            im.page(n);
        im.add("acquisition_notes", 0, text("cut at every byte"));
        if (!size_first)
            im.add("imagesize", ZB_ARG_QUAD, quad(4 * kPage));
        const bytes &whole = im.b.b;
        const uint64_t from = im.segs[im.segs.size() - 3].start;

        for (uint64_t n = from; n <= whole.size(); n++) {
            SCOPED_TRACE((size_first ? "size first, cut at " : "size last, cut at ") +
                         std::to_string(n));
            write_file(path, bytes(whole.begin(), whole.begin() + static_cast<long>(n)));

            /* What the cut leaves whole, and the segment it falls into. */
            std::set<int64_t> present;
            bool size_kept = false;
            const image::placed *cut = nullptr;
            for (const auto &s : im.segs) {
                if (s.end <= n) {
                    if (zb_page_number_of(s.name.c_str()) >= 0)
                        present.insert(zb_page_number_of(s.name.c_str()));
                    size_kept |= s.name == "imagesize";
                } else if (s.start < n) {
                    cut = &s;
                }
            }
            const uint64_t size =
                size_kept ? 4 * kPage : static_cast<uint64_t>(*present.rbegin() + 1) * kPage;

            std::string said;
            handle_ptr zb = salvage_open(path, &said);
            ASSERT_NE(zb, nullptr) << zb_get_last_open_error();
            EXPECT_EQ(pages_of(zb.get()), present);
            expect_content(zb.get(), im, present, size);

            std::vector<rec> want;
            if (cut) {
                const uint64_t into = n - cut->start;
                std::string why;
                if (into < 16)
                    why = "cut off inside a segment header at byte ";
                else if (into < 16 + cut->name.size())
                    why = "cut off inside the name of a segment at byte ";
                else
                    why = "cut off inside segment " + cut->name + " at byte ";
                want.push_back({ZB_SALVAGE_CUT_OFF, path, cut->start, into, 0, 0,
                                into >= 16 + cut->name.size() ? cut->name : "",
                                why + std::to_string(cut->start)});
            }
            if (!size_kept)
                want.push_back({ZB_SALVAGE_SIZE, path, 0, size, 0, 0, "",
                                "no image size is stored: the " + std::to_string(size) +
                                    " bytes of the pages found are taken"});
            for (const rec &r : missing_runs(path, present, size / kPage))
                want.push_back(r);
            EXPECT_EQ(record_of(zb.get()), want);
            std::string want_said;
            for (const rec &r : want)
                want_said += "salvage: " + path + ": " + r.message + "\n";
            EXPECT_EQ(said, want_said);

            int err = 0;
            std::string text;
            handle_ptr strict = strict_open(path, &err, &text);
            const bool past_name = cut && n - cut->start >= 16 + cut->name.size();
            EXPECT_EQ(strict == nullptr, past_name);
            if (past_name) {
                EXPECT_EQ(err, EIO);
                EXPECT_EQ(text, "cut off inside segment " + cut->name + " at byte " +
                                    std::to_string(cut->start));
            } else if (strict) {
                EXPECT_EQ(pages_of(strict.get()), present);
            }
        }
    }
}

/* Each byte of one segment's header and tail flipped in turn.  A damaged
 * magic, name length or data length costs that segment and nothing more;
 * the arg has no check and reads as it is; a damaged tail costs that
 * segment. */
TEST(ZebSalvage, FlippedByteInASegmentHeaderOrTail)
{
    TempDir dir;
    image im;
    im.add("pagesize", kPage, {});
    im.add("imagesize", ZB_ARG_QUAD, quad(4 * kPage));
    for (size_t n = 0; n < 4; n++)
        im.page(n);
    const image::placed victim = im.named("page1");
    const std::string at = std::to_string(victim.start);
    const std::string path = dir.file("flip.zeb");
    const rec page1_missing{ZB_SALVAGE_PAGES, path, kPage, kPage, 1, 1, "",
                            "page 1 missing (bytes 512 to 1023 of the image)"};
    const uint64_t tail = victim.end - 8;
    for (uint64_t i = 0; i < 16 + 8; i++) {
        const uint64_t offset = i < 16 ? victim.start + i : tail + (i - 16);
        SCOPED_TRACE("byte " + std::to_string(offset));
        bytes f = im.b.b;
        f[offset] ^= 0xFF;
        write_file(path, f);

        std::vector<rec> want;
        std::set<int64_t> present = {0, 2, 3};
        if (i < 4) {
            want = {{ZB_SALVAGE_DAMAGED, path, victim.start, victim.end - victim.start, 0, 0,
                     "page1", "damaged header of segment page1 at byte " + at},
                    page1_missing};
        } else if (i < 12) {
            want = {{ZB_SALVAGE_DAMAGED, path, victim.start, victim.end - victim.start, 0, 0, "",
                     "damaged segment header at byte " + at + " (segment of " +
                         std::to_string(victim.end - victim.start) + " bytes by its tail)"},
                    page1_missing};
        } else if (i < 16) {
            present = {0, 1, 2, 3}; /* the arg: no check */
        } else {
            want = {{ZB_SALVAGE_DAMAGED, path, victim.start, victim.end - victim.start, 0, 0,
                     "page1", "damaged tail of segment page1 at byte " + at},
                    page1_missing};
        }
        handle_ptr zb = salvage_open(path);
        ASSERT_NE(zb, nullptr) << zb_get_last_open_error();
        EXPECT_EQ(pages_of(zb.get()), present);
        EXPECT_EQ(record_of(zb.get()), want);
        if (i < 12 || i >= 16)
            expect_content(zb.get(), im, present, 4 * kPage);

        int err = 0;
        std::string text;
        handle_ptr strict = strict_open(path, &err, &text);
        EXPECT_EQ(strict == nullptr, i < 12 || i >= 16);
        if (!strict) {
            EXPECT_NE(text.find(" at byte " + at), std::string::npos) << text;
        }
    }
}

/* A zero byte inside a segment name is damage to both opens: the strict
 * one refuses the file, the salvage one skips the segment, whether the
 * tail counts the whole name field or only the text before the zero. */
TEST(ZebSalvage, ZeroByteInANameIsDamage)
{
    TempDir dir;
    const std::string path = dir.file("zero.zeb");
    for (const bool tail_counts_text : {false, true}) {
        SCOPED_TRACE(tail_counts_text ? "tail counts the text" : "tail counts the field");
        image im;
        im.add("pagesize", kPage, {});
        im.add("imagesize", ZB_ARG_QUAD, quad(2 * kPage));
        im.page(0);
        im.pages.push_back(pattern(kPage, 5));
        im.add(std::string("page1\0", 6), 0, im.pages[1]);
        bytes f = im.b.b;
        const image::placed &victim = im.segs.back();
        if (tail_counts_text)
            f[victim.end - 1] -= 1;
        write_file(path, f);

        int err = 0;
        std::string text;
        EXPECT_EQ(strict_open(path, &err, &text), nullptr);
        EXPECT_EQ(text, "damaged segment header at byte " + std::to_string(victim.start));

        handle_ptr zb = salvage_open(path);
        ASSERT_NE(zb, nullptr) << zb_get_last_open_error();
        EXPECT_EQ(pages_of(zb.get()), std::set<int64_t>{0});
        const std::vector<rec> got = record_of(zb.get());
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].kind, ZB_SALVAGE_DAMAGED);
        EXPECT_EQ(got[0].offset, victim.start);
        EXPECT_EQ(got[0].offset + got[0].length, victim.end);
        EXPECT_EQ(got[1].kind, ZB_SALVAGE_PAGES);
        expect_content(zb.get(), im, {0}, 2 * kPage);
    }
}

/* Names of 64 bytes and more are skipped and named, whatever their bytes;
 * 63 bytes is a name like any other.  The strict open refuses the file with
 * EINVAL. */
TEST(ZebSalvage, LongNamesAreSkippedAndNamed)
{
    TempDir dir;
    const std::string path = dir.file("names.zeb");
    const std::string n63(63, 'a'), n64(64, 'b');
    std::string n200(200, 'c');
    n200[3] = '\n';
    n200[4] = '\\';
    image im;
    im.add("pagesize", kPage, {});
    im.page(0);
    im.add(n63, 0, text("sixty-three"));
    im.add(n64, 0, text("sixty-four"));
    im.page(1);
    im.add(n200, 7, text("two hundred"));
    im.add("case_num", 0, text("C-1"));
    write_file(path, im.b.b);

    handle_ptr zb = salvage_open(path);
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(segment_names(zb.get(), false),
              (std::vector<std::string>{"pagesize", "page0", n63, "page1", "case_num"}));
    EXPECT_EQ(segment(zb.get(), n63.c_str()), text("sixty-three"));
    const auto &s64 = im.named(n64);
    const auto &s200 = im.named(n200);
    const std::string shown200 = "ccc\\x0a\\\\" + std::string(59, 'c') + "...";
    EXPECT_EQ(record_of(zb.get()),
              (std::vector<rec>{
                  {ZB_SALVAGE_LONG_NAME, path, s64.start, s64.end - s64.start, 0, 0, n64,
                   "segment name of 64 bytes at byte " + std::to_string(s64.start)},
                  {ZB_SALVAGE_LONG_NAME, path, s200.start, s200.end - s200.start, 0, 0, shown200,
                   "segment name of 200 bytes at byte " + std::to_string(s200.start)},
                  {ZB_SALVAGE_SIZE, path, 0, 2 * kPage, 0, 0, "",
                   "no image size is stored: the 1024 bytes of the pages found are taken"},
              }));
    expect_content(zb.get(), im, {0, 1}, 2 * kPage);

    int err = 0;
    std::string text;
    EXPECT_EQ(strict_open(path, &err, &text), nullptr);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(text, "segment name of 64 bytes at byte " + std::to_string(s64.start));
}

/* Bytes that are no segment in the middle of a file, with and without a
 * stray magic among them: the walk goes on at the next segment that checks
 * and is followed by another. */
TEST(ZebSalvage, DamageInTheMiddleIsSteppedOver)
{
    TempDir dir;
    const std::string path = dir.file("mid.zeb");
    struct {
        const char *what;
        bytes garbage;
    } cases[] = {
        {"random bytes", pattern(1000, 5)},
        {"a stray header magic", [] {
             builder g;
             g.raw(pattern(100, 6)).str("ZEB").u8(0).be32(3).be32(40).be32(0).raw(pattern(200, 7));
             return g.b;
         }()},
        {"a stray segment that checks but is followed by nothing", [] {
             builder g;
             g.raw(pattern(50, 8));
             zeb_segment(g, "page3", 0, pattern(kPage, 1));
             g.raw(pattern(70, 9));
             return g.b;
         }()},
        {"zeros", bytes(3000, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        image im;
        im.add("pagesize", kPage, {});
        im.add("imagesize", ZB_ARG_QUAD, quad(3 * kPage));
        im.page(0);
        im.page(1);
        const uint64_t from = im.b.b.size();
        im.b.raw(c.garbage);
        const uint64_t to = im.b.b.size();
        im.page(2);
        write_file(path, im.b.b);

        handle_ptr zb = salvage_open(path);
        ASSERT_NE(zb, nullptr);
        EXPECT_EQ(pages_of(zb.get()), (std::set<int64_t>{0, 1, 2}));
        EXPECT_EQ(record_of(zb.get()),
                  (std::vector<rec>{{ZB_SALVAGE_DAMAGED, path, from, to - from, 0, 0, "",
                                     "damaged segment header at byte " + std::to_string(from) +
                                         ": bytes up to the next segment at byte " +
                                         std::to_string(to) + " skipped"}}));
        expect_content(zb.get(), im, {0, 1, 2}, 3 * kPage);
    }
}

/* An image of a disk that held a ZEB file: segments inside a page's data
 * are that page's bytes, never segments of the image -- when the file is
 * cut inside that page, and when the page's header is damaged. */
TEST(ZebSalvage, SegmentsInsideASegmentAreNotTaken)
{
    TempDir dir;
    const std::string path = dir.file("outer.zeb");
    builder inner;
    zeb_header(inner);
    zeb_segment(inner, "page7", 0, pattern(100, 70));
    zeb_segment(inner, "page8", 0, pattern(100, 80));
    zeb_segment(inner, "case_num", 0, text("inner"));
    bytes held = inner.b;
    held.resize(kPage, 0x5A); /* the rest of the page */

    image im;
    im.add("pagesize", kPage, {});
    im.add("imagesize", ZB_ARG_QUAD, quad(4 * kPage));
    im.page(0);
    im.pages.resize(3);
    im.pages[1] = held;
    im.add("page1", 0, held);
    im.page(2);
    const image::placed p1 = im.named("page1");

    /* Cut inside page1, after the segments it holds. */
    const uint64_t n = p1.start + 16 + 5 + 400;
    write_file(path, bytes(im.b.b.begin(), im.b.b.begin() + static_cast<long>(n)));
    {
        handle_ptr zb = salvage_open(path);
        ASSERT_NE(zb, nullptr);
        EXPECT_EQ(segment_names(zb.get(), false),
                  (std::vector<std::string>{"pagesize", "imagesize", "page0"}));
        const std::vector<rec> r = record_of(zb.get());
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r[0], (rec{ZB_SALVAGE_CUT_OFF, path, p1.start, n - p1.start, 0, 0, "page1",
                             "cut off inside segment page1 at byte " + std::to_string(p1.start)}));
    }

    /* page1's data length damaged: the scan finds the segments it holds
     * first, and then page1's own tail, which gives them up again. */
    bytes f = im.b.b;
    f[p1.start + 10] ^= 0x01; /* data length 512 + 256 */
    write_file(path, f);
    {
        handle_ptr zb = salvage_open(path);
        ASSERT_NE(zb, nullptr);
        EXPECT_EQ(segment_names(zb.get(), false),
                  (std::vector<std::string>{"pagesize", "imagesize", "page0", "page2"}));
        EXPECT_EQ(record_of(zb.get()),
                  (std::vector<rec>{
                      {ZB_SALVAGE_DAMAGED, path, p1.start, p1.end - p1.start, 0, 0, "",
                       "damaged segment header at byte " + std::to_string(p1.start) +
                           " (segment of " + std::to_string(p1.end - p1.start) +
                           " bytes by its tail)"},
                      {ZB_SALVAGE_PAGES, path, kPage, kPage, 1, 1, "",
                       "page 1 missing (bytes 512 to 1023 of the image)"},
                      {ZB_SALVAGE_PAGES, path, 3 * kPage, kPage, 3, 1, "",
                       "page 3 missing (bytes 1536 to 2047 of the image)"},
                  }));
        expect_content(zb.get(), im, {0, 2}, 4 * kPage);
    }
}

/* Files that hold nothing to salvage, and the refusals of the salvage
 * open: each with its reason and errno. */
TEST(ZebSalvage, RefusalsAndEmptyResults)
{
    TempDir dir;
    const std::string path = dir.file("x.zeb");
    struct {
        const char *what;
        bytes file;
        int flags;
        const char *refusal; /* nullptr: opens */
        int err;
    } cases[] = {
        {"only the file header", text(kHeaderText), O_RDONLY, nullptr, 0},
        {"empty file", {}, O_RDONLY, "empty file: no ZEB header", EINVAL},
        {"header cut", text("ZEB10"), O_RDONLY, nullptr, 0}, /* not a ZEB file: raw */
        {"read-write", text(kHeaderText), O_RDWR, "a salvage open is read-only", EINVAL},
        {"create", text(kHeaderText), O_RDONLY | O_CREAT, "a salvage open is read-only", EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path, c.file);
        zb_last_open_error[0] = 0;
        errno = 0;
        handle_ptr zb = salvage_open(path, nullptr, c.flags);
        if (!c.refusal) {
            ASSERT_NE(zb, nullptr) << zb_get_last_open_error();
            continue;
        }
        EXPECT_EQ(zb, nullptr);
        EXPECT_EQ(errno, c.err);
        EXPECT_STREQ(zb_get_last_open_error(), c.refusal);
        EXPECT_EQ(read_file(path), c.file) << "the file is left as it was";
    }

    /* The file header and random bytes: no segment, one damaged range. */
    builder f;
    zeb_header(f);
    f.raw(pattern(1 << 20, 3));
    write_file(path, f.b);
    handle_ptr zb = salvage_open(path);
    ASSERT_NE(zb, nullptr);
    EXPECT_TRUE(segment_names(zb.get(), true).empty());
    EXPECT_EQ(record_of(zb.get()),
              (std::vector<rec>{{ZB_SALVAGE_DAMAGED, path, 8, f.b.size() - 8, 0, 0, "",
                                 "damaged segment header at byte 8: no segment after it checks"},
                                {ZB_SALVAGE_SIZE, path, 0, 0, 0, 0, "",
                                 "no image size is stored: the 0 bytes of the pages found are "
                                 "taken"}}));

    /* A strict open has no record. */
    write_file(path, zeb_file({{"pagesize", kPage, {}}}));
    handle_ptr plain(zb_open(path.c_str(), O_RDONLY, 0));
    ASSERT_NE(plain, nullptr);
    const zb_salvage_entry *e = nullptr;
    size_t n = 7;
    EXPECT_EQ(zb_get_salvage_record(plain.get(), &e, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(zb_get_salvage_record(nullptr, &e, &n), -1);
}

} // namespace

namespace {

/* Opens for salvage or creates, with a passphrase given in the record. */
handle_ptr open_secured(const std::string &path, int flags, const std::string &passphrase)
{
    zb_open_options o = ZB_OPEN_OPTIONS_INIT;
    o.flags = ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS | (flags == O_RDONLY ? ZB_OPEN_OPT_SALVAGE : 0);
    o.passphrase = passphrase.empty() ? nullptr : passphrase.data();
    o.passphrase_length = passphrase.size();
    o.reporter = [](void *, const char *) {};
    return handle_ptr(zb_open_with_options(path.c_str(), flags, 0644, &o));
}

constexpr uint32_t kSecuredPage = 4096;
constexpr size_t kSecuredPages = 6;

/* The image bytes of the secured images: incompressible pages. */
bytes secured_data() { return pattern(kSecuredPages * kSecuredPage, 77); }

/* Where each page's stored segment starts and ends in the file. */
std::vector<std::pair<uint64_t, uint64_t>> page_places(const bytes &file, const std::string &suffix)
{
    std::vector<std::pair<uint64_t, uint64_t>> out(kSecuredPages);
    for (const parsed_segment &s : parse_zeb(file))
        for (size_t p = 0; p < kSecuredPages; p++)
            if (s.name == "page" + std::to_string(p) + suffix)
                out[p] = {s.offset, s.offset + 16 + s.name.size() + s.data.size() + 8};
    return out;
}

/* An encrypted image cut inside each of its pages in turn: with the
 * passphrase, the pages before the cut decrypt to what was written and the
 * pages from the cut on are missing. */
TEST(ZebSalvageSecured, EncryptedImageCutShort)
{
    TempDir dir;
    const std::string path = dir.file("enc.zeb"), pass = "salvage pass";
    const bytes data = secured_data();
    {
        handle_ptr zb = open_secured(path, O_RDWR | O_CREAT, pass);
        ASSERT_NE(zb, nullptr) << zb_get_last_open_error();
        ASSERT_EQ(zb_change_pagesize(zb.get(), kSecuredPage), 0);
        ASSERT_EQ(zb_write(zb.get(), data.data(), data.size()),
                  static_cast<ptrdiff_t>(data.size()));
    }
    const bytes whole = read_file(path);
    const auto places = page_places(whole, "/aes256");
    for (size_t k = 1; k < kSecuredPages; k++) {
        SCOPED_TRACE("cut inside page " + std::to_string(k));
        ASSERT_GT(places[k].second, 0u);
        const uint64_t n = places[k].first + 16 + 10 + 2000;
        write_file(path, slice(whole, 0, n));
        handle_ptr zb = open_secured(path, O_RDONLY, pass);
        ASSERT_NE(zb, nullptr) << zb_get_last_open_error();
        /* The image size is stored at the end: the pages found give it. */
        const uint64_t size = k * kSecuredPage;
        EXPECT_EQ(zb_get_imagesize(zb.get()), static_cast<int64_t>(size));
        EXPECT_EQ(read_at(zb.get(), 0, data.size()), slice(data, 0, size));
        EXPECT_EQ(record_of(zb.get()),
                  (std::vector<rec>{
                      {ZB_SALVAGE_CUT_OFF, path, places[k].first, n - places[k].first, 0, 0,
                       "page" + std::to_string(k) + "/aes256",
                       "cut off inside segment page" + std::to_string(k) + "/aes256 at byte " +
                           std::to_string(places[k].first)},
                      {ZB_SALVAGE_SIZE, path, 0, size, 0, 0, "",
                       "no image size is stored: the " + std::to_string(size) +
                           " bytes of the pages found are taken"}}));
        zb.reset();
        /* Without the passphrase nothing is decrypted, salvage or not. */
        handle_ptr locked = open_secured(path, O_RDONLY, "");
        ASSERT_NE(locked, nullptr);
        EXPECT_NE(read_at(locked.get(), 0, kSecuredPage), slice(data, 0, kSecuredPage));
    }
}

/* A signed image cut inside each of its pages in turn: the signatures of
 * the pages and segments before the cut verify, against the certificate
 * the image holds; a page whose segment was cut has no signature that
 * checks, and neither has a page whose signature was cut off. */
TEST(ZebSalvageSecured, SignedImageCutShort)
{
    TempDir dir;
    const std::string path = dir.file("signed.zeb");
    const pem_identity signer = make_identity(dir.path(), "signer");
    const bytes data = secured_data();
    {
        handle_ptr zb = open_secured(path, O_RDWR | O_CREAT, "");
        ASSERT_NE(zb, nullptr);
        ASSERT_EQ(zb_change_pagesize(zb.get(), kSecuredPage), 0);
        ASSERT_EQ(zb_load_signing_identity(zb.get(), signer.key_file.c_str(),
                                           signer.cert_file.c_str()),
                  0);
        ASSERT_EQ(zb_write(zb.get(), data.data(), data.size()),
                  static_cast<ptrdiff_t>(data.size()));
        ASSERT_EQ(zb_update_seg(zb.get(), "case_num", 0, "S-1", 3), 0);
        ASSERT_EQ(zb_sign_segment(zb.get(), "case_num"), 0);
    }
    const bytes whole = read_file(path);
    const auto places = page_places(whole, "");
    const auto signatures = page_places(whole, "/sha256");
    for (size_t k = 1; k < kSecuredPages; k++) {
        SCOPED_TRACE("cut inside page " + std::to_string(k));
        const uint64_t n = places[k].first + 16 + 5 + 2000;
        write_file(path, slice(whole, 0, n));
        handle_ptr zb = open_secured(path, O_RDONLY, "");
        ASSERT_NE(zb, nullptr) << zb_get_last_open_error();
        for (size_t p = 0; p < kSecuredPages; p++) {
            const std::string page = "page" + std::to_string(p);
            const bool whole_page = places[p].second <= n, signed_whole = signatures[p].second <= n;
            EXPECT_EQ(zb_verify_segment(zb.get(), page.c_str()) == 0, whole_page && signed_whole)
                << page;
            if (whole_page) {
                EXPECT_EQ(read_at(zb.get(), p * kSecuredPage, kSecuredPage),
                          slice(data, p * kSecuredPage, kSecuredPage));
            }
        }
        EXPECT_NE(zb_verify_segment(zb.get(), "case_num"), 0) << "written after the pages";
        EXPECT_EQ(zb_verify_segment(zb.get(), "badflag"), -20) << "never signed";
    }
    write_file(path, whole);
    handle_ptr zb = open_secured(path, O_RDONLY, "");
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb_verify_segment(zb.get(), "case_num"), 0);
    EXPECT_EQ(record_of(zb.get()), std::vector<rec>{}) << "nothing lost from the whole file";
}

} // namespace
