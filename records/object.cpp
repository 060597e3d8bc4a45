// The object record: identity, name, model lookup and its file record.

#include "records/object.h"

#include "records/nameline.h"

// Keeps an object's identity, finds its models by ID and writes both as text, the models as IDs
// only.
object::object(int id) : id(id), name("object_unnamed") {}

int object::getID() { return id; }
std::string object::getName() { return name; }
void object::setName(std::string n) { name = std::move(n); }

// Scans in creation order, so the cost grows with the number of models.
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
