#ifndef TAVORIN_RECORDS_NAMELINE_H
#define TAVORIN_RECORDS_NAMELINE_H

#include <algorithm>
#include <string>

// A name occupies one line of the knowledge-base file and is read back as at
// most 2047 characters, so line ends become blanks and longer names are cut
// to keep every saved file readable. Internal to the records.
inline std::string nameLine(const std::string& name) {
  std::string line = name.substr(0, 2047);
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

#endif
