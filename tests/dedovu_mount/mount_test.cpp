/*
 * mount_test.cpp -- `dedovu mount` mounted in the test, over every
 * container the library opens: image.raw holds the image's bytes (its
 * SHA-256 and reads at any offset and size, across page boundaries, equal
 * the source's), info.txt is the text of `dedovu info`, segments/ holds
 * the metadata and nothing else, every change is refused with EROFS, the
 * image files stay as they were, and unmounting ends the process.
 *
 * Every test skips, saying why, when FUSE cannot mount here.
 */
#include "../conformance/containers.h"
#include "mounting.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>

namespace {

using zt::bytes;

/* 3 MiB + 3 sectors: several 64 KiB pages and a short last one, and mixed
 * content (noise, zeros, text). */
bytes image_bytes()
{
    bytes data = zt::pattern((3u << 20) + 1536, 41);
    std::fill(data.begin() + 1048576, data.begin() + 1048576 + 300000, 0);
    for (size_t i = 2 * 1048576; i < 2 * 1048576 + 200000; i++)
        data[i] = static_cast<unsigned char>("an examiner's notes "[i % 20]);
    return data;
}

std::string md5_of(const bytes &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char *>(md), len);
}

/* The names in a directory, without "." and "..", in listing order. */
std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

/* Every file under a path (the image's own files), with its bytes and its
 * modification time, to show that the mount changed none. */
std::map<std::string, std::pair<bytes, int64_t>> snapshot(const std::string &path)
{
    std::map<std::string, std::pair<bytes, int64_t>> files;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return files;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string &name : listing(path))
            for (auto &f : snapshot(path + "/" + name))
                files.insert(f);
        return files;
    }
    files[path] = {zt::read_file(path),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    return files;
}

/* The image's files: those beside the name that the maker made (all of
 * the temporary directory but the mount point and the process's log). */
std::map<std::string, std::pair<bytes, int64_t>> image_files(const zt::TempDir &dir)
{
    std::map<std::string, std::pair<bytes, int64_t>> all;
    for (const std::string &name : listing(dir.path()))
        if (name != "mnt" && name != "mount.err")
            for (auto &f : snapshot(dir.file(name)))
                all.insert(f);
    return all;
}

