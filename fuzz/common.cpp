/*
 * common.cpp -- the scratch directory, file helpers and the read sequence of
 * the fuzz targets.
 */
#include "common.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fz {

namespace {

std::string made_dir;

void remove_scratch() { remove_tree(made_dir); }

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    ::remove(path);
    return 0;
}

/* Messages of the library are of no use while fuzzing. */
int quiet_reporter(const char *, ...) { return 0; }

} // namespace

const std::string &scratch_dir()
{
    if (made_dir.empty()) {
        struct stat st;
        const char *base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : nullptr;
        if (!base)
            base = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
        std::string tmpl = std::string(base) + "/zeblib-fuzz-XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back(0);
        if (!mkdtemp(name.data())) {
            perror("mkdtemp");
            abort();
        }
        made_dir = name.data();
        atexit(remove_scratch);
    }
    return made_dir;
}

std::string scratch(const std::string &name) { return scratch_dir() + "/" + name; }

void write_file(const std::string &path, const void *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
        perror(path.c_str());
        abort();
    }
}

void write_file(const std::string &path, const bytes &data)
{
    write_file(path, data.data(), data.size());
}

bytes read_file(const std::string &path)
{
    bytes out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        perror(path.c_str());
        abort();
    }
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

void remove_tree(const std::string &path)
{
    if (!path.empty())
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void read_image(zb_handle *zb)
{
    zb_set_reporter(zb, quiet_reporter);
    zb_vnode_info info{};
    zb_vstat(zb, &info);
    zb_get_imagesize(zb);
    zb_is_paged(zb);

    static std::vector<unsigned char> segbuf(kSegmentBuffer);
    std::vector<std::string> names;
    zb_rewind_seg(zb);
    for (size_t i = 0; i < 4 * kMaxSegments; i++) {
        char name[128];
        uint32_t arg = 0;
        size_t len = segbuf.size();
        int r = zb_get_next_seg(zb, name, sizeof name, &arg, segbuf.data(), &len);
        if (r == -1)
            break;
        if (r != 0) {
            /* Too large for the buffer or damaged: the enumeration may still
             * go on past it, as a caller listing segments would try. */
            continue;
        }
        name[sizeof name - 1] = 0;
        if (names.size() < kMaxSegments)
            names.emplace_back(name);
    }
    /* Names and lengths only, as a listing does; then with a data buffer
     * too small for most values, stopping at the first that does not fit. */
    zb_rewind_seg(zb);
    for (size_t i = 0; i < kMaxSegments; i++) {
        char name[128];
        size_t len = 0;
        if (zb_get_next_seg(zb, name, sizeof name, nullptr, nullptr, &len) != 0)
            break;
    }
    zb_rewind_seg(zb);
    for (size_t i = 0; i < kMaxSegments; i++) {
        char name[128];
        uint32_t arg = 0;
        size_t len = 3;
        if (zb_get_next_seg(zb, name, sizeof name, &arg, segbuf.data(), &len) != 0)
            break;
    }
    for (const std::string &name : names) {
        uint32_t arg = 0;
        size_t len = 0;
        /* Probe for the length, then read into a buffer of that length. */
        if (zb_get_seg(zb, name.c_str(), &arg, nullptr, &len) == 0 && len <= segbuf.size())
            zb_get_seg(zb, name.c_str(), &arg, segbuf.data(), &len);
        len = 7;
        zb_get_seg(zb, name.c_str(), &arg, segbuf.data(), &len); /* too small a buffer */
    }
    uint64_t quad = 0;
    zb_get_quad(zb, "imagesize", &quad);

    static std::vector<unsigned char> buf(1 << 20);
    const size_t chunks[] = {1 << 20, 4096, 1, 65536, 511, 131072};
    /* An image of tiny pages costs a page lookup for every few bytes (about
     * a microsecond each without the sanitizers): the pages read are bounded
     * as well as the bytes. */
    uint64_t limit = kMaxImageBytes;
    if (uint32_t ps = zb_page_size(zb))
        limit = std::min<uint64_t>(limit, ps * kMaxImagePages);
    uint64_t total = 0;
    if (zb_seek(zb, 0, SEEK_SET) == 0) {
        for (size_t i = 0; total < limit; i++) {
            size_t chunk = chunks[i % (sizeof chunks / sizeof chunks[0])];
            ptrdiff_t got = zb_read(zb, buf.data(), std::min<uint64_t>(chunk, limit - total));
            if (got <= 0)
                break;
            total += static_cast<uint64_t>(got);
        }
    }
    int64_t size = zb_get_imagesize(zb);
    if (size > 0) {
        /* The last bytes, from a little before the end and from beyond it. */
        if (zb_seek(zb, size > 1000 ? size - 1000 : 0, SEEK_SET) >= 0)
            zb_read(zb, buf.data(), std::min<uint64_t>(4096, limit));
        if (zb_seek(zb, size + 10, SEEK_SET) >= 0)
            zb_read(zb, buf.data(), 16);
    }
    zb_seek(zb, -1, SEEK_SET);
    zb_at_end(zb);
}

int open_mode_for(size_t input_size) { return input_size % 2 ? ZB_FILL_MISSING_PAGES : 0; }

std::vector<std::string> segment_names(zb_handle *zb)
{
    std::vector<std::string> names;
    if (zb_rewind_seg(zb) != 0)
        return names;
    for (size_t i = 0; i < kMaxSegments; i++) {
        char name[128];
        size_t len = 0;
        const int r = zb_get_next_seg(zb, name, sizeof name, nullptr, nullptr, &len);
        if (r == -1)
            break;
        name[sizeof name - 1] = 0;
        names.emplace_back(r == 0 ? name : "<" + std::to_string(r) + ">");
    }
    return names;
}

namespace {

uint64_t size_of(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

} // namespace

void check_salvage_record(zb_handle *zb)
{
    const zb_salvage_entry *e = nullptr;
    size_t n = 0;
    if (zb_get_salvage_record(zb, &e, &n) != 1 || (n > 0 && !e))
        abort(); /* a salvage open without its record */
    std::string file;
    uint64_t end = 0;
    for (size_t i = 0; i < n; i++) {
        if (!e[i].file || !e[i].message || !e[i].message[0])
            abort();
        for (const char *c = e[i].message; *c; c++)
            if (static_cast<unsigned char>(*c) < 0x20 || static_cast<unsigned char>(*c) > 0x7e)
                abort(); /* text from the image reaches the record unescaped */
        const uint32_t k = e[i].kind;
        if (k != ZB_SALVAGE_CUT_OFF && k != ZB_SALVAGE_DAMAGED && k != ZB_SALVAGE_LONG_NAME)
            continue;
        /* Byte ranges lie inside their file, in order, without overlap. */
        if (file != e[i].file) {
            file = e[i].file;
            end = 0;
        }
        if (e[i].length == 0 || e[i].offset < end || e[i].offset + e[i].length < e[i].offset ||
            e[i].offset + e[i].length > size_of(e[i].file))
            abort();
        end = e[i].offset + e[i].length;
    }
}

zb_handle *open_salvage(const std::string &name, int mode, const char *passphrase)
{
    zb_open_options o = ZB_OPEN_OPTIONS_INIT;
    o.flags = ZB_OPEN_OPT_SALVAGE | ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS;
    o.passphrase = passphrase;
    o.passphrase_length = passphrase ? strlen(passphrase) : 0;
    o.reporter = [](void *, const char *) {};
    zb_handle *zb = zb_open_with_options(name.c_str(), O_RDONLY, mode, &o);
    if (zb)
        check_salvage_record(zb);
    return zb;
}

void open_and_read(const std::string &name, int mode)
{
    zb_handle *zb = zb_open(name.c_str(), O_RDONLY, mode);
    std::vector<std::string> strict_names;
    const bool strict_opened = zb != nullptr;
    if (zb) {
        strict_names = segment_names(zb);
        read_image(zb);
        zb_close(zb);
    } else if (errno == 0 || !zb_get_last_open_error()[0]) {
        abort(); /* a failed open that does not say why */
    }

    /* The salvage open of the same file: whatever the strict open takes it
     * takes too, with the same segments; what it takes besides is read
     * like any image. */
    zb = open_salvage(name, mode, nullptr);
    if (!zb) {
        if (strict_opened || errno == 0 || !zb_get_last_open_error()[0])
            abort();
        return;
    }
    if (strict_opened && segment_names(zb) != strict_names)
        abort();
    read_image(zb);
    zb_close(zb);
}

} // namespace fz
