/*
 * architecture_test.cpp -- the layer graph that doc/architecture.md writes
 * down (its ```layers block: `layer: linked layers`, bottom first) against
 * the graph the CMake files build: the LAYERS list of every zeblib_layer in
 * lib/, and the layers a target_link_libraries there adds.  A difference
 * fails with one line per link that only one side has, and the block as the
 * CMake files would have it.  The readers of both sides are tried on small
 * texts first, as a table.
 */
#include "cmake_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zt::cmake_call;
using zt::cmake_calls;

using links = std::map<std::string, std::set<std::string>>;

struct source_file {
    std::string path, text;
};

/* ---- the CMake side ---- */

/* The layers and the layers each links, from the given CMake files. */
links cmake_layer_graph(const std::vector<source_file> &files, std::vector<std::string> &errors)
{
    // Built in passes: the layer definitions, then the links that target_link_libraries adds, then
    // a check that linked names are nodes. For `a LAYERS missing ${MORE}` the message about the
    // variable thus comes before the one about missing, an order the table of cases below expects.
    links graph;
    std::map<std::string, std::string> defined_in;
    // Held back until the files have all been read: whether an argument is a layer is looked up in
    // defined_in, and a target may link a layer whose file comes later.
    std::vector<std::pair<std::string, cmake_call>> link_calls;
    for (const source_file &f : files)
        for (cmake_call &call : cmake_calls(f.text)) {
            if (call.command == "target_link_libraries") {
                // The call is moved from here, so nothing below may read it; the continue sees to
                // that.
                link_calls.emplace_back(f.path, std::move(call));
                continue;
            }
            if (call.command != "zeblib_layer" || call.args.empty())
                continue;
            const std::string &name = call.args[0];
            if (defined_in.count(name)) {
                // The first definition stands. The LAYERS of the second are not merged in, so the
                // comparison describes the file named first.
                errors.push_back(name + ": a layer of " + defined_in[name] + " and of " + f.path);
                continue;
            }
            defined_in[name] = f.path;
            // Taking the reference creates the node, so a layer without a LAYERS list is still in
            // the graph, with an empty set.
            std::set<std::string> &mine = graph[name];
            // A keyword sets the state for the arguments after it. In `b SOURCES x.cpp LAYERS a
            // LIBS z`, x.cpp is skipped, a is kept and z is skipped. Arguments ahead of the first
            // keyword are skipped too.
            bool in_layers = false;
            for (size_t a = 1; a < call.args.size(); a++) {
                const std::string &arg = call.args[a];
                if (arg == "SOURCES" || arg == "LAYERS" || arg == "LIBS") {
                    in_layers = arg == "LAYERS";
                    continue;
                }
                if (!in_layers)
                    continue;
                // Variables are not expanded here, so such an entry cannot be matched to a layer
                // and is reported instead of entered as a link. The names around it are still
                // taken.
                if (arg.find("${") != std::string::npos)
                    errors.push_back(name + " (" + f.path +
                                     "): the LAYERS list names a variable, " + arg +
                                     "; write the layers out");
                else
                    mine.insert(arg);
            }
        }
    /* Layers linked to a target outside the layer function (the interface
     * target programs link, or a layer given one more link). */
    for (const auto &[path, call] : link_calls) {
        if (call.args.empty())
            continue;
        // Argument 0 is the target; the others mix words such as INTERFACE, outside libraries and
        // layers, and the lookup keeps the layers. In `top INTERFACE $<LINK_ONLY:b>
        // Threads::Threads` the reader has already reduced the generator expression to b, so top
        // becomes a node that links b. A target that links no layer gets no node here.
        for (size_t a = 1; a < call.args.size(); a++)
            if (defined_in.count(call.args[a]))
                graph[call.args[0]].insert(call.args[a]);
    }
    // The links added just above were looked up before they went in, so what can fail here is a
    // name from a LAYERS list.
    for (const auto &[name, deps] : graph)
        for (const std::string &d : deps)
            if (!graph.count(d))
                errors.push_back(name + ": links " + d + ", which no CMake file makes a layer");
    return graph;
}

/* ---- the document's side ---- */

struct doc_graph {
    // The map sorts by name, so the written order is kept apart; differences reports in it and
    // block_for tries to preserve it.
    std::vector<std::string> order; /* as the block lists them */
    links graph;
    std::vector<std::string> errors;
};

