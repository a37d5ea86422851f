/*
 * main.cpp -- divovarazuz: writes the diskprint (an XML fingerprint) of one
 * disk image, or with -x verifies the image against a stored diskprint.
 * This file holds the option scanner, the usage and version texts and the
 * outer frame of the document.
 */
#include "diskprint.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* The option scanner's state: its own getopt, with the behaviour the tool
 * documents (no reordering, "--anything" ends the options, a lone "-" is an
 * operand). */
struct option_scanner {
    int index = 1;
    const char *arg = "";
    int letter = 0;
    const char *scan = "";

    int next(int argc, char *const argv[], const char *optstring)
    {
        if (*scan == 0) {
            if (index >= argc || argv[index][0] != '-') {
                scan = "";
                return -1;
            }
            if (argv[index][1] == '-') {
                index++;
                scan = "";
                return -1;
            }
            scan = argv[index][1] ? argv[index] + 1 : argv[index];
        }
        letter = static_cast<unsigned char>(*scan++);
        const char *known = letter == ':' ? nullptr : strchr(optstring, letter);
        if (!known) {
            if (letter == '-')
                return -1;
            if (*scan == 0)
                index++;
            printf("illegal option -- %c\n", letter);
            return '?';
        }
        if (known[1] != ':') {
            arg = "";
            if (*scan == 0)
                index++;
            return letter;
        }
        if (*scan != 0) {
            arg = scan;
        } else {
            index++;
            if (index >= argc) {
                scan = "";
                printf("option requires an argument -- %c\n", letter);
                return '?';
            }
            arg = argv[index];
        }
        scan = "";
        index++;
        return letter;
    }
};

[[noreturn]] void usage()
{
    printf("%s version %s\n", PROGRAM_NAME, PROGRAM_VERSION);
    printf("usage: %s [options] infile \n", PROGRAM_NAME);
    printf("   -x XML     =   Verify the diskprint\n");
    printf("   -V         =   Just print the version number and exit.\n");
    printf("   -h         =   Print this help.\n");
    exit(0);
}

} // namespace

int main(int argc, char *argv[])
{
    OpenSSL_add_all_digests();

    option_scanner opts;
    const char *verify_file = nullptr;
    int ch;
    while ((ch = opts.next(argc, argv, "x:h?V")) != -1) {
        switch (ch) {
        case 'V': printf("%s version %s\n", PROGRAM_NAME, PROGRAM_VERSION); exit(0);
        case 'x': verify_file = opts.arg; break;
        default: usage();
        }
    }
    if (argc - opts.index != 1)
        usage();
    const char *image = argv[opts.index];
    if (verify_file)
        verify_diskprint(image, verify_file);

    fputs(kDiskprintsHead, stdout);
    make_diskprint(image);
    fputs(kDiskprintsTail, stdout);
    exit(0);
}
