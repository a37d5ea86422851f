/*
 * support.cpp -- fixture helpers shared by the test suites.
 */
#include "support/support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zt {

// Shared helpers for tests: temporary directories, file access, byte builders, container reading,
// child processes, output capture and checks through the ewf tools. TempDir creates a unique
// directory and removes it with its contents when destroyed. The builder methods append to one
// byte vector and chain, and the zeb_ functions use them to lay out container files by hand. Both
// run overloads and run_in_child end in in_child, which forks, redirects, waits and returns the
// exit status with the collected output; the ewf helpers are built on run. File and setup errors
// mostly throw, while the checks record GoogleTest failures.
TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zeblib-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string &path, const bytes &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    // Stream failures are sticky, so this one test covers both the open and the write.
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string &path, const std::string &data)
{
    write_file(path, bytes(data.begin(), data.end()));
}

void write_secret_file(const std::string &path, const std::string &data)
{
    write_file(path, data);
    if (chmod(path.c_str(), 0600) != 0)
        throw std::runtime_error("cannot restrict " + path);
}

bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void make_sparse(const std::string &path, uint64_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Extending the empty file leaves a hole that reads as zeros, so a large size needs almost no
    // disk space.
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
        throw std::runtime_error("cannot make sparse " + path);
    close(fd);
}

void patch_file(const std::string &path, uint64_t offset, const bytes &data)
{
    // Neither O_CREAT nor O_TRUNC is given: the file must exist, and the bytes outside the patch
    // stay as they were.
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0 || pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)) !=
                      static_cast<ssize_t>(data.size()))
        throw std::runtime_error("cannot patch " + path);
    close(fd);
}

bytes pattern(size_t n, uint32_t seed)
{
    bytes out(n);
    // A zero state would stay zero through the shifts and XORs, so seed 0 is replaced and gives
    // the same bytes as seed 1. From 1 the state becomes 0x00042021, then 0x04080601, and the top
    // bytes give 00, 04.
    uint32_t x = seed ? seed : 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<unsigned char>(x >> 24);
    }
    return out;
}

builder &builder::u8(uint8_t v)
{
    b.push_back(v);
    return *this;
}
builder &builder::be32(uint32_t v)
{
    // 0x01020304 is appended as 01 02 03 04; le32 appends it as 04 03 02 01.
    for (int i = 3; i >= 0; i--)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
}
builder &builder::le32(uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
}
builder &builder::be64(uint64_t v)
{
    for (int i = 7; i >= 0; i--)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
}
builder &builder::le64(uint64_t v)
{
    for (int i = 0; i < 8; i++)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
}
builder &builder::str(const std::string &s)
{
    b.insert(b.end(), s.begin(), s.end());
    return *this;
}
builder &builder::raw(const bytes &d)
{
    b.insert(b.end(), d.begin(), d.end());
    return *this;
}
builder &builder::zeros(size_t n)
{
    b.insert(b.end(), n, 0);
    return *this;
}

bytes slice(const bytes &b, size_t from, size_t n)
{
    // The range is not checked: from + n must not exceed the size of b.
    return bytes(b.data() + from, b.data() + from + n);
}

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

bytes quad(uint64_t v)
{
    // The low half goes first, each half big-endian: 0x0000000100000002 becomes 00 00 00 02 00 00
    // 00 01.
    return builder{}.be32(static_cast<uint32_t>(v)).be32(static_cast<uint32_t>(v >> 32)).b;
}

void zeb_header(builder &b) { b.str("ZEB10\r\n").u8(0); }

void zeb_segment(builder &b, const std::string &name, uint32_t arg, const bytes &data)
{
    b.str("ZEB")
        .u8(0)
        .be32(static_cast<uint32_t>(name.size()))
        .be32(static_cast<uint32_t>(data.size()))
        .be32(arg)
        .str(name)
        .raw(data);
    // The 24 is the 16-byte head (tag, two lengths, arg) plus this 8-byte tail, so the field holds
    // the whole segment's length: name "a" with 5 data bytes gives 30.
    b.str("ATT").u8(0).be32(static_cast<uint32_t>(name.size() + data.size() + 24));
}

bytes zeb_file(const std::vector<zeb_seg> &segs)
{
    builder b;
    zeb_header(b);
    for (const zeb_seg &s : segs)
        zeb_segment(b, s.name, s.arg, s.value);
    return b.b;
}

handle_ptr open_image(const std::string &name, int flags, int mode)
{
    return handle_ptr(zb_open(name.c_str(), flags, mode));
}

