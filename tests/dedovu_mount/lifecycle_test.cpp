/*
 * lifecycle_test.cpp -- the command line of `dedovu mount` (exact output
 * and status), its start in the background and in the foreground, its end
 * by unmount or by a signal with no process left behind, FUSE options
 * passed through, and several readers at once with each way of sharing the
 * image's handles, also when the key comes from a descriptor or from a
 * file that is gone by the time further handles are opened.
 */
#include "../conformance/containers.h"
#include "held_files.h"
#include "mounting.h"
#include "support/environment.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

namespace {

using zt::bytes;

const std::string kUsage =
    "usage: dedovu mount [options] IMAGE MOUNTPOINT\n"
    "  -f                    stay in the foreground (without it the command returns\n"
    "                        once the mount is ready)\n"
    "  -d                    print every FUSE request (implies -f)\n"
    "  -s                    serve one request at a time\n"
    "  -o OPTION[,OPTION]    FUSE mount options (allow_other, max_threads=N, ...)\n"
    "  -o handles=per-worker one handle on the image per busy worker (the default)\n"
    "  -o handles=shared     one handle on the image for every read\n"
    "  --salvage             show what a damaged image still holds (info.txt lists\n"
    "                        what was left out)\n"
    "  --help                this text\n"
    "  --version             the version\n"
    "Unmount with: fusermount3 -u MOUNTPOINT\n";

const char kPassphrase[] = "lifecycle passphrase";

/* A ZEB image of 64 KiB zlib pages; with a passphrase, encrypted. */
std::string write_zeb(const std::string &path, const bytes &data, const char *passphrase = nullptr)
{
    zt::scoped_env pass("ZEBLIB_PASSPHRASE", passphrase);
    zb_handle *zb = zb_open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (!zb)
        return "";
    zb_change_pagesize(zb, 65536);
    zb_set_compression(zb, ZB_COMPRESSION_ZLIB, 1);
    const bool ok = zb_write(zb, data.data(), data.size()) == static_cast<ptrdiff_t>(data.size());
    return zb_close(zb) == 0 && ok ? path : "";
}

bytes image_bytes() { return zt::pattern((2u << 20) + 12345, 17); }

struct Case {
    const char *what;
    std::vector<std::string> words;
    std::vector<std::string> env;
    std::string out, err;
    int status;
};

TEST(MountCommandLine, Table)
{
    zt::TempDir dir;
    const bytes data = image_bytes();
    ASSERT_FALSE(write_zeb(dir.file("plain.zeb"), data).empty());
    ASSERT_FALSE(write_zeb(dir.file("enc.zeb"), data, kPassphrase).empty());
    zt::write_secret_file(dir.file("huge"), std::string(64 * 1024 + 1, 'x'));
    mkdir(dir.file("mnt").c_str(), 0755);
    /* No source of a passphrase from the caller's environment. */
    zt::scoped_env a("ZEBLIB_PASSPHRASE", nullptr), b("ZEBLIB_PASSPHRASE_FILE", nullptr),
        c("ZEBLIB_PASSPHRASE_FD", nullptr), d("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE", nullptr);
    const std::string usage_error = "\n" + kUsage;
    const Case cases[] = {
        {"help", {"--help"}, {}, kUsage, "", 0},
        {"short help", {"-h"}, {}, kUsage, "", 0},
        {"version", {"--version"}, {}, "dedovu version 3.3.6\n", "", 0},
        {"nothing", {}, {}, "", "dedovu mount: no image given" + usage_error, 2},
        {"no mount point",
         {"plain.zeb"},
         {},
         "",
         "dedovu mount: no mount point given" + usage_error,
         2},
        {"three operands",
         {"plain.zeb", "mnt", "more"},
         {},
         "",
         "dedovu mount: one image and one mount point are taken" + usage_error,
         2},
        {"unknown letter",
         {"-x", "plain.zeb", "mnt"},
         {},
         "",
         "dedovu mount: invalid option -- 'x'" + usage_error,
         2},
        {"unknown word",
         {"--bogus", "plain.zeb", "mnt"},
         {},
         "",
         "dedovu mount: unrecognized option '--bogus'" + usage_error,
         2},
        {"handles",
         {"-o", "handles=many", "plain.zeb", "mnt"},
         {},
         "",
         "dedovu mount: handles=many: per-worker or shared" + usage_error,
         2},
        {"passphrase in the name",
         {"file://examiner:secret@localhost/enc.zeb", "mnt"},
         {},
         "",
         "dedovu mount: file://examiner:*****@localhost/enc.zeb: a passphrase in the image name "
         "is not taken; give it in ZEBLIB_PASSPHRASE_FILE or ZEBLIB_PASSPHRASE_FD" +
             usage_error,
         2},
        {"unknown mount option",
         {"-o", "nosuchoption", "plain.zeb", "mnt"},
         {},
         "",
         "fuse: unknown option(s): `-o nosuchoption'\n",
         2},
        {"missing mount point",
         {"plain.zeb", "nodir"},
         {},
         "",
         "fuse: bad mount point `nodir': No such file or directory\n",
         2},
        {"missing image",
         {"missing.zeb", "mnt"},
         {},
         "",
         "dedovu: missing.zeb: No such file or directory\n",
         1},
        {"missing image, foreground",
         {"-f", "missing.zeb", "mnt"},
         {},
         "",
         "dedovu: missing.zeb: No such file or directory\n",
         1},
        {"no key",
         {"enc.zeb", "mnt"},
         {},
         "",
         "dedovu: enc.zeb: the image is encrypted and no passphrase or key unlocked it\n",
         1},
        {"wrong passphrase",
         {"enc.zeb", "mnt"},
         {"ZEBLIB_PASSPHRASE=not it"},
         "",
         "zb_open: invalid passphrase\ndedovu: enc.zeb: the passphrase does not unlock the image "
         "key: Permission denied\n",
         1},
        {"passphrase file too large",
         {"enc.zeb", "mnt"},
         {"ZEBLIB_PASSPHRASE_FILE=huge"},
         "",
         "dedovu: ZEBLIB_PASSPHRASE_FILE: the file is larger than 64 KiB\n",
         1},
    };
    for (const Case &k : cases) {
        std::vector<std::string> argv{DEDOVU_PATH, "mount"};
        argv.insert(argv.end(), k.words.begin(), k.words.end());
        const zt::run_result r = zt::run(argv, k.env, dir.path());
        EXPECT_EQ(r.out, k.out) << k.what;
        EXPECT_EQ(r.err, k.err) << k.what;
        EXPECT_EQ(r.status, k.status) << k.what;
        EXPECT_FALSE(zm::is_mounted(dir.file("mnt"))) << k.what;
        if (zm::is_mounted(dir.file("mnt")))
            zm::fusermount_unmount(dir.file("mnt"), true);
    }
}

TEST(MountLifecycle, InTheBackgroundReturnsOnceReadyAndEndsAtUnmount)
{
    SKIP_WITHOUT_FUSE();
    zt::TempDir dir;
    const bytes data = image_bytes();
    const std::string name = write_zeb(dir.file("bg.zeb"), data);
    ASSERT_FALSE(name.empty());
    const std::string point = dir.file("mnt");
    mkdir(point.c_str(), 0755);
    const zt::run_result r = zt::run({DEDOVU_PATH, "mount", name, point});
    if (r.status != 0 && r.err.find("ermi") != std::string::npos)
        GTEST_SKIP() << "no permission to mount a FUSE file system here: " << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    /* Ready when the command returned: no waiting for it here. */
    EXPECT_TRUE(zm::is_mounted(point));
    int error = 0;
    EXPECT_TRUE(zm::read_through(point + "/image.raw", error) == data);
    EXPECT_EQ(zm::processes_with_argument(point).size(), 1u);
    EXPECT_EQ(zm::fusermount_unmount(point), 0);
    EXPECT_TRUE(zm::no_process_with_argument(point)) << "the mount's process is still there";
    EXPECT_FALSE(zm::is_mounted(point));
    if (zm::is_mounted(point))
        zm::fusermount_unmount(point, true);
}

TEST(MountLifecycle, ASignalInTheForegroundUnmountsAndEnds)
{
    SKIP_WITHOUT_FUSE();
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        zt::TempDir dir;
        const std::string name = write_zeb(dir.file("sig.zeb"), image_bytes());
        ASSERT_FALSE(name.empty());
        zm::mount_session m(dir, name);
        MOUNT_OR_SKIP(m);
        EXPECT_EQ(m.stop_with(sig), 0) << m.err();
        EXPECT_FALSE(zm::is_mounted(m.point()));
        EXPECT_TRUE(zm::no_process_with_argument(m.point(), 5));
    }
}

