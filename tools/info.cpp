#include "commands.h"

// Placeholder until the command is written.
int command_info(int, char**) { return 1; }
