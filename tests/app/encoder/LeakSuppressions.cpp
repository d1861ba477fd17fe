// x265 3.5 loses about 4 KB inside every encoder opened with a frame rate set (its frame
// filters), whatever the caller does; the leak checker is told to look past it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}
