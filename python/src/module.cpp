/*
 * module.cpp -- the extension module zeblib._zeblib: the native image
 * object (reads, writes, seeks, segments, the bad-sector scan, the
 * diskprint) and the functions that open, create and verify images.  The
 * Python package (zeblib/__init__.py) builds the file-like object and the
 * friendlier values on top of it.
 *
 * Every library call runs with the interpreter lock released and the
 * image's own lock held (native.h); Python objects are made and errors
 * raised only with the interpreter lock held.  Library errors become
 * OSError with the library's errno, whose constructor picks the subclass
 * (FileNotFoundError, PermissionError, ...); the exception names the image
 * with a URL-form password hidden and never carries a passphrase.
 */
#include "diskprint_document.h"
#include "native.h"
#include "verify.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <zb_segment_list.h>

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace zbpy {

namespace {

// Lets Python work on a zb_handle owned by an image object and turns the outcome into Python
// values or exceptions. Arguments are checked and converted first, then the library work runs
// through with_handle or in a block of its own that lets the interpreter lock go, and messages are
// logged before an error is raised. Code inside such a block cannot raise Python errors, so it
// hands failures out as a result with its errno, a failure record or a flag. Calls that move the
// position for their own ends, such as pread and the bad-sector scan, put it back before the
// image's lock is released.
constexpr uint64_t kLargestPageSize = 256u << 20;

/* ---- Errors ---- */

py::str decoded(const std::string &text)
{
    // Bytes that are not UTF-8 become visible escapes, the byte 0xff turning into the four
    // characters \xff, so a message quoting odd bytes from an image cannot itself fail with a
    // decoding error.
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                       "backslashreplace");
    if (!s)
        throw py::error_already_set();
    // The decoder returned a new reference, so it is taken over here; borrowing it would leak the
    // string.
    return py::reinterpret_steal<py::str>(s);
}

// Uses the file system's encoding and error handler instead of the one in decoded(), so that
// os.fsencode in Python gives back the same bytes even for a name that is not valid text.
py::object file_name(const std::string &name)
{
    PyObject *s = PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (!s)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

/* OSError(errno, message, name): the constructor gives the subclass of the
 * error number. */
[[noreturn]] void raise_os(int err, const std::string &message, const std::string &shown)
{
    py::object type = py::reinterpret_borrow<py::object>(PyExc_OSError);
    py::object exc = type(err, decoded(message), file_name(shown));
    // The type is read from the object just made, not from PyExc_OSError: ENOENT, for one, has
    // already turned it into a FileNotFoundError. Setting the error first is required, as
    // error_already_set picks up whatever is pending.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_os(const failure &f, const std::string &shown)
{
    raise_os(f.err, f.message, shown);
}

[[noreturn]] void raise_unsupported(const char *what)
{
    // io.UnsupportedOperation is both an OSError and a ValueError, and is what Python's own files
    // raise for an operation they do not offer, so callers written for those files catch it here
    // too.
    py::object unsupported = py::module_::import("io").attr("UnsupportedOperation");
    PyErr_SetString(unsupported.ptr(), what);
    throw py::error_already_set();
}

/* The library's error number as OSError, with its own text for its own
 * number. */
[[noreturn]] void raise_errno(int err, const std::string &what, const std::string &shown)
{
    // Tested before strerror is reached, because this number is the library's own and the system
    // has no text for it.
    if (err == ZB_ERROR_UNSUPPORTED)
        raise_unsupported((what + ": the container does not offer this").c_str());
    // A call may fail without setting errno. Zero would read as success in the message, so such a
    // failure is reported as an input/output error.
    if (err == 0)
        err = EIO;
    raise_os(err, what + ": " + strerror(err), shown);
}

/* The library's messages about the image, logged as warnings of the
 * "zeblib" logger. */
void log_messages(message_sink &sink)
{
    /* With an exception pending (an interrupt) they wait for the next call. */
    if (sink.empty() || PyErr_Occurred())
        return;
    const std::vector<std::string> messages = sink.take();
    py::object logger = py::module_::import("logging").attr("getLogger")("zeblib");
    // The message goes in as an argument to a fixed "%s" format, so a percent sign in it, as in a
    // file name, is not taken for a formatting directive.
    for (const std::string &m : messages)
        logger.attr("warning")("%s", decoded(m));
}

/* Runs f(zb) with the interpreter lock released and the image's lock held;
 * ValueError when the image is closed. */
template <class F>
auto with_handle(image &im, F &&f) -> decltype(f(im.zb))
{
    using result_t = decltype(f(im.zb));
    // Stays empty when the image is closed, which tells that case apart from every value f can
    // return. It also means the result type needs no default constructor.
    std::optional<result_t> result;
    {
        // The order of these two matters. The interpreter lock is let go before waiting for the
        // image's lock, and as locals are destroyed in reverse, the image's lock is released
        // before the interpreter lock is taken back. Waiting for either while holding the other
        // the wrong way round could deadlock with a scan that holds the image and wants the
        // interpreter. It also means f must not touch Python objects unless it takes the
        // interpreter lock itself.
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(im.mu);
        if (im.zb)
            result.emplace(f(im.zb));
    }
    // Needs the interpreter lock, so it comes after the block. It can run Python code that changes
    // errno, which is why f has to bring its errno out inside the result.
    log_messages(im.sink());
    if (!result)
        throw py::value_error("I/O operation on closed file.");
    return std::move(*result);
}

/* A result with the errno of the call that made it. */
template <class T>
struct with_errno {
    T value;
    int err;
};

// The argument is evaluated before the body runs, so wrapping a library call as keep_errno(call())
// reads the errno that call left. The number means something only when the value says the call
// failed.
template <class T>
with_errno<T> keep_errno(T value)
{
    return {value, errno};
}

/* A Python buffer held for the length of a call. */
class held_buffer {
  public:
    // While the view is held the exporter keeps the memory in place (a bytearray refuses to be
    // resized), so the pointer stays good with the interpreter lock released. If this constructor
    // throws, the destructor does not run, so a view that was never filled is not released.
    held_buffer(py::handle obj, bool writable)
    {
        if (PyObject_GetBuffer(obj.ptr(), &view_, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) != 0) {
            /* As the files of the io module say it. */
            if (PyErr_ExceptionMatches(PyExc_BufferError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                throw py::type_error(writable ? "a read-write bytes-like object is required"
                                              : "a bytes-like object is required");
            }
            // Other errors, such as running out of memory, go on unchanged; only the two that mean
            // an unsuitable object are reworded.
            throw py::error_already_set();
        }
    }
    // Releasing a view needs the interpreter lock, so a held_buffer must be declared outside the
    // with_handle call that uses its data.
    ~held_buffer() { PyBuffer_Release(&view_); }
    held_buffer(const held_buffer &) = delete;
    held_buffer &operator=(const held_buffer &) = delete;
    void *data() const { return view_.buf; }
    size_t size() const { return static_cast<size_t>(view_.len); }

  private:
    Py_buffer view_{};
};

// None gives a default secret, which create_image keeps apart from an empty bytes object through
// given() and size(). As a length is asked for, PyBytes_AsStringAndSize accepts NUL bytes in the
// value, and they can be checked for later.
secret secret_of(const std::optional<py::bytes> &b)
{
    if (!b)
        return {};
    char *data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(b->ptr(), &data, &len) != 0)
        throw py::error_already_set();
    return secret(data, static_cast<size_t>(len));
}

// Copies the bytes, so the result can be used after the interpreter lock is released. Names of
// images and segments arrive as bytes because they need not be valid text.
std::string bytes_of(const py::bytes &b)
{
    char *data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &data, &len) != 0)
        throw py::error_already_set();
    return std::string(data, static_cast<size_t>(len));
}

// None becomes 0, which a caller cannot pass, as 1 to 32 is the range accepted. The threads
// property checks the same range and has to be kept in step with this.
int checked_threads(std::optional<int> threads)
{
    if (!threads)
        return 0;
    if (*threads < 1 || *threads > 32)
        throw py::value_error("threads takes 1 to 32");
    return *threads;
}

// Falls back in steps: the format of the known container, else the driver's own name, else an
// empty string when the handle has no file name or no driver claims it. It reports a name and
// never fails the open.
std::string container_short_name(zb_handle *zb)
{
    const char *file = zb_get_filename(zb);
    const char *d = file ? zb_probe_driver_name(file, 1) : nullptr;
    const container_kind *c = container_of_driver(d);
    return c ? c->format : d ? d : "";
}

/* ---- Opening ---- */

const char kLockedMessage[] = "the image is encrypted and no key unlocked it "
                              "(give its passphrase or private_key)";

// Outcomes are gathered with the interpreter lock released and turned into exceptions afterwards:
// the refused passphrase first, then the locked image, then the failed open. At most one handle is
// open at a time, and each path that raises has closed it or never had one.
std::unique_ptr<image> open_image(const py::bytes &name_bytes, bool writable,
                                  const std::optional<py::bytes> &passphrase,
                                  const std::optional<std::string> &private_key,
                                  std::optional<int> threads, bool strict_pages)
{
    const std::string name = bytes_of(name_bytes);
    open_settings settings;
    settings.passphrase = secret_of(passphrase);
    // Remembered now because the passphrase is dropped from the settings before the error message
    // is chosen.
    const bool settings_had_passphrase = settings.passphrase.given();
    settings.private_key = private_key;
    settings.threads = checked_threads(threads);
    settings.strict_pages = strict_pages;
    // Kept on the heap because the handle is given its bare address. Moving the unique_ptr into
    // the image later leaves that address unchanged, so the sink can go on serving the open
    // handle.
    auto sink = std::make_unique<message_sink>();
    failure why;
    bool locked = false;
    zb_handle *zb = nullptr;
    std::string container;
    bool no_passphrase_key = false;
    {
        py::gil_scoped_release nogil;
        /* A passphrase for an image opened for writing that holds no key
         * under one would make the library give it one, and store what is
         * written next encrypted beside the plain rest: refused. */
        if (writable && settings.passphrase.given()) {
            // The probe opens read-only and without a passphrase, so it only looks. If it cannot
            // open the image, no_passphrase_key stays false and the real open below gives the
            // reason, which is why this failure is ignored.
            open_settings bare;
            failure ignored;
            if (zb_handle *probe = open_handle(name, O_RDONLY, 0, bare, sink.get(), ignored)) {
                size_t len = 0;
                // With no buffer the call only asks for the length, enough to learn whether the
                // segment exists. A result other than 0 is taken as no key under a passphrase.
                no_passphrase_key = zb_get_seg(probe, "zebkey_aes256", nullptr, nullptr, &len) != 0;
                zb_close(probe);
            }
        }
        if (!no_passphrase_key)
            zb = open_handle(name, writable ? O_RDWR : O_RDONLY, 0, settings, sink.get(), why);
        // The passphrase is needed for opening alone, so it is dropped at once, whether or not
        // that worked.
        settings.passphrase = secret();
        // An open can succeed on an image whose key was not unlocked. It is closed here and
        // reported as EPERM, so Python never gets an image object for it.
        if (zb && image_is_locked(zb)) {
            locked = true;
            zb_close(zb);
            zb = nullptr;
        }
        if (zb)
            container = container_short_name(zb);
    }
    // Logged ahead of the checks below, since raising would leave the function and take the
    // messages along with the sink.
    log_messages(*sink);
    if (no_passphrase_key)
        raise_os(EACCES,
                 "the image holds no key under a passphrase; it is not opened for writing with one",
                 redacted(name));
    if (locked)
        raise_os(EPERM, kLockedMessage, redacted(name));
    // Only the text changes. The number stays EACCES, so Python still sees a PermissionError.
    if (!zb && why.err == EACCES && settings_had_passphrase)
        why.message = "the passphrase does not unlock the image";
    if (!zb)
        raise_os(why, redacted(name));
    // From here the image object holds both the handle and the sink its messages go to.
    auto im = std::make_unique<image>(zb, name, writable, std::move(sink));
    im->container = container;
    return im;
}

/* ---- Creating ---- */

struct pem_checks {
    // True when a certificate can be parsed from the file as PEM. Its dates, purpose and chain are
    // not looked at.
    static bool certificate(const std::string &path)
    {
        FILE *f = fopen(path.c_str(), "r");
        if (!f)
            return false;
        X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
        // X509_free accepts null, so a file that did not parse needs no branch of its own.
        X509_free(x);
        return x != nullptr;
    }
};

/* Removes what a failed creation left: the file, or a directory image's
 * members and the directory. */
void remove_created(const std::string &name)
{
    // lstat looks at the name itself: a symbolic link is not a directory here, so the link is
    // unlinked and its target stays.
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(name.c_str());
        return;
    }
    if (DIR *d = opendir(name.c_str())) {
        // Only entries with the zeb extension are removed. Anything else found in the directory is
        // left alone.
        while (dirent *e = readdir(d))
            if (zb_has_extension(e->d_name, "zeb"))
                unlink((name + "/" + e->d_name).c_str());
        closedir(d);
    }
    // rmdir removes only an empty directory, so one that still holds another file stays, with that
    // file in it.
    rmdir(name.c_str());
}

