/*
 * verify.h -- `dedovu verify`: an image's stored digests, signatures and
 * bills of materials checked against the image.
 */
#ifndef DEDOVU_VERIFY_H
#define DEDOVU_VERIFY_H

/* The command: argv[0] is "verify", the rest its arguments.  0 everything
 * checked holds, 1 something does not, 2 the image cannot be opened (or a
 * usage error). */
int verify_main(int argc, char **argv);

#endif
