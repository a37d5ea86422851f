/*
 * salvage_test.cpp -- dedovu on damaged images, run as a program, with the
 * exact standard output, standard error and status: without --salvage
 * info, verify and convert say why the image cannot be opened; with it
 * info lists what was left out, convert copies exactly the pages that were
 * complete before the damage (the lost ones as bad sectors of DEST, in its
 * bad-sector map) and says SALVAGED with status 4, and verify checks what
 * survives against the digests and signatures that survive, failing on
 * what the damage does not explain.
 */
#include "dedovu_support.h"
#include "support/damaged_images.h"
#include "support/signing_keys.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace {

using dt::bytes;
using zt::damaged_image;

const std::string kFailure = "dedovu: FAILURE\n";

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

/* What the salvage open reports, one line per entry. */
std::string reported(const damaged_image &d)
{
    std::string out;
    for (const auto &e : d.record)
        out += "salvage: " + e.file + ": " + e.message + "\n";
    return out;
}

/* The record as convert and verify list it. */
std::string lost_lines(const damaged_image &d)
{
    std::string out;
    for (const auto &e : d.record) {
        out += "lost:         " + e.file + ": " + e.message;
        if (e.skipped)
            out += "; " + std::to_string(e.skipped) + " bytes skipped";
        out += "\n";
    }
    return out;
}

/* The record as info lists it. */
std::string record_text(const damaged_image &d)
{
    std::string out = "salvage record:     " + std::to_string(d.record.size()) +
                      (d.record.size() == 1 ? " entry\n" : " entries\n");
    for (const auto &e : d.record) {
        const char *label = e.kind == ZB_SALVAGE_CUT_OFF     ? "  cut off           "
                            : e.kind == ZB_SALVAGE_LONG_NAME ? "  long name         "
                            : e.kind == ZB_SALVAGE_PAGES     ? "  pages             "
                                                             : "  size              ";
        out += label + e.file + ": " + e.message;
        if (e.skipped)
            out += "; " + std::to_string(e.skipped) + " bytes skipped";
        out += "\n";
    }
    return out;
}

std::string digest_lines(const bytes &b)
{
    const dt::digests d = dt::digests_of(b);
    return "md5:          " + d.md5 + "\nsha1:         " + d.sha1 + "\nsha256:       " + d.sha256 +
           "\n";
}

std::string driver_of(const std::string &name)
{
    if (zb_has_extension(name.c_str(), "zbd"))
        return "ZEB Directory";
    if (zb_has_extension(name.c_str(), "zbm"))
        return "ZBM (ZEB metadata with split raw file)";
    return "ZEB";
}

/* Without --salvage nothing opens a damaged image, and each command says
 * why in the library's words, never the system's "Success". */
TEST(DedovuSalvage, WithoutSalvageEveryCommandNamesTheDamage)
{
    zt::TempDir dir;
    for (const damaged_image &d : zt::make_damaged_images(dir.path())) {
        SCOPED_TRACE(d.label);
        const std::string why =
            d.strict_report + "dedovu: " + d.name + ": " + d.strict_error + "\n";
        const struct {
            std::vector<std::string> words;
            std::string out;
            int status;
        } cases[] = {
            {{"info", d.name}, "", 1},
            {{"info", "--json", d.name}, "", 1},
            {{"verify", d.name}, kFailure, 2},
            {{"convert", d.name, "out.zeb"}, kFailure, 1},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.words[0]);
            const zt::run_result r = dt::dedovu(c.words, dir.path());
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, why);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err.find("Success"), std::string::npos);
        }
        EXPECT_FALSE(exists(dir.file("out.zeb")));
    }
}

/* info --salvage: the description of what opens, then the record; the
 * whole text for the cut ZEB file, the size and the record for each. */
