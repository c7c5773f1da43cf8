// Placeholder until the plug-in is written.
extern "C" int mod_corvena_placeholder(void) { return 0; }
