/*
 * faults_test.cpp -- `dedovu convert` driven in this process (dedovu_lib),
 * with the library's system calls replaced: sectors of the source that
 * cannot be read (some only for a while), buffered reads that fail a
 * whole window around a few bad sectors as the page cache does, O_DIRECT
 * refused, a full disk from some write on, one write that fails wherever
 * it falls in a signed conversion, and SIGINT or SIGTERM arriving while
 * the pages are copied.  Standard output, standard error and the status
 * are those of the program; after a failure nothing is left beside the
 * source, which is unchanged.
 */
#include "convert.h"
#include "dedovu_support.h"
#include "support/signing_keys.h"
#include "support/sys_faults.h"
#include "zb_sys.h"

#include <gtest/gtest.h>
#include <zeblib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <vector>

namespace {

using dt::bytes;

constexpr uint64_t kSector = 512;

struct outcome {
    std::string out, err;
    int status;
};

/* convert_main with the words, its output caught. */
outcome convert(std::vector<std::string> words)
{
    words.insert(words.begin(), "convert");
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    outcome o;
    zt::stdout_capture out;
    zt::stderr_capture err;
    o.status = convert_main(static_cast<int>(words.size()), argv.data());
    o.out = out.text();
    o.err = err.text();
    return o;
}

/* The source file's reads, through the raw driver's stream (fread) and
 * through the descriptors the tool opens to read it again (pread): a
 * sector in `failing` fails that many reads that touch it, then reads; a
 * buffered read that touches a sector of a `window` fails there, always
 * (the page cache failing its whole read-ahead window for a bad sector
 * inside); an open of the source with O_DIRECT fails with EINVAL when
 * `refuse_direct`; at byte `signal_at` a signal is raised once. */
struct read_plan {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    std::map<uint64_t, int> failing;
    std::vector<std::pair<uint64_t, uint64_t>> windows; /* first and last sector */
    bool refuse_direct = false;
    std::vector<int> open_flags; /* of the opens of the source */
    uint64_t direct_reads = 0;
    uint64_t signal_at = UINT64_MAX;
    int signal = 0;
} plan;

bool in_window(uint64_t sector)
{
    for (const auto &[first, last] : plan.windows)
        if (sector >= first && sector <= last)
            return true;
    return false;
}

bool is_source(int fd)
{
    struct stat st {};
    return zb_sys_default.fstat(fd, &st) == 0 && st.st_dev == plan.dev && st.st_ino == plan.ino;
}

size_t planned_fread(void *buf, size_t size, size_t count, FILE *f)
{
    struct stat st {};
    if (size != 1 || zb_sys_default.fstat(fileno(f), &st) != 0 || st.st_dev != plan.dev ||
        st.st_ino != plan.ino)
        return zb_sys_default.fread(buf, size, count, f);
    const auto pos = static_cast<uint64_t>(zb_sys_default.ftello(f));
    if (plan.signal && pos + count > plan.signal_at) {
        const int sig = plan.signal;
        plan.signal = 0;
        raise(sig);
    }
    for (uint64_t s = pos / kSector; count > 0 && s <= (pos + count - 1) / kSector; s++) {
        auto it = plan.failing.find(s);
        const bool failing = it != plan.failing.end() && it->second > 0;
        if (!failing && !in_window(s))
            continue;
        if (failing)
            it->second--;
        const uint64_t good = s * kSector > pos ? s * kSector - pos : 0;
        const size_t got = good ? zb_sys_default.fread(buf, 1, static_cast<size_t>(good), f) : 0;
        errno = EIO;
        return got;
    }
    return zb_sys_default.fread(buf, size, count, f);
}

int planned_open(const char *path, int flags, mode_t mode)
{
    if (path == plan.path) {
        plan.open_flags.push_back(flags);
        if (plan.refuse_direct && (flags & O_DIRECT)) {
            errno = EINVAL;
            return -1;
        }
    }
    return zb_sys_default.open(path, flags, mode);
}

/* A read of a device: all or nothing; every failing sector it touches
 * counts the read. */
ssize_t planned_pread(int fd, void *buf, size_t count, off_t offset)
{
    if (!is_source(fd) || count == 0)
        return zb_sys_default.pread(fd, buf, count, offset);
    plan.direct_reads++;
    const auto pos = static_cast<uint64_t>(offset);
    bool failed = false;
    for (uint64_t s = pos / kSector; s <= (pos + count - 1) / kSector; s++) {
        auto it = plan.failing.find(s);
        if (it != plan.failing.end() && it->second > 0) {
            it->second--;
            failed = true;
        }
    }
    if (failed) {
        errno = EIO;
        return -1;
    }
    return zb_sys_default.pread(fd, buf, count, offset);
}

class planned_reads {
  public:
    planned_reads(const std::string &source)
    {
        struct stat st {};
        stat(source.c_str(), &st);
        plan = read_plan{};
        plan.path = source;
        plan.dev = st.st_dev;
        plan.ino = st.st_ino;
        zb_sys.fread = planned_fread;
        zb_sys.open = planned_open;
        zb_sys.pread = planned_pread;
    }
    ~planned_reads()
    {
        zb_sys.fread = zb_sys_default.fread;
        zb_sys.open = zb_sys_default.open;
        zb_sys.pread = zb_sys_default.pread;
    }
    planned_reads(const planned_reads &) = delete;
    planned_reads &operator=(const planned_reads &) = delete;
};

struct bad_case {
    const char *label;
    std::map<uint64_t, int> failing; /* sector: reads that fail */
    std::vector<std::string> options;
    std::vector<uint64_t> bad; /* sectors written as the marker */
    std::string listing;       /* the lines after "bad sectors:" */
};

/* A sector's reads, after the one that failed: the rest of the buffer
 * is read again around the page cache in pieces (the first read of the
 * sector there), and a piece that fails sector by sector, each sector
 * 1 + --retries times. */
TEST(DedovuFaults, UnreadableSectorsBecomeTheMarker)
{
    const bad_case cases[] = {
        {"one run and one sector",
         {{300, 100}, {301, 100}, {302, 100}, {1000, 100}},
         {},
         {300, 301, 302, 1000},
         "bad sectors:  4\n  from sector 300: 3 sectors\n  from sector 1000: 1 sector\n"},
        {"a sector that reads on the second retry",
         {{40, 4}, {41, 100}},
         {},
         {41},
         "bad sectors:  1\n  from sector 41: 1 sector\n"},
        {"no retries",
         {{40, 3}},
         {"--retries=0"},
         {40},
         "bad sectors:  1\n  from sector 40: 1 sector\n"},
        {"the last sector",
         {{2174, 100}},
         {},
         {2174},
         "bad sectors:  1\n  from sector 2174: 1 sector\n"},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.label);
        for (const char *dest_name : {"d.zeb", "d.raw", "d.E01"}) {
            SCOPED_TRACE(dest_name);
            zt::TempDir dir;
            const bytes data = dt::image_data();
            const std::string source = dir.file("s.raw"), dest = dir.file(dest_name);
            dt::make_raw(source, data);
            outcome o;
            {
                planned_reads reads(source);
                plan.failing = c.failing;
                std::vector<std::string> words = c.options;
                words.insert(words.end(), {"--page-size=64K", source, dest});
                o = convert(words);
            }
            ASSERT_EQ(o.status, 0) << o.err;
            /* The bytes as written: the marker in every bad sector. */
            bytes want = data;
            const bytes written = dt::image_bytes(dest);
            ASSERT_EQ(written.size(), data.size());
            const bytes marker(written.begin() + static_cast<ptrdiff_t>(c.bad[0] * kSector),
                               written.begin() +
                                   static_cast<ptrdiff_t>(c.bad[0] * kSector + kSector));
            EXPECT_EQ(memcmp(marker.data(), "BAD SECTOR", 11), 0);
            for (uint64_t s : c.bad)
                std::copy(marker.begin(), marker.end(),
                          want.begin() + static_cast<ptrdiff_t>(s * kSector));
            EXPECT_TRUE(written == want);
            const dt::digests d = dt::digests_of(want);
            EXPECT_EQ(dt::line_with(o.out, "sha256:"), "sha256:       " + d.sha256);
            const size_t from = o.out.find("bad sectors:");
            ASSERT_NE(from, std::string::npos) << o.out;
            EXPECT_EQ(o.out.substr(from), c.listing + "dedovu: SUCCESS\n");
            if (std::string(dest_name) == "d.zeb") {
                /* The marker is the image's own, and the count is stored. */
                zt::handle_ptr zb = zt::open_image(dest);
                EXPECT_TRUE(zt::segment(zb.get(), "badflag") == marker);
                uint64_t n = 0;
                EXPECT_EQ(zb_get_quad(zb.get(), "badsectors", &n), 0);
                EXPECT_EQ(n, c.bad.size());
                EXPECT_EQ(dt::stored_hex(dest, "md5"), d.md5);
            }
            if (std::string(dest_name) == "d.E01") {
                /* The runs are its acquiry errors, the digest its MD5. */
                dt::ewf_record_ptr rec;
                ASSERT_NO_FATAL_FAILURE(dt::read_ewf_record(dest, rec));
                std::vector<uint64_t> listed;
                for (size_t i = 0; i < rec.r->error_count; i++)
                    for (uint64_t n = 0; n < rec.r->errors[i].count; n++)
                        listed.push_back(rec.r->errors[i].first + n);
                EXPECT_EQ(listed, c.bad);
                char md5[33];
                for (int i = 0; i < 16; i++)
                    snprintf(md5 + 2 * i, 3, "%02x", rec.r->md5[i]);
                EXPECT_EQ(md5, d.md5);
            }
            /* Each failed read is told once on standard error. */
            EXPECT_NE(o.err.find("dedovu: " + source + ": read error at byte "), std::string::npos)
                << o.err;
        }
    }
}

