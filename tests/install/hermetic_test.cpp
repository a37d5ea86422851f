/*
 * hermetic_test.cpp -- no test sees the caller's ZEBLIB_* variables: the
 * suites' main removes them (tried by running this suite again with some
 * set), zeblib_hermetic_run removes them for other programs and keeps the
 * rest of the environment, and every test of the build is registered in a
 * way that goes through one of the two.
 */
#include "cmake_reader.h"
#include "support/environment.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

/* The lines of what `env` printed. */
std::vector<std::string> environment_lines(const std::string &out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool has_library_variable(const std::vector<std::string> &lines)
{
    return std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
        return l.rfind(zt::kLibraryVariablePrefix, 0) == 0;
    });
}

TEST(Hermetic, NoLibraryVariableReachesATest)
{
    EXPECT_EQ(zt::library_variables(), std::vector<std::string>{});
    /* Nor a program a test runs. */
    const zt::run_result r = zt::run({"/usr/bin/env"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has_library_variable(environment_lines(r.out))) << r.out;
}

std::string this_program()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

TEST(Hermetic, TheSuitesMainRemovesTheCallersVariables)
{
    const std::string self = this_program();
    ASSERT_FALSE(self.empty());
    /* Variables the library reads, and one it does not know: all go. */
    const zt::run_result r =
        zt::run({self, "--gtest_filter=Hermetic.NoLibraryVariableReachesATest"},
                {"ZEBLIB_THREADS=3", "ZEBLIB_PASSPHRASE=x", "ZEBLIB_CACHE_PAGES=2",
                 "ZEBLIB_TRACEFILE=/nonexistent/trace", "ZEBLIB_NOT_YET_KNOWN=1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

TEST(Hermetic, TheRunnerRemovesThemFromOtherPrograms)
{
    const zt::run_result r =
        zt::run({HERMETIC_RUN_PATH, "/usr/bin/env"}, {"ZEBLIB_THREADS=3", "ZEBLIB_PASSPHRASE_FD=0",
                                                      "ZEBLIBX_KEPT=1", "KEPT_VARIABLE=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = environment_lines(r.out);
    EXPECT_FALSE(has_library_variable(lines)) << r.out;
    for (const char *kept : {"ZEBLIBX_KEPT=1", "KEPT_VARIABLE=1"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), kept), lines.end()) << kept << "\n"
                                                                            << r.out;

    /* The program's status is the runner's; a program that cannot be run
     * is said so. */
    EXPECT_EQ(zt::run({HERMETIC_RUN_PATH, "/bin/sh", "-c", "exit 3"}).status, 3);
    const zt::run_result missing = zt::run({HERMETIC_RUN_PATH, "/nonexistent/program"});
    EXPECT_EQ(missing.status, 127);
    EXPECT_EQ(missing.err,
              "zeblib_hermetic_run: /nonexistent/program: No such file or directory\n");
    const zt::run_result bare = zt::run({HERMETIC_RUN_PATH});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.err, "usage: zeblib_hermetic_run PROGRAM [ARG...]\n");
}

std::string read_text(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

/* A test registered with CTest directly, or a suite given GoogleTest's own
 * main, would run with the caller's variables.  Only the two functions of
 * tests/CMakeLists.txt register tests. */
TEST(Hermetic, EveryTestIsRegisteredThroughTheRunner)
{
    const fs::path root(SOURCE_DIR);
    std::vector<std::string> found;
    size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path &p = it->path();
        const std::string name = p.filename().string();
        if (it->is_directory() && (name.rfind("build", 0) == 0 || name[0] == '.')) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || (name != "CMakeLists.txt" && p.extension() != ".cmake"))
            continue;
        files++;
        const std::string rel = fs::relative(p, root).string();
        std::string function;
        for (const zt::cmake_call &c : zt::cmake_calls(read_text(p))) {
            if (c.command == "function" && !c.args.empty())
                function = c.args[0];
            if (c.command == "endfunction")
                function.clear();
            const bool registers = c.command == "add_test" || c.command == "gtest_discover_tests" ||
                                   c.command == "gtest_add_tests";
            const bool allowed =
                rel == "tests/CMakeLists.txt" &&
                (function == "zeblib_test_suite" || function == "zeblib_test_command");
            if (registers && !allowed)
                found.push_back(rel + ": " + c.command +
                                " outside zeblib_test_suite and "
                                "zeblib_test_command");
            for (const std::string &a : c.args)
                if (a == "GTest::gtest_main" || a == "GTest::Main" || a == "gtest_main")
                    found.push_back(rel + ": " + a + " (the suites link zeblib_test_main)");
        }
    }
    EXPECT_GT(files, 10u);
    EXPECT_TRUE(found.empty()) << [&] {
        std::string s;
        for (const std::string &f : found)
            s += "  " + f + "\n";
        return s;
    }();
}

} // namespace
