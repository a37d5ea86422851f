/*
 * damaged_test.cpp -- divovarazuz on images it cannot open because of what
 * their files hold (cut off, a segment name too long, a cut member or
 * metadata file): the tool's messages keep their form, and their cause is
 * the library's reason, never the system's "Success" nor a bare
 * "Input/output error".
 */
#include "support/damaged_images.h"
#include "support/support.h"

#include <gtest/gtest.h>

namespace {

const char kNoDiskprint[] = "<?xml version='1.0' encoding='UTF-8'?>\n<diskprints>\n</diskprints>\n";

TEST(DamagedImages, TheCauseIsWhatTheLibraryFound)
{
    zt::TempDir dir;
    zt::write_file(dir.file("print.xml"), std::string(kNoDiskprint));
    for (const zt::damaged_image &d : zt::make_damaged_images(dir.path())) {
        SCOPED_TRACE(d.label);
        const struct {
            std::vector<std::string> args;
            std::string out, err;
            int status;
        } cases[] = {
            {{d.name}, kNoDiskprint, d.strict_report + d.name + ": " + d.strict_error, 0},
            {{"-x", "print.xml", d.name},
             "",
             d.strict_report + "zb_open(" + d.name + "): : " + d.strict_error + "\n",
             1},
        };
        for (const auto &c : cases) {
            std::vector<std::string> argv{DIVOVARAZUZ_PATH};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            const zt::run_result r = zt::run(argv, {}, dir.path());
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, c.status);
        }
    }
}

} // namespace
