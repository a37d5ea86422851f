/*
 * mount.cpp -- the stand-in for `dedovu mount` in a build without it.
 */
#include "mount.h"

#include <cstdio>

int mount_main(int, char **)
{
    fputs("dedovu: mount: not available in this build\n", stderr);
    return 2;
}
