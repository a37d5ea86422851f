/*
 * native.cpp -- opening images with the caller's settings, reading and
 * writing through one handle with the reads in order announced to the
 * library's read-ahead, and closing (with the signing of a new signed
 * image).  Nothing here touches Python objects: these functions run with
 * the interpreter lock released.
 */
#include "native.h"

#include <zb_bill_of_materials.h>
#include <zb_segment_list.h>

#include <openssl/crypto.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zbpy {

namespace {

const container_kind kContainers[] = {
    {"zeb", "ZEB", true, true},
    {"zbd", "ZEB Directory", true, true},
    {"zbm", "ZBM (ZEB metadata with split raw file)", false, true},
    {"split", "Split Raw", false, false},
    {"raw", "Raw", false, false},
    {"ewf", "LIBEWF", false, true},
};

} // namespace

const container_kind *container_named(const std::string &format)
{
    for (const container_kind &c : kContainers)
        if (format == c.format)
            return &c;
    return nullptr;
}

const container_kind *container_of_driver(const char *driver)
{
    for (const container_kind &c : kContainers)
        if (driver && !strcmp(driver, c.driver))
            return &c;
    return nullptr;
}

void message_sink::report(void *context, const char *message)
{
    auto *self = static_cast<message_sink *>(context);
    if (!self || !message)
        return;
    try {
        std::string m = message;
        while (!m.empty() && (m.back() == '\n' || m.back() == '\r'))
            m.pop_back();
        std::lock_guard<std::mutex> lock(self->mu_);
        self->messages_.push_back(std::move(m));
        self->pending_.store(true, std::memory_order_release);
    } catch (...) {
        /* A message that cannot be kept is lost; the library goes on. */
    }
}

std::vector<std::string> message_sink::take()
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    out.swap(messages_);
    pending_.store(false, std::memory_order_release);
    return out;
}

secret::secret(const void *data, size_t len) : given_(true)
{
    /* One allocation of the bytes and a terminating NUL, for the calls that
     * take C strings; it never grows, so no copy is left behind. */
    bytes_.reserve(len + 1);
    const auto *p = static_cast<const unsigned char *>(data);
    bytes_.assign(p, p + len);
    bytes_.push_back(0);
}

secret::~secret() { wipe(); }

secret::secret(secret &&other) noexcept : bytes_(std::move(other.bytes_)), given_(other.given_)
{
    other.bytes_.clear();
    other.given_ = false;
}

secret &secret::operator=(secret &&other) noexcept
{
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        given_ = other.given_;
        other.bytes_.clear();
        other.given_ = false;
    }
    return *this;
}

