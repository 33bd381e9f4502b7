// Fontconfig keeps its caches until the process ends (the Qt application of these tests is never
// destroyed); they are the library's, not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
