/*
 * salvage_test.cpp -- `dedovu mount` of damaged images: refused without
 * --salvage with the reason the library gives; with it, image.raw holds
 * exactly the pages that were complete before the damage (zeros where
 * pages are missing inside the size) and info.txt ends with the salvage
 * record.
 */
#include "mounting.h"
#include "support/damaged_images.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using zt::bytes;

TEST(MountSalvage, WithoutTheOptionTheDamageIsNamed)
{
    SKIP_WITHOUT_FUSE();
    zt::TempDir dir;
    mkdir(dir.file("mnt").c_str(), 0755);
    for (const zt::damaged_image &d : zt::make_damaged_images(dir.path())) {
        SCOPED_TRACE(d.label);
        const zt::run_result r = zt::run({DEDOVU_PATH, "mount", d.name, "mnt"}, {}, dir.path());
        EXPECT_EQ(r.out, "");
        /* The image is opened by its absolute name. */
        std::string report = d.strict_report;
        if (!report.empty())
            report = "open(" + dir.path() + "/" + report.substr(5);
        EXPECT_EQ(r.err, report + "dedovu: " + d.name + ": " + d.strict_error + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(zm::is_mounted(dir.file("mnt")));
    }
}

TEST(MountSalvage, ShowsThePagesCompleteBeforeTheDamage)
{
    SKIP_WITHOUT_FUSE();
    zt::TempDir dir;
    for (const zt::damaged_image &d : zt::make_damaged_images(dir.path())) {
        SCOPED_TRACE(d.label);
        zm::mount_session m(dir, dir.file(d.name), {"--salvage"});
        MOUNT_OR_SKIP(m);
        int error = 0;
        const bytes whole = zm::read_through(m.path("image.raw"), error);
        EXPECT_EQ(error, 0);
        EXPECT_TRUE(whole == d.salvaged) << whole.size() << " bytes";
        const bytes info = zt::read_file(m.path("info.txt"));
        const std::string text(info.begin(), info.end());
        std::string record = "salvage record:     " + std::to_string(d.record.size()) +
                             (d.record.size() == 1 ? " entry\n" : " entries\n");
        for (const auto &e : d.record) {
            const char *label = e.kind == ZB_SALVAGE_CUT_OFF     ? "  cut off           "
                                : e.kind == ZB_SALVAGE_LONG_NAME ? "  long name         "
                                : e.kind == ZB_SALVAGE_PAGES     ? "  pages             "
                                                                 : "  size              ";
            record += label + dir.path() + "/" + e.file + ": " + e.message;
            if (e.skipped)
                record += "; " + std::to_string(e.skipped) + " bytes skipped";
            record += "\n";
        }
        ASSERT_GT(text.size(), record.size());
        EXPECT_EQ(text.substr(text.size() - record.size()), record) << text;
        EXPECT_EQ(m.unmount(), 0);
    }
}

} // namespace
