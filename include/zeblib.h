/*
 * zeblib.h -- the public interface of the disk-image library.
 *
 * An image is opened by name and presented as one flat byte stream plus a set
 * of named segments.  The container format (raw, split raw, ZEB, ZBM, ZBD,
 * EWF) is recognised by asking the drivers in a fixed order.  The interface is
 * plain C so that C programs and other languages' bindings can use it; the
 * handle is opaque.
 */
#ifndef ZEBLIB_H
#define ZEBLIB_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <zeblib_export.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZEBLIB_VERSION "3.3.6.0"

typedef struct zb_handle zb_handle;
typedef struct zb_vnode zb_vnode;
struct bio_st; /* OpenSSL BIO */

/* What a driver's stat operation reports. */
typedef struct zb_vnode_info {
    int64_t imagesize;
    uint32_t pagesize;
    uint32_t compressed_storage : 1;    /* 0x01 */
    uint32_t paged : 1;                 /* 0x02 */
    uint32_t metadata_segments : 1;     /* 0x04 */
    uint32_t raw_data : 1;              /* 0x08 */
    uint32_t eof_from_driver : 1;       /* 0x10 */
    uint32_t at_end : 1;                /* 0x20 */
    uint32_t pagesize_changeable : 1;   /* 0x40 */
    uint32_t sectorsize_changeable : 1; /* 0x80 */
    uint32_t segment_count;
    uint32_t page_count;
    uint32_t signature_count;
    uint32_t encryption_count;
} zb_vnode_info;

/* The library's own error number for an operation a driver does not offer. */
#define ZB_ERROR_UNSUPPORTED 65536

/* Driver capability flags. */
#define ZB_VNODE_SPLIT_FILES 0x08
#define ZB_VNODE_NO_CRYPTO 0x20

/* Open flags and mode bits beyond the system's. */
#define ZB_OPEN_SETUP_ONLY 0x20000000
#define ZB_FILL_MISSING_PAGES 0x40000000

/* Flags of zb_update_segf. */
#define ZB_UPDATE_NO_SIGN 1
#define ZB_UPDATE_NO_ENCRYPT 2

/* Arg of a 64-bit quad segment. */
#define ZB_ARG_QUAD 2

/* access_flags */
#define ZB_ACCESS_RANDOM 1

/* Page hash segments written on request. */
#define ZB_PAGEHASH_MD5 1
#define ZB_PAGEHASH_SHA1 2
#define ZB_PAGEHASH_SHA256 4

/* Compression of new pages. */
#define ZB_COMPRESSION_NONE 0
#define ZB_COMPRESSION_ZLIB 1
#define ZB_COMPRESSION_LZMA 2

/* Page segment arg bits. */
#define ZB_PAGEFLAG_COMPRESSED 0x01
#define ZB_PAGEFLAG_MAXCOMP 0x02
#define ZB_PAGEFLAG_ALG_MASK 0xf0
#define ZB_PAGEFLAG_ALG_ZLIB 0x00
#define ZB_PAGEFLAG_ALG_LZMA 0x20
#define ZB_PAGEFLAG_ALG_ZERO 0x30

/* Options of zb_set_option. */
#define ZB_OPTION_1 1
#define ZB_OPTION_AUTO_DECRYPT 2

/* ---- Result codes ----
 * The library's calls return 0 (or a count) on success and -1 on failure;
 * several have codes of their own, listed at each call.  The names below are
 * those codes; their numbers never change.  One number can stand for
 * different things in different calls, so several names share a value. */
enum zb_result {
    ZB_OK = 0,
    ZB_ERR_FAILED = -1,            /* see errno */
    ZB_ERR_BUFFER_TOO_SMALL = -2,  /* segment reads: the caller's buffer is too small */
    ZB_ERR_NO_CERTIFICATE = -2,    /* key sealing: no certificate in a file */
    ZB_ERR_NO_PRIVATE_KEY_FILE = -2, /* key unsealing: the key file cannot be opened */
    ZB_ERR_NO_PRIVATE_KEY = -3,    /* no private key in its file */
    ZB_ERR_KEY_MISMATCH = -3,      /* zb_keypair_matches: the keys do not belong together */
    ZB_ERR_SIGNING_NO_CERTIFICATE = -3, /* zb_load_signing_identity: no certificate */
    ZB_ERR_SIGNING_MISMATCH = -4,  /* zb_load_signing_identity: key and certificate differ */
    ZB_ERR_KEY_INSTALLED = -9,     /* an image key is installed already */
    ZB_ERR_KEY_EXISTS = -10,       /* a key segment exists already; or sealing failed */
    ZB_ERR_KEY_UNREADABLE = -11,   /* "zebkey_aes256" unreadable; or sealing failed */
    ZB_ERR_KEY_VERSION = -12,      /* "zebkey_aes256" version is not 1; or sealing failed */
    ZB_ERR_WRONG_PASSPHRASE = -13, /* wrong passphrase, or no random bytes */
    ZB_ERR_NO_RANDOM = -13,
    ZB_ERR_INVALID_SIGNATURE = -15, /* a signature or digest does not match */
    ZB_ERR_NO_VERIFY_KEY = -16,    /* no key and no readable "cert-sha256" */
    ZB_ERR_SEGMENT_UNREADABLE = -18, /* the signed segment cannot be read */
    ZB_ERR_NO_MEMORY = -19,
    ZB_ERR_NO_SIGNATURE = -20,     /* no readable signature segment */
    ZB_ERR_IS_SIGNATURE = -21,     /* the segment is itself a signature */
    ZB_ERR_KEY_NOT_INSTALLED = -100 /* zb_wrap_new_key_for_certificates: install failed */
};

/* ---- Reporting with a context ----
 * A reporter that receives each message already formatted (exactly the text
 * the printf-style reporter would print) together with the caller's context
 * pointer. */
typedef void (*zb_context_reporter_fn)(void *context, const char *message);

