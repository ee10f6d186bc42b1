// fontconfig keeps its configuration and font patterns for the whole process
// and links them with offsets instead of pointers, so the leak checker cannot
// see that they are still reachable. Linked as an object into executables
// that draw text under the sanitizers: a static library member would never
// be pulled in, since the sanitizer runtime has its own weak default.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_options();

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
