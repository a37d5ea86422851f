/*
 * signed_test.cpp -- encrypted and signed conversions, then `dedovu
 * verify`: it holds for the image as written, fails and names what failed
 * after one byte of a page or of a metadata value is changed in the file,
 * and fails for a signer other than --trusted-cert.  A signed image carries
 * a valid signature on every segment, "imagesize" included, and its bill of
 * materials lists them all.
 */
#include "dedovu_support.h"
#include "support/environment.h"
#include "support/signing_keys.h"

#include <gtest/gtest.h>
#include <zb_bill_of_materials.h>
#include <zb_segment_list.h>
#include <zeblib.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>

#include <ctime>
#include <regex>
#include <set>

namespace {

using dt::bytes;

class DedovuSigned : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        dir = new zt::TempDir;
        signer = new zt::pem_identity(zt::make_identity(dir->path(), "signer"));
        other = new zt::pem_identity(zt::make_identity(dir->path(), "other"));
        zt::write_secret_file(dir->file("pass.txt"), std::string("correct horse"));
        data = new bytes(dt::image_data());
        dt::make_raw(dir->file("s.raw"), *data);
    }
    static void TearDownTestSuite()
    {
        delete data;
        delete other;
        delete signer;
        delete dir;
    }
    static zt::TempDir *dir;
    static zt::pem_identity *signer, *other;
    static bytes *data;

    /* Converts s.raw into name with the options; the status must be 0. */
    static void convert(const std::string &name, std::vector<std::string> options)
    {
        std::vector<std::string> words = {"convert", "-q", "--page-size=64K", "--compress=none",
                                          "--case-number=case 41"};
        words.insert(words.end(), options.begin(), options.end());
        words.push_back("s.raw");
        words.push_back(name);
        const zt::run_result r = dt::dedovu(words, dir->path());
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out, "");
        ASSERT_EQ(r.err, "");
    }
};
zt::TempDir *DedovuSigned::dir = nullptr;
zt::pem_identity *DedovuSigned::signer = nullptr;
zt::pem_identity *DedovuSigned::other = nullptr;
bytes *DedovuSigned::data = nullptr;

/* Every segment of the image but signatures and bills of materials has a
 * valid signature; the bill of materials lists exactly those segments. */
TEST_F(DedovuSigned, EverySegmentSignedAndListed)
{
    convert("all.zeb", {"--sign=" + signer->key_file, "--cert=" + signer->cert_file,
                        "--notes=first <look> & more"});
    zt::handle_ptr zb = zt::open_image(dir->file("all.zeb"));
    ASSERT_NE(zb, nullptr);
    zb_segment_list list;
    ASSERT_EQ(list.load(zb.get()), 0);
    std::set<std::string> plain;
    std::string bom;
    for (const auto &e : list) {
        if (zb_bom_number(e.name.c_str()) >= 0)
            bom = e.name;
        else if (!zb_is_signature_segment(e.name.c_str()))
            plain.insert(e.name);
    }
    ASSERT_EQ(bom, "zebbom0");
    for (const char *must : {"imagesize", "md5", "sha1", "sha256", "badsectors", "badflag",
                             "cert-sha256", "case_num", "page0", "page16"})
        EXPECT_TRUE(plain.count(must)) << must;
    for (const std::string &n : plain)
        EXPECT_EQ(zb_verify_segment(zb.get(), n.c_str()), 0) << n;

    const bytes doc = zt::segment(zb.get(), "zebbom0");
    const std::string text(doc.begin(), doc.end());
    std::set<std::string> listed;
    const std::string open = "<segmenthash segname='";
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1))
        listed.insert(text.substr(at + open.size(),
                                  text.find('\'', at + open.size()) - at - open.size()));
    EXPECT_EQ(listed, plain);
    EXPECT_NE(text.find("<notes>first &lt;look&gt; &amp; more  </notes>"), std::string::npos)
        << text.substr(0, 300);
    EXPECT_NE(text.find("<program>dedovu</program>"), std::string::npos);
    /* The notes are the image's own record too. */
    EXPECT_EQ(dt::stored_text(dir->file("all.zeb"), "acquisition_notes"), "first <look> & more");

    const zt::run_result r =
        dt::dedovu({"verify", "--trusted-cert=" + signer->cert_file, "all.zeb"}, dir->path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dt::line_with(r.out, "signer:"), "signer:       CN=zeblib test signer");
    EXPECT_EQ(dt::line_with(r.out, "zebbom0"), "bill of materials zebbom0: signature valid, " +
                                                   std::to_string(plain.size()) + " of " +
                                                   std::to_string(plain.size()) + " digests match");
    EXPECT_EQ(dt::line_with(r.out, "sha256 ").substr(0, 26),
              "sha256   stored    " + dt::digests_of(*data).sha256.substr(0, 7));
}

