/*
 * main.cpp -- dedovu: copies disk images between containers, describes
 * them and verifies them.  This file dispatches to the commands; each has
 * its own options, usage and version texts.
 */
#include "common.h"
#include "convert.h"
#include "info.h"
#include "mount.h"
#include "verify.h"

#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] = "usage: dedovu COMMAND [options] ARGUMENTS\n"
                      "commands:\n"
                      "  convert [options] SOURCE DEST   copy an image into a new image (acquire)\n"
                      "  info [options] IMAGE            describe an image and list its segments\n"
                      "  verify [options] IMAGE          check an image's digests and signatures\n"
                      "  mount [options] IMAGE DIR       show an image as a file under DIR\n"
                      "Run 'dedovu COMMAND --help' for the options of a command.\n"
                      "  --help     this text\n"
                      "  --version  the version\n";

struct command {
    const char *name;
    int (*run)(int argc, char **argv);
};

const command commands[] = {
    {"convert", convert_main},
    {"info", info_main},
    {"verify", verify_main},
    {"mount", mount_main},
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "dedovu: no command given\n%s", kUsage);
        return dedovu::kExitUsage;
    }
    const char *word = argv[1];
    if (!strcmp(word, "--help") || !strcmp(word, "-h")) {
        fputs(kUsage, stdout);
        return dedovu::kExitOk;
    }
    if (!strcmp(word, "--version")) {
        fputs(dedovu::version_text().c_str(), stdout);
        return dedovu::kExitOk;
    }
    dedovu::end_promptly_on_interrupt();
    for (const command &c : commands)
        if (!strcmp(word, c.name))
            return c.run(argc - 1, argv + 1);
    fprintf(stderr, "dedovu: unknown command '%s'\n%s", word, kUsage);
    return dedovu::kExitUsage;
}
