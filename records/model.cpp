// The model record: identity, name and its file record.

#include "records/model.h"

#include "records/nameline.h"
#include "records/object.h"

// Keeps a model's identity and writes it as six lines, the last listing its keygroups by ID.
model::model(int id) : id(id), imageCount(0), parentObject(nullptr), name("model_unnamed") {}

int model::getID() { return id; }
std::string model::getName() { return name; }
void model::setName(std::string n) { name = std::move(n); }

void model::writeToFile(std::ofstream& out) {
  out << id << std::endl;
  // A model's ID is unique only within its object, so the parent's ID is needed too; -1 means no
  // parent.
  out << (parentObject ? parentObject->getID() : -1) << std::endl;
  out << imageCount << std::endl;
  out << nameLine(name) << std::endl;
  out << keygroups.size() << std::endl;
  for (keygroup* g : keygroups) out << g->getID() << "\t";
  out << std::endl;
}
