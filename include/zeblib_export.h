/*
 * zeblib_export.h -- the mark of the library's public interface.
 *
 * The library is compiled with hidden symbol visibility, so libzeblib.so
 * exports only what carries ZEBLIB_EXPORT: the functions declared in the
 * public headers.  For a program that uses the library the mark changes
 * nothing.  The header is valid C (C99) and C++.
 */
#ifndef ZEBLIB_EXPORT_H
#define ZEBLIB_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define ZEBLIB_EXPORT __attribute__((visibility("default")))
#else
#define ZEBLIB_EXPORT
#endif

#endif /* ZEBLIB_EXPORT_H */
