/*
 * mount.h -- `dedovu mount [options] IMAGE MOUNTPOINT`: the image served
 * read-only through FUSE as MOUNTPOINT/image.raw, MOUNTPOINT/info.txt and
 * MOUNTPOINT/segments/NAME.
 */
#ifndef DEDOVU_MOUNT_H
#define DEDOVU_MOUNT_H

/* argv[0] is the command's name; returns the exit status. */
int mount_main(int argc, char **argv);

#endif
