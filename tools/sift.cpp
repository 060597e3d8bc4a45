// The sift command: runs the extraction driver on the user's own PGM files.
// Exit status 0 on success (and after --help), 1 when extraction failed.
#include <vector>

#include "extraction/sift-driver.h"

int main(int argc, char** argv) {
  int count = 0;
  std::vector<double> records;
  SiftEngine::Sift* sift = siftdriver(argc, argv, &count, &records);
  if (sift) {
    delete sift;
    return 0;
  }
  return siftdriverShowedHelp() ? 0 : 1;
}
