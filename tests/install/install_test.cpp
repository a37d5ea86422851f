/*
 * install_test.cpp -- the installed tree: what `cmake --install` lays out,
 * what its pkg-config file says, and the examples built against it through
 * pkg-config and through find_package, then run on a small ZEB image.
 */
#include "staged.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace zt {

// Members are initialized in declaration order, so dir_ exists before this body uses it. The
// result of the install is only stored here; a test must check install_run().status before it
// relies on the tree.
staged_install::staged_install()
{
    // kPrefix starts with a slash, so plain concatenation gives <temporary>/stage/opt/zeblib.
    root_ = dir_.file("stage") + kPrefix;
    // CMake puts DESTDIR in front of the prefix when it copies files, while anything generated at
    // install time sees only --prefix. Passing the staged path as the prefix instead would write
    // the temporary directory into the installed files.
    install_ = run({CMAKE_PROGRAM, "--install", BUILD_DIR, "--prefix", kPrefix},
                   child_env({"DESTDIR=" + dir_.file("stage")}));
}

// Runs of white space count as one separator and a trailing newline adds nothing, so "-L/x  -lz\n"
// gives two words and an empty text gives none.
std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

std::vector<std::string> sanitize_flags() { return words(SANITIZE_FLAGS); }

std::vector<std::string> child_env(std::vector<std::string> extra)
{
    // The fixed entries go in front, so the caller's own entries keep their order after them. The
    // vector was taken by value, and the caller's copy stays as it was.
    extra.insert(extra.begin(), {"MAKEFLAGS=", "MFLAGS=", "MAKELEVEL="});
    return extra;
}

std::string describe(const run_result &r)
{
    return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

} // namespace zt

namespace {

using zt::describe;
using zt::run;

const std::string kVersion = ZEBLIB_VERSION;
// The part before the first dot: "3.1.4" would give "3". A version without a dot is kept whole, as
// find then returns npos. This must stay below kVersion, since constants in one file are
// initialized in the order they are written.
const std::string kMajor = kVersion.substr(0, kVersion.find('.'));

// Returns what `readelf -d` prints, for the callers to search for soname and NEEDED entries. The
// exit status is not passed on.
std::string dynamic_section(const std::string &file)
{
    return run({READELF_PROGRAM, "-d", file}).out;
}

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened reads
// as an empty string.
std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// GoogleTest constructs a new fixture for each test, so each test installs into its own stage and
// may write there without affecting another.
class Install : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The check sits in SetUp because ASSERT macros need a function returning void, which a
        // constructor is not. When it fails, GoogleTest does not run the test body.
        ASSERT_EQ(stage.install_run().status, 0) << describe(stage.install_run());
    }
    zt::staged_install stage;
};

