// x265 3.5 keeps memory of every encoder it opens: the sample adaptive offset buffers of its
// frame filters when the offsets are off, one parameter copy of x265_encoder_open, and the
// copies x265_copy_params makes of the pool string. Only those are passed over; the
// encoder itself (operator new in x265_encoder_open) is not, so a missing x265_encoder_close
// is still reported. The parameter copy's stack ends at x265_malloc under the fast unwinder,
// as libx265 keeps no frame pointers.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:x265::FrameFilter::init\n"
           "leak:x265::SAO::create\n"
           "leak:x265_copy_params\n"
           "leak:x265::x265_malloc\n";
}
