/*
 * zeblib.cpp -- the top of the library: initialisation, the open sequence
 * (probing the driver table, filling the handle, key handling, basic sizes),
 * closing, and the calls that need segment access on an open handle.  The
 * compound drivers open and close their inner handles through the table
 * `core_ops`, which every handle made here carries.
 */
#include "c_edge.h"
#include "core.h"

#include "crypto.h"
#include "segments.h"
#include "stream.h"
#include "vnode_raw.h"

#include <zb_segment_list.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

namespace {

/* The library is set up once, by the first open on any thread. */
std::once_flag initialised;
void set_up();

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

/* Ends a failed open: the reason in words for zb_get_last_open_error
 * (text, else the system error text) and a system error number that is
 * never 0 (EIO when the step that failed set none). */
zb_handle *open_failed(int err, const char *text)
{
    if (err == 0)
        err = EIO;
    zb_copy_bounded(zb_last_open_error, text && text[0] ? text : strerror(err),
                    sizeof zb_last_open_error);
    errno = err;
    return nullptr;
}

} // namespace

void zb_library_init() { std::call_once(initialised, set_up); }

namespace {

void set_up()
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
        /* Created or emptied, written from the start.  Any file, device or
         * pipe that takes writes will do; a FIFO without a reader is not
         * waited for (the open fails at once, and tracing stays off). */
        const int fd =
            zb_open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
        zb_trace_file = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (!zb_trace_file && fd >= 0)
            close(fd);
        if (zb_trace_file) {
            fputs("============================\n", zb_trace_file);
            fputs("ZEBLIB trace started\n", zb_trace_file);
            setvbuf(zb_trace_file, nullptr, _IOLBF, 0);
        }
    }
}

} // namespace

namespace {

zb_handle *open_with(const char *name, int flags, int mode, const zb_vnode *v, zb_handle *parent,
                     const zb_open_options *options);

/* The driver the table's probing finds for a name, or null with the system
 * error set. */
const zb_vnode *probe(const char *name, int flags)
{
    if ((flags & O_ACCMODE) == O_WRONLY) {
        errno = EINVAL;
        return nullptr;
    }
    int exists = (flags & O_CREAT) ? 0 : 1;
    for (int i = 0; zb_drivers[i]; i++) {
        const zb_vnode *v = zb_drivers[i];
        if (v->identify && v->identify(name, exists) == 1)
            return v;
    }
    errno = exists ? ENOENT : EINVAL;
    return nullptr;
}

/* An inner handle of a compound image takes its passphrase from the image
 * the caller opened, which read the sources once, instead of reading them
 * again (a descriptor would be drained by the first). */
zb_handle *open_inner(const char *name, int flags, int mode, const zb_vnode *v, zb_handle *parent)
{
    if (!v)
        v = probe(name, flags);
    return v ? open_with(name, flags, mode, v, parent, nullptr) : open_failed(errno, nullptr);
}

const zb_core_ops core_ops = {
    .open_inner = open_inner,
    .close_inner = zb_close,
};

/* Segment access as the crypto layer uses it, with the page store's reader,
 * which segment access sits below and cannot name. */
const zb_segment_io &crypto_segment_io()
{
    static const zb_segment_io io = [] {
        zb_segment_io t = zb_segment_access;
        t.get_page = zb_get_page;
        return t;
    }();
    return io;
}

} // namespace

zb_handle *zb_open(const char *name, int flags, int mode)
{
    return zb_guard<zb_handle *>(nullptr, [&]() -> zb_handle * {
        zb_library_init();
        const zb_vnode *v = probe(name, flags);
        return v ? open_with(name, flags, mode, v, nullptr, nullptr) : open_failed(errno, nullptr);
    });
}

zb_handle *zb_open_with(const char *name, int flags, int mode, const zb_vnode *v)
{
    return zb_guard<zb_handle *>(nullptr, [&]() -> zb_handle * {
        return open_with(name, flags, mode, v, nullptr, nullptr);
    });
}

