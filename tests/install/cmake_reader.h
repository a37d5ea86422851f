/*
 * cmake_reader.h -- the command invocations of a CMake file, read well
 * enough for the tests that check what the build files say (the layer graph,
 * how tests are registered): comments left out, quoted arguments unquoted,
 * generator expressions reduced to their value.
 */
#ifndef ZEBLIB_TEST_CMAKE_READER_H
#define ZEBLIB_TEST_CMAKE_READER_H

#include <cctype>
#include <string>
#include <vector>

namespace zt {

struct cmake_call {
    std::string command; /* lowercase */
    std::vector<std::string> args;
};

/* A generator expression's value: $<LINK_ONLY:x> is x. */
inline std::string plain_argument(const std::string &token)
{
    if (token.size() > 3 && token.compare(0, 2, "$<") == 0 && token.back() == '>') {
        const size_t colon = token.rfind(':');
        if (colon != std::string::npos)
            return token.substr(colon + 1, token.size() - colon - 2);
    }
    return token;
}

/* The command invocations of a CMake file with their arguments, comments
 * (line and bracket) left out, quoted arguments unquoted. */
inline std::vector<cmake_call> cmake_calls(const std::string &text)
{
    std::vector<cmake_call> calls;
    size_t i = 0;
    const size_t n = text.size();
    auto skip_comment = [&] {
        /* At '#': a bracket comment #[[ ... ]] (or #[=[ ... ]=]), else to the
         * end of the line. */
        size_t j = i + 1, eq = 0;
        if (j < n && text[j] == '[') {
            j++;
            while (j < n && text[j] == '=')
                j++, eq++;
            if (j < n && text[j] == '[') {
                const std::string close = "]" + std::string(eq, '=') + "]";
                const size_t end = text.find(close, j + 1);
                i = end == std::string::npos ? n : end + close.size();
                return;
            }
        }
        while (i < n && text[i] != '\n')
            i++;
    };
    while (i < n) {
        const char c = text[i];
        if (c == '#') {
            skip_comment();
            continue;
        }
        if (!(std::isalpha(static_cast<unsigned char>(c)) || c == '_')) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < n && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_'))
            j++;
        cmake_call call;
        for (size_t k = i; k < j; k++)
            call.command += static_cast<char>(std::tolower(static_cast<unsigned char>(text[k])));
        while (j < n && (text[j] == ' ' || text[j] == '\t'))
            j++;
        if (j >= n || text[j] != '(') {
            i = j;
            continue;
        }
        i = j + 1;
        int depth = 1;
        std::string token;
        auto end_token = [&] {
            if (!token.empty())
                call.args.push_back(plain_argument(token));
            token.clear();
        };
        while (i < n && depth > 0) {
            const char d = text[i];
            if (d == '#') {
                end_token();
                skip_comment();
                continue;
            }
            if (d == '"') {
                for (i++; i < n && text[i] != '"'; i++) {
                    if (text[i] == '\\' && i + 1 < n)
                        i++;
                    token += text[i];
                }
                i++;
                continue;
            }
            if (d == '(')
                depth++;
            if (d == ')' && --depth == 0) {
                i++;
                break;
            }
            if (std::isspace(static_cast<unsigned char>(d)))
                end_token();
            else
                token += d;
            i++;
        }
        end_token();
        calls.push_back(std::move(call));
    }
    return calls;
}

} // namespace zt

#endif