bytes read_at(zb_handle *zb, uint64_t offset, size_t count)
{
    bytes out(count);
    zb_seek(zb, static_cast<int64_t>(offset), 0);
    ptrdiff_t n = zb_read(zb, out.data(), count);
    // A short read shrinks the result; end of data and a read error both give an empty one.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

bytes segment(zb_handle *zb, const char *name)
{
    // Values are read up to 64 KiB. An empty result can mean a failed read or a segment with an
    // empty value.
    bytes buf(65536);
    size_t len = buf.size();
    if (zb_get_seg(zb, name, nullptr, buf.data(), &len) != 0)
        return {};
    buf.resize(len);
    return buf;
}

std::vector<std::string> segment_names(zb_handle *zb, bool with_fillers)
{
    std::vector<std::string> out;
    EXPECT_EQ(zb_rewind_seg(zb), 0);
    char name[64];
    uint32_t arg;
    size_t len;
    for (;;) {
        // Reset on each round because the call writes the segment's length back into it.
        len = 0;
        if (zb_get_next_seg(zb, name, sizeof name, &arg, nullptr, &len) != 0)
            break;
        // A filler is a segment with an empty name.
        if (with_fillers || name[0])
            out.push_back(name);
    }
    return out;
}

std::string hash_lines(const std::string &xml)
{
    std::istringstream in(xml);
    std::string line, out;
    while (std::getline(in, line))
        if (line.find("<hash ") != std::string::npos)
            out += line + "\n";
    return out;
}

namespace {

std::string drain(int fd)
{
    std::string s;
    char buf[65536];
    ssize_t n;
    // Reads from the current offset, so callers rewind first; a read error ends the loop as end of
    // file does.
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

std::string digest_hex(const EVP_MD *md, const unsigned char *p, size_t n)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(p, n, d, &len, md, nullptr);
    static const char hx[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; i++) {
        // High nibble first: 0xAF gives "af".
        s += hx[d[i] >> 4];
        s += hx[d[i] & 15];
    }
    return s;
}

} // namespace

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

/* In a new child: the limits, standard input from /dev/null, the output
 * descriptors; then body, whose result is the exit status. */
run_result in_child(const std::function<int()> &body, const run_limits &limits, bool keep_out)
{
    /* Output goes to temporary files so that large outputs cannot block. */
    char out_tmpl[] = "/tmp/zeblib-run-out-XXXXXX";
    char err_tmpl[] = "/tmp/zeblib-run-err-XXXXXX";
    int ofd = mkstemp(out_tmpl), efd = mkstemp(err_tmpl);
    if (ofd < 0 || efd < 0)
        throw std::runtime_error("mkstemp failed");
    // The files stay usable through the open descriptors and vanish once those are closed, however
    // the child ends.
    unlink(out_tmpl);
    unlink(err_tmpl);
    // Unwritten stdio text would otherwise be copied into the child and could come out twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // AddressSanitizer and ThreadSanitizer reserve huge address ranges, which a limit on
        // address space would refuse.
        if (limits.memory && !kSanitized) {
            const struct rlimit rl = {limits.memory, limits.memory};
            setrlimit(RLIMIT_AS, &rl);
        }
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        // Without keep_out the child writes to the parent's standard output and the result's out
        // is empty.
        if (keep_out)
            dup2(ofd, 1);
        dup2(efd, 2);
        /* A pending alarm survives exec. */
        if (limits.seconds)
            alarm(limits.seconds);
        // _exit skips exit handlers and the flushing of stdio, so a body that prints through stdio
        // must flush itself.
        _exit(body());
    }
    int st = 0;
    // Output is read only after the child has ended.
    waitpid(pid, &st, 0);
    run_result r;
    // The child shares the file offset with these descriptors and has moved it to the end of its
    // output.
    lseek(ofd, 0, SEEK_SET);
    lseek(efd, 0, SEEK_SET);
    r.out = drain(ofd);
    r.err = drain(efd);
    close(ofd);
    close(efd);
    // A child killed by a signal gets 128 plus its number, as in a shell: SIGALRM, 14 on Linux,
    // gives 142.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

} // namespace

run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               const std::string &cwd)
{
    return run(argv, env, cwd, run_limits{});
}

run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               const std::string &cwd, const run_limits &limits)
{
    return in_child(
        [&]() {
            // 126 means the directory could not be entered, 127 that the program could not be
            // started; a program may also return either itself.
            if (!cwd.empty() && chdir(cwd.c_str()) != 0)
                return 126;
            // putenv keeps the pointer it is given, hence the copy. The entries add to the
            // inherited environment or replace variables of the same name.
            for (const auto &e : env)
                putenv(strdup(e.c_str()));
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            // execv does not search PATH, so argv must be non-empty and start with a path. The
            // pointers lead into argv's strings, which live until the exec.
            execv(args[0], args.data());
            return 127;
        },
        limits, true);
}

run_result run_in_child(const std::function<int()> &fn, const run_limits &limits)
{
    return in_child(
        [&]() {
            const int r = fn();
            fflush(nullptr);
            return r;
        },
        limits, false);
}

output_capture::output_capture(int fd) : fd_(fd)
{
    file_ = memfd_create("zeblib-capture", MFD_CLOEXEC);
    if (file_ < 0)
        throw std::runtime_error("memfd_create failed");
    // Text printed earlier must reach the old destination before the descriptor is switched.
    fflush(nullptr);
    saved_ = dup(fd_);
    dup2(file_, fd_);
}

