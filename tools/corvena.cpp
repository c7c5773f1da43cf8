// corvena: the command line. Dispatches to the sub-commands.
#include <cstdio>
#include <cstring>

#include "commands.h"

static void usage(FILE* out)
{
  fprintf(out,
          "usage: corvena cut SOURCE [QUERY] [-o OUT] [-v]...\n"
          "       corvena info SOURCE [-v]...\n");
}

int main(int argc, char** argv)
{
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  if (strcmp(argv[1], "cut") == 0)
    return command_cut(argc - 1, argv + 1);
  if (strcmp(argv[1], "info") == 0)
    return command_info(argc - 1, argv + 1);
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    usage(stdout);
    return 0;
  }
  fprintf(stderr, "corvena: unknown command '%s'\n", argv[1]);
  usage(stderr);
  return 2;
}
