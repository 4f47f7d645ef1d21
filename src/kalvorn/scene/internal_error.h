// The one exit for inconsistent or unsupported input inside _kalvorn.
#pragma once

namespace kalvorn {

// Writes "An internal error has occured. Please contact Zarnokel support."
// to standard error (no newline) and ends the process with status 1. Safe to
// call from any thread, including inside a parallel loop.
[[noreturn]] void internal_error();

// A function that internal_error() runs once before it exits (the
// coefficient driver removes its unfinished output file with it); nullptr
// clears it. The function must be safe to run from any thread.
void set_internal_error_cleanup(void (*cleanup)());

}  // namespace kalvorn
