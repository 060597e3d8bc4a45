// The parameter-name key of the knowledge base's parameter table: its copy
// of the name, hash and equality.

#include "knowledge/CharPtrHash.h"

#include <cstdint>
#include <cstring>

#include "records/settings.h"

namespace {
// The longest name and its terminator.
const size_t kNameBuffer = RecordSettings::kMaxNameLength + 1;
}

CharPtrKey::CharPtrKey(const char* name) : text(new char[kNameBuffer]) {
  size_t n = name ? strnlen(name, kNameBuffer - 1) : 0;
  if (n) std::memcpy(text, name, n);
  text[n] = '\0';
}

CharPtrKey::~CharPtrKey() { delete[] text; }

int hashCharPtrKey(CharPtrKey* key) {
  uint32_t sum = 0;  // unsigned arithmetic gives the 32-bit wrap-around
  for (const char* c = key->text; *c; ++c)
    sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*c)) * 255);
  return static_cast<int32_t>(sum);
}

bool CharPtrKeyEquals(CharPtrKey* a, CharPtrKey* b) { return std::strcmp(a->text, b->text) == 0; }