/* ---- Open options ----
 * Settings and secrets for one open, instead of the environment.  The record
 * begins with its own size, so that fields can be added at the end without
 * breaking programs built against an older header: fill it with
 * zb_open_options_init (or ZB_OPEN_OPTIONS_INIT), then set what you need.
 * A field left at its initial value takes the default that zb_open uses,
 * which includes the environment variables, so zb_open(name, flags, mode)
 * and zb_open_with_options(name, flags, mode, NULL) are the same call.
 * The record and the memory it points to are read during the call only;
 * the library keeps its own copies (a passphrase in locked memory, wiped
 * when no longer needed).  Inner handles of compound images (ZBD members,
 * the ZBM metadata file) get the same settings and secrets. */
typedef struct zb_open_options {
    size_t size; /* sizeof(zb_open_options) of the caller's header */
    /* The passphrase as bytes (not a C string: its length is given).  When
     * set (non-null, even with length 0), no passphrase is looked up in the
     * image name's URL form or in the environment; the library refuses one
     * that is empty or holds a NUL byte where it would create a key. */
    const void *passphrase;
    size_t passphrase_length;
    /* A PEM private key that unseals the image key (null: the
     * ZEBLIB_DECRYPTING_PRIVATE_KEYFILE variable, unless flags say not). */
    const char *private_key_file;
    /* Worker threads, 1 to 32 (0: ZEBLIB_THREADS, else the processors). */
    int threads;
    /* Page-cache slots (0: ZEBLIB_CACHE_PAGES, else 32). */
    int cache_pages;
    /* Strict pages (see zb_set_strict_pages): 1 on; 0 the default, off. */
    int strict_pages;
    /* Messages about this image go to reporter(reporter_context, text)
     * (null: the default reporter, standard error). */
    zb_context_reporter_fn reporter;
    void *reporter_context;
    /* The driver to use (null: probe the names as zb_open does). */
    const zb_vnode *driver;
    /* ZB_OPEN_OPT_* bits. */
    uint32_t flags;
} zb_open_options;

/* No secret is taken from the environment or the image name's URL form:
 * only the passphrase and private key given in the record count. */
#define ZB_OPEN_OPT_NO_ENVIRONMENT_SECRETS 0x1u

/* ---- Salvage ----
 * ZB_OPEN_OPT_SALVAGE opens, read-only, what a damaged image still holds
 * where the ordinary open refuses the whole image: a ZEB file is read up to
 * where it is cut off, past damaged segment headers (the reader looks for
 * the next segment it can check whole) and past segments whose names are
 * 64 bytes or longer; a ZBD directory without the members that cannot be
 * read; a ZBM image whose metadata file is cut off (the raw series is still
 * read).  An image without "imagesize" is as large as the pages found.
 * Flags other than O_RDONLY fail with EINVAL.  Inner handles (ZBD members,
 * the ZBM metadata file) are opened the same way.
 *
 * What was left out is the handle's salvage record, one entry for each
 * range of bytes skipped, each member skipped and each run of pages missing
 * inside the image size; every entry's message also goes through the
 * reporter at open.  A salvage open of an undamaged image has an empty
 * record apart from ZB_SALVAGE_SIZE when the image holds no "imagesize". */
#define ZB_OPEN_OPT_SALVAGE 0x2u

/* Kinds of salvage entries. */
#define ZB_SALVAGE_CUT_OFF 1  /* the file ends inside this segment: bytes to the end */
#define ZB_SALVAGE_DAMAGED 2  /* bytes that hold no segment that checks, up to the next one */
#define ZB_SALVAGE_LONG_NAME 3 /* a whole segment whose name is 64 bytes or longer */
#define ZB_SALVAGE_MEMBER 4   /* a file of the image that cannot be read at all */
#define ZB_SALVAGE_PAGES 5    /* pages missing inside the image size */
#define ZB_SALVAGE_SIZE 6     /* no stored image size (or one the data contradicts) */

typedef struct zb_salvage_entry {
    uint32_t kind; /* ZB_SALVAGE_* */
    /* The file the entry is about (a ZEB file, a ZBD member, the ZBM
     * metadata file, a raw file), as the image names it. */
    const char *file;
    /* CUT_OFF, DAMAGED, LONG_NAME: the bytes left out of the file.
     * PAGES: the bytes of the image that the missing pages would hold
     * (cut at the image size).  SIZE: offset 0, length the size taken.
     * MEMBER: 0 and the file's length (0 when it cannot be told). */
    uint64_t offset;
    uint64_t length;
    /* PAGES: the first missing page and the number of pages; else 0. */
    uint64_t first_page;
    uint64_t page_count;
    /* The name of the segment left out, when one is known: its first 64
     * bytes (then "..."), bytes other than printable ASCII written as \xNN
     * and '\' as "\\"; else null. */
    const char *segment;
    /* The reason in words, printable as above, e.g. "cut off inside
     * segment page13 at byte 218103808" (offsets in bytes of the file). */
    const char *message;
} zb_salvage_entry;

/* The salvage record of an open handle: *entries (valid until zb_close;
 * null when there are none) and *count.  A handle opened without
 * ZB_OPEN_OPT_SALVAGE has none.  Returns 1 for a handle opened with it, 0
 * for one opened without, -1 (EINVAL) for a null handle or output. */
ZEBLIB_EXPORT int zb_get_salvage_record(zb_handle *zb, const zb_salvage_entry **entries,
                                        size_t *count);

#define ZB_OPEN_OPTIONS_INIT {sizeof(zb_open_options), NULL, 0, NULL, 0, 0, 0, NULL, NULL, NULL, 0}

/* Fills a record with the defaults (ZB_OPEN_OPTIONS_INIT). */
ZEBLIB_EXPORT void zb_open_options_init(zb_open_options *options);
/* zb_open with the settings of the record (null: zb_open).  A record whose
 * size is 0 or larger than this library knows fails with EINVAL; a smaller
 * one (an older caller) has its missing fields at their defaults. */
ZEBLIB_EXPORT zb_handle *zb_open_with_options(const char *name, int flags, int mode,
                                              const zb_open_options *options);

/* ---- Passphrase sources ----
 * The rules by which an open reads ZEBLIB_PASSPHRASE_FILE and
 * ZEBLIB_PASSPHRASE_FD, for programs that read a passphrase once and give
 * it to their opens through zb_open_options.  The bytes go to buf, which
 * must hold at least ZB_PASSPHRASE_MAX + 1 bytes; *len receives their
 * count.  Messages begin with label (for instance the variable's name)
 * and go to reporter(context, text), or to standard error when reporter is
 * null. */
