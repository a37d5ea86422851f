/*
 * inputs.cpp -- the sequence of every fuzz target for one input.
 */
#include "inputs.h"

#include "diskprint.h"
#include "fixtures.h"
#include "lzma_codec.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace fz {

// Turns one input into a run of library calls. The image targets write it as a file under a fixed
// scratch name, open it and read it through; the diskprint target and the two direct LZMA cases
// work on the bytes in memory. Paths, fixtures and the key are static locals, built on the first
// call and reused, so later inputs overwrite the same files. An input the library rejects is a
// normal outcome: abort is kept for a key that can't be made and for an LZMA result that
// contradicts itself.
void zeb_input(const uint8_t *data, size_t size)
{
    static const std::string name = scratch("x.zeb");
    write_file(name, data, size);
    open_and_read(name, open_mode_for(size));
}

namespace {

/* An RSA key of this process, made once: whatever "zebkey_evp<i>" an input
 * holds is parsed and tried with it. */
std::string private_key_file()
{
    std::string path = scratch("fuzz.key");
    EVP_PKEY *key = EVP_RSA_gen(2048);
    BIO *out = key ? BIO_new_file(path.c_str(), "w") : nullptr;
    // A null out also covers a failed key generation, since the file is opened only when key
    // exists. The null cipher writes the PEM unencrypted, so loading it needs no passphrase.
    if (!out || PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        abort();
    // Closing the BIO flushes the PEM text, which must be on disk before the path is handed to
    // zb_open.
    BIO_free(out);
    EVP_PKEY_free(key);
    return path;
}

} // namespace

void encrypted_input(const uint8_t *data, size_t size)
{
    static const std::string name = scratch("e.zeb");
    // Static because generating a 2048-bit RSA key for each input would dominate the run time.
    static const std::string keyfile = private_key_file();
    write_file(name, data, size);
    setenv("ZEBLIB_PASSPHRASE", kFuzzPassphrase, 1);
    setenv("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE", keyfile.c_str(), 1);
    zb_handle *zb = zb_open(name.c_str(), O_RDONLY, 0);
    // Unset straight after the open, even a failed one; otherwise the second open below would find
    // the key again and not show the image as it looks without one.
    unsetenv("ZEBLIB_PASSPHRASE");
    unsetenv("ZEBLIB_DECRYPTING_PRIVATE_KEYFILE");
    if (zb) {
        unsigned char key[32];
        // Results are dropped: either call may fail on a damaged key segment, and the image is
        // read afterwards in both cases.
        zb_unwrap_key_with_private_key(zb, keyfile.c_str(), key);
        zb_load_key_under_passphrase(zb, kFuzzPassphrase, key);
        zb_has_undecrypted_segments(zb);
        read_image(zb);
        zb_close(zb);
    }
    /* Without a key: the encrypted segments under their stored names. */
    zb = zb_open(name.c_str(), O_RDONLY, 0);
    if (zb) {
        zb_has_undecrypted_segments(zb);
        read_image(zb);
        zb_close(zb);
    }
    /* Salvaged, with the passphrase given in the options. */
    zb = open_salvage(name, 0, kFuzzPassphrase);
    if (zb) {
        zb_has_undecrypted_segments(zb);
        read_image(zb);
        zb_close(zb);
    }
}

namespace {

/* Every segment's signature and digest checked, then the image read. */
void check_signatures(zb_handle *zb)
{
    // The names are copied out before any check, so it doesn't matter where the checks leave the
    // handle's position in the segment list.
    std::vector<std::string> names;
    if (zb_rewind_seg(zb) == 0) {
        char segment[64];
        size_t len = 0;
        while (names.size() < kMaxSegments &&
               zb_get_next_seg(zb, segment, sizeof segment, nullptr, nullptr, &len) == 0)
            names.emplace_back(segment);
    }
    const unsigned char expected[32] = {};
    for (const std::string &n : names) {
        // Neither outcome is used; the calls are made so that the signature and the value of the
        // segment get processed, whatever they hold.
        zb_verify_segment(zb, n.c_str());
        zb_check_segment_hash(zb, n.c_str(), expected, sizeof expected, 0);
    }
    /* The whole check, bills of materials read back included; a damaged
     * image size can make the image terabytes of missing pages, so the
     * reading stops early: three digests of each byte cost more than the
     * stream reads, which are bounded the same way. */
    uint64_t limit = kMaxImageBytes / 8;
    // The page size is widened to 64 bits before the multiplication so that a large one can't wrap
    // to a small limit. A page size of 0 leaves the byte limit alone.
    if (uint32_t ps = zb_page_size(zb))
        limit = std::min<uint64_t>(limit, uint64_t{ps} * kMaxImagePages);
    zb_verify_options options = ZB_VERIFY_OPTIONS_INIT;
    // The callback captures nothing, so that it converts to a plain function pointer, and gets the
    // limit through context. The local limit therefore has to outlive zb_verify_image.
    options.context = &limit;
    options.progress = [](void *context, uint64_t done, uint64_t) {
        // Returns 1 once done reaches the limit, so the check can pass the limit by as much as
        // lies between two progress calls.
        return done >= *static_cast<const uint64_t *>(context) ? 1 : 0;
    };
    zb_verify_report report = ZB_VERIFY_REPORT_INIT;
    zb_verify_image(zb, &options, &report);
    read_image(zb);
    // The handle is closed here, so a caller must not use or close it after passing it in.
    zb_close(zb);
}

} // namespace

void signed_input(const uint8_t *data, size_t size)
{
    static const std::string name = scratch("s.zeb");
    write_file(name, data, size);
    if (zb_handle *zb = zb_open(name.c_str(), O_RDONLY, 0))
        check_signatures(zb);
    /* What a salvage open keeps of a damaged signed image is checked the
     * same way. */
    if (zb_handle *zb = open_salvage(name, 0, nullptr))
        check_signatures(zb);
}

void zbm_input(const uint8_t *data, size_t size)
{
    static const std::string base = scratch("img");
    // The raw files have to exist before the metadata file is opened, and with the same content
    // whatever an earlier input did to them.
    make_zbm_raw_series(base);
    write_file(base + ".zbm", data, size);
    open_and_read(base + ".zbm", open_mode_for(size));
}

void zbd_input(const uint8_t *data, size_t size)
{
    // Only the bytes of the first member are kept in memory; the directory they came from is
    // removed, and each input gets a fresh copy.
    static const bytes first = [] {
        std::string made = scratch("made.zbd");
        make_zbd_image(made);
        bytes b = read_file(made + "/file_000.zeb");
        remove_tree(made);
        return b;
    }();
    static const std::string dir = scratch("x.zbd");
    // Clears members left by the previous input, so that the directory holds just the two files
    // written below.
    remove_tree(dir);
    mkdir(dir.c_str(), 0755);
    write_file(dir + "/file_000.zeb", first);
    write_file(dir + "/file_001.zeb", data, size);
    open_and_read(dir, open_mode_for(size));
}

namespace {

constexpr size_t kMaxSplitFiles = 6;
constexpr size_t kMaxSplitFileSize = 16384;

/* The next name of a series, as a person would number the files. */
void advance(std::string &ext)
{
    // Counts up from the right: a 9 or z wraps and carries to the left, any other character is
    // raised and ends the loop. "009" becomes "010", "aaz" becomes "aba", and "999" wraps to
    // "000".
    for (size_t i = ext.size(); i-- > 0;) {
        char &c = ext[i];
        if (c == '9') {
            c = '0';
        } else if (c == 'z' || c == 'Z') {
            c = static_cast<char>(c - 25);
        } else {
            c++;
            return;
        }
    }
}

} // namespace

void split_raw_input(const uint8_t *data, size_t size)
{
    if (size < 2)
        return;
    static const char *const first_ext[] = {"000", "aaa", "001", "AAA"};
    std::string ext = first_ext[data[0] % 4];
    const size_t files = 1 + data[1] % kMaxSplitFiles;
    size_t at = 2;
    size_t sizes[kMaxSplitFiles];
    // The sizes are all read before any content, because the content starts only after the last
    // size pair.
    for (size_t i = 0; i < files; i++) {
        size_t n = 0;
        // Bytes 00 04 give 1024, and FF FF gives 65535 % 16385 = 16380. A missing pair gives an
        // empty file.
        if (at + 2 <= size)
            n = (data[at] | size_t{data[at + 1]} << 8) % (kMaxSplitFileSize + 1);
        // Clamped to size so that size - at in the loop below can't go under zero.
        at = std::min(at + 2, size);
        sizes[i] = n;
    }

    static const std::string dir = scratch("split");
    remove_tree(dir);
    mkdir(dir.c_str(), 0755);
    // Taken before the loop, which moves ext on to the later names.
    const std::string first = dir + "/s." + ext;
    bytes content;
    for (size_t i = 0; i < files; i++) {
        content.assign(sizes[i], 0);
        // With sizes 4096 and 100 and 600 content bytes, the first file gets all 600 and 3496
        // zeros, the second 100 zeros.
        size_t n = std::min(sizes[i], size - at);
        if (n)
            memcpy(content.data(), data + at, n);
        at += n;
        write_file(dir + "/s." + ext, content);
        advance(ext);
    }
    open_and_read(first, open_mode_for(size));
}

void ewf_input(const uint8_t *data, size_t size)
{
    static const std::string name = scratch("x.E01");
    write_file(name, data, size);
    open_and_read(name, open_mode_for(size));
}

void diskprint_input(const uint8_t *data, size_t size)
{
    constexpr size_t kRangesHashed = 8;
    // Opened once and kept open for the life of the process. If the open fails, image stays null
    // and the hashing loop is skipped, while parsing still runs. Size and pattern seed must match
    // diskprint_seeds, whose digests are computed over the same bytes.
    static zb_handle *image = [] {
        std::string name = scratch("dp.raw");
        write_file(name, pattern(65536, 9));
        return zb_open(name.c_str(), O_RDONLY, 0);
    }();
    std::vector<region> regions;
    read_diskprint(reinterpret_cast<const char *>(data), size, regions);
    const EVP_MD *md = strongest_digest(regions);
    if (!md)
        return;
    const char *short_name = OBJ_nid2sn(EVP_MD_get_type(md));
    // The limit is on the position in the list, not on the ranges hashed: a match after the eighth
    // region is never reached.
    for (size_t i = 0; short_name && image && i < regions.size() && i < kRangesHashed; i++) {
        if (regions[i].alg != short_name)
            continue;
        // A new region with only the range, so the digest that was read from the input stays
        // untouched.
        region fresh(regions[i].start, regions[i].bytes);
        region_hash(fresh, image, regions[i].alg.c_str());
    }
}

namespace {

void through_page_store(uint32_t alg, const uint8_t *data, size_t size)
{
    if (size < 2)
        return;
    // Gives 512 for 0 up to 65536 for 7.
    const uint32_t pagesize = 512u << (data[0] % 8);
    const unsigned sizing = data[1] % 4;
    std::vector<segment> segs = {{"pagesize", pagesize, {}}};
    // For a page size of 4096 the stored image size is 4096, 8192 or 2048; sizing 3 adds no
    // segment.
    if (sizing == 0)
        segs.push_back({"imagesize", ZB_ARG_QUAD, quad(pagesize)});
    else if (sizing == 1)
        segs.push_back({"imagesize", ZB_ARG_QUAD, quad(2 * uint64_t{pagesize})});
    else if (sizing == 2)
        segs.push_back({"imagesize", ZB_ARG_QUAD, quad(pagesize / 2)});
    segs.push_back({"page0", ZB_PAGEFLAG_COMPRESSED | alg, bytes(data + 2, data + size)});
    static const std::string name = scratch("codec.zeb");
    write_file(name, zeb_file(segs));
    open_and_read(name, open_mode_for(size));
}

void lzma_value(const uint8_t *data, size_t size)
{
    if (size < 1)
        return;
    const size_t cap = size_t{data[0]} << 9; /* up to 127.5 KiB */
    bytes out(cap + 1);
    size_t len = cap;
    // A capacity of 0 is passed as a null buffer with length 0, which tests the decoder with no
    // output room at all.
    int r = zb_lzma_decompress(cap ? out.data() : nullptr, &len, data + 1, size - 1);
    if (r == 0 && len > cap)
        abort(); /* more bytes reported than there was room for */
}

void lzma_round_trip(const uint8_t *data, size_t size)
{
    // Room for input that doesn't shrink: 3000 bytes get 8596, and empty input still gets 4096.
    bytes coded(size + size / 2 + 4096);
    size_t coded_len = coded.size();
    if (zb_lzma_compress(coded.data(), &coded_len, data, static_cast<uint32_t>(size), 9) != 0)
        return;
    // The extra byte keeps the buffer non-empty for empty input; back_len still states the exact
    // size, so surplus output can't pass as correct.
    bytes back(size + 1);
    size_t back_len = size;
    int r = zb_lzma_decompress(back.data(), &back_len, coded.data(), coded_len);
    if (r != 0 || back_len != size || (size && memcmp(back.data(), data, size) != 0))
        abort(); /* what the coder wrote does not decode to what it was given */
}

} // namespace

void codec_input(const uint8_t *data, size_t size)
{
    if (size < 1)
        return;
    // Taken modulo 5, so 5 selects zlib again. The helpers get the data after this byte: their
    // data[0] is byte 1 of the input.
    switch (data[0] % 5) {
    case 0: through_page_store(ZB_PAGEFLAG_ALG_ZLIB, data + 1, size - 1); break;
    case 1: through_page_store(ZB_PAGEFLAG_ALG_LZMA, data + 1, size - 1); break;
    case 2: through_page_store(ZB_PAGEFLAG_ALG_ZERO, data + 1, size - 1); break;
    case 3: lzma_value(data + 1, size - 1); break;
    default: lzma_round_trip(data + 1, size - 1); break;
    }
}

} // namespace fz
