/*
 * zeblib_info.c -- opens a disk image with zeblib and prints its size, its
 * sector and page sizes and its metadata segments, one line each.
 *
 * Build against an installed zeblib with pkg-config:
 *
 *     cc -o zeblib_info zeblib_info.c $(pkg-config --cflags --libs zeblib)
 *     ./zeblib_info disk.zeb
 *
 * or with CMake (find_package(zeblib)), see CMakeLists.txt beside it.
 */
#include <zeblib.h>

#include <ctype.h>
#include <errno.h>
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

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s image\n", argv[0]);
        return 2;
    }
    zb_handle *zb = zb_open(argv[1], O_RDONLY, 0);
    if (!zb) {
        fprintf(stderr, "%s: %s\n", argv[1], strerror(errno));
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
    return zb_close(zb) == 0 ? 0 : 1;
}