#define ZB_PASSPHRASE_MAX 65536
/* A file opened without waiting: a regular file read to its end, or a pipe
 * or FIFO that delivers its whole content within a few seconds; at most
 * ZB_PASSPHRASE_MAX bytes.  A file that group or others can access is
 * warned about.  0 read; 1 the file cannot be opened (errno set, nothing
 * reported: whether a missing file matters is the caller's to say); -1
 * refused (another kind of file, silent, too long, unreadable; reported,
 * errno set). */
ZEBLIB_EXPORT int zb_read_passphrase_file(const char *label, const char *path, void *buf,
                                          size_t cap, size_t *len, zb_context_reporter_fn reporter,
                                          void *context);
/* The descriptor whose number is the decimal text given, read to its end
 * (waiting for its writer, unless a signal comes); at most
 * ZB_PASSPHRASE_MAX bytes.  0 read; -1 (reported, errno set) when the text
 * is not a decimal number, the descriptor is not open for reading, or it
 * gives more. */
ZEBLIB_EXPORT int zb_read_passphrase_descriptor(const char *label, const char *number, void *buf,
                                                size_t cap, size_t *len,
                                                zb_context_reporter_fn reporter, void *context);

/* ---- Opening and closing (handle and driver dispatch) ---- */
ZEBLIB_EXPORT zb_handle *zb_open(const char *name, int flags, int mode);
ZEBLIB_EXPORT zb_handle *zb_open_with(const char *name, int flags, int mode, const zb_vnode *v);
ZEBLIB_EXPORT zb_handle *zb_open_stream(FILE *stream);
ZEBLIB_EXPORT int zb_close(zb_handle *zb);
ZEBLIB_EXPORT int zb_probe_file_type(const char *name, int exists);
ZEBLIB_EXPORT const char *zb_probe_driver_name(const char *name, int exists);
/* The driver record of the table whose display name (the text
 * zb_probe_driver_name returns) is name, for zb_open_with; null (ENOENT)
 * when no driver has that name. */
ZEBLIB_EXPORT const zb_vnode *zb_driver_named(const char *name);
ZEBLIB_EXPORT int zb_vstat(zb_handle *zb, zb_vnode_info *info);
ZEBLIB_EXPORT int64_t zb_get_imagesize(zb_handle *zb);
ZEBLIB_EXPORT int zb_is_paged(zb_handle *zb);
ZEBLIB_EXPORT const char *zb_get_filename(zb_handle *zb);
ZEBLIB_EXPORT int zb_get_driver_type(zb_handle *zb);
ZEBLIB_EXPORT int zb_set_option(zb_handle *zb, int option, int value);
ZEBLIB_EXPORT int zb_set_max_file_size(zb_handle *zb, int64_t size);
ZEBLIB_EXPORT const char *zb_name_extension(const char *name);
ZEBLIB_EXPORT int zb_has_extension(const char *name, const char *extension);
/* Splits an image name into newly allocated parts (release with free); each
 * output may be null. */
ZEBLIB_EXPORT void zb_split_url(const char *name, char **protocol, char **host, char **user,
                                char **password, int *port, char **path);
ZEBLIB_EXPORT int zb_is_local_name(const char *name);
/* Copies name into out (at most size - 1 bytes, terminated when size > 0)
 * with the password of a URL-form name (proto://user:password@host/path)
 * replaced by "*****"; other names are copied as they are.  Returns the
 * length of the whole result, as snprintf does. */
ZEBLIB_EXPORT size_t zb_redact_name(const char *name, char *out, size_t size);
/* Why the last open that failed on the calling thread failed, in words (the
 * driver's reason, such as "cut off inside segment page13 at byte 1234",
 * else the system error text); errno is never 0 after a failed open. */
ZEBLIB_EXPORT const char *zb_get_last_open_error(void);

/* ---- Segment access ---- */
ZEBLIB_EXPORT int zb_get_seg(zb_handle *zb, const char *name, uint32_t *arg, void *data,
                             size_t *datalen);
ZEBLIB_EXPORT int zb_get_next_seg(zb_handle *zb, char *name, size_t namelen, uint32_t *arg,
                                  void *data, size_t *datalen);
ZEBLIB_EXPORT int zb_rewind_seg(zb_handle *zb);
/* Stores a segment (ZB_UPDATE_* flags).  0, or the driver's result; -1 with
 * ENAMETOOLONG, and nothing written, when a signing identity is loaded and
 * the name cannot be signed (zb_name_can_be_signed), unless the flags say
 * ZB_UPDATE_NO_SIGN. */
ZEBLIB_EXPORT int zb_update_segf(zb_handle *zb, const char *name, uint32_t arg, const void *value,
                                 size_t vallen, int flags);
ZEBLIB_EXPORT int zb_update_seg(zb_handle *zb, const char *name, uint32_t arg, const void *value,
                                size_t vallen);
ZEBLIB_EXPORT int zb_del_seg(zb_handle *zb, const char *name);
ZEBLIB_EXPORT int zb_get_quad(zb_handle *zb, const char *name, uint64_t *value);
ZEBLIB_EXPORT int zb_update_quad(zb_handle *zb, const char *name, uint64_t value);
ZEBLIB_EXPORT uint64_t zb_decode_quad(const unsigned char *buf);
ZEBLIB_EXPORT void zb_encode_quad(uint64_t value, unsigned char *buf);
ZEBLIB_EXPORT int zb_update_seg_from_bio(zb_handle *zb, const char *name, uint32_t unused_arg,
                                         struct bio_st *bio);
ZEBLIB_EXPORT int zb_create_badflag(zb_handle *zb);
ZEBLIB_EXPORT int zb_create_image_gid(zb_handle *zb);
ZEBLIB_EXPORT int zb_store_acquisition_date(zb_handle *zb, time_t t);