/* Eight unreadable sectors inside a 2 MiB stretch that buffered reads
 * fail whole: the stretch is read again around the page cache (O_DIRECT,
 * or where that is refused a fresh buffered descriptor), so only the
 * eight are marked, and the map says where they are. */
TEST(DedovuFaults, OnlyTheTrulyUnreadableSectorsAreMarked)
{
    const bytes data = dt::image_data(4u << 20);
    for (const bool refuse_direct : {false, true}) {
        for (const char *dest_name : {"d.zeb", "d.raw"}) {
            for (const char *retries : {"--retries=0", "--retries=2"}) {
                SCOPED_TRACE(std::string(dest_name) + " " + retries +
                             (refuse_direct ? " O_DIRECT refused" : ""));
                zt::TempDir dir;
                const std::string source = dir.file("s.raw"), dest = dir.file(dest_name);
                dt::make_raw(source, data);
                outcome o;
                std::vector<int> opens;
                {
                    planned_reads reads(source);
                    plan.windows = {{0, 4095}};
                    for (uint64_t s = 2048; s < 2056; s++)
                        plan.failing[s] = 1000;
                    plan.refuse_direct = refuse_direct;
                    o = convert({retries, source, dest});
                    opens = plan.open_flags;
                }
                ASSERT_EQ(o.status, 0) << o.err;
                const size_t from = o.out.find("bad sectors:");
                ASSERT_NE(from, std::string::npos) << o.out;
                EXPECT_EQ(o.out.substr(from),
                          "bad sectors:  8\n  from sector 2048: 8 sectors\ndedovu: SUCCESS\n");
                const bytes written = dt::image_bytes(dest);
                ASSERT_EQ(written.size(), data.size());
                bytes want = data;
                for (size_t s = 2048; s < 2056; s++)
                    std::copy(written.begin() + static_cast<ptrdiff_t>(s * kSector),
                              written.begin() + static_cast<ptrdiff_t>((s + 1) * kSector),
                              want.begin() + static_cast<ptrdiff_t>(s * kSector));
                EXPECT_TRUE(written == want) << "every other sector holds its bytes";
                EXPECT_EQ(memcmp(written.data() + 2048 * kSector, "BAD SECTOR", 10), 0);
                if (std::string(dest_name) == "d.zeb") {
                    EXPECT_EQ(dt::stored_text(dest, "bad_sector_map"), "2048 8\n");
                    EXPECT_EQ(dt::stored_hex(dest, "badsectors"), "0000000800000000");
                }
                /* Beside the library's own opens of the source, the tool
                 * opened it once more with O_DIRECT and, where that was
                 * refused, at once without. */
                const auto direct = std::find_if(opens.begin(), opens.end(),
                                                 [](int f) { return (f & O_DIRECT) != 0; });
                ASSERT_NE(direct, opens.end());
                EXPECT_EQ(std::count_if(opens.begin(), opens.end(),
                                        [](int f) { return (f & O_DIRECT) != 0; }),
                          1);
                if (refuse_direct) {
                    ASSERT_NE(direct + 1, opens.end());
                    EXPECT_EQ(direct[1] & O_DIRECT, 0);
                    EXPECT_EQ(direct + 2, opens.end());
                } else {
                    EXPECT_EQ(direct + 1, opens.end());
                }
            }
        }
    }
}

