/*
 * vnode_ewf.h -- internals of the EWF driver shared between its files and
 * with its tests: how the segment files of an EWF image are found from the
 * name of its first file, and which metadata segments stand for which EWF
 * header values.
 */
#ifndef ZEBLIB_VNODE_EWF_H
#define ZEBLIB_VNODE_EWF_H

#include "handle.h"

#include <libewf.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* A libewf error object, freed when it goes out of scope or is reused. */
struct ewf_error {
    libewf_error_t *e = nullptr;
    ewf_error() = default;
    ewf_error(const ewf_error &) = delete;
    ewf_error &operator=(const ewf_error &) = delete;
    ~ewf_error() { clear(); }
    void clear()
    {
        if (e)
            libewf_error_free(&e);
        e = nullptr;
    }
    libewf_error_t **out()
    {
        clear();
        return &e;
    }
    /* libewf's text of the error ("" when there is none), on one line. */
    std::string text() const;
};

/* The libewf handle of an EWF image opened for reading, or null (another
 * driver's handle, or an EWF image being written). */
libewf_handle_t *ewf_reading_handle(zb_handle *zb);

/* Results of ewf_segment_file_names besides 0. */
enum { EWF_NAMES_NO_EXTENSION = -1, EWF_NAMES_TOO_LONG = -2 };

/* Fills names with the segment files of the image whose first file is
 * filename: filename itself, then the numbered continuation (.X02 to .X99,
 * X the first character of the extension) up to the first missing file, then
 * the lettered continuation (.EAA, .EAB, ... .ZZZ, .AAA) up to the first
 * missing file.  Returns 0, EWF_NAMES_NO_EXTENSION when the file name has no
 * '.', or EWF_NAMES_TOO_LONG when the extension begins beyond index 1020.
 * May throw std::bad_alloc. */
int ewf_segment_file_names(const char *filename, std::vector<std::string> &names);

/* 1 when the file starts with an EWF signature, else 0.  Asked for a name
 * to create (exists 0), 1 for every name ending in ".E01". */
int ewf_identify_file(const char *name, int exists);

/* A metadata segment that an EWF header value stands for.  Dates are held
 * in the segment as "YYYY-MM-DD HH:MM:SS\n" (local time) and in the header
 * as libewf takes and gives them. */
struct ewf_header_name {
    const char *segment;    /* the library's metadata segment */
    const char *identifier; /* libewf's header value identifier */
    bool date;
};
extern const ewf_header_name ewf_header_names[];
extern const size_t ewf_header_name_count;

/* The entry for a segment name, or null. */
const ewf_header_name *ewf_header_for_segment(const char *segment);
/* The entry for a libewf identifier, or null. */
const ewf_header_name *ewf_header_for_identifier(const char *identifier);

/* A segment date "YYYY-MM-DD HH:MM:SS" (a line feed after it allowed) as
 * libewf takes it for writing ("YYYY MM DD HH MM SS"); false when it is not
 * in that form or names no valid time. */
bool ewf_date_for_header(const char *value, size_t len, std::string &out);
/* A date as libewf gives it in ISO 8601 ("YYYY-MM-DDTHH:MM:SS") as the
 * segment holds it, with its line feed; false when not in that form. */
bool ewf_date_for_segment(const std::string &iso, std::string &out);

/* The formats the driver writes: libewf's code for a name, or -1. */
int ewf_format_code(const char *name);
/* The name of a libewf format code (also of those only read), or null. */
const char *ewf_format_name(int code);
/* What a format written by libewf holds besides the bytes, the MD5 and the
 * ASCII header values: EWF_HOLDS_* bits. */
enum : uint32_t {
    EWF_HOLDS_UNICODE = 1, /* header values beyond ASCII */
    EWF_HOLDS_ERRORS = 2,  /* acquiry errors */
    EWF_HOLDS_GUID = 4,    /* the segment file set identifier */
    EWF_HOLDS_SHA1 = 8,
    EWF_HOLDS_DEVICE = 16, /* model and serial number */
};
uint32_t ewf_format_holds(int code);

/* Reads the UTF-8 header value of an identifier into text, without its
 * terminator.  Returns 1 when found, 0 when absent, -1 on failure. */
int ewf_header_value(libewf_handle_t *h, const char *identifier, std::string &text);

#endif