std::string trimmed(const std::string &s)
{
    // Stripping \r lets a fence line of a CRLF document still compare equal to "```". Once a
    // non-blank character is found, the search from the end must find one too, so the length below
    // is at least 1.
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return "";
    return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

doc_graph doc_layer_graph(const std::string &markdown)
{
    doc_graph g;
    std::istringstream in(markdown);
    std::string line;
    // found stays set after the block ends, which is how a second block is noticed. closed tells a
    // finished block from one that the end of the text cuts off.
    bool inside = false, found = false, closed = false;
    std::string current;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (!inside) {
            // A fence needs the layers tag to open the block, so an ordinary code block is passed
            // over even if its lines look like layers.
            if (trimmed(line) == "```layers") {
                if (found) {
                    g.errors.push_back(where + "a second ```layers block");
                    break;
                }
                inside = found = true;
            }
            continue;
        }
        if (trimmed(line) == "```") {
            inside = false;
            closed = true;
            continue;
        }
        // Blank lines and # lines leave current alone, so a continued line may follow them. Past
        // this test the line has a non-blank character, which makes line[0] below valid.
        if (trimmed(line).empty() || trimmed(line)[0] == '#')
            continue;
        std::string deps;
        // Tested on the untrimmed line, since leading white space is what marks a continuation:
        // `top:` followed by an indented `b` gives top the link b.
        if (line[0] == ' ' || line[0] == '\t') {
            if (current.empty()) {
                g.errors.push_back(where + "a continued line with no layer before it");
                continue;
            }
            deps = line;
        } else {
            const size_t colon = line.find(':');
            if (colon == std::string::npos) {
                g.errors.push_back(where + "not `layer: linked layers`: " + line);
                // With current empty, indented lines after the bad one are reported as well, not
                // added to the layer listed before it.
                current.clear();
                continue;
            }
            current = trimmed(line.substr(0, colon));
            if (g.graph.count(current)) {
                g.errors.push_back(where + current + " is listed twice");
                current.clear();
                continue;
            }
            g.order.push_back(current);
            // The subscript creates the node even when no links follow. It is also why the check
            // below needs d == current: the layer is already in the graph when its links are read,
            // so a link to itself would pass for one to an earlier line.
            g.graph[current];
            deps = line.substr(colon + 1);
        }
        std::istringstream words(deps);
        for (std::string d; words >> d;) {
            if (!g.graph.count(d) || d == current)
                g.errors.push_back(where + current + " links " + d +
                                   ", which is not on an earlier line (bottom first)");
            // The link goes in even after an order error, so that differences does not report the
            // same mistake again: `b: a` above `a:` gives one error and no difference.
            g.graph[current].insert(d);
        }
    }
    if (!found)
        g.errors.push_back("no ```layers block");
    else if (!closed)
        g.errors.push_back("the ```layers block does not end");
    return g;
}

/* ---- the comparison ---- */

std::string joined(const std::set<std::string> &s)
{
    std::string out;
    for (const std::string &x : s)
        out += (out.empty() ? "" : " ") + x;
    return out;
}

/* One line for each layer or link that only one side has, in the order of
 * the document (layers it lacks after, by name). */
std::vector<std::string> differences(const links &cmake, const doc_graph &doc)
{
    std::vector<std::string> names = doc.order;
    for (const auto &[name, deps] : cmake)
        if (!doc.graph.count(name))
            names.push_back(name);
    std::vector<std::string> out;
    for (const std::string &name : names) {
        const auto c = cmake.find(name);
        const auto d = doc.graph.find(name);
        // A layer that one side lacks gets a single line instead of one per link. The two early
        // exits also guarantee that c and d are both valid in the loops below.
        if (c == cmake.end()) {
            out.push_back(name + ": in the document, not in the CMake files");
            continue;
        }
        if (d == doc.graph.end()) {
            out.push_back(name + ": in the CMake files, not in the document (links " +
                          joined(c->second) + ")");
            continue;
        }
        for (const std::string &x : c->second)
            if (!d->second.count(x))
                out.push_back(name + ": the CMake files link " + x + ", the document does not");
        for (const std::string &x : d->second)
            if (!c->second.count(x))
                out.push_back(name + ": the document links " + x + ", the CMake files do not");
    }
    return out;
}

/* The block as the CMake files have it: bottom first, keeping the
 * document's order where the links allow. */