/* Nothing beside the source, which has its bytes. */
void expect_nothing_left(const zt::TempDir &dir, const bytes &data)
{
    EXPECT_EQ(dt::entries(dir.path()), std::vector<std::string>{"s.raw"});
    EXPECT_TRUE(zt::read_file(dir.file("s.raw")) == data);
}

/* A full disk from some write on, wherever that write falls: creating
 * the image, its metadata, its pages or its close.  The run ends with one
 * message that names DEST and the cause (after any the library gave);
 * a run whose writes were all made before the chosen one succeeds. */
TEST(DedovuFaults, FullDisk)
{
    struct dest_case {
        const char *name;
        std::vector<std::string> options;
    } dests[] = {
        {"d.zeb", {"--page-size=64K"}},
        {"d.zbd", {"--page-size=64K", "--max-file-size=256K"}},
        {"d.000", {"--max-file-size=256K"}},
        {"d.raw", {}},
    };
    for (const dest_case &dc : dests) {
        for (int nth : {1, 2, 3, 5, 8, 12, 20, 40, 80}) {
            SCOPED_TRACE(std::string(dc.name) + " from write " + std::to_string(nth));
            zt::TempDir dir;
            const bytes data = dt::image_data();
            dt::make_raw(dir.file("s.raw"), data);
            const std::string dest = dir.file(dc.name);
            std::vector<std::string> words = dc.options;
            words.insert(words.end(), {dir.file("s.raw"), dest});
            outcome o;
            int failures = 0;
            {
                zt::write_faults full(nth, ENOSPC, true);
                o = convert(words);
                failures = full.failures();
            }
            if (failures == 0) {
                EXPECT_EQ(o.status, 0) << o.err;
                continue;
            }
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "dedovu: FAILURE\n");
            ASSERT_FALSE(o.err.empty());
            const size_t last = o.err.rfind('\n', o.err.size() - 2);
            const std::string line = o.err.substr(last == std::string::npos ? 0 : last + 1);
            EXPECT_EQ(line.rfind("dedovu: " + dest + ": ", 0), 0u) << o.err;
            const std::string tail = ": No space left on device\n";
            EXPECT_EQ(line.substr(line.size() - std::min(line.size(), tail.size())), tail) << o.err;
            expect_nothing_left(dir, data);
        }
    }
}

