/*
 * zeblib_info.c -- opens a disk image with zeblib and prints its size, its
 * sector and page sizes and its metadata segments, one line each.  With
 * --salvage it opens what a damaged image still holds and then prints what
 * was left out, one "lost:" line each.
 *
 * Build against an installed zeblib with pkg-config:
 *
 *     cc -o zeblib_info zeblib_info.c $(pkg-config --cflags --libs zeblib)
 *     ./zeblib_info disk.zeb
 *     ./zeblib_info --salvage torn.zeb
 *
 * or with CMake (find_package(zeblib)), see CMakeLists.txt beside it.
 */
#include <zeblib.h>

#include <ctype.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Pages, page hashes and the records of encryption and signatures are the
 * image's machinery, not its metadata. */
static int is_metadata(const char *name)
{
    char suffix[16];
    return name[0] != 0 && zb_page_number_of(name) < 0 &&
           zb_page_hash_number_of(name, suffix, sizeof suffix) < 0 &&
           !zb_is_signature_segment(name) && !zb_is_encryption_segment(name);
}

static int is_text(const unsigned char *value, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (!isprint(value[i]) && value[i] != '\n' && value[i] != '\t')
            return 0;
    return 1;
}

/* "name: value": digests as base16, quads as numbers, text as text without
 * its final line break, anything else as its length. */
static void print_segment(zb_handle *zb, const char *name)
{
    size_t len = 0;
    uint32_t arg = 0;
    if (zb_get_seg(zb, name, &arg, NULL, &len) != 0)
        return;
    unsigned char *value = malloc(len + 1);
    if (!value)
        return;
    if (zb_get_seg(zb, name, &arg, value, &len) == 0) {
        uint64_t quad = 0;
        if (zb_is_quad_segment(name) && zb_get_quad(zb, name, &quad) == 0) {
            printf("%s: %" PRIu64 "\n", name, quad);
        } else if (zb_is_hex_segment(name)) {
            char hex[2 * 64 + 4];
            printf("%s: %s\n", name, zb_hex_string(hex, sizeof hex, value, len, 0));
        } else if (len == 0) {
            printf("%s: (arg %" PRIu32 ")\n", name, arg);
        } else if (is_text(value, len)) {
            while (len > 0 && value[len - 1] == '\n')
                len--;
            printf("%s: %.*s\n", name, (int)len, (const char *)value);
        } else {
            printf("%s: %zu bytes\n", name, len);
        }
    }
    free(value);
}

/* The library's own report of each loss goes to standard error at open;
 * this program prints the record instead. */
static void ignore(void *context, const char *message)
{
    (void)context;
    (void)message;
}

int main(int argc, char **argv)
{
    const int salvage = argc == 3 && strcmp(argv[1], "--salvage") == 0;
    if (argc != 2 && !salvage) {
        fprintf(stderr, "usage: %s [--salvage] image\n", argv[0]);
        return 2;
    }
    const char *image = argv[argc - 1];
    zb_open_options options = ZB_OPEN_OPTIONS_INIT;
    options.flags = salvage ? ZB_OPEN_OPT_SALVAGE : 0;
    options.reporter = salvage ? ignore : NULL;
    zb_handle *zb = zb_open_with_options(image, O_RDONLY, 0, &options);
    if (!zb) {
        /* The library says why: the segment and byte of a damaged file, or
         * the system's text. */
        fprintf(stderr, "%s: %s\n", image, zb_get_last_open_error());
        return 1;
    }
    printf("size: %" PRId64 "\n", zb_get_imagesize(zb));
    printf("sector size: %" PRIu32 "\n", zb_sector_size(zb));
    printf("page size: %" PRIu32 "\n", zb_page_size(zb));

    char name[64];
    size_t len;
    uint32_t arg;
    zb_rewind_seg(zb);
    for (;;) {
        len = 0;
        /* -1 after the last segment; a damaged file ends the list too. */
        if (zb_get_next_seg(zb, name, sizeof name, &arg, NULL, &len) != 0)
            break;
        if (is_metadata(name))
            print_segment(zb, name);
    }
    const zb_salvage_entry *lost = NULL;
    size_t count = 0;
    zb_get_salvage_record(zb, &lost, &count);
    for (size_t i = 0; i < count; i++)
        printf("lost: %s\n", lost[i].message);
    return zb_close(zb) == 0 ? 0 : 1;
}
