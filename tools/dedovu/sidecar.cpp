/*
 * sidecar.cpp -- the digest file beside a raw or split raw image: written
 * in the tagged form, read back, and the files it names hashed.
 */
#include "sidecar.h"

#include "hex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dedovu {

namespace {

using zbtool::hex;

// Copies the name with each backslash doubled and each line feed turned into a backslash and an n,
// so that a name can't break its line in two. Sets escapes on every call, because sidecar_text has
// to mark the whole line when even one character was replaced.
std::string tag_escaped(const std::string &name, bool &escapes)
{
    std::string out;
    escapes = false;
    for (char c : name) {
        if (c == '\\') {
            out += "\\\\";
            escapes = true;
        } else if (c == '\n') {
            out += "\\n";
            escapes = true;
        } else {
            out += c;
        }
    }
    return out;
}

bool is_lower_hex(const std::string &t)
{
    return !t.empty() && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

std::string sidecar_name(const std::string &image_file) { return image_file + ".digests"; }

// Each file gives three lines that share one escaped name and one lead, so the marker at the start
// agrees with the name on all of them.
std::string sidecar_text(const std::vector<file_digest_set> &files)
{
    std::string out;
    for (const file_digest_set &f : files) {
        bool escapes = false;
        const std::string name = tag_escaped(f.name, escapes);
        const std::string lead = escapes ? "\\" : "";
        const whole_digests &d = f.digests;
        out += lead + "MD5 (" + name + ") = " + hex(d.md5.data(), d.md5.size()) + "\n";
        out += lead + "SHA1 (" + name + ") = " + hex(d.sha1.data(), d.sha1.size()) + "\n";
        out += lead + "SHA256 (" + name + ") = " + hex(d.sha256.data(), d.sha256.size()) + "\n";
    }
    return out;
}

// On failure out keeps the lines parsed before the bad one. Neither the algorithm word nor the
// length of the hex is checked here, so a caller has to judge both.
bool parse_sidecar(const std::string &text, std::vector<sidecar_line> &out, std::string &why)
{
    out.clear();
    size_t number = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Counted before blank lines and comments are skipped, so the number matches the line of
        // the file itself.
        number++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const auto bad = [&] {
            why = "line " + std::to_string(number) + " is not a tagged digest line";
            return false;
        };
        bool escapes = false;
        if (line[0] == '\\') {
            escapes = true;
            line.erase(0, 1);
        }
        /* ALGORITHM (NAME) = HEX: the name runs to the last ") = ". */
        const size_t open = line.find(" (");
        // Searching from the end lets a name contain the separator: "MD5 (a) = b) = 5d41" gives
        // the name "a) = b" and the hex "5d41".
        const size_t close = line.rfind(") = ");
        // The last test keeps close - open - 2 below from wrapping round when the closing mark
        // stands before the opening one.
        if (open == std::string::npos || close == std::string::npos || close < open + 2)
            return bad();
        sidecar_line l;
        l.number = number;
        l.algorithm = line.substr(0, open);
        const std::string raw = line.substr(open + 2, close - open - 2);
        l.hex = line.substr(close + 4);
        for (char &c : l.hex)
            if (c >= 'A' && c <= 'F')
                c = static_cast<char>(c - 'A' + 'a');
        if (l.algorithm.empty() || l.algorithm.find(' ') != std::string::npos || raw.empty() ||
            !is_lower_hex(l.hex))
            return bad();
        // Undone only after the line is split. A trailing lone backslash, or one before anything
        // but a backslash or n, rejects the line.
        if (escapes) {
            for (size_t i = 0; i < raw.size(); i++) {
                if (raw[i] != '\\') {
                    l.name += raw[i];
                    continue;
                }
                if (i + 1 >= raw.size())
                    return bad();
                const char e = raw[++i];
                if (e == '\\')
                    l.name += '\\';
                else if (e == 'n')
                    l.name += '\n';
                else
                    return bad();
            }
        } else {
            l.name = raw;
        }
        out.push_back(std::move(l));
    }
    return true;
}

std::optional<whole_digests> digests_of_file(const std::string &path,
                                             const std::function<bool()> &stop, std::string &why)
{
    why.clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the fstat below then turns
    // away whatever is not a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        close(fd);
        return std::nullopt;
    }
    constexpr size_t kChunk = 4u << 20;
    // Two buffers, so one can be filled while the other is being hashed. They are declared before
    // the pipeline and therefore outlive it.
    std::vector<std::vector<unsigned char>> buffers(2, std::vector<unsigned char>(kChunk));
    std::optional<uint64_t> tickets[2];
    digest_pipeline digests;
    bool ok = true;
    for (size_t i = 0;; i++) {
        // Leaves why empty, which is how the caller tells a stop from an error.
        if (stop && stop()) {
            ok = false;
            break;
        }
        auto &buf = buffers[i % 2];
        // This buffer's previous submission must be finished before read overwrites it: round 2
        // waits for the ticket of round 0.
        if (tickets[i % 2])
            digests.wait(*tickets[i % 2]);
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = strerror(errno);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        tickets[i % 2] = digests.submit(buf.data(), static_cast<size_t>(n));
    }
    close(fd);
    // Finished on the failing paths too, before the result is dropped.
    const whole_digests d = digests.finish();
    if (!ok)
        return std::nullopt;
    return d;
}

} // namespace dedovu
