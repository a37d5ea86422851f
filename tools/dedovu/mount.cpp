/*
 * mount.cpp -- `dedovu mount [options] IMAGE MOUNTPOINT`: the command line,
 * the start in the background, and the life of the mount from the first
 * open of the image to the release of every handle at unmount.
 *
 * The command line is FUSE's own (-f, -d, -s, -o OPTION,...), with the
 * image as the first operand and the mount point as the second; mount
 * options FUSE knows (allow_other, max_threads=N, ...) pass through, and
 * the mount is always read-only.  Without -f the command returns once the
 * mount is ready, with a status that says whether it is.
 */
#define FUSE_USE_VERSION 312
#include "mount.h"

#include "common.h"
#include "info.h"
#include "mount_fs.h"
#include "mount_keys.h"
#include "salvage.h"

#include <fuse.h>
#include <fuse_lowlevel.h>
#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace dedovu_mount;

/* Page-cache slots of every handle but the first, unless ZEBLIB_CACHE_PAGES
 * sets the number for all. */
constexpr int kExtraCachePages = 4;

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

/* What the command line asks for beyond FUSE's own options. */
struct command_line {
    std::string image;
    int operands = 0;
    char *handles = nullptr; /* "-o handles=" */
    bool help = false, version = false;
    bool salvage = false;
    std::string problem; /* a refused option */
};

enum { key_help, key_version, key_fuse_flag, key_salvage };

const struct fuse_opt kOptions[] = {
    {"handles=%s", offsetof(command_line, handles), 0},
    FUSE_OPT_KEY("-h", key_help),
    FUSE_OPT_KEY("--help", key_help),
    FUSE_OPT_KEY("-V", key_version),
    FUSE_OPT_KEY("--version", key_version),
    FUSE_OPT_KEY("-f", key_fuse_flag),
    FUSE_OPT_KEY("-d", key_fuse_flag),
    FUSE_OPT_KEY("-s", key_fuse_flag),
    FUSE_OPT_KEY("--salvage", key_salvage),
    FUSE_OPT_END,
};

/* The first operand is the image; the second, the mount point, stays for
 * FUSE's parser.  Options other than FUSE's are refused here, before
 * anything is opened. */
int take_argument(void *data, const char *arg, int key, struct fuse_args *)
{
    auto *cl = static_cast<command_line *>(data);
    switch (key) {
    case key_help: cl->help = true; return 0;
    case key_version: cl->version = true; return 0;
    case key_fuse_flag: return 1;
    case key_salvage: cl->salvage = true; return 0;
    case FUSE_OPT_KEY_NONOPT:
        cl->operands++;
        if (cl->operands == 1) {
            cl->image = arg;
            return 0;
        }
        if (cl->operands > 2 && cl->problem.empty())
            cl->problem = "one image and one mount point are taken";
        return 1;
    default:
        /* A "-o" option FUSE may know (it checks them), or a dash option. */
        if (arg[0] == '-' && cl->problem.empty())
            cl->problem = arg[1] == '-' ? "unrecognized option '" + std::string(arg) + "'"
                                        : std::string("invalid option -- '") + arg[1] + "'";
        return 1;
    }
}

/* True for a URL-form name with a password (proto://user:password@host/path). */
bool password_in_name(const std::string &image)
{
    char *password = nullptr;
    zb_split_url(image.c_str(), nullptr, nullptr, nullptr, &password, nullptr, nullptr);
    const bool found = password && password[0];
    if (password) {
        OPENSSL_cleanse(password, strlen(password));
        free(password);
    }
    return found;
}

/* The name with the password of a URL-form name replaced. */
std::string redacted(const std::string &image)
{
    std::string out(zb_redact_name(image.c_str(), nullptr, 0) + 1, '\0');
    zb_redact_name(image.c_str(), out.data(), out.size());
    out.resize(out.size() - 1);
    return out;
}

/* The image name that later opens use, after the background process left
 * the working directory: absolute for a local file or directory. */
std::string name_to_open(const std::string &image)
{
    if (image.empty() || image[0] == '/' || !zb_is_local_name(image.c_str()))
        return image;
    char resolved[PATH_MAX];
    if (!realpath(image.c_str(), resolved))
        return image;
    return resolved;
}

/* The background start: the command returns once the child says the mount
 * is ready, or with the child's status when it gives up first. */