class Mounted : public ::testing::TestWithParam<zt::container> {
  protected:
    void SetUp() override
    {
        SKIP_WITHOUT_FUSE();
        data = image_bytes();
        name = GetParam().make(dir, data);
        ASSERT_FALSE(name.empty()) << "could not make the image";
        before = image_files(dir);
    }
    /* dedovu info's text for the image, run with the container's key. */
    std::string info_output() const
    {
        zt::opening_env env(GetParam());
        zt::run_result r = zt::run({DEDOVU_PATH, "info", name});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    /* Written by the library into a container that answers its digests as
     * segments (an EWF image keeps them in its record). */
    bool library_written() const
    {
        const std::string label = GetParam().label;
        return label != "raw" && label != "split_raw" && GetParam().driver_type != 7;
    }

    zt::TempDir dir;
    bytes data;
    std::string name;
    std::map<std::string, std::pair<bytes, int64_t>> before;
};

TEST_P(Mounted, ServesTheImageReadOnlyAndUnmountsCleanly)
{
    std::unique_ptr<zm::mount_session> m;
    {
        zt::opening_env env(GetParam());
        m = std::make_unique<zm::mount_session>(dir, name);
    }
    MOUNT_OR_SKIP(*m);

    EXPECT_EQ(listing(m->point()), (std::vector<std::string>{"image.raw", "info.txt", "segments"}));
    struct stat st;
    ASSERT_EQ(stat(m->path("image.raw").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), data.size());
    EXPECT_EQ(st.st_mode, S_IFREG | 0444u);

    /* Every byte, in one pass as a reader such as sha256sum makes it. */
    int error = 0;
    const bytes whole = zm::read_through(m->path("image.raw"), error);
    EXPECT_EQ(error, 0) << strerror(error);
    EXPECT_EQ(zt::sha256_hex(whole.data(), whole.size()), zt::sha256_hex(data.data(), data.size()));

    /* Reads at offsets and of sizes that straddle page (64 KiB), sector and
     * file (1 MiB) boundaries and the end. */
    struct read_case {
        uint64_t offset;
        size_t size;
    };
    const read_case reads[] = {
        {0, 1},           {65536 - 1, 2},     {65536 * 3 - 100, 70000}, {1048576 - 5, 10},
        {1048576, 65536}, {2097152 - 1, 513}, {data.size() - 7, 7},     {data.size() - 7, 100},
        {data.size(), 10}};
    for (const read_case &c : reads) {
        const bytes got = zm::pread_at(m->path("image.raw"), c.offset, c.size, error);
        ASSERT_EQ(error, 0) << c.offset;
        const size_t want = static_cast<size_t>(
            std::min<uint64_t>(c.size, data.size() - std::min<uint64_t>(c.offset, data.size())));
        ASSERT_EQ(got.size(), want) << c.offset;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + static_cast<long>(c.offset)))
            << c.offset;
    }

    /* info.txt: the text of dedovu info, then the pages missing inside the
     * image size (none here). */
    const bytes info = zt::read_file(m->path("info.txt"));
    const std::string expected_info = info_output();
    const std::string text(info.begin(), info.end());
    ASSERT_GE(text.size(), expected_info.size());
    EXPECT_EQ(text.substr(0, expected_info.size()), expected_info);
    const std::string rest = text.substr(expected_info.size());
    const int type = GetParam().driver_type;
    EXPECT_EQ(rest, type == 1 || type == 2 ? "missing pages:      0\n" : "");

    /* segments/: the metadata, and none of the pages, signatures or keys. */
    const std::vector<std::string> segs = listing(m->path("segments"));
    for (const std::string &s : segs) {
        EXPECT_LT(zb_page_number_of(s.c_str()), 0) << s;
        EXPECT_EQ(s.find("zebkey"), std::string::npos) << s;
        EXPECT_EQ(s.find("%2Faes256"), std::string::npos) << s;
        EXPECT_EQ(s.find("%2Fsha256"), std::string::npos) << s;
    }
    if (type == 0 || type == 5) {
        EXPECT_TRUE(segs.empty());
    } else {
        EXPECT_EQ(zt::read_file(m->path("segments/case_num")), zt::text("conformance"));
        if (library_written()) {
            EXPECT_EQ(zt::read_file(m->path("segments/acquisition_notes")), zt::text("notes"));
            const bytes md5 = zt::read_file(m->path("segments/md5"));
            EXPECT_EQ(std::string(md5.begin(), md5.end()), md5_of(data));
        }
    }

    /* Nothing under the mount point changes. */
    const std::string raw = m->path("image.raw");
    const std::string made = m->path("new");
    struct refusal {
        const char *what;
        std::function<int()> call;
    };
    const timeval times[2] = {{1, 0}, {2, 0}};
    const refusal refusals[] = {
        {"open for writing", [&] { return open(raw.c_str(), O_WRONLY); }},
        {"open for reading and writing", [&] { return open(raw.c_str(), O_RDWR); }},
        {"open with truncation", [&] { return open(raw.c_str(), O_RDONLY | O_TRUNC); }},
        {"create", [&] { return open(made.c_str(), O_WRONLY | O_CREAT, 0644); }},
        {"truncate", [&] { return truncate(raw.c_str(), 0); }},
        {"rename", [&] { return rename(raw.c_str(), made.c_str()); }},
        {"chmod", [&] { return chmod(raw.c_str(), 0666); }},
        {"chown", [&] { return chown(raw.c_str(), 1, 1); }},
        {"utimes", [&] { return utimes(raw.c_str(), times); }},
        {"unlink", [&] { return unlink(raw.c_str()); }},
        {"mkdir", [&] { return mkdir(made.c_str(), 0755); }},
        {"rmdir", [&] { return rmdir(m->path("segments").c_str()); }},
        {"symlink", [&] { return symlink("image.raw", made.c_str()); }},
        {"link", [&] { return link(raw.c_str(), made.c_str()); }},
        {"mknod", [&] { return mknod(made.c_str(), S_IFIFO | 0644, 0); }},
        {"setxattr", [&] { return setxattr(raw.c_str(), "user.x", "1", 1, 0); }},
    };
    for (const refusal &r : refusals) {
        errno = 0;
        const int result = r.call();
        const int e = errno;
        if (result >= 0 && (r.what[0] == 'o' || r.what[0] == 'c'))
            close(result);
        EXPECT_EQ(result, -1) << r.what;
        EXPECT_EQ(e, EROFS) << r.what << ": " << strerror(e);
    }
    EXPECT_EQ(listing(m->point()), (std::vector<std::string>{"image.raw", "info.txt", "segments"}));
    const std::string opts = zm::mount_options(m->point());
    EXPECT_NE(("," + opts + ",").find(",ro,"), std::string::npos) << opts;

    /* Unmounting ends the process, successfully and with nothing said. */
    EXPECT_EQ(m->unmount(), 0) << m->err();
    EXPECT_EQ(m->err(), "");
    EXPECT_FALSE(zm::is_mounted(m->point()));
    EXPECT_TRUE(image_files(dir) == before) << "the image's files changed";
}

INSTANTIATE_TEST_SUITE_P(AllContainers, Mounted, ::testing::ValuesIn(zt::all_containers()),
                         [](const ::testing::TestParamInfo<zt::container> &param) {
                             return std::string(param.param.label);
                         });

} // namespace