// Works in three stages. Every argument is checked before the disk is touched, so a bad one leaves
// nothing behind; the image is then made and configured with the interpreter lock released, any
// step that fails going through fail(); last, the handle is wrapped in an image or the first
// failure is raised. A new option belongs in the first stage for its checks and in the second for
// its effect.
std::unique_ptr<image> create_image(const py::bytes &name_bytes,
                                    const std::optional<std::string> &container_name,
                                    const std::string &compression, std::optional<int> level,
                                    std::optional<uint64_t> page_size,
                                    const std::optional<py::bytes> &passphrase,
                                    const std::vector<std::string> &seal_for,
                                    const std::optional<std::string> &sign_key,
                                    const std::optional<std::string> &sign_cert,
                                    std::optional<int> threads)
{
    const std::string name = bytes_of(name_bytes);
    const std::string shown = redacted(name);
    const container_kind *c = nullptr;
    if (container_name) {
        // EWF is a known container but not one that can be created, so it is refused here when
        // named and again below when the file name suggests it.
        c = container_named(*container_name);
        if (!c || !strcmp(c->format, "ewf"))
            throw py::value_error("container takes zeb, zbd, zbm, split or raw, not '" +
                                  *container_name + "'");
    } else {
        const char *d = zb_probe_driver_name(name.c_str(), 0);
        /* A plain name that no container claims is a raw image. */
        c = d ? container_of_driver(d) : container_named("raw");
        if (!c || !strcmp(c->format, "ewf"))
            throw py::value_error(shown + ": no container to create takes this name (give "
                                          "container=)");
    }
    const std::string f = c->format;
    std::string bare = name;
    // A directory image may be given with a trailing slash: "case.zbd/" is checked as "case.zbd".
    // The loop stops at one character, so "/" is not emptied. Only the check uses this form; the
    // image is opened under the name as given.
    while (bare.size() > 1 && bare.back() == '/')
        bare.pop_back();
    auto ends_in = [&bare](const char *ext) { return zb_has_extension(bare.c_str(), ext) != 0; };
    if ((f == "zbd" && !ends_in("zbd")) || (f == "zbm" && !ends_in("zbm")) ||
        (f == "split" && !ends_in("000") && !ends_in("001") && !ends_in("aaa")))
        throw py::value_error(shown + ": a " + f + " image needs a name ending in " +
                              (f == "split" ? ".000, .001 or .aaa" : f == "zbd" ? ".zbd" : ".zbm") +
                              ", by which its files are found");
    secret pass = secret_of(passphrase);
    if (pass.given() && pass.size() == 0)
        throw py::value_error("the passphrase is empty");
    // The passphrase is later handed over as a C string, which ends at the first NUL: b"ab\0cd"
    // would protect the key with just "ab".
    if (pass.given() && pass.has_nul())
        throw py::value_error("the passphrase holds a NUL byte");
    if ((pass.given() || !seal_for.empty()) && f != "zeb" && f != "zbd")
        throw py::value_error(shown + ": a " + f +
                              " image cannot be encrypted (its data would be stored plain)");
    // A zbd image passes the check above with certificates as well as with a passphrase, so
    // sealing is narrowed to zeb separately.
    if (!seal_for.empty() && f != "zeb")
        throw py::value_error(shown + ": seal_for needs a ZEB image");
    if (sign_key.has_value() != sign_cert.has_value())
        throw py::value_error("sign_key and sign_cert go together");
    if (sign_key && f != "zeb")
        throw py::value_error(shown + ": signing needs a ZEB image");
    int type = ZB_COMPRESSION_ZLIB;
    if (compression == "zlib")
        type = ZB_COMPRESSION_ZLIB;
    else if (compression == "lzma")
        type = ZB_COMPRESSION_LZMA;
    else if (compression == "none")
        type = ZB_COMPRESSION_NONE;
    else
        throw py::value_error("compression takes zlib, lzma or none, not '" + compression + "'");
    // A level is refused with lzma and none instead of being ignored, so the caller is not left
    // thinking it took effect.
    if (level && (type != ZB_COMPRESSION_ZLIB || *level < 1 || *level > 9))
        throw py::value_error("level takes 1 to 9, with zlib compression");
    if (page_size) {
        // 65536 passes; 1000 does not, as it leaves 488 over a multiple of 512. The upper limit of
        // 268435456 bytes also keeps the later cast to uint32_t from losing anything.
        if (*page_size == 0 || *page_size % 512 != 0 || *page_size > kLargestPageSize)
            throw py::value_error("page_size takes a multiple of 512 up to 256 MiB");
        if (!c->paged && f != "zbm" && f != "split")
            throw py::value_error(shown + ": a " + f + " image has no page size");
    }
    const int workers = checked_threads(threads);
    // Done before anything is created, so a wrong path leaves no half-made image. The error names
    // the certificate file, not the image.
    for (const std::string &cert : seal_for)
        if (!pem_checks::certificate(cert))
            raise_os(EINVAL, "no PEM certificate in it", cert);

    auto sink = std::make_unique<message_sink>();
    failure why;
    zb_handle *zb = nullptr;
    {
        py::gil_scoped_release nogil;
        struct stat st {};
        // This also finds a symbolic link whose target is missing, so a new image is not created
        // through one. For a raw image O_EXCL then covers the time between this look and the
        // creation.
        if (lstat(name.c_str(), &st) == 0) {
            why = {EEXIST, "exists; a new image is never made over another file"};
        } else if (f == "raw") {
            /* The raw driver opens only files that exist. */
            int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0)
                why = {errno, strerror(errno)};
            else
                close(fd);
        }
        // From here on why.err at 0 means that nothing has failed yet.
        if (why.err == 0) {
            open_settings settings;
            // The driver is set explicitly, so the container chosen above is used even when the
            // file name alone would suggest another.
            settings.driver = zb_driver_named(c->driver);
            settings.threads = workers;
            /* A passphrase alone: the library makes the image key (every
             * member of a directory image its own) under it as it creates
             * the image.  With certificates the key is made here. */
            if (pass.given() && seal_for.empty())
                settings.passphrase = secret(pass.data(), pass.size());
            zb = open_handle(name, O_RDWR | O_CREAT, 0666, settings, sink.get(), why);
        }
        // Keeps the first reason, closes the handle before its files are removed, and leaves zb
        // null so that the steps after it are skipped. An err of 0 becomes EIO, since 0 in why
        // means no failure. It may delete the name because a handle exists only if lstat found
        // nothing there before.
        auto fail = [&](int err, const std::string &message) {
            if (why.err == 0)
                why = {err != 0 ? err : EIO, message};
            if (zb)
                zb_close(zb);
            zb = nullptr;
            remove_created(name);
        };
        // Changed only when the new image does not already have the size asked for, and before any
        // data is written to it.
        if (zb && page_size && zb_page_size(zb) != *page_size &&
            zb_change_pagesize(zb, static_cast<uint32_t>(*page_size)) != 0)
            fail(errno, "cannot take the page size " + std::to_string(*page_size));
        // Minus one stands for no level given; a real level is 1 to 9.
        if (zb)
            zb_set_compression(zb, type, level ? *level : -1);
        if (zb && !seal_for.empty()) {
            unsigned char key[32];
            // One random key serves both ways in: it is stored under the passphrase, when there is
            // one, and sealed for the certificates, so either opens the same data. RAND_bytes
            // reports success as 1; on anything else fail() clears zb and the key is never used.
            int r = RAND_bytes(key, sizeof key) == 1 ? 0 : -1;
            if (r != 0)
                fail(EIO, "no random bytes for the image key");
            if (zb && pass.given() && zb_store_key_under_passphrase(zb, pass.c_str(), key) != 0)
                fail(errno, "cannot store the image key");
            if (zb) {
                // Holds pointers into the strings of seal_for, which outlive the call, so nothing
                // is copied.
                std::vector<const char *> certs;
                for (const auto &cert : seal_for)
                    certs.push_back(cert.c_str());
                if (zb_wrap_key_for_certificates(zb, certs.data(), static_cast<int>(certs.size()),
                                                 key) != 0)
                    fail(EINVAL, "cannot seal the image key for the certificates");
            }
            // Outside the checks on zb, so the key is wiped after a failed step too.
            // OPENSSL_cleanse is used because a plain memset of a dying array may be optimised
            // away.
            OPENSSL_cleanse(key, sizeof key);
        }
        if (zb && sign_key) {
            // Loading the pair now makes an unreadable or mismatched key fail the creation, before
            // the caller has written any data. Only ZB_ERR_FAILED comes with an errno; the other
            // results say what is wrong with the contents and are reported as EINVAL.
            const int r = zb_load_signing_identity(zb, sign_key->c_str(), sign_cert->c_str());
            if (r != 0)
                fail(r == ZB_ERR_FAILED ? errno : EINVAL,
                     *sign_key + ", " + *sign_cert + ": " +
                         (r == ZB_ERR_FAILED                    ? "a file cannot be read"
                          : r == ZB_ERR_NO_PRIVATE_KEY_FILE      ? "no private key in the key file"
                          : r == ZB_ERR_SIGNING_NO_CERTIFICATE ? "no certificate in the certificate file"
                                                               : "the key and the certificate do not match"));
        }
    }
    pass = secret();
    log_messages(*sink);
    if (!zb)
        raise_os(why, shown);
    auto im = std::make_unique<image>(zb, name, true, std::move(sink));
    im->container = f;
    // Kept as paths beside the image for use at closing, because the contents to be signed do not
    // exist yet.
    if (sign_key)
        im->sign_at_close = signing{*sign_key, *sign_cert};
    return im;
}

