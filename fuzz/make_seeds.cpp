/*
 * make_seeds.cpp -- writes the seed corpus of every fuzz target into
 * OUTDIR/<target>/: images made with the library's own writers and libewf's,
 * and small files built by hand.  The same run writes the same seeds.
 *
 *   usage: fuzz_make_seeds OUTDIR
 */
#include "diskprint.h"
#include "fixtures.h"
#include "inputs.h"
#include "lzma_codec.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <libewf.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Builds starting inputs for the fuzz targets and stores each as out_dir/<target>/seed-<name>.
// main sets out_dir first, then runs one builder per target, and the builders hand their bytes to
// seed. Images are written to a scratch file by a library, closed and read back, or put together
// with fz::zeb_file; the split and codec seeds follow the byte layout that inputs.cpp decodes. The
// passphrase travels through the process environment, so a builder that sets it must unset it
// before the next one runs. A failed image writer or compressor aborts the run.
std::string out_dir;

void seed(const std::string &target, const std::string &name, const fz::bytes &b)
{
    std::string dir = out_dir + "/" + target;
    // The result is ignored because the directory already exists from the target's second seed on.
    // mkdir makes one level only, so out_dir has to exist by then.
    mkdir(dir.c_str(), 0755);
    fz::write_file(dir + "/seed-" + name, b);
}

fz::bytes text_bytes(size_t n)
{
    const char words[] = "sector cluster inode journal extent superblock bitmap ";
    fz::bytes b(n);
    // Steps through the words by 1.4 characters, so the text repeats but skips letters: indexes 0,
    // 1, 2, 4, 5, 7 give "secorc". The - 1 keeps the terminating null out.
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<unsigned char>(words[(i * 7 / 5) % (sizeof words - 1)]);
    return b;
}

fz::bytes cat(const std::vector<fz::bytes> &parts)
{
    fz::bytes all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

/* ---- ZEB ---- */

/* A ZEB image written by the library: a zero page, a text page, a patterned
 * page and a short last page, with metadata and a bad-sector marker. */
fz::bytes library_zeb(int compression)
{
    std::string name = fz::scratch("seed.zeb");
    // The open below creates but doesn't truncate, so an image left by the previous call would be
    // extended instead of replaced.
    remove(name.c_str());
    zb_handle *zb = zb_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    if (!zb)
        abort();
    zb_set_compression(zb, compression, 1);
    // 13288 bytes, three full pages of 4096 and a last one of 1000.
    fz::bytes data =
        cat({fz::bytes(4096, 0), text_bytes(4096), fz::pattern(4096, 2), text_bytes(1000)});
    // The page size is set before any data is written, and the conditions run in this order. The
    // length 3 leaves the null of "Z-3" out.
    if (zb_change_pagesize(zb, 4096) != 0 || zb_create_badflag(zb) != 0 ||
        zb_update_seg(zb, "case_num", 0, "Z-3", 3) != 0 ||
        zb_update_seg(zb, "sectorsize", 512, nullptr, 0) != 0 ||
        zb_write(zb, data.data(), data.size()) != static_cast<ptrdiff_t>(data.size()))
        abort();
    // Closed before reading back, so that the file is complete.
    zb_close(zb);
    return fz::read_file(name);
}

/* ZEB images written encrypted by the library under the passphrase of the
 * encrypted target, and one whose "zebkey_evp0" no key opens. */
void encrypted_seeds()
{
    setenv("ZEBLIB_PASSPHRASE", fz::kFuzzPassphrase, 1);
    seed("encrypted", "zlib", library_zeb(ZB_COMPRESSION_ZLIB));
    seed("encrypted", "plain", library_zeb(ZB_COMPRESSION_NONE));
    // signed_seeds runs later in the same process and expects no passphrase for its plain image.
    unsetenv("ZEBLIB_PASSPHRASE");
    fz::bytes evp(28 + 256 + 48, 0x5a);
    // Three big-endian 32-bit numbers, 1, 256 and 48; the last two match the 256 and 48 in the
    // size of evp. They overwrite its first 12 bytes, and the remaining 320 stay 0x5a.
    const unsigned char head[12] = {0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 48};
    std::copy(head, head + sizeof head, evp.begin());
    seed("encrypted", "sealed",
         fz::zeb_file({{"pagesize", 512, {}},
                       {"zebkey_evp0", 0, evp},
                       {"page0/aes256", 0, fz::pattern(512, 4)}}));
}

/* A signing identity for the signed target's seeds, made anew each time:
 * the seeds carry its certificate in "cert-sha256". */
void make_identity(const std::string &key_file, const std::string &cert_file)
{
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509 *cert = X509_new();
    // Stops at the first step that fails. Version 2 means X.509 v3, as the field counts from zero,
    // and the validity is one day (86400 seconds). The issuer is the certificate's own subject,
    // which makes it self-signed. Signing comes last because the signature covers all the fields
    // set before it.
    bool ok = key && cert && X509_set_version(cert, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert), 0) &&
              X509_gmtime_adj(X509_getm_notAfter(cert), 86400) && X509_set_pubkey(cert, key) == 1 &&
              X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char *>("fuzz signer"), -1,
                                         -1, 0) == 1 &&
              X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1 &&
              X509_sign(cert, key, EVP_sha256()) > 0;
    // Opened only when the certificate is complete, so a failure leaves no new key file behind.
    BIO *kb = ok ? BIO_new_file(key_file.c_str(), "w") : nullptr;
    BIO *cb = ok ? BIO_new_file(cert_file.c_str(), "w") : nullptr;
    ok = kb && cb &&
         PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
         PEM_write_bio_X509(cb, cert) == 1;
    // Freeing closes and flushes both files before the library loads them. The OpenSSL free
    // functions accept null, so this path also serves a failed build, and the abort comes after
    // it.
    BIO_free(kb);
    BIO_free(cb);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok)
        abort();
}

