/*
 * man_test.cpp -- the manual pages: they render without a warning, both from
 * their sources in man/ and as installed, and they keep up with the code
 * (every environment variable the library reads is in zeblib(3), every
 * option a tool's help lists is in the tool's page).
 */
#include "staged.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> pages()
{
    std::vector<std::string> p = {"man1/divovarazuz.1", "man3/zeblib.3"};
    if (DEDOVU_BUILT)
        p.push_back("man1/dedovu.1");
    return p;
}

const std::vector<std::string> kManEnv = {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat",
                                          "LC_ALL=C.UTF-8", "MAN_DISABLE_SECCOMP=1"};

TEST(ManPages, RenderWithoutWarnings)
{
    /* Every page source, also those of tools this build leaves out. */
    size_t sources = 0;
    for (const auto &e : fs::recursive_directory_iterator(SOURCE_DIR "/man")) {
        if (!e.is_regular_file())
            continue;
        sources++;
        zt::run_result r =
            zt::run({GROFF_PROGRAM, "-z", "-wall", "-b", "-man", "-Tutf8", e.path().string()},
                    kManEnv);
        EXPECT_EQ(r.status, 0) << e.path() << "\n" << zt::describe(r);
        EXPECT_EQ(r.err, "") << e.path();
    }
    EXPECT_GE(sources, pages().size());

    /* The installed ones as man shows them. */
    zt::staged_install stage;
    ASSERT_EQ(stage.install_run().status, 0) << zt::describe(stage.install_run());
    for (const auto &page : pages()) {
        const std::string source = SOURCE_DIR "/man/" + page;
        const std::string installed = stage.path("share/man/" + page + ".gz");
        zt::run_result r = zt::run({GZIP_PROGRAM, "-dc", installed});
        EXPECT_EQ(r.out, read_text(source)) << installed;
        r = zt::run({MAN_PROGRAM, "--warnings=all", "-l", installed}, kManEnv);
        EXPECT_EQ(r.status, 0) << page << "\n" << zt::describe(r);
        EXPECT_EQ(r.err, "") << page;
        EXPECT_NE(r.out.find("NAME"), std::string::npos) << page;
        EXPECT_NE(r.out.find("SYNOPSIS"), std::string::npos) << page;
    }
}

/* The lines of one section of a page source, from ".SH NAME" to the next. */
std::string section(const std::string &page, const std::string &name)
{
    size_t start = page.find("\n.SH " + name + "\n");
    if (start == std::string::npos)
        return "";
    size_t end = page.find("\n.SH ", start + 1);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::set<std::string> matches(const std::string &text, const std::regex &re, size_t group = 1)
{
    std::set<std::string> out;
    for (std::sregex_iterator i(text.begin(), text.end(), re), end; i != end; ++i)
        out.insert((*i)[group]);
    return out;
}

TEST(ManPages, ZeblibNamesEveryEnvironmentVariable)
{
    std::set<std::string> read_by_code;
    const std::regex getenv_call(R"re(getenv\("(ZEBLIB_\w+)"\))re");
    for (const auto &e : fs::recursive_directory_iterator(SOURCE_DIR "/lib"))
        if (e.is_regular_file())
            for (const auto &v : matches(read_text(e.path()), getenv_call))
                read_by_code.insert(v);
    ASSERT_FALSE(read_by_code.empty());

    const std::string environment =
        section(read_text(SOURCE_DIR "/man/man3/zeblib.3"), "ENVIRONMENT");
    ASSERT_FALSE(environment.empty()) << "zeblib.3 has no ENVIRONMENT section";
    /* Each variable heads an entry of its own: ".TP" then ".B NAME". */
    std::set<std::string> documented =
        matches(environment, std::regex(R"(\n\.TP\n\.B (ZEBLIB_\w+))"));
    EXPECT_EQ(documented, read_by_code);
}

/* Options as a help text lists them: -x, --name. */
std::set<std::string> options_in(const std::string &text)
{
    return matches(text, std::regex(R"((^|[\s\[,|])(--?[A-Za-z?][A-Za-z0-9-]*))"), 2);
}

TEST(ManPages, ToolPagesNameEveryOptionOfTheirHelp)
{
    struct tool {
        std::string page;
        std::vector<std::vector<std::string>> helps;
    };
    std::vector<tool> tools = {{"man1/divovarazuz.1", {{DIVOVARAZUZ_PATH, "-h"}}}};
    if (DEDOVU_BUILT) {
        const std::string dedovu = BUILD_DIR "/tools/dedovu/dedovu";
        tools.push_back({"man1/dedovu.1",
                         {{dedovu, "--help"},
                          {dedovu, "convert", "--help"},
                          {dedovu, "info", "--help"},
                          {dedovu, "verify", "--help"},
                          {dedovu, "mount", "--help"}}});
    }
    for (const auto &t : tools) {
        /* In roff a minus is written \-. */
        std::string page =
            std::regex_replace(read_text(SOURCE_DIR "/man/" + t.page), std::regex(R"(\\-)"), "-");
        std::set<std::string> in_page =
            options_in(std::regex_replace(page, std::regex(R"(\\f[BIRP])"), " "));
        for (const auto &argv : t.helps) {
            zt::run_result r = zt::run(argv);
            ASSERT_EQ(r.status, 0) << argv.back() << "\n" << zt::describe(r);
            for (const auto &option : options_in(r.out))
                EXPECT_TRUE(in_page.count(option)) << t.page << " lacks " << option;
        }
    }
}

} // namespace
