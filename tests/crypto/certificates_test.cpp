/*
 * certificates_test.cpp -- the image key sealed for X.509 certificates:
 * the "zebkey_evp<i>" values taken apart by hand and opened with OpenSSL's
 * envelope calls directly, unsealing with the library, damaged values,
 * refusals, and the private key given at open.  Keys and certificates are
 * made for each test in its directory.
 */
#include "../conformance/stored.h"
#include "hand_cipher.h"
#include "support/environment.h"
#include "support/keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zeblib.h>

#include <fcntl.h>

#include <cstdio>

namespace {

using zt::bytes;

uint32_t be32_at(const bytes &b, size_t at)
{
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

/* The image key in a "zebkey_evp<i>" value opened with a private key, by the
 * layout: version, K, E, IV, K bytes of sealed key, E bytes of encrypted
 * image key.  Empty when the key does not open it. */
bytes open_by_hand(const bytes &value, const std::string &keyfile)
{
    FILE *f = fopen(keyfile.c_str(), "r");
    if (!f)
        return {};
    EVP_PKEY *priv = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    const uint32_t k = be32_at(value, 4), e = be32_at(value, 8);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    bytes out(e + 16);
    int n = 0, m = 0;
    bool ok =
        priv &&
        EVP_OpenInit(c, EVP_aes_256_cbc(), value.data() + 28, static_cast<int>(k),
                     value.data() + 12, priv) == 1 &&
        EVP_DecryptUpdate(c, out.data(), &n, value.data() + 28 + k, static_cast<int>(e)) == 1 &&
        EVP_OpenFinal(c, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(c);
    EVP_PKEY_free(priv);
    if (!ok)
        return {};
    out.resize(static_cast<size_t>(n + m));
    return out;
}

class Certificates : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        dir = new zt::TempDir;
        for (int i = 0; i < 3; i++)
            keys.push_back(zt::make_rsa_key_files(dir->path(), "recipient" + std::to_string(i)));
    }
    static void TearDownTestSuite()
    {
        keys.clear();
        delete dir;
    }
    /* A new image whose key is sealed for the given recipients, with an
     * encrypted case number. */
    static std::string sealed_image(const std::string &file, std::vector<zt::key_files> for_keys)
    {
        std::vector<const char *> certs;
        for (const zt::key_files &k : for_keys)
            certs.push_back(k.certificate.c_str());
        zt::handle_ptr zb = zt::open_image(file, O_RDWR | O_CREAT);
        EXPECT_TRUE(zb);
        if (!zb)
            return "";
        EXPECT_EQ(zb_wrap_new_key_for_certificates(zb.get(), certs.data(),
                                                   static_cast<int>(certs.size())),
                  0);
        EXPECT_EQ(zb_update_seg(zb.get(), "case_num", 0, "CASE-9", 6), 0);
        return file;
    }

    static zt::TempDir *dir;
    static std::vector<zt::key_files> keys;
    zt::TempDir here;
};
zt::TempDir *Certificates::dir = nullptr;
std::vector<zt::key_files> Certificates::keys;

TEST_F(Certificates, ThreeRecipientsEachOpenOnlyTheirOwnSegment)
{
    const std::string name = sealed_image(here.file("img.zeb"), keys);
    zt::stored_segments s = zt::zeb_segments_of(name);
    EXPECT_EQ(s.count("zebkey_evp3"), 0u);
    EXPECT_EQ(s.count("zebkey_aes256"), 0u);
    bytes image_key;
    for (size_t i = 0; i < 3; i++) {
        const std::string seg = "zebkey_evp" + std::to_string(i);
        SCOPED_TRACE(seg);
        ASSERT_EQ(s.count(seg), 1u) << "stored under its plain name";
        const bytes &v = s[seg].value;
        EXPECT_EQ(s[seg].arg, 0u);
        ASSERT_EQ(v.size(), 28u + 256 + 48);
        EXPECT_EQ(be32_at(v, 0), 1u);
        EXPECT_EQ(be32_at(v, 4), 256u) << "K, the modulus length";
        EXPECT_EQ(be32_at(v, 8), 48u) << "E";
        for (size_t j = 0; j < 3; j++) {
            bytes key = open_by_hand(v, keys[j].key);
            if (j != i) {
                EXPECT_TRUE(key.empty()) << "opened with key " << j;
                continue;
            }
            ASSERT_EQ(key.size(), 32u);
            if (image_key.empty())
                image_key = key;
            EXPECT_TRUE(key == image_key) << "every recipient gets the same image key";
        }
    }
    ASSERT_EQ(s.count("case_num/aes256"), 1u);
    EXPECT_TRUE(zt::decrypted_form(image_key, "case_num", s["case_num/aes256"].value) ==
                zt::text("CASE-9"));

    /* The third key is found after the first two segments are tried. */
    zt::handle_ptr zb = zt::open_image(name);
    ASSERT_TRUE(zb);
    bytes key(32, 0);
    ASSERT_EQ(zb_unwrap_key_with_private_key(zb.get(), keys[2].key.c_str(), key.data()), 0);
    EXPECT_TRUE(key == image_key);
    ASSERT_EQ(zb_unlock_with_private_key(zb.get(), keys[2].key.c_str()), 0);
    EXPECT_TRUE(zt::segment(zb.get(), "case_num") == zt::text("CASE-9"));
}

/* A value whose length fields do not add up to its length is skipped: its
 * own recipient finds nothing, the others still find theirs. */
TEST_F(Certificates, ADamagedLengthFieldIsSkipped)
{
    const std::string name = sealed_image(here.file("img.zeb"), keys);
    /* E of zebkey_evp0 from 48 to 49, in the file's bytes. */
    const bytes file = zt::read_file(name);
    const std::string seg = "zebkey_evp0";
    auto at = std::search(file.begin(), file.end(), seg.begin(), seg.end());
    ASSERT_NE(at, file.end());
    const auto value_at = static_cast<uint64_t>(at - file.begin()) + seg.size();
    ASSERT_EQ(be32_at(file, value_at + 8), 48u);
    zt::patch_file(name, value_at + 8, {0, 0, 0, 49});

    zt::handle_ptr zb = zt::open_image(name);
    ASSERT_TRUE(zb);
    bytes key(32, 0);
    EXPECT_EQ(zb_unwrap_key_with_private_key(zb.get(), keys[0].key.c_str(), key.data()), -1);
    EXPECT_EQ(zb_unwrap_key_with_private_key(zb.get(), keys[1].key.c_str(), key.data()), 0);
}

TEST_F(Certificates, RefusalsAndFailures)
{
    const std::string sealed = sealed_image(here.file("sealed.zeb"), {keys[0]});
    const std::string passphrase = here.file("passphrase.zeb");
    zt::write_file(passphrase, zt::zeb_file({{"zebkey_aes256", 0, bytes(52, 1)}}));
    const std::string plain = here.file("plain.zeb");
    zt::write_file(plain, zt::zeb_file({{"case_num", 0, zt::text("x")}}));
    zt::write_file(here.file("empty.pem"), std::string("no PEM here\n"));
    const char *cert[] = {keys[1].certificate.c_str()};
    const char *missing[] = {"/nonexistent/cert.pem"};
    const std::string empty = here.file("empty.pem");
    const char *no_cert[] = {empty.c_str()};

    const struct {
        const char *label;
        std::string image;
        const char *const *certs;
        int count, result;
    } seal_cases[] = {
        {"an image with zebkey_evp0", sealed, cert, 1, -1},
        {"an image with zebkey_aes256", passphrase, cert, 1, -1},
        {"no certificates", plain, cert, 0, -1},
        {"a null list", plain, nullptr, 1, -1},
        {"a missing file", plain, missing, 1, -1},
        {"a file without a certificate", plain, no_cert, 1, ZB_ERR_NO_CERTIFICATE},
    };
    for (const auto &c : seal_cases) {
        SCOPED_TRACE(c.label);
        zt::handle_ptr zb = zt::open_image(c.image, O_RDWR);
        ASSERT_TRUE(zb);
        EXPECT_EQ(zb_wrap_new_key_for_certificates(zb.get(), c.certs, c.count), c.result);
    }

    const struct {
        const char *label;
        std::string image;
        const char *keyfile;
        int result;
    } unseal_cases[] = {
        {"no file name", sealed, nullptr, -1},
        {"a missing file", sealed, "/nonexistent/key.pem", ZB_ERR_NO_PRIVATE_KEY_FILE},
        {"a file without a key", sealed, empty.c_str(), ZB_ERR_NO_PRIVATE_KEY},
        {"another recipient's key", sealed, keys[1].key.c_str(), -1},
        {"an image without zebkey_evp0", plain, keys[0].key.c_str(), -1},
    };
    for (const auto &c : unseal_cases) {
        SCOPED_TRACE(c.label);
        zt::handle_ptr zb = zt::open_image(c.image);
        ASSERT_TRUE(zb);
        unsigned char key[32];
        EXPECT_EQ(zb_unwrap_key_with_private_key(zb.get(), c.keyfile, key), c.result);
    }

    /* A key installed already: the segments are written, the install
     * refused. */
    zt::handle_ptr zb = zt::open_image(here.file("installed.zeb"), O_RDWR | O_CREAT);
    ASSERT_TRUE(zb);
    const bytes key = zt::pattern(32, 801);
    ASSERT_EQ(zb_install_key(zb.get(), key.data(), 256), 0);
    EXPECT_EQ(zb_wrap_key_for_certificates(zb.get(), cert, 1, key.data()),
              ZB_ERR_KEY_NOT_INSTALLED);
    zb.reset();
    EXPECT_EQ(zt::zeb_segments_of(here.file("installed.zeb")).count("zebkey_evp0"), 1u);
}

/* ZEBLIB_DECRYPTING_PRIVATE_KEYFILE unlocks the image at open; a key that
 * fits no segment leaves it open and locked. */
TEST_F(Certificates, PrivateKeyFileAtOpen)
{
    const std::string name = sealed_image(here.file("img.zeb"), {keys[0], keys[1]});
    {
        zt::scoped_env keyfile("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE", keys[1].key.c_str());
        zt::handle_ptr zb = zt::open_image(name);
        ASSERT_TRUE(zb);
        EXPECT_TRUE(zt::segment(zb.get(), "case_num") == zt::text("CASE-9"));
        EXPECT_EQ(zb_has_undecrypted_segments(zb.get()), 0);
    }
    zt::scoped_env keyfile("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE", keys[2].key.c_str());
    zt::handle_ptr zb = zt::open_image(name);
    ASSERT_TRUE(zb);
    EXPECT_EQ(zb_has_undecrypted_segments(zb.get()), 1);
    EXPECT_EQ(zb_get_seg(zb.get(), "case_num", nullptr, nullptr, nullptr), -1);
}

/* A private key file given per open unlocks the image; it replaces the
 * variable's file, and with environment secrets turned off the variable is
 * not consulted at all. */
TEST_F(Certificates, PrivateKeyFileGivenPerOpen)
{
    const std::string name = sealed_image(here.file("img.zeb"), {keys[0], keys[1]});
    zt::scoped_env keyfile("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE", keys[1].key.c_str());
    const struct {
        const char *label;
        const std::string *given;
        uint32_t flags;
        bool decrypts;
    } cases[] = {
        {"the given key opens it", &keys[0].key, 0, true},
        {"a given key that fits nothing is not helped by the variable's", &keys[2].key, 0, false},
        {"nothing given, the variable's key", nullptr, 0, true},
        {"nothing given, the environment not consulted", nullptr,
         ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        zb_open_options o = ZB_OPEN_OPTIONS_INIT;
        o.private_key_file = c.given ? c.given->c_str() : nullptr;
        o.flags = c.flags;
        zt::handle_ptr zb(zb_open_with_options(name.c_str(), O_RDONLY, 0, &o));
        ASSERT_TRUE(zb);
        EXPECT_EQ(zb_has_undecrypted_segments(zb.get()), c.decrypts ? 0 : 1);
    }
}

/* A passphrase does not give a sealed image a second key: a writable open
 * with one is refused, without a message. */
TEST_F(Certificates, PassphraseForASealedImageOpenedForWriting)
{
    const std::string name = sealed_image(here.file("img.zeb"), {keys[0]});
    const bytes before = zt::read_file(name);
    zt::scoped_env pass("ZEBLIB_PASSPHRASE", "a passphrase");
    zt::stderr_capture err;
    EXPECT_EQ(zb_open(name.c_str(), O_RDWR, 0), nullptr);
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(zt::read_file(name) == before);
}

/* A 4096-bit key seals into a value of 28 + 512 + 48 bytes.  (8192 bits
 * would take OpenSSL several seconds to generate, for nothing more.) */
TEST_F(Certificates, LargerKey)
{
    zt::key_files big = zt::make_rsa_key_files(here.path(), "big", 4096);
    const std::string name = sealed_image(here.file("img.zeb"), {big});
    zt::stored_segments s = zt::zeb_segments_of(name);
    ASSERT_EQ(s.count("zebkey_evp0"), 1u);
    EXPECT_EQ(s["zebkey_evp0"].value.size(), 28u + 512 + 48);
    EXPECT_EQ(be32_at(s["zebkey_evp0"].value, 4), 512u);
    zt::scoped_env keyfile("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE", big.key.c_str());
    zt::handle_ptr zb = zt::open_image(name);
    ASSERT_TRUE(zb);
    EXPECT_TRUE(zt::segment(zb.get(), "case_num") == zt::text("CASE-9"));
}

} // namespace
