/*
 * verdict_test.cpp -- what `dedovu verify` concludes, run as a program on
 * images made by dedovu convert and then edited in their stored form
 * through the public calls (no signing, no encryption), as someone who
 * wants a wrong verdict would: every case a table row of the command line,
 * the status, the problems and verdict lines, and standard error.  A
 * signed image verified without a trusted certificate says that its signer
 * was not checked; an image with nothing to compare never passes as
 * verified; a cut, stripped or re-signed image fails where it must.
 */
#include "dedovu_support.h"
#include "support/signing_keys.h"

#include <gtest/gtest.h>
#include <zeblib.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

namespace {

using dt::bytes;

void edit(const std::string &path, const std::function<void(zb_handle *)> &change)
{
    zb_open_options o = ZB_OPEN_OPTIONS_INIT;
    o.flags = ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS;
    zt::handle_ptr zb(zb_open_with_options(path.c_str(), O_RDWR, 0, &o));
    ASSERT_NE(zb, nullptr) << path;
    change(zb.get());
}

/* Deletes a segment with its signature. */
void drop(zb_handle *zb, const std::string &name)
{
    EXPECT_EQ(zb_del_seg(zb, name.c_str()), 0) << name;
    zb_del_seg(zb, (name + "/sha256").c_str());
}

void put_unsigned(zb_handle *zb, const std::string &name, const std::string &value)
{
    EXPECT_EQ(zb_update_segf(zb, name.c_str(), 0, value.data(), value.size(), ZB_UPDATE_NO_SIGN),
              0)
        << name;
}

/* The lines of the output that say what failed, and the last line. */
std::vector<std::string> verdict_lines(const std::string &out)
{
    std::vector<std::string> picked;
    for (const std::string &l : dt::lines_of(out))
        if (l.rfind("failed: ", 0) == 0 || l.rfind("signer: not checked", 0) == 0 ||
            l.rfind("signatures:", 0) == 0 || l.rfind("dedovu: ", 0) == 0 ||
            l.rfind("digest file:", 0) == 0)
            picked.push_back(l);
    return picked;
}

class DedovuVerdict : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        dir = new zt::TempDir;
        const std::string &d = dir->path();
        signer = new zt::pem_identity(zt::make_identity(d, "signer"));
        /* Another key whose certificate has the same subject. */
        mkdir(dir->file("twin").c_str(), 0700);
        twin = new zt::pem_identity(zt::make_identity(dir->file("twin"), "signer"));
        data = new bytes(dt::image_data(4 * 65536 + 1000));
        dt::make_raw(dir->file("s.raw"), *data);
        dt::make_raw(dir->file("plain.raw"), *data);
        run_ok({"convert", "-q", "s.raw", "side.raw"});
        run_ok({"convert", "-q", "--page-size=64K", "s.raw", "unsigned.zeb"});
        dt::make_zeb_with_segments(dir->file("bare.zeb"), *data, {{"case_num", "41"}});
        const std::vector<std::string> sign = {"--sign=" + signer->key_file,
                                               "--cert=" + signer->cert_file};
        std::vector<std::string> words = {"convert", "-q", "--page-size=64K"};
        words.insert(words.end(), sign.begin(), sign.end());
        words.insert(words.end(), {"s.raw", "signed.zeb"});
        run_ok(words);
        dt::make_raw(dir->file("o.raw"), zt::pattern(data->size(), 9));
        words.back() = "other.zeb";
        words[words.size() - 2] = "o.raw";
        run_ok(words);
        run_ok({"convert", "-q", "--page-size=64K", "--sign=" + twin->key_file,
                "--cert=" + twin->cert_file, "s.raw", "twin.zeb"});
        const bytes signed_file = zt::read_file(dir->file("signed.zeb"));
        auto variant = [&](const char *name, const std::function<void(zb_handle *)> &change) {
            zt::write_file(dir->file(name), signed_file);
            edit(dir->file(name), change);
        };
        /* Every signature, the certificate and the bill taken away. */
        variant("stripped.zeb", [](zb_handle *zb) {
            for (const std::string &n : zt::segment_names(zb, false)) {
                if (zb_has_suffix(n.c_str(), "/sha256") || n == "cert-sha256" || n == "zebbom0") {
                    EXPECT_EQ(zb_del_seg(zb, n.c_str()), 0) << n;
                }
            }
        });
        /* Cut short: the last page, the size, the digests and the bill go,
         * each with its signature; what is left is signed and valid. */
        variant("cut.zeb", [](zb_handle *zb) {
            for (const char *n : {"page4", "imagesize", "md5", "sha1", "sha256", "zebbom0"})
                drop(zb, n);
        });
        /* A page of another image signed by the same key, with its
         * signature, and the digests and bill that would tell. */
        variant("spliced.zeb", [&](zb_handle *zb) {
            zt::handle_ptr other = zt::open_image(dir->file("other.zeb"));
            ASSERT_NE(other, nullptr);
            for (const char *n : {"page2", "page2/sha256"}) {
                const bytes v = zt::segment(other.get(), n);
                uint32_t arg = 0;
                ASSERT_EQ(zb_get_seg(other.get(), n, &arg, nullptr, nullptr), 0);
                EXPECT_EQ(zb_update_segf(zb, n, arg, v.data(), v.size(), ZB_UPDATE_NO_SIGN), 0);
            }
            for (const char *n : {"md5", "sha1", "sha256", "zebbom0"})
                drop(zb, n);
        });
        /* A segment deleted with its signature and the bill. */
        variant("unbilled.zeb", [](zb_handle *zb) {
            drop(zb, "image_gid");
            drop(zb, "zebbom0");
        });
        /* A segment deleted with its signature, the bill staying. */
        variant("deleted.zeb", [](zb_handle *zb) { drop(zb, "image_gid"); });
        /* Unsigned segments under names the bill test once took. */
        variant("bills.zeb", [](zb_handle *zb) {
            for (const char *n : {"zebbom-1", "zebbom 7", "zebbom+0"})
                put_unsigned(zb, n, "<zebbom>forged</zebbom>\n");
        });
    }
    static void TearDownTestSuite()
    {
        delete data;
        delete twin;
        delete signer;
        delete dir;
    }
    static void run_ok(const std::vector<std::string> &words)
    {
        const zt::run_result r = dt::dedovu(words, dir->path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    static zt::TempDir *dir;
    static zt::pem_identity *signer, *twin;
    static bytes *data;
};
zt::TempDir *DedovuVerdict::dir = nullptr;
zt::pem_identity *DedovuVerdict::signer = nullptr;
zt::pem_identity *DedovuVerdict::twin = nullptr;
bytes *DedovuVerdict::data = nullptr;

/* A raw image without a digest file: every line, and nothing called
 * verified. */
TEST_F(DedovuVerdict, NothingToCompareIsNotSuccess)
{
    const dt::digests d = dt::digests_of(*data);
    const std::string report = "image:        plain.raw (Raw)\n"
                               "bytes:        263144 (263,144)\n"
                               "md5      stored    none\n"
                               "         computed  " +
                               d.md5 +
                               "  not stored\n"
                               "sha1     stored    none\n"
                               "         computed  " +
                               d.sha1 +
                               "  not stored\n"
                               "sha256   stored    none\n"
                               "         computed  " +
                               d.sha256 +
                               "  not stored\n"
                               "signatures:   none\n";
    zt::run_result r = dt::dedovu({"verify", "plain.raw"}, dir->path());
    EXPECT_EQ(r.out, report + "dedovu: NOTHING TO VERIFY\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 3);
    r = dt::dedovu({"verify", "-q", "plain.raw"}, dir->path());
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(r.status, 3);
}

TEST_F(DedovuVerdict, Table)
{
    const std::string trusted = "--trusted-cert=" + signer->cert_file;
    const std::string in_trusted = "the certificate in " + signer->cert_file;
    struct row {
        std::vector<std::string> words;
        int status;
        std::vector<std::string> lines; /* verdict_lines of standard output */
    } rows[] = {
        {{"verify", "side.raw"},
         0,
         {"digest file:  side.raw.digests: 3 of 3 digests match", "signatures:   none",
          "dedovu: SUCCESS"}},
        {{"verify", "--require-signature", "side.raw"},
         1,
         {"failed: the image is not signed",
          "digest file:  side.raw.digests: 3 of 3 digests match", "signatures:   none",
          "dedovu: FAILURE"}},
        {{"verify", "--require-signature", "plain.raw"},
         1,
         {"failed: the image is not signed", "signatures:   none", "dedovu: FAILURE"}},
        {{"verify", "unsigned.zeb"}, 0, {"signatures:   none", "dedovu: SUCCESS"}},
        {{"verify", "bare.zeb"}, 3, {"signatures:   none", "dedovu: NOTHING TO VERIFY"}},
        {{"verify", trusted, "unsigned.zeb"},
         1,
         {"failed: the image is not signed, so not by " + signer->cert_file,
          "signatures:   none", "dedovu: FAILURE"}},
        {{"verify", "signed.zeb"},
         0,
         {"signatures:   21 valid of 21", "signer: not checked against a trusted certificate",
          "dedovu: SUCCESS (signer not checked)"}},
        {{"verify", trusted, "signed.zeb"}, 0, {"signatures:   21 valid of 21", "dedovu: SUCCESS"}},
        {{"verify", "--require-signature", "signed.zeb"},
         1,
         {"failed: the signer was not checked against a trusted certificate",
          "signatures:   21 valid of 21", "signer: not checked against a trusted certificate",
          "dedovu: FAILURE"}},
        {{"verify", "--require-signature", trusted, "signed.zeb"},
         0,
         {"signatures:   21 valid of 21", "dedovu: SUCCESS"}},
        /* Another key under the same name: valid in itself, and said to be
         * unchecked; the trusted certificate tells them apart. */
        {{"verify", "twin.zeb"},
         0,
         {"signatures:   21 valid of 21", "signer: not checked against a trusted certificate",
          "dedovu: SUCCESS (signer not checked)"}},
        {{"verify", "-q", "twin.zeb"}, 0, {}},
        /* Stripped of every signature, the stored digests still hold: it
         * is an unsigned image, which a signature requirement refuses. */
        {{"verify", "stripped.zeb"}, 0, {"signatures:   none", "dedovu: SUCCESS"}},
        {{"verify", trusted, "stripped.zeb"},
         1,
         {"failed: the image is not signed, so not by " + signer->cert_file,
          "signatures:   none", "dedovu: FAILURE"}},
        {{"verify", "--require-signature", "stripped.zeb"},
         1,
         {"failed: the image is not signed", "signatures:   none", "dedovu: FAILURE"}},
        /* A salvage open asks the same of the signature. */
        {{"verify", "--salvage", "--require-signature", "unsigned.zeb"},
         1,
         {"signatures:   none", "failed: the image is not signed", "dedovu: FAILURE"}},
        {{"verify", "--salvage", "--require-signature", "stripped.zeb"},
         1,
         {"signatures:   none", "failed: the image is not signed", "dedovu: FAILURE"}},
        {{"verify", "--salvage", "--require-signature", "signed.zeb"},
         1,
         {"signatures:   21 valid of 21",
          "failed: the signer was not checked against a trusted certificate", "dedovu: FAILURE"}},
        {{"verify", "--salvage", "--require-signature", trusted, "signed.zeb"},
         0,
         {"signatures:   21 valid of 21", "dedovu: SUCCESS"}},
        {{"verify", trusted, "cut.zeb"},
         1,
         {"failed: the image size (imagesize) is missing",
          "failed: the image is signed but holds no bill of materials",
          "signatures:   16 valid of 16", "dedovu: FAILURE"}},
        {{"verify", "cut.zeb"},
         1,
         {"failed: the image size (imagesize) is missing",
          "failed: the image is signed but holds no bill of materials",
          "signatures:   16 valid of 16", "signer: not checked against a trusted certificate",
          "dedovu: FAILURE"}},
        {{"verify", trusted, "spliced.zeb"},
         1,
         {"failed: the image is signed but holds no bill of materials",
          "signatures:   18 valid of 18", "dedovu: FAILURE"}},
        {{"verify", trusted, "unbilled.zeb"},
         1,
         {"failed: the image is signed but holds no bill of materials",
          "signatures:   20 valid of 20", "dedovu: FAILURE"}},
        {{"verify", trusted, "deleted.zeb"},
         1,
         {"failed: zebbom0 lists image_gid, which the image does not hold",
          "signatures:   20 valid of 20", "dedovu: FAILURE"}},
        {{"verify", trusted, "bills.zeb"},
         1,
         {"failed: segment zebbom-1 is not signed",
          "failed: segment zebbom-1 is not listed by any bill of materials",
          "failed: segment zebbom 7 is not signed",
          "failed: segment zebbom 7 is not listed by any bill of materials",
          "failed: segment zebbom+0 is not signed",
          "failed: segment zebbom+0 is not listed by any bill of materials",
          "signatures:   21 valid of 21", "dedovu: FAILURE"}},
    };
    for (const row &c : rows) {
        std::string label;
        for (const auto &w : c.words)
            label += "[" + w + "]";
        const zt::run_result r = dt::dedovu(c.words, dir->path());
        EXPECT_EQ(r.status, c.status) << label << "\n" << r.out << r.err;
        EXPECT_EQ(verdict_lines(r.out), c.lines) << label << "\n" << r.out;
        EXPECT_EQ(r.err, "") << label;
    }
}

} // namespace