class background {
  public:
    /* Returns in the child only. */
    void start()
    {
        int fds[2];
        if (pipe(fds) != 0) {
            dedovu::error("cannot start in the background: %s", strerror(errno));
            exit(dedovu::kExitFailed);
        }
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0) {
            dedovu::error("cannot start in the background: %s", strerror(errno));
            exit(dedovu::kExitFailed);
        }
        if (pid > 0) {
            close(fds[1]);
            char said = 0;
            ssize_t got;
            do
                got = read(fds[0], &said, 1);
            while (got < 0 && errno == EINTR);
            if (got == 1 && said == 'R')
                _exit(dedovu::kExitOk);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            _exit(WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status)
                                                                : dedovu::kExitFailed);
        }
        close(fds[0]);
        ready_fd_ = fds[1];
        setsid();
    }

    /* The mount is ready: the standard streams go to /dev/null, messages
     * to the system log, and the command returns. */
    void detach()
    {
        if (ready_fd_ < 0)
            return;
        if (chdir("/") != 0) {
            /* Nothing depends on the working directory any more. */
        }
        openlog("dedovu", LOG_PID, LOG_DAEMON);
        set_log_to_syslog(true);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2)
                close(null);
        }
        const char ready = 'R';
        if (write(ready_fd_, &ready, 1) != 1) {
            /* The command is gone already; the mount stays. */
        }
        close(ready_fd_);
        ready_fd_ = -1;
    }

  private:
    int ready_fd_ = -1;
};

/* FUSE's pieces, released in order on every path out. */
struct fuse_parts {
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_cmdline_opts opts{};
    struct fuse *f = nullptr;
    bool mounted = false;
    bool signals = false;

    void release()
    {
        if (f) {
            if (signals)
                fuse_remove_signal_handlers(fuse_get_session(f));
            if (mounted)
                fuse_unmount(f);
            fuse_destroy(f);
        }
        f = nullptr;
        signals = mounted = false;
    }
    ~fuse_parts()
    {
        release();
        free(opts.mountpoint);
        fuse_opt_free_args(&args);
    }
};

int run_loop(fuse_parts &fp)
{
    if (fp.opts.singlethread)
        return fuse_loop(fp.f);
    fuse_loop_config *config = fuse_loop_cfg_create();
    if (!config)
        return -1;
    fuse_loop_cfg_set_clone_fd(config, static_cast<unsigned>(fp.opts.clone_fd));
    /* FUSE's parser leaves UINT_MAX for "not given", which its setter
     * refuses with a warning. */
    if (fp.opts.max_idle_threads != UINT_MAX)
        fuse_loop_cfg_set_idle_threads(config, fp.opts.max_idle_threads);
    fuse_loop_cfg_set_max_threads(config, fp.opts.max_threads);
    const int r = fuse_loop_mt(fp.f, config);
    fuse_loop_cfg_destroy(config);
    return r;
}

} // namespace