void zb_open_options_init(zb_open_options *options)
{
    zb_guard_void([&] {
        if (options)
            *options = zb_open_options ZB_OPEN_OPTIONS_INIT;
    });
}

zb_handle *zb_open_with_options(const char *name, int flags, int mode,
                                const zb_open_options *options)
{
    return zb_guard<zb_handle *>(nullptr, [&]() -> zb_handle * {
        zb_library_init();
        if (!options)
            return zb_open(name, flags, mode);
        /* A caller built against an older header passes a shorter record: the
         * fields it does not know keep their defaults (all zero). */
        if (options->size < offsetof(zb_open_options, passphrase) ||
            options->size > sizeof(zb_open_options))
            return open_failed(EINVAL,
                               "the open options record has a size this library does not know");
        zb_open_options o{};
        memcpy(&o, options, options->size);
        constexpr uint32_t known = ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS | ZB_OPEN_OPT_SALVAGE;
        if (o.threads < 0 || o.threads > 32 || o.cache_pages < 0 || (o.flags & ~known) != 0 ||
            (o.passphrase_length > 0 && !o.passphrase))
            return open_failed(EINVAL, "an open option is out of range");
        /* A salvage open reads what a damaged image holds; writing to it would
         * build on parts that were skipped. */
        if ((o.flags & ZB_OPEN_OPT_SALVAGE) &&
            ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0))
            return open_failed(EINVAL, "a salvage open is read-only");
        const zb_vnode *v = o.driver ? o.driver : probe(name, flags);
        return v ? open_with(name, flags, mode, v, nullptr, &o) : open_failed(errno, nullptr);
    });
}