TEST(MountLifecycle, FuseOptionsPassThrough)
{
    SKIP_WITHOUT_FUSE();
    zt::TempDir dir;
    const std::string name = write_zeb(dir.file("opt.zeb"), image_bytes());
    ASSERT_FALSE(name.empty());
    zm::mount_session m(dir, name, {"-o", "allow_other,max_threads=3", "-o", "rw"});
    MOUNT_OR_SKIP(m);
    const std::string opts = "," + zm::mount_options(m.point()) + ",";
    EXPECT_NE(opts.find(",allow_other,"), std::string::npos) << opts;
    EXPECT_NE(opts.find(",ro,"), std::string::npos) << "read-only whatever is asked: " << opts;
    EXPECT_EQ(open(m.path("image.raw").c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(m.unmount(), 0);
}

/* The descriptors the process holds open on the image's files. */
size_t descriptors_on(pid_t pid, const std::string &image)
{
    size_t n = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    while (dirent *e = readdir(d)) {
        char target[4096];
        const ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind(image, 0) == 0)
            n++;
    }
    closedir(d);
    return n;
}

/* Eight threads at once, half with a descriptor each and half sharing
 * one, read at pseudo-random offsets and sizes: false at the first read
 * whose bytes differ from the source. */
bool readers_agree(const std::string &raw, const bytes &data)
{
    std::atomic<bool> ok{true};
    const int shared = open(raw.c_str(), O_RDONLY);
    if (shared < 0)
        return false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            const int fd = t % 2 ? open(raw.c_str(), O_RDONLY) : shared;
            uint32_t x = 2463534242u + static_cast<uint32_t>(t) * 7919u;
            bytes buf(200000);
            for (int i = 0; i < 150 && ok; i++) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                const size_t at = x % data.size();
                const size_t n = 1 + (x >> 7) % buf.size();
                const ssize_t got = pread(fd, buf.data(), n, static_cast<off_t>(at));
                const size_t want = std::min(n, data.size() - at);
                if (got != static_cast<ssize_t>(want) ||
                    !std::equal(buf.begin(), buf.begin() + got,
                                data.begin() + static_cast<long>(at)))
                    ok = false;
            }
            if (fd != shared)
                close(fd);
        });
    for (auto &t : threads)
        t.join();
    close(shared);
    return ok;
}

