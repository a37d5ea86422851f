/*
 * hermetic_run.cpp -- `zeblib_hermetic_run PROGRAM [ARG...]`: runs a test
 * program that is not a GoogleTest suite (a script, a command) with every
 * ZEBLIB_* variable removed from its environment, as the suites' own main
 * does for them.  CTest registers such tests through zeblib_test_command.
 */
#include "support/environment.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: zeblib_hermetic_run PROGRAM [ARG...]\n");
        return 2;
    }
    zt::clear_library_environment();
    execvp(argv[1], argv + 1);
    fprintf(stderr, "zeblib_hermetic_run: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