struct tamper {
    const char *label;
    const char *segment;               /* stored name whose value gets one byte changed */
    size_t at;                         /* offset in the value */
    std::vector<std::string> failures; /* lines that must be in the report */
};

/* A signed image, plain and encrypted, changed in one byte of a page or of
 * a metadata value: verify fails with status 1 and names what failed. */
TEST_F(DedovuSigned, VerifyFindsEveryChange)
{
    struct variant {
        const char *name;
        std::vector<std::string> options;
        std::vector<std::string> env;
        const char *suffix; /* of stored names */
    } variants[] = {
        {"plain.zeb", {}, {}, ""},
        {"encrypted.zeb",
         {"--passphrase-file=pass.txt"},
         {"ZEBLIB_PASSPHRASE_FILE=pass.txt"},
         "/aes256"},
    };
    const tamper changes[] = {
        {"a page",
         "page2",
         100,
         {"failed: md5 of the image differs from the stored one",
          "failed: sha1 of the image differs from the stored one",
          "failed: sha256 of the image differs from the stored one",
          "failed: the signature of page 2 does not hold",
          "failed: zebbom0: the digest of page 2 does not match"}},
        {"a metadata value",
         "case_num",
         0,
         {"failed: the signature of case_num does not hold",
          "failed: zebbom0: the digest of case_num does not match"}},
    };
    for (const variant &v : variants) {
        std::vector<std::string> options = v.options;
        options.push_back("--sign=" + signer->key_file);
        options.push_back("--cert=" + signer->cert_file);
        convert(v.name, options);
        const std::string path = dir->file(v.name);
        const bytes good = zt::read_file(path);
        zt::run_result r = dt::dedovu({"verify", v.name}, dir->path(), v.env);
        EXPECT_EQ(r.status, 0) << v.name << r.out << r.err;
        EXPECT_EQ(dt::line_with(r.out, "failed:"), "") << v.name;
        for (const tamper &t : changes) {
            SCOPED_TRACE(std::string(v.name) + ": " + t.label);
            bytes bad = good;
            const int64_t off = dt::value_offset(bad, std::string(t.segment) + v.suffix);
            ASSERT_GE(off, 0);
            bad[static_cast<size_t>(off) + t.at] ^= 0x01;
            zt::write_file(path, bad);
            r = dt::dedovu({"verify", v.name}, dir->path(), v.env);
            EXPECT_EQ(r.status, 1) << r.out;
            for (const std::string &f : t.failures)
                EXPECT_EQ(dt::line_with(r.out, f), f) << r.out;
            EXPECT_EQ(r.out.substr(r.out.size() - 16), "dedovu: FAILURE\n");
        }
        zt::write_file(path, good);
    }
}

TEST_F(DedovuSigned, AnotherSignerIsNotTrusted)
{
    convert("other.zeb", {"--sign=" + other->key_file, "--cert=" + other->cert_file});
    const zt::run_result r =
        dt::dedovu({"verify", "--trusted-cert=" + signer->cert_file, "other.zeb"}, dir->path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dt::line_with(r.out, "signer:"), "signer:       CN=zeblib test other");
    const std::string want =
        "failed: the signer (cert-sha256) is not the certificate in " + signer->cert_file;
    EXPECT_EQ(dt::line_with(r.out, want), want) << r.out;
}

/* Encrypted for a passphrase and for certificates: the image reads back
 * with either, and --verify of the conversion holds; without a key,
 * verify names the segments it cannot decrypt. */
