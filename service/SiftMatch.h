#ifndef TAVORIN_SERVICE_SIFTMATCH_H
#define TAVORIN_SERVICE_SIFTMATCH_H

// One recognition result: which model of which object, how probable and how
// well fitted, and the similarity transform from the model frame to the test
// image (test x = s*cos(o)*x - s*sin(o)*y + columnTranslation, and so on).
class SiftMatch {
public:
  int objectID;
  int modelID;
  double probOfMatch;
  double error;
  double scale;
  double orientation;        // radians, in [-pi, pi]
  double columnTranslation;  // test-image pixels
  double rowTranslation;

  // Starts defined: no object or model (-1), the identity pose.
  SiftMatch();
  // Eight labelled lines on standard output, each after prefix.
  void print(const char* prefix);
};

#endif