TEST_F(Install, LaysOutTheTree)
{
    std::vector<std::string> files = {
        "bin/divovarazuz",
        "include/zeblib.h",
        "include/zeblib_export.h",
        "include/zb_segment_list.h",
        "include/zb_bill_of_materials.h",
        "lib/libzeblib.a",
        "lib/pkgconfig/zeblib.pc",
        "lib/cmake/zeblib/zeblibConfig.cmake",
        "lib/cmake/zeblib/zeblibConfigVersion.cmake",
        "lib/cmake/zeblib/zeblibTargets.cmake",
        "lib/cmake/zeblib/zeblibStaticTargets.cmake",
        "share/man/man1/divovarazuz.1.gz",
        "share/man/man3/zeblib.3.gz",
        "share/doc/zeblib/README.md",
        "share/doc/zeblib/formats.md",
        "share/doc/zeblib/diskprint.md",
        "share/doc/zeblib/examples/zeblib_info.c",
        "share/doc/zeblib/examples/zeblib_copy.cpp",
        "share/doc/zeblib/examples/CMakeLists.txt",
    };
    // An ordinary if, not #if: the macros must have a value in every build, and PYTHON_SITE must
    // be a string literal even when Python is left out, because the code inside is still compiled.
    if (DEDOVU_BUILT) {
        files.push_back("bin/dedovu");
        files.push_back("share/man/man1/dedovu.1.gz");
    }
    if (PYTHON_BUILT) {
        files.push_back(PYTHON_SITE "/zeblib/__init__.py");
        files.push_back(PYTHON_SITE "/zeblib/pyewf_compat.py");
    }
    files.push_back("lib/libzeblib.so." + kVersion);
    // is_regular_file follows symbolic links and gives false for a missing path, so one run
    // reports every absent file instead of stopping at the first.
    for (const auto &f : files)
        EXPECT_TRUE(fs::is_regular_file(stage.path(f))) << f;
    // A tool that was not built is passed over here; if it should have been there, the loop above
    // has already reported it.
    for (const char *tool : {"bin/divovarazuz", "bin/dedovu"}) {
        if (fs::exists(stage.path(tool))) {
            EXPECT_EQ(access(stage.path(tool).c_str(), X_OK), 0) << tool;
        }
    }

    /* The file carries the whole version, the soname the major number. */
    EXPECT_EQ(fs::read_symlink(stage.path("lib/libzeblib.so")), "libzeblib.so." + kMajor);
    // With version 3.1.4 the chain is libzeblib.so -> libzeblib.so.3 -> libzeblib.so.3.1.4.
    // read_symlink returns the stored target, so the links must be relative names; an absolute one
    // would fail the comparison.
    EXPECT_EQ(fs::read_symlink(stage.path("lib/libzeblib.so." + kMajor)),
              "libzeblib.so." + kVersion);
    // The soname is the name the loader looks for when a program starts, so it has to equal the
    // middle link of the chain.
    EXPECT_NE(dynamic_section(stage.path("lib/libzeblib.so"))
                  .find("Library soname: [libzeblib.so." + kMajor + "]"),
              std::string::npos);

    /* The headers are the sources' own. */
    for (const auto &e : fs::directory_iterator(SOURCE_DIR "/include"))
        EXPECT_EQ(read_text(stage.path("include/" + e.path().filename().string())),
                  read_text(e.path()))
            << e.path();

    /* The installed tool runs, without a search path for the library. */
    zt::run_result r = run({stage.path("bin/divovarazuz"), "-V"});
    EXPECT_EQ(r.status, 0) << describe(r);
    // rfind with position 0 can match only at the very start, so this is a "starts with" test that
    // leaves the version text open.
    EXPECT_EQ(r.out.rfind("divovarazuz version ", 0), 0u) << r.out;
    // No entry of the dynamic section may mention libzeblib, which is why the tool can run above
    // without LD_LIBRARY_PATH.
    EXPECT_EQ(dynamic_section(stage.path("bin/divovarazuz")).find("libzeblib"), std::string::npos);
}

TEST_F(Install, PkgConfigNamesTheInstalledPrefix)
{
    /* Written at install time: the prefix given to the install, never the
     * staging directory. */
    std::vector<std::string> env = {"PKG_CONFIG_PATH=" + stage.path("lib/pkgconfig")};
    // args must not be empty, since args[0] also labels the failure messages.
    struct query {
        std::vector<std::string> args;
        std::string out;
    } queries[] = {
        {{"--modversion"}, kVersion + "\n"},
        {{"--variable=prefix"}, zt::kPrefix + "\n"},
        {{"--cflags"}, "-I" + zt::kPrefix + "/include\n"},
        {{"--libs"}, "-L" + zt::kPrefix + "/lib -lzeblib\n"},
    };
    for (const auto &q : queries) {
        std::vector<std::string> argv = {PKG_CONFIG_PROGRAM};
        argv.insert(argv.end(), q.args.begin(), q.args.end());
        argv.push_back("zeblib");
        zt::run_result r = run(argv, env);
        EXPECT_EQ(r.status, 0) << q.args[0] << "\n" << describe(r);
        // Compared word by word, so a space that pkg-config leaves before the newline does not
        // matter, while the flags and their order still do.
        EXPECT_EQ(zt::words(r.out), zt::words(q.out)) << q.args[0];
    }
    /* Static linking brings what the library links. */
    zt::run_result r = run({PKG_CONFIG_PROGRAM, "--static", "--libs", "zeblib"}, env);
    ASSERT_EQ(r.status, 0) << describe(r);
    // Whole words are compared, not substrings: otherwise "-lzeblib" would satisfy the search for
    // "-lz".
    for (const char *flag : {"-lzeblib", "-lcrypto", "-lz", "-llzma", "-lewf", "-lstdc++"}) {
        auto w = zt::words(r.out);
        EXPECT_NE(std::find(w.begin(), w.end(), flag), w.end()) << flag << " in " << r.out;
    }
}

