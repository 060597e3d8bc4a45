// The service's names and parameters: object and model names looked up and
// changed through the knowledge base, and its two matching parameters.

#include <string>

#include "service/SiftTavorin.h"
#include "records/settings.h"

namespace {

// A name as a message shows it: quoted, line ends written as \n and \r, and
// cut after 60 bytes so that the message stays one short line.
std::string quoted(const std::string& name) {
  // The limit counts bytes of the name before escaping, so 60 line ends still print as 120
  // characters, and a multi-byte character can be cut in the middle.
  const size_t kShown = 60;
  std::string out = "'";
  for (size_t i = 0; i < name.size() && i < kShown; ++i) {
    if (name[i] == '\n') out += "\\n";
    else if (name[i] == '\r') out += "\\r";
    else out += name[i];
  }
  // A name of exactly 60 bytes is shown whole without dots; one of 61 shows its first 60 and then
  // the dots.
  if (name.size() > kShown) out += "...";
  return out + "'";
}

std::string noObject(int objectID) { return "no object has ID " + std::to_string(objectID); }

std::string noModel(int objectID, int modelID) {
  return "object " + std::to_string(objectID) + " has no model with ID " + std::to_string(modelID);
}

// Why a database file could not hold the name; empty when it could.
std::string unstorable(const std::string& name) {
  // Line ends are looked for first, so a name that is both too long and broken over lines is
  // refused for the line end.
  if (name.find_first_of("\r\n") != std::string::npos) return "a name cannot hold a line end";
  // The size is in bytes, not letters, and a name of exactly kMaxNameLength passes. An empty name
  // passes both tests.
  if (name.size() > RecordSettings::kMaxNameLength)
    return "a name of " + std::to_string(name.size()) + " bytes is longer than the " +
           std::to_string(RecordSettings::kMaxNameLength) + " a database file holds";
  return std::string();
}

// Positions of the first object (model) carrying the name, or -1.
int objectNamed(KnowledgeBase& kb, const std::string& name) {
  // The comparison is exact, upper and lower case included; if several objects share the name, the
  // one earliest in the list wins.
  for (size_t i = 0; i < kb.objects.size(); ++i)
    if (kb.objects[i]->name == name) return static_cast<int>(i);
  return -1;
}

// Looks only among the models of this one object, so models of different objects may share a name.
int modelNamed(object& o, const std::string& name) {
  for (size_t i = 0; i < o.models.size(); ++i)
    if (o.models[i]->name == name) return static_cast<int>(i);
  return -1;
}

}  // namespace

std::string SiftTavorin::getObjectName(int objectID) {
  const Call call(*this);
  object* o = knowledgeBase.objectExists(objectID);
  if (!o) {
    fail(noObject(objectID));
    return std::string();
  }
  return o->getName();
}

std::string SiftTavorin::getModelName(int objectID, int modelID) {
  const Call call(*this);
  object* o = knowledgeBase.objectExists(objectID);
  // A missing object leaves m null without a call through o, so the single test below covers both
  // failures.
  model* m = o ? o->modelExists(modelID) : nullptr;
  if (!m) {
    // o still tells which of the two IDs was not found.
    fail(o ? noModel(objectID, modelID) : noObject(objectID));
    return std::string();
  }
  return m->getName();
}

int SiftTavorin::getObjectID(std::string name) {
  const Call call(*this);
  const int position = objectNamed(knowledgeBase, name);
  if (position < 0) fail("no object is named " + quoted(name));
  return position;
}

int SiftTavorin::getModelID(int objectID, std::string name) {
  const Call call(*this);
  object* o = knowledgeBase.objectExists(objectID);
  if (!o) {
    fail(noObject(objectID));
    return -1;
  }
  const int position = modelNamed(*o, name);
  if (position < 0) fail("object " + std::to_string(objectID) + " has no model named " + quoted(name));
  return position;
}

// Every check comes before setName, so a refused name leaves the object as it was.
bool SiftTavorin::setObjectName(int objectID, std::string name) {
  const Call call(*this);
  object* o = knowledgeBase.objectExists(objectID);
  if (!o) return fail(noObject(objectID));
  const std::string why = unstorable(name);
  if (!why.empty()) return fail(why);
  // holder is an index into the object list, so the message asks the object found there for its
  // ID.
  const int holder = objectNamed(knowledgeBase, name);
  if (holder >= 0)
    return fail("the name " + quoted(name) + " is taken by object " +
                std::to_string(knowledgeBase.objects[holder]->getID()));
  o->setName(name);
  return true;
}

// Works as setObjectName does, but the name has to be free only within the given object.
bool SiftTavorin::setModelName(int objectID, int modelID, std::string name) {
  const Call call(*this);
  object* o = knowledgeBase.objectExists(objectID);
  if (!o) return fail(noObject(objectID));
  model* m = o->modelExists(modelID);
  if (!m) return fail(noModel(objectID, modelID));
  const std::string why = unstorable(name);
  if (!why.empty()) return fail(why);
  const int holder = modelNamed(*o, name);
  if (holder >= 0)
    return fail("the name " + quoted(name) + " is taken by model " +
                std::to_string(o->models[holder]->getID()) + " of object " +
                std::to_string(objectID));
  m->setName(name);
  return true;
}

// ---------------------------------------------------------------- parameters

double SiftTavorin::getParameter(const char* name) {
  const Call call(*this);
  // The 0.0 returned here could also be a parameter's real value, so only the failure report tells
  // the two apart.
  if (name == nullptr) {
    fail("no parameter name given");
    return 0.0;
  }
  return knowledgeBase.getParameter(name);
}

void SiftTavorin::setParameter(const char* name, double value) {
  const Call call(*this);
  if (name == nullptr) {
    fail("no parameter name given");
    return;
  }
  // Neither the name's spelling nor the value's range is checked here; both go to the knowledge
  // base as given.
  knowledgeBase.setParameter(name, value);
}