/* ---- The bad-sector map ----
 * The runs of sectors that could not be read when the image was made, in
 * sectors of the image's sector size, stored as the text segment
 * "bad_sector_map" (arg 0): one run a line, "FIRST COUNT\n" in decimal,
 * ascending, neither overlapping nor touching.  "badsectors" holds the sum
 * of the counts. */
typedef struct zb_sector_run {
    uint64_t first;
    uint64_t count;
} zb_sector_run;
/* Stores the runs (in any order; overlapping and touching runs are joined,
 * empty ones dropped) as "bad_sector_map" and their total as "badsectors";
 * no runs delete the map and store 0.  0, or -1 with errno set (EINVAL for
 * a run that passes the end of the 64-bit sector range). */
ZEBLIB_EXPORT int zb_store_bad_sector_map(zb_handle *zb, const zb_sector_run *runs, size_t count);
/* The image's runs, newly allocated into *runs (release with free; null
 * when there are none) and their number into *count.  0 (no map: 0 runs);
 * -1 with errno set: EINVAL when the stored map is not in the form above
 * (nothing is returned then), ENOMEM. */
ZEBLIB_EXPORT int zb_get_bad_sector_map(zb_handle *zb, zb_sector_run **runs, size_t *count);

ZEBLIB_EXPORT int zb_is_hex_segment(const char *name);
ZEBLIB_EXPORT int zb_is_quad_segment(const char *name);
ZEBLIB_EXPORT size_t zb_copy_bounded(char *dest, const char *src, size_t size);
ZEBLIB_EXPORT size_t zb_append_bounded(char *dest, const char *src, size_t size);

/* ---- EWF images: writing them, and reading their record ----
 * zb_open with O_CREAT of a name ending in ".E01" creates an EWF image
 * through libewf when that file is missing or empty, or with O_TRUNC
 * (further segment files are name.E02, name.E03, ...; a name.E02 or
 * name.EAA already there refuses the open with EEXIST, as does a
 * passphrase with EINVAL: EWF images are neither encrypted nor signed).
 * Until the first byte is written the caller chooses
 *   - the format: zb_set_ewf_format (default "encase6");
 *   - the chunk size: zb_change_pagesize, 16 to 32768 sectors, a power of
 *     two (default 64 sectors: 32768 bytes);
 *   - the sector size: zb_change_sectorsize, a power of two from 512 to
 *     65536 (default 512);
 *   - the compression: zb_set_compression with ZB_COMPRESSION_NONE (the
 *     default) or ZB_COMPRESSION_ZLIB, whose levels 6 to 9 give libewf's
 *     "best" and all others its "fast"; another type fails the first write;
 *   - the largest segment file: zb_set_max_file_size (default libewf's,
 *     1572864000 bytes; at most 2^31 - 1 except for "encase6");
 *   - the worker threads that compress the chunks: zb_set_threads;
 *   - the header values, from the metadata segments written with
 *     zb_update_seg: "case_num" (case number), "evidence_number",
 *     "description", "acquisition_tecnician" (examiner), "acquisition_notes"
 *     (notes), "acquisition_date" ("YYYY-MM-DD HH:MM:SS", local time;
 *     default the time of the first write), "acquisition_os" (operating
 *     system; default the system's name and release), "creator" (software
 *     version; default "zeblib" and its version), "device_model" (model)
 *     and "device_sn" (serial number).  Text must be UTF-8; line ends at
 *     its end are dropped, other line ends, tabs and control characters
 *     written as blanks.  The system date is the time of the first write;
 *   - the GUID: "image_gid", 16 bytes (zb_create_image_gid; default random).
 * A header value written after the first byte fails with EBUSY unless it
 * is unchanged.  Until zb_close: "md5" (16 bytes) and "sha1" (20 bytes),
 * stored as the image's digests (all-zero values keep a place and are not
 * stored), and "bad_sector_map" (zb_store_bad_sector_map), stored as the
 * acquiry errors (runs past the image's end are cut at it).  "imagesize"
 * and "badsectors" are taken and not stored: the size is what is written.
 * Other segments fail with ZB_ERROR_UNSUPPORTED (see
 * zb_ewf_takes_segment).  The bytes are written in order from offset 0 (a
 * write beyond the end fills the gap with zeros; one before it fails with
 * EINVAL); a last sector written in part is filled up with zeros at
 * zb_close, which finishes the segment files.  The new image cannot be read
 * through the handle that writes it. */
/* Chooses the format of a new EWF image by name: one of zb_ewf_formats.
 * 0; -1 with errno EINVAL (no such format), EBUSY (bytes are written
 * already) or ZB_ERROR_UNSUPPORTED (not an EWF image being created). */
ZEBLIB_EXPORT int zb_set_ewf_format(zb_handle *zb, const char *format);
/* The names zb_set_ewf_format takes, ended by a null pointer. */
ZEBLIB_EXPORT const char *const *zb_ewf_formats(void);
/* 1 when a new EWF image takes the segment (the names above), else 0. */
ZEBLIB_EXPORT int zb_ewf_takes_segment(const char *name);

/* One header value of an EWF image. */
typedef struct zb_ewf_value {
    const char *identifier; /* libewf's name: "case_number", "examiner_name", ... */
    const char *segment;    /* the metadata segment it stands for ("case_num", ...), or null */
    char *value;            /* UTF-8; a date in ISO 8601, local time ("2024-02-29T13:14:15") */
    char *segment_value;    /* the value as that segment holds it, or null */
} zb_ewf_value;

/* What an EWF image records besides its bytes. */
typedef struct zb_ewf_record {
    size_t value_count;
    zb_ewf_value *values;  /* the header values the image holds, in libewf's order */
    int has_md5;           /* 1 when an MD5 is stored */
    unsigned char md5[16];
    int has_sha1;          /* 1 when a SHA-1 is stored */
    unsigned char sha1[20];
    size_t error_count;
    zb_sector_run *errors; /* the acquiry errors as stored, in sectors */
    int has_guid;          /* 1 when the GUID is not all zeros */
    unsigned char guid[16]; /* the segment file set identifier ("image_gid") */
    const char *format;    /* as zb_ewf_formats names them ("encase6"), or null */
    int format_code;       /* libewf's code of the format */
    uint64_t media_size;
    uint32_t bytes_per_sector;
    uint32_t chunk_size;
    int compression_level; /* 0 none, 1 fast, 2 best */
} zb_ewf_record;
/* The record of an EWF image opened for reading, newly allocated into
 * *record (release it with zb_free_ewf_record).  The segments the driver
 * answers are not changed by it.  0; -1 with errno EINVAL (a null
 * argument), ZB_ERROR_UNSUPPORTED (not an EWF image opened for reading),
 * EIO (libewf could not read a part of it), ENOMEM. */