TEST(DedovuFaults, Interrupted)
{
    for (int sig : {SIGINT, SIGTERM}) {
        for (const char *dest_name : {"d.zeb", "d.zbd", "d.raw", "d.E01"}) {
            SCOPED_TRACE(std::string(dest_name) + " " + strsignal(sig));
            zt::TempDir dir;
            const bytes data = dt::image_data();
            dt::make_raw(dir.file("s.raw"), data);
            const std::string dest = dir.file(dest_name);
            outcome o;
            {
                planned_reads reads(dir.file("s.raw"));
                plan.signal = sig;
                plan.signal_at = 5 * 65536 + 100;
                o = convert({"--page-size=64K", dir.file("s.raw"), dest});
            }
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "dedovu: FAILURE\n");
            EXPECT_EQ(o.err, "dedovu: " + dest + ": interrupted by " + strsignal(sig) +
                                 "; nothing was written\n");
            expect_nothing_left(dir, data);
        }
    }
}

/* One write that fails, wherever it falls in a signed conversion (plain
 * or encrypted, with and without --verify): the run either fails, with
 * nothing left, or gives an image that verifies whole against the
 * signer's certificate.  A signature that could not be stored (of "md5",
 * say, written again after the copy) never leaves a SUCCESS behind. */
TEST(DedovuFaults, ASignatureThatCannotBeWrittenFailsTheRun)
{
    zt::TempDir keys;
    const zt::pem_identity id = zt::make_identity(keys.path(), "id", 1024);
    zt::write_secret_file(keys.file("pass.txt"), std::string("a passphrase"));
    const bytes data = dt::image_data(2 * 4096 + 1000);
    struct variant {
        const char *label;
        std::vector<std::string> options;
        int every; /* of the failing writes tried, one in this many */
    } variants[] = {
        {"encrypted and signed", {"--passphrase-file=" + keys.file("pass.txt")}, 1},
        {"signed", {}, 3},
        {"signed, --verify", {"--verify"}, 7},
        {"encrypted and signed, --verify",
         {"--verify", "--passphrase-file=" + keys.file("pass.txt")},
         7},
    };
    for (const variant &v : variants) {
        SCOPED_TRACE(v.label);
        const bool encrypted =
            std::any_of(v.options.begin(), v.options.end(), [](const std::string &w) {
                return w.rfind("--passphrase-file=", 0) == 0;
            });
        auto words_in = [&](const zt::TempDir &dir) {
            std::vector<std::string> words = {"-q", "--page-size=4K", "--sign=" + id.key_file,
                                              "--cert=" + id.cert_file};
            words.insert(words.end(), v.options.begin(), v.options.end());
            words.insert(words.end(), {dir.file("s.raw"), dir.file("d.zeb")});
            return words;
        };
        int writes = 0;
        {
            zt::TempDir dir;
            dt::make_raw(dir.file("s.raw"), data);
            zt::write_faults none(1 << 30, EIO);
            const outcome o = convert(words_in(dir));
            ASSERT_EQ(o.status, 0) << o.err;
            writes = none.calls();
        }
        ASSERT_GT(writes, 20);
        int failed = 0, succeeded = 0;
        for (int nth = 1; nth <= writes; nth += v.every) {
            SCOPED_TRACE("write " + std::to_string(nth) + " of " + std::to_string(writes));
            zt::TempDir dir;
            dt::make_raw(dir.file("s.raw"), data);
            outcome o;
            {
                zt::write_faults once(nth, EIO);
                o = convert(words_in(dir));
            }
            if (o.status != 0) {
                failed++;
                EXPECT_EQ(o.status, 1);
                EXPECT_EQ(o.out, "");
                EXPECT_NE(o.err.find("dedovu: " + dir.file("d.zeb") + ": "), std::string::npos)
                    << o.err;
                expect_nothing_left(dir, data);
                continue;
            }
            succeeded++;
            /* What a run that succeeded left verifies whole. */
            zb_open_options oo = ZB_OPEN_OPTIONS_INIT;
            oo.flags = ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS;
            const std::string pass = "a passphrase";
            if (encrypted) {
                oo.passphrase = pass.data();
                oo.passphrase_length = pass.size();
            }
            zt::handle_ptr zb(zb_open_with_options(dir.file("d.zeb").c_str(), O_RDONLY, 0, &oo));
            ASSERT_NE(zb, nullptr);
            zb_verify_options vo = ZB_VERIFY_OPTIONS_INIT;
            vo.trusted_certificate_file = id.cert_file.c_str();
            vo.problem = [](void *, const zb_verify_problem *p) {
                ADD_FAILURE() << "problem: " << p->text;
            };
            zb_verify_report report = ZB_VERIFY_REPORT_INIT;
            EXPECT_EQ(zb_verify_image(zb.get(), &vo, &report), ZB_VERIFIED)
                << report.problems << " problems; " << o.err;
            EXPECT_TRUE(dt::image_bytes(dir.file("d.zeb")).empty() || !encrypted);
        }
        EXPECT_GT(failed, 0);
        EXPECT_GT(succeeded + failed, 0);
    }
}

} // namespace
