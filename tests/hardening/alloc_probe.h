#ifndef TAVORIN_TESTS_HARDENING_ALLOC_PROBE_H
#define TAVORIN_TESTS_HARDENING_ALLOC_PROBE_H

#include <cstddef>
#include <functional>
#include <string>

// Runs a reader in a forked child in which any single memory request above a
// ceiling ends the child (or, refusing, fails) at once, before the memory is handed out, so a
// reader that believes a hostile header is caught without the machine paying
// for it. Outside the sanitizer builds the child also runs under an address-
// space limit as a second fence.
namespace probe {

struct Outcome {
  bool finished = false;      // the reader returned (no crash, no large request)
  bool result = false;        // what it returned
  bool largeRequest = false;  // it asked for more than the ceiling in one go
  std::size_t largestRequest = 0;
  std::string failure;        // how the child ended otherwise
};

Outcome runWithCeiling(std::size_t ceilingBytes, const std::function<bool()>& reader);

// The same, except that a request above the ceiling fails (malloc returns
// null, so new throws std::bad_alloc) and the reader goes on: how code
// behaves when memory is refused. Only where canRefuse() (not under the
// sanitizers, which own the allocator).
bool canRefuse();
Outcome runRefusing(std::size_t ceilingBytes, const std::function<bool()>& reader);

}  // namespace probe

#endif