std::string block_for(const links &cmake, const doc_graph &doc)
{
    std::map<std::string, size_t> rank;
    for (size_t i = 0; i < doc.order.size(); i++)
        rank[doc.order[i]] = i;
    auto position = [&](const std::string &s) {
        const auto r = rank.find(s);
        return r == rank.end() ? doc.order.size() : r->second;
    };
    std::vector<std::string> left;
    for (const auto &[name, deps] : cmake)
        left.push_back(name);
    // Layers the document lacks share the position after its last one, and the stable sort leaves
    // them in name order. With low and side in the document, low, mid, side, top becomes low,
    // side, mid, top, where mid and top both have position 2.
    std::stable_sort(left.begin(), left.end(), [&](const std::string &a, const std::string &b) {
        return position(a) < position(b);
    });
    std::set<std::string> placed;
    std::string out = "```layers\n";
    while (!left.empty()) {
        // Takes the first layer whose links are all written, searching from the front each time so
        // that a layer held back is used as soon as it can be. A link to a name that is no node
        // counts as met; it is never placed and would otherwise look like a cycle.
        auto next = std::find_if(left.begin(), left.end(), [&](const std::string &name) {
            const std::set<std::string> &deps = cmake.at(name);
            return std::all_of(deps.begin(), deps.end(), [&](const std::string &d) {
                return placed.count(d) || !cmake.count(d);
            });
        });
        // None of the remaining layers can go next: they are in a cycle or stand above one, and
        // the message lists both kinds.
        if (next == left.end()) {
            out += "(a cycle among: ";
            for (const std::string &name : left)
                out += name + " ";
            out += ")\n";
            break;
        }
        const std::set<std::string> &deps = cmake.at(*next);
        out += *next + ":" + (deps.empty() ? "" : " " + joined(deps)) + "\n";
        // This has to come before the erase, which invalidates next. deps is not affected, as it
        // refers into cmake and not into left.
        placed.insert(*next);
        left.erase(next);
    }
    return out + "```\n";
}

