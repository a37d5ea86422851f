/*
 * convert.cpp -- `dedovu convert`: copies the image bytes of anything the
 * library opens into a new image of the container the destination's name
 * (or --format) selects, page by page, with the source's metadata, and
 * stores the MD5, SHA-1 and SHA-256 of the bytes as written, which digest
 * workers compute while the copy runs.
 *
 * Order of a run: the source is opened read-only; the new image is made in
 * a temporary directory beside the destination (staging.h), keyed and
 * given its signing identity, then receives the copied metadata, the
 * pages, the digests and the counts; it is signed, given a bill of
 * materials, closed, optionally verified, and only then moved into place.
 * Any failure or interrupt removes the temporary directory.
 *
 * Sectors the source cannot read are read again (a raw file or device
 * around the page cache, image_reader.h) and, when they stay unreadable,
 * written as the destination's bad-sector marker; where they are is
 * stored as its bad-sector map, together with the source's own map and
 * the unread areas of a ddrescue mapfile given for a rescued image.
 *
 * Beside the copied metadata the new image gets the case metadata of the
 * options and, when this run is the acquisition (the source records none
 * of its own), the record of it: the program, the command line, start and
 * end times, the host and, for a block device, the device's identity.
 *
 * An EWF destination (ewf_record.h) takes the metadata segments EWF has
 * header values for, the MD5 and SHA-1, and the map as its acquiry errors;
 * an EWF source gives its record: its header values as metadata segments,
 * its acquiry errors to the map, its GUID when it has one, and its stored
 * digests to compare with the bytes read.
 *
 * With --salvage the source is opened as far as it can be read: the pages
 * the salvage open found missing are written as the marker too, every
 * such sector is stored in DEST's bad-sector map, and the verdict is
 * SALVAGED (status 4) whenever the salvage record is not empty.
 */
#include "convert.h"

#include "common.h"
#include "certificates.h"
#include "containers.h"
#include "device_identity.h"
#include "ewf_record.h"
#include "image_reader.h"
#include "provenance.h"
#include "rescue_map.h"
#include "input_files.h"
#include "salvage.h"
#include "secrets.h"
#include "sidecar.h"
#include "staging.h"
#include "verify.h"

#include <zb_bill_of_materials.h>
#include <zb_segment_list.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace dedovu;

const std::string kUsage =
    "usage: dedovu convert [options] SOURCE DEST\n"
    "  --format=FORMAT                 container of DEST: zeb, zbd, zbm, split, raw or\n"
    "                                  ewf (default: from its name; NAME.E01 is ewf)\n"
    "  --compress=zlib|lzma|none       compression of new pages (default zlib)\n"
    "  --level=N                       zlib level, 1 to 9 (EWF: 1-5 fast, 6-9 best)\n"
    "  --page-size=SIZE                page size of DEST (K, M, G suffixes)\n"
    "  --max-file-size=SIZE            largest file of split, ZBD, ZBM, EWF images\n"
    "  --ewf-format=NAME               format of an EWF DEST (default encase6)\n"
    "  --passphrase-file=FILE          encrypt DEST under the passphrase in FILE\n"
    "  --seal-for=CERT.pem             encrypt DEST for a certificate (repeatable)\n"
    "  --sign=KEY.pem --cert=CERT.pem  sign DEST and add a bill of materials\n"
    "  --case-number=TEXT              stored as \"case_num\"\n"
    "  --evidence-number=TEXT          stored as \"evidence_number\"\n"
    "  --examiner=TEXT                 stored as \"acquisition_tecnician\"\n"
    "  --description=TEXT              stored as \"description\"\n"
    "  --notes=TEXT                    stored as \"acquisition_notes\" (- reads them)\n"
    "  --batch-name=TEXT               stored as \"batch_name\"\n"
    "  --batch-item-name=TEXT          stored as \"batch_item_name\"\n"
    "  --country=CC                    ISO 3166 code, as \"acquisition_iso_country\"\n"
    "  --bad-map=MAPFILE               ddrescue's map of SOURCE: its unread areas are bad\n"
    "  --retries=N                     more reads of an unreadable sector (default 2)\n"
    "  --verify                        reopen DEST and check it\n"
    "  --force                         replace an existing DEST\n"
    "  --salvage                       copy what a damaged SOURCE still holds\n"
    "  --progress=json|none            progress as JSON lines, or none\n"
    "  -q, --quiet                     print nothing but errors\n"
    "  --help                          this text\n"
    "  --version                       the version\n";

struct options {
    std::string source, dest;
    const container *format = nullptr;
    int compression = ZB_COMPRESSION_ZLIB;
    int level = -1;
    uint64_t page_size = 0, max_file_size = 0;
    std::string passphrase_file;
    std::vector<std::string> seal_for;
    std::string sign_key, cert;
    std::optional<std::string> notes;
    /* The case metadata given, by segment (the notes apart). */
    std::map<std::string, std::string> case_values;
    std::string bad_map;
    std::string ewf_format; /* "" for the default */
    int retries = 2;
    /* The command line as given, for "acquisition_commandline". */
    std::vector<std::string> words;
    bool verify = false, force = false, quiet = false;
    bool salvage = false;
    progress_mode progress = progress_mode::none;

    /* What the options ask of DEST, for the checks of their combinations. */
    convert_request request(bool private_key) const
    {
        convert_request r;
        r.dest = dest;
        r.passphrase = !passphrase_file.empty();
        r.seal_for = !seal_for.empty();
        r.sign = !sign_key.empty();
        r.cert = !cert.empty();
        r.notes = notes.has_value();
        r.case_metadata = notes.has_value() || !case_values.empty();
        std::vector<std::string> outside;
        for (const case_field &f : case_fields())
            if (case_values.count(f.segment) && zb_ewf_takes_segment(f.segment) != 1)
                outside.push_back(std::string("--") + f.option);
        for (size_t i = 0; i < outside.size(); i++)
            r.outside_ewf += (i == 0 ? "" : i + 1 == outside.size() ? " and " : ", ") + outside[i];
        r.verify = verify;
        r.private_key = private_key;
        r.max_file_size = max_file_size != 0;
        r.lzma = compression == ZB_COMPRESSION_LZMA;
        r.ewf_format = !ewf_format.empty();
        return r;
    }
};

constexpr uint64_t kDefaultPageSize = 16u << 20;
constexpr uint64_t kLargestPageSize = 256u << 20;
constexpr size_t kUnpagedChunk = 4u << 20;
constexpr size_t kPagedChunk = 16u << 20;
constexpr size_t kUnpagedBuffers = 3;

/* The segments of the source that are not copied: pages and page hashes
 * (the bytes are copied instead), sizes (set for DEST), signatures and the
 * signer's certificate (they speak for the source's bytes and segments),
 * the encryption layer's (DEST has keys of its own), and those made new
 * for DEST: the bad-sector marker, count and map (the source's map is
 * joined into DEST's), the digests, and what a container writes about
 * itself. */
bool copied_segment(const std::string &name)
{
    static const char *const made_new[] = {
        "imagesize",
        "pagesize",
        "segsize",
        "sectorsize",
        "badflag",
        "badsectors",
        "bad_sector_map",
        "md5",
        "sha1",
        "sha256",
        "cert-sha256",
        "zeblib_version",
        "zeb_file_type",
        "raw_image_file_extension",
        "pages_per_raw_image_file",
    };
    for (const char *n : made_new)
        if (name == n)
            return false;
    if (zb_page_number_of(name.c_str()) >= 0 || zb_is_signature_segment(name.c_str()) ||
        zb_is_encryption_segment(name.c_str()))
        return false;
    /* "page<n>_md5", "page<n>_sha1", "page<n>_sha256" (also "seg<n>_..."). */
    const size_t us = name.rfind('_');
    if (us != std::string::npos && zb_page_number_of(name.substr(0, us).c_str()) >= 0) {
        const std::string kind = name.substr(us + 1);
        if (kind == "md5" || kind == "sha1" || kind == "sha256")
            return false;
    }
    return true;
}

struct handle_closer {
    void operator()(zb_handle *zb) const { zb_close(zb); }
};
using handle_ptr = std::unique_ptr<zb_handle, handle_closer>;

/* A directory that --force may replace: a ZBD image, named so and holding
 * nothing but its ZEB files. */
bool is_zbd_directory(const std::string &path)
{
    if (!zb_has_extension(path.c_str(), "zbd"))
        return false;
    DIR *d = opendir(path.c_str());
    if (!d)
        return false;
    bool only_members = true;
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        struct stat st {};
        if (!zb_has_extension(n.c_str(), "zeb") || lstat((path + "/" + n).c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode))
            only_members = false;
    }
    closedir(d);
    return only_members;
}

