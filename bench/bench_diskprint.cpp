/*
 * bench_diskprint.cpp -- times divovarazuz on large images against floor
 * programs run in the same session, and prints the ratio of the median wall
 * times and the peak resident memory of each.  Also writing a ZEB image
 * signed against writing it unsigned.
 *
 * usage: bench_diskprint DATA_DIR BUILD_DIR [RUNS]
 * The images are made once in DATA_DIR (sparse where possible) and reused.
 */
#include "bench_images.h"
#include "bench_run.h"

#include <zeblib.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void make_sparse(const std::string &path, uint64_t size)
{
    if (file_size(path) == size)
        return;
    fprintf(stderr, "bench: making %s\n", path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        perror(path.c_str());
        exit(1);
    }
    /* A little data at the start and end so that the digests are not all
     * of zeros. */
    const char text[] = "sparse benchmark image";
    pwrite(fd, text, sizeof text, 0);
    pwrite(fd, text, sizeof text, static_cast<off_t>(size - 4096));
    close(fd);
}

/* EWF through ewf-tools: deflate, segment files of 512 MiB. */
void make_ewf(const std::string &data, const std::string &base, uint64_t size)
{
    std::string e01 = base + ".E01";
    if (file_size(e01) > 0)
        return;
    std::string raw = base + ".raw";
    make_mixed(raw, size);
    fprintf(stderr, "bench: making %s\n", e01.c_str());
    std::string cmd = "ewfacquirestream -q -c deflate:fast -S 536870912 -t '" + base + "' < '" +
                      raw + "' > /dev/null";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "bench: ewfacquirestream failed\n");
        exit(1);
    }
    unlink(raw.c_str());
    (void)data;
}

/* The files of a numbered series: base + the format of i, from i = first
 * until one is missing. */
std::vector<std::string> series(const std::string &base, const char *format, int first)
{
    std::vector<std::string> names;
    for (int i = first; i < 1000; i++) {
        char ext[32];
        snprintf(ext, sizeof ext, format, i);
        if (file_size(base + ext) == 0)
            break;
        names.push_back(base + ext);
    }
    return names;
}

/* A signing identity for the signed write: a private key and a self-signed
 * certificate, made once in the data directory. */
struct signer_files {
    std::string key, cert;
};

signer_files make_signer(const std::string &data, int bits)
{
    signer_files f{data + "/signer-" + std::to_string(bits) + ".key",
                   data + "/signer-" + std::to_string(bits) + ".crt"};
    if (file_size(f.key) > 0 && file_size(f.cert) > 0)
        return f;
    fprintf(stderr, "bench: making a %d-bit signing key\n", bits);
    EVP_PKEY *key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    X509 *cert = X509_new();
    bool ok = key && cert && X509_set_version(cert, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert), 0) &&
              X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 86400) &&
              X509_set_pubkey(cert, key) == 1 &&
              X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char *>("bench signer"),
                                         -1, -1, 0) == 1 &&
              X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1 &&
              X509_sign(cert, key, EVP_sha256()) > 0;
    BIO *kb = ok ? BIO_new_file(f.key.c_str(), "w") : nullptr;
    BIO *cb = ok ? BIO_new_file(f.cert.c_str(), "w") : nullptr;
    ok = kb && cb &&
         PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
         PEM_write_bio_X509(cb, cert) == 1;
    BIO_free(kb);
    BIO_free(cb);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
        fprintf(stderr, "bench: cannot make the signing key\n");
        exit(1);
    }
    return f;
}

/* Writes an image of mixed content through the library (16 MiB zlib pages),
 * signed when a signer is given; with a passphrase, a new ZEB image is
 * encrypted.  Runs in the child; its exit status: 0 or 1. */
int write_mixed(const std::string &path, uint64_t size, int64_t maxsize, const signer_files *signer,
                const char *passphrase)
{
    if (passphrase)
        setenv("ZEBLIB_PASSPHRASE", passphrase, 1);
    zb_handle *zb = zb_open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (!zb)
        return 1;
    zb_set_compression(zb, ZB_COMPRESSION_ZLIB, -1);
    if (maxsize > 0 && zb_set_max_file_size(zb, maxsize) != 0)
        return 1;
    if (signer && zb_load_signing_identity(zb, signer->key.c_str(), signer->cert.c_str()) != 0)
        return 1;
    if (!write_mixed_content(zb, size))
        return 1;
    return zb_close(zb) == 0 ? 0 : 1;
}

