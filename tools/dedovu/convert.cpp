#include "convert.h"
#include <cstdio>
int convert_main(int, char **)
{
    fputs("dedovu: convert: not yet\n", stderr);
    return 1;
}