TEST(DedovuSalvage, InfoListsWhatWasLeftOut)
{
    zt::TempDir dir;
    const auto images = zt::make_damaged_images(dir.path());
    const zt::run_result whole = dt::dedovu({"info", "--salvage", "cut.zeb"}, dir.path());
    EXPECT_EQ(whole.out, "image:              cut.zeb\n"
                         "driver:             ZEB\n"
                         "image size:         16384 bytes (16,384; 16.0 KiB)\n"
                         "page size:          4096\n"
                         "sector size:        512\n"
                         "segments:           9\n"
                         "pages:              4 in the image: 4 stored, 0 zero, 0 missing\n"
                         "  stored:           0-3\n"
                         "signatures:         0\n"
                         "encrypted segments: 0\n"
                         "decrypting:         no\n"
                         "bad sectors:        none\n"
                         "segment                                 arg     length  value\n"
                         "badflag                                   0        512  (512 bytes)\n"
                         "badsectors                                2          8  0\n"
                         "zeblib_version                            0          7  \"3.3.6.0\"\n"
                         "zeb_file_type                             0          3  \"ZEB\"\n"
                         "pagesize                               4096          0  4096\n"
                         "(4 page segments (pages, their digests and signatures) not listed: "
                         "--segments lists them)\n"
                         "salvage record:     2 entries\n"
                         "  cut off           cut.zeb: cut off inside segment page4 at byte 17210; "
                         "2656 bytes skipped\n"
                         "  size              cut.zeb: no image size is stored: the 16384 bytes of "
                         "the pages found are taken\n");
    for (const damaged_image &d : images) {
        SCOPED_TRACE(d.label);
        const zt::run_result r = dt::dedovu({"info", "--salvage", d.name}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, reported(d));
        const size_t at = r.out.find("salvage record:");
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(at), record_text(d));
        EXPECT_NE(r.out.find("\nimage size:         " + std::to_string(d.salvaged.size()) +
                             " bytes ("),
                  std::string::npos)
            << r.out;

        /* The same record in the JSON form. */
        const zt::run_result j = dt::dedovu({"info", "--salvage", "--json", d.name}, dir.path());
        EXPECT_EQ(j.status, 0);
        EXPECT_EQ(j.err, reported(d));
        const auto doc = nlohmann::json::parse(j.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << j.out;
        EXPECT_EQ(doc["image_size"], d.salvaged.size());
        ASSERT_EQ(doc["salvage"].size(), d.record.size());
        for (size_t i = 0; i < d.record.size(); i++) {
            const auto &e = doc["salvage"][i];
            EXPECT_EQ(e["file"], d.record[i].file);
            EXPECT_EQ(e["message"], d.record[i].message);
            if (d.record[i].skipped) {
                EXPECT_EQ(e["length"], d.record[i].skipped);
            }
        }
    }
    /* Without damage the record is empty. */
    dt::make_through_library(dir.file("whole.zeb"), zt::damaged_image_data(), 4096);
    const zt::run_result r = dt::dedovu({"info", "--salvage", "whole.zeb"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(r.out.find("salvage record:")), "salvage record:     empty\n");
}

/* convert --salvage: DEST holds exactly the pages that were complete
 * before the damage, byte for byte as the source was written; the sectors
 * of missing pages hold DEST's bad-sector marker and are its bad-sector
 * map; the digests stored are those of DEST's bytes; SALVAGED, status 4. */
TEST(DedovuSalvage, ConvertCopiesThePagesCompleteBeforeTheDamage)
{
    zt::TempDir dir;
    const bytes source = zt::damaged_image_data();
    for (const damaged_image &d : zt::make_damaged_images(dir.path())) {
        SCOPED_TRACE(d.label);
        const std::string dest = dir.file("out.zeb");
        const zt::run_result r =
            dt::dedovu({"convert", "--salvage", "--page-size=4K", d.name, "out.zeb"}, dir.path());
        ASSERT_EQ(r.status, 4) << r.err;
        EXPECT_EQ(r.err, reported(d));

        /* The bytes: the source's up to the damage, the marker where pages
         * are lost, nothing else. */
        const bytes got = dt::image_bytes(dest);
        ASSERT_EQ(got.size(), d.salvaged.size());
        const bytes marker = [&] {
            zt::handle_ptr zb = zt::open_image(dest);
            return zt::segment(zb.get(), "badflag");
        }();
        ASSERT_EQ(marker.size(), 512u);
        bytes want(source.begin(), source.begin() + static_cast<ptrdiff_t>(d.salvaged.size()));
        std::string map, runs;
        uint64_t bad = 0;
        for (const auto &[from, to] : d.lost) {
            for (uint64_t s = from; s < to; s += 512)
                std::copy_n(marker.begin(), std::min<uint64_t>(512, to - s),
                            want.begin() + static_cast<ptrdiff_t>(s));
            const uint64_t count = (to - from + 511) / 512;
            map += std::to_string(from / 512) + " " + std::to_string(count) + "\n";
            runs += "  from sector " + std::to_string(from / 512) + ": " + std::to_string(count) +
                    " sectors\n";
            bad += count;
        }
        EXPECT_TRUE(got == want);
        for (size_t i = 0; i < got.size(); i++) {
            if (!std::any_of(d.lost.begin(), d.lost.end(),
                             [i](const auto &l) { return i >= l.first && i < l.second; })) {
                ASSERT_EQ(got[i], source[i]) << "byte " << i;
            }
        }
        EXPECT_EQ(dt::stored_text(dest, "bad_sector_map"), map);
        EXPECT_EQ(dt::has_segment(dest, "bad_sector_map"), !map.empty());

        const std::string size = std::to_string(want.size());
        EXPECT_EQ(r.out, "source:       " + d.name + " (" + driver_of(d.name) +
                             ")\n"
                             "destination:  out.zeb (ZEB)\n"
                             "bytes:        " +
                             size + " (" + (want.size() == 20000 ? "20,000" : "16,384") + ")\n" +
                             digest_lines(want) + "bad sectors:  " + std::to_string(bad) + "\n" +
                             runs + lost_lines(d) + "dedovu: SALVAGED\n");
        const dt::digests dg = dt::digests_of(want);
        EXPECT_EQ(dt::stored_hex(dest, "md5"), dg.md5);
        EXPECT_EQ(dt::stored_hex(dest, "sha1"), dg.sha1);
        EXPECT_EQ(dt::stored_hex(dest, "sha256"), dg.sha256);

        /* DEST itself is whole: it verifies. */
        const zt::run_result v = dt::dedovu({"verify", "-q", "out.zeb"}, dir.path());
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_EQ(v.err, "");
        ASSERT_EQ(unlink(dest.c_str()), 0);
    }
}

/* convert --salvage -q: nothing but the status says it was salvaged; an
 * undamaged source is copied as without the option, with SUCCESS. */
TEST(DedovuSalvage, ConvertOfAnUndamagedSourceSucceeds)
{
    zt::TempDir dir;
    const bytes data = zt::damaged_image_data();
    dt::make_through_library(dir.file("whole.zeb"), data, 4096);
    zt::make_damaged_images(dir.path());
    const zt::run_result q =
        dt::dedovu({"convert", "-q", "--salvage", "cut.zeb", "q.zeb"}, dir.path());
    EXPECT_EQ(q.status, 4);
    EXPECT_EQ(q.out, "");
    EXPECT_EQ(q.err, "salvage: cut.zeb: cut off inside segment page4 at byte 17210\n"
                     "salvage: cut.zeb: no image size is stored: the 16384 bytes of the pages "
                     "found are taken\n");
    const zt::run_result r =
        dt::dedovu({"convert", "--salvage", "whole.zeb", "out.zeb"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "source:       whole.zeb (ZEB)\n"
                     "destination:  out.zeb (ZEB)\n"
                     "bytes:        20000 (20,000)\n" +
                         digest_lines(data) +
                         "bad sectors:  0\n"
                         "dedovu: SUCCESS\n");
    EXPECT_TRUE(dt::image_bytes(dir.file("out.zeb")) == data);
    EXPECT_FALSE(dt::has_segment(dir.file("out.zeb"), "bad_sector_map"));
}

/* A source whose stored digests survive a cut that lost image bytes: one
 * warning says they are not compared; with every image byte there (a long
 * name skipped) they are, and match. */
TEST(DedovuSalvage, ConvertComparesTheStoredDigestsOnlyWhenNoImageBytesAreLost)
{
    zt::TempDir dir;
    const bytes data = zt::damaged_image_data();
    dt::make_raw(dir.file("s.raw"), data);
    ASSERT_EQ(dt::dedovu({"convert", "-q", "--page-size=4K", "s.raw", "d.zeb"}, dir.path()).status,
              0);
    bytes file = zt::read_file(dir.file("d.zeb"));
    const auto layout = zt::zeb_layout(file);
    const zt::placed_segment page4 = zt::segment_named(layout, "page4");
    zt::write_file(dir.file("cut.zeb"),
                   bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(page4.end - 1000)));
    const zt::run_result cut =
        dt::dedovu({"convert", "-q", "--salvage", "cut.zeb", "out.zeb"}, dir.path());
    EXPECT_EQ(cut.status, 4);
    EXPECT_EQ(cut.out, "");
    EXPECT_EQ(cut.err, "salvage: cut.zeb: cut off inside segment page4 at byte " +
                           std::to_string(page4.start) +
                           "\nsalvage: cut.zeb: page 4 missing (bytes 16384 to 19999 of the "
                           "image)\ndedovu: warning: cut.zeb: its stored digests are not "
                           "compared: bytes of the image are lost\n");

    zt::builder seg;
    zt::zeb_segment(seg, std::string(70, 'y'), 0, bytes{1});
    const uint64_t at = zt::segment_named(layout, "page0").start;
    file.insert(file.begin() + static_cast<ptrdiff_t>(at), seg.b.begin(), seg.b.end());
    zt::write_file(dir.file("named.zeb"), file);
    const zt::run_result named =
        dt::dedovu({"convert", "-q", "--salvage", "named.zeb", "named-out.zeb"}, dir.path());
    EXPECT_EQ(named.status, 4);
    EXPECT_EQ(named.err,
              "salvage: named.zeb: segment name of 70 bytes at byte " + std::to_string(at) + "\n");
    EXPECT_TRUE(dt::image_bytes(dir.file("named-out.zeb")) == data);
    EXPECT_EQ(dt::stored_hex(dir.file("named-out.zeb"), "sha256"), dt::digests_of(data).sha256);
}

/* verify --salvage of each damaged image: the record, the digests of what
 * is read (zeros where pages are missing) beside the stored ones (the
 * library's writer stores none), and SALVAGED, status 4. */
TEST(DedovuSalvage, VerifyListsWhatIsLost)
{
    zt::TempDir dir;
    for (const damaged_image &d : zt::make_damaged_images(dir.path())) {
        SCOPED_TRACE(d.label);
        const zt::run_result r = dt::dedovu({"verify", "--salvage", d.name}, dir.path());
        const dt::digests dg = dt::digests_of(d.salvaged);
        const std::string size = std::to_string(d.salvaged.size());
        EXPECT_EQ(r.out, "image:        " + d.name + " (" + driver_of(d.name) +
                             ")\n"
                             "bytes:        " +
                             size + " (" + (d.salvaged.size() == 20000 ? "20,000" : "16,384") +
                             ")\n" + lost_lines(d) + "md5      stored    none\n" +
                             "         computed  " + dg.md5 + "  not stored\n" +
                             "sha1     stored    none\n" + "         computed  " + dg.sha1 +
                             "  not stored\n" + "sha256   stored    none\n" +
                             "         computed  " + dg.sha256 + "  not stored\n" +
                             "signatures:   none\n"
                             "unchecked:    nothing that survives could be compared with a stored "
                             "digest or signature\n"
                             "dedovu: SALVAGED\n");
        EXPECT_EQ(r.err, reported(d));
        EXPECT_EQ(r.status, 4);
        const zt::run_result q = dt::dedovu({"verify", "-q", "--salvage", d.name}, dir.path());
        EXPECT_EQ(q.out, "");
        EXPECT_EQ(q.err, reported(d));
        EXPECT_EQ(q.status, 4);
    }
}

/* A signed image cut inside its last page: the signatures of the pages
 * before the cut hold, what lost its signature or bill with the cut is
 * listed as unchecked, and the stored digests cannot be compared: SALVAGED.
 * A page changed before the cut is found by its signature: FAILURE. */
TEST(DedovuSalvage, VerifyOfASignedImageCutShortChecksTheSignaturesThatSurvive)
{
    zt::TempDir dir;
    const bytes data = zt::damaged_image_data();
    dt::make_raw(dir.file("s.raw"), data);
    const zt::pem_identity id = zt::make_identity(dir.path(), "id", 1024);
    const zt::run_result made =
        dt::dedovu({"convert", "-q", "--page-size=4K", "--sign=" + id.key_file,
                    "--cert=" + id.cert_file, "s.raw", "signed.zeb"},
                   dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const bytes file = zt::read_file(dir.file("signed.zeb"));
    const auto layout = zt::zeb_layout(file);
    const zt::placed_segment page4 = zt::segment_named(layout, "page4");
    const zt::placed_segment page1 = zt::segment_named(layout, "page1");
    zt::write_file(dir.file("cut.zeb"),
                   bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(page4.end - 1000)));
    bytes forged(file.begin(), file.begin() + static_cast<ptrdiff_t>(page4.end - 1000));
    forged[page1.start + 16 + 5 + 100] ^= 1; /* the header, "page1", then the value */
    zt::write_file(dir.file("forged.zeb"), forged);

    const dt::digests stored = dt::digests_of(data);
    bytes read = data;
    std::fill(read.begin() + 16384, read.end(), 0);
    const dt::digests computed = dt::digests_of(read);
    const std::string at = std::to_string(page4.start);
    const std::string skipped = std::to_string(page4.end - 1000 - page4.start);
    auto report = [&](const std::string &name, const dt::digests &c) {
        std::string out = "image:        " + name + " (ZEB)\nbytes:        20000 (20,000)\n" +
                          "lost:         " + name + ": cut off inside segment page4 at byte " + at +
                          "; " + skipped + " bytes skipped\n" + "lost:         " + name +
                          ": page 4 missing (bytes 16384 to 19999 of the image)\n";
        out += "md5      stored    " + stored.md5 + "\n         computed  " + c.md5 +
               "  not comparable: image bytes are lost\n";
        out += "sha1     stored    " + stored.sha1 + "\n         computed  " + c.sha1 +
               "  not comparable: image bytes are lost\n";
        out += "sha256   stored    " + stored.sha256 + "\n         computed  " + c.sha256 +
               "  not comparable: image bytes are lost\n";
        return out;
    };
    std::string unsigned_lines;
    for (const char *n :
         {"badflag", "badsectors", "zeblib_version", "zeb_file_type", "pagesize", "cert-sha256",
          "acquisition_date", "creator", "acquisition_commandline", "acquisition_os", "image_gid",
          "md5", "sha1", "sha256", "imagesize"})
        unsigned_lines += std::string("unchecked:    segment ") + n + " is not signed\n";
    unsigned_lines += "unchecked:    signature page4/sha256 signs a segment the image does not "
                      "hold\n"
                      "unchecked:    the image is signed but holds no bill of materials\n";

    const zt::run_result r = dt::dedovu({"verify", "--salvage", "cut.zeb"}, dir.path());
    EXPECT_EQ(r.out, report("cut.zeb", computed) + "signatures:   4 valid of 5\n" + unsigned_lines +
                         "dedovu: SALVAGED\n");
    EXPECT_EQ(r.status, 4);
    /* With the signer's certificate as the trusted one, the same. */
    const zt::run_result t =
        dt::dedovu({"verify", "--salvage", "--trusted-cert=" + id.cert_file, "cut.zeb"},
                   dir.path());
    EXPECT_EQ(t.out, r.out);
    EXPECT_EQ(t.status, 4);
    /* Another certificate is not the signer. */
    const zt::pem_identity other = zt::make_identity(dir.path(), "other", 1024);
    const zt::run_result o =
        dt::dedovu({"verify", "--salvage", "--trusted-cert=" + other.cert_file, "cut.zeb"},
                   dir.path());
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("\nfailed: "), std::string::npos) << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - kFailure.size()), kFailure);

    bytes changed = read;
    changed[4096 + 100] ^= 1;
    const zt::run_result f = dt::dedovu({"verify", "--salvage", "forged.zeb"}, dir.path());
    EXPECT_EQ(f.out, report("forged.zeb", dt::digests_of(changed)) +
                         "signatures:   3 valid of 5\n" + unsigned_lines +
                         "failed: the signature of page 1 does not hold\n" + kFailure);
    EXPECT_EQ(f.status, 1);
    const zt::run_result fq = dt::dedovu({"verify", "-q", "--salvage", "forged.zeb"}, dir.path());
    EXPECT_EQ(fq.out, "");
    EXPECT_EQ(fq.err, "salvage: forged.zeb: cut off inside segment page4 at byte " + at +
                          "\nsalvage: forged.zeb: page 4 missing (bytes 16384 to 19999 of the "
                          "image)\ndedovu: failed: the signature of page 1 does not hold\n");
    EXPECT_EQ(fq.status, 1);
}

