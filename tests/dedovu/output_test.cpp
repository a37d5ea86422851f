/*
 * output_test.cpp -- text from an image cannot forge a line of dedovu's
 * output: segment names holding a line feed and a line of their own
 * ("dedovu: SUCCESS"), terminal escapes, C1 controls, text-reordering
 * characters and bytes that are not UTF-8, in a ZEB file written by hand,
 * go through info, info --json and verify (also with -q, where problems go
 * to standard error), and come out escaped, each on its line.
 */
#include "dedovu_support.h"
#include "support/signing_keys.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zeblib.h>

#include <fcntl.h>

namespace {

using dt::bytes;

const std::string kForged = "x\ndedovu: SUCCESS\n\x1b[2K";

struct hostile {
    std::string name;  /* as stored */
    std::string shown; /* as info and verify show it */
    std::string json;  /* the "name" of its JSON entry, decoded */
};
const hostile kHostile[] = {
    {kForged, "x\\ndedovu: SUCCESS\\n\\x1b[2K", kForged},
    {"bad\xff\xfename", "bad\\xff\\xfename", "bad\\xff\\xfename"},
    {"c1\xc2\x9b" "31m", "c1\\xc2\\x9b31m", "c1\xc2\x9b" "31m"},
    {"bidi\xe2\x80\xae" "evil", "bidi\\xe2\\x80\\xaeevil", "bidi\xe2\x80\xae" "evil"},
    {"tab\there\\", "tab\\there\\\\", "tab\there\\"},
    {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
};

bytes hostile_image()
{
    std::vector<zt::zeb_seg> segs = {{"pagesize", 4096, {}},
                                     {"imagesize", 2, zt::quad(4096)},
                                     {"page0", 0, zt::pattern(4096, 5)}};
    for (const hostile &h : kHostile)
        segs.push_back({h.name, 0, zt::text("v")});
    /* A value with a line feed and an escape: shown by its length. */
    segs.push_back({"notes", 0, zt::text("one\ndedovu: SUCCESS\x1b[31m")});
    return zt::zeb_file(segs);
}

/* No line is a verdict the program did not give, and no byte could drive
 * a terminal or break UTF-8. */
void expect_no_forgery(const std::string &text, const std::string &what)
{
    for (const std::string &l : dt::lines_of(text))
        EXPECT_NE(l, "dedovu: SUCCESS") << what << "\n" << text;
    for (const char *b : {"\x1b", "\xff", "\xfe", "\xc2\x9b", "\xe2\x80\xae", "\t"})
        EXPECT_EQ(text.find(b), std::string::npos) << what << ": byte " << b;
}

std::string padded(const std::string &name)
{
    return name.size() < 32 ? name + std::string(32 - name.size(), ' ') : name;
}

TEST(DedovuOutput, InfoEscapesNames)
{
    zt::TempDir dir;
    zt::write_file(dir.file("h.zeb"), hostile_image());
    zt::run_result r = dt::dedovu({"info", "h.zeb"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_no_forgery(r.out, "info");
    for (const hostile &h : kHostile)
        EXPECT_EQ(dt::line_with(r.out, h.shown + " "),
                  padded(h.shown) + "          0          1  \"v\"")
            << h.shown << "\n"
            << r.out;
    EXPECT_EQ(dt::line_with(r.out, "notes"),
              "notes                                     0         24  (24 bytes)");

    r = dt::dedovu({"info", "--json", "h.zeb"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    expect_no_forgery(r.out, "info --json");
    const auto j = nlohmann::json::parse(r.out);
    std::vector<std::string> names;
    for (const auto &e : j["segments"])
        names.push_back(e["name"]);
    for (const hostile &h : kHostile)
        EXPECT_NE(std::find(names.begin(), names.end(), h.json), names.end()) << h.shown;
    /* Control characters as JSON escapes. */
    EXPECT_NE(r.out.find("\"x\\ndedovu: SUCCESS\\n\\u001b[2K\""), std::string::npos) << r.out;
}

TEST(DedovuOutput, VerifyEscapesProblems)
{
    zt::TempDir dir;
    const zt::pem_identity id = zt::make_identity(dir.path(), "id", 1024);
    zt::write_file(dir.file("h.zeb"), hostile_image());
    const std::string trusted = "--trusted-cert=" + id.cert_file;
    zt::run_result r = dt::dedovu({"convert", "-q", "--sign=" + id.key_file,
                                   "--cert=" + id.cert_file, "h.zeb", "signed.zeb"},
                                  dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = dt::dedovu({"verify", trusted, "signed.zeb"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    /* The names were signed and listed; now one more, unsigned, that
     * spells out a verdict. */
    {
        zb_open_options o = ZB_OPEN_OPTIONS_INIT;
        o.flags = ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS;
        zt::handle_ptr zb(
            zb_open_with_options(dir.file("signed.zeb").c_str(), O_RDWR, 0, &o));
        ASSERT_NE(zb, nullptr);
        const std::string forged = "y\ndedovu: SUCCESS\n\x1b[2K";
        ASSERT_EQ(zb_update_segf(zb.get(), forged.c_str(), 0, "v", 1, ZB_UPDATE_NO_SIGN), 0);
    }
    const std::vector<std::string> problems = {
        "failed: segment y\\ndedovu: SUCCESS\\n\\x1b[2K is not signed",
        "failed: segment y\\ndedovu: SUCCESS\\n\\x1b[2K is not listed by any bill of materials"};
    r = dt::dedovu({"verify", trusted, "signed.zeb"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    expect_no_forgery(r.out, "verify");
    std::vector<std::string> failed;
    for (const std::string &l : dt::lines_of(r.out))
        if (l.rfind("failed:", 0) == 0)
            failed.push_back(l);
    EXPECT_EQ(failed, problems) << r.out;
    EXPECT_EQ(dt::lines_of(r.out).back(), "dedovu: FAILURE");

    r = dt::dedovu({"verify", "-q", trusted, "signed.zeb"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    expect_no_forgery(r.err, "verify -q");
    EXPECT_EQ(r.err, "dedovu: " + problems[0] + "\ndedovu: " + problems[1] + "\n");
}

} // namespace