/* The progress of a paged DEST moves on as its pages are stored; the
 * context is the page size. */
void on_page_written(void *context, const zb_page_write_info *info)
{
    if (info->phase == 4 && info->pagenum >= 0)
        progress::current().advance_to(static_cast<uint64_t>(info->pagenum + 1) *
                                       *static_cast<const uint64_t *>(context));
}


class converter {
  public:
    explicit converter(const options &o)
        : o_(o), src_shown_(shown_name(o.source)), dest_shown_(shown_name(o.dest))
    {
    }
    ~converter() { OPENSSL_cleanse(key_.data(), key_.size()); }
    int run();

  private:
    int fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    /* The library's messages about DEST: shown as any other (naming the
     * files as they will be named), and a signature it could not make or
     * store is remembered. */
    static void on_dest_message(void *context, const char *message)
    {
        auto *c = static_cast<converter *>(context);
        if (strstr(message, "Could not sign"))
            c->signing_failed_ = true;
        tool_reporter("%s", c->with_dest_name(message).c_str());
    }
    int interrupted();
    /* What the program does when a signal came and the run does not end
     * in time: the temporary directory (if any) is removed, and the
     * message the run would give is written. */
    void prepare_last_words(const std::string &dir);
    bool open_source();
    bool read_bad_map();
    bool read_notes();
    bool store_record();
    bool is_source_file(const struct stat &st) const;
    /* Why an existing entry is not replaced even with --force (a device,
     * FIFO or socket, directly or through a symbolic link; a directory
     * other than a ZBD image; one of the source's files), or "". */
    std::string unreplaceable(const std::string &path, const std::string &shown) const;
    bool check_inputs();
    bool check_names();
    bool check_signed();
    bool write_sidecar();
    bool choose_container();
    bool read_dest_passphrase();
    bool make_dest();
    bool key_dest();
    void read_source_record();
    bool setup_ewf_dest();
    bool dest_takes(const std::string &name) const;
    bool given_by_options(const std::string &name) const;
    std::string with_dest_name(const char *message) const;
    bool copy_metadata();
    bool copy_bytes();
    void note_bad(uint64_t sector);
    bool store_results();
    bool sign_dest();
    bool verify_dest();
    void print_summary();
    std::vector<unsigned char> computed_digest(const std::string &name) const;

    const options &o_;
    /* SOURCE and DEST as every message shows them. */
    const std::string src_shown_, dest_shown_;
    handle_ptr src_, dest_;
    std::string source_driver_;
    std::vector<std::pair<dev_t, ino_t>> source_files_;
    const container *container_ = nullptr;
    const zb_vnode *driver_ = nullptr;
    bool paged_ = false; /* DEST keeps its bytes as pages */
    uint64_t written_page_size_ = 0;
    /* The secrets of SOURCE (from the environment) and of DEST (from the
     * options): each open gets its own, so that one never reaches the
     * other. */
    zbtool::open_secrets source_secrets_, dest_secrets_;
    staging stage_;
    uint64_t total_ = 0;
    uint32_t sector_size_ = 512;
    std::vector<unsigned char> marker_;
    /* Sectors found unreadable, as they come; those the source records
     * (its map, or an EWF source's acquiry errors); those of --bad-map; and
     * all of them joined, once the copy is done. */
    std::vector<zb_sector_run> bad_, carried_, premarked_, bad_map_;
    uint64_t bad_sectors_ = 0;
    /* Bad sectors the source counts without a map of them. */
    uint64_t uncharted_ = 0;
    std::optional<std::string> notes_;
    /* This run is the acquisition: the source records none. */
    bool acquisition_ = true;
    std::optional<device_identity> device_;
    time_t started_ = 0;
    /* The record of an EWF source; the source's segments an EWF
     * destination does not take. */
    std::optional<ewf_record> ewf_source_;
    std::vector<std::string> not_kept_;
    whole_digests digests_;
    std::vector<page_digest> page_digests_;
    std::map<std::string, std::vector<unsigned char>> source_digests_;
    std::array<unsigned char, 32> key_{};
    std::unique_ptr<zb_bill_of_materials> bom_;
    std::vector<whole_digests> file_digests_; /* of each file of a split DEST */
    bool signing_failed_ = false;             /* the library said a signature failed */
    /* What a salvage open of the source left out. */
    salvage_record salvage_;
};