int mount_main(int argc, char **argv)
{
    fuse_parts fp;
    fp.args = FUSE_ARGS_INIT(argc, argv);
    command_line cl;
    if (fuse_opt_parse(&fp.args, &cl, kOptions, take_argument) != 0)
        return dedovu::kExitUsage;
    std::unique_ptr<char, decltype(&free)> handles_text(cl.handles, free);
    if (cl.help) {
        fputs(kUsage.c_str(), stdout);
        return dedovu::kExitOk;
    }
    if (cl.version) {
        fputs(dedovu::version_text().c_str(), stdout);
        return dedovu::kExitOk;
    }
    if (!cl.problem.empty())
        return dedovu::usage_error("mount", kUsage, cl.problem);
    if (cl.operands < 2)
        return dedovu::usage_error("mount", kUsage,
                                   cl.operands == 0 ? "no image given" : "no mount point given");
    handle_policy policy = handle_policy::per_worker;
    if (cl.handles) {
        if (!strcmp(cl.handles, "shared"))
            policy = handle_policy::shared;
        else if (strcmp(cl.handles, "per-worker") != 0)
            return dedovu::usage_error("mount", kUsage,
                                       std::string("handles=") + cl.handles +
                                           ": per-worker or shared");
    }
    /* A passphrase is never taken from the command line, where every user
     * can read it, nor shown: not in a URL-form image name either. */
    if (password_in_name(cl.image))
        return dedovu::usage_error("mount", kUsage,
                                   redacted(cl.image) +
                                       ": a passphrase in the image name is not taken; give it "
                                       "in ZEBLIB_PASSPHRASE_FILE or ZEBLIB_PASSPHRASE_FD");
    /* FUSE's parser takes -f, -d, -s, the mount point (made absolute) and
     * its thread options; fuse_new checks the rest, before the image is
     * opened.  It says itself what it refuses. */
    if (fuse_parse_cmdline(&fp.args, &fp.opts) != 0)
        return dedovu::kExitUsage;
    /* Read-only whatever else is asked; the image's name stays out of the
     * option string. */
    fuse_opt_add_arg(&fp.args, "-o");
    fuse_opt_add_arg(&fp.args, "ro,default_permissions,fsname=dedovu,subtype=dedovu");
    image_fs fs;
    fp.f = fuse_new(&fp.args, &image_fs::operations(), sizeof(fuse_operations), &fs);
    if (!fp.f)
        return dedovu::kExitUsage;

    const std::string image = name_to_open(cl.image);
    background bg;
    if (!fp.opts.foreground)
        bg.start();

    /* Sources of key material that a later open could not read again are
     * read now, by the process that serves the mount (only). */
    key_sources keys;
    std::string why;
    if (keys.capture(image, why) != 0) {
        dedovu::error("%s", dedovu::escaped(why).c_str());
        return dedovu::kExitFailed;
    }

    /* Every open takes the captured key material from one record; the
     * first keeps the library's cache, the others, which serve further
     * readers at once, a small one each, so that the pool's memory stays
     * near one handle's (unless ZEBLIB_CACHE_PAGES, read here once, sets
     * the size of every handle's). */
    zb_open_options first_options = dedovu::with_salvage(keys.options(), cl.salvage);
    first_options.strict_pages = 1;
    zb_open_options more_options = first_options;
    if (!getenv("ZEBLIB_CACHE_PAGES"))
        more_options.cache_pages = kExtraCachePages;
    auto open_handle = [&image](const zb_open_options &options, bool first) -> zb_handle * {
        zb_handle *zb = first ? dedovu::open_image(image, O_RDONLY, 0, options)
                              : zb_open_with_options(image.c_str(), O_RDONLY, 0, &options);
        if (zb)
            zb_set_reporter(zb, library_reporter);
        return zb;
    };

    zb_handle *first = open_handle(first_options, true);
    if (!first) {
        const int err = errno;
        dedovu::error("%s: %s", dedovu::shown_name(cl.image).c_str(),
                      dedovu::open_failure(err).c_str());
        return dedovu::kExitFailed;
    }
    std::unique_ptr<zb_handle, decltype(&zb_close)> first_owner(first, zb_close);
    if (zb_has_undecrypted_segments(first) == 1) {
        dedovu::error("%s: the image is encrypted and no passphrase or key unlocked it",
                      dedovu::shown_name(cl.image).c_str());
        return dedovu::kExitFailed;
    }
    const int64_t size = zb_get_imagesize(first);
    if (size < 0) {
        dedovu::error("%s: cannot tell the image size: %s", dedovu::shown_name(cl.image).c_str(),
                      strerror(errno));
        return dedovu::kExitFailed;
    }

    image_description desc;
    desc.image_size = static_cast<uint64_t>(size);
    desc.page_size = stored_page_size(first);
    desc.info_text =
        info_text(first, dedovu::shown_name(cl.image)) + missing_pages_text(first, desc.image_size, desc.page_size);
    if (cl.salvage) {
        dedovu::salvage_record record;
        record.load(first);
        desc.info_text += dedovu::salvage_text(record);
    }
    desc.segments = list_segment_files(first);
    struct stat st;
    if (stat(image.c_str(), &st) == 0)
        desc.time = st.st_mtim;

    /* A further handle must show the same image as the first: a key file
     * or passphrase that changed since would give other bytes.  Whether
     * it decrypts is asked only of an image that stores encrypted
     * segments (the question reads the whole segment listing). */
    const uint32_t pagesize = zb_page_size(first);
    zb_vnode_info vi{};
    const bool encrypted = zb_vstat(first, &vi) != 0 || vi.encryption_count > 0;
    auto open_more = [&, size, pagesize, encrypted]() -> zb_handle * {
        zb_handle *zb = open_handle(more_options, false);
        if (zb && (zb_get_imagesize(zb) != size || zb_page_size(zb) != pagesize ||
                   (encrypted && zb_has_undecrypted_segments(zb) != 0))) {
            zb_close(zb);
            errno = ESTALE; /* the image is not what it was */
            return nullptr;
        }
        return zb;
    };
    const unsigned workers = fp.opts.singlethread ? 1u : std::max(1u, fp.opts.max_threads);
    const size_t limit = policy == handle_policy::shared ? 1 : workers;
    const uint32_t cached_page = desc.page_size;
    fs.serve(std::move(desc),
             std::make_unique<handle_pool>(first_owner.release(), limit, open_more, cached_page),
             cl.image);

    /* The handlers come before the mount: a signal that arrives as soon as
     * the mount is there (or before) ends the loop at once and unmounts,
     * where without them it would kill the process and leave a dead mount. */
    if (fuse_set_signal_handlers(fuse_get_session(fp.f)) != 0)
        return dedovu::kExitFailed;
    fp.signals = true;
    if (fuse_mount(fp.f, fp.opts.mountpoint) != 0)
        return dedovu::kExitFailed;
    fp.mounted = true;

    bg.detach();
    const int r = run_loop(fp);
    /* Unmounted, or stopped by a signal: the mount goes, then every handle
     * (the library clears their keys), then the kept key material. */
    fp.release();
    fs.close_handles();
    keys.wipe();
    /* FUSE's loop gives the number of the signal that stopped it: a stop
     * asked for, like an unmount; below 0, the loop failed. */
    return r >= 0 ? dedovu::kExitOk : dedovu::kExitFailed;
}
