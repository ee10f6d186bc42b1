// fontconfig keeps its configuration and font patterns for the whole process
// and links them with offsets instead of pointers, so the leak checker cannot
// see that they are still reachable. Pango's font maps hold them the same way.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
