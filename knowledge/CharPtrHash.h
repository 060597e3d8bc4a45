#ifndef TAVORIN_KNOWLEDGE_CHARPTRHASH_H
#define TAVORIN_KNOWLEDGE_CHARPTRHASH_H

// A parameter name: a NUL-terminated copy in a 2048-byte heap buffer. Longer
// names are cut to their first 2047 characters.
class CharPtrKey {
public:
  char* text;
  explicit CharPtrKey(const char* name);
  ~CharPtrKey();
  CharPtrKey(const CharPtrKey&) = delete;
  CharPtrKey& operator=(const CharPtrKey&) = delete;
};

int hashCharPtrKey(CharPtrKey* key);
bool CharPtrKeyEquals(CharPtrKey* a, CharPtrKey* b);

#endif
