/*
 * zb_bill_of_materials.h -- a signed XML document, stored in a ZEB image as
 * "zebbom<n>", that lists the SHA-256 digests of the segments a copying
 * program wrote, with the date, the program's name, the operator's notes and
 * the signer's certificate.  The signature of everything before it follows
 * the closing tag in base64.  A listed digest is the one zb_check_segment_hash
 * compares with the image.
 *
 * Order of calls: start, any number of add_segment, add_hash or
 * add_absent, finish, write.  zb_read_bill_of_materials reads a stored
 * document back; zb_verify_image (zeblib.h) checks an image against its
 * bills.
 */
#ifndef ZB_BILL_OF_MATERIALS_H
#define ZB_BILL_OF_MATERIALS_H

#include <zb_segment_list.h>
#include <zeblib.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

struct x509_st;     /* OpenSSL X509 */
struct evp_pkey_st; /* OpenSSL EVP_PKEY */
struct bio_st;      /* OpenSSL BIO */

class zb_bill_of_materials {
  public:
    /* With notes_wanted, start asks for the operator's notes (read_notes)
     * and the document carries them. */
    ZEBLIB_EXPORT explicit zb_bill_of_materials(bool notes_wanted = false);
    ZEBLIB_EXPORT ~zb_bill_of_materials();
    zb_bill_of_materials(const zb_bill_of_materials &) = delete;
    zb_bill_of_materials &operator=(const zb_bill_of_materials &) = delete;

    /* Notes given as a text: read_notes then returns them without reading. */
    ZEBLIB_EXPORT void set_notes(const std::string &notes);

    /* Reads the signer's certificate and private key (PEM files) and writes
     * the head of the document.  0, or -1 when there is no certificate in
     * the first file or no private key in the second. */
    ZEBLIB_EXPORT int start(const char *certificate_file, const char *private_key_file);
    /* The notes: those given or read before, else lines read from `in` up
     * to its end or to a line that is a single "." (prompting on `out` when
     * `in` is a terminal). */
    ZEBLIB_EXPORT const std::string &read_notes(FILE *in = stdin, FILE *out = stdout);
    /* One entry: the digest (of `len` bytes) of a segment signed in the
     * given sigmode. */
    ZEBLIB_EXPORT void add_hash(const char *segment_name, uint32_t sigmode, const void *digest,
                                size_t len);
    /* The entry of a segment of the image, over its plain value (sigmode 0).
     * 0, or -1 when it cannot be read (the document is then unchanged). */
    ZEBLIB_EXPORT int add_segment(zb_handle *zb, const char *segment_name);
    /* An entry saying that the image does not hold the segment, for a page
     * inside the image size that was never stored (it reads as zeros). */
    ZEBLIB_EXPORT void add_absent(const char *segment_name);
    /* Closes and signs the document: its memory stream, or null when it was
     * not started or could not be signed. */
    ZEBLIB_EXPORT bio_st *finish();
    /* Stores the finished document as "zebbom<n>", n one more than the
     * highest number among the listed segments (0 when there is none).
     * The result of the segment write; -1 without a finished document. */
    ZEBLIB_EXPORT int write(zb_handle *zb, const zb_segment_list &segments);

  private:
    void release();

    x509_st *certificate_ = nullptr;
    evp_pkey_st *private_key_ = nullptr;
    std::optional<std::string> notes_;
    bool notes_wanted_ = false;
    bio_st *document_ = nullptr;
    bool finished_ = false;
    bool broken_ = false; /* a piece could not be written: finish refuses to sign */
};

/* Writes text to out with the XML special characters as entities; a
 * backslash is doubled unless keep_backslash is set.  0. */
ZEBLIB_EXPORT int zb_xml_escape(bio_st *out, const char *text, bool keep_backslash);

/* n for a name "zebbom" followed by the decimal number n and nothing else
 * (zb_is_bill_of_materials_name), -1 otherwise and when n exceeds INT_MAX. */
ZEBLIB_EXPORT int zb_bom_number(const char *name);

/* One entry of a bill of materials as read back. */
struct zb_bill_entry {
    std::string name;                 /* the segment's name, unescaped */
    uint32_t sigmode = 0;             /* what the digest covers (ZB_SIGMODE_*) */
    std::vector<unsigned char> digest; /* as zb_check_segment_hash compares it */
    bool absent = false;              /* listed as not held by the image (no digest) */
};

/* What a bill of materials says, as read back from its stored value. */
struct zb_bill_contents {
    std::string date;        /* as written, local time */
    std::string program;
    bool has_notes = false;
    std::string notes;       /* unescaped */
    std::string certificate; /* the signer's certificate, PEM text */
    std::vector<zb_bill_entry> entries;
    size_t signed_length = 0; /* the signature covers the document's first bytes, this many */
    std::vector<unsigned char> signature;
};

/* Reads a document laid out exactly as zb_bill_of_materials writes it,
 * with the escaping of names and notes undone.  0, or -1 with EINVAL when
 * the bytes are laid out otherwise (ENOMEM when there is no memory).  The
 * signature is not checked here. */
ZEBLIB_EXPORT int zb_read_bill_of_materials(const void *document, size_t len,
                                            zb_bill_contents *out);

#endif
