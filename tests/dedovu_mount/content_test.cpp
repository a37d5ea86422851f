/*
 * content_test.cpp -- what the mount serves from images written by hand
 * from the format table: a page that fails to decode gives EIO (and a
 * message) instead of bytes, absent pages read as zeros and are listed in
 * info.txt, hostile segment names get safe file names under segments/
 * that hold their values, and are shown escaped in info.txt.
 */
#include "mounting.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

using zt::bytes;

constexpr uint32_t kPage = 4096;

bytes zlib_of(const bytes &plain)
{
    uLongf len = compressBound(static_cast<uLong>(plain.size()));
    bytes out(len);
    compress2(out.data(), &len, plain.data(), static_cast<uLong>(plain.size()), 6);
    out.resize(len);
    return out;
}

/* Compressible page content, different for every page. */
bytes page_text(int page)
{
    bytes b(kPage);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<unsigned char>(
            "page of the evidence "[(i + 7 * static_cast<size_t>(page)) % 21]);
    return b;
}

/* Where page p starts in the plain bytes. */
long at_page(int p) { return static_cast<long>(p) * kPage; }

std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

/* Six pages of 4 KiB, zlib-compressed, the one at `damaged` with stored
 * bytes that do not inflate (the arg says zlib, the value is noise). */
struct damaged_image {
    std::string name;
    bytes plain;
};

damaged_image write_damaged(const zt::TempDir &dir, int damaged, uint32_t arg)
{
    damaged_image d;
    std::vector<zt::zeb_seg> segs = {{"pagesize", kPage, {}},
                                     {"imagesize", ZB_ARG_QUAD, zt::quad(6 * kPage)}};
    for (int p = 0; p < 6; p++) {
        const bytes plain = page_text(p);
        d.plain.insert(d.plain.end(), plain.begin(), plain.end());
        const bytes stored = p == damaged ? zt::pattern(300, 5) : zlib_of(plain);
        segs.push_back({"page" + std::to_string(p), p == damaged ? arg : 0x01u, stored});
    }
    d.name = dir.file("damaged.zeb");
    zt::write_file(d.name, zt::zeb_file(segs));
    return d;
}

TEST(Content, APageThatFailsToDecodeGivesEioNeverBytes)
{
    SKIP_WITHOUT_FUSE();
    struct damage_case {
        const char *what;
        uint32_t arg;
        const char *library_says;
    };
    const damage_case cases[] = {
        {"zlib", 0x01, "Z_DATA_ERROR decompressing segment 3"},
        {"LZMA", 0x21, "decompressing segment 3"},
    };
    for (const damage_case &c : cases) {
        SCOPED_TRACE(c.what);
        zt::TempDir dir;
        const damaged_image d = write_damaged(dir, 3, c.arg);
        zm::mount_session m(dir, d.name);
        MOUNT_OR_SKIP(m);
        const std::string raw = m.path("image.raw");
        int error = 0;
        /* The pages around it read as they are. */
        for (int p : {0, 2, 4, 5}) {
            const bytes got = zm::pread_at(raw, static_cast<uint64_t>(p) * kPage, kPage, error);
            EXPECT_EQ(error, 0) << "page " << p;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), d.plain.begin() + at_page(p)))
                << "page " << p;
        }
        /* Any read that touches it fails; one that starts before it gives
         * at most the bytes before it first. */
        EXPECT_TRUE(zm::pread_at(raw, 3 * kPage, kPage, error).empty());
        EXPECT_EQ(error, EIO);
        EXPECT_TRUE(zm::pread_at(raw, 3 * kPage + 100, 1, error).empty());
        EXPECT_EQ(error, EIO);
        const bytes across = zm::pread_at(raw, 3 * kPage - 512, 1024, error);
        EXPECT_TRUE(error == EIO || across.size() <= 512) << across.size();
        EXPECT_TRUE(std::equal(across.begin(), across.end(), d.plain.begin() + 3 * kPage - 512));
        /* A reader of the whole file stops at it. */
        const bytes whole = zm::read_through(raw, error);
        EXPECT_EQ(error, EIO);
        EXPECT_LE(whole.size(), 3u * kPage);
        EXPECT_TRUE(std::equal(whole.begin(), whole.end(), d.plain.begin()));

        EXPECT_EQ(m.unmount(), 0);
        const std::string err = m.err();
        EXPECT_NE(err.find(c.library_says), std::string::npos) << err;
        EXPECT_NE(err.find("dedovu: " + d.name +
                           ": page 3 (bytes 12288 to 16383) cannot be read: Input/output error; "
                           "reads of it fail\n"),
                  std::string::npos)
            << err;
    }
}

