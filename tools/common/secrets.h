/*
 * secrets.h -- the passphrase and private key a program hands to the opens
 * it makes, shared by the tools.
 *
 * A program reads its secrets once: from its own options or, as defaults,
 * from the sources the library documents, in the library's order (the
 * password of a URL-form image name, ZEBLIB_PASSPHRASE, the file
 * ZEBLIB_PASSPHRASE_FILE names, the descriptor ZEBLIB_PASSPHRASE_FD, and
 * ZEBLIB_DECRYPTING_PRIVATE_KEYFILE).  Every open then gets an open record
 * (zb_open_options) with exactly the secrets meant for it and
 * ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS set, so that the library takes
 * nothing from the environment: a source's passphrase cannot reach a
 * destination, and no variable is ever set or unset.
 *
 * A passphrase source is read with read() until its end, so that a pipe,
 * a FIFO or a `<(...)` name works like a file; more than 64 KiB is
 * refused.  Nothing waits without end: a FIFO is opened without blocking,
 * a pipe or FIFO that delivers nothing for kPipeWaitSeconds fails, a
 * signal ends the reading, and a name that is neither a regular file nor
 * a pipe or FIFO (a device, a socket) is not read at all.  Passphrase bytes are kept in memory that is locked (kept out
 * of swap where the system allows it) and wiped when it is let go.
 */
#ifndef ZEBLIB_TOOLS_SECRETS_H
#define ZEBLIB_TOOLS_SECRETS_H

#include <zeblib.h>

#include <cstddef>
#include <optional>
#include <string>

namespace zbtool {

/* The most bytes a passphrase may have. */
inline constexpr size_t kLargestPassphrase = 64 * 1024;

/* Bytes in locked memory, wiped (OPENSSL_cleanse) when they are replaced,
 * let go or destroyed.  Always followed by a zero byte, for the calls that
 * take a C string. */
class secret_bytes {
  public:
    secret_bytes() = default;
    ~secret_bytes() { wipe(); }
    secret_bytes(secret_bytes &&other) noexcept;
    secret_bytes &operator=(secret_bytes &&other) noexcept;
    secret_bytes(const secret_bytes &) = delete;
    secret_bytes &operator=(const secret_bytes &) = delete;

    /* Appends n bytes: false (ENOMEM) when the memory cannot be had. */
    bool append(const void *data, size_t n);
    const char *data() const { return bytes_ ? bytes_ : ""; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    /* True when a zero byte is among the bytes. */
    bool holds_zero_byte() const;
    void wipe();

  private:
    char *bytes_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

/* The longest a pipe or FIFO is waited for, each time it has nothing to
 * read. */
inline constexpr int kPipeWaitSeconds = 5;

/* How the reading of a secret ended. */
enum class read_status {
    ok,
    too_large,  /* more bytes than the limit: nothing is kept */
    failed,     /* errno says why (EINTR: a signal came): nothing is kept */
    not_a_file, /* a device or socket, not read: nothing is kept */
    no_data,    /* a pipe or FIFO gave nothing for kPipeWaitSeconds */
};

/* Everything a descriptor gives until its end, at most limit bytes; a
 * pipe, FIFO or socket is waited for at most kPipeWaitSeconds at a time. */
read_status read_secret(int fd, size_t limit, secret_bytes &out);
/* The same for the regular file, pipe or FIFO of that name (a FIFO is
 * opened without waiting for its writer). */
read_status read_secret_file(const std::string &path, size_t limit, secret_bytes &out);
/* The message for a reading that did not end in ok, with the source's
 * label in front ("FILE: ..."). */
std::string read_problem(read_status status, const std::string &label);

/* The secrets of one image's opens. */
struct open_secrets {
    std::optional<secret_bytes> passphrase; /* none: no passphrase */
    std::string private_key_file;           /* "": none */

    /* An open record with these secrets and ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS;
     * it points into this object, so it is valid while this lives
     * unchanged (several threads may open with it at once). */
    zb_open_options options() const;
};

/* A passphrase file named by an option, read once by the library's rules
 * (zb_read_passphrase_file: opened without waiting, a regular file or a
 * pipe or FIFO that delivers within a few seconds, a warning when others
 * can access it), with label at the head of the library's messages.  0
 * read; 1 the file cannot be opened (errno set); -1 refused, with the
 * reason in why (warnings before it go to standard error).  Warnings
 * about a file that was read go to standard error. */
int read_passphrase_file(const std::string &label, const std::string &path, secret_bytes &out,
                         std::string &why);

/* The secrets the library's documented sources give for opening the image
 * of that name, read once, in the library's order and by the library's
 * rules (zb_read_passphrase_file, zb_read_passphrase_descriptor): the
 * password of a URL-form name; else ZEBLIB_PASSPHRASE; else the content of
 * the file ZEBLIB_PASSPHRASE_FILE names, unless it does not exist; else
 * what the descriptor ZEBLIB_PASSPHRASE_FD numbers gives.
 * ZEBLIB_DECRYPTING_PRIVATE_KEYFILE is the private key file.  Warnings
 * about a source that was read go to standard error.  0, or -1 with the
 * reason in why (a file that is there but cannot be read, is neither a
 * regular file nor a pipe, or is a FIFO that stays silent; a value that
 * names no readable descriptor; a source larger than kLargestPassphrase;
 * no memory). */
int secrets_from_environment(const std::string &image, open_secrets &out, std::string &why);

} // namespace zbtool

#endif