/* Signed ZEB images written by the library: pages signed as written, the
 * other segments signed afterwards, plain and encrypted. */
void signed_seeds()
{
    const std::string key = fz::scratch("seed.key"), cert = fz::scratch("seed.crt");
    // One identity serves both images.
    make_identity(key, cert);
    for (int encrypted = 0; encrypted < 2; encrypted++) {
        std::string name = fz::scratch("signed.zeb");
        // Both rounds use the same name; without this the encrypted round would open the plain
        // image of the first.
        remove(name.c_str());
        if (encrypted)
            setenv("ZEBLIB_PASSPHRASE", fz::kFuzzPassphrase, 1);
        zb_handle *zb = zb_open(name.c_str(), O_RDWR | O_CREAT, 0644);
        // The handle is already open, and the next user of the environment must not see the
        // passphrase.
        unsetenv("ZEBLIB_PASSPHRASE");
        // The identity has to be loaded before the write below, since pages are signed as they are
        // written.
        if (!zb || zb_change_pagesize(zb, 4096) != 0 ||
            zb_load_signing_identity(zb, key.c_str(), cert.c_str()) != 0)
            abort();
        fz::bytes data = cat({text_bytes(4096), fz::pattern(4096, 3), text_bytes(700)});
        // The order matters: signing the remaining segments comes after the last write and the
        // purge, so no segment is added behind it. Only a negative result of the signing counts as
        // failure.
        if (zb_update_seg(zb, "case_num", 0, "S-1", 3) != 0 ||
            zb_write(zb, data.data(), data.size()) != static_cast<ptrdiff_t>(data.size()) ||
            zb_purge(zb) != 0 || zb_sign_unsigned_segments(zb) < 0)
            abort();
        zb_close(zb);
        seed("signed", encrypted ? "encrypted" : "plain", fz::read_file(name));
    }
}

void zeb_seeds()
{
    seed("zeb", "zlib", library_zeb(ZB_COMPRESSION_ZLIB));
    seed("zeb", "lzma", library_zeb(ZB_COMPRESSION_LZMA));
    // 1536 is three times 512, for the segments numbered 0 to 2. The value of page1, bytes 0 0 2
    // 0, is 512 in big-endian order, the length of the zero page it describes.
    seed("zeb", "hand",
         fz::zeb_file({{"pagesize", 512, {}},
                       {"imagesize", ZB_ARG_QUAD, fz::quad(1536)},
                       {"sectorsize", 512, {}},
                       {"badflag", 0, fz::bytes(512, 0xBA)},
                       {"page0", 0, text_bytes(512)},
                       {"", 0, fz::bytes(40, 0)},
                       {"page1", ZB_PAGEFLAG_COMPRESSED | ZB_PAGEFLAG_ALG_ZERO, {0, 0, 2, 0}},
                       {"seg2", 0, fz::pattern(512, 4)}}));
    // A header without segments, the smallest input of this target.
    seed("zeb", "header", fz::zeb_file({}));
}

/* ---- ZBM, ZBD ---- */