/* ---- readers at once, made to overlap ----
 *
 * Whether two readers' requests are in the mount at the same time is up to
 * the scheduler (on two busy cores they often are not).  So the image lives
 * in the test's own file system (held_files), whose next read the test holds:
 * the first read keeps its handle busy in the file system, and only then is
 * the second read made, which finds every handle busy whatever the
 * scheduler does. */

/* Two pages the mount has not read when it starts, far apart. */
constexpr uint64_t kFirstRead = 16 * 65536 + 100, kSecondRead = 26 * 65536 + 7;
constexpr size_t kReadSize = 4096;

#define HELD_OR_SKIP(held)                                                                         \
    do {                                                                                           \
        if (!(held).ready())                                                                       \
            GTEST_SKIP() << "cannot mount the test's own file system: " << (held).failure();       \
    } while (0)

/* A read of image.raw on a thread of its own: its bytes, or the error.
 * Going out of scope lets a held read go first, so that a test that stops
 * early does not wait for itself. */
class background_read {
  public:
    background_read(const zm::mount_session &m, uint64_t at, zm::held_files &held)
        : held_(held), thread_([this, path = m.path("image.raw"), at] {
              got_ = zm::pread_at(path, at, kReadSize, error_);
          })
    {
    }
    ~background_read()
    {
        if (thread_.joinable()) {
            held_.release();
            thread_.join();
        }
    }
    /* Waits for the read: true when it gave the bytes of data at its offset. */
    bool agrees(const bytes &data, uint64_t at)
    {
        thread_.join();
        if (error_ != 0 || got_.size() != kReadSize)
            ADD_FAILURE() << "the read at " << at << " gave "
                          << (error_ ? strerror(error_) : std::to_string(got_.size()) + " bytes");
        return error_ == 0 && got_ == zt::slice(data, at, kReadSize);
    }

