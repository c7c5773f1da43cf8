#include "commands.h"

// Placeholder until the command is written.
int command_cut(int, char**) { return 1; }