void zbm_seeds()
{
    std::string base = fz::scratch("seedzbm");
    fz::make_zbm_image(base);
    // Only the metadata file becomes a seed; the target lays its own raw series beside it.
    seed("zbm", "library", fz::read_file(base + ".zbm"));
    // Two pages of 4096 make 8192, which is kZbmRawFileSize, and 16384 spans exactly the two raw
    // files that the target supplies.
    seed("zbm", "hand",
         fz::zeb_file({{"raw_image_file_extension", 0, {'0', '0', '0'}},
                       {"pagesize", 4096, {}},
                       {"pages_per_raw_image_file", ZB_ARG_QUAD, fz::quad(2)},
                       {"imagesize", ZB_ARG_QUAD, fz::quad(16384)},
                       {"zeb_file_type", 0, {'Z', 'B', 'M'}}}));
}

void zbd_seeds()
{
    std::string dir = fz::scratch("seed.zbd");
    fz::make_zbd_image(dir);
    seed("zbd", "second", fz::read_file(dir + "/file_001.zeb"));
    // The target stores its input as the second member, so this seed puts the same member in the
    // directory twice.
    seed("zbd", "first", fz::read_file(dir + "/file_000.zeb"));
    fz::remove_tree(dir);
    // Seven pages numbered 0 to 6, of which this member holds only the last; the others have to
    // come from the first member or be missing.
    seed("zbd", "hand",
         fz::zeb_file({{"pagesize", 4096, {}},
                       {"page6", 0, text_bytes(4096)},
                       {"imagesize", ZB_ARG_QUAD, fz::quad(7 * 4096)}}));
}

/* ---- split raw ---- */

fz::bytes split_input(uint8_t naming, const std::vector<uint16_t> &sizes, const fz::bytes &content)
{
    // The target adds 1 to this byte modulo 6, so three sizes are stored as 2. sizes must hold one
    // to six entries to come out as given.
    fz::bytes b = {naming, static_cast<uint8_t>(sizes.size() - 1)};
    for (uint16_t s : sizes)
        b.insert(b.end(), {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8)});
    return cat({b, content});
}

void split_seeds()
{
    // 1024 + 1024 + 300 = 2348, so the content fills the files exactly.
    seed("split_raw", "numbered", split_input(0, {1024, 1024, 300}, fz::pattern(2348, 6)));
    seed("split_raw", "letters", split_input(1, {512, 512}, text_bytes(1024)));
    // The 600 bytes fall short of 4096 + 100 and bring in the zero padding.
    seed("split_raw", "from001", split_input(2, {4096, 100}, fz::pattern(600, 7)));
    seed("split_raw", "capitals", split_input(3, {100, 100, 100, 100}, text_bytes(400)));
    seed("split_raw", "one", split_input(0, {700}, text_bytes(700)));
}

/* ---- diskprint ---- */

void diskprint_seeds()
{
    /* Ranges of the fixed image of the target, hashed as the tool does. */
    std::string name = fz::scratch("dp.raw");
    // Same size and pattern seed as the image in fz::diskprint_input; change both together or the
    // digests no longer match.
    fz::write_file(name, fz::pattern(65536, 9));
    zb_handle *zb = zb_open(name.c_str(), O_RDONLY, 0);
    if (!zb)
        abort();
    std::string doc = "<?xml version='1.0' encoding='UTF-8'?>\n<diskprints>\n<diskprint>\n"
                      "  <imagefile>dp.raw</imagefile>\n  <Sectors>128</Sectors>\n"
                      "  <hashes>\n";
    // The last range ends at 60000 + 5536 = 65536, the end of the image. Three ranges with two
    // algorithms give six elements, which fit in the first eight that the target looks at.
    const uint64_t ranges[][2] = {{0, 4096}, {4096, 512}, {60000, 5536}};
    for (const auto &rg : ranges)
        for (const char *alg : {"SHA256", "SHA1"}) {
            region r(rg[0], rg[1]);
            if (region_hash(r, zb, alg) != 0)
                abort();
            doc += "    " + region_to_xml(r) + "\n";
        }
    doc += "  </hashes>\n</diskprint>\n</diskprints>\n";
    zb_close(zb);
    seed("diskprint", "tool", fz::bytes(doc.begin(), doc.end()));
    // Edge cases for the parser: a digest with an odd number of digits, a start far beyond the
    // image with a length of 2^64 - 1, whose sum overflows 64 bits, and an element without a range
    // whose digits aren't hex.
    std::string odd = "<diskprints><hash coding='base16' start='1' bytes='3' alg='MD5'>abc</hash>"
                      "<hash start='99999999999' bytes='18446744073709551615' alg='SHA512'>00"
                      "</hash><hash coding='hex'>zz</hash></diskprints>";
    seed("diskprint", "odd", fz::bytes(odd.begin(), odd.end()));
}