/* ---- Verification ---- */

py::dict verify_image(const py::bytes &name_bytes, const std::string &trusted_cert,
                      const std::optional<py::bytes> &passphrase,
                      const std::optional<std::string> &private_key)
{
    const std::string name = bytes_of(name_bytes);
    const std::string shown = redacted(name);
    open_settings settings;
    settings.passphrase = secret_of(passphrase);
    settings.private_key = private_key;
    message_sink sink;
    failure why;
    std::optional<verify_report> report;
    // Set when a signal handler raised during the check. The Python exception itself stays pending
    // in this thread until the interpreter lock is back.
    bool signalled = false;
    {
        py::gil_scoped_release nogil;
        // No test for a locked image follows, unlike in open_image: whatever opens goes to
        // check_image, and what could not be decrypted is listed in the report.
        zb_handle *zb = open_handle(name, O_RDONLY, 0, settings, &sink, why);
        if (zb) {
            /* Read once, in order: a few cached pages are enough. */
            zb_set_cache_pages(zb, 4);
            // Opens a further file with the same settings and sink. It can return only a handle,
            // so the reason for a failure travels in errno, which is set to 0 on success.
            member_opener members = [&](const std::string &path) {
                failure ignored;
                zb_handle *h = open_handle(path, O_RDONLY, 0, settings, &sink, ignored);
                errno = h ? 0 : ignored.err;
                return h;
            };
            // Python's signal handlers run only with the interpreter lock held, so it is taken
            // back for the length of the check. This is what lets Ctrl-C stop a long verification.
            interrupt_check interrupted = [&signalled] {
                py::gil_scoped_acquire gil;
                if (PyErr_CheckSignals() != 0)
                    signalled = true;
                return signalled;
            };
            report = check_image(zb, shown, trusted_cert, members, interrupted);
            zb_close(zb);
        }
        // Not earlier, as the member opener above uses these settings while check_image runs.
        settings.passphrase = secret();
    }
    log_messages(sink);
    // Comes before the report is looked at: an interrupted check may have returned one, but it
    // would not cover the whole image.
    if (signalled)
        throw py::error_already_set();
    if (!report && why.err == EACCES && passphrase)
        why.message = "the passphrase does not unlock the image";
    // The report is missing only when the image could not be opened, so why holds the reason.
    if (!report)
        raise_os(why, shown);
    const verify_report &r = *report;
    py::dict out;
    out["ok"] = r.ok;
    out["verdict"] = r.verdict;
    out["signer_checked"] = r.signer_checked;
    out["container"] = r.container;
    out["size"] = r.size;
    out["text"] = decoded(r.text);
    py::list problems;
    for (const auto &p : r.problems)
        problems.append(decoded(p));
    out["problems"] = problems;
    py::list digests;
    // Each entry is (name, stored, computed, verdict). A digest the image does not hold is None,
    // which keeps it apart from one stored with no bytes.
    for (const auto &d : r.digests)
        digests.append(py::make_tuple(
            d.name,
            d.stored_present ? py::object(py::bytes(reinterpret_cast<const char *>(d.stored.data()),
                                                    d.stored.size()))
                             : py::object(py::none()),
            py::bytes(reinterpret_cast<const char *>(d.computed.data()), d.computed.size()),
            d.verdict));
    out["digests"] = digests;
    out["signatures"] = r.signatures;
    out["valid_signatures"] = r.valid_signatures;
    // An empty text means no signer is known and becomes None, so Python code can test for it
    // directly; the fingerprint is treated the same way.
    out["signer"] = r.signer.empty() ? py::object(py::none()) : py::object(decoded(r.signer));
    out["fingerprint"] = r.fingerprint.empty() ? py::object(py::none()) : py::object(py::str(r.fingerprint));
    out["undecodable_pages"] = r.undecodable_pages;
    out["missing_pages"] = r.missing_pages;
    py::list undecrypted;
    for (const auto &u : r.undecrypted)
        undecrypted.append(decoded(u));
    out["undecrypted"] = undecrypted;
    py::list bills;
    for (const auto &b : r.bills)
        bills.append(py::make_tuple(b.name, b.signature_valid, b.matching, b.listed));
    out["bills"] = bills;
    return out;
}

