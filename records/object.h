#ifndef TAVORIN_RECORDS_OBJECT_H
#define TAVORIN_RECORDS_OBJECT_H

// The object record: a named thing the system recognises.

#include <fstream>
#include <string>
#include <vector>

#include "records/model.h"

// A named thing the system can recognise, with its models in creation order.
class object {
public:
  int id;
  std::vector<model*> models;   // non-owning
  std::string name;

  explicit object(int id);
  int getID();
  std::string getName();
  void setName(std::string name);
  // First model with the ID, or null.
  model* modelExists(int id);
  void writeToFile(std::ofstream& out);
};

#endif
