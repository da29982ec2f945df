// The thread sanitizer judges the engine's own hand-overs. Embree builds its acceleration structures on
// TBB's worker threads, and neither library is instrumented: their own synchronisation is invisible,
// so the allocator and string calls they make look like races among their workers. What such
// libraries do is ignored; every access made by the engine's code is still checked.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
