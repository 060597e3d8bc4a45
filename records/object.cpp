#include "records/object.h"

#include <algorithm>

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

object::object(int id) : id(id), name("object_unnamed") {}

int object::getID() { return id; }
std::string object::getName() { return name; }
void object::setName(std::string n) { name = std::move(n); }

model* object::modelExists(int mid) {
  for (model* m : models)
    if (m->id == mid) return m;
  return nullptr;
}

void object::writeToFile(std::ofstream& out) {
  out << id << std::endl;
  out << nameLine(name) << std::endl;
  out << models.size() << std::endl;
  for (model* m : models) out << m->getID() << "\t";
  out << std::endl;
}