/* What the damage does not explain fails: a page deleted from an image
 * whose files are whole is no loss to damage, and stored digests that
 * survive with all the image's bytes must match them. */
TEST(DedovuSalvage, VerifyFailsWhatTheDamageDoesNotExplain)
{
    zt::TempDir dir;
    const bytes data = zt::damaged_image_data();
    dt::make_raw(dir.file("s.raw"), data);
    ASSERT_EQ(
        dt::dedovu({"convert", "-q", "--page-size=4K", "s.raw", "gap.zeb"}, dir.path()).status, 0);
    {
        zt::handle_ptr zb = zt::open_image(dir.file("gap.zeb"), O_RDWR);
        ASSERT_NE(zb, nullptr);
        ASSERT_EQ(zb_del_seg(zb.get(), "page2"), 0);
    }
    const zt::run_result gap = dt::dedovu({"verify", "--salvage", "gap.zeb"}, dir.path());
    EXPECT_EQ(gap.status, 1);
    EXPECT_NE(gap.out.find("lost:         gap.zeb: page 2 missing (bytes 8192 to 12287 of the "
                           "image)\n"),
              std::string::npos)
        << gap.out;
    EXPECT_NE(gap.out.find("\nfailed: page 2 is missing"), std::string::npos) << gap.out;
    EXPECT_EQ(gap.out.substr(gap.out.size() - kFailure.size()), kFailure);

    /* A segment of 64 bytes' name skipped, every page there: the stored
     * digests are compared, and a changed page differs. */
    ASSERT_EQ(
        dt::dedovu({"convert", "-q", "--page-size=4K", "s.raw", "named.zeb"}, dir.path()).status,
        0);
    bytes file = zt::read_file(dir.file("named.zeb"));
    const auto layout = zt::zeb_layout(file);
    zt::builder seg;
    zt::zeb_segment(seg, std::string(64, 'x'), 0, bytes{1, 2, 3});
    const uint64_t at = zt::segment_named(layout, "page0").start;
    file.insert(file.begin() + static_cast<ptrdiff_t>(at), seg.b.begin(), seg.b.end());
    zt::write_file(dir.file("named.zeb"), file);
    const zt::run_result same = dt::dedovu({"verify", "--salvage", "named.zeb"}, dir.path());
    EXPECT_EQ(same.status, 4) << same.out;
    size_t matches = 0;
    for (size_t m = same.out.find("  matches\n"); m != std::string::npos;
         m = same.out.find("  matches\n", m + 1))
        matches++;
    EXPECT_EQ(matches, 3u) << same.out;
    EXPECT_EQ(same.out.find("failed"), std::string::npos) << same.out;
    const zt::placed_segment page3 = zt::segment_named(zt::zeb_layout(file), "page3");
    file[page3.start + 16 + 5 + 7] ^= 0x40;
    zt::write_file(dir.file("named.zeb"), file);
    const zt::run_result changed = dt::dedovu({"verify", "--salvage", "named.zeb"}, dir.path());
    EXPECT_EQ(changed.status, 1) << changed.out;
    EXPECT_NE(changed.out.find("  DIFFERS\n"), std::string::npos) << changed.out;
    EXPECT_NE(changed.out.find("\nfailed: "), std::string::npos) << changed.out;

    /* Undamaged, with its digests: SUCCESS, status 0. */
    ASSERT_EQ(
        dt::dedovu({"convert", "-q", "--page-size=4K", "s.raw", "whole.zeb"}, dir.path()).status,
        0);
    const zt::run_result whole = dt::dedovu({"verify", "--salvage", "whole.zeb"}, dir.path());
    EXPECT_EQ(whole.status, 0) << whole.out;
    EXPECT_EQ(whole.out.substr(whole.out.size() - 16), "dedovu: SUCCESS\n");
}

} // namespace
