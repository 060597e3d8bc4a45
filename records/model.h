#ifndef TAVORIN_RECORDS_MODEL_H
#define TAVORIN_RECORDS_MODEL_H

// The model record: one view of an object.

#include <fstream>
#include <string>
#include <vector>

#include "records/keygroup.h"

class object;

// One view of an object: keygroups in one common model frame. Links are
// non-owning; the knowledge base owns every model and keygroup.
class model {
public:
  int id;            // unique within its object
  int imageCount;    // training images learned into the model
  std::vector<keygroup*> keygroups;
  object* parentObject;
  std::string name;

  explicit model(int id);
  int getID();
  std::string getName();
  void setName(std::string name);
  void writeToFile(std::ofstream& out);
};

#endif
