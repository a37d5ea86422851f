/*
 * core_test.cpp -- opening and closing handles: probing and its error
 * numbers, the cache size setting, the sizes read at open, the stored image
 * size at close, the stat cache, and the image-name helpers.
 */
#include "core.h"
#include "handle.h"
#include "support/mem_image.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iterator>

namespace {

using zt::mem_vnode;

struct ZebCore : ::testing::Test {
    zt::TempDir dir;
    zt::mem_image image;
    void SetUp() override { zt::mem_image_for_next_open(&image); }
    void TearDown() override { unsetenv("ZEBLIB_CACHE_PAGES"); }
    zb_handle *open(int flags = O_RDONLY, const zb_vnode *v = &mem_vnode)
    {
        return zb_open_with("mem", flags, 0, v);
    }
};

/* The driver table in probing order: each record's type code, capability
 * bits, display name and the operations it leaves empty. */
TEST(DriverTable, RecordsInProbingOrder)
{
    struct row {
        int32_t type;
        uint32_t flags;
        const char *name;
        bool has_del_seg, has_read, has_write;
    } expected[] = {
        {2, 0x26, "ZEB Directory", true, false, false},
        {6, 0x2e, "ZBM (ZEB metadata with split raw file)", true, true, true},
        {1, 0x05, "ZEB", true, false, false},
        {7, 0x35, "LIBEWF", true, true, true},
        {5, 0x3e, "Split Raw", false, true, true},
        {0, 0x35, "Raw", false, true, true},
    };
    size_t i = 0;
    for (; zb_drivers[i]; i++) {
        ASSERT_LT(i, std::size(expected));
        const zb_vnode *v = zb_drivers[i];
        const row &r = expected[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(v->type, r.type);
        EXPECT_EQ(v->flags, r.flags);
        EXPECT_STREQ(v->name, r.name);
        EXPECT_TRUE(v->identify && v->open && v->close && v->vstat && v->get_seg &&
                    v->get_next_seg && v->rewind_seg);
        EXPECT_NE(v->update_seg, nullptr) << "every driver writes";
        EXPECT_EQ(v->del_seg != nullptr, r.has_del_seg);
        EXPECT_EQ(v->read != nullptr, r.has_read);
        EXPECT_EQ(v->write != nullptr, r.has_write);
        /* Exactly the drivers that get the bytes as page segments. */
        EXPECT_EQ(zb_driver_stores_pages(v), (r.type == 1 || r.type == 2) ? 1 : 0);
    }
    EXPECT_EQ(zb_driver_stores_pages(nullptr), -1);
    EXPECT_EQ(zb_stores_pages(nullptr), -1);
    EXPECT_EQ(i, std::size(expected));
}

TEST_F(ZebCore, OpenFailuresSetTheDocumentedErrorNumbers)
{
    std::string f = dir.file("a.raw");
    zt::write_file(f, zt::bytes(10));
    errno = 0;
    EXPECT_EQ(zb_open(f.c_str(), O_WRONLY, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    std::string missing = dir.file("missing.raw");
    errno = 0;
    EXPECT_EQ(zb_open(missing.c_str(), O_RDONLY, 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(zb_open(missing.c_str(), O_RDWR | O_CREAT, 0644), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(zb_probe_file_type(missing.c_str(), 1), -2);
    EXPECT_EQ(zb_probe_file_type(missing.c_str(), 0), -1);
    EXPECT_EQ(zb_probe_file_type(f.c_str(), 1), 0);
    EXPECT_STREQ(zb_probe_driver_name(f.c_str(), 1), "Raw");
    EXPECT_EQ(zb_probe_driver_name(missing.c_str(), 1), nullptr);
}

TEST_F(ZebCore, CachePagesSetting)
{
    struct {
        const char *value;
        size_t slots;
    } cases[] = {{nullptr, 32}, {"0", 32},     {"-4", 32}, {"abc", 32},
                 {"1", 1},      {"7pages", 7}, {" 12", 12}};
    for (const auto &c : cases) {
        if (c.value)
            setenv("ZEBLIB_CACHE_PAGES", c.value, 1);
        else
            unsetenv("ZEBLIB_CACHE_PAGES");
        zb_handle *zb = open();
        ASSERT_NE(zb, nullptr);
        EXPECT_EQ(zb->cache_slots.size(), c.slots) << (c.value ? c.value : "(unset)");
        zb_close(zb);
    }
    /* A size given per open wins over the variable; 0 leaves it to it. */
    setenv("ZEBLIB_CACHE_PAGES", "7", 1);
    for (int given : {5, 0}) {
        zb_open_options o = ZB_OPEN_OPTIONS_INIT;
        o.cache_pages = given;
        o.driver = &mem_vnode;
        zt::mem_image_for_next_open(&image);
        zb_handle *zb = zb_open_with_options("mem", O_RDONLY, 0, &o);
        ASSERT_NE(zb, nullptr);
        EXPECT_EQ(zb->cache_slots.size(), given ? 5u : 7u);
        zb_close(zb);
    }
    unsetenv("ZEBLIB_CACHE_PAGES");
}

TEST_F(ZebCore, SizesFromSegmentsAtOpen)
{
    /* Without "imagesize" the image ends after its highest page, whether the
     * pages use the current or the older names. */
    for (const char *fmt : {"page%d", "seg%d"}) {
        zt::mem_image paged;
        paged.put("pagesize", 4096);
        for (int i = 0; i < 10; i++) {
            char name[32];
            snprintf(name, sizeof name, fmt, i);
            paged.put(name, 0, zt::bytes(4));
        }
        zt::mem_image_for_next_open(&paged);
        zb_handle *zb = open();
        ASSERT_NE(zb, nullptr);
        EXPECT_EQ(zb->image_pagesize, 4096u);
        EXPECT_EQ(zb->image_size, 10u * 4096u) << fmt;
        EXPECT_EQ(zb->image_sectorsize, 512u);
        EXPECT_FALSE(zb->badflag_loaded);
        zb_close(zb);
    }
    image.put("segsize", 1024);
    image.put("sectorsize", 4096);
    zt::bytes marker(4096, 7);
    image.put("badflag", 0, marker);
    zt::mem_image_for_next_open(&image);
    zb_handle *zb = open();
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb->image_pagesize, 1024u);
    EXPECT_EQ(zb->image_size, 0u);
    EXPECT_EQ(zb->image_sectorsize, 4096u);
    EXPECT_TRUE(zb->badflag_loaded);
    EXPECT_EQ(zb->badflag, marker);
    zb_close(zb);
}

TEST_F(ZebCore, CloseStoresAGrownImageSizeOnly)
{
    image.put_quad("imagesize", 100);
    zb_handle *zb = open(O_RDWR);
    ASSERT_NE(zb, nullptr);
    EXPECT_EQ(zb->image_size, 100u);
    image.segs.erase("imagesize");
    zb_close(zb); /* only read: nothing written */
    EXPECT_FALSE(image.has("imagesize"));

    zb = open(O_RDWR);
    ASSERT_NE(zb, nullptr);
    zb->image_size = (1ull << 32) + 5;
    zb_close(zb);
    const zt::mem_segment &s = image.at("imagesize");
    EXPECT_EQ(s.arg, 2u);
    EXPECT_EQ(s.value, (zt::bytes{0, 0, 0, 5, 0, 0, 0, 1}));
}

TEST_F(ZebCore, StatIsCachedUntilASegmentUpdate)
{
    zb_handle *zb = open(O_RDWR);
    ASSERT_NE(zb, nullptr);
    zb_vnode_info info{};
    ASSERT_EQ(zb_vstat(zb, &info), 0);
    EXPECT_EQ(info.segment_count, 0u);
    image.put("x", 0);
    ASSERT_EQ(zb_vstat(zb, &info), 0);
    EXPECT_EQ(info.segment_count, 0u) << "served from the cache";
    ASSERT_EQ(zb_update_seg(zb, "y", 0, "", 0), 0);
    ASSERT_EQ(zb_vstat(zb, &info), 0);
    EXPECT_EQ(info.segment_count, 2u);
    EXPECT_EQ(zb_is_paged(zb), 1);
    zb_close(zb);
}

TEST_F(ZebCore, MissingDriverOperationsAreUnsupported)
{
    zb_vnode bare = mem_vnode;
    bare.vstat = nullptr;
    bare.update_seg = nullptr;
    bare.del_seg = nullptr;
    bare.rewind_seg = nullptr;
    zb_handle *zb = open(O_RDWR, &bare);
    ASSERT_NE(zb, nullptr);
    zb_vnode_info info{};
    errno = 0;
    EXPECT_EQ(zb_vstat(zb, &info), -1);
    EXPECT_EQ(errno, ZB_ERROR_UNSUPPORTED);
    errno = 0;
    EXPECT_EQ(zb_update_seg(zb, "a", 0, "x", 1), -1);
    EXPECT_EQ(errno, ZB_ERROR_UNSUPPORTED);
    EXPECT_FALSE(image.has("a"));
    errno = 0;
    EXPECT_EQ(zb_del_seg(zb, "a"), -1);
    EXPECT_EQ(errno, ZB_ERROR_UNSUPPORTED);
    EXPECT_EQ(zb_get_imagesize(zb), -1);
    EXPECT_EQ(zb_is_paged(zb), -1);
    zb_close(zb);
}

TEST_F(ZebCore, MaxFileSizeRules)
{
    zb_vnode split = mem_vnode;
    split.flags |= ZB_VNODE_SPLIT_FILES;
    zb_handle *zb = open(O_RDWR, &split);
    ASSERT_NE(zb, nullptr);
    ASSERT_EQ(zb_change_pagesize(zb, 4096), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zb_set_max_file_size(zb, 5000), -1);
    EXPECT_EQ(zb_set_max_file_size(zb, 8192), 0);
    EXPECT_EQ(zb->maxsize, 8192u);
    zb->image_size = 10;
    EXPECT_EQ(zb_set_max_file_size(zb, 8192), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot set maxsize to 5000 --- not multiple of pagesize=4096\n"
              "Cannot set maxsize as imagesize is already set (10)");
    zb->image_size = 0;
    zb_close(zb);
}

TEST(ZebNames, NameExtension)
{
    struct {
        const char *name, *ext;
    } cases[] = {{"disk.raw", "raw"}, {".hidden", ".hidden"}, {"a.b.c", "c"},
                 {"trailing.", ""},   {"noext", "noext"},     {"dir.d/file", "d/file"}};
    for (const auto &c : cases)
        EXPECT_STREQ(zb_name_extension(c.name), c.ext) << c.name;
    EXPECT_EQ(zb_has_extension("IMAGE.ZEB", "zeb"), 1);
    EXPECT_EQ(zb_has_extension("image.zeb1", "zeb"), 0);
}

TEST(ZebNames, SplitUrl)
{
    struct {
        const char *name, *protocol, *host, *user, *password;
        int port;
        const char *path;
    } cases[] = {
        {"disk.raw", "file", nullptr, nullptr, nullptr, 0, "disk.raw"},
        {"/abs/disk.raw", "file", nullptr, nullptr, nullptr, 0, "/abs/disk.raw"},
        {"file:///abs/disk.raw", "file", "", nullptr, nullptr, 0, "abs/disk.raw"},
        {"http://bob:pw@example:8080/dir/disk.zeb", "http", "example", "bob", "pw", 8080,
         "dir/disk.zeb"},
        {"s3://alice@bucket/key", "s3", "bucket", "alice", nullptr, 0, "key"},
        {"x://hostonly", "x", nullptr, nullptr, nullptr, 0, "hostonly"},
    };
    for (const auto &c : cases) {
        char *protocol = nullptr, *host = nullptr, *user = nullptr, *password = nullptr,
             *path = nullptr;
        int port = 0;
        zb_split_url(c.name, &protocol, &host, &user, &password, &port, &path);
        auto eq = [&](const char *got, const char *want, const char *what) {
            if (!want)
                EXPECT_EQ(got, nullptr) << c.name << " " << what;
            else
                EXPECT_STREQ(got, want) << c.name << " " << what;
        };
        eq(protocol, c.protocol, "protocol");
        eq(host, c.host, "host");
        eq(user, c.user, "user");
        eq(password, c.password, "password");
        eq(path, c.path, "path");
        EXPECT_EQ(port, c.port) << c.name;
        for (char *p : {protocol, host, user, password, path})
            free(p);
    }
    EXPECT_EQ(zb_is_local_name("file:///x"), 1);
    EXPECT_EQ(zb_is_local_name("plain/name"), 1);
    EXPECT_EQ(zb_is_local_name("http://h/x"), 0);
}

TEST(ZebNames, RedactedNameHidesThePassword)
{
    EXPECT_EQ(zb_redacted_name("http://bob:secret@host/x.zeb"), "http://bob:*****@host/x.zeb");
    EXPECT_EQ(zb_redacted_name("http://bob@host/x.zeb"), "http://bob@host/x.zeb");
    EXPECT_EQ(zb_redacted_name("dir/a:b@c"), "dir/a:b@c");
    /* A password holding an '@' is hidden whole, and one holding ':'. */
    EXPECT_EQ(zb_redacted_name("ftp://u:p@ss@h/x"), "ftp://u:*****@h/x");
    EXPECT_EQ(zb_redacted_name("ftp://u:p:s@h/x@y"), "ftp://u:*****@h/x@y");
}

} // namespace

namespace {

int failing_open(zb_handle *zb)
{
    zb_set_error_text(zb, "zeb_open: bad magic number in %s", zb->filename);
    errno = EINVAL;
    return -1;
}

TEST(Reporting, FailedDriverOpenLeavesItsTextForThePrinters)
{
    zb_vnode failing = zt::mem_vnode;
    failing.open = failing_open;
    /* The text is kept up to 511 characters: a name this long is cut. */
    const std::string name = "mem:" + std::string(600, 'n') + ".zeb";
    const std::string kept = ("zeb_open: bad magic number in " + name).substr(0, 511);
    EXPECT_EQ(zb_open_with(name.c_str(), O_RDONLY, 0, &failing), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(std::string(zb_get_last_open_error()), kept);
    testing::internal::CaptureStderr();
    zb_print_open_error("disk.zeb");
    errno = ENOENT;
    zb_warn("%s", "x.raw");
    fputs("|next", stderr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "disk.zeb: " + kept + "\n" + "x.raw: No such file or directory|next");
}

int silent_failing_open(zb_handle *)
{
    errno = 0;
    return -1;
}

/* No failed open leaves errno at 0 or the reason empty: a driver that says
 * nothing gets EIO and its text; the probe's failure and a refused option
 * say theirs. */
TEST(Reporting, EveryFailedOpenHasAnErrnoAndAReason)
{
    zt::TempDir dir;
    zb_vnode silent = zt::mem_vnode;
    silent.open = silent_failing_open;
    zb_open_options salvage = ZB_OPEN_OPTIONS_INIT;
    salvage.flags = ZB_OPEN_OPT_SALVAGE;
    zb_open_options unknown = ZB_OPEN_OPTIONS_INIT;
    unknown.flags = 0x80;
    const std::string missing = dir.file("missing.img");
    struct {
        const char *what;
        std::function<zb_handle *()> open;
        int err;
        const char *reason;
    } cases[] = {
        {"silent driver", [&] { return zb_open_with("mem:z", O_RDONLY, 0, &silent); }, EIO,
         "Input/output error"},
        {"no such file", [&] { return zb_open(missing.c_str(), O_RDONLY, 0); }, ENOENT,
         "No such file or directory"},
        {"salvage for writing",
         [&] { return zb_open_with_options(missing.c_str(), O_RDWR, 0, &salvage); }, EINVAL,
         "a salvage open is read-only"},
        {"unknown option flag",
         [&] { return zb_open_with_options(missing.c_str(), O_RDONLY, 0, &unknown); }, EINVAL,
         "an open option is out of range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zb_last_open_error[0] = 0;
        errno = 0;
        EXPECT_EQ(c.open(), nullptr);
        EXPECT_EQ(errno, c.err);
        EXPECT_STREQ(zb_get_last_open_error(), c.reason);
    }
}

TEST(Reporting, FatalPrintersEndTheProcessWithTheirStatus)
{
    zb_vnode failing = zt::mem_vnode;
    failing.open = failing_open;
    ASSERT_EQ(zb_open_with("mem:y", O_RDONLY, 0, &failing), nullptr);
    EXPECT_EXIT(
        {
            errno = ENOENT;
            zb_fatal(3, "open: %s", "f.xml");
        },
        testing::ExitedWithCode(3), "^open: f.xml: No such file or directory\n$");
    EXPECT_EXIT(
        {
            errno = EACCES;
            zb_fatal_plain(4, "denied ");
        },
        testing::ExitedWithCode(4), "^denied Permission denied\n$");
    EXPECT_EXIT(
        {
            errno = 0;
            zb_fatal_open_error(5, "zb_open(%s)", "y");
        },
        testing::ExitedWithCode(5), "^zb_open\\(y\\): zeb_open: bad magic number in mem:y\n$");
    /* A failed open whose reason is the system's text says it once. */
    EXPECT_EQ(zb_open("/nonexistent/x.img", O_RDONLY, 0), nullptr);
    EXPECT_EXIT(
        {
            errno = ENOENT;
            zb_fatal_open_error(6, "open");
        },
        testing::ExitedWithCode(6), "^open: No such file or directory\n$");
}

} // namespace