/* The time and memory of writing one image in a child process, so that they
 * are its own. */
sample time_write(const std::string &path, uint64_t size, int64_t maxsize,
                  const signer_files *signer, const char *passphrase = nullptr)
{
    const std::string what = "writing " + path;
    return in_child(
        [&] {
            const int r = write_mixed(path, size, maxsize, signer, passphrase);
            if (r != 0)
                unlink(path.c_str()); /* no half-written image for the next run */
            return r;
        },
        what.c_str());
}

/* An image of mixed content written through the library (for paged
 * containers with 16 MiB zlib pages); with a passphrase, a new ZEB image is
 * encrypted.  Returns the writer's figures, or zeros when the image was
 * there already. */
sample write_through_library(const std::string &path, const std::string &done_marker, uint64_t size,
                             int64_t maxsize, const char *passphrase = nullptr)
{
    if (file_size(done_marker) > 0)
        return {0, 0};
    fprintf(stderr, "bench: writing %s through the library\n", path.c_str());
    return time_write(path, size, maxsize, nullptr, passphrase);
}

/* Writing the mixed ZEB image signed with a key of the given size against
 * writing it unsigned, alternately, into a scratch file: the medians. */
bool compare_signed_write(const std::string &data, uint64_t size, int bits, int runs, double target)
{
    const signer_files signer = make_signer(data, bits);
    const std::string scratch = data + "/scratch-signed.zeb";
    std::vector<double> plain, signed_;
    long plain_rss = 0, signed_rss = 0;
    for (int i = 0; i < runs; i++) {
        unlink(scratch.c_str());
        sample a = time_write(scratch, size, 0, nullptr);
        unlink(scratch.c_str());
        sample b = time_write(scratch, size, 0, &signer);
        unlink(scratch.c_str());
        plain.push_back(a.seconds);
        signed_.push_back(b.seconds);
        plain_rss = std::max(plain_rss, a.max_rss_kib);
        signed_rss = std::max(signed_rss, b.max_rss_kib);
    }
    const double ratio = median(signed_) / median(plain);
    const bool met = ratio <= target;
    printf("ZEB write of %llu GiB signed (%d-bit key) / unsigned: %.1f s / %.1f s = %.2f "
           "(target %.2fx), peak %ld / %ld KiB, median of %d%s\n",
           static_cast<unsigned long long>(size >> 30), bits, median(signed_), median(plain), ratio,
           target, signed_rss, plain_rss, runs, met ? "" : "  (target missed)");
    return met;
}

/* The same image written anew: any earlier file removed first. */
sample rewrite_through_library(const std::string &path, uint64_t size, const char *passphrase)
{
    unlink(path.c_str());
    return write_through_library(path, path, size, 0, passphrase);
}

struct comparison {
    std::string label;
    std::vector<std::string> tool, floor;
    double target;
    std::vector<std::string> tool_env; /* extra environment of the tool's runs */
};