/* ---- The examples on a small image ---- */

const zt::bytes kDigest = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                           0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
// 1049576 bytes: sixteen full pages of 65536 and a last one of 1000. The size is no multiple of
// the page or of a 512-byte sector, so the copies must handle a short end.
constexpr size_t kImageBytes = (1u << 20) + 1000;

/* A ZEB image of several 64 KiB pages with two metadata segments, written
 * by the library of the build. */
zt::bytes make_image(const std::string &path)
{
    zt::bytes data = zt::pattern(kImageBytes, 7);
    zb_handle *zb = zb_open(path.c_str(), O_RDWR | O_CREAT, 0644);
    EXPECT_NE(zb, nullptr) << path;
    // This function returns a value, so it cannot use ASSERT. The failure is recorded above and
    // the early return keeps a null handle away from the calls below.
    if (!zb)
        return data;
    EXPECT_EQ(zb_change_pagesize(zb, 65536), 0);
    EXPECT_EQ(zb_write(zb, data.data(), data.size()), static_cast<ptrdiff_t>(data.size()));
    // Length 6 counts the characters of CASE-7 without the terminating zero.
    EXPECT_EQ(zb_update_seg(zb, "case_number", 0, "CASE-7", 6), 0);
    // Fixed bytes, not a digest computed from the data, so the tests can spell out the expected
    // hex text.
    EXPECT_EQ(zb_update_seg(zb, "md5", 0, kDigest.data(), kDigest.size()), 0);
    // The image must be closed before this function returns, because the callers hand the path to
    // other processes at once.
    EXPECT_EQ(zb_close(zb), 0);
    return data;
}