  private:
    zm::held_files &held_;
    bytes got_;
    int error_ = 0;
    std::thread thread_;
};

/* Waits until the mount's standard error holds the text; false after a
 * minute (a bound on a hang, not a timing). */
bool wait_for_message(const zm::mount_session &m, const std::string &text)
{
    for (int i = 0; i < 60 * 200; i++) {
        if (m.err().find(text) != std::string::npos)
            return true;
        usleep(5000);
    }
    return false;
}

/* The image's backing directory, the test's file system over it, and the
 * image's name in it. */
struct held_image {
    explicit held_image(const zt::TempDir &dir)
        : backing(make_dir(dir.file("files"))), held(backing, dir.file("held"))
    {
    }
    static std::string make_dir(const std::string &d)
    {
        mkdir(d.c_str(), 0755);
        return d;
    }
    std::string backing;
    zm::held_files held;
};

TEST(MountReaders, SeveralAtOnceGetTheRightBytesWithEitherWayOfSharingHandles)
{
    SKIP_WITHOUT_FUSE();
    for (const char *handles : {"shared", "per-worker"}) {
        SCOPED_TRACE(handles);
        const bool shared = std::string(handles) == "shared";
        zt::TempDir dir;
        held_image h(dir);
        HELD_OR_SKIP(h.held);
        const bytes data = image_bytes();
        ASSERT_FALSE(write_zeb(h.backing + "/r.zeb", data).empty());
        const std::string name = h.held.path("r.zeb");
        zm::mount_session m(dir, name, {"-o", std::string("handles=") + handles});
        MOUNT_OR_SKIP(m);

        h.held.hold_next_read();
        background_read first(m, kFirstRead, h.held);
        ASSERT_TRUE(h.held.wait_until_held()) << "the first read did not reach the image's file";
        if (shared) {
            /* The second read can only wait for the one handle. */
            background_read second(m, kSecondRead, h.held);
            h.held.release();
            EXPECT_TRUE(second.agrees(data, kSecondRead));
        } else {
            /* Every handle busy: the second read gets one of its own. */
            int error = 0;
            EXPECT_TRUE(zm::pread_at(m.path("image.raw"), kSecondRead, kReadSize, error) ==
                        zt::slice(data, kSecondRead, kReadSize))
                << strerror(error);
            EXPECT_GE(descriptors_on(m.pid(), name), 2u);
            h.held.release();
        }
        EXPECT_TRUE(first.agrees(data, kFirstRead));

        EXPECT_TRUE(readers_agree(m.path("image.raw"), data));
        if (shared) {
            EXPECT_EQ(descriptors_on(m.pid(), name), 1u);
        }
        EXPECT_EQ(m.unmount(), 0);
        EXPECT_EQ(m.err(), "");
    }
}