ZEBLIB_EXPORT int zb_get_ewf_record(zb_handle *zb, zb_ewf_record **record);
ZEBLIB_EXPORT void zb_free_ewf_record(zb_ewf_record *record);

/* ---- Encryption of ZEB images ---- */
/* Installs a 32-byte image key (bits 256): new segment values are stored
 * encrypted and encrypted ones are read decrypted.  A null key unloads it:
 * later writes are plain, reads still decrypt.  0; -9 a key is installed;
 * -1 with errno ZB_ERROR_UNSUPPORTED for an image open for writing whose
 * container keeps its data outside segments (raw, split raw, ZBM, EWF: the
 * data would be stored plain), EINVAL, or ENOMEM (the cipher could not be
 * set up). */
ZEBLIB_EXPORT int zb_install_key(zb_handle *zb, const unsigned char *key, int bits);
/* 1 when the image holds encrypted segments that are not being decrypted,
 * 0 when not, -1 when the segment iteration could not be restarted. */
ZEBLIB_EXPORT int zb_has_undecrypted_segments(zb_handle *zb);
/* The image key wrapped under a passphrase, as "zebkey_aes256".  Results:
 * 0; -9 a key is installed; -10 a key segment exists already; -11
 * "zebkey_aes256" unreadable; -12 its version is not 1 (EINVAL); -13 wrong
 * passphrase, or no random bytes; -1 the segment could not be written, or
 * (EINVAL, said through the reporter) the passphrase for a new wrapping
 * (store, create, the new one of rewrap) is null or empty. */
ZEBLIB_EXPORT int zb_store_key_under_passphrase(zb_handle *zb, const char *passphrase,
                                                const unsigned char key[32]);
ZEBLIB_EXPORT int zb_load_key_under_passphrase(zb_handle *zb, const char *passphrase,
                                               unsigned char key[32]);
ZEBLIB_EXPORT int zb_create_passphrase_key(zb_handle *zb, const char *passphrase);
ZEBLIB_EXPORT int zb_unlock_with_passphrase(zb_handle *zb, const char *passphrase);
ZEBLIB_EXPORT int zb_rewrap_passphrase_key(zb_handle *zb, const char *old_passphrase,
                                           const char *new_passphrase);
/* The image key sealed for X.509 certificates (PEM files), as
 * "zebkey_evp0", "zebkey_evp1", ...  Results: 0; -1 refused, a file could
 * not be opened or a segment not written; -2 no certificate in a file;
 * -10, -11, -12 sealing failed; -13 no random bytes; -100 the key could not
 * be installed. */
ZEBLIB_EXPORT int zb_wrap_new_key_for_certificates(zb_handle *zb,
                                                   const char *const *certificate_files, int count);
ZEBLIB_EXPORT int zb_wrap_key_for_certificates(zb_handle *zb, const char *const *certificate_files,
                                               int count, const unsigned char key[32]);
/* The image key unsealed with a private key (PEM file).  0; -1 no file
 * name or no segment opened; -2 the file cannot be opened, or is neither a
 * regular file nor a pipe that delivers within a few seconds (reported);
 * -3 no private key in it.  Certificate and key files of the other calls
 * are read the same way. */
ZEBLIB_EXPORT int zb_unwrap_key_with_private_key(zb_handle *zb, const char *keyfile,
                                                 unsigned char key[32]);
/* Unseals and installs the key: -1 when unsealing failed, else the result
 * of zb_install_key. */
ZEBLIB_EXPORT int zb_unlock_with_private_key(zb_handle *zb, const char *keyfile);

/* ---- Signatures of ZEB images ---- */
/* A segment N is signed by a segment N + "/sha256" whose arg is the sigmode
 * and whose value is a signature (SHA-256; PKCS #1 v1.5 for RSA keys) over
 * N with its terminating NUL, the arg as 4 bytes big-endian and the plain
 * value; "cert-sha256" holds the signer's certificate in PEM text. */
#define ZB_SIGMODE_SEGMENT 0      /* over the value as zb_get_seg returns it */
#define ZB_SIGMODE_PAGE 1         /* over a page's decoded data, with arg 0 */
#define ZB_SIGMODE_DELETE 0xffffu /* a request to delete N's signature */
/* The longest name that can be signed: N + "/sha256" must fit the 63
 * characters of a segment name. */
#define ZB_LONGEST_SIGNED_NAME 56
/* 1 when name (not null) has at most ZB_LONGEST_SIGNED_NAME characters, so
 * that a signature can be stored for it, else 0.  While a signing identity
 * is loaded, a segment write under a longer name is refused (see
 * zb_update_segf). */
ZEBLIB_EXPORT int zb_name_can_be_signed(const char *name);
/* Loads the private key and certificate (PEM files) that sign new pages,
 * and new segments while an image key is installed, and stores the
 * certificate as "cert-sha256".  0; -1 a file cannot be opened, or the
 * certificate could not be stored (nothing is then loaded); -2 no private
 * key in its file; -3 no certificate in its file; -4 key and certificate
 * do not match.  A protected key file gets OpenSSL's passphrase prompt. */
ZEBLIB_EXPORT int zb_load_signing_identity(zb_handle *zb, const char *private_key_file,
                                           const char *certificate_file);
struct evp_pkey_st; /* OpenSSL EVP_PKEY */
/* 0 when the public key checks what the private key signs, else -3. */
ZEBLIB_EXPORT int zb_keypair_matches(struct evp_pkey_st *private_key,
                                     struct evp_pkey_st *public_key);
/* Signs a value as N's (the value is not read from the image).  The
 * driver's write result; 0 after a delete request; -1 no signing key or N
 * longer than 56 characters. */
