/*
 * exports_test.cpp -- the installed libzeblib.so exports exactly the
 * functions its installed headers declare: nothing internal (no helper of a
 * layer, no standard-library template code), and every declared function,
 * so that a declaration without ZEBLIB_EXPORT cannot go unnoticed.
 *
 * The declarations are read from the headers by a small scanner of the
 * headers' own style (it knows classes, access labels, extern "C" blocks and
 * inline bodies); for the C header its result is checked against the list
 * the C compiler itself gives (-aux-info).
 */
#include "staged.h"

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using names = std::set<std::string>;

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

/* The text without comments and preprocessor lines. */
std::string strip(const std::string &text)
{
    std::string out;
    // True while the line has had nothing but white space or block comments, so a # further along
    // a line is not taken for a directive.
    bool line_start = true;
    for (size_t i = 0; i < text.size();) {
        // A comment becomes one space, which keeps the words on either side of it apart. An
        // unterminated comment runs to the end of the text.
        if (text.compare(i, 2, "/*") == 0) {
            size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 2;
            out += ' ';
        } else if (text.compare(i, 2, "//") == 0) {
            // Stops at the newline without consuming it; the next round copies it and sets
            // line_start again.
            i = text.find('\n', i);
            if (i == std::string::npos)
                i = text.size();
        } else if (line_start && text[i] == '#') {
            // A backslash is skipped together with the character after it. If that is the newline,
            // the loop carries on into the continued line, so a macro of several lines is dropped
            // whole.
            while (i < text.size() && text[i] != '\n')
                i += text[i] == '\\' && i + 1 < text.size() ? 2u : 1u;
        } else {
            if (text[i] == '\n')
                line_start = true;
            else if (!isspace(static_cast<unsigned char>(text[i])))
                line_start = false;
            out += text[i++];
        }
    }
    return out;
}

/* The functions a header declares for callers: at file scope, in extern
 * "C" blocks and as public or protected members of its classes, qualified
 * with the class name; not those defined inline, deleted or defaulted. */
names declared_functions(const std::string &header_text)
{
    const std::string text = strip(header_text);
    // A transparent scope (extern "C") adds nothing to a name, a type scope adds its name and has
    // an access state, and inside a body nothing is read but the braces.
    struct scope {
        enum { transparent, type, body } kind;
        std::string name;
        bool open = true; /* the access of the current members */
    };
    std::vector<scope> scopes;
    names out;
    // The text since the last semicolon, brace or access label; the character that ends it decides
    // what it was.
    std::string statement;
    const std::regex type_head(R"((?:^|\s)(class|struct|union)\s+(\w+)[^(]*$)");
    const std::regex function_name(R"((~?\w+)\s*\($)");
    auto in_body = [&] {
        for (const auto &s : scopes)
            if (s.kind == scope::body)
                return true;
        return false;
    };
    for (char c : text) {
        // Nested braces push further bodies, so the scan resumes at the brace that closes the
        // outermost one. For `int x_{0};` the statement is cleared at the opening brace and the
        // final semicolon ends an empty one, which declares nothing.
        if (in_body()) {
            if (c == '{')
                scopes.push_back({scope::body, ""});
            else if (c == '}')
                scopes.pop_back();
            continue;
        }
        if (c == '{') {
            std::smatch m;
            // The order of the tests matters little to extern "C", but `enum class e {` also
            // matches type_head, so it is excluded by the word enum and its enumerators are
            // skipped as a body. Members of a struct or union start out open, those of a class
            // closed.
            if (statement.find("extern \"C\"") != std::string::npos) {
                scopes.push_back({scope::transparent, ""});
            } else if (std::regex_search(statement, m, type_head) &&
                       statement.find("enum") == std::string::npos) {
                scopes.push_back({scope::type, m[2], m[1] != "class"});
            } else {
                scopes.push_back({scope::body, ""}); /* an inline body or an initialiser */
            }
            statement.clear();
        } else if (c == '}') {
            if (!scopes.empty())
                scopes.pop_back();
            statement.clear();
        } else if (c == ':' && !scopes.empty() && scopes.back().kind == scope::type &&
                   std::regex_search(statement,
                                     std::regex(R"(^\s*(public|protected|private)\s*$)"))) {
            // protected counts as open, because a caller's derived class can call such a member
            // and so needs it exported.
            scopes.back().open = statement.find("private") == std::string::npos;
            statement.clear();
        } else if (c == ';') {
            std::string s = statement;
            statement.clear();
            bool open = true;
            std::string qualifier;
            // Enclosing types are joined from the outside in, giving names such as "thing::read";
            // the access that counts is that of the innermost type.
            for (const auto &sc : scopes)
                if (sc.kind == scope::type) {
                    open = sc.open;
                    qualifier += sc.name + "::";
                }
            if (!open || s.find('(') == std::string::npos ||
                std::regex_search(s, std::regex(R"(^\s*(typedef|using|friend|static_assert)\b)")) ||
                std::regex_search(s, std::regex(R"(=\s*(delete|default)\s*$)")))
                continue;
            std::smatch m;
            // Cut at the first parenthesis, so those of parameters and attributes play no part:
            // `EXPORT void c_printf(const char *fmt, ...) __attribute__((...))` leaves `EXPORT
            // void c_printf(`, and the word before the parenthesis is the name. Overloads fall
            // together into one entry.
            std::string head = s.substr(0, s.find('(') + 1);
            if (std::regex_search(head, m, function_name))
                out.insert(qualifier + m[1].str());
        } else {
            statement += c;
        }
    }
    return out;
}