void secret::wipe()
{
    if (!bytes_.empty())
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

bool secret::has_nul() const
{
    return bytes_.size() > 1 && std::find(bytes_.begin(), bytes_.end() - 1, 0) != bytes_.end() - 1;
}

std::string redacted(const std::string &name)
{
    std::string out(zb_redact_name(name.c_str(), nullptr, 0) + 1, '\0');
    out.resize(zb_redact_name(name.c_str(), out.data(), out.size()));
    return out;
}

zb_handle *open_handle(const std::string &name, int flags, int mode, open_settings &settings,
                       message_sink *sink, failure &why)
{
    zb_open_options o;
    zb_open_options_init(&o);
    /* Secrets only from the caller: a passphrase in the environment would
     * otherwise unlock, or give a key to, an image nobody gave one for. */
    o.flags = ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS;
    if (settings.passphrase.given()) {
        o.passphrase = settings.passphrase.data();
        o.passphrase_length = settings.passphrase.size();
    }
    if (settings.private_key)
        o.private_key_file = settings.private_key->c_str();
    o.threads = settings.threads;
    o.strict_pages = settings.strict_pages ? 1 : 0;
    o.driver = settings.driver;
    if (sink) {
        o.reporter = message_sink::report;
        o.reporter_context = sink;
    }
    errno = 0;
    zb_handle *zb = zb_open_with_options(name.c_str(), flags, mode, &o);
    if (zb)
        return zb;
    why.err = errno != 0 ? errno : EIO;
    const char *text = zb_get_last_open_error();
    why.message = text && *text ? text : strerror(why.err);
    return nullptr;
}

image::image(zb_handle *handle, std::string image_name, bool can_write,
             std::unique_ptr<message_sink> sink)
    : zb(handle), name(std::move(image_name)), shown(redacted(name)), writable(can_write),
      sink_(std::move(sink))
{
}

image::~image()
{
    /* An image that was never closed: closed now, whatever it reports (the
     * Python object's close has said it already when it was called). */
    if (zb) {
        failure ignored;
        close_locked(ignored);
    }
}

void image::drop_auto_ahead()
{
    if (auto_ahead_) {
        zb_read_ahead(zb, nullptr, 0);
        auto_ahead_ = false;
    }
}

ptrdiff_t image::read_locked(void *buf, size_t count)
{
    if (!own_plan_) {
        const int64_t at = zb_tell(zb);
        const auto pos = static_cast<uint64_t>(at < 0 ? 0 : at);
        if (pos == next_in_order_) {
            in_order_bytes_ += count;
        } else {
            in_order_bytes_ = 0;
            drop_auto_ahead();
        }
        /* A page's worth of reads in order: the rest of the image is
         * announced, so that the workers decode the next pages while the
         * caller works on these. */
        const uint32_t ps = zb_page_size(zb);
        if (!auto_ahead_ && ps > 0 && in_order_bytes_ >= ps && zb_stores_pages(zb) == 1) {
            const int64_t size = zb_get_imagesize(zb);
            if (size > 0 && pos < static_cast<uint64_t>(size)) {
                const zb_range rest = {pos, static_cast<uint64_t>(size) - pos};
                auto_ahead_ = zb_read_ahead(zb, &rest, 1) == 0;
            }
        }
        const ptrdiff_t got = zb_read(zb, buf, count);
        const int err = errno;
        next_in_order_ = got >= 0 ? pos + static_cast<uint64_t>(got) : UINT64_MAX;
        errno = err;
        return got;
    }
    return zb_read(zb, buf, count);
}

ptrdiff_t image::write_locked(const void *buf, size_t count)
{
    /* Pages written may be the ones announced for reading. */
    drop_auto_ahead();
    next_in_order_ = UINT64_MAX;
    return zb_write(zb, buf, count);
}

int image::read_ahead_locked(const zb_range *ranges, size_t count)
{
    auto_ahead_ = false;
    own_plan_ = count > 0;
    next_in_order_ = UINT64_MAX;
    return zb_read_ahead(zb, ranges, count);
}

namespace {

/* Every segment signed, then a bill of materials over them, as a copying
 * program leaves a signed image.  The failure, or an empty message. */
bool sign_image(zb_handle *zb, const signing &s, failure &why)
{
    /* What close would store after the signing is stored now: the last
     * page, when shorter than a page, and the image size. */
    const int64_t size = zb_get_imagesize(zb);
    if (zb_purge(zb) != 0 || size < 0 ||
        zb_update_quad(zb, "imagesize", static_cast<uint64_t>(size)) != 0) {
        why = {errno != 0 ? errno : EIO, std::string("cannot write: ") + strerror(errno)};
        return false;
    }
    if (zb_sign_unsigned_segments(zb) < 0) {
        why = {errno != 0 ? errno : EIO, "cannot sign its segments"};
        return false;
    }
    zb_bill_of_materials bom;
    if (bom.start(s.cert_file.c_str(), s.key_file.c_str()) != 0) {
        why = {EINVAL, "cannot start the bill of materials with " + s.cert_file + " and " +
                           s.key_file};
        return false;
    }
    zb_segment_list list;
    if (list.load(zb) != 0) {
        why = {errno != 0 ? errno : EIO, "cannot list its segments"};
        return false;
    }
    for (const auto &e : list) {
        if (zb_is_signature_segment(e.name.c_str()))
            continue;
        if (bom.add_segment(zb, e.name.c_str()) != 0) {
            why = {errno != 0 ? errno : EIO,
                   "segment " + e.name + " cannot be read for the bill of materials"};
            return false;
        }
    }
    if (!bom.finish() || bom.write(zb, list) != 0) {
        why = {errno != 0 ? errno : EIO, "cannot store the bill of materials"};
        return false;
    }
    return true;
}

} // namespace

bool image::close_locked(failure &why)
{
    if (!zb)
        return true;
    bool ok = true;
    if (sign_at_close) {
        ok = sign_image(zb, *sign_at_close, why);
        sign_at_close.reset();
    }
    errno = 0;
    const int r = zb_close(zb);
    const int err = errno;
    zb = nullptr;
    if (r != 0 && ok) {
        why.err = err != 0 ? err : EIO;
        why.message = std::string("closing lost data: ") + strerror(why.err);
        ok = false;
    }
    return ok;
}

std::string thousands(uint64_t value)
{
    char buf[32];
    return zb_thousands(buf, static_cast<int64_t>(value));
}

} // namespace zbpy