ZEBLIB_EXPORT int zb_sign_segment_value(zb_handle *zb, const char *name, uint32_t arg,
                                        const void *value, size_t vallen, uint32_t sigmode);
/* Signs N as it is stored (sigmode 0): as above; -18 N cannot be read; -19
 * no memory. */
ZEBLIB_EXPORT int zb_sign_segment(zb_handle *zb, const char *name);
/* Signs every segment that has no signature yet: the number signed, or -1
 * at the first that cannot be (reported through the reporter). */
ZEBLIB_EXPORT int zb_sign_unsigned_segments(zb_handle *zb);
/* Compares the SHA-256 digest of N's signed bytes with an expected one:
 * 0 equal; -15 different; -18, -19 as above; -1 the page cannot be read. */
ZEBLIB_EXPORT int zb_check_segment_hash(zb_handle *zb, const char *name, const void *expected,
                                        size_t len, uint32_t sigmode);
/* Checks a signature of N with the verification key: 0 valid; -15 invalid
 * or no key; -18, -19, -1 as above. */
ZEBLIB_EXPORT int zb_verify_segment_value(zb_handle *zb, const char *name, const void *signature,
                                          size_t siglen, uint32_t sigmode);
/* Checks N's stored signature, with the loaded certificate or else the one
 * the image holds: 0 valid; -15 invalid; -16 no key and no readable
 * "cert-sha256"; -20 no readable signature; -21 N is itself a signature;
 * -18, -19, -1 as above.  The image's own certificate shows that the image
 * is unchanged since that key signed it, not who holds the key. */
ZEBLIB_EXPORT int zb_verify_segment(zb_handle *zb, const char *name);

/* ---- Verifying an image ----
 * zb_verify_image reads the whole image once and decides on the whole of it.
 * The bytes are compared with the stored digests ("md5", "sha1", "sha256").
 * An image that carries signatures (a segment N + "/sha256", "cert-sha256"
 * or a bill of materials) verifies only whole: a bill of materials is
 * present and its own signature holds; together the bills list every
 * segment the image holds except signatures, key segments ("zebkey_*") and
 * the bills themselves, each with a digest that matches, and every listed
 * segment is present (an entry that lists a segment as absent requires it
 * to be absent); "imagesize" is present; every page inside the image size
 * is present, or listed as absent; every segment that is not a signature,
 * key segment or bill carries a signature that holds, and every signature
 * signs a segment that is present.  Signatures and bills are checked with
 * the trusted certificate when one is given (the image's "cert-sha256"
 * must then be that certificate), else only with the image's own
 * "cert-sha256", which shows that the image is unchanged since that key
 * signed it but not who holds the key: the verdict then says that the
 * signer was not checked.  Each thing that does not hold is one problem,
 * handed to the problem callback as it is found. */
enum zb_verify_problem_kind {
    ZB_PROBLEM_NOT_DECRYPTED = 1,     /* an encrypted segment that nothing decrypts */
    ZB_PROBLEM_TRUSTED_CERTIFICATE,   /* the trusted certificate cannot be read */
    ZB_PROBLEM_IMAGE_CERTIFICATE,     /* "cert-sha256" absent or no certificate */
    ZB_PROBLEM_UNTRUSTED_SIGNER,      /* a certificate other than the trusted one signed */
    ZB_PROBLEM_NOT_SIGNED,            /* a signature was required, the image has none */
    ZB_PROBLEM_SIGNER_NOT_CHECKED,    /* a signature was required, no trusted certificate */
    ZB_PROBLEM_NO_BILL,               /* a signed image without a valid bill of materials */
    ZB_PROBLEM_BAD_BILL,              /* a bill that cannot be read or whose signature fails */
    ZB_PROBLEM_UNSIGNED,              /* a segment or pages without a signature */
    ZB_PROBLEM_BAD_SIGNATURE,         /* a signature that does not hold */
    ZB_PROBLEM_STRAY_SIGNATURE,       /* a signature of a segment the image does not hold */
    ZB_PROBLEM_UNLISTED,              /* a segment or pages that no bill lists */
    ZB_PROBLEM_LISTED_MISSING,        /* a listed segment the image does not hold */
    ZB_PROBLEM_LISTED_ABSENT_PRESENT, /* listed as absent, but present */
    ZB_PROBLEM_DIGEST_MISMATCH,       /* a listed digest that does not match */
    ZB_PROBLEM_IMAGESIZE,             /* "imagesize" absent, unreadable, or not the size */
    ZB_PROBLEM_STORED_DIGEST,         /* a stored digest that differs from the bytes */
    ZB_PROBLEM_PAGE_MISSING,          /* pages inside the image size absent (read as zeros) */
    ZB_PROBLEM_PAGE_UNREADABLE,       /* pages whose stored bytes cannot be decoded */
    ZB_PROBLEM_READ_ERROR,            /* bytes of an unpaged image that cannot be read */
    ZB_PROBLEM_SEGMENT_UNREADABLE     /* a segment that cannot be read */
};
/* One problem.  The pointers are valid during the callback only. */
typedef struct zb_verify_problem {
    int32_t kind;        /* zb_verify_problem_kind */
    const char *segment; /* the segment it concerns ("" for none; the first page's for pages) */
    const char *text;    /* one line in English, without a line feed; names as they are */
    int64_t first_page;  /* the pages it concerns, first to last; -1 for none */
    int64_t last_page;
} zb_verify_problem;
typedef void (*zb_verify_problem_fn)(void *context, const zb_verify_problem *problem);
/* What one bill of materials says, after its entries were compared. */
typedef struct zb_verify_bill {
    const char *name;        /* "zebbom<n>" */
    int32_t readable;        /* laid out as a bill of materials */
    int32_t signature_valid; /* its signature holds with the key used */
    uint64_t listed;         /* entries, absent ones included */
    uint64_t matching;       /* entries that hold */
} zb_verify_bill;
typedef void (*zb_verify_bill_fn)(void *context, const zb_verify_bill *bill);
/* Called after each piece of the image is read with the bytes read so far;
 * a result other than 0 stops the verification (ZB_VERIFY_INTERRUPTED). */