/* What the C compiler lists as declared by zeblib.h. */
names c_compiler_declarations(const std::string &include_dir, const std::string &scratch)
{
    const std::string source = scratch + ".c", list = scratch + ".txt";
    zt::write_file(source, std::string("#include <zeblib.h>\n"));
    zt::run_result r = zt::run({C_COMPILER, "-std=c99", "-fsyntax-only", "-aux-info", list,
                                "-I" + include_dir, source});
    EXPECT_EQ(r.status, 0) << zt::describe(r);
    names out;
    std::istringstream in(read_text(list));
    const std::regex entry(R"(^/\* (.*):\d+:\w+ \*/ .*?(\w+) \()");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, entry) && m[1].str().rfind(include_dir + "/", 0) == 0)
            out.insert(m[2]);
    }
    return out;
}

/* A demangled symbol without its parameter list: "zb_segment_list::load". */
std::string function_of(const std::string &symbol)
{
    if (symbol.rfind("_Z", 0) != 0)
        return symbol;
    int status = 0;
    char *d = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !d)
        return symbol;
    /* The ABI tags of functions that return std::string are not part of
     * the name the header declares. */
    std::string s = std::regex_replace(d, std::regex(R"(\[abi:\w+\])"), "");
    // The demangler allocates its result with malloc, so it is released with free, after
    // regex_replace has made its copy.
    free(d);
    // Parentheses inside template arguments are passed over; the first one outside them starts the
    // parameter list. "_ZN5thing4readEv" becomes "thing::read()" and then "thing::read". A symbol
    // without a parameter list, such as a variable, is returned whole.
    int depth = 0;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '<')
            depth++;
        else if (s[i] == '>')
            depth--;
        else if (s[i] == '(' && depth == 0)
            return s.substr(0, i);
    }
    return s;
}

names exported_functions(const std::string &library)
{
    zt::run_result r =
        zt::run({NM_PROGRAM, "--dynamic", "--defined-only", "--format=posix", library});
    EXPECT_EQ(r.status, 0) << zt::describe(r);
    names out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // The posix format puts the name first, up to a space. A version suffix from @ on is cut
        // before demangling, as it is not part of the mangled name. The several symbols of one
        // constructor or destructor demangle alike and merge in the set. Variables are not
        // filtered out, so an exported one would count as undeclared.
        std::string symbol = line.substr(0, line.find(' '));
        if (!symbol.empty())
            out.insert(function_of(symbol.substr(0, symbol.find('@'))));
    }
    return out;
}

std::string listed(const names &n)
{
    std::string s;
    for (const auto &x : n)
        s += "  " + x + "\n";
    return s;
}

TEST(HeaderScanner, FindsWhatCallersCanCall)
{
    const std::string header = R"(
#ifndef X_H
#define X_H \
    continued
#include <string>
/* int in_a_comment(int); */
#ifdef __cplusplus
extern "C" {
#endif
typedef struct info { int a : 1; } info;
typedef int (*callback)(const char *fmt, ...);
struct forward;
EXPORT int c_call(struct forward *f, info *i);
EXPORT void c_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#ifdef __cplusplus
}
inline bool inline_call(const std::string &s) { if (s.empty()) { return false; } return true; }
#endif
class thing : public base {
  public:
    EXPORT explicit thing(bool b = false);
    EXPORT ~thing();
    thing(const thing &) = delete;
    thing &operator=(const thing &) = delete;
    EXPORT const std::string &read(FILE *in = stdin);
    int defined_here() const { return x_; }
  protected:
    EXPORT int for_derived();
  private:
    void hidden_helper();
    std::string *name_ = nullptr;
    int x_{0};
};
struct plain { int field; EXPORT int member(); };
EXPORT int cxx_call(bio_st *out, bool flag);
#endif
)";
    // Left out are the callback typedef, the inline functions, the deleted members and the private
    // hidden_helper. plain::member is there because a struct is open without a label.
    names expected = {"c_call",      "c_printf",           "thing::thing",  "thing::~thing",
                      "thing::read", "thing::for_derived", "plain::member", "cxx_call"};
    EXPECT_EQ(declared_functions(header), expected) << listed(declared_functions(header));
}

TEST(Exports, AreExactlyThePublicDeclarations)
{
    zt::staged_install stage;
    ASSERT_EQ(stage.install_run().status, 0) << zt::describe(stage.install_run());
    const std::string include_dir = stage.path("include");

    names declared;
    for (const auto &e : fs::directory_iterator(include_dir)) {
        names d = declared_functions(read_text(e.path()));
        if (e.path().filename() == "zeblib.h") {
            EXPECT_EQ(d, c_compiler_declarations(include_dir, stage.scratch("declarations")))
                << "the scanner disagrees with the compiler on zeblib.h";
        }
        declared.insert(d.begin(), d.end());
    }
    // Guards against a scanner that finds next to nothing, which would otherwise show up as a long
    // list of undeclared exports, or as agreement if the library's list were empty too.
    ASSERT_GT(declared.size(), 100u);

    names exported = exported_functions(stage.path("lib/libzeblib.so"));
    // Names alone are compared, so one exported overload is enough for its name to count as
    // exported.
    names internal, missing;
    for (const auto &x : exported)
        if (!declared.count(x))
            internal.insert(x);
    for (const auto &x : declared)
        if (!exported.count(x))
            missing.insert(x);
    EXPECT_TRUE(internal.empty()) << "exported but not declared in a public header:\n"
                                  << listed(internal);
    EXPECT_TRUE(missing.empty()) << "declared in a public header but not exported (ZEBLIB_EXPORT "
                                    "missing, or not defined):\n"
                                 << listed(missing);
}

} // namespace