TEST_F(DedovuSigned, EncryptedReadsBackWithEachKey)
{
    convert("both.zeb", {"--passphrase-file=pass.txt", "--seal-for=" + signer->cert_file,
                         "--seal-for=" + other->cert_file, "--verify"});
    const std::string path = dir->file("both.zeb");
    {
        zt::scoped_env pass("ZEBLIB_PASSPHRASE_FILE", dir->file("pass.txt").c_str());
        EXPECT_TRUE(dt::image_bytes(path) == *data);
    }
    for (const auto *id : {signer, other}) {
        zt::scoped_env key("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE", id->key_file.c_str());
        EXPECT_TRUE(dt::image_bytes(path) == *data) << id->key_file;
    }
    const zt::run_result r = dt::dedovu({"verify", "both.zeb"}, dir->path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dt::line_with(r.out, "case_num"),
              "failed: segment case_num is encrypted and not decrypted (no key)")
        << r.out;

    /* The source's passphrase opens the source only: the copy is plain. */
    const zt::run_result copy = dt::dedovu({"convert", "-q", "both.zeb", "copy.zeb"}, dir->path(),
                                           {"ZEBLIB_PASSPHRASE_FILE=pass.txt"});
    EXPECT_EQ(copy.status, 0) << copy.err;
    EXPECT_TRUE(dt::image_bytes(dir->file("copy.zeb")) == *data);
    EXPECT_FALSE(dt::has_segment(dir->file("copy.zeb"), "zebkey_aes256"));
    EXPECT_FALSE(dt::has_segment(dir->file("copy.zeb"), "zebkey_evp0"));
    EXPECT_EQ(dt::stored_text(dir->file("copy.zeb"), "case_num"), "case 41");
    /* Without its key the source is refused. */
    const zt::run_result locked = dt::dedovu({"convert", "both.zeb", "locked.zeb"}, dir->path());
    EXPECT_EQ(locked.status, 1);
    EXPECT_EQ(locked.out, "dedovu: FAILURE\n");
    EXPECT_EQ(locked.err, "dedovu: both.zeb: holds encrypted segments that no key decrypts (give "
                          "its passphrase or private key in the environment)\n");

    /* What the library says about a wrong passphrase reaches standard
     * error on a line of its own, before the tool's message. */
    zt::write_secret_file(dir->file("wrong.txt"), std::string("wrong horse"));
    const zt::run_result wrong =
        dt::dedovu({"verify", "both.zeb"}, dir->path(), {"ZEBLIB_PASSPHRASE_FILE=wrong.txt"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out, "dedovu: FAILURE\n");
    EXPECT_EQ(wrong.err, "zb_open: invalid passphrase\ndedovu: both.zeb: the passphrase does not "
                         "unlock the image key: Permission denied\n");

    const zt::run_result info = dt::dedovu({"info", "--json", "both.zeb"}, dir->path(),
                                           {"ZEBLIB_PASSPHRASE_FILE=pass.txt"});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("\"decrypting\": true"), std::string::npos);
}

/* What info shows of a certificate, computed here from the file with
 * OpenSSL: subject, issuer, validity, SHA-256 fingerprint. */
std::vector<std::string> certificate_lines(const std::string &file)
{
    BIO *in = BIO_new_file(file.c_str(), "r");
    X509 *x = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    if (!x)
        return {};
    auto name = [](const X509_NAME *n) {
        char buf[256];
        X509_NAME_oneline(n, buf, sizeof buf); /* "/CN=..." */
        return std::string(buf + 1);
    };
    auto when = [](const ASN1_TIME *t) {
        struct tm tm {};
        ASN1_TIME_to_tm(t, &tm);
        char buf[64];
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
        return std::string(buf);
    };
    unsigned char md[32];
    unsigned int len = 0;
    X509_digest(x, EVP_sha256(), md, &len);
    std::string fp;
    for (unsigned int i = 0; i < len; i++) {
        char b[4];
        snprintf(b, sizeof b, i ? ":%02X" : "%02X", md[i]);
        fp += b;
    }
    std::vector<std::string> lines = {"    subject:        " + name(X509_get_subject_name(x)),
                                      "    issuer:         " + name(X509_get_issuer_name(x)),
                                      "    valid:          from " + when(X509_get0_notBefore(x)) +
                                          " to " + when(X509_get0_notAfter(x)),
                                      "    SHA-256:        " + fp};
    X509_free(x);
    return lines;
}

/* info shows the signer's certificate and the bill of materials as a
 * person reads them, and says when a bill's signature does not hold (a
 * byte of it changed) or when the certificate is not the image's. */
