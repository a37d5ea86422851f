/*
 * bad_device_test.cpp -- acquiring a block device with unreadable sectors:
 * a 32 MiB file served by bad_disk (FUSE, EIO for 8 sectors at 20480 and
 * one at 40000) under a read-only loop device.  dedovu marks exactly those
 * 9 sectors, with and without retries, and every other byte is the
 * device's; GNU ddrescue with direct access maps the same 9, and its
 * mapfile given to dedovu convert for its copy marks the same sectors.
 * Needs root, FUSE, a free loop device and ddrescue; skipped without.
 */
#include "mounting.h"
#include "support/support.h"

#include <gtest/gtest.h>
#include <zeblib.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

using zt::bytes;

constexpr uint64_t kSize = 32u << 20;
const std::vector<uint64_t> kBad = {20480, 20481, 20482, 20483, 20484, 20485, 20486, 20487, 40000};

/* bad_disk on dir/bad over a backing file, and a read-only loop device on
 * its file; both undone on destruction. */
class bad_device {
  public:
    bad_device(const zt::TempDir &dir, const std::string &backing)
        : point_(dir.file("bad")), err_(dir.file("bad_disk.err"))
    {
        mkdir(point_.c_str(), 0755);
        pid_ = fork();
        if (pid_ == 0) {
            const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(e, 1);
            dup2(e, 2);
            execl(BAD_DISK_PATH, BAD_DISK_PATH, backing.c_str(), "20480-20487,40000",
                  point_.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        /* Until the mount is there or bad_disk has given up: a minute bounds
         * a hang, so that a slow start on a loaded machine does not skip
         * the test. */
        struct stat st {};
        for (int i = 0; i < 60 * 40 && !(stat((point_ + "/disk").c_str(), &st) == 0 &&
                                         static_cast<uint64_t>(st.st_size) == kSize);
             i++) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (static_cast<uint64_t>(st.st_size) != kSize) {
            const bytes said = zt::read_file(err_);
            why_ = "bad_disk did not mount: " + std::string(said.begin(), said.end());
            return;
        }
        const zt::run_result made =
            zt::run({"/sbin/losetup", "-f", "--show", "-r", point_ + "/disk"});
        device_ = made.out.substr(0, made.out.find('\n'));
        if (made.status != 0 || device_.empty()) {
            why_ = "no loop device: " + made.err;
            device_.clear();
        }
    }
    ~bad_device()
    {
        if (!device_.empty())
            zt::run({"/sbin/losetup", "-d", device_});
        if (pid_ > 0) {
            zm::fusermount_unmount(point_);
            int st = 0;
            for (int i = 0; i < 200 && waitpid(pid_, &st, WNOHANG) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            if (waitpid(pid_, &st, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                zm::fusermount_unmount(point_, true);
            }
        }
    }
    bad_device(const bad_device &) = delete;
    bad_device &operator=(const bad_device &) = delete;
    const std::string &device() const { return device_; }
    const std::string &why() const { return why_; }

  private:
    std::string point_, err_, device_, why_;
    pid_t pid_ = -1;
};

std::string stored_text(const std::string &image, const char *name)
{
    zt::handle_ptr zb = zt::open_image(image);
    if (!zb)
        return "";
    const bytes v = zt::segment(zb.get(), name);
    return std::string(v.begin(), v.end());
}

bytes image_bytes(const std::string &image)
{
    zt::handle_ptr zb = zt::open_image(image);
    const int64_t size = zb ? zb_get_imagesize(zb.get()) : -1;
    return size < 0 ? bytes() : zt::read_at(zb.get(), 0, static_cast<size_t>(size));
}

/* The device's bytes, with the marker of the image in each bad sector. */
bytes with_markers(bytes data, const std::string &image)
{
    zt::handle_ptr zb = zt::open_image(image);
    const bytes marker = zt::segment(zb.get(), "badflag");
    EXPECT_EQ(marker.size(), 512u);
    for (uint64_t s : kBad)
        std::copy(marker.begin(), marker.end(), data.begin() + static_cast<ptrdiff_t>(s * 512));
    return data;
}

TEST(BadDevice, OnlyTheUnreadableSectorsAreMarked)
{
    SKIP_WITHOUT_FUSE();
    if (geteuid() != 0)
        GTEST_SKIP() << "a loop device needs root";
    if (zt::run({"/bin/sh", "-c", "command -v ddrescue"}).status != 0)
        GTEST_SKIP() << "ddrescue (package gddrescue) is missing";
    zt::TempDir dir;
    const bytes data = zt::pattern(kSize, 9);
    zt::write_file(dir.file("backing"), data);
    bad_device dev(dir, dir.file("backing"));
    if (dev.device().empty())
        GTEST_SKIP() << dev.why();

    for (const char *retries : {"--retries=0", "--retries=2"}) {
        SCOPED_TRACE(retries);
        const std::string dest = std::string("d") + retries[10] + ".zeb";
        const zt::run_result r =
            zt::run({DEDOVU_PATH, "convert", retries, dev.device(), dest}, {}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        const size_t from = r.out.find("bad sectors:");
        ASSERT_NE(from, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(from), "bad sectors:  9\n  from sector 20480: 8 sectors\n"
                                      "  from sector 40000: 1 sector\ndedovu: SUCCESS\n");
        EXPECT_EQ(stored_text(dir.file(dest), "bad_sector_map"), "20480 8\n40000 1\n");
        EXPECT_EQ(stored_text(dir.file(dest), "acquisition_device"), dev.device());
        EXPECT_TRUE(image_bytes(dir.file(dest)) == with_markers(data, dir.file(dest)));
    }

    /* ddrescue with direct access maps the same sectors; its map given with
     * its copy marks them in DEST. */
    const zt::run_result rescue =
        zt::run({"/bin/sh", "-c",
                 "exec ddrescue -q -d -b 512 '" + dev.device() + "' rescued.img rescued.map"},
                {}, dir.path());
    ASSERT_EQ(rescue.status, 0) << rescue.err;
    const zt::run_result log =
        zt::run({"/bin/sh", "-c", "ddrescuelog -b 512 -l- rescued.map | tr '\\n' ' '"}, {},
                dir.path());
    EXPECT_EQ(log.out, "20480 20481 20482 20483 20484 20485 20486 20487 40000 ");
    const zt::run_result r =
        zt::run({DEDOVU_PATH, "convert", "-q", "--bad-map=rescued.map", "rescued.img", "e.zeb"}, {},
                dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stored_text(dir.file("e.zeb"), "bad_sector_map"), "20480 8\n40000 1\n");
    EXPECT_TRUE(image_bytes(dir.file("e.zeb")) == with_markers(data, dir.file("e.zeb")));
    /* And back: info writes the map as ddrescue's, which says the same. */
    ASSERT_EQ(zt::run({DEDOVU_PATH, "info", "--map=back.map", "e.zeb"}, {}, dir.path()).status, 0);
    const zt::run_result back =
        zt::run({"/bin/sh", "-c", "ddrescuelog -b 512 -l- back.map | tr '\\n' ' '"}, {},
                dir.path());
    EXPECT_EQ(back.out, log.out);
}

} // namespace
