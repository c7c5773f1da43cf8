// The sub-commands of the corvena command line.
#pragma once

// corvena cut SOURCE [QUERY] [-o OUT] [-v]
int command_cut(int argc, char** argv);
// corvena info SOURCE [-v]
int command_info(int argc, char** argv);
