// tavorin: the command-line front end of the catalogue. Parses the command
// line, runs the command, and turns every failure into exit status 2 with
// one message; standard output carries only the result.

#include <exception>
#include <iostream>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "extraction/sift.h"
#include "tavorin-cli.h"
#include "tavorin-commands.h"
#include "tavorin-output.h"

using tavorin_tool::CommandState;
using tavorin_tool::Options;
using tavorin_tool::ResultChannel;
using tavorin_tool::ToolError;
using tavorin_tool::note;

namespace {

// A command makes its records by the million, on several threads (the load
// of a catalogue decodes on all of them). Without a pad the allocator grows
// each thread's heap a page at a time, one system call each, and those calls
// take the process's memory-map lock in turn with every page fault of the
// other threads: a 500k-keypoint load then decodes no faster on four threads
// than on one and a half. With a pad as large as such a heap (64 MiB) a heap
// is made whole at once; the room is address space until it is used, and the
// command ends before any retained top matters. Not for the service, which
// lives on and would keep up to a pad of freed pages per heap.
void padHeaps() {
#if defined(__GLIBC__) && defined(M_TOP_PAD)
  const int kTopPad = 64 << 20;
  mallopt(M_TOP_PAD, kTopPad);
#endif
}

int run(int argc, char** argv, ResultChannel& results, CommandState& state) {
  Options options;
  try {
    options = tavorin_tool::parseCommandLine(argc, argv);
  } catch (const ToolError&) {
    results.open(false);
    throw;
  }
  results.open(options.quiet);
  if (options.command != "serve") padHeaps();
  if (options.exact) SiftEngine::setExactArithmetic(true);
  return tavorin_tool::runCommand(options, results, state);
}

}  // namespace

int main(int argc, char** argv) {
  ResultChannel results;
  CommandState state;
  int status = 2;
  try {
    status = run(argc, argv, results, state);
  } catch (const ToolError& e) {
    note() << "tavorin: " << e.message << std::endl;
    if (e.usage) std::cerr << "Try 'tavorin --help'." << std::endl;
    // A failed command prints no partial result.
    results.discard();
    status = 2;
  } catch (const std::exception& e) {
    note() << "tavorin: " << e.what() << std::endl;
    results.discard();
    status = 2;
  }
  // A committed change stands: a result that cannot be shown is no failure of it.
  if (state.committed && status == 2) {
    note() << "tavorin: the change was saved, but its result could not be shown" << std::endl;
    status = 0;
  }
  if (!results.flush()) {
    std::cerr << "tavorin: cannot write to standard output" << (state.committed ? " (the change was saved)" : "")
              << std::endl;
    if (status == 0 && !state.committed) status = 2;
  }
  return status;
}