/* ---- The image object's calls ---- */

/* A bytes object made for a read cut to the count read. */
void shorten(py::object &out, ptrdiff_t count)
{
    // _PyBytes_Resize works only on an object with a single reference and may move it, so
    // ownership is given up first and the new pointer taken after. On failure it has already freed
    // the object and nulled p, leaving nothing to release. A pointer taken earlier into the bytes
    // must not be used afterwards.
    PyObject *p = out.release().ptr();
    if (_PyBytes_Resize(&p, static_cast<Py_ssize_t>(count)) != 0)
        throw py::error_already_set();
    out = py::reinterpret_steal<py::object>(p);
}

py::object image_read(image &im, py::handle size_arg)
{
    /* read(), read(None) and read(-1) read to the end. */
    py::ssize_t size = -1;
    if (!size_arg.is_none()) {
        // Passing an exception type makes a number that is too large raise OverflowError instead
        // of being clipped. As -1 is also a proper argument, only a pending error tells the two
        // apart.
        size = PyNumber_AsSsize_t(size_arg.ptr(), PyExc_OverflowError);
        if (size == -1 && PyErr_Occurred())
            throw py::error_already_set();
    }
    if (size < 0) {
        // With 1000 bytes and the position at 400 this gives 600; at 1200, past the end, it gives
        // 0. The lock is let go before the read itself, so another thread may move the position in
        // between. The figure is therefore only an upper limit, and a shorter read is cut to size
        // below.
        const int64_t rest = with_handle(im, [](zb_handle *zb) {
            const int64_t end = zb_get_imagesize(zb), at = zb_tell(zb);
            return end > at && at >= 0 ? end - at : int64_t{0};
        });
        // Can be true only where Py_ssize_t is narrower than 64 bits; the result could not be held
        // in one bytes object there.
        if (rest > PY_SSIZE_T_MAX) {
            PyErr_NoMemory();
            throw py::error_already_set();
        }
        size = static_cast<py::ssize_t>(rest);
    }
    // A null source leaves the contents unset. They may be filled in without the interpreter lock
    // because no other code has seen the object yet.
    PyObject *b = PyBytes_FromStringAndSize(nullptr, size);
    if (!b)
        throw py::error_already_set();
    py::object out = py::reinterpret_steal<py::object>(b);
    if (size == 0)
        return out;
    char *buf = PyBytes_AS_STRING(b);
    const auto r = with_handle(im, [&](zb_handle *) {
        return keep_errno(im.read_locked(buf, static_cast<size_t>(size)));
    });
    if (r.value < 0)
        raise_errno(r.err, "read", im.shown);
    if (r.value < size)
        shorten(out, r.value);
    return out;
}

