// Learns each object image as a new object, finds the objects in a scene,
// saves the state to a database file and finds them again after loading it
// into a fresh service.
//
//   recognise SCENE.pgm OBJECT.pgm...
//
// Images are plain ("P2") PGM files, which the library reads itself; a
// program with images in memory hands ImageBuffers to the same methods.

#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "service/SiftTavorin.h"

namespace {

// The object's name: the file name without folder and extension.
std::string stem(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  return name.substr(0, name.find_last_of('.'));
}

void printMatches(SiftTavorin& service, const std::vector<SiftMatch*>& matches) {
  for (const SiftMatch* m : matches) {
    std::printf("  %-10s model %d  probability %.4f  fit error %.3f  scale %.3f  "
                "orientation %.3f rad  translation (%.1f, %.1f)\n",
                service.getObjectName(m->objectID).c_str(), m->modelID, m->probOfMatch,
                m->error, m->scale, m->orientation, m->columnTranslation, m->rowTranslation);
  }
}

// Sends std::cout into a buffer for as long as it lives.
class CoutCapture {
public:
  CoutCapture() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(saved_); }

private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

// Recognition results are the caller's to delete.
void deleteAll(std::vector<SiftMatch*>& matches) {
  for (SiftMatch* m : matches) delete m;
  matches.clear();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SCENE.pgm OBJECT.pgm...\n", argv[0]);
    return 2;
  }
  const std::string scene = argv[1];
  const std::string database = "recognise-example.db";

  // The library writes progress text to std::cout; keep it out of our output.
  CoutCapture quiet;

  SiftTavorin service;
  for (int i = 2; i < argc; ++i) {
    unsigned imageID = 0;
    int objectID = service.train_addNewObject(std::string(argv[i]), imageID);
    if (objectID < 0) {
      std::fprintf(stderr, "cannot learn %s\n", argv[i]);
      return 2;
    }
    service.setObjectName(objectID, stem(argv[i]));
    std::printf("learned %s as object %d\n", argv[i], objectID);
  }

  std::vector<SiftMatch*> matches;
  service.findAllObjectsInImage(scene, matches);
  std::printf("%zu match(es) in %s, best first:\n", matches.size(), scene.c_str());
  printMatches(service, matches);
  const size_t found = matches.size();
  deleteAll(matches);

  // The whole state in one file (false: without the training images).
  if (!service.saveToFile(database.c_str(), false)) {
    std::fprintf(stderr, "cannot save %s\n", database.c_str());
    return 2;
  }
  SiftTavorin reloaded;
  if (!reloaded.loadFile(database.c_str())) {
    std::fprintf(stderr, "cannot load %s\n", database.c_str());
    return 2;
  }
  reloaded.findAllObjectsInImage(scene, matches);
  std::printf("after saving and loading %s: %zu match(es)\n", database.c_str(), matches.size());
  printMatches(reloaded, matches);
  const bool same = matches.size() == found;
  deleteAll(matches);

  std::remove(database.c_str());
  return found > 0 && same ? 0 : 1;
}
