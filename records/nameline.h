#ifndef TAVORIN_RECORDS_NAMELINE_H
#define TAVORIN_RECORDS_NAMELINE_H

// How a name is written as one line of the knowledge-base file.

#include <algorithm>
#include <string>

#include "records/settings.h"

// A name occupies one line of the knowledge-base file and is read back as at
// most kMaxNameLength characters, so line ends become blanks and longer names
// are cut to keep every saved file readable. Internal to the records.
inline std::string nameLine(const std::string& name) {
  std::string line = name.substr(0, RecordSettings::kMaxNameLength);
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

#endif
