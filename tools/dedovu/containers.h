/*
 * containers.h -- the containers `dedovu convert` writes, what each can
 * hold (the capability table), and the checks of a command line's options
 * against it.  The checks are pure: they look at the request and the
 * table only, so that they are tested as a table of cases.  Whether a
 * container keeps its bytes as pages is the library's to say
 * (zb_driver_stores_pages on the driver the table names).
 */
#ifndef DEDOVU_CONTAINERS_H
#define DEDOVU_CONTAINERS_H

#include <string>

namespace dedovu {

struct container {
    const char *format; /* the word of --format */
    const char *driver; /* the display name of its driver */
    /* Extensions one of which the name must end in, since the library finds
     * the container's files by it (null-terminated; none: any name), and
     * how a message lists them. */
    const char *endings[4] = {};
    const char *endings_text = "";
    bool metadata = false;     /* it stores segments beside the image's bytes */
    bool encryption = false;   /* it can be encrypted under a passphrase */
    bool certificates = false; /* its image key can be sealed for certificates */
    bool signatures = false;   /* it can be signed */
    bool largest_file = false; /* its files have a largest size (--max-file-size) */
    bool page_size = false;    /* it takes a page size */
    bool whole_pages = false;  /* each of its files holds whole pages */
    /* Its name must end in one of the endings exactly as written (the
     * library makes an EWF image only of a name ending in ".E01"). */
    bool endings_exact = false;
    bool ewf = false;  /* an EWF image (--ewf-format) */
};

/* The entry for a --format word, or for a driver's display name; null for
 * none. */
const container *container_named(const std::string &format);
const container *container_of_driver(const char *driver);

/* What a command line asks of the destination. */
struct convert_request {
    std::string dest;           /* as given */
    bool passphrase = false;    /* --passphrase-file */
    bool seal_for = false;      /* --seal-for, once or more */
    bool sign = false;          /* --sign */
    bool cert = false;          /* --cert */
    bool notes = false;         /* --notes */
    bool case_metadata = false; /* --case-number, --examiner, --notes and the like */
    /* The case options given whose values an EWF image has no header
     * value for ("--batch-name and --country"), or "". */
    std::string outside_ewf;
    bool verify = false;        /* --verify */
    bool private_key = false;   /* a private key file for reading it back */
    bool max_file_size = false;
    bool lzma = false;       /* --compress=lzma */
    bool ewf_format = false; /* --ewf-format */
};

/* Options that cannot go together whatever the container: the problem as
 * a usage message, or "". */
std::string request_problem(const convert_request &r);
/* Options the container cannot take: the problem (naming the destination
 * as given), or "". */
std::string container_problem(const container &c, const convert_request &r);

} // namespace dedovu

#endif
