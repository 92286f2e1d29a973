// Linked into every program of a ThreadSanitizer build: stop at the first report, so that a race
// fails the test that provoked it, also in a process that ends through _exit (where the usual
// report at exit never runs) or inside the sandbox (whose environment is cleared).
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }
