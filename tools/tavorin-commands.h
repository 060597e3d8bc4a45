#ifndef TAVORIN_TOOLS_TAVORIN_COMMANDS_H
#define TAVORIN_TOOLS_TAVORIN_COMMANDS_H

// tavorin's commands: each checks its arguments, decodes its images, opens
// the catalogue as it needs it (reading, changing or not at all), runs one
// catalogue operation and prints the result.

#include "tavorin-cli.h"

class Catalogue;
#include "tavorin-output.h"

namespace tavorin_tool {

// Whether a change was committed: from then on the command succeeds even
// when its result cannot be printed.
struct CommandState {
  bool committed = false;
};

// Runs the command of options (help included); returns the exit status or
// throws ToolError.
int runCommand(Options& options, ResultChannel& results, CommandState& state);

// The catalogue of the command that ran, closed and kept until the process
// ends (it is not taken apart: that frees what it loaded for nothing).
extern Catalogue* endingCatalogue;

}  // namespace tavorin_tool

#endif