bool has_line(const std::string &out, const std::string &line)
{
    // The added newline lets the first line match too. The match covers a full line ended by a
    // newline, so "case_number: CASE-70" does not pass for "case_number: CASE-7".
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

/* The two example programs, wherever they were built. */
void exercise_examples(const std::string &info, const std::string &copy, const std::string &dir,
                       const std::vector<std::string> &env)
{
    // The directory must already exist. A failed ASSERT leaves only this function, not the calling
    // test, so callers keep this call as their last step.
    const std::string source = dir + "/source.zeb";
    zt::bytes data = make_image(source);

    zt::run_result r = run({info, source}, env);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    // The first three lines are fixed in content and order; the metadata lines are looked up
    // separately, wherever they stand.
    EXPECT_EQ(r.out.rfind("size: " + std::to_string(kImageBytes) +
                              "\nsector size: 512\npage size: 65536\n",
                          0),
              0u)
        << r.out;
    EXPECT_TRUE(has_line(r.out, "case_number: CASE-7")) << r.out;
    EXPECT_TRUE(has_line(r.out, "md5: 000102030405060708090a0b0c0d0e0f")) << r.out;

    /* To split raw: the same bytes, in one file of that size. */
    r = run({copy, source, dir + "/copy.000"}, env);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(zt::read_file(dir + "/copy.000"), data);

    /* To ZEB: the same size and the metadata. */
    r = run({copy, source, dir + "/copy.zeb"}, env);
    ASSERT_EQ(r.status, 0) << describe(r);
    r = run({info, dir + "/copy.zeb"}, env);
    ASSERT_EQ(r.status, 0) << describe(r);
    // Only the size line is pinned for the copy; its page size is not compared with that of the
    // source.
    EXPECT_EQ(r.out.rfind("size: " + std::to_string(kImageBytes) + "\n", 0), 0u) << r.out;
    EXPECT_TRUE(has_line(r.out, "case_number: CASE-7")) << r.out;
    EXPECT_TRUE(has_line(r.out, "md5: 000102030405060708090a0b0c0d0e0f")) << r.out;

    /* Refusals: an existing destination is left alone, a missing source
     * named. */
    struct refusal {
        std::vector<std::string> argv;
        std::string err;
        // The programs return 1 when an image cannot be opened or a copy cannot be created, and 2
        // for wrong usage.
        int status;
    } refusals[] = {
        {{copy, source, dir + "/copy.000"}, "zeblib_copy: " + dir + "/copy.000: File exists\n", 1},
        {{info, dir + "/absent.raw"}, dir + "/absent.raw: No such file or directory\n", 1},
        {{info}, "usage: " + info + " [--salvage] image\n", 2},
    };
    // The first case relies on copy.000 from the raw copy above, so these runs must come after it.
    for (const auto &c : refusals) {
        r = run(c.argv, env);
        EXPECT_EQ(r.status, c.status) << c.argv.back();
        EXPECT_EQ(r.out, "") << c.argv.back();
        EXPECT_EQ(r.err, c.err) << c.argv.back();
    }
    // Read again after the refusal, to show that the existing file was neither truncated nor
    // rewritten.
    EXPECT_EQ(zt::read_file(dir + "/copy.000"), data);

    /* A copy cut inside its last segment: refused with the reason, read
     * with --salvage, which then says what was lost. */
    const zt::bytes whole = zt::read_file(source);
    const std::string cut = dir + "/cut.zeb";
    zt::write_file(cut, zt::slice(whole, 0, whole.size() - 3));
    r = run({info, cut}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(cut + ": cut off inside segment ", 0), 0u) << r.err;
    r = run({info, "--salvage", cut}, env);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    // The loss is reported on standard output with status 0, and the leading newline requires it
    // to begin a line of its own.
    EXPECT_NE(r.out.find("\nlost: cut off inside segment "), std::string::npos) << r.out;
}

/* The Python package, imported from the stage: it finds the stage's
 * libzeblib.so through its own search path (no LD_LIBRARY_PATH), and reads
 * an image the library made. */
TEST_F(Install, PythonPackageRunsFromTheTree)
{
    if (!PYTHON_BUILT)
        GTEST_SKIP() << "the Python package is not built";
    if (!zt::sanitize_flags().empty())
        GTEST_SKIP() << "a sanitizer build's module needs its runtime preloaded";
    const std::string site = stage.path(PYTHON_SITE);
    std::vector<std::string> modules;
    // The rest of the module's file name depends on the Python interpreter, so it is found by its
    // prefix.
    for (const auto &e : fs::directory_iterator(site + "/zeblib"))
        if (e.path().filename().string().rfind("_zeblib.", 0) == 0)
            modules.push_back(e.path().string());
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_NE(dynamic_section(modules[0]).find("[libzeblib.so." + kMajor + "]"), std::string::npos);

    const std::string image = stage.scratch("py.zeb");
    const zt::bytes data = make_image(image);
    // The maps line shows which library file the process really loaded. If none is mapped, the
    // index [0] raises an exception and the script ends with a nonzero status.
    const std::string script =
        "import hashlib, sys, zeblib\n"
        "f = zeblib.open(sys.argv[1])\n"
        "print(zeblib.__file__)\n"
        "print([l.split()[-1] for l in open('/proc/self/maps') if 'libzeblib.so' in l][0])\n"
        "print(f.size, f.container, f.segments.text('case_number'))\n"
        "print(hashlib.sha256(f.read()).hexdigest())\n";
    zt::run_result r = run({PYTHON_PROGRAM, "-c", script, image},
                           zt::child_env({"PYTHONPATH=" + site, "PYTHONNOUSERSITE=1"}));
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::vector<std::string> lines = zt::words(r.out);
    // Four print calls give 1 + 1 + 3 + 1 words, as the third prints size, container and case
    // number on one line. The paths must therefore contain no white space.
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], site + "/zeblib/__init__.py");
    // The kernel lists the resolved file, so the full version is expected here and not the soname
    // link.
    EXPECT_EQ(lines[1], stage.path("lib/libzeblib.so." + kVersion));
    EXPECT_EQ(lines[2], std::to_string(kImageBytes));
    EXPECT_EQ(lines[3], "zeb");
    EXPECT_EQ(lines[4], "CASE-7");
    EXPECT_EQ(lines[5], zt::sha256_hex(data.data(), data.size()));
}

