#include "verify.h"
#include <cstdio>
int verify_main(int, char **)
{
    fputs("dedovu: verify: not yet\n", stderr);
    return 1;
}
