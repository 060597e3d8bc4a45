#ifndef TAVORIN_TOOLS_TAVORIN_CLI_H
#define TAVORIN_TOOLS_TAVORIN_CLI_H

// The tavorin command line: options (anywhere on the line), the command and
// its arguments, the help texts, and the errors that end a command.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace tavorin_tool {

// Ends the command with exit status 2 and its message; usage errors add a
// pointer to --help.
struct ToolError {
  std::string message;
  bool usage;
};

[[noreturn]] void usageError(const std::string& message);
[[noreturn]] void failure(const std::string& message);

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

struct Options {
  std::string command;
  std::vector<std::string> args;
  std::string db = "tavorin.db";
  bool json = false;
  bool quiet = false;
  bool keepImages = false;
  bool dropImages = false;
  bool allowDuplicate = false;
  bool help = false;
  int threads = 0;  // extraction threads; 0 for every core
  bool exact = false;  // the extraction's exact path instead of the fast one
  long long maxPixels = 50000000;  // images declaring more are refused before decoding
  long long resizePixels = 0;      // images above this are shrunk to it; 0 for none
  // Options of single commands that take a value, as given.
  std::map<std::string, std::string> values;

  bool has(const std::string& option) const { return values.count(option) != 0; }
  const std::string& value(const std::string& option) const { return values.at(option); }
};

Options parseCommandLine(int argc, char** argv);
// Refuses an option that the command does not take.
void checkCommandOptions(const Options& options);
// Refuses fewer than `least` or more than `most` arguments.
void expectArgs(const Options& options, size_t least, size_t most);

// The help text of the tool (topic empty) or of a command; false for an
// unknown command.
bool helpText(const std::string& topic, std::string& text);

}  // namespace tavorin_tool

#endif