output_capture::~output_capture()
{
    // Flushed before the descriptor is restored, or captured text still in the buffer would appear
    // on the real output.
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    close(file_);
}

std::string output_capture::text()
{
    fflush(nullptr);
    // The offset is shared with the redirected descriptor. Draining leaves it at the end, so later
    // output is appended and the next call returns everything from the start.
    lseek(file_, 0, SEEK_SET);
    return drain(file_);
}

std::string sha256_hex(const unsigned char *p, size_t n) { return digest_hex(EVP_sha256(), p, n); }
std::string sha1_hex(const unsigned char *p, size_t n) { return digest_hex(EVP_sha1(), p, n); }

bytes without_marker(const std::string &name)
{
    bytes file = read_file(name);
    handle_ptr zb = open_image(name);
    EXPECT_NE(zb, nullptr);
    const bytes marker = zb ? segment(zb.get(), "badflag") : bytes{};
    EXPECT_FALSE(marker.empty());
    // Only the first place where the marker's value occurs is zeroed, and only in the returned
    // copy; the file on disk is unchanged.
    const auto at = std::search(file.begin(), file.end(), marker.begin(), marker.end());
    EXPECT_NE(at, file.end());
    if (!marker.empty() && at != file.end())
        std::fill(at, at + static_cast<long>(marker.size()), 0);
    return file;
}

std::vector<std::string> ewfinfo_lines(const std::string &e01)
{
    const run_result r = run({"/usr/bin/ewfinfo", e01});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        // A last line without a newline is kept, while a final newline adds no empty line:
        // "a\n\nb\n" gives "a", "" and "b".
        if (nl == std::string::npos)
            nl = r.out.size();
        lines.push_back(r.out.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

bool has_line(const std::vector<std::string> &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bytes ewfexport_bytes(const TempDir &dir, const std::string &e01)
{
    const std::string target = dir.file("exported");
    const run_result r = run({"/usr/bin/ewfexport", "-q", "-u", "-f", "raw", "-t", target, e01});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The export is looked for with a .raw suffix first, then under the bare target name.
    const std::string raw = access((target + ".raw").c_str(), R_OK) == 0 ? target + ".raw" : target;
    bytes out = read_file(raw);
    // Removed so that a later export into the same directory does not meet or read this one.
    unlink(raw.c_str());
    return out;
}

std::vector<std::pair<std::string, std::string>> ewf_test_header(const std::string &creator)
{
    // ewfinfo_header_lines expects these same values as the tool prints them, so the two must
    // change together. The date's trailing newline does not appear there.
    return {
        {"case_num", "CASE-2024-117"},
        {"evidence_number", "EV 7/3"},
        {"description", "laptop disk, left bay"},
        {"acquisition_tecnician", "J\xc3\xb6rg Examiner"},
        {"acquisition_notes", "seized at the front desk"},
        {"acquisition_date", "2024-02-29 13:14:15\n"},
        {"acquisition_os", "Linux 6.1"},
        {"creator", creator},
        {"device_model", "WDC WD10EZEX"},
        {"device_sn", "WD-WCC6Y0123456"},
    };
}

std::vector<std::string> ewfinfo_header_lines(const std::string &creator, bool unicode, bool device)
{
    std::vector<std::string> lines = {
        "\tCase number:\t\tCASE-2024-117",
        "\tDescription:\t\tlaptop disk, left bay",
        unicode ? "\tExaminer name:\t\tJ\xc3\xb6rg Examiner"
                : "\tExaminer name:\t\tJ\x1a"
                  "rg Examiner",
        "\tEvidence number:\tEV 7/3",
        "\tNotes:\t\t\tseized at the front desk",
        "\tAcquisition date:\tThu Feb 29 13:14:15 2024",
        "\tOperating system used:\tLinux 6.1",
        "\tSoftware version used:\t" + creator,
    };
    if (device)
        lines.insert(lines.end(),
                     {"\tModel:\t\t\tWDC WD10EZEX", "\tSerial number:\t\tWD-WCC6Y0123456"});
    return lines;
}

void expect_ewfverify(const std::string &e01, const std::string &md5,
                      const std::string &sha1_stored)
{
    const run_result v = run({"/usr/bin/ewfverify", "-q", "-d", "sha1", e01});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    // The same MD5 must appear as both the stored and the calculated digest, while SHA1 is checked
    // only as stored. The newline in each search string makes the match cover the value to the end
    // of its line.
    EXPECT_NE(v.out.find("MD5 hash stored in file:\t\t" + md5 + "\n"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("MD5 hash calculated over data:\t\t" + md5 + "\n"), std::string::npos)
        << v.out;
    EXPECT_NE(v.out.find("SHA1 hash stored in file:\t\t" + sha1_stored + "\n"), std::string::npos)
        << v.out;
    EXPECT_NE(v.out.find("ewfverify: SUCCESS\n"), std::string::npos) << v.out;
}

} // namespace zt
