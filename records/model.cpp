#include "records/model.h"

#include <algorithm>

#include "records/object.h"

namespace {
// A name occupies one line of the knowledge-base file and is read back as at
// most 2047 characters, so line ends become blanks and longer names are cut
// to keep every saved file readable.
std::string nameLine(const std::string& name) {
  std::string line = name.substr(0, 2047);
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}
}  // namespace

model::model(int id) : id(id), imageCount(0), parentObject(nullptr), name("model_unnamed") {}

int model::getID() { return id; }
std::string model::getName() { return name; }
void model::setName(std::string n) { name = std::move(n); }

void model::writeToFile(std::ofstream& out) {
  out << id << std::endl;
  out << (parentObject ? parentObject->getID() : -1) << std::endl;
  out << imageCount << std::endl;
  out << nameLine(name) << std::endl;
  out << keygroups.size() << std::endl;
  for (keygroup* g : keygroups) out << g->getID() << "\t";
  out << std::endl;
}
