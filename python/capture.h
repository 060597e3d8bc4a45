#ifndef TAVORIN_PYTHON_CAPTURE_H
#define TAVORIN_PYTHON_CAPTURE_H

// The library's progress and diagnostic text (written to std::cout and
// std::cerr from whatever thread runs it) kept for the Python program
// instead of printed: tavorin.messages() hands it over, tavorin.verbose(True)
// prints it as well, each stream to where it went before.
//
// Installed once, when the module loads: the streams' buffers are replaced
// for the rest of the process by buffers that take every write under one
// mutex (the library writes from the threads of concurrent calls, which
// hold no Python lock). Swapping buffers per call instead would race between
// threads and lose or misdirect text. Python's own sys.stdout is untouched.

#include <shared_mutex>
#include <string>
#include <vector>

namespace tavorin_python {

// Replaces the buffers of std::cout, std::cerr and std::clog (once; later
// calls do nothing). The old buffers stay the destinations of verbose output.
void installCapture();

// Whether captured text is also printed; returns the setting before.
bool setVerbose(bool on);
bool verbose();

// The lines captured since the last call (without their line ends; text
// still waiting for its line end counts as a line), oldest first, and forgets
// them. Only the most recent kMaxKeptBytes are kept; a line saying how many
// were dropped stands first when any were.
std::vector<std::string> takeMessages();

const size_t kMaxKeptBytes = size_t(1) << 20;

// The library's text database operations (export and import) swap the
// streams' buffers, process-wide, while they run: a thread writing to a
// stream meanwhile would write into a buffer that another thread owns and
// destroys. The module holds this lock exclusively around them and shared
// around every other call into the library (never with the GIL held).
std::shared_mutex& streamSwapLock();

}  // namespace tavorin_python

#endif
