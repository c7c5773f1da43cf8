// corvena: the command line. Dispatches to the sub-commands.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "corvena_version.h"

// The stream is a parameter because help that was asked for goes to standard output, while the
// same text after a mistake goes to standard error.
static void usage(FILE* out)
{
  fprintf(out,
          "usage: corvena cut SOURCE [QUERY] [-o OUT] [-v]...\n"
          "       corvena info SOURCE [-v]...\n"
          "       corvena --version | --help\n"
          "  cut      write the answer to a request for a stretch of a movie\n"
          "  info     describe a movie's boxes and tracks\n"
          "  'corvena COMMAND --help' describes a command.\n");
}

int main(int argc, char** argv)
{
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  char const* command = argv[1];
  // Dropping one argument leaves the command name as the callee's argv[0], so its own parsing can
  // start at index 1.
  if (strcmp(command, "cut") == 0)
    return command_cut(argc - 1, argv + 1);
  if (strcmp(command, "info") == 0)
    return command_info(argc - 1, argv + 1);
  if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0) {
    usage(stdout);
    return 0;
  }
  if (strcmp(command, "--version") == 0 || strcmp(command, "-v") == 0) {
    printf("corvena %s\n", CORVENA_VERSION);
    return 0;
  }
  // The leading dash only picks the wording; both cases end with status 2.
  if (command[0] == '-')
    fprintf(stderr, "corvena: unknown option '%s'\n", command);
  else
    fprintf(stderr, "corvena: unknown command '%s'\n", command);
  usage(stderr);
  return 2;
}