TEST_F(DedovuSigned, InfoShowsTheCertificateAndTheBill)
{
    convert("shown.zeb", {"--sign=" + signer->key_file, "--cert=" + signer->cert_file});
    const std::string path = dir->file("shown.zeb");
    zt::run_result r = dt::dedovu({"info", "shown.zeb"}, dir->path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> cert = certificate_lines(signer->cert_file);
    ASSERT_EQ(cert.size(), 4u);
    const size_t at = r.out.find("certificate:\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at, 13 + cert[0].size() + cert[1].size() + cert[2].size() +
                                   cert[3].size() + 4),
              "certificate:\n" + cert[0] + "\n" + cert[1] + "\n" + cert[2] + "\n" + cert[3] + "\n");
    const std::string bill = dt::line_with(r.out, "zebbom0");
    EXPECT_TRUE(std::regex_match(bill, std::regex("zebbom0 +0 +[0-9]+  bill of materials 0: its "
                                                  "signature holds \\(the image's "
                                                  "certificate\\), [0-9]+ entries")))
        << bill;
    EXPECT_LE(std::count(r.out.begin(), r.out.end(), '\n'), 60) << r.out;
    EXPECT_EQ(r.out.find("BEGIN CERTIFICATE"), std::string::npos) << "not dumped";

    const bytes good = zt::read_file(path);
    struct forgery {
        const char *label, *segment;
        const char *after; /* the byte changed is the one after this text */
        const char *line;
    } forgeries[] = {
        {"a byte of the bill", "zebbom0", "<program>",
         "its signature does NOT hold (the image's certificate)"},
        {"a byte of the image's certificate", "cert-sha256", "MII",
         "its signature holds (a certificate not the image's)"},
    };
    for (const forgery &f : forgeries) {
        SCOPED_TRACE(f.label);
        bytes bad = good;
        const int64_t off = dt::value_offset(bad, f.segment);
        ASSERT_GE(off, 0);
        const std::string from(bad.begin() + off, bad.begin() + off + 4096);
        const size_t in_value = from.find(f.after);
        ASSERT_NE(in_value, std::string::npos);
        bad[static_cast<size_t>(off) + in_value + strlen(f.after) + 1] ^= 0x04;
        zt::write_file(path, bad);
        r = dt::dedovu({"info", "shown.zeb"}, dir->path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(dt::line_with(r.out, "zebbom0").find(f.line), std::string::npos) << r.out;
    }
    zt::write_file(path, good);
}

/* An encrypted image without its key: status 1, the options and variables
 * that give one named, and nothing shown as if it were the image (no size
 * of 0 bytes); a wrong passphrase does not get round it; the right one
 * gives the image. */
TEST_F(DedovuSigned, InfoOfAnImageWhoseKeyIsNotGiven)
{
    convert("secret.zeb", {"--passphrase-file=pass.txt"});
    const std::string locked =
        "dedovu: secret.zeb: the image is encrypted and no key unlocked it; give its passphrase "
        "in ZEBLIB_PASSPHRASE_FILE (a file), ZEBLIB_PASSPHRASE_FD (a descriptor) or "
        "ZEBLIB_PASSPHRASE, or the private key of a certificate it is sealed for in "
        "ZEBLIB_DECRYPTING_PRIVATE_KEYFILE\n";
    zt::run_result r = dt::dedovu({"info", "secret.zeb"}, dir->path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, locked);
    EXPECT_EQ(dt::line_with(r.out, "image size:"),
              "image size:         not known: the segments that hold it are encrypted");
    EXPECT_EQ(dt::line_with(r.out, "decrypting:"),
              "decrypting:         no (no key unlocked the image)");
    r = dt::dedovu({"info", "--json", "secret.zeb"}, dir->path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, locked);

    zt::write_file(dir->file("wrong.txt"), std::string("wrong horse"));
    r = dt::dedovu({"info", "secret.zeb"}, dir->path(), {"ZEBLIB_PASSPHRASE_FILE=wrong.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");

    r = dt::dedovu({"info", "secret.zeb"}, dir->path(), {"ZEBLIB_PASSPHRASE_FILE=pass.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dt::line_with(r.out, "image size:"),
              "image size:         1113600 bytes (1,113,600; 1.1 MiB)");
    EXPECT_EQ(dt::line_with(r.out, "case number:"), "case number:        case 41");
}

} // namespace
