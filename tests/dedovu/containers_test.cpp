/*
 * containers_test.cpp -- the checks of convert's option combinations, as
 * pure functions over the containers' capability table: each case is a
 * container and what the command line asks, and the exact problem (or
 * none).  The table's entries are checked against the library: the driver
 * each names exists, and keeps its bytes as pages where the library says so.
 */
#include "containers.h"

#include <gtest/gtest.h>
#include <zeblib.h>

#include <string>

namespace {

using dedovu::convert_request;

struct want {
    std::string format;
    convert_request request;
    std::string problem; /* "" for none */
};

convert_request ask(const std::string &dest)
{
    convert_request r;
    r.dest = dest;
    return r;
}

convert_request with(convert_request r, bool convert_request::*flag)
{
    r.*flag = true;
    return r;
}

convert_request with(convert_request r, bool convert_request::*a, bool convert_request::*b)
{
    r.*a = true;
    r.*b = true;
    return r;
}

TEST(ConvertChecks, OptionsAgainstTheContainers)
{
    using R = convert_request;
    auto encrypted = [](const std::string &dest, const std::string &format) {
        return dest + ": a " + format +
               " image cannot be encrypted (its data would be stored plain)";
    };
    const want cases[] = {
        /* Names the library finds the files by. */
        {"zeb", ask("d.img"), ""},
        {"raw", ask("d.zeb"), ""},
        {"zbd", ask("d.zbd"), ""},
        {"zbd", ask("d.zbd/"), ""},
        {"zbd", ask("d.dir"),
         "d.dir: a zbd image needs a name ending in .zbd, by which its files are found"},
        {"zbm", ask("d.zbm"), ""},
        {"zbm", ask("d.zeb"),
         "d.zeb: a zbm image needs a name ending in .zbm, by which its files are found"},
        {"split", ask("d.000"), ""},
        {"split", ask("d.001"), ""},
        {"split", ask("d.aaa"), ""},
        {"split", ask("d.raw"),
         "d.raw: a split image needs a name ending in .000, .001 or .aaa, by which its files "
         "are found"},
        /* Encryption. */
        {"zeb", with(ask("d.zeb"), &R::passphrase), ""},
        {"zbd", with(ask("d.zbd"), &R::passphrase), ""},
        {"zbm", with(ask("d.zbm"), &R::passphrase), encrypted("d.zbm", "zbm")},
        {"split", with(ask("d.000"), &R::passphrase), encrypted("d.000", "split")},
        {"raw", with(ask("d.raw"), &R::passphrase), encrypted("d.raw", "raw")},
        {"raw", with(ask("d.raw"), &R::seal_for), encrypted("d.raw", "raw")},
        {"zeb", with(ask("d.zeb"), &R::seal_for), ""},
        {"zeb", with(ask("d.zeb"), &R::seal_for, &R::passphrase), ""},
        {"zbd", with(ask("d.zbd"), &R::seal_for), "d.zbd: --seal-for needs a ZEB image"},
        /* Signing. */
        {"zeb", with(ask("d.zeb"), &R::sign), ""},
        {"zbd", with(ask("d.zbd"), &R::sign), "d.zbd: --sign needs a ZEB image"},
        {"split", with(ask("d.000"), &R::sign), "d.000: --sign needs a ZEB image"},
        /* Reading back what only a certificate's key opens. */
        {"zeb", with(ask("d.zeb"), &R::seal_for, &R::verify),
         "d.zeb: --verify of an image sealed for certificates only needs "
         "ZEBLIB_DECRYPTING_PRIVATE_KEYFILE naming a private key of one of them"},
        {"zeb", with(with(ask("d.zeb"), &R::seal_for, &R::verify), &R::private_key), ""},
        {"zeb", with(with(ask("d.zeb"), &R::seal_for, &R::verify), &R::passphrase), ""},
        {"zeb", with(ask("d.zeb"), &R::verify), ""},
        /* Case metadata needs a container that keeps segments. */
        {"zeb", with(ask("d.zeb"), &R::case_metadata), ""},
        {"zbd", with(ask("d.zbd"), &R::case_metadata), ""},
        {"zbm", with(ask("d.zbm"), &R::case_metadata), ""},
        {"split", with(ask("d.000"), &R::case_metadata),
         "d.000: a split image keeps no metadata; the case metadata options need a ZEB, ZBD or "
         "ZBM image"},
        {"raw", with(ask("d.raw"), &R::case_metadata),
         "d.raw: a raw image keeps no metadata; the case metadata options need a ZEB, ZBD or "
         "ZBM image"},
        /* The largest file. */
        {"zeb", with(ask("d.zeb"), &R::max_file_size),
         "d.zeb: --max-file-size applies to split, ZBD, ZBM and EWF images"},
        {"raw", with(ask("d.raw"), &R::max_file_size),
         "d.raw: --max-file-size applies to split, ZBD, ZBM and EWF images"},
        {"zbd", with(ask("d.zbd"), &R::max_file_size), ""},
        {"zbm", with(ask("d.zbm"), &R::max_file_size), ""},
        {"split", with(ask("d.000"), &R::max_file_size), ""},
        /* EWF images: named NAME.E01 exactly, neither encrypted nor signed,
         * compressed with zlib or not at all. */
        {"ewf", ask("d.E01"), ""},
        {"ewf", ask("dir/d.E01"), ""},
        {"ewf", ask("d.e01"),
         "d.e01: an ewf image needs a name ending in .E01, by which its files are found"},
        {"ewf", ask(".E01"),
         ".E01: an ewf image needs a name ending in .E01, by which its files are found"},
        {"ewf", ask("d.E02"),
         "d.E02: an ewf image needs a name ending in .E01, by which its files are found"},
        {"ewf", ask("d.E01.raw"),
         "d.E01.raw: an ewf image needs a name ending in .E01, by which its files are found"},
        {"ewf", with(ask("d.E01"), &R::max_file_size), ""},
        {"ewf", with(ask("d.E01"), &R::ewf_format), ""},
        {"ewf", with(ask("d.E01"), &R::verify), ""},
        {"ewf", with(ask("d.E01"), &R::passphrase),
         "d.E01: an EWF image cannot be encrypted (EWF stores its data plain)"},
        {"ewf", with(ask("d.E01"), &R::seal_for),
         "d.E01: an EWF image cannot be encrypted (EWF stores its data plain)"},
        {"ewf", with(ask("d.E01"), &R::sign),
         "d.E01: an EWF image cannot be signed (EWF holds no signatures); --sign needs a ZEB "
         "image"},
        {"ewf", with(ask("d.E01"), &R::lzma),
         "d.E01: an EWF image is compressed with zlib or not at all (--compress=zlib or none)"},
        {"zeb", with(ask("d.zeb"), &R::lzma), ""},
        {"zeb", with(ask("d.zeb"), &R::ewf_format), "d.zeb: --ewf-format applies to EWF images"},
        {"raw", with(ask("d.E01"), &R::ewf_format), "d.E01: --ewf-format applies to EWF images"},
        /* The first problem is the one told. */
        {"raw", with(with(ask("d.raw"), &R::passphrase, &R::sign), &R::max_file_size),
         encrypted("d.raw", "raw")},
        {"zbm", with(ask("d.raw"), &R::passphrase),
         "d.raw: a zbm image needs a name ending in .zbm, by which its files are found"},
    };
    for (const want &w : cases) {
        SCOPED_TRACE(w.format + " " + w.request.dest);
        const dedovu::container *c = dedovu::container_named(w.format);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(dedovu::container_problem(*c, w.request), w.problem);
    }
}

TEST(ConvertChecks, OptionsThatGoTogether)
{
    using R = convert_request;
    const struct {
        convert_request request;
        std::string problem;
    } cases[] = {
        {ask("d.zeb"), ""},
        {with(ask("d.zeb"), &R::sign, &R::cert), ""},
        {with(ask("d.zeb"), &R::sign), "--sign and --cert go together"},
        {with(ask("d.zeb"), &R::cert), "--sign and --cert go together"},
        {with(with(ask("d.zeb"), &R::sign, &R::cert), &R::notes), ""},
        /* Notes are case metadata: they need no signature. */
        {with(ask("d.zeb"), &R::notes), ""},
        {with(ask("d.zeb"), &R::notes, &R::cert), "--sign and --cert go together"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dedovu::request_problem(c.request), c.problem);
}

/* Every entry names a driver of the library, and the page-keeping ones are
 * those the library says keep pages. */
TEST(ConvertChecks, TheTableMatchesTheLibrary)
{
    const struct {
        const char *format;
        int stores_pages;
    } cases[] = {{"zeb", 1}, {"zbd", 1}, {"zbm", 0}, {"split", 0}, {"raw", 0}, {"ewf", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        const dedovu::container *entry = dedovu::container_named(c.format);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(dedovu::container_of_driver(entry->driver), entry);
        const zb_vnode *v = zb_driver_named(entry->driver);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(zb_driver_stores_pages(v), c.stores_pages);
        /* A container that keeps pages takes a page size and stores
         * segments. */
        if (c.stores_pages) {
            EXPECT_TRUE(entry->page_size);
            EXPECT_TRUE(entry->metadata);
        }
    }
    /* A new image named NAME.E01 is the EWF driver's. */
    EXPECT_STREQ(zb_probe_driver_name("new.E01", 0), dedovu::container_named("ewf")->driver);
    EXPECT_EQ(dedovu::container_named("vmdk"), nullptr);
    EXPECT_EQ(dedovu::container_of_driver("EWF"), nullptr);
    EXPECT_EQ(dedovu::container_of_driver(nullptr), nullptr);
}

} // namespace