/* A read into, or a write from, the caller's buffer: move(data, size)
 * under the image's lock; the count of bytes moved. */
template <class Move>
py::ssize_t through_buffer(image &im, py::handle obj, bool into, const char *what, Move move)
{
    // Taken before the interpreter lock is released and let go after it is back, so the caller's
    // memory stays pinned for the whole transfer.
    held_buffer buf(obj, into);
    if (buf.size() == 0)
        return 0;
    const auto r = with_handle(im, [&](zb_handle *) { return keep_errno(move(buf.data(), buf.size())); });
    if (r.value < 0)
        raise_errno(r.err, what, im.shown);
    return static_cast<py::ssize_t>(r.value);
}

py::ssize_t image_readinto(image &im, py::handle target)
{
    return through_buffer(im, target, true, "read",
                          [&im](void *data, size_t size) { return im.read_locked(data, size); });
}

py::bytes image_pread(image &im, py::ssize_t size, int64_t offset)
{
    if (size < 0)
        throw py::value_error("size must not be negative");
    if (offset < 0)
        throw py::value_error("offset must not be negative");
    PyObject *b = PyBytes_FromStringAndSize(nullptr, size);
    if (!b)
        throw py::error_already_set();
    py::object out = py::reinterpret_steal<py::object>(b);
    char *buf = PyBytes_AS_STRING(b);
    const auto r = with_handle(im, [&](zb_handle *zb) {
        // Saving, seeking, reading and restoring happen under one hold of the image's lock, so
        // another thread's read() or tell() never sees the borrowed position.
        const int64_t at = zb_tell(zb);
        if (zb_seek(zb, offset, SEEK_SET) < 0)
            return keep_errno(ptrdiff_t{-1});
        ptrdiff_t got = size > 0 ? zb_read(zb, buf, static_cast<size_t>(size)) : 0;
        // Read before seeking back, as that call may overwrite it. The position is restored after
        // a failed read as well.
        const int err = errno;
        zb_seek(zb, at, SEEK_SET);
        return with_errno<ptrdiff_t>{got, err};
    });
    if (r.value < 0)
        raise_errno(r.err, "read", im.shown);
    if (r.value < size)
        shorten(out, r.value);
    return py::reinterpret_borrow<py::bytes>(out);
}

py::ssize_t image_write(image &im, py::handle source)
{
    if (!im.writable) {
        with_handle(im, [](zb_handle *) { return true; }); /* ValueError when closed */
        raise_unsupported("not writable");
    }
    return through_buffer(im, source, false, "write",
                          [&im](void *data, size_t size) { return im.write_locked(data, size); });
}

