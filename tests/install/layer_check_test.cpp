/*
 * layer_check_test.cpp -- the layer check with hidden symbols: a layer's
 * objects link as a shared object with --no-undefined against the static
 * libraries of the layers below, whose internal (hidden) functions they may
 * call, while a call into a layer above stays an undefined symbol.  Tried
 * here with small objects against the base layer.
 */
#include "staged.h"

#include <gtest/gtest.h>

namespace {

struct probe {
    const char *name;
    const char *body;
    bool links;
    const char *undefined; /* in the linker's message when it does not */
    friend void PrintTo(const probe &p, std::ostream *os) { *os << p.name; }
} probes[] = {
    {"internal_call_downward", "char *s = zb_dup_text(\"abc\", 3); free(s); return 0;", true, ""},
    {"public_call_downward", "unsigned char d[32]; return zb_sha256(\"abc\", 3, d);", true, ""},
    {"call_upward", "return zb_close(zb_open(\"x\", 0, 0));", false, "zb_open"},
};

class LayerCheck : public ::testing::TestWithParam<probe> {};

TEST_P(LayerCheck, LinksOnlyDownward)
{
    zt::TempDir dir;
    const probe &p = GetParam();
    const std::string source = dir.file("probe.cpp"), object = dir.file("probe.o");
    zt::write_file(source, std::string("#include \"handle.h\"\n#include <cstdlib>\n"
                                       "int probe_layer() { ") +
                               p.body + " }\n");
    std::vector<std::string> compile = {CXX_COMPILER,
                                        "-std=c++20",
                                        "-fPIC",
                                        "-fvisibility=hidden",
                                        "-I" ZEBLIB_BASE_DIR,
                                        "-I" SOURCE_DIR "/include",
                                        "-c",
                                        "-o",
                                        object,
                                        source};
    zt::run_result r = zt::run(compile);
    ASSERT_EQ(r.status, 0) << zt::describe(r);

    std::vector<std::string> link = {
        CXX_COMPILER,         "-shared", "-Wl,--no-undefined", "-o",
        dir.file("probe.so"), object,    ZEBLIB_BASE_ARCHIVE,  "-lcrypto"};
    for (const auto &f : zt::sanitize_flags())
        link.push_back(f);
    r = zt::run(link);
    if (p.links) {
        EXPECT_EQ(r.status, 0) << zt::describe(r);
    } else {
        EXPECT_NE(r.status, 0) << zt::describe(r);
        EXPECT_NE(r.err.find(std::string("undefined reference to `") + p.undefined),
                  std::string::npos)
            << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(BaseLayer, LayerCheck, ::testing::ValuesIn(probes),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
