// Placeholder so that the interface library has a source.
extern "C" int corvena_host_placeholder(void) { return 0; }