int converter::fail(const char *fmt, ...)
{
    va_list ap, copy;
    va_start(ap, fmt);
    va_copy(copy, ap);
    const int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string buf(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    vsnprintf(buf.data(), buf.size(), fmt, ap);
    va_end(ap);
    buf.resize(buf.size() - 1);
    progress::current().finish();
    /* Nothing of the new image stays: its handle is closed and its
     * temporary directory removed; then the message, so that it is the
     * last of whatever the library reports on the way. */
    if (dest_)
        zb_set_page_write_callback_with_context(dest_.get(), nullptr, nullptr);
    dest_.reset();
    stage_.discard();
    error("%s", buf.c_str());
    if (!o_.quiet)
        printf("dedovu: FAILURE\n");
    fflush(stdout);
    return kExitFailed;
}

int converter::interrupted()
{
    /* What fail() does, but the end is told only by whoever claims it
     * first: this run once its image is gone, or the watcher, which ends
     * the process when closing the image takes too long (pages being
     * compressed). */
    progress::current().finish();
    if (dest_)
        zb_set_page_write_callback_with_context(dest_.get(), nullptr, nullptr);
    dest_.reset();
    stage_.discard();
    if (!claim_ending())
        return kExitFailed;
    const int status = fail("%s: interrupted by %s; nothing was written", dest_shown_.c_str(),
                            strsignal(interrupting_signal()));
    ending_is_told();
    return status;
}

bool converter::open_source()
{
    src_.reset(open_image(o_.source, O_RDONLY, 0,
                          with_salvage(source_secrets_.options(), o_.salvage)));
    if (!src_)
        return false;
    salvage_.load(src_.get());
    const char *d = zb_probe_driver_name(o_.source.c_str(), 1);
    source_driver_ = d ? d : "";
    /* The files the source consists of, which no replacement may touch:
     * the name itself and the series it starts, the members of a directory
     * image, and every file beside it that shares its stem (the raw series
     * of a ZBM image, the segment files of an EWF image). */
    std::vector<std::string> files = series_from(o_.source);
    std::string path = o_.source;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = base.rfind('.');
    const std::string stem = base.substr(0, dot == std::string::npos ? base.size() : dot + 1);
    if (DIR *dd = opendir(dir.c_str())) {
        while (dirent *e = readdir(dd))
            if (dot != std::string::npos && strncmp(e->d_name, stem.c_str(), stem.size()) == 0)
                files.push_back(dir + "/" + e->d_name);
        closedir(dd);
    }
    if (DIR *dd = opendir(path.c_str())) {
        while (dirent *e = readdir(dd))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
                files.push_back(path + "/" + e->d_name);
        closedir(dd);
    }
    for (const std::string &n : files) {
        struct stat st {};
        if (stat(n.c_str(), &st) == 0)
            source_files_.emplace_back(st.st_dev, st.st_ino);
    }
    /* A block device says who it is. */
    if (source_driver_ == container_named("raw")->driver) {
        const int fd = open(o_.source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            device_ = identity_of_device(fd);
            close(fd);
        }
    }
    return true;
}

/* The unread areas of the ddrescue mapfile given for SOURCE. */
bool converter::read_bad_map()
{
    if (o_.bad_map.empty())
        return true;
    const std::string &f = o_.bad_map;
    constexpr uint64_t kLargestMap = 64u << 20;
    const std::string shown = escaped(f);
    /* Read without blocking: a FIFO or device named there is refused. */
    std::string text, why;
    if (!zbtool::read_regular_file(f, kLargestMap, text, why)) {
        fail("%s", escaped(why).c_str());
        return false;
    }
    std::vector<rescue_block> blocks;
    std::string problem;
    if (!parse_rescue_map(text, blocks, &problem)) {
        fail("%s: %s", shown.c_str(), escaped(problem).c_str());
        return false;
    }
    const uint64_t covered = blocks.empty() ? 0 : blocks.back().pos + blocks.back().size;
    const uint64_t from = blocks.empty() ? 0 : blocks.front().pos;
    if (from != 0 || covered != total_) {
        fail("%s: maps bytes %llu to %llu, but %s holds %llu bytes: not the map of this image%s",
             shown.c_str(), static_cast<unsigned long long>(from),
             static_cast<unsigned long long>(covered), src_shown_.c_str(),
             static_cast<unsigned long long>(total_),
             covered > total_ && from == 0
                 ? " (ddrescue leaves an unread end out of its copy: make the copy that long "
                   "first, as truncate -s does)"
                 : "");
        return false;
    }
    premarked_ = unread_sectors(blocks, sector_size_, total_);
    return true;
}

/* The notes, read from standard input at the start (while the operator is
 * there to type them) for --notes=-. */
bool converter::read_notes()
{
    if (!o_.notes)
        return true;
    if (*o_.notes != "-") {
        notes_ = *o_.notes;
        return true;
    }
    FILE *out = o_.quiet ? nullptr : stderr;
    FILE *null_out = out ? nullptr : fopen("/dev/null", "w");
    zb_bill_of_materials reader(true);
    notes_ = reader.read_notes(stdin, out ? out : null_out);
    if (null_out)
        fclose(null_out);
    /* A signal while they are typed ends the run. */
    return !interrupting_signal();
}

bool converter::is_source_file(const struct stat &st) const
{
    for (const auto &[dev, ino] : source_files_)
        if (st.st_dev == dev && st.st_ino == ino)
            return true;
    return false;
}

std::string converter::unreplaceable(const std::string &path, const std::string &shown) const
{
    struct stat link {}, target {};
    if (lstat(path.c_str(), &link) != 0)
        return "";
    const bool followed = stat(path.c_str(), &target) == 0;
    if (is_source_file(link) || (followed && is_source_file(target)))
        return shown + ": is a file of the source; it is not replaced";
    if (!followed)
        return ""; /* a symbolic link to nothing: the link is replaced */
    const std::string through = S_ISLNK(link.st_mode) ? "a symbolic link to " : "";
    if (S_ISDIR(target.st_mode)) {
        if (!is_zbd_directory(path))
            return shown + ": is " + through +
                   "a directory other than a ZBD image; it is not replaced";
        /* A member that is one of the source's files (a hard link). */
        if (DIR *d = opendir(path.c_str())) {
            bool theirs = false;
            while (dirent *e = readdir(d)) {
                struct stat st {};
                if (lstat((path + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                    is_source_file(st))
                    theirs = true;
            }
            closedir(d);
            if (theirs)
                return shown + ": holds a file of the source; it is not replaced";
        }
        return "";
    }
    /* A device, FIFO or socket is never replaced by a file: the node
     * would be deleted, and a device is what an image is made of. */
    if (!S_ISREG(target.st_mode))
        return shown + ": is " + through + zbtool::file_kind(target.st_mode) +
               "; it is not replaced";
    return "";
}

/* The files the options name are looked at before anything is written:
 * each must be a regular file (opened without blocking, so that a FIFO
 * or device named there never holds the run), the certificates must hold
 * RSA keys (signatures and sealed keys are RSA), and a certificate that
 * is not valid now is told of. */
bool converter::check_inputs()
{
    auto certificate = [this](const std::string &file,
                              const char *use) -> std::optional<certificate_view> {
        std::string why;
        auto c = certificate_of_file(file, why);
        if (!c) {
            fail("%s", escaped(why).c_str());
            return std::nullopt;
        }
        if (!c->rsa) {
            fail("%s: the certificate's key is %s, not RSA; %s", escaped(file).c_str(),
                 c->key_type.c_str(), use);
            return std::nullopt;
        }
        const std::string p = validity_problem(*c);
        if (!p.empty())
            error("warning: %s: the certificate %s", escaped(file).c_str(), p.c_str());
        return c;
    };
    if (!o_.sign_key.empty()) {
        const std::string problem = zbtool::regular_file_problem(o_.sign_key);
        if (!problem.empty()) {
            fail("%s", escaped(problem).c_str());
            return false;
        }
        if (!certificate(o_.cert, "only RSA keys sign"))
            return false;
        const std::string type = private_key_type(o_.sign_key);
        if (!type.empty() && type != "RSA") {
            fail("%s: the key is %s, not RSA; only RSA keys sign", escaped(o_.sign_key).c_str(),
                 type.c_str());
            return false;
        }
    }
    for (const std::string &c : o_.seal_for)
        if (!certificate(c, "the image key is sealed only for RSA keys"))
            return false;
    if (!source_secrets_.private_key_file.empty()) {
        const std::string problem = zbtool::regular_file_problem(source_secrets_.private_key_file);
        if (!problem.empty()) {
            fail("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE: %s", escaped(problem).c_str());
            return false;
        }
    }
    return true;
}

/* A signed or encrypted DEST stores a segment N beside N + "/sha256" or
 * as N + "/aes256", which must fit a segment name: a source segment whose
 * name is too long for that is refused before anything is written. */
bool converter::check_names()
{
    const bool signs = !o_.sign_key.empty();
    const bool encrypts = container_->encryption && (!o_.passphrase_file.empty() ||
                                                     !o_.seal_for.empty());
    if (!container_->metadata || (!signs && !encrypts))
        return true;
    zb_segment_list list;
    if (list.load(src_.get()) != 0) {
        fail("%s: cannot list its segments", src_shown_.c_str());
        return false;
    }
    std::vector<std::string> refused;
    for (const auto &e : list)
        if (copied_segment(e.name) && !zb_name_can_be_signed(e.name.c_str()))
            refused.push_back(e.name);
    if (refused.empty())
        return true;
    std::string names;
    for (const std::string &n : refused)
        names += (names.empty() ? "" : ", ") + escaped(n);
    const std::string what = refused.size() == 1
                                 ? "a segment name cannot be "
                                 : std::to_string(refused.size()) + " segment names cannot be ";
    fail("%s: %s%s (a%s name has at most %d characters): %s", src_shown_.c_str(), what.c_str(),
         signs ? "signed" : "encrypted", signs ? " signed" : "n encrypted",
         ZB_LONGEST_SIGNED_NAME, names.c_str());
    return false;
}

/* Whether the key segments, which stay out of signing and listing. */
bool is_key_segment(const std::string &name)
{
    if (name == "zebkey_aes256")
        return true;
    const std::string prefix = "zebkey_evp";
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

/* Every segment of a signed DEST carries a signature that holds: a page
 * one made as it was written, any other one that checks against its value
 * now (a value stored again after its first signature must have been
 * signed again).  A signature the library could not make or store fails
 * the run. */
bool converter::check_signed()
{
    zb_handle *d = dest_.get();
    zb_segment_list list;
    if (list.load(d) != 0) {
        fail("%s: cannot list its segments", dest_shown_.c_str());
        return false;
    }
    /* A name listed twice is a write that went wrong (an old copy that
     * could not be removed): the image is not what was meant. */
    std::set<std::string> names;
    for (const auto &e : list)
        if (!names.insert(e.name).second) {
            fail("%s: segment %s is stored twice", dest_shown_.c_str(), escaped(e.name).c_str());
            return false;
        }
    std::vector<std::string> unsigned_names;
    for (const std::string &n : names) {
        if (zb_has_suffix(n, "/sha256") || zb_is_bill_of_materials_name(n.c_str()) ||
            is_key_segment(n))
            continue;
        if (!names.count(n + "/sha256") ||
            (zb_page_number_of(n.c_str()) < 0 && zb_verify_segment(d, n.c_str()) != 0))
            unsigned_names.push_back(n);
    }
    if (unsigned_names.empty() && !signing_failed_)
        return true;
    std::string list_text;
    for (const std::string &n : unsigned_names)
        list_text += (list_text.empty() ? "" : ", ") + escaped(n);
    if (list_text.empty())
        fail("%s: a segment could not be signed", dest_shown_.c_str());
    else
        fail("%s: not signed: %s", dest_shown_.c_str(), list_text.c_str());
    return false;
}

/* A raw or split raw DEST keeps no digests of its own: they go into the
 * digest file beside it, one set per file. */
bool converter::write_sidecar()
{
    if (container_->metadata)
        return true;
    const std::string &first = stage_.temp_name();
    std::vector<std::string> files = {first};
    if (!strcmp(container_->format, "split"))
        files = series_from(first);
    std::vector<file_digest_set> sets;
    /* The digests made while copying, when the files are as they were
     * cut: the first ones of max-file-size bytes each, the last the rest. */
    bool as_cut = files.size() == 1 || file_digests_.size() == files.size();
    for (size_t i = 0; as_cut && i < files.size(); i++) {
        struct stat st {};
        const uint64_t want = files.size() == 1 ? total_
                              : i + 1 < files.size()
                                  ? o_.max_file_size
                                  : total_ - o_.max_file_size * (files.size() - 1);
        as_cut = stat(files[i].c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == want;
    }
    for (size_t i = 0; i < files.size(); i++) {
        file_digest_set set;
        const size_t slash = files[i].rfind('/');
        set.name = files[i].substr(slash + 1);
        if (as_cut) {
            set.digests = files.size() == 1 ? digests_ : file_digests_[i];
        } else {
            std::string why;
            const auto d = digests_of_file(files[i], [] { return interrupting_signal() != 0; }, why);
            if (!d) {
                if (why.empty())
                    return false; /* interrupted */
                fail("%s: cannot be read back: %s", shown_name(stage_.shown(set.name)).c_str(),
                     why.c_str());
                return false;
            }
            set.digests = *d;
        }
        sets.push_back(std::move(set));
    }
    const std::string text = sidecar_text(sets);
    const std::string path = sidecar_name(first);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    bool ok = fd >= 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    if (ok && fsync(fd) != 0)
        ok = false;
    const int err = errno;
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (!ok) {
        fail("%s: cannot write: %s", shown_name(sidecar_name(o_.dest)).c_str(), strerror(err));
        return false;
    }
    return true;
}

bool converter::choose_container()
{
    container_ = o_.format;
    if (!container_) {
        const char *d = zb_probe_driver_name(o_.dest.c_str(), 0);
        /* A plain name that no container claims is a raw image. */
        container_ = d ? container_of_driver(d) : container_named("raw");
    }
    if (!container_)
        return false;
    driver_ = zb_driver_named(container_->driver);
    paged_ = zb_driver_stores_pages(driver_) == 1;
    return driver_ != nullptr;
}

/* The passphrase of DEST, read once from its file (which may be a pipe). */
bool converter::read_dest_passphrase()
{
    if (o_.passphrase_file.empty())
        return true;
    const std::string &f = o_.passphrase_file;
    /* By the library's rules, as a passphrase file of the environment is
     * read: without waiting on a FIFO for ever, a warning when others can
     * read it. */
    zbtool::secret_bytes pass;
    std::string why;
    const int r = zbtool::read_passphrase_file("--passphrase-file", f, pass, why);
    if (r == 1) {
        const int err = errno;
        fail("%s: %s", escaped(f).c_str(), strerror(err));
        return false;
    }
    if (r < 0) {
        fail("%s", escaped(why).c_str());
        return false;
    }
    /* The key is wrapped under the passphrase as a text: an empty one, or
     * one cut short at a zero byte, would protect nothing. */
    if (pass.empty()) {
        fail("%s: the passphrase is empty", escaped(f).c_str());
        return false;
    }
    if (pass.holds_zero_byte()) {
        fail("%s: the passphrase holds a zero byte", escaped(f).c_str());
        return false;
    }
    dest_secrets_.passphrase = std::move(pass);
    return true;
}

bool converter::make_dest()
{
    const std::string &name = stage_.temp_name();
    const int flags = O_RDWR | O_CREAT;
    if (!strcmp(container_->format, "raw")) {
        /* The raw driver opens only files that exist. */
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0)
            return false;
        close(fd);
    }
    /* Every member of a directory image takes its own key under the
     * passphrase given to the open; a ZEB file gets its key afterwards
     * (key_dest); the others take no secret. */
    zb_open_options options = ZB_OPEN_OPTIONS_INIT;
    options.flags = ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS;
    if (!strcmp(container_->format, "zbd"))
        options = dest_secrets_.options();
    options.driver = driver_;
    dest_.reset(open_image(name, flags, 0666, options));
    return dest_ != nullptr;
}

/* A ZEB destination gets a random image key, wrapped under the passphrase
 * and/or sealed for the certificates; the tool keeps it to read the image
 * back for --verify. */
bool converter::key_dest()
{
    if (strcmp(container_->format, "zeb") != 0 ||
        (o_.passphrase_file.empty() && o_.seal_for.empty()))
        return true;
    if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
        fail("%s: no random bytes for the image key", dest_shown_.c_str());
        return false;
    }
    if (dest_secrets_.passphrase) {
        const int r = zb_store_key_under_passphrase(dest_.get(), dest_secrets_.passphrase->data(),
                                                    key_.data());
        if (r != 0) {
            fail("%s: cannot store the image key: %s", dest_shown_.c_str(), strerror(errno));
            return false;
        }
    }
    if (!o_.seal_for.empty()) {
        std::vector<const char *> certs;
        for (const auto &c : o_.seal_for)
            certs.push_back(c.c_str());
        const int r = zb_wrap_key_for_certificates(dest_.get(), certs.data(),
                                                   static_cast<int>(certs.size()), key_.data());
        if (r != 0) {
            fail("%s: cannot seal the image key for %s (is each file a PEM certificate?)",
                 dest_shown_.c_str(),
                 o_.seal_for.size() == 1 ? escaped(o_.seal_for[0]).c_str() : "the certificates");
            return false;
        }
    } else if (zb_install_key(dest_.get(), key_.data(), 256) != 0) {
        fail("%s: cannot install the image key: %s", dest_shown_.c_str(), strerror(errno));
        return false;
    }
    OPENSSL_cleanse(key_.data(), key_.size());
    return true;
}

bool converter::copy_metadata()
{
    zb_segment_list list;
    if (list.load(src_.get()) != 0) {
        fail("%s: cannot list its segments", src_shown_.c_str());
        return false;
    }
    bool has_date = false;
    for (const auto &e : list) {
        if (interrupting_signal())
            return false;
        size_t len = 0;
        uint32_t arg = 0;
        const char *n = e.name.c_str();
        if (e.name == "md5" || e.name == "sha1" || e.name == "sha256") {
            std::vector<unsigned char> v(64);
            size_t vl = v.size();
            if (zb_get_seg(src_.get(), n, nullptr, v.data(), &vl) == 0) {
                v.resize(vl);
                source_digests_[e.name] = v;
            }
        }
        if (!copied_segment(e.name) || !container_->metadata)
            continue;
        /* An EWF image without a GUID answers one of zeros. */
        if (e.name == "image_gid" && ewf_source_ && !ewf_source_->get().has_guid)
            continue;
        if (zb_get_seg(src_.get(), n, nullptr, nullptr, &len) != 0)
            continue;
        std::vector<unsigned char> v(std::max<size_t>(len, 1));
        if (zb_get_seg(src_.get(), n, &arg, v.data(), &len) != 0) {
            error("%s: segment %s cannot be read; not copied", src_shown_.c_str(),
                  escaped(e.name).c_str());
            continue;
        }
        if (!dest_takes(e.name)) {
            /* An EWF image's sector count is its size (an EWF source
             * answers it in the arg). */
            const uint64_t sectors = len == 8 ? zb_decode_quad(v.data()) : arg;
            if (e.name != "devicesectors" || sectors != total_ / sector_size_)
                not_kept_.push_back(e.name);
            continue;
        }
        if (given_by_options(e.name))
            continue;
        if (zb_update_segf(dest_.get(), n, arg, v.data(), len, 0) != 0) {
            /* A value an EWF header cannot hold (the library said why). */
            if (container_->ewf && errno == EINVAL) {
                error("warning: %s: segment %s cannot be an EWF header value; not copied",
                      src_shown_.c_str(), escaped(e.name).c_str());
                continue;
            }
            fail("%s: cannot store segment %s: %s", dest_shown_.c_str(), escaped(e.name).c_str(),
                 strerror(errno));
            return false;
        }
        if (e.name == "acquisition_date")
            has_date = true;
    }
    if (!container_->metadata)
        return true;
    /* An EWF source's header values, as the segments they stand for (its
     * case number, notes and GUID were among its segments already). */
    if (ewf_source_)
        for (const auto &[name, value] : ewf_source_->segments()) {
            if (given_by_options(name))
                continue;
            if (!dest_takes(name)) {
                not_kept_.push_back(name);
                continue;
            }
            if (name == "acquisition_date")
                has_date = true;
            if (zb_update_seg(dest_.get(), name.c_str(), 0, value.data(), value.size()) != 0) {
                fail("%s: cannot store segment %s: %s", dest_shown_.c_str(), escaped(name).c_str(),
                     strerror(errno));
                return false;
            }
        }
    if (!not_kept_.empty()) {
        std::sort(not_kept_.begin(), not_kept_.end());
        not_kept_.erase(std::unique(not_kept_.begin(), not_kept_.end()), not_kept_.end());
        std::string names;
        for (const std::string &n : not_kept_)
            names += (names.empty() ? "" : ", ") + escaped(n);
        notice("%s: an EWF image has no place for %s; not copied", dest_shown_.c_str(), names.c_str());
    }
    auto stored = [this](int r, const char *what) {
        if (r < 0)
            fail("%s: cannot store %s: %s", dest_shown_.c_str(), what, strerror(errno));
        return r >= 0;
    };
    for (const auto &[segment, value] : o_.case_values)
        if (!stored(zb_update_seg(dest_.get(), segment.c_str(), 0, value.data(), value.size()),
                    segment.c_str()))
            return false;
    if (notes_ &&
        !stored(zb_update_seg(dest_.get(), "acquisition_notes", 0, notes_->data(), notes_->size()),
                "acquisition_notes"))
        return false;
    acquisition_ = !has_date;
    if (acquisition_ && !store_record())
        return false;
    if (!stored(zb_create_image_gid(dest_.get()), "image_gid"))
        return false;
    /* The segments stored at the end are stored once now, so that they
     * have their place in the first file of a directory image, which
     * would otherwise get a member of its own for them. */
    unsigned char zeros[32] = {};
    if (!stored(zb_update_seg(dest_.get(), "md5", 0, zeros, 16), "md5") ||
        !stored(zb_update_seg(dest_.get(), "sha1", 0, zeros, 20), "sha1") ||
        (dest_takes("sha256") &&
         !stored(zb_update_seg(dest_.get(), "sha256", 0, zeros, 32), "sha256")) ||
        !stored(zb_update_quad(dest_.get(), "badsectors", 0), "badsectors") ||
        !stored(zb_update_quad(dest_.get(), "imagesize", total_), "imagesize"))
        return false;
    return true;
}

/* The record of this run as the acquisition: its start, the program, the
 * command line, the host and the device (the end comes with the
 * digests). */
bool converter::store_record()
{
    zb_handle *d = dest_.get();
    /* An EWF image keeps what it has header values for (the date, the
     * program, the host, the device's model and serial number); the rest
     * of the record has no place in it. */
    auto text = [this, d](const char *name, const std::string &v) {
        if (!dest_takes(name) || zb_update_seg(d, name, 0, v.data(), v.size()) == 0)
            return true;
        fail("%s: cannot store %s: %s", dest_shown_.c_str(), name, strerror(errno));
        return false;
    };
    if (zb_store_acquisition_date(d, started_) != 0) {
        fail("%s: cannot store acquisition_date: %s", dest_shown_.c_str(), strerror(errno));
        return false;
    }
    if (!text(kCreatorSegment, creator_text()) ||
        !text(kCommandLineSegment, command_line_text(o_.words)) ||
        !text(kHostSegment, host_os_text()))
        return false;
    if (!device_)
        return true;
    if (!text(kDeviceSegment, o_.source))
        return false;
    for (const auto &[name, value] : device_->segments()) {
        if (name == "devicesectors") {
            if (dest_takes(name) && zb_update_quad(d, "devicesectors", device_->sectors) != 0) {
                fail("%s: cannot store devicesectors: %s", dest_shown_.c_str(), strerror(errno));
                return false;
            }
        } else if (!text(name.c_str(), value)) {
            return false;
        }
    }
    return true;
}

/* The bad sectors the source records (its map, which stays DEST's: its
 * sectors hold the source's marker, copied as it is) and what an EWF source
 * records besides its bytes. */
void converter::read_source_record()
{
    const bad_sector_record rec = bad_sectors_of(src_.get());
    carried_ = rec.runs;
    /* An image that counts its bad sectors without saying where (or whose
     * map is damaged): the count stays with the copy. */
    if (rec.has_map && !rec.map_valid)
        error("warning: %s: its bad-sector map is not in its documented form; the copy "
              "keeps the count of \"badsectors\" (%llu) but not where they are",
              src_shown_.c_str(), static_cast<unsigned long long>(rec.count));
    else if (!rec.has_map && rec.count > 0)
        error("warning: %s: records %llu bad sectors but not where they are; the copy "
              "keeps the count",
              src_shown_.c_str(), static_cast<unsigned long long>(rec.count));
    if ((!rec.has_map || !rec.map_valid) && rec.count > 0)
        uncharted_ = rec.count;
    std::string why;
    ewf_source_ = ewf_record::of(src_.get(), &why);
    if (!why.empty())
        error("warning: %s: its EWF record cannot be read (%s); its header values, digests and "
              "acquiry errors are not carried over",
              src_shown_.c_str(), why.c_str());
    if (!ewf_source_)
        return;
    const zb_ewf_record &r = ewf_source_->get();
    if (r.has_md5)
        source_digests_["md5"].assign(r.md5, r.md5 + sizeof r.md5);
    if (r.has_sha1)
        source_digests_["sha1"].assign(r.sha1, r.sha1 + sizeof r.sha1);
    const std::vector<zb_sector_run> errors = ewf_source_->errors();
    carried_.insert(carried_.end(), errors.begin(), errors.end());
}

/* The format and chunk size of an EWF destination. */
bool converter::setup_ewf_dest()
{
    zb_handle *d = dest_.get();
    if (!o_.ewf_format.empty() && zb_set_ewf_format(d, o_.ewf_format.c_str()) != 0) {
        fail("%s: cannot take the format %s: %s", dest_shown_.c_str(), o_.ewf_format.c_str(),
             strerror(errno));
        return false;
    }
    if (!o_.page_size)
        return true;
    /* A chunk is a power of two of 16 to 32768 sectors. */
    const uint64_t ps = o_.page_size;
    if (ps % sector_size_ != 0 || ps / sector_size_ < 16 || ps / sector_size_ > 32768 ||
        (ps & (ps - 1)) != 0) {
        fail("%s: --page-size of an EWF image is its chunk size, a power of two of 16 to 32768 "
             "sectors of %u bytes (%lluK to %lluM), not %llu",
             dest_shown_.c_str(), sector_size_, 16ull * sector_size_ / 1024,
             32768ull * sector_size_ / (1024 * 1024), static_cast<unsigned long long>(ps));
        return false;
    }
    if (zb_change_pagesize(d, static_cast<uint32_t>(ps)) != 0) {
        fail("%s: cannot take the chunk size %llu: %s", dest_shown_.c_str(),
             static_cast<unsigned long long>(ps), strerror(errno));
        return false;
    }
    return true;
}

/* Whether DEST keeps the segment: an EWF image only those it has header
 * values for (and the digests and the map). */
bool converter::dest_takes(const std::string &name) const
{
    return !container_->ewf || zb_ewf_takes_segment(name.c_str()) == 1;
}

/* Whether an option gives the segment's value, which then replaces the
 * source's. */
bool converter::given_by_options(const std::string &name) const
{
    return o_.case_values.count(name) > 0 || (name == "acquisition_notes" && notes_);
}

/* The library's messages about DEST name the files in the temporary
 * directory: they are told with the names they will have. */
std::string converter::with_dest_name(const char *message) const
{
    std::string text = message ? message : "";
    if (stage_.temp_dir().empty())
        return text;
    const std::string from = stage_.temp_dir() + "/", to = stage_.shown("");
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

void converter::note_bad(uint64_t sector)
{
    if (!bad_.empty() && bad_.back().first + bad_.back().count == sector)
        bad_.back().count++;
    else
        bad_.push_back(zb_sector_run{sector, 1});
}

bool converter::copy_bytes()
{
    /* A paged image takes whole pages, 16 MiB of them or more at a time (so
     * that small pages do not cost a hand-over to the digests each), in two
     * buffers, so that the next is read and handed over while the digests
     * finish the last (the library copies each page it takes, so the pages
     * in its workers are not these).  Other images get smaller buffers,
     * several, so that reading and writing the next runs beside the digests
     * of the last. */
    const size_t page = paged_ ? zb_page_size(dest_.get()) : 0;
    whole_read_settings s;
    s.chunk = page == 0 ? kUnpagedChunk : page * std::max<size_t>(1, kPagedChunk / page);
    s.page_size = page;
    s.buffers = paged_ ? 2 : kUnpagedBuffers;
    s.retries = o_.retries;
    s.marker = marker_;
    if (source_driver_ == container_named("raw")->driver)
        s.direct_path = o_.source;
    /* The unread areas of --bad-map and the pages a salvage open found
     * missing hold the marker. */
    s.premarked = premarked_;
    const std::vector<zb_sector_run> lost = salvage_.lost_sectors(sector_size_);
    s.premarked.insert(s.premarked.end(), lost.begin(), lost.end());
    s.premarked = joined_runs(std::move(s.premarked));
    s.page_digests = paged_ && !o_.sign_key.empty();
    /* Digests of each file of a split DEST; one that fits in one file has
     * the image's own. */
    if (!strcmp(container_->format, "split") && o_.max_file_size < total_)
        s.file_size = o_.max_file_size;
    /* A paged DEST shows the pages stored; another, the bytes written. */
    s.advance_progress = !paged_;
    s.read_failed = [this](uint64_t at, int err) {
        error("%s: read error at byte %llu: %s; reading the rest again in pieces",
              src_shown_.c_str(), static_cast<unsigned long long>(at), strerror(err));
    };
    s.page_unreadable = [this](int64_t bad) {
        error("%s: page %lld cannot be decoded; its sectors are written as bad sectors",
              src_shown_.c_str(), static_cast<long long>(bad));
    };
    s.sector_unreadable = [this](uint64_t sector) { note_bad(sector); };
    s.take = [this](const unsigned char *bytes, size_t n, uint64_t) {
        const ptrdiff_t w = zb_write(dest_.get(), bytes, n);
        if (w >= 0 && static_cast<size_t>(w) == n)
            return true;
        const int err = errno != 0 ? errno : EIO;
        fail("%s: cannot write: %s", dest_shown_.c_str(), strerror(err));
        return false;
    };

    written_page_size_ = paged_ ? page : s.chunk;
    if (paged_)
        zb_set_page_write_callback_with_context(dest_.get(), on_page_written, &written_page_size_);
    progress::current().start(o_.progress, total_);
    zb_seek(dest_.get(), 0, 0);
    whole_read_result r = read_whole_image(src_.get(), total_, s);
    if (r.status != whole_read_result::done)
        return false;
    digests_ = r.digests;
    page_digests_ = std::move(r.pages);
    file_digests_ = std::move(r.files);
    /* DEST's map: what was found, what --bad-map said, and the source's
     * own (whose marker bytes were copied as they are). */
    std::vector<zb_sector_run> all = bad_;
    all.insert(all.end(), premarked_.begin(), premarked_.end());
    all.insert(all.end(), carried_.begin(), carried_.end());
    bad_map_ = joined_runs(std::move(all));
    bad_sectors_ = sectors_in(bad_map_) + uncharted_;
    return true;
}

bool converter::store_results()
{
    /* The last page, when shorter than a page, is still in the cache. */
    if (zb_purge(dest_.get()) != 0) {
        fail("%s: cannot write: %s", dest_shown_.c_str(), strerror(errno));
        return false;
    }
    progress::current().advance_to(total_);
    progress::current().finish();
    if (!container_->metadata)
        return true;
    zb_handle *d = dest_.get();
    if (zb_update_seg(d, "md5", 0, digests_.md5.data(), digests_.md5.size()) != 0 ||
        zb_update_seg(d, "sha1", 0, digests_.sha1.data(), digests_.sha1.size()) != 0 ||
        (dest_takes("sha256") &&
         zb_update_seg(d, "sha256", 0, digests_.sha256.data(), digests_.sha256.size()) != 0) ||
        zb_update_quad(d, "imagesize", total_) != 0) {
        fail("%s: cannot store the digests: %s", dest_shown_.c_str(), strerror(errno));
        return false;
    }
    if (zb_store_bad_sector_map(d, bad_map_.data(), bad_map_.size()) != 0 ||
        (uncharted_ > 0 && zb_update_quad(d, "badsectors", bad_sectors_) != 0)) {
        fail("%s: cannot store the bad-sector map: %s", dest_shown_.c_str(), strerror(errno));
        return false;
    }
    if (acquisition_ && dest_takes(kTimesSegment)) {
        const std::string times = acquisition_times_text(started_, time(nullptr));
        if (zb_update_seg(d, kTimesSegment, 0, times.data(), times.size()) != 0) {
            fail("%s: cannot store %s: %s", dest_shown_.c_str(), kTimesSegment, strerror(errno));
            return false;
        }
    }
    return true;
}

bool converter::sign_dest()
{
    if (o_.sign_key.empty())
        return true;
    zb_handle *d = dest_.get();
    if (zb_sign_unsigned_segments(d) < 0) {
        fail("%s: cannot sign its segments: %s", dest_shown_.c_str(), strerror(errno));
        return false;
    }
    if (!check_signed())
        return false;
    if (bom_->start(o_.cert.c_str(), o_.sign_key.c_str()) != 0) {
        fail("%s: cannot start the bill of materials", escaped(o_.cert).c_str());
        return false;
    }
    std::map<int64_t, const page_digest *> pages;
    for (const auto &p : page_digests_)
        pages[p.page] = &p;
    zb_segment_list list;
    if (list.load(d) != 0) {
        fail("%s: cannot list its segments", dest_shown_.c_str());
        return false;
    }
    for (const auto &e : list) {
        if (zb_is_signature_segment(e.name.c_str()))
            continue;
        const int64_t page = zb_page_number_of(e.name.c_str());
        auto it = pages.find(page);
        if (page >= 0 && it != pages.end()) {
            bom_->add_hash(e.name.c_str(), ZB_SIGMODE_PAGE, it->second->digest.data(),
                           it->second->digest.size());
        } else if (bom_->add_segment(d, e.name.c_str()) != 0) {
            fail("%s: segment %s cannot be read for the bill of materials", dest_shown_.c_str(),
                 escaped(e.name).c_str());
            return false;
        }
    }
    if (!bom_->finish() || bom_->write(d, list) != 0) {
        fail("%s: cannot store the bill of materials: %s", dest_shown_.c_str(), strerror(errno));
        return false;
    }
    return true;
}

bool converter::verify_dest()
{
    /* An encrypted image is read back with its passphrase, or, sealed for
     * certificates only, with the private key the environment names; the
     * library unlocks it as it opens it. */
    zb_open_options options = dest_secrets_.options();
    if (!dest_secrets_.passphrase && !o_.seal_for.empty() &&
        !source_secrets_.private_key_file.empty())
        options.private_key_file = source_secrets_.private_key_file.c_str();
    options.driver = driver_;
    handle_ptr v(open_image(stage_.temp_name(), O_RDONLY, 0, options));
    if (!v) {
        const int err = errno;
        fail("%s: cannot be opened again to verify it: %s", dest_shown_.c_str(),
             open_failure(err).c_str());
        return false;
    }
    verify_settings s;
    s.progress = o_.progress;
    s.open_options = options;
    s.open_options.driver = nullptr;
    if (!o_.cert.empty())
        s.trusted_cert = o_.cert;
    FILE *out = o_.quiet ? nullptr : stdout;
    FILE *null_out = nullptr;
    if (!out)
        out = null_out = fopen("/dev/null", "w");
    const verify_outcome r = verify_image(v.get(), dest_shown_, s, out, o_.quiet ? stderr : stdout);
    if (null_out)
        fclose(null_out);
    if (r.interrupted)
        return false;
    if (!r.ok) {
        fail("%s: verification failed", dest_shown_.c_str());
        return false;
    }
    if (r.computed.md5 != digests_.md5 || r.computed.sha1 != digests_.sha1 ||
        r.computed.sha256 != digests_.sha256) {
        fail("%s: reads back other bytes than were written", dest_shown_.c_str());
        return false;
    }
    return true;
}

/* The digest of the bytes read, by the name of its segment. */
std::vector<unsigned char> converter::computed_digest(const std::string &name) const
{
    if (name == "md5")
        return {digests_.md5.begin(), digests_.md5.end()};
    if (name == "sha1")
        return {digests_.sha1.begin(), digests_.sha1.end()};
    return {digests_.sha256.begin(), digests_.sha256.end()};
}

void converter::print_summary()
{
    if (o_.quiet)
        return;
    printf("source:       %s (%s)\n", src_shown_.c_str(), source_driver_.c_str());
    printf("destination:  %s (%s)\n", dest_shown_.c_str(), container_->driver);
    printf("bytes:        %llu (%s)\n", static_cast<unsigned long long>(total_),
           thousands(static_cast<int64_t>(total_)).c_str());
    printf("md5:          %s\n", hex(digests_.md5.data(), digests_.md5.size()).c_str());
    printf("sha1:         %s\n", hex(digests_.sha1.data(), digests_.sha1.size()).c_str());
    printf("sha256:       %s\n", hex(digests_.sha256.data(), digests_.sha256.size()).c_str());
    printf("bad sectors:  %llu\n", static_cast<unsigned long long>(bad_sectors_));
    for (const zb_sector_run &r : bad_map_)
        printf("  from sector %llu: %llu sector%s\n", static_cast<unsigned long long>(r.first),
               static_cast<unsigned long long>(r.count), r.count == 1 ? "" : "s");
    for (const std::string &line : salvage_lines(salvage_))
        printf("%s\n", line.c_str());
    /* Which of the digests the source stores held for the bytes read. */
    for (const auto &[name, stored] : source_digests_)
        printf("%-13s %s\n", ("source " + name + ":").c_str(),
               stored == computed_digest(name) ? "matches the stored one"
                                               : "DIFFERS from the stored one");
}

void converter::prepare_last_words(const std::string &dir)
{
    const std::string said = "dedovu: " + dest_shown_ + ": interrupted by ";
    const bool quiet = o_.quiet;
    set_last_words([dir, said, quiet](int sig) {
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
        if (!claim_ending()) {
            wait_until_ending_told();
            return;
        }
        /* No progress line after the last words, from the ticker or from
         * the command's own finish. */
        progress::current().silence();
        write_all(2, said + strsignal(sig) + "; nothing was written\n");
        if (!quiet)
            write_all(1, "dedovu: FAILURE\n");
    });
}

int converter::run()
{
    started_ = time(nullptr);
    prepare_last_words("");
    /* The passphrase and key of SOURCE, read once, from the sources the
     * library documents. */
    std::string why;
    if (zbtool::secrets_from_environment(o_.source, source_secrets_, why) != 0)
        return fail("%s", escaped(why).c_str());
    /* A FIFO or socket is no image (it has no size and cannot be read
     * twice), and opening a FIFO would wait for its writer. */
    struct stat sst {};
    if (stat(o_.source.c_str(), &sst) == 0 && (S_ISFIFO(sst.st_mode) || S_ISSOCK(sst.st_mode)))
        return fail("%s: is %s, not an image", src_shown_.c_str(),
                    zbtool::file_kind(sst.st_mode));
    if (!open_source()) {
        const int err = errno;
        if (interrupting_signal())
            return interrupted();
        return fail("%s: %s", src_shown_.c_str(), open_failure(err).c_str());
    }
    read_source_record();
    if (zb_has_undecrypted_segments(src_.get()) == 1)
        return fail("%s: holds encrypted segments that no key decrypts (give its passphrase "
                    "or private key in the environment)",
                    src_shown_.c_str());
    const int64_t size = zb_get_imagesize(src_.get());
    if (size < 0)
        return fail("%s: its size cannot be told: %s", src_shown_.c_str(), strerror(errno));
    total_ = static_cast<uint64_t>(size);
    sector_size_ = zb_sector_size(src_.get());
    if (sector_size_ == 0)
        sector_size_ = 512;
    zb_set_threads(src_.get(), 0);

    if (!choose_container())
        return fail("%s: no container takes this name", dest_shown_.c_str());
    const std::string problem =
        container_problem(*container_, o_.request(!source_secrets_.private_key_file.empty()));
    if (!problem.empty()) {
        std::string shown = problem;
        if (shown.compare(0, o_.dest.size(), o_.dest) == 0)
            shown.replace(0, o_.dest.size(), dest_shown_);
        return fail("%s", shown.c_str());
    }

    struct stat dst {};
    if (lstat(o_.dest.c_str(), &dst) == 0) {
        const std::string kept = unreplaceable(o_.dest, dest_shown_);
        if (!kept.empty())
            return fail("%s", kept.c_str());
        if (!o_.force)
            return fail("%s: exists (--force replaces it)", dest_shown_.c_str());
    }
    /* Files that continue DEST's name (NAME.001 of NAME.000, NAME.E02 of
     * NAME.E01) would be read as part of the new image. */
    if (!o_.force) {
        const std::vector<std::string> series = series_from(o_.dest);
        if (series.size() > 1)
            return fail("%s: exists and would be read as part of %s (--force replaces it)",
                        shown_name(series[1]).c_str(), dest_shown_.c_str());
    }
    if (!check_inputs() || !check_names())
        return kExitFailed;
    if (!read_dest_passphrase())
        return kExitFailed;

    if (!read_bad_map())
        return kExitFailed;
    /* Notes from standard input are read now, before the copy, while the
     * operator is there to type them; a bill of materials carries them
     * too. */
    if (!read_notes())
        return interrupting_signal() ? interrupted() : kExitFailed;
    if (!o_.sign_key.empty()) {
        bom_ = std::make_unique<zb_bill_of_materials>(notes_.has_value());
        if (notes_)
            bom_->set_notes(*notes_);
    }

    if (!stage_.create(o_.dest)) {
        const int err = errno;
        return fail("%s: cannot be created: %s", dest_shown_.c_str(), strerror(err));
    }
    prepare_last_words(stage_.temp_dir());
    if (!make_dest()) {
        const int err = errno;
        return fail("%s: cannot be created: %s", dest_shown_.c_str(), open_failure(err).c_str());
    }
    zb_handle *d = dest_.get();
    zb_set_reporter_with_context(d, on_dest_message, this);
    zb_set_threads(d, 0);
    if (zb_sector_size(d) != sector_size_ && zb_change_sectorsize(d, sector_size_) != 0)
        return fail("%s: cannot take the sector size %u: %s", dest_shown_.c_str(), sector_size_,
                    strerror(errno));
    if (container_->ewf) {
        if (!setup_ewf_dest())
            return kExitFailed;
    } else if (container_->page_size) {
        /* Without a page size, a largest file size gets the largest page
         * size, up to the default, that divides it (a split series and a
         * ZBM image hold whole pages per file). */
        uint64_t ps = o_.page_size ? o_.page_size : kDefaultPageSize;
        if (!o_.page_size && o_.max_file_size != 0 && container_->whole_pages)
            while (ps > 512 && o_.max_file_size % ps != 0)
                ps /= 2;
        if (zb_page_size(d) != ps && zb_change_pagesize(d, static_cast<uint32_t>(ps)) != 0)
            return fail("%s: cannot take the page size %llu: %s", dest_shown_.c_str(),
                        static_cast<unsigned long long>(ps), strerror(errno));
    }
    zb_set_compression(d, o_.compression, o_.level);
    if (o_.max_file_size != 0 &&
        zb_set_max_file_size(d, static_cast<int64_t>(o_.max_file_size)) != 0)
        return fail("%s: cannot take the largest file size %llu: %s", dest_shown_.c_str(),
                    static_cast<unsigned long long>(o_.max_file_size), strerror(errno));
    if (!key_dest())
        return kExitFailed;
    if (!o_.sign_key.empty()) {
        const int r = zb_load_signing_identity(d, o_.sign_key.c_str(), o_.cert.c_str());
        if (r == ZB_ERR_FAILED) {
            /* The files were read before: the certificate could not be
             * stored in DEST. */
            const int err = errno;
            return fail("%s: cannot store the signer's certificate: %s", dest_shown_.c_str(),
                        strerror(err));
        }
        if (r != ZB_OK) {
            const char *cause =
                r == ZB_ERR_SIGNING_NO_CERTIFICATE ? "no certificate in the certificate file"
                : r == ZB_ERR_SIGNING_MISMATCH       ? "the key and the certificate do not match"
                                                     : "no private key in the key file";
            return fail("%s, %s: %s", escaped(o_.sign_key).c_str(), escaped(o_.cert).c_str(),
                        cause);
        }
    }
    if (!copy_metadata())
        return interrupting_signal() ? interrupted() : kExitFailed;
    /* The bad-sector marker of DEST: the one it stores, else a new one
     * (a raw image keeps none; its marker begins with "BAD SECTOR"). */
    marker_.assign(sector_size_, 0);
    size_t mlen = marker_.size();
    if (zb_get_seg(d, "badflag", nullptr, marker_.data(), &mlen) != 0 || mlen != sector_size_) {
        zb_create_badflag(d);
        memcpy(marker_.data(), zb_badflag_buffer(d), sector_size_);
    }

    if (!copy_bytes())
        return interrupting_signal() ? interrupted() : kExitFailed;
    if (interrupting_signal())
        return interrupted();
    if (!store_results() || !sign_dest())
        return kExitFailed;
    zb_set_page_write_callback_with_context(d, nullptr, nullptr);
    if (zb_close(dest_.release()) != 0) {
        const int err = errno;
        return fail("%s: cannot write: %s", dest_shown_.c_str(), strerror(err));
    }
    if (signing_failed_)
        return fail("%s: a segment could not be signed", dest_shown_.c_str());
    if (interrupting_signal())
        return interrupted();
    if (!write_sidecar())
        return interrupting_signal() ? interrupted() : kExitFailed;
    if (o_.verify && !verify_dest())
        return interrupting_signal() ? interrupted() : kExitFailed;
    if (interrupting_signal())
        return interrupted();

    /* What the new image replaces is looked at again now: it may have
     * changed while the image was written, and the files a container
     * derives from DEST's name (a series, a digest file) exist only now. */
    const std::vector<std::string> replaced = stage_.replaced();
    for (const std::string &r : replaced) {
        const std::string path = stage_.shown(r);
        const std::string kept = unreplaceable(path, shown_name(path));
        if (!kept.empty())
            return fail("%s", kept.c_str());
    }
    if (!replaced.empty() && !o_.force)
        return fail("%s: exists (--force replaces it)",
                    shown_name(stage_.shown(replaced.front())).c_str());
    /* Once the image is being moved into place, a signal no longer
     * removes it. */
    set_last_words(nullptr);
    std::string failed;
    if (!stage_.commit(failed)) {
        const int err = errno;
        return fail("%s: cannot be put in place: %s", shown_name(failed).c_str(), strerror(err));
    }
    /* Bytes of a salvaged source are lost (and what it holds there is
     * marked): its stored digests cannot match, which one line says. */
    if (salvage_.image_bytes_lost() && !source_digests_.empty()) {
        error("warning: %s: its stored digests are not compared: bytes of the image are lost",
              o_.source.c_str());
        source_digests_.clear();
    }
    for (const auto &[name, stored] : source_digests_) {
        if (stored != computed_digest(name))
            error("warning: %s: its stored %s %s differs from the digest of the bytes read",
                  src_shown_.c_str(), name.c_str(), hex(stored.data(), stored.size()).c_str());
    }
    print_summary();
    /* A copy of what a damaged source still held is not a success. */
    const bool salvaged = !salvage_.empty();
    if (!o_.quiet)
        printf("dedovu: %s\n", salvaged ? "SALVAGED" : "SUCCESS");
    fflush(stdout);
    return salvaged ? kExitSalvaged : kExitOk;
}

enum option_code {
    kFormat = 256,
    kCompress,
    kLevel,
    kPageSize,
    kMaxFileSize,
    kPassphraseFile,
    kSealFor,
    kSign,
    kCert,
    kNotes,
    kCaseNumber,
    kEvidenceNumber,
    kExaminer,
    kDescription,
    kBatchName,
    kBatchItemName,
    kCountry,
    kBadMap,
    kRetries,
    kVerify,
    kForce,
    kSalvage,
    kEwfFormat,
};

bool parse_int(const char *text, int low, int high, int &out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || v < low || v > high)
        return false;
    out = static_cast<int>(v);
    return true;
}

/* One option of the command's own: "" or the problem. */
std::string take_option(options &o, int code, const std::string &arg)
{
    switch (code) {
    case kFormat:
        o.format = container_named(arg);
        return o.format ? "" : "unknown format '" + arg + "'";
    case kCompress:
        if (arg == "zlib")
            o.compression = ZB_COMPRESSION_ZLIB;
        else if (arg == "lzma")
            o.compression = ZB_COMPRESSION_LZMA;
        else if (arg == "none")
            o.compression = ZB_COMPRESSION_NONE;
        else
            return "unknown compression '" + arg + "'";
        return "";
    case kLevel:
        return parse_int(arg.c_str(), 1, 9, o.level) ? ""
                                                     : "--level takes 1 to 9, not '" + arg + "'";
    case kPageSize: {
        auto v = parse_size(arg, kLargestPageSize);
        if (!v || *v == 0 || *v % 512 != 0)
            return "--page-size takes a multiple of 512 up to 256M, not '" + arg + "'";
        o.page_size = *v;
        return "";
    }
    case kMaxFileSize: {
        auto v = parse_size(arg, static_cast<uint64_t>(INT64_MAX));
        if (!v || *v == 0)
            return "--max-file-size takes a size, not '" + arg + "'";
        o.max_file_size = *v;
        return "";
    }
    case kPassphraseFile: o.passphrase_file = arg; return "";
    case kSealFor: o.seal_for.push_back(arg); return "";
    case kSign: o.sign_key = arg; return "";
    case kCert: o.cert = arg; return "";
    case kNotes: o.notes = arg; return "";
    case kCaseNumber: o.case_values["case_num"] = arg; return "";
    case kEvidenceNumber: o.case_values["evidence_number"] = arg; return "";
    case kExaminer: o.case_values["acquisition_tecnician"] = arg; return "";
    case kDescription: o.case_values["description"] = arg; return "";
    case kBatchName: o.case_values["batch_name"] = arg; return "";
    case kBatchItemName: o.case_values["batch_item_name"] = arg; return "";
    case kCountry: {
        /* ISO 3166-1 alpha-2: two letters, kept in capitals. */
        if (arg.size() != 2 || !isalpha(static_cast<unsigned char>(arg[0])) ||
            !isalpha(static_cast<unsigned char>(arg[1])) ||
            static_cast<unsigned char>(arg[0]) > 0x7f || static_cast<unsigned char>(arg[1]) > 0x7f)
            return "--country takes a two-letter ISO 3166 code, not '" + arg + "'";
        std::string cc = arg;
        for (char &c : cc)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        o.case_values["acquisition_iso_country"] = cc;
        return "";
    }
    case kBadMap: o.bad_map = arg; return arg.empty() ? "--bad-map takes a mapfile" : "";
    case kRetries:
        return parse_int(arg.c_str(), 0, 100, o.retries)
                   ? ""
                   : "--retries takes 0 to 100, not '" + arg + "'";
    case kVerify: o.verify = true; return "";
    case kForce: o.force = true; return "";
    case kSalvage: o.salvage = true; return "";
    case kEwfFormat:
        if (!is_ewf_format(arg))
            return "unknown EWF format '" + arg + "' (" + ewf_format_list() + ")";
        o.ewf_format = arg;
        return "";
    }
    return "";
}

} // namespace

int convert_main(int argc, char **argv)
{
    static const std::vector<option> longs = {
        {"format", required_argument, nullptr, kFormat},
        {"compress", required_argument, nullptr, kCompress},
        {"level", required_argument, nullptr, kLevel},
        {"page-size", required_argument, nullptr, kPageSize},
        {"max-file-size", required_argument, nullptr, kMaxFileSize},
        {"passphrase-file", required_argument, nullptr, kPassphraseFile},
        {"seal-for", required_argument, nullptr, kSealFor},
        {"sign", required_argument, nullptr, kSign},
        {"cert", required_argument, nullptr, kCert},
        {"notes", required_argument, nullptr, kNotes},
        {"case-number", required_argument, nullptr, kCaseNumber},
        {"evidence-number", required_argument, nullptr, kEvidenceNumber},
        {"examiner", required_argument, nullptr, kExaminer},
        {"description", required_argument, nullptr, kDescription},
        {"batch-name", required_argument, nullptr, kBatchName},
        {"batch-item-name", required_argument, nullptr, kBatchItemName},
        {"country", required_argument, nullptr, kCountry},
        {"bad-map", required_argument, nullptr, kBadMap},
        {"retries", required_argument, nullptr, kRetries},
        {"verify", no_argument, nullptr, kVerify},
        {"force", no_argument, nullptr, kForce},
        {"salvage", no_argument, nullptr, kSalvage},
        {"ewf-format", required_argument, nullptr, kEwfFormat},
    };
    options o;
    common_options common;
    if (auto done = read_options(
            "convert", kUsage, argc, argv, longs, kQuietOption | kProgressOption, common,
            [&o](int code, const std::string &arg) { return take_option(o, code, arg); }))
        return *done;
    auto bad = [](const std::string &m) { return usage_error("convert", kUsage, m); };
    if (argc - optind != 2)
        return bad(argc - optind < 2 ? "SOURCE and DEST are needed" : "too many arguments");
    o.source = argv[optind];
    o.dest = argv[optind + 1];
    o.quiet = common.quiet;
    o.words.assign(argv, argv + argc);
    const std::string problem = request_problem(o.request(false));
    if (!problem.empty())
        return bad(problem);
    const std::string progress_problem = resolve_progress(common);
    if (!progress_problem.empty())
        return bad(progress_problem);
    o.progress = common.progress;
    if (o.source.empty() || o.dest.empty())
        return bad("SOURCE and DEST are needed");

    set_quiet(o.quiet);
    remember_name(o.source);
    remember_name(o.dest);
    interrupt_guard guard;
    converter conv(o);
    const int status = conv.run();
    set_quiet(false);
    return status;
}