TEST(MountReaders, FurtherHandlesGetTheKeyOfAnEncryptedImage)
{
    SKIP_WITHOUT_FUSE();
    /* The passphrase from a descriptor (read to its end by the first
     * open), and from a file removed once the mount is up. */
    for (const bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "passphrase file" : "passphrase descriptor");
        zt::TempDir dir;
        held_image h(dir);
        HELD_OR_SKIP(h.held);
        const bytes data = image_bytes();
        ASSERT_FALSE(write_zeb(h.backing + "/enc.zeb", data, kPassphrase).empty());
        const std::string name = h.held.path("enc.zeb");
        const std::string file = dir.file("pass");
        zt::write_secret_file(file, std::string(kPassphrase));
        std::unique_ptr<zm::mount_session> m;
        {
            std::unique_ptr<zt::scoped_env> by_file;
            std::unique_ptr<zt::passphrase_fd> by_fd;
            if (from_file)
                by_file = std::make_unique<zt::scoped_env>("ZEBLIB_PASSPHRASE_FILE", file.c_str());
            else
                by_fd = std::make_unique<zt::passphrase_fd>(kPassphrase);
            m = std::make_unique<zm::mount_session>(dir, name);
        }
        MOUNT_OR_SKIP(*m);
        unlink(file.c_str());

        /* The first handle busy: the second read opens a further handle,
         * which must decrypt to the same bytes.  (Keys.* show in this
         * process that every later open with the captured keys decrypts.) */
        h.held.hold_next_read();
        background_read first(*m, kFirstRead, h.held);
        ASSERT_TRUE(h.held.wait_until_held()) << "the first read did not reach the image's file";
        int error = 0;
        EXPECT_TRUE(zm::pread_at(m->path("image.raw"), kSecondRead, kReadSize, error) ==
                    zt::slice(data, kSecondRead, kReadSize))
            << strerror(error);
        EXPECT_GT(descriptors_on(m->pid(), name), 1u);
        h.held.release();
        EXPECT_TRUE(first.agrees(data, kFirstRead));

        EXPECT_TRUE(readers_agree(m->path("image.raw"), data));
        EXPECT_EQ(m->unmount(), 0);
        EXPECT_EQ(m->err(), "") << "a further handle could not be opened";
    }
}

TEST(MountReaders, AFurtherHandleOnAnImageThatChangedIsNotUsed)
{
    SKIP_WITHOUT_FUSE();
    zt::TempDir dir;
    held_image h(dir);
    HELD_OR_SKIP(h.held);
    const bytes data = image_bytes();
    ASSERT_FALSE(write_zeb(h.backing + "/r.zeb", data).empty());
    const std::string name = h.held.path("r.zeb");
    zm::mount_session m(dir, name);
    MOUNT_OR_SKIP(m);
    /* Another image under the name: the mount keeps reading the one it
     * opened, and opens no handle on the other. */
    ASSERT_FALSE(write_zeb(h.backing + "/other.zeb", zt::pattern(100000, 3)).empty());
    ASSERT_EQ(rename(h.held.path("other.zeb").c_str(), name.c_str()), 0);

    /* The first handle busy: the second read makes the mount try a further
     * handle, which finds the other image and is given up; the second read
     * then waits for the first handle. */
    const std::string refused = "dedovu: cannot open another handle on the image (Stale file "
                                "handle); reads share the 1 open\n";
    h.held.hold_next_read();
    background_read first(m, kFirstRead, h.held);
    ASSERT_TRUE(h.held.wait_until_held()) << "the first read did not reach the image's file";
    background_read second(m, kSecondRead, h.held);
    EXPECT_TRUE(wait_for_message(m, refused)) << m.err();
    h.held.release();
    EXPECT_TRUE(first.agrees(data, kFirstRead));
    EXPECT_TRUE(second.agrees(data, kSecondRead));

    EXPECT_TRUE(readers_agree(m.path("image.raw"), data));
    /* One descriptor: the first handle's, on the file now replaced. */
    EXPECT_EQ(descriptors_on(m.pid(), name), 1u);
    EXPECT_EQ(descriptors_on(m.pid(), name + " (deleted)"), 1u);
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(m.err(), refused);
}

} // namespace
