#ifndef TAVORIN_CATALOGUE_ERRORS_H
#define TAVORIN_CATALOGUE_ERRORS_H

// What a catalogue operation hands back: its result or an error of a kind
// that every front end maps in its own way (exit status, HTTP status,
// exception class). Nothing throws out of the catalogue's public operations.

#include <string>
#include <utility>

enum class CatalogueErrorKind {
  none,
  usage,       // the request itself is wrong: a bad name, value or argument
  notFound,    // no such object, model, image or database
  conflict,    // a name already taken, an image already known, a non-empty target
  busy,        // another writer held the database past the busy timeout
  damaged,     // the database or an imported file is damaged or not one of ours
  extraction,  // keypoint extraction failed on an image
  io           // the file system or the memory failed
};

// A short lower-case word for the kind ("not found"), for messages and logs.
const char* catalogueErrorKindName(CatalogueErrorKind kind);

struct CatalogueError {
  CatalogueErrorKind kind = CatalogueErrorKind::none;
  std::string message;  // one sentence naming the file, object or value concerned

  CatalogueError() = default;
  CatalogueError(CatalogueErrorKind k, std::string m) : kind(k), message(std::move(m)) {}
  bool failed() const { return kind != CatalogueErrorKind::none; }
};

// A value or an error; `value` is meaningful only when ok().
template <typename T>
struct CatalogueResult {
  T value{};
  CatalogueError error;

  bool ok() const { return !error.failed(); }
};

#endif