int64_t image_seek(image &im, py::handle offset_arg, int whence)
{
    // Accepts whatever offers __index__, such as integer types of other packages, and refuses
    // floats. An integer beyond 64 bits raises OverflowError in the conversion that follows.
    PyObject *index = PyNumber_Index(offset_arg.ptr());
    if (!index)
        throw py::error_already_set();
    const long long offset = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (offset == -1 && PyErr_Occurred())
        throw py::error_already_set();
    if (whence < 0 || whence > 2)
        throw py::value_error("whence takes 0, 1 or 2");
    /* The position is worked out here, with Python's meaning of whence
     * (from the end: the size plus the offset), and handed over as an
     * absolute one.  A position before the start is refused. */
    const auto r = with_handle(im, [&](zb_handle *zb) {
        const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? zb_tell(zb) : zb_get_imagesize(zb);
        // With a size of 1000, whence 2 and offset -1001 the sum is -1 and is refused, while -1000
        // gives 0 and passes. A base that is not negative plus a negative offset cannot overflow,
        // so it is added directly; for a positive offset the room left is compared instead,
        // because the sum itself could overflow. A negative base means the position or size could
        // not be had.
        if (base < 0 || (offset < 0 && base + offset < 0) ||
            (offset > 0 && base > INT64_MAX - offset))
            return with_errno<int64_t>{-1, EINVAL};
        return keep_errno(zb_seek(zb, base + offset, SEEK_SET));
    });
    if (r.value < 0)
        raise_errno(r.err, "seek", im.shown);
    return r.value;
}

void image_close(image &im)
{
    failure why;
    bool ok = true;
    {
        // with_handle is not used because it raises ValueError on a closed image, while Python's
        // files may be closed more than once; what happens then is left to close_locked. The locks
        // are taken in the same order as there.
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(im.mu);
        ok = im.close_locked(why);
    }
    log_messages(im.sink());
    if (!ok)
        raise_os(why, im.shown);
}

std::vector<py::bytes> image_segment_names(image &im)
{
    const auto names = with_handle(im, [](zb_handle *zb) {
        zb_segment_list list;
        // Collected as plain strings because Python objects cannot be made in here; the bytes
        // objects are built once the interpreter lock is back.
        std::vector<std::string> out;
        if (list.load(zb) == 0)
            for (auto &e : list)
                out.push_back(std::move(e.name));
        return out;
    });
    std::vector<py::bytes> out;
    out.reserve(names.size());
    for (const auto &n : names)
        out.emplace_back(n);
    return out;
}

/* (arg, value), or None when the image has no such segment. */
py::object image_segment(image &im, const py::bytes &name_bytes)
{
    const std::string name = bytes_of(name_bytes);
    struct found {
        int r;
        int err;
        bool present;
        uint32_t arg;
        std::string value;
    };
    const found f = with_handle(im, [&](zb_handle *zb) {
        found out{0, 0, false, 0, {}};
        size_t len = 0;
        errno = 0;
        // The first call asks for the length, the second fetches the value. Both run under one
        // hold of the lock, so no other thread using this image can change the segment between
        // them.
        out.r = zb_get_seg(zb, name.c_str(), &out.arg, nullptr, &len);
        out.present = out.r == 0;
        // An empty segment needs no second call and comes back as (arg, b""), not as None.
        if (out.r == 0 && len > 0) {
            out.value.resize(len);
            out.r = zb_get_seg(zb, name.c_str(), &out.arg, out.value.data(), &len);
            // Cut to the length the second call reported, which is what was filled in.
            out.value.resize(len);
        }
        out.err = errno;
        return out;
    });
    /* -1 from the first look is "not there" in every driver (the error
     * number is whatever the driver's last call left); a segment that is
     * there but cannot be read is a failure. */
    if (f.r == ZB_ERR_FAILED && !f.present)
        return py::none();
    if (f.r != 0)
        raise_errno(f.err, "segment " + name + " cannot be read", im.shown);
    return py::make_tuple(f.arg, py::bytes(f.value));
}

void image_set_segment(image &im, const py::bytes &name_bytes, py::handle value, uint32_t arg)
{
    const std::string name = bytes_of(name_bytes);
    held_buffer buf(value, false);
    const auto r = with_handle(im, [&](zb_handle *zb) {
        // Cleared so that a failure which sets no number is seen as 0, and reported as EIO,
        // instead of under a number left by some earlier call.
        errno = 0;
        return keep_errno(zb_update_seg(zb, name.c_str(), arg, buf.data(), buf.size()));
    });
    if (r.value != 0)
        raise_errno(r.err, "segment " + name + " cannot be stored", im.shown);
}

bool image_delete_segment(image &im, const py::bytes &name_bytes)
{
    const std::string name = bytes_of(name_bytes);
    struct outcome {
        bool existed;
        int r;
        int err;
    };
    const outcome o = with_handle(im, [&](zb_handle *zb) {
        size_t len = 0;
        // A length query first, so that a segment that is not there gives False and only a
        // deletion that really failed raises.
        if (zb_get_seg(zb, name.c_str(), nullptr, nullptr, &len) != 0)
            return outcome{false, 0, 0};
        errno = 0;
        const int r = zb_del_seg(zb, name.c_str());
        return outcome{true, r, errno};
    });
    if (o.existed && o.r != 0)
        raise_errno(o.err, "segment " + name + " cannot be deleted", im.shown);
    return o.existed;
}

