#ifndef TAVORIN_KNOWLEDGE_HOUGHHASH_H
#define TAVORIN_KNOWLEDGE_HOUGHHASH_H

// The pose-bin key of the Hough accumulator.

class model;

// One pose bin of the Hough accumulator: the stored model voted for and the
// lower edges of the bin in each dimension (compared exactly).
class HoughKey {
public:
  ::model* model;
  double xBin;
  double yBin;
  double scaleBin;        // a power of two
  double orientationBin;  // radians
};

int hashHoughKey(HoughKey* key);
bool HoughKeyEquals(HoughKey* a, HoughKey* b);

#endif