typedef int (*zb_verify_progress_fn)(void *context, uint64_t done, uint64_t total);

/* Problems are also failures: a signed image verified without a trusted
 * certificate, and an image without signatures. */
#define ZB_VERIFY_OPT_REQUIRE_SIGNATURE 0x1u

/* Settings of one verification; begins with its own size, as the open
 * options do (fields can be added at the end). */
typedef struct zb_verify_options {
    size_t size;                          /* sizeof(zb_verify_options) */
    const char *trusted_certificate_file; /* PEM (null: none) */
    uint32_t flags;                       /* ZB_VERIFY_OPT_* */
    zb_verify_problem_fn problem;         /* each problem (null: none) */
    zb_verify_bill_fn bill;               /* each bill of materials (null: none) */
    zb_verify_progress_fn progress;       /* (null: none) */
    void *context;                        /* handed to the three callbacks */
} zb_verify_options;
#define ZB_VERIFY_OPTIONS_INIT {sizeof(zb_verify_options), NULL, 0, NULL, NULL, NULL, NULL}

/* Verdicts. */
enum zb_verify_verdict {
    ZB_VERIFIED = 0,                    /* everything holds; a signed image's signer is trusted */
    ZB_VERIFIED_SIGNER_NOT_CHECKED = 1, /* everything holds, checked with "cert-sha256" only */
    ZB_NOTHING_TO_VERIFY = 2,           /* no stored digest, no signature: nothing compared */
    ZB_VERIFY_FAILED = 3,               /* at least one problem */
    ZB_VERIFY_INTERRUPTED = 4           /* the progress callback stopped it */
};
/* States of a stored digest. */
#define ZB_DIGEST_NOT_STORED 0
#define ZB_DIGEST_MATCHES 1
#define ZB_DIGEST_DIFFERS 2

/* The outcome; the caller sets size (sizeof(zb_verify_report)), the library
 * fills the rest. */
typedef struct zb_verify_report {
    size_t size;
    int32_t verdict;             /* zb_verify_verdict */
    int32_t is_signed;           /* the image carries signatures or a bill */
    int32_t signer_checked;      /* signatures were checked with a trusted certificate */
    uint64_t problems;           /* problems found */
    uint64_t bytes;              /* the image's bytes, all read */
    uint64_t signatures;         /* signature segments in the image */
    uint64_t signatures_valid;   /* of those, the ones that hold */
    uint64_t bills;              /* bills of materials in the image */
    unsigned char md5[16];       /* of the bytes read */
    unsigned char sha1[20];
    unsigned char sha256[32];
    int32_t md5_state;           /* ZB_DIGEST_* of the stored "md5" */
    int32_t sha1_state;
    int32_t sha256_state;
} zb_verify_report;
#define ZB_VERIFY_REPORT_INIT                                                                      \
    {sizeof(zb_verify_report), 0, 0, 0, 0, 0, 0, 0, 0, {0}, {0}, {0}, 0, 0, 0}

ZEBLIB_EXPORT void zb_verify_options_init(zb_verify_options *options);
/* Verifies the open image (see above): the verdict, with the report filled
 * in; -1 with EINVAL for a null handle or report, or a record whose size is
 * 0 or larger than this library knows; -1 with ENOMEM.  Options may be null
 * (no trusted certificate, no callbacks).  Reads the image with strict
 * pages and a small page cache; the handle's settings are restored after. */
ZEBLIB_EXPORT int zb_verify_image(zb_handle *zb, const zb_verify_options *options,
                                  zb_verify_report *report);
/* A short name of a problem kind ("unsigned", "digest-mismatch", ...) or
 * of a verdict ("verified", "failed", ...); "unknown" for other values. */
ZEBLIB_EXPORT const char *zb_verify_problem_name(int kind);
ZEBLIB_EXPORT const char *zb_verify_verdict_name(int verdict);

/* ---- Configuration, trace, statistics, reporting ---- */
typedef int (*zb_reporter_fn)(const char *fmt, ...);
ZEBLIB_EXPORT void zb_set_reporter(zb_handle *zb, zb_reporter_fn reporter);
/* Messages about the image go to reporter(context, text), formatted (null:
 * the default reporter).  Replaces a reporter set by zb_set_reporter. */
ZEBLIB_EXPORT void zb_set_reporter_with_context(zb_handle *zb, zb_context_reporter_fn reporter,
                                                void *context);