namespace {

std::string decimal(uint64_t v) { return std::to_string(v); }

/* The end of a salvage open of the image as a whole: its size when none
 * is stored, and the pages missing inside the size, in the record.  0, or
 * -1 (ENOMEM) when the record is not complete. */
int salvage_pages(zb_handle *zb)
{
    try {
        uint64_t stored = 0;
        const uint64_t size = zb->image_size;
        if (zb_get_quad(zb, "imagesize", &stored) != 0)
            zb_salvage_add(zb, ZB_SALVAGE_SIZE, nullptr, 0, size, nullptr,
                           "no image size is stored: the " + decimal(size) +
                               " bytes of the pages found are taken");
        const uint64_t ps = zb->image_pagesize;
        if (zb_stores_pages(zb) == 1 && ps > 0 && size > 0) {
            std::vector<uint64_t> pages;
            const uint64_t count = size / ps + (size % ps ? 1 : 0);
            if (zb_rewind_seg(zb) == 0) {
                char name[64];
                for (;;) {
                    size_t len = 0;
                    name[0] = 0;
                    const int r = zb_get_next_seg(zb, name, sizeof name, nullptr, nullptr, &len);
                    if (r == -1)
                        break;
                    if (r != 0)
                        continue;
                    const int64_t n = zb_stored_page_number_of(name);
                    if (n >= 0 && static_cast<uint64_t>(n) < count)
                        pages.push_back(static_cast<uint64_t>(n));
                }
            }
            std::sort(pages.begin(), pages.end());
            pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
            uint64_t next = 0; /* first page not yet accounted for */
            pages.push_back(count);
            for (uint64_t found : pages) {
                if (found > next) {
                    const uint64_t from = next * ps;
                    const uint64_t to = std::min(size, found * ps);
                    const uint64_t n = found - next;
                    zb_salvage_add_pages(zb, next, n, from, to - from,
                                         (n == 1 ? "page " + decimal(next)
                                                 : "pages " + decimal(next) + " to " +
                                                       decimal(found - 1)) +
                                             " missing (bytes " + decimal(from) + " to " +
                                             decimal(to - 1) + " of the image)");
                }
                next = found + 1;
            }
        }
    } catch (...) {
        zb_set_error_text(zb, "no memory for the salvage record");
        errno = ENOMEM;
        return -1;
    }
    if (zb_salvage_incomplete(zb)) {
        zb_set_error_text(zb, "no memory for the salvage record");
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

/* The settings of an open: from the caller's options, or for an inner
 * handle of a compound image from the handle it serves.  0, or -1 (ENOMEM). */
int take_settings(zb_handle *zb, const zb_handle *parent, const zb_open_options *o)
{
    if (parent) {
        zb->option_flags = parent->option_flags;
        zb->cache_pages_given = parent->cache_pages_given;
        zb->threads = parent->threads;
        zb->strict_pages = parent->strict_pages;
        zb->reporter = parent->reporter;
        zb->context_reporter = parent->context_reporter;
        zb->reporter_context = parent->reporter_context;
        if (parent->private_key_file && !(zb->private_key_file = strdup(parent->private_key_file)))
            return -1;
        return 0;
    }
    if (!o)
        return 0;
    zb->option_flags = o->flags;
    zb->cache_pages_given = o->cache_pages;
    zb->threads = o->threads;
    zb->strict_pages = o->strict_pages != 0;
    if (o->reporter)
        zb_set_reporter_with_context(zb, o->reporter, o->reporter_context);
    if (o->private_key_file && !(zb->private_key_file = strdup(o->private_key_file)))
        return -1;
    return 0;
}

/* Where the handle's passphrase comes from: the caller's options; else the
 * handle an inner one serves (which read the sources once: a descriptor
 * would be drained by the first); else, unless the options forbid it, the
 * image name's URL form and then the environment.  0, or -1 with errno set
 * (ENOMEM, or a source in the environment that cannot be read, which was
 * reported). */
int take_passphrase(zb_handle *zb, const zb_handle *parent, const zb_open_options *o)
{
    /* zb_split_url left any password of the name in ordinary memory. */
    char *from_name = zb->url_password;
    zb->url_password = nullptr;
    int r = 0;
    if (o && o->passphrase) {
        r = zb_hold_passphrase(zb, o->passphrase, o->passphrase_length);
    } else if (parent) {
        if (parent->url_password)
            r = zb_hold_passphrase(zb, parent->url_password,
                                   parent->url_password_size ? parent->url_password_size - 1
                                                             : strlen(parent->url_password));
        else if (from_name && from_name[0] && zb_secrets_from_environment(zb))
            r = zb_hold_passphrase(zb, from_name, strlen(from_name));
    } else if (zb_secrets_from_environment(zb)) {
        if (from_name && from_name[0])
            r = zb_hold_passphrase(zb, from_name, strlen(from_name));
        else
            r = zb_gather_passphrase(zb);
    }
    if (from_name) {
        OPENSSL_cleanse(from_name, strlen(from_name));
        free(from_name);
    }
    return r;
}

zb_handle *open_with(const char *name, int flags, int mode, const zb_vnode *v, zb_handle *parent,
                     const zb_open_options *options)
{
    zb_library_init();
    zb_handle *zb = new (std::nothrow) zb_handle{};
    if (!zb)
        return open_failed(ENOMEM, nullptr);
    zb->crypto = zb_crypto_new(&crypto_segment_io());
    zb->core = &core_ops;
    zb->parent = parent;
    zb->v = v;
    zb->version = 2;
    zb->open_flags = static_cast<uint32_t>(flags); /* no binary-mode flag on this platform */
    zb->open_mode = static_cast<uint32_t>(mode);
    zb->image_sectorsize = 512;
    zb->reporter = zb_default_reporter;
    zb->badflag.assign(512, 0);

    zb_split_url(name, &zb->url_protocol, &zb->url_host, &zb->url_user, &zb->url_password,
                 &zb->url_port, &zb->filename);
    if (take_settings(zb, parent, options) != 0) {
        zb_free_handle(zb);
        return open_failed(ENOMEM, nullptr);
    }
    if (take_passphrase(zb, parent, options) != 0) {
        const int saved = errno;
        zb_free_handle(zb);
        return open_failed(saved, nullptr);
    }
    if (zb_salvaging(zb) && !zb_salvage_begin(zb)) {
        zb_free_handle(zb);
        return open_failed(ENOMEM, nullptr);
    }

    zb->file_exists = (zb->filename && access(zb->filename, R_OK) == 0) ? 1 : 0;

    zb_cache_resize(zb, zb->cache_pages_given > 0 ? zb->cache_pages_given
                                                  : cache_pages_from_environment());

    if (flags & ZB_OPEN_SETUP_ONLY)
        return zb;

    if (v->open(zb) != 0) {
        int saved = errno;
        std::string text = zb->error_text;
        zb_free_handle(zb);
        return open_failed(saved, text.c_str());
    }

    if (zb_crypto_open_step(zb) != 0) {
        int saved = errno;
        std::string text = zb->error_text;
        if (text.empty() && saved == EACCES)
            text = "the passphrase does not unlock the image key";
        v->close(zb);
        /* A file this open created, and could not give its key, goes again,
         * as it does when the driver cannot complete it; so does the
         * directory of a compound image, still empty. */
        if (!zb->file_exists && (flags & O_CREAT) && zb->filename)
            remove(zb->filename);
        zb_free_handle(zb);
        return open_failed(saved, text.c_str());
    }

    if (zb_load_sizes(zb) != 0 || (zb_salvaging(zb) && !parent && salvage_pages(zb) != 0)) {
        int saved = errno;
        std::string text = zb->error_text;
        v->close(zb);
        zb_free_handle(zb);
        return open_failed(saved, text.c_str());
    }
    if (zb_salvaging(zb) && !parent)
        zb_salvage_report(zb);

    if (zb_tracing())
        zb_trace("zb_open_with(%s,%o,%o,%s)\n", zb_redacted_name(name).c_str(),
                 static_cast<unsigned>(flags), static_cast<unsigned>(mode), v->name);
    return zb;
}

} // namespace

namespace {

/* Refuses a size read from the image that is larger than any image of this
 * library has: it would size page buffers or the bad-sector marker. */
int refuse_size(zb_handle *zb, const char *segment, uint32_t value, uint32_t largest)
{
    zb_set_error_text(zb, "segment %s holds %u, more than %u", segment,
                      static_cast<unsigned>(value), static_cast<unsigned>(largest));
    zb_report(zb, "zb_open: %s: %s\n", zb->filename ? zb->filename : "", zb->error_text);
    errno = EINVAL;
    return -1;
}

} // namespace

int zb_load_sizes(zb_handle *zb)
{
    uint32_t arg = 0;
    const char *page_segment = "pagesize";
    if (zb_get_seg(zb, page_segment, &arg, nullptr, nullptr) != 0) {
        page_segment = "segsize";
        if (zb_get_seg(zb, page_segment, &arg, nullptr, nullptr) != 0)
            page_segment = nullptr;
    }
    if (page_segment) {
        if (arg > ZB_MAX_PAGE_SIZE)
            return refuse_size(zb, page_segment, arg, ZB_MAX_PAGE_SIZE);
        zb->image_pagesize = arg;
    }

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
        zb->image_size =
            static_cast<uint64_t>(zb->image_pagesize) * static_cast<uint64_t>(largest + 1);
    }
    zb->image_size_stored = zb->image_size;

    arg = 0;
    if (zb_get_seg(zb, "sectorsize", &arg, nullptr, nullptr) == 0) {
        if (arg > ZB_MAX_SECTOR_SIZE)
            return refuse_size(zb, "sectorsize", arg, ZB_MAX_SECTOR_SIZE);
        zb->image_sectorsize = arg;
    }
    if (zb->image_sectorsize == 0)
        zb->image_sectorsize = 512;

    try {
        zb->badflag.assign(zb->image_sectorsize, 0);
    } catch (...) {
        zb->badflag.clear();
        errno = ENOMEM;
        return -1;
    }
    size_t len = zb->image_sectorsize;
    if (zb_get_seg(zb, "badflag", nullptr, zb->badflag.data(), &len) == 0)
        zb->badflag_loaded = true;
    /* A stat taken before the sizes were known (by the key handling) is
     * out of date. */
    zb_release_vstat_cache(zb);
    return 0;
}

zb_handle *zb_open_stream(FILE *stream)
{
    return zb_guard<zb_handle *>(nullptr, [&]() -> zb_handle * {
        zb_library_init();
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
    });
}

int zb_close(zb_handle *zb)
{
    return zb_guard<int>(-1, [&]() -> int {
        if (!zb)
            return 0;
        /* Everything is released whatever fails; the first failure is the
         * result. */
        zb_cache_flush(zb);
        zb_settle_pages(zb);
        if (zb->image_size != zb->image_size_stored) {
            if (zb_update_quad(zb, "imagesize", zb->image_size) != 0 &&
                errno != ZB_ERROR_UNSUPPORTED)
                zb_note_write_failure(zb);
            zb->image_size_stored = zb->image_size;
        }
        if (getenv("ZEBLIB_CACHE_STATS")) {
            fputc('\n', stderr);
            zb_print_stats(zb, stderr);
        }
        /* The workers end before the driver closes its files: a page read
         * ahead and let go may still be reading from one. */
        zb_pipeline_release(zb);
        if (zb->v && zb->v->close && zb->v->close(zb) != 0)
            zb_note_write_failure(zb);
        const int failed = zb->write_error;
        zb_free_handle(zb);
        if (failed != 0) {
            errno = failed;
            return -1;
        }
        return 0;
    });
}

void zb_free_handle(zb_handle *zb)
{
    if (!zb)
        return;
    zb_salvage_release(zb);
    zb_pipeline_release(zb);
    zb_cache_release(zb);
    free(zb->url_protocol);
    free(zb->filename);
    free(zb->url_user);
    zb_wipe_passphrase(zb);
    free(zb->url_host);
    free(zb->private_key_file);
    zb_crypto_free(zb->crypto);
    delete zb->vstat_cache;
    delete zb;
}

int64_t zb_get_imagesize(zb_handle *zb)
{
    return zb_guard<int64_t>(-1, [&]() -> int64_t {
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
    });
}

int zb_is_paged(zb_handle *zb)
{
    return zb_guard<int>(-1, [&]() -> int {
        zb_vnode_info info{};
        if (zb_vstat(zb, &info) != 0)
            return -1;
        return info.paged ? 1 : 0;
    });
}

int zb_set_option(zb_handle *zb, int option, int value)
{
    return zb_guard<int>(-1, [&]() -> int {
        switch (option) {
        case ZB_OPTION_1: return 0;
        case ZB_OPTION_AUTO_DECRYPT:
            zb_crypto_set_decrypt_on_read(zb->crypto, (value & 1) != 0);
            return 0;
        default: return -1;
        }
    });
}

int zb_probe_file_type(const char *name, int exists)
{
    return zb_guard<int>(-1, [&]() -> int {
        for (int i = 0; zb_drivers[i]; i++)
            if (zb_drivers[i]->identify && zb_drivers[i]->identify(name, exists) == 1)
                return zb_drivers[i]->type;
        return exists ? -2 : -1;
    });
}

const char *zb_probe_driver_name(const char *name, int exists)
{
    return zb_guard<const char *>(nullptr, [&]() -> const char * {
        for (int i = 0; zb_drivers[i]; i++)
            if (zb_drivers[i]->identify && zb_drivers[i]->identify(name, exists) == 1)
                return zb_drivers[i]->name;
        return nullptr;
    });
}

const zb_vnode *zb_driver_named(const char *name)
{
    return zb_guard<const zb_vnode *>(nullptr, [&]() -> const zb_vnode * {
        for (int i = 0; name && zb_drivers[i]; i++)
            if (!strcmp(zb_drivers[i]->name, name))
                return zb_drivers[i];
        errno = ENOENT;
        return nullptr;
    });
}