std::string read_text(const fs::path &p)
{
    // A file that cannot be opened reads as empty text; for the document this shows up as the
    // error that there is no ```layers block.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string lines_of(const std::vector<std::string> &v)
{
    std::string out;
    for (const std::string &s : v)
        out += "  " + s + "\n";
    return out;
}

/* ---- the tests ---- */

TEST(ArchitectureDoc, LayerGraphIsTheOneTheCMakeFilesBuild)
{
    std::vector<source_file> files;
    const fs::path lib = fs::path(SOURCE_DIR) / "lib";
    for (const auto &e : fs::recursive_directory_iterator(lib)) {
        const fs::path &p = e.path();
        if (e.is_regular_file() && (p.filename() == "CMakeLists.txt" || p.extension() == ".cmake"))
            files.push_back({fs::relative(p, SOURCE_DIR).string(), read_text(p)});
    }
    // The directory iterator promises no order. Sorting makes the messages repeatable and settles
    // which file counts as the first when two define the same layer.
    std::sort(files.begin(), files.end(),
              [](const source_file &a, const source_file &b) { return a.path < b.path; });
    ASSERT_FALSE(files.empty());
    std::vector<std::string> errors;
    const links cmake = cmake_layer_graph(files, errors);
    // An EXPECT, as for the document's errors below, so that a reading error does not keep the
    // differences from being shown.
    EXPECT_TRUE(errors.empty()) << "the CMake files:\n" << lines_of(errors);
    /* The reader still understands the layer function: the leaf and the top
     * are found. */
    ASSERT_TRUE(cmake.count("zeblib_base") && cmake.count("zeblib_core"))
        << "no layers found in lib/**/CMakeLists.txt; is zeblib_layer(NAME ... LAYERS ...) "
           "still how a layer is made?";

    const doc_graph doc = doc_layer_graph(read_text(fs::path(SOURCE_DIR) / "doc/architecture.md"));
    EXPECT_TRUE(doc.errors.empty()) << "doc/architecture.md:\n" << lines_of(doc.errors);
    const std::vector<std::string> diff = differences(cmake, doc);
    EXPECT_TRUE(diff.empty()) << "the layer graph of doc/architecture.md is not the one the CMake "
                                 "files build:\n"
                              << lines_of(diff) << "the block as the CMake files have it:\n"
                              << block_for(cmake, doc)
                              << "(redraw the picture above the block as well)";
}

// GoogleTest finds PrintTo by argument-dependent lookup and prints a case as its sentence, not as
// raw bytes.
struct reader_case {
    const char *name;
    const char *what;
    const char *cmake;
    const char *doc;
    std::vector<std::string> errors; /* of both readers, the CMake side's first */
    std::vector<std::string> diff;
    friend void PrintTo(const reader_case &c, std::ostream *os) { *os << c.what; }
};

// In the first case ghost stands in comments alone. A reader that took a comment for code would
// make it a layer or a link, and the empty lists would no longer match.
const reader_case kReaderCases[] = {
    {"Agreeing",
     "agreeing, with comments, quotes, generator expressions and continued lines",
     "# zeblib_layer(ghost LAYERS a)\n"
     "zeblib_layer(a SOURCES a.cpp LIBS OpenSSL::Crypto)\n"
     "#[[ zeblib_layer(b LAYERS ghost) ]]\n"
     "zeblib_layer(b\n  SOURCES \"b 1.cpp\" # LAYERS ghost\n  LAYERS a\n  LIBS z)\n"
     "add_library(top INTERFACE)\n"
     "target_link_libraries(top INTERFACE $<LINK_ONLY:b> Threads::Threads)\n",
     "text\n```\nnot: this\n```\n```layers\na:\n\nb: a\ntop:\n  b\n```\n",
     {},
     {}},
    {"LinksAndLayersOnOneSide",
     "a link only one side has, each way, and a layer only one side has",
     "zeblib_layer(a SOURCES a.cpp)\nzeblib_layer(b SOURCES b.cpp LAYERS a)\n"
     "zeblib_layer(c SOURCES c.cpp LAYERS a b)\n",
     "```layers\na:\nb:\nd: a\nc: a b d\n```\n",
     {},
     {"b: the CMake files link a, the document does not",
      "d: in the document, not in the CMake files",
      "c: the document links d, the CMake files do not"}},
    {"LayerTheDocumentLacks",
     "a layer the document lacks",
     "zeblib_layer(a SOURCES a.cpp)\nzeblib_layer(n SOURCES n.cpp LAYERS a)\n",
     "```layers\na:\n```\n",
     {},
     {"n: in the CMake files, not in the document (links a)"}},
    {"BadDocument",
     "a document out of order, a layer twice, a line that is not a layer",
     "zeblib_layer(a SOURCES a.cpp)\nzeblib_layer(b SOURCES b.cpp LAYERS a)\n",
     "```layers\nb: a\na:\nb: a\njust words\n```\n",
     {"line 2: b links a, which is not on an earlier line (bottom first)",
      "line 4: b is listed twice", "line 5: not `layer: linked layers`: just words"},
     {}},
    {"NoBlockAndAnUnknownLink",
     "no block, and a CMake layer that links something no file makes",
     "zeblib_layer(a SOURCES a.cpp LAYERS missing ${MORE})\n",
     "no block here\n",
     {"a (CMakeLists.txt): the LAYERS list names a variable, ${MORE}; write the layers out",
      "a: links missing, which no CMake file makes a layer", "no ```layers block"},
     {"a: in the CMake files, not in the document (links missing)"}},
};

class LayerGraphReaders : public ::testing::TestWithParam<reader_case> {};

TEST_P(LayerGraphReaders, ReadAndCompare)
{
    const reader_case &c = GetParam();
    SCOPED_TRACE(c.what);
    std::vector<std::string> errors;
    const links cmake = cmake_layer_graph({{"CMakeLists.txt", c.cmake}}, errors);
    const doc_graph doc = doc_layer_graph(c.doc);
    errors.insert(errors.end(), doc.errors.begin(), doc.errors.end());
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(differences(cmake, doc), c.diff);
}

// GoogleTest takes letters, digits and underscores in a generated name, hence a name field apart
// from what, which has spaces and commas.
INSTANTIATE_TEST_SUITE_P(Table, LayerGraphReaders, ::testing::ValuesIn(kReaderCases),
                         [](const auto &c) { return std::string(c.param.name); });

TEST(LayerGraphReaders, TheSuggestedBlockIsBottomFirstAndReadsBackEqual)
{
    std::vector<std::string> errors;
    const links cmake =
        cmake_layer_graph({{"x", "zeblib_layer(top LAYERS mid low)\nzeblib_layer(mid LAYERS low)\n"
                                 "zeblib_layer(low)\nzeblib_layer(side LAYERS low)\n"}},
                          errors);
    ASSERT_TRUE(errors.empty());
    const doc_graph old = doc_layer_graph("```layers\nlow:\nside: low\n```\n");
    // top is given as `mid low` but is written `low mid`, because the links are a sorted set. The
    // block is then read back to show that the order check of doc_layer_graph accepts what
    // block_for writes.
    const std::string block = block_for(cmake, old);
    EXPECT_EQ(block, "```layers\nlow:\nside: low\nmid: low\ntop: low mid\n```\n");
    const doc_graph back = doc_layer_graph(block);
    EXPECT_TRUE(back.errors.empty()) << lines_of(back.errors);
    EXPECT_TRUE(differences(cmake, back).empty());
}

} // namespace
