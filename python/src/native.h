/*
 * native.h -- the C++ side of the Python package: one open image with its
 * own library handle, the lock that keeps two Python threads from using the
 * handle at once, and the sink that keeps the library's messages about the
 * image until they can be logged with the interpreter lock held.
 *
 * Every call into the library runs with the interpreter lock released and
 * the image's own lock held, in that order (the other order could deadlock
 * against a thread that holds the image lock and waits for the interpreter).
 * Python objects are only touched with the interpreter lock held.
 */
#ifndef ZEBLIB_PYTHON_NATIVE_H
#define ZEBLIB_PYTHON_NATIVE_H

#include <zeblib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zbpy {

/* Messages the library reports about one image (and its inner handles),
 * from whichever thread reports them. */
class message_sink {
  public:
    static void report(void *context, const char *message);
    /* The messages so far, and none kept. */
    std::vector<std::string> take();
    bool empty() const { return !pending_.load(std::memory_order_acquire); }

  private:
    std::mutex mu_;
    std::vector<std::string> messages_;
    std::atomic<bool> pending_{false};
};

/* A secret handed in by the caller, kept only for the length of an open
 * and wiped when it goes. */
class secret {
  public:
    secret() = default;
    secret(const void *data, size_t len);
    ~secret();
    secret(const secret &) = delete;
    secret &operator=(const secret &) = delete;
    secret(secret &&other) noexcept;
    secret &operator=(secret &&other) noexcept;
    bool given() const { return given_; }
    const unsigned char *data() const { return bytes_.data(); }
    size_t size() const { return bytes_.empty() ? 0 : bytes_.size() - 1; }
    /* A NUL among the bytes (a C string would end there). */
    bool has_nul() const;
    /* The bytes with a terminating NUL, for the calls that take C strings. */
    const char *c_str() const { return reinterpret_cast<const char *>(bytes_.data()); }

  private:
    void wipe();
    std::vector<unsigned char> bytes_;
    bool given_ = false;
};

/* What an open takes besides the name. */
struct open_settings {
    secret passphrase;
    std::optional<std::string> private_key;
    int threads = 0;     /* 0: the library's default */
    bool strict_pages = false;
    const zb_vnode *driver = nullptr;
};

/* A failure to hand back to Python as an OSError: the system's error
 * number and a message. */
struct failure {
    int err = 0;
    std::string message;
};

/* The short names of the containers ("zeb", "zbd", "zbm", "split", "raw",
 * "ewf") and their drivers' display names. */
struct container_kind {
    const char *format;
    const char *driver;
    bool paged;    /* its bytes are stored as page segments */
    bool metadata; /* it stores segments besides the bytes */
};
const container_kind *container_named(const std::string &format);
const container_kind *container_of_driver(const char *driver);

/* The name with a URL-form password hidden, as messages show it. */
std::string redacted(const std::string &name);

/* Opens an image with the settings; null with the failure filled.  Secrets
 * come only from the settings, never from the environment or a URL-form
 * name.  Runs without the interpreter lock. */
zb_handle *open_handle(const std::string &name, int flags, int mode, open_settings &settings,
                       message_sink *sink, failure &why);

/* Signing done when a new image is closed: every segment signed and a bill
 * of materials stored. */
struct signing {
    std::string key_file, cert_file;
};

class image {
  public:
    image(zb_handle *zb, std::string name, bool writable, std::unique_ptr<message_sink> sink);
    ~image();
    image(const image &) = delete;
    image &operator=(const image &) = delete;

    /* Held while the handle is used; the handle is null once closed. */
    std::mutex mu;
    zb_handle *zb; /* guarded by mu */

    const std::string name;  /* as given */
    const std::string shown; /* with a URL-form password hidden */
    const bool writable;
    std::string container;   /* short name, set at open */
    std::optional<signing> sign_at_close;

    /* Reads count bytes at the handle's position into buf, announcing the
     * rest of the image to the library's read-ahead once the reads have
     * gone on in order for a page.  Called with mu held. */
    ptrdiff_t read_locked(void *buf, size_t count);
    ptrdiff_t write_locked(const void *buf, size_t count);
    /* The caller's own read-ahead list (count 0: none, and the reads in
     * order are watched again).  Called with mu held. */
    int read_ahead_locked(const zb_range *ranges, size_t count);
    /* Signs (for a new signed image) and closes; the failure when anything
     * was lost.  Called with mu held. */
    bool close_locked(failure &why);

    message_sink &sink() { return *sink_; }

  private:
    void drop_auto_ahead();
    std::unique_ptr<message_sink> sink_;
    /* The watch on reads in order, guarded by mu. */
    uint64_t next_in_order_ = UINT64_MAX;
    uint64_t in_order_bytes_ = 0;
    bool auto_ahead_ = false;
    bool own_plan_ = false;
};

/* "1,234,567". */
std::string thousands(uint64_t value);

} // namespace zbpy

#endif