ZEBLIB_EXPORT void zb_print_stats(zb_handle *zb, FILE *out);
ZEBLIB_EXPORT int zb_default_reporter(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
ZEBLIB_EXPORT void zb_print_open_error(const char *text);
ZEBLIB_EXPORT void zb_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
ZEBLIB_EXPORT void zb_fatal(int status, const char *fmt, ...)
    __attribute__((format(printf, 2, 3), noreturn));
ZEBLIB_EXPORT void zb_fatal_open_error(int status, const char *fmt, ...)
    __attribute__((format(printf, 2, 3), noreturn));
ZEBLIB_EXPORT void zb_fatal_plain(int status, const char *fmt, ...)
    __attribute__((format(printf, 2, 3), noreturn));
ZEBLIB_EXPORT char *zb_hex_string(char *out, size_t size, const void *bytes, size_t count,
                                  int flags);
ZEBLIB_EXPORT char *zb_thousands(char *out, int64_t value);
ZEBLIB_EXPORT int zb_has_shell_chars(const char *text);

/* ---- Shared helpers ---- */
ZEBLIB_EXPORT int zb_has_suffix(const char *text, const char *suffix);
ZEBLIB_EXPORT int zb_sha256(const void *data, size_t len, unsigned char out[32]);
ZEBLIB_EXPORT int zb_segment_digest(unsigned char out[32], uint32_t arg, const char *name,
                                    const void *value, size_t vallen);
ZEBLIB_EXPORT int zb_is_encryption_segment(const char *name);
/* 1 for names ending in "/sha256" and for names of bills of materials. */
ZEBLIB_EXPORT int zb_is_signature_segment(const char *name);
/* 1 for the name of a bill of materials: "zebbom" followed by one or more
 * decimal digits and nothing else (no sign, no blank); else 0. */
ZEBLIB_EXPORT int zb_is_bill_of_materials_name(const char *name);

/* ---- Byte stream ---- */
ZEBLIB_EXPORT int64_t zb_seek(zb_handle *zb, int64_t offset, int whence);
ZEBLIB_EXPORT int64_t zb_tell(zb_handle *zb);
ZEBLIB_EXPORT ptrdiff_t zb_read(zb_handle *zb, void *buf, size_t count);
ZEBLIB_EXPORT ptrdiff_t zb_write(zb_handle *zb, const void *buf, size_t count);
ZEBLIB_EXPORT int zb_purge(zb_handle *zb);
ZEBLIB_EXPORT int zb_at_end(zb_handle *zb);

/* ---- Pages ---- */
/* Replaces the page cache of an open image by one of the given number of
 * slots (dirty pages are written back first).  0, or -1 when a page could not
 * be written back or the slots could not be had. */
ZEBLIB_EXPORT int zb_set_cache_pages(zb_handle *zb, int slots);
ZEBLIB_EXPORT int64_t zb_page_number_of(const char *name);
/* For a page hash name "page<n>_md5": n, with "md5" copied into suffix
 * (bounded by size); otherwise -1. */
ZEBLIB_EXPORT int64_t zb_page_hash_number_of(const char *name, char *suffix, size_t size);
/* 1 when a marker is loaded and the sector (image_sectorsize bytes) equals it. */
ZEBLIB_EXPORT int zb_sector_is_bad(zb_handle *zb, const void *sector);
/* 1 when every one of the len bytes is zero (also for len 0). */
ZEBLIB_EXPORT int zb_all_zero(const void *buf, size_t len);
/* The bad-sector marker, one sector long. */
ZEBLIB_EXPORT unsigned char *zb_badflag_buffer(zb_handle *zb);
ZEBLIB_EXPORT uint32_t zb_page_size(zb_handle *zb);
ZEBLIB_EXPORT uint32_t zb_sector_size(zb_handle *zb);
ZEBLIB_EXPORT int zb_change_pagesize(zb_handle *zb, uint32_t size);
ZEBLIB_EXPORT int zb_change_sectorsize(zb_handle *zb, uint32_t size);
ZEBLIB_EXPORT void zb_set_compression(zb_handle *zb, int type, int level);
ZEBLIB_EXPORT int zb_get_compression(zb_handle *zb);

/* Progress of one page write, handed to the page-write callback at each
 * phase: 1 before and 2 after an attempt to compress, 3 before and 4 after
 * the page is stored.  Always called on the thread that uses the handle, in
 * page order. */
typedef struct zb_page_write_info {
    int32_t version; /* 1 */
    zb_handle *handle;
    int32_t phase;
    int64_t pagenum;
    uint32_t bytes_to_write;
    uint32_t bytes_written;
    int32_t compressed;
    int32_t algorithm;
    int32_t level;
} zb_page_write_info;
typedef void (*zb_page_write_callback_fn)(const zb_page_write_info *info);
/* Called at each phase of every page write (null: none). */
ZEBLIB_EXPORT void zb_set_page_write_callback(zb_handle *zb, zb_page_write_callback_fn callback);
/* The same with a context pointer handed to every call; replaces a callback
 * set by zb_set_page_write_callback (null: none). */
typedef void (*zb_page_write_context_fn)(void *context, const zb_page_write_info *info);
ZEBLIB_EXPORT void zb_set_page_write_callback_with_context(zb_handle *zb,
                                                           zb_page_write_context_fn callback,
                                                           void *context);
/* Which page hash segments ("page<n>_md5", "_sha1", "_sha256") are stored
 * with each new page: ZB_PAGEHASH_* bits (0: none).  Returns the previous. */
ZEBLIB_EXPORT uint32_t zb_set_page_hash_flags(zb_handle *zb, uint32_t flags);
/* 1 when the image keeps its bytes as page segments (ZEB files, ZBD
 * directories): its pages can be listed, compressed, signed and encrypted;
 * 0 when the driver reads and writes the bytes itself (raw, split raw, ZBM,
 * EWF); -1 on a null handle. */
ZEBLIB_EXPORT int zb_stores_pages(zb_handle *zb);
/* The same for a driver record (zb_driver_named), before anything is open. */
ZEBLIB_EXPORT int zb_driver_stores_pages(const zb_vnode *v);

/* ---- Parallel pages ---- */
/* A byte range of the image. */
typedef struct zb_range {
    uint64_t offset;
    uint64_t length;
} zb_range;
/* Announces the ranges the caller is about to read, in the order it will
 * read them: the pages they touch are then decoded ahead of the reads on the
 * handle's worker threads.  A later call replaces the list; count 0 drops
 * it.  Reads outside the list are served as usual.  Drivers that read bytes
 * themselves ignore the list.  0, or -1 with errno set. */
ZEBLIB_EXPORT int zb_read_ahead(zb_handle *zb, const zb_range *ranges, size_t count);
/* The number of worker threads that decode, compress and sign pages of this
 * handle: 1 for none (every page coded on the calling thread), 0 for the
 * default (ZEBLIB_THREADS, else the number of online processors; at most
 * 32).  Pending pages are finished first.  0, or -1 (EINVAL) for a count
 * below 0 or above 32. */
ZEBLIB_EXPORT int zb_set_threads(zb_handle *zb, int threads);
/* The number of worker threads the handle uses (1: none). */
ZEBLIB_EXPORT int zb_get_threads(zb_handle *zb);
/* With strict pages on, a read that touches a page whose stored bytes fail
 * to decode fails with EIO (after returning the bytes before that page)
 * instead of reading the page as zeros; pages absent inside the image size
 * still read as zeros.  Off by default.  Returns the previous setting. */
ZEBLIB_EXPORT int zb_set_strict_pages(zb_handle *zb, int on);

#ifdef __cplusplus
}

/* Suffix test on C++ strings. */
#include <string>
inline bool zb_has_suffix(const std::string &text, const std::string &suffix)
{
    return zb_has_suffix(text.c_str(), suffix.c_str()) != 0;
}
#endif

#endif /* ZEBLIB_H */
