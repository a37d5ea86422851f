/*
 * convert.h -- `dedovu convert`: the image bytes and metadata of any image
 * the library opens copied into a new image, with whole-image digests made
 * in the same pass.
 */
#ifndef DEDOVU_CONVERT_H
#define DEDOVU_CONVERT_H

/* The command: argv[0] is "convert", the rest its arguments. */
int convert_main(int argc, char **argv);

#endif