/* Runs of sectors equal to the image's bad-sector marker: (first, count). */
std::vector<std::pair<uint64_t, uint64_t>> image_bad_sectors(image &im)
{
    // The scan runs mostly without the interpreter lock, so an interrupt or a read error is noted
    // in these flags and raised after the position and the read-ahead have been put back.
    bool signalled = false;
    int read_err = 0;
    auto runs = with_handle(im, [&](zb_handle *zb) {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        const int64_t size = zb_get_imagesize(zb);
        const uint32_t ss = zb_sector_size(zb);
        if (size <= 0 || ss == 0)
            return out;
        const int64_t at = zb_tell(zb);
        const uint32_t ps = zb_page_size(zb);
        // Reads at least 1 MiB, or a page if that is larger, cut down to whole sectors so that
        // none is split between two reads. With 520-byte sectors, 1048576 becomes 2016 sectors, or
        // 1048320 bytes.
        size_t chunk = std::max<size_t>(ps, 1u << 20);
        chunk = chunk / ss * ss;
        std::vector<unsigned char> buf(chunk);
        const zb_range whole = {0, static_cast<uint64_t>(size)};
        im.read_ahead_locked(&whole, 1);
        for (uint64_t offset = 0; offset < static_cast<uint64_t>(size);) {
            {
                // Taken while the image's lock is held. This cannot deadlock as long as every
                // other call lets the interpreter lock go before waiting for the image's lock, as
                // with_handle does.
                py::gil_scoped_acquire gil;
                if (PyErr_CheckSignals() != 0) {
                    signalled = true;
                    break;
                }
            }
            const size_t n =
                static_cast<size_t>(std::min<uint64_t>(chunk, static_cast<uint64_t>(size) - offset));
            zb_seek(zb, static_cast<int64_t>(offset), SEEK_SET);
            const ptrdiff_t got = zb_read(zb, buf.data(), n);
            if (got < 0)
                read_err = errno != 0 ? errno : EIO; /* the runs so far would not be all */
            if (got <= 0)
                break;
            // Compares whole sectors only; a partial one at the end of the image is left out.
            for (size_t s = 0; s + ss <= static_cast<size_t>(got); s += ss) {
                if (zb_sector_is_bad(zb, buf.data() + s) != 1)
                    continue;
                const uint64_t sector = (offset + s) / ss;
                // Sectors are numbered from the start of the image, so a run carries on across two
                // reads. Bad sectors 5, 6 and 9 give (5, 1), then (5, 2) as 5 + 1 is 6, then a new
                // run (9, 1) as 5 + 2 is not 9.
                if (!out.empty() && out.back().first + out.back().second == sector)
                    out.back().second++;
                else
                    out.emplace_back(sector, 1);
            }
            offset += static_cast<uint64_t>(got);
        }
        // Ends the read-ahead asked for above, after a break as well as after a full scan.
        im.read_ahead_locked(nullptr, 0);
        zb_seek(zb, at, SEEK_SET);
        return out;
    });
    if (signalled)
        throw py::error_already_set();
    if (read_err != 0)
        raise_errno(read_err, "scan for bad sectors", im.shown);
    return runs;
}

/* The stored bad-sector map: (first, count) runs. */
std::vector<std::pair<uint64_t, uint64_t>> image_bad_sector_map(image &im)
{
    struct outcome {
        int r;
        int err;
        std::vector<std::pair<uint64_t, uint64_t>> runs;
    };
    const outcome o = with_handle(im, [](zb_handle *zb) {
        outcome out{0, 0, {}};
        zb_sector_run *runs = nullptr;
        size_t count = 0;
        errno = 0;
        out.r = zb_get_bad_sector_map(zb, &runs, &count);
        out.err = errno;
        if (out.r == 0)
            for (size_t i = 0; i < count; i++)
                out.runs.emplace_back(runs[i].first, runs[i].count);
        // The array is the caller's to free, whatever the result was; it starts as null, which
        // free accepts.
        free(runs);
        return out;
    });
    if (o.r != 0) {
        // EINVAL here is about the stored data, not about an argument from the caller, so it gets
        // a text of its own instead of the system's.
        if (o.err == EINVAL)
            raise_os(EINVAL, "the stored bad-sector map is not in its form", im.shown);
        raise_errno(o.err, "bad-sector map", im.shown);
    }
    return o.runs;
}

void image_store_bad_sector_map(image &im, const std::vector<std::pair<uint64_t, uint64_t>> &runs)
{
    std::vector<zb_sector_run> list;
    list.reserve(runs.size());
    // Converted before the image's lock is taken, so other threads wait only for the storing
    // itself.
    for (const auto &[first, count] : runs)
        list.push_back({first, count});
    const auto r = with_handle(im, [&](zb_handle *zb) {
        errno = 0;
        return keep_errno(zb_store_bad_sector_map(zb, list.data(), list.size()));
    });
    if (r.value != 0)
        raise_errno(r.err, "the bad-sector map cannot be stored", im.shown);
}

py::str image_diskprint(image &im)
{
    const std::string doc = with_handle(im, [&](zb_handle *zb) {
        const int64_t at = zb_tell(zb);
        std::string out = diskprint_document(zb, im.shown);
        // The document is made through the same handle the caller reads from, so its read-ahead is
        // ended and the position put back before the lock is released.
        im.read_ahead_locked(nullptr, 0);
        zb_seek(zb, at, SEEK_SET);
        return out;
    });
    return decoded(doc);
}

void image_read_ahead(image &im, const std::vector<std::pair<uint64_t, uint64_t>> &ranges)
{
    std::vector<zb_range> list;
    list.reserve(ranges.size());
    for (const auto &[offset, length] : ranges)
        list.push_back({offset, length});
    const auto r = with_handle(im, [&](zb_handle *) {
        // An empty list passes a count of 0, the same request the scan makes to end its
        // read-ahead.
        return keep_errno(im.read_ahead_locked(list.data(), list.size()));
    });
    if (r.value != 0)
        raise_errno(r.err, "read-ahead", im.shown);
}

/* A call that holds the image's lock, with the interpreter lock released,
 * until release() is called from another thread (for the tests of the
 * locking: nothing else can show, without timing, that a call lets other
 * threads run).  Returns whether the interpreter lock was held inside. */
class test_gate {
  public:
    bool hold(image &im)
    {
        // Goes through with_handle like the real calls, so what the tests see here holds for those
        // too. Waiting on changed_ releases mu_, which lets entered() and release() get in
        // meanwhile.
        return with_handle(im, [this](zb_handle *) {
            std::unique_lock<std::mutex> lock(mu_);
            entered_ = true;
            changed_.notify_all();
            /* Bounded, so that a broken release cannot hang the suite. */
            changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
            // Expected to be false; true would mean that with_handle had kept the interpreter
            // lock.
            return PyGILState_Check() != 0;
        });
    }
    bool entered()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return entered_;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mu_);
        released_ = true;
        changed_.notify_all();
    }
    void wait_entered()
    {
        // Without letting the interpreter lock go, the thread that is to call hold() could not
        // run, and this wait would just time out.
        py::gil_scoped_release nogil;
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait_for(lock, std::chrono::seconds(60), [this] { return entered_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable changed_;
    // Neither flag is ever reset, so a gate serves one hold; a second hold() after release() would
    // return without waiting.
    bool entered_ = false, released_ = false;
};

} // namespace

} // namespace zbpy

