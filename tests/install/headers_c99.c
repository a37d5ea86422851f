/*
 * headers_c99.c -- zeblib.h as a C99 program sees it: the declarations, the
 * types and the constants are used the way a C caller uses them.
 */
#include <zeblib.h>

int headers_c99_probe(const char *name);

int headers_c99_probe(const char *name)
{
    zb_vnode_info info = {0};
    zb_range range = {0, 512};
    zb_reporter_fn reporter = zb_default_reporter;
    zb_handle *zb = zb_open(name, 0, 0);
    if (!zb)
        return -1;
    zb_set_reporter(zb, reporter);
    int result =
        zb_vstat(zb, &info) == 0 && info.paged ? ZB_COMPRESSION_ZLIB : ZB_ERROR_UNSUPPORTED;
    (void)zb_read_ahead(zb, &range, 1);
    return zb_close(zb) == 0 ? result : -1;
}