void print_row(const std::string &label, double tool_s, double floor_s, double target,
               long tool_kib, long floor_kib, bool &all_met)
{
    double ratio = tool_s / floor_s;
    bool met = ratio <= target;
    all_met = all_met && met;
    printf("%-26s %12.4f %12.4f %8.2f %7.1fx %12ld %12ld%s\n", label.c_str(), tool_s, floor_s,
           ratio, target, tool_kib, floor_kib, met ? "" : "  (target missed)");
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s DATA_DIR BUILD_DIR [RUNS]\n", argv[0]);
        return 2;
    }
    std::string data = argv[1], build = argv[2];
    int runs = argc > 3 ? atoi(argv[3]) : 7;
    std::string tool = build + "/tools/divovarazuz/divovarazuz";
    std::string floor_raw = build + "/bench/floor_raw";
    std::string floor_zeb = build + "/bench/floor_zeb";
    std::string floor_ewf = build + "/bench/floor_ewf";

    std::string sparse = data + "/sparse-8g.raw", random = data + "/random-1g.raw";
    make_sparse(sparse, 8ull << 30);
    make_random(random, 1ull << 30);
    auto report_write = [](const char *what, const sample &s) {
        if (s.seconds > 0)
            printf("%s: %.1f s, %.1f MB/s, peak %ld KiB\n", what, s.seconds,
                   (4ull << 30) / s.seconds / 1e6, s.max_rss_kib);
    };
    std::string zeb = data + "/mixed-4g.zeb";
    report_write("ZEB write of 4 GiB (16 MiB zlib pages)",
                 write_through_library(zeb, zeb, 4ull << 30, 0));
    std::string split = data + "/mixed-4g-split";
    report_write("split raw write of 4 GiB (640 MiB files)",
                 write_through_library(split + ".000", split + ".006", 4ull << 30, 640ll << 20));
    std::string zbd = data + "/mixed-4g.zbd";
    report_write("ZBD write of 4 GiB (16 MiB zlib pages, 608 MiB members)",
                 write_through_library(zbd, zbd + "/file_001.zeb", 4ull << 30, 0));
    std::string ewf = data + "/mixed-2g";
    make_ewf(data, ewf, 2ull << 30);
    /* A page signature costs one more SHA-256 pass and one RSA signature
     * per 16 MiB page. */
    const bool signed_met = compare_signed_write(data, 4ull << 30, 2048, std::min(runs, 3), 1.15);

    /* The ZEB image written encrypted against the same image written plain,
     * both in this run, alternately; the encrypted one stays for its
     * diskprint. */
    const char passphrase[] = "benchmark passphrase";
    std::string encrypted = data + "/mixed-4g-encrypted.zeb";
    std::string rewritten = data + "/mixed-4g-rewritten.zeb";
    const int write_runs = std::max(1, std::min(runs, 3));
    std::vector<double> enc_s, plain_s;
    long enc_rss = 0, plain_rss = 0;
    for (int i = 0; i < write_runs; i++) {
        sample p = rewrite_through_library(rewritten, 4ull << 30, nullptr);
        sample e = rewrite_through_library(encrypted, 4ull << 30, passphrase);
        plain_s.push_back(p.seconds);
        enc_s.push_back(e.seconds);
        plain_rss = std::max(plain_rss, p.max_rss_kib);
        enc_rss = std::max(enc_rss, e.max_rss_kib);
    }
    unlink(rewritten.c_str());

    auto with_files = [](std::vector<std::string> command, const std::vector<std::string> &files) {
        command.insert(command.end(), files.begin(), files.end());
        return command;
    };

    std::vector<comparison> cases = {
        {"raw sparse 8 GiB", {tool, sparse}, {floor_raw, sparse}, 1.5, {}},
        {"raw random 1 GiB", {tool, random}, {floor_raw, random}, 1.5, {}},
        {"ZEB mixed 4 GiB zlib", {tool, zeb}, {floor_zeb, zeb}, 1.3, {}},
        {"EWF mixed 2 GiB deflate",
         {tool, ewf + ".E01"},
         with_files({floor_ewf}, series(ewf, ".E%02d", 1)),
         1.2,
         {}},
        {"split raw 4 GiB / 640 MiB",
         {tool, split + ".000"},
         with_files({floor_raw}, series(split, ".%03d", 0)),
         1.5,
         {}},
        {"ZBD mixed 4 GiB zlib",
         {tool, zbd},
         with_files({floor_zeb}, series(zbd, "/file_%03d.zeb", 0)),
         1.5,
         {}},
        /* The floor is the tool on the same image stored plain. */
        {"ZEB 4 GiB encrypted",
         {tool, encrypted},
         {tool, zeb},
         1.1,
         {std::string("ZEBLIB_PASSPHRASE=") + passphrase}},
    };

    printf("%-26s %12s %12s %8s %8s %12s %12s\n", "image", "tool s", "floor s", "ratio", "target",
           "tool KiB", "floor KiB");
    bool all_met = signed_met;
    for (const auto &c : cases) {
        run_program(c.tool, c.tool_env); /* warm the page cache */
        run_program(c.floor);
        std::vector<double> ts, fs;
        long trss = 0, frss = 0;
        for (int i = 0; i < runs; i++) {
            sample a = run_program(c.tool, c.tool_env), b = run_program(c.floor);
            ts.push_back(a.seconds);
            fs.push_back(b.seconds);
            trss = std::max(trss, a.max_rss_kib);
            frss = std::max(frss, b.max_rss_kib);
        }
        print_row(c.label, median(ts), median(fs), c.target, trss, frss, all_met);
    }
    /* The floor is the same write stored plain. */
    print_row("ZEB write 4 GiB encrypted", median(enc_s), median(plain_s), 1.1, enc_rss, plain_rss,
              all_met);
    printf("median of %d runs each (writes: %d); ratio = tool / floor\n", runs, write_runs);
    return all_met ? 0 : 1;
}