PYBIND11_MODULE(_zeblib, m)
{
    using namespace zbpy;
    m.doc() = "The native part of the zeblib package (use the zeblib package itself).";
    m.attr("version") = ZEBLIB_VERSION;

    // No constructor is bound, so Python gets these objects only from open_image and create_image,
    // which have a handle ready.
    py::class_<image>(m, "NativeImage")
        .def("read", &image_read, py::arg("size") = py::none())
        .def("readinto", &image_readinto)
        .def("pread", &image_pread, py::arg("size"), py::arg("offset"))
        .def("write", &image_write)
        .def("seek", &image_seek, py::arg("offset"), py::arg("whence") = 0)
        .def("tell",
             [](image &im) {
                 return with_handle(im, [](zb_handle *zb) { return zb_tell(zb); });
             })
        .def("close", &image_close)
        .def_property_readonly("closed",
                               [](image &im) {
                                   /* The interpreter lock first let go, as
                                    * in every call: a scan holding the
                                    * image's lock takes it back to check
                                    * for signals. */
                                   py::gil_scoped_release nogil;
                                   std::lock_guard<std::mutex> lock(im.mu);
                                   return im.zb == nullptr;
                               })
        .def_property_readonly("size",
                               [](image &im) {
                                   return with_handle(im, [](zb_handle *zb) {
                                       // A negative size, the library's sign of failure, is shown
                                       // as 0 so that Python code can do arithmetic with it.
                                       const int64_t s = zb_get_imagesize(zb);
                                       return s < 0 ? int64_t{0} : s;
                                   });
                               })
        .def_property_readonly("sector_size",
                               [](image &im) {
                                   return with_handle(im, [](zb_handle *zb) { return zb_sector_size(zb); });
                               })
        .def_property_readonly("page_size",
                               [](image &im) {
                                   return with_handle(im, [](zb_handle *zb) { return zb_page_size(zb); });
                               })
        .def_property_readonly("stores_pages",
                               [](image &im) {
                                   return with_handle(im, [](zb_handle *zb) { return zb_stores_pages(zb) == 1; });
                               })
        .def_property("threads",
                      [](image &im) {
                          return with_handle(im, [](zb_handle *zb) { return zb_get_threads(zb); });
                      },
                      [](image &im, int n) {
                          if (n < 1 || n > 32)
                              throw py::value_error("threads takes 1 to 32");
                          // Goes through the image's lock, so the number of threads does not
                          // change in the middle of another thread's read or write.
                          const auto r = with_handle(im, [n](zb_handle *zb) { return keep_errno(zb_set_threads(zb, n)); });
                          if (r.value != 0)
                              raise_errno(r.err, "threads", im.shown);
                      })
        .def_property_readonly("container", [](image &im) { return im.container; })
        .def_property_readonly("shown_name", [](image &im) { return file_name(im.shown); })
        .def_property_readonly("writable", [](image &im) { return im.writable; })
        .def_property_readonly("bad_sector_marker",
                               [](image &im) -> py::object {
                                   const auto marker = with_handle(im, [](zb_handle *zb) {
                                       size_t len = zb_sector_size(zb);
                                       // The marker is given room for one sector; len carries that
                                       // room in and the size of the value out. An image without a
                                       // marker gives None.
                                       std::string v(len, '\0');
                                       if (zb_get_seg(zb, "badflag", nullptr, v.data(), &len) != 0)
                                           return std::optional<std::string>();
                                       v.resize(len);
                                       return std::optional<std::string>(v);
                                   });
                                   if (!marker)
                                       return py::none();
                                   return py::bytes(*marker);
                               })
        .def("segment_names", &image_segment_names)
        .def("segment", &image_segment)
        .def("set_segment", &image_set_segment, py::arg("name"), py::arg("value"), py::arg("arg") = 0)
        .def("delete_segment", &image_delete_segment)
        .def("scan_bad_sectors", &image_bad_sectors)
        .def("bad_sector_map", &image_bad_sector_map)
        .def("store_bad_sector_map", &image_store_bad_sector_map)
        .def("diskprint", &image_diskprint)
        .def("read_ahead", &image_read_ahead);

    py::class_<test_gate>(m, "_TestGate")
        .def(py::init<>())
        .def("hold", &test_gate::hold)
        .def("entered", &test_gate::entered)
        .def("wait_entered", &test_gate::wait_entered)
        .def("release", &test_gate::release);

    // None of these arguments has a default, so the caller must pass each one, with None for an
    // option not used.
    m.def("open_image", &open_image, py::arg("name"), py::arg("writable"), py::arg("passphrase"),
          py::arg("private_key"), py::arg("threads"), py::arg("strict_pages"));
    m.def("create_image", &create_image, py::arg("name"), py::arg("container"),
          py::arg("compression"), py::arg("level"), py::arg("page_size"), py::arg("passphrase"),
          py::arg("seal_for"), py::arg("sign_key"), py::arg("sign_cert"), py::arg("threads"));
    m.def("verify_image", &verify_image, py::arg("name"), py::arg("trusted_cert"),
          py::arg("passphrase"), py::arg("private_key"));

    // These tests look at the name alone. They need no image and take no lock, and the temporary
    // string lives until the call has returned.
    m.def("is_hex_segment", [](const py::bytes &n) { return zb_is_hex_segment(bytes_of(n).c_str()) != 0; });
    m.def("is_quad_segment", [](const py::bytes &n) { return zb_is_quad_segment(bytes_of(n).c_str()) != 0; });
    m.def("is_signature_segment",
          [](const py::bytes &n) { return zb_is_signature_segment(bytes_of(n).c_str()) != 0; });
    m.def("is_encryption_segment",
          [](const py::bytes &n) { return zb_is_encryption_segment(bytes_of(n).c_str()) != 0; });
    m.def("page_number_of", [](const py::bytes &n) { return zb_page_number_of(bytes_of(n).c_str()); });
    m.def("decode_quad", [](const py::bytes &b) -> py::object {
        const std::string v = bytes_of(b);
        // The value may come from any segment, so a length other than 8 gives None instead of an
        // error and nothing is read past its end.
        if (v.size() != 8)
            return py::none();
        return py::int_(zb_decode_quad(reinterpret_cast<const unsigned char *>(v.data())));
    });
    m.def("encode_quad", [](uint64_t value) {
        unsigned char buf[8];
        // Fills all 8 bytes, the only length decode_quad accepts, so a number can be stored in a
        // segment and read back with the pair.
        zb_encode_quad(value, buf);
        return py::bytes(reinterpret_cast<const char *>(buf), sizeof buf);
    });
    m.def("redact_name", [](const py::bytes &n) { return file_name(redacted(bytes_of(n))); });
}
