/*
 * zeblib.cpp -- image handles: library initialisation, the open sequence
 * (probing the driver table, filling the handle, key handling, basic sizes),
 * closing, the per-handle stat cache, and the image-name helpers.
 */
#include "zeblib/handle.h"

#include "crypto/crypto.h"

#include <zb_segment_list.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

char zb_last_open_error[64];

namespace {

bool initialised = false;

/* SHA-256 of a 4096-byte buffer of zeros whose byte 1 is 1. */
const unsigned char buf4k_sha256[32] = {
    0x90, 0x18, 0xbb, 0xab, 0x39, 0x27, 0x49, 0xb2, 0x83, 0x1f, 0xba, 0x33, 0xc3, 0xf7, 0xdf, 0xed,
    0x67, 0xae, 0x11, 0x8d, 0x88, 0x3f, 0xe9, 0x2a, 0xe4, 0x21, 0xf7, 0xfa, 0x7d, 0xa7, 0x24, 0x8c};

[[noreturn]] void self_test_failed()
{
    fprintf(stderr, "%s:%d: zb_library_init: Assertion `md256[i]==buf4k_sha256[i]' failed.\n",
            __FILE__, __LINE__);
    abort();
}

char *dup_text(const char *s, size_t n)
{
    char *d = static_cast<char *>(malloc(n + 1));
    if (!d)
        return nullptr;
    memcpy(d, s, n);
    d[n] = 0;
    return d;
}

void set_out(char **out, const char *s, size_t n)
{
    if (out)
        *out = dup_text(s, n);
}

int cache_pages_from_environment()
{
    const char *s = getenv("ZEBLIB_CACHE_PAGES");
    if (!s)
        return 32;
    long n = strtol(s, nullptr, 10);
    if (n < 1)
        return 32;
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

bool segment_exists(zb_handle *zb, const char *name)
{
    return zb_get_seg(zb, name, nullptr, nullptr, nullptr) == 0;
}

} // namespace

void zb_library_init()
{
    unsigned char buf[4096] = {};
    buf[1] = 1;
    unsigned char md256[32];
    unsigned int mdlen = 0;
    if (EVP_Digest(buf, sizeof buf, md256, &mdlen, EVP_sha256(), nullptr) != 1)
        self_test_failed();
    for (int i = 0; i < 32; i++)
        if (md256[i] != buf4k_sha256[i])
            self_test_failed();
    zb_sha256(buf, sizeof buf, md256);
    for (int i = 0; i < 32; i++)
        if (md256[i] != buf4k_sha256[i])
            self_test_failed();

    if (const char *path = getenv("ZEBLIB_TRACEFILE")) {
        /* Created or emptied, written from the start. */
        zb_trace_file = fopen(path, "w");
        if (zb_trace_file) {
            fputs("============================\n", zb_trace_file);
            fputs("ZEBLIB trace started\n", zb_trace_file);
            setvbuf(zb_trace_file, nullptr, _IOLBF, 0);
        }
    }
    initialised = true;
}

zb_handle *zb_open(const char *name, int flags, int mode)
{
    if (!initialised)
        zb_library_init();
    if ((flags & O_ACCMODE) == O_WRONLY) {
        errno = EINVAL;
        return nullptr;
    }
    int exists = (flags & O_CREAT) ? 0 : 1;
    for (int i = 0; zb_drivers[i]; i++) {
        const zb_vnode *v = zb_drivers[i];
        if (v->identify && v->identify(name, exists) == 1)
            return zb_open_with(name, flags, mode, v);
    }
    errno = exists ? ENOENT : EINVAL;
    return nullptr;
}

zb_handle *zb_open_with(const char *name, int flags, int mode, const zb_vnode *v)
{
    if (!initialised)
        zb_library_init();
    zb_handle *zb = new (std::nothrow) zb_handle{};
    if (!zb) {
        errno = ENOMEM;
        return nullptr;
    }
    zb->crypto = zb_crypto_new();
    zb->v = v;
    zb->version = 2;
    zb->open_flags = static_cast<uint32_t>(flags); /* no binary-mode flag on this platform */
    zb->open_mode = static_cast<uint32_t>(mode);
    zb->image_sectorsize = 512;
    zb->reporter = zb_default_reporter;
    zb->badflag.assign(512, 0);

    zb_split_url(name, &zb->url_protocol, &zb->url_host, &zb->url_user, &zb->url_password,
                 &zb->url_port, &zb->filename);
    if (zb->url_password && zb->url_password[0] == 0) {
        free(zb->url_password);
        zb->url_password = nullptr;
    }
    if (!zb->url_password)
        zb_gather_passphrase(zb);

    zb->file_exists = (zb->filename && access(zb->filename, R_OK) == 0) ? 1 : 0;

    zb_cache_resize(zb, cache_pages_from_environment());

    if (flags & ZB_OPEN_SETUP_ONLY)
        return zb;

    if (v->open(zb) != 0) {
        int saved = errno;
        zb_copy_bounded(zb_last_open_error, zb->error_text, sizeof zb_last_open_error);
        zb_free_handle(zb);
        errno = saved;
        return nullptr;
    }

    /* A passphrase for an image without a key segment is not needed when
     * reading: forget it at once. */
    if (zb->url_password && !segment_exists(zb, "zebkey_aes256") &&
        (flags & O_ACCMODE) == O_RDONLY)
        zb_wipe_passphrase(zb);

    if (!(v->flags & ZB_VNODE_NO_CRYPTO)) {
        zb_vnode_info info{};
        if (zb->url_password && zb_vstat(zb, &info) == 0 && info.metadata_segments) {
            int r = 0;
            if (!segment_exists(zb, "zebkey_aes256"))
                r = zb_create_passphrase_key(zb, zb->url_password);
            if (r == 0) {
                r = zb_unlock_with_passphrase(zb, zb->url_password);
                if (r != 0)
                    zb->reporter("zb_open: invalid passphrase");
            }
            zb_wipe_passphrase(zb);
            if (r != 0) {
                v->close(zb);
                zb_free_handle(zb);
                return nullptr;
            }
        }
        if (const char *keyfile = getenv("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE"))
            zb_unlock_with_private_key(zb, keyfile);
    }

    zb_load_sizes(zb);

    if (zb_tracing())
        zb_trace("zb_open_with(%s,%o,%o,%s)\n", zb_redacted_name(name).c_str(),
                 static_cast<unsigned>(flags), static_cast<unsigned>(mode), v->name);
    return zb;
}

void zb_load_sizes(zb_handle *zb)
{
    uint32_t arg = 0;
    if (zb_get_seg(zb, "pagesize", &arg, nullptr, nullptr) == 0)
        zb->image_pagesize = arg;
    else if (zb_get_seg(zb, "segsize", &arg, nullptr, nullptr) == 0)
        zb->image_pagesize = arg;

    uint64_t size = 0;
    if (zb_get_quad(zb, "imagesize", &size) == 0) {
        zb->image_size = size;
    } else {
        /* No stored size: the image ends after its highest page. */
        int64_t largest = -1;
        try {
            zb_segment_list segments;
            segments.load(zb);
            for (const auto &e : segments)
                largest = std::max(largest, zb_page_number_of(e.name.c_str()));
        } catch (...) { /* no memory for the list: the size is left at 0 */
        }
        zb->image_size = static_cast<uint64_t>(zb->image_pagesize) *
                         static_cast<uint64_t>(largest + 1);
    }
    zb->image_size_stored = zb->image_size;

    arg = 0;
    if (zb_get_seg(zb, "sectorsize", &arg, nullptr, nullptr) == 0)
        zb->image_sectorsize = arg;
    if (zb->image_sectorsize == 0)
        zb->image_sectorsize = 512;

    /* The sector size comes from the file: a damaged value may ask for more
     * memory than there is, which leaves the image without a marker. */
    try {
        zb->badflag.assign(zb->image_sectorsize, 0);
    } catch (...) {
        zb->badflag.clear();
        return;
    }
    size_t len = zb->image_sectorsize;
    if (zb_get_seg(zb, "badflag", nullptr, zb->badflag.data(), &len) == 0)
        zb->badflag_loaded = true;
}

zb_handle *zb_open_stream(FILE *stream)
{
    if (!initialised)
        zb_library_init();
    extern const zb_vnode vnode_raw;
    extern int raw_open_stream(zb_handle * zb, FILE * stream);
    zb_handle *zb = new (std::nothrow) zb_handle{};
    if (!zb) {
        errno = ENOMEM;
        return nullptr;
    }
    zb->v = &vnode_raw;
    zb->image_sectorsize = 512;
    zb->reporter = zb_default_reporter;
    if (raw_open_stream(zb, stream) != 0) {
        zb_free_handle(zb);
        return nullptr;
    }
    return zb;
}

int zb_close(zb_handle *zb)
{
    if (!zb)
        return 0;
    zb_cache_flush(zb);
    if (zb->image_size != zb->image_size_stored) {
        zb_update_quad(zb, "imagesize", zb->image_size);
        zb->image_size_stored = zb->image_size;
    }
    if (getenv("ZEBLIB_CACHE_STATS")) {
        fputc('\n', stderr);
        zb_print_stats(zb, stderr);
    }
    if (zb->v && zb->v->close)
        zb->v->close(zb);
    zb_free_handle(zb);
    return 0;
}

void zb_wipe_passphrase(zb_handle *zb)
{
    if (!zb->url_password)
        return;
    memset(zb->url_password, 'X', strlen(zb->url_password));
    free(zb->url_password);
    zb->url_password = nullptr;
}

void zb_free_handle(zb_handle *zb)
{
    if (!zb)
        return;
    zb_cache_release(zb);
    free(zb->url_protocol);
    free(zb->filename);
    free(zb->url_user);
    zb_wipe_passphrase(zb);
    free(zb->url_host);
    zb->toc.clear();
    zb_crypto_free(zb->crypto);
    delete zb->vstat_cache;
    delete zb;
}

void zb_release_vstat_cache(zb_handle *zb)
{
    delete zb->vstat_cache;
    zb->vstat_cache = nullptr;
}

int zb_vstat(zb_handle *zb, zb_vnode_info *out)
{
    if (!zb->v->vstat) {
        errno = ZB_ERROR_UNSUPPORTED;
        return -1;
    }
    if (!zb->vstat_cache) {
        auto *info = new (std::nothrow) zb_vnode_info{};
        if (!info) {
            errno = ENOMEM;
            return -1;
        }
        int r = zb->v->vstat(zb, info);
        if (r != 0) {
            delete info;
            return r;
        }
        zb->vstat_cache = info;
    }
    if (out)
        *out = *zb->vstat_cache;
    return 0;
}

int64_t zb_get_imagesize(zb_handle *zb)
{
    zb_vnode_info info{};
    if (zb_vstat(zb, &info) != 0)
        return -1;
    if (info.imagesize > 0)
        return info.imagesize;
    if (info.encryption_count > 0 && !segment_exists(zb, "imagesize")) {
        errno = EPERM;
        return -1;
    }
    return info.imagesize;
}

int zb_is_paged(zb_handle *zb)
{
    zb_vnode_info info{};
    if (zb_vstat(zb, &info) != 0)
        return -1;
    return info.paged ? 1 : 0;
}

const char *zb_get_filename(zb_handle *zb) { return zb->filename; }

int zb_get_driver_type(zb_handle *zb) { return zb->v->type; }

const char *zb_get_last_open_error(void) { return zb_last_open_error; }

void zb_set_reporter(zb_handle *zb, zb_reporter_fn reporter)
{
    zb->reporter = reporter ? reporter : zb_default_reporter;
}

int zb_set_option(zb_handle *zb, int option, int value)
{
    switch (option) {
    case ZB_OPTION_1:
        return 0;
    case ZB_OPTION_AUTO_DECRYPT:
        if (zb->crypto) {
            if (value & 1)
                zb->crypto->flags |= ZB_CRYPTO_DECRYPT_ON_READ;
            else
                zb->crypto->flags &= ~static_cast<uint32_t>(ZB_CRYPTO_DECRYPT_ON_READ);
        }
        return 0;
    default:
        return -1;
    }
}

int zb_set_max_file_size(zb_handle *zb, int64_t size)
{
    if (zb->image_size > 0) {
        zb->reporter("Cannot set maxsize as imagesize is already set (%lld)",
                     static_cast<long long>(zb->image_size));
        return -1;
    }
    if (zb->image_pagesize != 0 && (zb->v->flags & ZB_VNODE_SPLIT_FILES) &&
        size % static_cast<int64_t>(zb->image_pagesize) != 0) {
        zb->reporter("Cannot set maxsize to %lld --- not multiple of pagesize=%d\n",
                     static_cast<long long>(size), static_cast<int>(zb->image_pagesize));
        return -1;
    }
    zb->maxsize = static_cast<uint64_t>(size);
    return 0;
}

int zb_probe_file_type(const char *name, int exists)
{
    for (int i = 0; zb_drivers[i]; i++)
        if (zb_drivers[i]->identify && zb_drivers[i]->identify(name, exists) == 1)
            return zb_drivers[i]->type;
    return exists ? -2 : -1;
}

const char *zb_probe_driver_name(const char *name, int exists)
{
    for (int i = 0; zb_drivers[i]; i++)
        if (zb_drivers[i]->identify && zb_drivers[i]->identify(name, exists) == 1)
            return zb_drivers[i]->name;
    return nullptr;
}

const char *zb_name_extension(const char *name)
{
    const char *dot = strrchr(name, '.');
    if (!dot || dot == name)
        return name;
    return dot + 1;
}

int zb_has_extension(const char *name, const char *extension)
{
    return strcasecmp(zb_name_extension(name), extension) == 0 ? 1 : 0;
}

void zb_split_url(const char *name, char **protocol, char **host, char **user, char **password,
                  int *port, char **path)
{
    const char *sep = strstr(name, "://");
    if (!sep) {
        set_out(protocol, "file", 4);
        set_out(path, name, strlen(name));
        return;
    }
    set_out(protocol, name, static_cast<size_t>(sep - name));
    const char *rest = sep + 3;
    if (const char *at = strchr(rest, '@')) {
        const char *colon = static_cast<const char *>(memchr(rest, ':', static_cast<size_t>(at - rest)));
        if (colon) {
            set_out(user, rest, static_cast<size_t>(colon - rest));
            set_out(password, colon + 1, static_cast<size_t>(at - colon - 1));
        } else {
            set_out(user, rest, static_cast<size_t>(at - rest));
        }
        rest = at + 1;
    }
    if (const char *slash = strchr(rest, '/')) {
        const char *colon =
            static_cast<const char *>(memchr(rest, ':', static_cast<size_t>(slash - rest)));
        if (colon) {
            set_out(host, rest, static_cast<size_t>(colon - rest));
            if (port)
                *port = atoi(std::string(colon + 1, slash).c_str());
        } else {
            set_out(host, rest, static_cast<size_t>(slash - rest));
        }
        rest = slash + 1;
    }
    set_out(path, rest, strlen(rest));
}

int zb_is_local_name(const char *name)
{
    return (strncmp(name, "file://", 7) == 0 || !strstr(name, "://")) ? 1 : 0;
}

std::string zb_redacted_name(const char *name)
{
    const char *sep = strstr(name, "://");
    if (!sep)
        return name;
    const char *rest = sep + 3;
    const char *at = strchr(rest, '@');
    if (!at)
        return name;
    const char *colon = static_cast<const char *>(memchr(rest, ':', static_cast<size_t>(at - rest)));
    if (!colon)
        return name;
    return std::string(name, colon + 1) + "*****" + at;
}

void zb_set_error_text(zb_handle *zb, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(zb->error_text, sizeof zb->error_text, fmt, ap);
    va_end(ap);
}

int zb_fseek64(FILE *f, uint64_t offset)
{
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET);
}

int64_t zb_ftell64(FILE *f) { return static_cast<int64_t>(ftello(f)); }