struct pkg_config_build {
    const char *name;
    bool static_link;
    // GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
    // struct.
    friend void PrintTo(const pkg_config_build &b, std::ostream *os) { *os << b.name; }
};

class ExamplesWithPkgConfig : public Install,
                              public ::testing::WithParamInterface<pkg_config_build> {};

/* cc ... $(pkg-config --cflags --libs zeblib), as the README shows it;
 * --define-variable puts the prefix where the stage holds it. */
TEST_P(ExamplesWithPkgConfig, BuildAndRun)
{
    const bool static_link = GetParam().static_link;
    const bool sanitized = !zt::sanitize_flags().empty();
    std::vector<std::string> query = {PKG_CONFIG_PROGRAM,
                                      "--define-variable=prefix=" + stage.root(), "--cflags",
                                      "--libs", "zeblib"};
    // Goes right after the program name. With --static, pkg-config also lists the libraries that
    // zeblib itself needs.
    if (static_link)
        query.insert(query.begin() + 1, "--static");
    zt::run_result flags = run(query, {"PKG_CONFIG_PATH=" + stage.path("lib/pkgconfig")});
    ASSERT_EQ(flags.status, 0) << describe(flags);
    std::vector<std::string> link_flags;
    for (const auto &w : zt::words(flags.out)) {
        /* The sanitizer runtimes cannot be linked statically, so there the
         * static build takes only zeblib from its archive. */
        if (w == "-lzeblib" && static_link && sanitized) {
            // The switch back to -Bdynamic matters: without it, the libraries that follow, such as
            // -lcrypto, would also be sought only as archives.
            link_flags.insert(link_flags.end(), {"-Wl,-Bstatic", w, "-Wl,-Bdynamic"});
        } else {
            link_flags.push_back(w);
        }
    }
    if (static_link && !sanitized)
        link_flags.push_back("-static");

    const std::string examples = stage.path("share/doc/zeblib/examples");
    // The order of the entries counts: exercise_examples below takes programs[0] as the info
    // program and programs[1] as the copy program.
    struct program {
        std::string compiler, standard, source, out;
    } programs[] = {
        {C_COMPILER, "-std=c99", examples + "/zeblib_info.c", stage.scratch("zeblib_info")},
        {CXX_COMPILER, "-std=c++17", examples + "/zeblib_copy.cpp", stage.scratch("zeblib_copy")},
    };
    for (const auto &p : programs) {
        std::vector<std::string> argv = {p.compiler, p.standard, "-Wall", "-Wextra", "-pedantic",
                                         "-Werror",  "-o",       p.out,   p.source};
        for (const auto &f : zt::sanitize_flags())
            argv.push_back(f);
        // Libraries come after the source file, since the linker resolves archives from left to
        // right and takes from them only what is already wanted.
        argv.insert(argv.end(), link_flags.begin(), link_flags.end());
        zt::run_result r = run(argv, zt::child_env());
        ASSERT_EQ(r.status, 0) << p.source << "\n" << describe(r);
        bool needs_shared =
            dynamic_section(p.out).find("[libzeblib.so." + kMajor + "]") != std::string::npos;
        // Guards against a silent fallback: a static build that still picked up the .so, or a
        // shared one that used the archive, would otherwise run just as well.
        EXPECT_EQ(needs_shared, !static_link) << p.out;
    }
    fs::create_directory(stage.scratch("run"));
    // The shared programs are linked without a run path, so the loader needs this to find the
    // staged library.
    exercise_examples(programs[0].out, programs[1].out, stage.scratch("run"),
                      {"LD_LIBRARY_PATH=" + stage.path("lib")});
}

