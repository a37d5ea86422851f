/*
 * dedovu_support.cpp -- fixtures of the dedovu tests.
 */
#include "dedovu_support.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zeblib.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

namespace dt {

namespace {

// Gives lower-case hex, two characters for each byte OpenSSL reports in len: 32 for MD5, 40 for
// SHA-1, 64 for SHA-256.
std::string digest_hex(const EVP_MD *md, const bytes &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    std::string s;
    for (unsigned int i = 0; i < len; i++) {
        char h[3];
        snprintf(h, sizeof h, "%02x", out[i]);
        s += h;
    }
    return s;
}

// Uses the same lower-case form as digest_hex, so stored segments and computed digests compare as
// strings. No bytes give an empty string.
std::string hex_of(const bytes &b)
{
    std::string s;
    for (unsigned char c : b) {
        char h[3];
        snprintf(h, sizeof h, "%02x", c);
        s += h;
    }
    return s;
}

} // namespace

// Lays stretches of different compressibility over a generated pattern: zeros in the 64 KiB blocks
// 3 and 4, repeated text in blocks 6 to 8. The result depends on size alone, so tests can rebuild
// it. With 8 * 65536 bytes the zeros cover 196608 to 327679, and the text runs from 393216 to the
// end.
bytes image_data(size_t size)
{
    bytes data = zt::pattern(size, 77);
    // Both bounds are clamped to size, so an image shorter than three blocks gets an empty range
    // instead of a write past its end.
    const size_t zeros_from = std::min<size_t>(size, 3 * 65536);
    std::fill(data.begin() + static_cast<ptrdiff_t>(zeros_from),
              data.begin() + static_cast<ptrdiff_t>(std::min<size_t>(size, 5 * 65536)), 0);
    // The text has 21 characters, so the remainder never reaches its NUL. It is indexed by
    // absolute offset: 393216 % 21 is 12, so the stretch begins at the "s" after the apostrophe.
    for (size_t i = std::min<size_t>(size, 6 * 65536); i < std::min<size_t>(size, 9 * 65536); i++)
        data[i] = static_cast<unsigned char>("an examiner's notes, "[i % 21]);
    return data;
}

digests digests_of(const bytes &data)
{
    return {digest_hex(EVP_md5(), data), digest_hex(EVP_sha1(), data),
            digest_hex(EVP_sha256(), data)};
}

// Runs the tool under test with words as its arguments. Relative names among them are resolved in
// cwd, which also decides how paths read in its messages.
zt::run_result dedovu(const std::vector<std::string> &words, const std::string &cwd,
                      const std::vector<std::string> &env)
{
    std::vector<std::string> argv = {DEDOVU_PATH};
    argv.insert(argv.end(), words.begin(), words.end());
    return zt::run(argv, env, cwd);
}

void make_raw(const std::string &path, const bytes &data) { zt::write_file(path, data); }

// Names no driver, so the library picks the container from the path, as with s.zbd or s.000. It
// returns void because ASSERT needs that; a failure ends this helper but not the calling test.
void make_through_library(const std::string &path, const bytes &data, uint32_t page_size,
                          int64_t max_file)
{
    zb_handle *zb = zb_open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(zb, nullptr) << path;
    ASSERT_EQ(zb_change_pagesize(zb, page_size), 0) << path;
    if (max_file > 0) {
        ASSERT_EQ(zb_set_max_file_size(zb, max_file), 0) << path;
    }
    ASSERT_EQ(zb_write(zb, data.data(), data.size()), static_cast<ptrdiff_t>(data.size()));
    ASSERT_EQ(zb_close(zb), 0) << path;
}

// Returns the path of the first file of the set. Since dir and stem are put between single quotes
// in a shell command, neither may contain one.
std::string make_ewf(const std::string &dir, const std::string &stem, const bytes &data)
{
    // ewfacquirestream reads its data from standard input, so the bytes go through a temporary
    // file, removed afterwards to leave just the EWF files in the directory.
    const std::string raw = dir + "/" + stem + ".input";
    zt::write_file(raw, data);
    zt::run_result r =
        zt::run({"/bin/sh", "-c",
                 "exec ewfacquirestream -q -S 1048576 -C ewf-case -N ewf-notes -t '" + dir + "/" +
                     stem + "' < '" + raw + "'"});
    EXPECT_EQ(r.status, 0) << "ewfacquirestream (ewf-tools) failed: " << r.err;
    unlink(raw.c_str());
    return dir + "/" + stem + ".E01";
}

// Builds an EWF image as the plan describes, in this order: compression and file limit, metadata
// segments, data, digests, bad sector map, close. The path needs a name ending in .E01 for the
// library to pick the EWF driver.
void make_e01(const std::string &path, const bytes &data, const e01_plan &plan)
{
    zb_handle *zb = zb_open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(zb, nullptr) << path;
    zb_set_compression(zb, plan.compression, -1);
    if (plan.max_file) {
        ASSERT_EQ(zb_set_max_file_size(zb, plan.max_file), 0);
    }
    for (const auto &[name, value] : plan.segments)
        ASSERT_EQ(zb_update_seg(zb, name.c_str(), 0, value.data(), value.size()), 0) << name;
    ASSERT_EQ(zb_write(zb, data.data(), data.size()), static_cast<ptrdiff_t>(data.size()));
    if (plan.digests) {
        // A nonempty plan.digested is hashed in place of the data, which gives an image whose
        // stored digests disagree with its contents.
        const bytes &d = plan.digested.empty() ? data : plan.digested;
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(d.data(), d.size(), md, &len, EVP_md5(), nullptr);
        ASSERT_EQ(zb_update_seg(zb, "md5", 0, md, len), 0);
        EVP_Digest(d.data(), d.size(), md, &len, EVP_sha1(), nullptr);
        ASSERT_EQ(zb_update_seg(zb, "sha1", 0, md, len), 0);
    }
    // Called even when plan.errors is empty, which stores a map without entries.
    ASSERT_EQ(zb_store_bad_sector_map(zb, plan.errors.data(), plan.errors.size()), 0);
    ASSERT_EQ(zb_close(zb), 0) << path;
}

// Callers use the record after return, when the local image handle is already gone. They should
// wrap the call in ASSERT_NO_FATAL_FAILURE, as a failure here does not stop them.
void read_ewf_record(const std::string &path, ewf_record_ptr &out)
{
    zt::handle_ptr zb = zt::open_image(path);
    ASSERT_TRUE(zb) << path;
    ASSERT_EQ(zb_get_ewf_record(zb.get(), &out.r), 0) << path;
}

// A null record and a missing identifier both give an empty string, the same as a value that is
// present but empty.
std::string ewf_value(const zb_ewf_record *r, const std::string &identifier)
{
    for (size_t i = 0; r && i < r->value_count; i++)
        if (identifier == r->values[i].identifier)
            return r->values[i].value;
    return "";
}

// An image that does not open or has no valid size gives no bytes, which a caller cannot tell from
// an empty image; compare with nonempty data.
bytes image_bytes(const std::string &path)
{
    zt::handle_ptr zb = zt::open_image(path);
    if (!zb)
        return {};
    const int64_t size = zb_get_imagesize(zb.get());
    if (size < 0)
        return {};
    return zt::read_at(zb.get(), 0, static_cast<size_t>(size));
}

std::string stored_hex(const std::string &path, const char *name)
{
    zt::handle_ptr zb = zt::open_image(path);
    return zb ? hex_of(zt::segment(zb.get(), name)) : "";
}

std::string stored_text(const std::string &path, const char *name)
{
    zt::handle_ptr zb = zt::open_image(path);
    if (!zb)
        return "";
    const bytes v = zt::segment(zb.get(), name);
    return std::string(v.begin(), v.end());
}

// The null pointers ask for presence only. False also covers an image that does not open.
bool has_segment(const std::string &path, const char *name)
{
    zt::handle_ptr zb = zt::open_image(path);
    return zb && zb_get_seg(zb.get(), name, nullptr, nullptr, nullptr) == 0;
}

// A nonzero status is recorded as a failure, but the hash lines found are still returned.
std::string diskprint_hashes(const std::string &path, const std::vector<std::string> &env)
{
    zt::run_result r = zt::run({DIVOVARAZUZ_PATH, path}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    return zt::hash_lines(r.out);
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order; sorting lets callers compare with a fixed list. A directory that
    // cannot be opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

// Finds where a segment's value starts in the raw file, or -1. With a header at 0 and the name
// "md5", that is 16 + 3 = 19. The first match wins.
int64_t value_offset(const bytes &file, const std::string &name)
{
    /* A segment header: "ZEB\0", name length, data length, arg (each 32
     * bits big-endian), then the name and the value. */
    for (size_t at = 0; at + 16 + name.size() <= file.size(); at++) {
        if (memcmp(file.data() + at, "ZEB\0", 4) != 0)
            continue;
        // The bytes are widened before the shift because a byte of 0x80 or more, promoted to int
        // and shifted by 24, would not fit.
        const uint32_t nlen = (uint32_t{file[at + 4]} << 24) | (uint32_t{file[at + 5]} << 16) |
                              (uint32_t{file[at + 6]} << 8) | file[at + 7];
        if (nlen == name.size() && memcmp(file.data() + at + 16, name.data(), nlen) == 0)
            return static_cast<int64_t>(at + 16 + nlen);
    }
    return -1;
}

std::string thousands(uint64_t n)
{
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); i++) {
        // A comma goes where the digits left are a multiple of three: 1234567 gets one before
        // index 1 (6 left) and index 4 (3 left). Testing i keeps 123456 from starting with a
        // comma.
        if (i && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// Builds the exact expected output, so the column spacing matters. No newline is added after bad
// or source_digests; the caller's strings must bring their own.
std::string convert_summary(const std::string &source, const char *source_driver,
                            const std::string &dest, const char *dest_driver, const bytes &data,
                            const std::string &bad, const std::string &source_digests)
{
    const digests d = digests_of(data);
    return "source:       " + source + " (" + source_driver + ")\n" + "destination:  " + dest +
           " (" + dest_driver + ")\n" + "bytes:        " + std::to_string(data.size()) + " (" +
           thousands(data.size()) + ")\n" + "md5:          " + d.md5 + "\n" +
           "sha1:         " + d.sha1 + "\n" + "sha256:       " + d.sha256 + "\n" +
           "bad sectors:  " + bad + source_digests + "dedovu: SUCCESS\n";
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Makes a key and a self-signed certificate. The two times are seconds relative to now, so a
// not_after of -86400 gives one that expired a day ago.
dated_identity make_dated_identity(const std::string &dir, const std::string &stem, long not_before,
                                   long not_after, bool ec)
{
    dated_identity id{dir + "/" + stem + ".key", dir + "/" + stem + ".crt"};
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> key(ec ? EVP_EC_gen("P-256")
                                                           : EVP_RSA_gen(2048),
                                                        EVP_PKEY_free);
    std::unique_ptr<X509, void (*)(X509 *)> cert(X509_new(), X509_free);
    EXPECT_TRUE(key && cert);
    if (!key || !cert)
        return id;
    X509_NAME *name = X509_get_subject_name(cert.get());
    const std::string cn = "zeblib test " + stem;
    // The order matters: the issuer is copied from the subject once the CN is in it, and the
    // signature comes last because it covers the other fields. Version 2 is the encoding of X.509
    // v3.
    const bool made =
        X509_set_version(cert.get(), 2) == 1 &&
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before) &&
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after) &&
        X509_set_pubkey(cert.get(), key.get()) == 1 &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                                   0) == 1 &&
        X509_set_issuer_name(cert.get(), name) == 1 &&
        X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    EXPECT_TRUE(made) << stem;
    FILE *kf = fopen(id.key_file.c_str(), "w");
    FILE *cf = fopen(id.cert_file.c_str(), "w");
    EXPECT_TRUE(kf && cf);
    if (kf) {
        /* A private key readable by its owner only, as the tools want it. */
        fchmod(fileno(kf), 0600);
        // Written after the mode is set, so the key is not on disk under wider permissions.
        // Without a cipher the PEM is unencrypted and needs no passphrase.
        PEM_write_PrivateKey(kf, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        fclose(kf);
    }
    if (cf) {
        PEM_write_X509(cf, cert.get());
        fclose(cf);
    }
    return id;
}

// Segments follow the data, and EXPECT is used for them so that one refused segment does not keep
// the image from being closed.
void make_zeb_with_segments(const std::string &path, const bytes &data,
                            const std::vector<std::pair<std::string, std::string>> &segments)
{
    zb_open_options o = ZB_OPEN_OPTIONS_INIT;
    o.flags = ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS;
    zb_handle *zb = zb_open_with_options(path.c_str(), O_RDWR | O_CREAT, 0644, &o);
    ASSERT_NE(zb, nullptr) << path;
    ASSERT_EQ(zb_change_pagesize(zb, 65536), 0) << path;
    ASSERT_EQ(zb_write(zb, data.data(), data.size()), static_cast<ptrdiff_t>(data.size()));
    for (const auto &[name, value] : segments)
        EXPECT_EQ(zb_update_seg(zb, name.c_str(), 0, value.data(), value.size()), 0) << name;
    ASSERT_EQ(zb_close(zb), 0) << path;
}

// Returns the first line containing part anywhere, without its newline, or an empty string. Later
// matches are ignored.
std::string line_with(const std::string &text, const std::string &part)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(part) != std::string::npos)
            return line;
    return "";
}

} // namespace dt