/* ---- EWF ---- */

fz::bytes libewf_image(const fz::bytes &raw, bool compress)
{
    // Separate names keep the second image from meeting the file of the first. The name has no
    // extension; the finished file is read back as base + ".E01".
    std::string base = fz::scratch(compress ? "seedc" : "seedu");
    libewf_handle_t *h = nullptr;
    libewf_error_t *e = nullptr;
    char *names[1] = {base.data()};
    if (libewf_handle_initialize(&h, &e) != 1 ||
        libewf_handle_open(h, names, 1, LIBEWF_OPEN_WRITE, &e) != 1)
        abort();
    libewf_handle_set_media_size(h, raw.size(), &e);
    // Eight sectors of 512 bytes make a chunk of 4096, so the compressed seed has two chunks of
    // zeros and two of text.
    libewf_handle_set_sectors_per_chunk(h, 8, &e);
    if (compress)
        libewf_handle_set_compression_values(h, LIBEWF_COMPRESSION_BEST, 0, &e);
    const char case_number[] = "E-12";
    // Both lengths leave out the terminating null: 11 for the name and 4 for "E-12".
    libewf_handle_set_utf8_header_value(h, reinterpret_cast<const uint8_t *>("case_number"), 11,
                                        reinterpret_cast<const uint8_t *>(case_number),
                                        sizeof case_number - 1, &e);
    // The file is read back only after the whole buffer was written, the image finalized and the
    // handle closed.
    if (libewf_handle_write_buffer(h, raw.data(), raw.size(), &e) !=
            static_cast<ssize_t>(raw.size()) ||
        libewf_handle_write_finalize(h, &e) < 0 || libewf_handle_close(h, &e) != 0)
        abort();
    libewf_handle_free(&h, &e);
    if (e)
        libewf_error_free(&e);
    return fz::read_file(base + ".E01");
}

void ewf_seeds()
{
    seed("ewf", "compressed", libewf_image(cat({fz::bytes(8192, 0), text_bytes(8192)}), true));
    seed("ewf", "plain", libewf_image(fz::pattern(4096, 8), false));
}

/* ---- codecs ---- */

fz::bytes page_input(uint8_t selector, uint8_t page_shift, uint8_t sizing, const fz::bytes &value)
{
    // The selector is used up by codec_input; the next two bytes reach through_page_store as its
    // data[0] and data[1].
    return cat({{selector, page_shift, sizing}, value});
}

void codec_seeds()
{
    fz::bytes page = text_bytes(4096);
    // The worst-case size for 4096 bytes. compress2 replaces it with the real length, to which z
    // is then cut, so no trailing bytes end up in the seed.
    uLongf zlen = compressBound(4096);
    fz::bytes z(zlen);
    if (compress2(z.data(), &zlen, page.data(), page.size(), 9) != Z_OK)
        abort();
    z.resize(zlen);
    // Shift 3 gives 512 << 3 = 4096, the size of the compressed page, and sizing 0 an image of
    // exactly one page.
    seed("codec", "zlib", page_input(0, 3, 0, z));
    size_t llen = 8192;
    fz::bytes l(llen);
    if (zb_lzma_compress(l.data(), &llen, page.data(), 4096, 1) != 0)
        abort();
    l.resize(llen);
    seed("codec", "lzma", page_input(1, 3, 0, l));
    // Sizing 1 declares 8192 bytes, so the second page is missing.
    seed("codec", "lzma_short_page", page_input(1, 3, 1, l));
    // The value is 4096 in big-endian order, and sizing 3 stores no image size.
    seed("codec", "zero", page_input(2, 3, 3, {0, 0, 0x10, 0}));
    // 8 << 9 = 4096, a capacity that just holds the decoded page.
    seed("codec", "lzma_value", cat({{3, 8}, l}));
    seed("codec", "round_trip", cat({{4}, text_bytes(3000)}));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    // Has to be set before the first builder runs, since seed makes its paths from it.
    out_dir = argv[1];
    mkdir(out_dir.c_str(), 0755);
    zeb_seeds();
    encrypted_seeds();
    signed_seeds();
    zbm_seeds();
    zbd_seeds();
    split_seeds();
    diskprint_seeds();
    ewf_seeds();
    codec_seeds();
    return 0;
}