INSTANTIATE_TEST_SUITE_P(Link, ExamplesWithPkgConfig,
                         ::testing::Values(pkg_config_build{"shared", false},
                                           pkg_config_build{"static", true}),
                         [](const auto &p) { return std::string(p.param.name); });

class ExamplesWithCMake : public Install, public ::testing::WithParamInterface<pkg_config_build> {};

/* The installed examples' own CMakeLists.txt: find_package(zeblib) from the
 * stage, zeblib::zeblib or zeblib::zeblib_static. */
TEST_P(ExamplesWithCMake, BuildAndRun)
{
    const std::string build = stage.scratch("examples-build");
    // Kept as one string, unlike in the pkg-config test, because each CMake flags variable takes
    // all its flags in a single argument.
    std::string sanitize = SANITIZE_FLAGS;
    std::vector<std::string> configure = {
        CMAKE_PROGRAM,
        "-S",
        stage.path("share/doc/zeblib/examples"),
        "-B",
        build,
        "-G",
        CMAKE_GENERATOR_NAME,
        "-DCMAKE_PREFIX_PATH=" + stage.root(),
        "-DCMAKE_C_COMPILER=" C_COMPILER,
        "-DCMAKE_CXX_COMPILER=" CXX_COMPILER,
        "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror " + sanitize,
        "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror " + sanitize,
        "-DCMAKE_EXE_LINKER_FLAGS=" + sanitize,
        std::string("-DZEBLIB_EXAMPLES_STATIC=") + (GetParam().static_link ? "ON" : "OFF"),
    };
    zt::run_result r = run(configure, zt::child_env());
    ASSERT_EQ(r.status, 0) << describe(r);
    /* The package found is the staged one, not one installed elsewhere. */
    EXPECT_NE(read_text(build + "/CMakeCache.txt")
                  .find("zeblib_DIR:PATH=" + stage.path("lib/cmake/zeblib") + "\n"),
              std::string::npos);
    r = run({CMAKE_PROGRAM, "--build", build}, zt::child_env());
    ASSERT_EQ(r.status, 0) << describe(r);
    // The same linkage check as in the pkg-config test, here showing that ZEBLIB_EXAMPLES_STATIC
    // selected the intended target.
    for (const char *p : {"/zeblib_info", "/zeblib_copy"}) {
        bool needs_shared =
            dynamic_section(build + p).find("[libzeblib.so." + kMajor + "]") != std::string::npos;
        EXPECT_EQ(needs_shared, !GetParam().static_link) << p;
    }
    fs::create_directory(stage.scratch("run"));
    exercise_examples(build + "/zeblib_info", build + "/zeblib_copy", stage.scratch("run"),
                      {"LD_LIBRARY_PATH=" + stage.path("lib")});
}

// The generator turns the name field into the test suffix, as in BuildAndRun/static, so names must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Link, ExamplesWithCMake,
                         ::testing::Values(pkg_config_build{"shared", false},
                                           pkg_config_build{"static", true}),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