TEST(Content, AbsentPagesReadAsZerosAndAreListed)
{
    SKIP_WITHOUT_FUSE();
    zt::TempDir dir;
    /* Pages 1, 3 and 4 of six are absent; the last page is short. */
    const uint64_t size = 5 * kPage + 1000;
    std::vector<zt::zeb_seg> segs = {{"pagesize", kPage, {}},
                                     {"imagesize", ZB_ARG_QUAD, zt::quad(size)}};
    bytes plain(size, 0);
    for (int p : {0, 2, 5}) {
        const bytes page = page_text(p);
        const size_t n = std::min<size_t>(kPage, size - static_cast<size_t>(p) * kPage);
        std::copy(page.begin(), page.begin() + static_cast<long>(n), plain.begin() + at_page(p));
        segs.push_back({"page" + std::to_string(p), 0,
                        bytes(page.begin(), page.begin() + static_cast<long>(n))});
    }
    const std::string name = dir.file("holes.zeb");
    zt::write_file(name, zt::zeb_file(segs));

    zm::mount_session m(dir, name);
    MOUNT_OR_SKIP(m);
    int error = 0;
    const bytes whole = zm::read_through(m.path("image.raw"), error);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(whole == plain);
    const bytes info = zt::read_file(m.path("info.txt"));
    const std::string text(info.begin(), info.end());
    const std::string last = "\nmissing pages:      3 (1, 3-4)\n";
    ASSERT_GT(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
    EXPECT_EQ(m.unmount(), 0);
}

/* info.txt tells the image's bad sectors, and the case's record, as
 * dedovu info does. */
TEST(Content, InfoTellsTheBadSectorsAndTheCase)
{
    SKIP_WITHOUT_FUSE();
    zt::TempDir dir;
    const std::string name = dir.file("bad.zeb");
    zt::write_file(name, zt::zeb_file({{"pagesize", kPage, {}},
                                       {"imagesize", ZB_ARG_QUAD, zt::quad(kPage)},
                                       {"case_num", 0, zt::text("2024-117")},
                                       {"badsectors", ZB_ARG_QUAD, zt::quad(9)},
                                       {"bad_sector_map", 0, zt::text("2 8\n30 1\n")},
                                       {"page0", 0, page_text(0)}}));
    zm::mount_session m(dir, name);
    MOUNT_OR_SKIP(m);
    const bytes info = zt::read_file(m.path("info.txt"));
    const std::string text(info.begin(), info.end());
    EXPECT_NE(text.find("\nbad sectors:        9: from 2: 8, from 30: 1\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\ncase number:        2024-117\n"), std::string::npos) << text;
    EXPECT_EQ(m.unmount(), 0);
}

TEST(Content, HostileSegmentNamesGetSafeFileNames)
{
    SKIP_WITHOUT_FUSE();
    zt::TempDir dir;
    /* The longest name a ZEB file can hold. */
    const std::string longest(63, 'n');
    struct named {
        std::string segment, file;
        bytes value;
    };
    const std::vector<named> shown = {
        {"a/b", "a%2Fb", zt::text("slash")},
        {".", "%2E", zt::text("dot")},
        {"..", "%2E%2E", zt::text("dot dot")},
        {"../../escape", "..%2F..%2Fescape", zt::text("no way out")},
        {"/etc/passwd", "%2Fetc%2Fpasswd", zt::text("not that one")},
        {"100%", "100%25", zt::text("percent")},
        {"line\nbreak", "line%0Abreak", zt::text("control")},
        {"\xff\xfe", "\xff\xfe", zt::text("high bytes")},
        {longest, longest, bytes(70000, 0x42)},
        {"empty", "empty", {}},
    };
    std::vector<zt::zeb_seg> segs = {{"pagesize", kPage, {}},
                                     {"imagesize", ZB_ARG_QUAD, zt::quad(kPage)},
                                     {"page0", 0, page_text(0)},
                                     {"page0_md5", 0, bytes(16, 1)},
                                     {"page0_sha256", 0, bytes(32, 2)},
                                     {"a/b/sha256", 0, bytes(256, 3)},
                                     {"zebkey_evp0", 0, bytes(300, 4)},
                                     {"zebbom0", 0, zt::text("<bom/>")},
                                     {"", 0, bytes(10, 0)}};
    for (const named &n : shown)
        segs.push_back({n.segment, 0, n.value});
    /* A name twice: one file, with the value the library reads for it. */
    segs.push_back({"twice", 0, zt::text("first")});
    segs.push_back({"twice", 0, zt::text("second")});
    const std::string name = dir.file("names.zeb");
    zt::write_file(name, zt::zeb_file(segs));
    bytes twice;
    {
        zt::handle_ptr zb = zt::open_image(name);
        ASSERT_TRUE(zb);
        twice = zt::segment(zb.get(), "twice");
        ASSERT_FALSE(twice.empty());
    }

    zm::mount_session m(dir, name);
    MOUNT_OR_SKIP(m);
    std::vector<std::string> want = {"pagesize", "imagesize"};
    for (const named &n : shown)
        want.push_back(n.file);
    want.push_back("twice");
    EXPECT_EQ(listing(m.path("segments")), want);
    EXPECT_TRUE(zt::read_file(m.path("segments/twice")) == twice);
    for (const named &n : shown) {
        const std::string path = m.path("segments/" + n.file);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << n.file;
        EXPECT_EQ(static_cast<size_t>(st.st_size), n.value.size()) << n.file;
        EXPECT_TRUE(zt::read_file(path) == n.value) << n.file;
    }
    /* The encoded dots are plain files, not the directories themselves. */
    struct stat st;
    ASSERT_EQ(stat(m.path("segments/%2E%2E").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(stat(m.path("segments/a").c_str(), &st), 0);
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(m.err(), "");
}

/* A name that spells out lines of its own, escapes and bytes that are not
 * UTF-8: info.txt shows them escaped, one segment a line. */
TEST(Content, InfoTextEscapesNames)
{
    SKIP_WITHOUT_FUSE();
    zt::TempDir dir;
    const std::string forged = "x\ndedovu: SUCCESS\n\x1b[2K";
    const std::string name = dir.file("names.zeb");
    zt::write_file(name, zt::zeb_file({{"pagesize", kPage, {}},
                                       {"imagesize", ZB_ARG_QUAD, zt::quad(kPage)},
                                       {"page0", 0, page_text(0)},
                                       {forged, 0, zt::text("v")},
                                       {"bad\xff\xc2\x9bname", 0, zt::text("w")}}));
    zm::mount_session m(dir, name);
    MOUNT_OR_SKIP(m);
    const bytes b = zt::read_file(m.path("info.txt"));
    const std::string text(b.begin(), b.end());
    EXPECT_EQ(text.find("\ndedovu: SUCCESS\n"), std::string::npos) << text;
    for (const char *raw : {"\x1b", "\xff", "\xc2\x9b"})
        EXPECT_EQ(text.find(raw), std::string::npos) << text;
    /* The line of a segment: its name as shown, padded to 32 columns. */
    auto line = [](std::string shown, const char *value) {
        shown.resize(std::max<size_t>(shown.size(), 32), ' ');
        return "\n" + shown + "          0          1  \"" + value + "\"\n";
    };
    EXPECT_NE(text.find(line("x\\ndedovu: SUCCESS\\n\\x1b[2K", "v")), std::string::npos) << text;
    EXPECT_NE(text.find(line("bad\\xff\\xc2\\x9bname", "w")), std::string::npos) << text;
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(m.err(), "");
}

} // namespace
