/*
 * cli_test.cpp -- the command lines of dedovu, run as a program: usage
 * errors, refusals and failures, each with the exact standard output,
 * standard error and status.  After every case but the successful ones the
 * directory holds what it held before, and the source has its bytes.
 */
#include "dedovu_support.h"
#include "support/signing_keys.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

namespace {

using dt::bytes;

// The whole help text, compared byte for byte: on standard output for convert --help, and on
// standard error behind the reason for every convert usage error, by way of convert_usage. A
// changed option, default or column in the program must be changed here too, or all those rows of
// the table fail together.
const std::string kConvertUsage =
    "usage: dedovu convert [options] SOURCE DEST\n"
    "  --format=FORMAT                 container of DEST: zeb, zbd, zbm, split, raw or\n"
    "                                  ewf (default: from its name; NAME.E01 is ewf)\n"
    "  --compress=zlib|lzma|none       compression of new pages (default zlib)\n"
    "  --level=N                       zlib level, 1 to 9 (EWF: 1-5 fast, 6-9 best)\n"
    "  --page-size=SIZE                page size of DEST (K, M, G suffixes)\n"
    "  --max-file-size=SIZE            largest file of split, ZBD, ZBM, EWF images\n"
    "  --ewf-format=NAME               format of an EWF DEST (default encase6)\n"
    "  --passphrase-file=FILE          encrypt DEST under the passphrase in FILE\n"
    "  --seal-for=CERT.pem             encrypt DEST for a certificate (repeatable)\n"
    "  --sign=KEY.pem --cert=CERT.pem  sign DEST and add a bill of materials\n"
    "  --case-number=TEXT              stored as \"case_num\"\n"
    "  --evidence-number=TEXT          stored as \"evidence_number\"\n"
    "  --examiner=TEXT                 stored as \"acquisition_tecnician\"\n"
    "  --description=TEXT              stored as \"description\"\n"
    "  --notes=TEXT                    stored as \"acquisition_notes\" (- reads them)\n"
    "  --batch-name=TEXT               stored as \"batch_name\"\n"
    "  --batch-item-name=TEXT          stored as \"batch_item_name\"\n"
    "  --country=CC                    ISO 3166 code, as \"acquisition_iso_country\"\n"
    "  --bad-map=MAPFILE               ddrescue's map of SOURCE: its unread areas are bad\n"
    "  --retries=N                     more reads of an unreadable sector (default 2)\n"
    "  --verify                        reopen DEST and check it\n"
    "  --force                         replace an existing DEST\n"
    "  --salvage                       copy what a damaged SOURCE still holds\n"
    "  --progress=json|none            progress as JSON lines, or none\n"
    "  -q, --quiet                     print nothing but errors\n"
    "  --help                          this text\n"
    "  --version                       the version\n";

// Compared in full like the text for convert, but there is no helper for it: the rows for verify
// spell out the "dedovu verify: " line themselves and append this text.
const std::string kVerifyUsage =
    "usage: dedovu verify [options] IMAGE\n"
    "  --trusted-cert=CERT.pem  fail unless CERT.pem signed the image\n"
    "  --require-signature      fail unless the image is signed and the signer checked\n"
    "  --salvage                check what a damaged image still holds\n"
    "  --progress=json|none     progress as JSON lines, or none\n"
    "  -q, --quiet              print nothing but errors\n"
    "  --help                   this text\n"
    "  --version                the version\n";

// The text of the program as a whole, expected when no known command was given. Errors at this
// level begin with "dedovu: " alone, while errors inside a command name the command as well.
const std::string kUsage =
    "usage: dedovu COMMAND [options] ARGUMENTS\n"
    "commands:\n"
    "  convert [options] SOURCE DEST   copy an image into a new image (acquire)\n"
    "  info [options] IMAGE            describe an image and list its segments\n"
    "  verify [options] IMAGE          check an image's digests and signatures\n"
    "  mount [options] IMAGE DIR       show an image as a file under DIR\n"
    "Run 'dedovu COMMAND --help' for the options of a command.\n"
    "  --help     this text\n"
    "  --version  the version\n";

// The verdict on standard output when a command was understood but could not be carried out; the
// reason goes to standard error. Usage errors do not print it, and -q suppresses it, as the two
// rows for an existing old.zeb show: the same error text, with and without this line.
const std::string kFailure = "dedovu: FAILURE\n";

// One row of the table. Rows are filled by position, so the order of the fields matters: out and
// err have the same type, and swapping them would still compile but compare each stream with the
// other's text.
struct Case {
    // The arguments after the program's name, one element each and not split at spaces, so
    // "--examiner=A. N. Other" is a single argument. An empty list runs dedovu without a command.
    std::vector<std::string> words;
    // Complete texts rather than patterns: both are compared for equality, so an additional
    // warning or a missing newline fails the row.
    std::string out, err;
    // In the table 0 is help or version, 1 a convert that was refused or failed, and 2 a usage
    // error. A verify whose image is missing also gives 2, which keeps it apart from the 1 that
    // verify returns for an image it read and found damaged.
    int status;
};

// Builds the standard error of a convert usage error: one line with the reason, then the full
// usage. For example "too many arguments" becomes "dedovu convert: too many arguments", a newline
// and kConvertUsage.
std::string convert_usage(const std::string &why)
{
    return "dedovu convert: " + why + "\n" + kConvertUsage;
}

// Sets up one directory with every file the rows refer to, then runs the rows in order in that
// same directory. This works only because no row may change anything there: a row that left a file
// behind would also fail the directory check of the rows after it.
TEST(DedovuCommandLine, Table)
{
    zt::TempDir dir;
    // 64 KiB, or 65536 bytes. The mapfile messages quote this size, so a change here has to be
    // carried into their expected texts and into the two mapfiles below.
    const bytes data = dt::image_data(64 * 1024);
    dt::make_raw(dir.file("s.raw"), data);
    // Not a real image, and it need not be: the refusal without --force depends on the name being
    // taken.
    zt::write_file(dir.file("old.zeb"), std::string("an older file"));
    zt::write_file(dir.file("old.E01"), std::string("an older file"));
    // The second file of a series whose first is absent. Writing old2.E01 must be refused although
    // that name is free, because a reader would take this file for its continuation.
    zt::write_file(dir.file("old2.E02"), std::string("an older file"));
    /* Directories that are not images: --force does not remove them. */
    for (const char *d : {"keep", "keep.zbd", "keep.E01"}) {
        ASSERT_EQ(mkdir(dir.file(d).c_str(), 0755), 0);
        zt::write_file(dir.file(d) + "/notes.txt", std::string("mine"));
    }
    // Made before the table, since rows build their arguments and expected errors from its paths,
    // and before the directory is listed, so that its files count as having been there. The
    // certificate file also serves as a key file without a private key.
    const zt::pem_identity id = zt::make_identity(dir.path(), "id", 1024);
    /* Passphrase files that cannot be used. */
    zt::write_secret_file(dir.file("empty.txt"), std::string());
    // The explicit length of 9 (4 + 1 + 4) is needed: built from the literal alone, the string
    // would end at the zero byte and hold just "pass", a valid passphrase.
    zt::write_secret_file(dir.file("zero.txt"), std::string("pass\0word", 9));
    // 65537 bytes, one more than the 64 KiB limit named in the expected message.
    zt::write_secret_file(dir.file("huge.txt"), std::string(64 * 1024 + 1, 'p'));
    /* Mapfiles of another size than the source. */
    zt::write_file(dir.file("short.map"), std::string("0 + 1\n0 0x400 +\n"));
    // Two areas of 0x10000 bytes, the second unread, so the map ends at 0x20000 = 131072, twice
    // the source. This is what ddrescue leaves when the end of a disk could not be read, hence the
    // longer message with its advice; short.map ends at 0x400 = 1024 and gets the plain one.
    zt::write_file(dir.file("long.map"), std::string("0 + 1\n0 0x10000 +\n0x10000 0x10000 -\n"));
    // Rows with several possible complaints also fix which one is reported. The EWF page sizes
    // each break one condition: 24K is 48 sectors, not a power of two; 4K is 8 sectors, below 16;
    // 32M is 65536 sectors, above 32768. Likewise 1000 is no multiple of 512 and 1T exceeds 256M.
    // A new row that needs a file must have it created above, before the listing is taken.
    const Case cases[] = {
        {{}, "", "dedovu: no command given\n" + kUsage, 2},
        {{"--help"}, kUsage, "", 0},
        {{"copy", "a", "b"}, "", "dedovu: unknown command 'copy'\n" + kUsage, 2},
        {{"convert", "--help"}, kConvertUsage, "", 0},
        {{"convert", "--version"}, "dedovu version 3.3.6\n", "", 0},
        {{"verify", "--help"}, kVerifyUsage, "", 0},
        {{"convert"}, "", convert_usage("SOURCE and DEST are needed"), 2},
        {{"convert", "s.raw"}, "", convert_usage("SOURCE and DEST are needed"), 2},
        {{"convert", "s.raw", "a.zeb", "b.zeb"}, "", convert_usage("too many arguments"), 2},
        {{"convert", "--bogus", "s.raw", "d.zeb"},
         "",
         convert_usage("unrecognized option '--bogus'"),
         2},
        {{"convert", "-x", "s.raw", "d.zeb"}, "", convert_usage("invalid option -- 'x'"), 2},
        {{"convert", "s.raw", "d.zeb", "--level"},
         "",
         convert_usage("option '--level' requires an argument"),
         2},
        {{"convert", "--force=yes", "s.raw", "d.zeb"},
         "",
         convert_usage("option '--force' takes no argument"),
         2},
        {{"convert", "--compress=gzip", "s.raw", "d.zeb"},
         "",
         convert_usage("unknown compression 'gzip'"),
         2},
        {{"convert", "--format=vmdk", "s.raw", "d.zeb"},
         "",
         convert_usage("unknown format 'vmdk'"),
         2},
        {{"convert", "--level=0", "s.raw", "d.zeb"},
         "",
         convert_usage("--level takes 1 to 9, not '0'"),
         2},
        {{"convert", "--page-size=1000", "s.raw", "d.zeb"},
         "",
         convert_usage("--page-size takes a multiple of 512 up to 256M, not '1000'"),
         2},
        {{"convert", "--page-size=1T", "s.raw", "d.zeb"},
         "",
         convert_usage("--page-size takes a multiple of 512 up to 256M, not '1T'"),
         2},
        {{"convert", "--max-file-size=-5", "s.raw", "d.zbd"},
         "",
         convert_usage("--max-file-size takes a size, not '-5'"),
         2},
        {{"convert", "--retries=x", "s.raw", "d.zeb"},
         "",
         convert_usage("--retries takes 0 to 100, not 'x'"),
         2},
        {{"convert", "--sign=" + id.key_file, "s.raw", "d.zeb"},
         "",
         convert_usage("--sign and --cert go together"),
         2},
        {{"convert", "--country=Germany", "s.raw", "d.zeb"},
         "",
         convert_usage("--country takes a two-letter ISO 3166 code, not 'Germany'"),
         2},
        {{"convert", "--country=d1", "s.raw", "d.zeb"},
         "",
         convert_usage("--country takes a two-letter ISO 3166 code, not 'd1'"),
         2},
        {{"convert", "--bad-map=", "s.raw", "d.zeb"},
         "",
         convert_usage("--bad-map takes a mapfile"),
         2},
        {{"convert", "--examiner=A. N. Other", "s.raw", "d.raw"},
         kFailure,
         "dedovu: d.raw: a raw image keeps no metadata; the case metadata options need a ZEB, "
         "ZBD or ZBM image\n",
         1},
        {{"convert", "--notes=n", "s.raw", "d.000"},
         kFailure,
         "dedovu: d.000: a split image keeps no metadata; the case metadata options need a ZEB, "
         "ZBD or ZBM image\n",
         1},
        {{"convert", "--bad-map=none.map", "s.raw", "d.zeb"},
         kFailure,
         "dedovu: none.map: No such file or directory\n",
         1},
        {{"convert", "--bad-map=s.raw", "s.raw", "d.zeb"},
         kFailure,
         "dedovu: s.raw: line 1: not a mapfile status line\n",
         1},
        {{"convert", "--bad-map=short.map", "s.raw", "d.zeb"},
         kFailure,
         "dedovu: short.map: maps bytes 0 to 1024, but s.raw holds 65536 bytes: not the map of "
         "this image\n",
         1},
        {{"convert", "--bad-map=long.map", "s.raw", "d.zeb"},
         kFailure,
         "dedovu: long.map: maps bytes 0 to 131072, but s.raw holds 65536 bytes: not the map of "
         "this image (ddrescue leaves an unread end out of its copy: make the copy that long "
         "first, as truncate -s does)\n",
         1},
        {{"convert", "--progress=bar", "s.raw", "d.zeb"},
         "",
         convert_usage("--progress takes json or none, not 'bar'"),
         2},
        {{"convert", "missing.raw", "d.zeb"},
         kFailure,
         "dedovu: missing.raw: No such file or directory\n",
         1},
        {{"convert", ".", "d.zeb"}, kFailure, "dedovu: .: Is a directory\n", 1},
        {{"convert", "s.raw", "old.zeb"},
         kFailure,
         "dedovu: old.zeb: exists (--force replaces it)\n",
         1},
        {{"convert", "-q", "s.raw", "old.zeb"},
         "",
         "dedovu: old.zeb: exists (--force replaces it)\n",
         1},
        {{"convert", "--force", "s.raw", "s.raw"},
         kFailure,
         "dedovu: s.raw: is a file of the source; it is not replaced\n",
         1},
        {{"convert", "s.raw", "nodir/d.zeb"},
         kFailure,
         "dedovu: nodir/d.zeb: cannot be created: No such file or directory\n",
         1},
        {{"convert", "s.raw", "s.raw/d.zeb"},
         kFailure,
         "dedovu: s.raw/d.zeb: cannot be created: Not a directory\n",
         1},
        {{"convert", "--passphrase-file=none.txt", "s.raw", "d.zeb"},
         kFailure,
         "dedovu: none.txt: No such file or directory\n",
         1},
        {{"convert", "--passphrase-file=empty.txt", "s.raw", "d.zeb"},
         kFailure,
         "dedovu: empty.txt: the passphrase is empty\n",
         1},
        {{"convert", "--passphrase-file=empty.txt", "s.raw", "d.zbd"},
         kFailure,
         "dedovu: empty.txt: the passphrase is empty\n",
         1},
        {{"convert", "--passphrase-file=zero.txt", "s.raw", "d.zbd"},
         kFailure,
         "dedovu: zero.txt: the passphrase holds a zero byte\n",
         1},
        {{"convert", "--passphrase-file=huge.txt", "s.raw", "d.zeb"},
         kFailure,
         "dedovu: huge.txt: the file is larger than 64 KiB\n",
         1},
        {{"convert", "--passphrase-file=keep", "s.raw", "d.zeb"},
         kFailure,
         "dedovu: --passphrase-file: keep is neither a regular file nor a pipe\n",
         1},
        {{"convert", "--passphrase-file=s.raw", "s.raw", "d.raw"},
         kFailure,
         "dedovu: d.raw: a raw image cannot be encrypted (its data would be stored plain)\n",
         1},
        {{"convert", "--passphrase-file=s.raw", "s.raw", "d.zbm"},
         kFailure,
         "dedovu: d.zbm: a zbm image cannot be encrypted (its data would be stored plain)\n",
         1},
        {{"convert", "--seal-for=" + id.cert_file, "s.raw", "d.zbd"},
         kFailure,
         "dedovu: d.zbd: --seal-for needs a ZEB image\n",
         1},
        {{"convert", "--sign=" + id.key_file, "--cert=" + id.cert_file, "s.raw", "d.000"},
         kFailure,
         "dedovu: d.000: --sign needs a ZEB image\n",
         1},
        {{"convert", "--max-file-size=1M", "s.raw", "d.zeb"},
         kFailure,
         "dedovu: d.zeb: --max-file-size applies to split, ZBD, ZBM and EWF images\n",
         1},
        {{"convert", "--sign=" + id.cert_file, "--cert=" + id.cert_file, "s.raw", "d.zeb"},
         kFailure,
         "dedovu: " + id.cert_file + ", " + id.cert_file + ": no private key in the key file\n",
         1},
        {{"convert", "--seal-for=" + id.cert_file, "--verify", "s.raw", "d.zeb"},
         kFailure,
         "dedovu: d.zeb: --verify of an image sealed for certificates only needs "
         "ZEBLIB_DECRYPTING_PRIVATE_KEYFILE naming a private key of one of them\n",
         1},
        /* EWF images. */
        {{"convert", "--ewf-format=encase9", "s.raw", "d.E01"},
         "",
         convert_usage("unknown EWF format 'encase9' (encase2, encase3, encase4, encase5, "
                       "encase6, ftk, linen5 or linen6)"),
         2},
        {{"convert", "--ewf-format=linen6", "s.raw", "d.zeb"},
         kFailure,
         "dedovu: d.zeb: --ewf-format applies to EWF images\n",
         1},
        {{"convert", "--compress=lzma", "s.raw", "d.E01"},
         kFailure,
         "dedovu: d.E01: an EWF image is compressed with zlib or not at all (--compress=zlib or "
         "none)\n",
         1},
        {{"convert", "--page-size=24K", "s.raw", "d.E01"},
         kFailure,
         "dedovu: d.E01: --page-size of an EWF image is its chunk size, a power of two of 16 to "
         "32768 sectors of 512 bytes (8K to 16M), not 24576\n",
         1},
        {{"convert", "--page-size=4K", "s.raw", "d.E01"},
         kFailure,
         "dedovu: d.E01: --page-size of an EWF image is its chunk size, a power of two of 16 to "
         "32768 sectors of 512 bytes (8K to 16M), not 4096\n",
         1},
        {{"convert", "--page-size=32M", "s.raw", "d.E01"},
         kFailure,
         "dedovu: d.E01: --page-size of an EWF image is its chunk size, a power of two of 16 to "
         "32768 sectors of 512 bytes (8K to 16M), not 33554432\n",
         1},
        {{"convert", "--passphrase-file=s.raw", "s.raw", "d.E01"},
         kFailure,
         "dedovu: d.E01: an EWF image cannot be encrypted (EWF stores its data plain)\n",
         1},
        {{"convert", "--seal-for=" + id.cert_file, "s.raw", "d.E01"},
         kFailure,
         "dedovu: d.E01: an EWF image cannot be encrypted (EWF stores its data plain)\n",
         1},
        {{"convert", "--sign=" + id.key_file, "--cert=" + id.cert_file, "s.raw", "d.E01"},
         kFailure,
         "dedovu: d.E01: an EWF image cannot be signed (EWF holds no signatures); --sign needs a "
         "ZEB image\n",
         1},
        {{"convert", "--format=ewf", "s.raw", "d.e01"},
         kFailure,
         "dedovu: d.e01: an ewf image needs a name ending in .E01, by which its files are found\n",
         1},
        {{"convert", "--format=ewf", "s.raw", "d.raw"},
         kFailure,
         "dedovu: d.raw: an ewf image needs a name ending in .E01, by which its files are found\n",
         1},
        {{"convert", "s.raw", "old.E01"},
         kFailure,
         "dedovu: old.E01: exists (--force replaces it)\n",
         1},
        {{"convert", "s.raw", "old2.E01"},
         kFailure,
         "dedovu: old2.E02: exists and would be read as part of old2.E01 (--force replaces it)\n",
         1},
        {{"convert", "--force", "s.raw", "keep.E01"},
         kFailure,
         "dedovu: keep.E01: is a directory other than a ZBD image; it is not replaced\n",
         1},
        {{"verify"}, "", "dedovu verify: no image given\n" + kVerifyUsage, 2},
        {{"verify", "s.raw", "--trusted-cert"},
         "",
         "dedovu verify: option '--trusted-cert' requires an argument\n" + kVerifyUsage,
         2},
        {{"verify", "missing.zeb"},
         kFailure,
         "dedovu: missing.zeb: No such file or directory\n",
         2},
    };
    // Taken once, after all fixtures exist and before the first run, so every row is held to the
    // same starting state and not to what the row before it left.
    const std::vector<std::string> before = dt::entries(dir.path());
    for (const Case &c : cases) {
        // Names the row in a failure message, since all rows share the same checks:
        // "[convert][s.raw]" for two arguments. The brackets keep an argument with spaces
        // recognisable as one.
        std::string label;
        for (const auto &w : c.words)
            label += "[" + w + "]";
        // The rows use relative names, and the expected messages repeat them as given, so the
        // directory of the fixtures is passed along with the arguments.
        const zt::run_result r = dt::dedovu(c.words, dir.path());
        // These are EXPECT checks, so a failing row still reports all its differences and the
        // remaining rows still run.
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_EQ(r.status, c.status) << label;
        // Catches a half-written destination or a temporary file left by a refused or failed
        // conversion.
        EXPECT_EQ(dt::entries(dir.path()), before) << label;
        // The listing shows names, not contents; this catches a source overwritten in place, above
        // all in the row that converts s.raw onto itself with --force.
        EXPECT_TRUE(zt::read_file(dir.file("s.raw")) == data) << label;
    }
}

/* --force replaces the image that was there, and every file of a series
 * that the new one does not have; the digest file beside it is new. */
TEST(DedovuCommandLine, ForceReplaces)
{
    zt::TempDir dir;
    // 300 KiB is no multiple of the 128 KiB file size used below: it makes two full parts and a
    // last one of 44 KiB, three files in all.
    const bytes data = dt::image_data(300 * 1024);
    dt::make_raw(dir.file("s.raw"), data);
    // Five old parts against three new ones. The first three names are overwritten; d.003 and
    // d.004 have no successor and must be removed, or they would be read as a continuation of the
    // new image.
    for (const char *n : {"d.000", "d.001", "d.002", "d.003", "d.004"})
        zt::write_file(dir.file(n), std::string("old part"));
    const zt::run_result r =
        dt::dedovu({"convert", "-q", "--force", "--max-file-size=128K", "s.raw", "d.000"},
                   dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // Both streams are joined so that one comparison covers them: under -q a successful conversion
    // says nothing, not even about the files it replaced.
    EXPECT_EQ(r.out + r.err, "");
    // The exact list, in order of name: it fails both for a surviving old part and for a missing
    // digest file.
    EXPECT_EQ(dt::entries(dir.path()),
              (std::vector<std::string>{"d.000", "d.000.digests", "d.001", "d.002", "s.raw"}));
    // Reads the whole series starting from its first file, so parts of the right number but with
    // wrong contents or order are caught as well.
    EXPECT_TRUE(dt::image_bytes(dir.file("d.000")) == data);
}

/* The verdict of verify: a page that cannot be decoded is named by
 * number; pages missing inside the image size too. */
TEST(DedovuCommandLine, VerifyNamesDamagedAndMissingPages)
{
    zt::TempDir dir;
    const bytes data = dt::image_data();
    dt::make_raw(dir.file("s.raw"), data);
    // With pages of 64 KiB, page n starts at byte n * 65536 and sector n * 128. The page and
    // sector numbers below all rest on this size.
    ASSERT_EQ(dt::dedovu({"convert", "-q", "--page-size=64K", "s.raw", "d.zeb"}, dir.path()).status,
              0);
    bytes file = zt::read_file(dir.file("d.zeb"));
    /* Page 7 is text, stored compressed: its zlib stream is broken. */
    const int64_t at = dt::value_offset(file, "page7");
    ASSERT_GE(at, 0);
    // A zlib stream begins with a header of two bytes; skipping it leaves the header intact and
    // damages the first bytes of the compressed data itself.
    file[static_cast<size_t>(at) + 2] ^= 0xff;
    file[static_cast<size_t>(at) + 3] ^= 0xff;
    /* Page 11 loses its name: "page11" becomes "pbge11". */
    const int64_t p11 = dt::value_offset(file, "page11");
    ASSERT_GE(p11, 0);
    // The six characters of the name stand directly before the value, so p11 - 6 is the 'p' and
    // p11 - 5 the 'a'. Replacing one letter keeps all lengths, and the file still parses as a list
    // of segments, just without a page 11.
    file[static_cast<size_t>(p11) - 5] = 'b';
    zt::write_file(dir.file("d.zeb"), file);

    zt::run_result r = dt::dedovu({"verify", "d.zeb"}, dir.path());
    // Damage found by the check gives 1; 2 would mean that the image could not be checked at all.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dt::line_with(r.out, "failed: page 7"),
              "failed: page 7 cannot be decoded (it reads as zeros)");
    EXPECT_EQ(dt::line_with(r.out, "failed: page 11"),
              "failed: page 11 is missing inside the image size (read as zeros)");
    // The stored digest is still that of the undamaged source, because only the data of one page
    // and the name of another were altered.
    EXPECT_EQ(dt::line_with(r.out, "md5      stored"),
              "md5      stored    " + dt::digests_of(data).md5);

    /* Converting it writes the sectors of page 7 as bad sectors and says
     * which page, once, after reading the page again as a whole as many
     * times as --retries says (the library tells each failed decoding). */
    for (const int retries : {0, 2, 5}) {
        SCOPED_TRACE(retries);
        // --force is needed from the second round on, when back.raw is left from the round before.
        r = dt::dedovu({"convert", "--force", "--retries=" + std::to_string(retries), "d.zeb",
                        "back.raw"},
                       dir.path());
        // An undecodable page does not fail the conversion: it is reported and marked in the
        // output, and the status stays 0.
        EXPECT_EQ(r.status, 0) << r.err;
        std::string err;
        // The first reading counts too, hence <=: 0, 2 and 5 retries give 1, 3 and 6 lines.
        for (int i = 0; i <= retries; i++)
            err += "Z_DATA_ERROR decompressing segment 7\n";
        err += "dedovu: d.zeb: page 7 cannot be decoded; its sectors are written as bad sectors\n";
        // All three stored digests differ, since the bytes read hold markers for page 7 and zeros
        // for page 11. The order of the names is the order in which the warnings are expected.
        for (const char *d : {"md5", "sha1", "sha256"})
            err += std::string("dedovu: warning: d.zeb: its stored ") + d + " " +
                   dt::stored_hex(dir.file("d.zeb"), d) +
                   " differs from the digest of the bytes read\n";
        // Compared as a whole, so it also shows that the missing page 11 gets no message of its
        // own here.
        EXPECT_EQ(r.err, err);
        // 65536 / 512 = 128 sectors, those of page 7 alone; the zeros of page 11 are not counted
        // as bad.
        EXPECT_EQ(dt::line_with(r.out, "bad sectors:"), "bad sectors:  128");
        // Page 7 starts at sector 7 * 128 = 896.
        EXPECT_EQ(dt::line_with(r.out, "from sector"), "  from sector 896: 128 sectors");
        /* The bytes: the source's but for page 7, the marker in each of its
         * sectors, and page 11, zeros. */
        const bytes back = zt::read_file(dir.file("back.raw"));
        // Must stop the test on a mismatch: the copies and comparisons below index into back by
        // sector without further checks.
        ASSERT_EQ(back.size(), data.size());
        bytes want = data;
        // Page 7, sectors 896 to 1023, is taken over from the result itself, so the comparison of
        // the whole image says nothing about it; the two checks at the end of the loop cover it
        // instead.
        for (size_t s = 896; s < 1024; s++)
            std::copy(back.begin() + static_cast<ptrdiff_t>(s * 512),
                      back.begin() + static_cast<ptrdiff_t>(s * 512 + 512),
                      want.begin() + static_cast<ptrdiff_t>(s * 512));
        // Page 11 is bytes 720896 up to, not including, 786432.
        std::fill(want.begin() + 11 * 65536, want.begin() + 12 * 65536, 0);
        EXPECT_TRUE(back == want);
        // Checks the start of the first marker sector; the loop after it compares the other 127
        // sectors with this one in full, so the marker has to be the same in each, including the
        // bytes behind its text.
        EXPECT_EQ(memcmp(back.data() + 896 * 512, "BAD SECTOR", 10), 0);
        for (size_t s = 897; s < 1024; s++)
            EXPECT_EQ(memcmp(back.data() + s * 512, back.data() + 896 * 512, 512), 0) << s;
    }
}

} // namespace
