/*
 * vnode_ewf.h -- internals of the EWF driver shared with its tests: how the
 * segment files of an EWF image are found from the name of its first file.
 */
#ifndef ZEBLIB_VNODE_EWF_H
#define ZEBLIB_VNODE_EWF_H

#include <string>
#include <vector>

/* Results of ewf_segment_file_names besides 0. */
enum { EWF_NAMES_NO_EXTENSION = -1, EWF_NAMES_TOO_LONG = -2 };

/* Fills names with the segment files of the image whose first file is
 * filename: filename itself, then the numbered continuation (.X02 to .X99,
 * X the first character of the extension) up to the first missing file, then
 * the lettered continuation (.EAA, .EAB, ... .ZZZ, .AAA) up to the first
 * missing file.  Returns 0, EWF_NAMES_NO_EXTENSION when the file name has no
 * '.', or EWF_NAMES_TOO_LONG when the extension begins beyond index 1020.
 * May throw std::bad_alloc. */
int ewf_segment_file_names(const char *filename, std::vector<std::string> &names);

/* 1 when the file starts with an EWF signature, else 0. */
int ewf_identify_file(const char *name, int exists);

#endif
