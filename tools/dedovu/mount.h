/*
 * mount.h -- `dedovu mount`: an image shown as a file in a directory.  The
 * command lives in mount.cpp; a build without it has a stand-in that says
 * so.
 */
#ifndef DEDOVU_MOUNT_H
#define DEDOVU_MOUNT_H

/* The command: argv[0] is "mount", the rest its arguments.  The exit
 * status. */
int mount_main(int argc, char **argv);

#endif
