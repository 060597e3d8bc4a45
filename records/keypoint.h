#ifndef TAVORIN_RECORDS_KEYPOINT_H
#define TAVORIN_RECORDS_KEYPOINT_H

// The keypoint record (one SIFT feature in its image's and its model's frame)
// and the process-wide keypoint ID counter.

#include <cstddef>
#include <fstream>
#include <vector>

class keygroup;

// One SIFT feature. Image-frame fields describe it in its own source image
// (pixels, sigma in pixels, radians); model-frame fields describe it in the
// frame of the model it belongs to. Every pointer held here is a non-owning
// link; the keypoint owns only its vectors. Stored keypoints belong to the
// knowledge base, test keypoints to the recognition service.
class keypoint {
public:
  int id;
  keygroup* group;
  double modelX;
  double modelY;
  double modelScale;
  double modelOrientation;
  double imageX;
  double imageY;
  double imageScale;
  double imageOrientation;
  int scaleIndex;
  int octave;
  std::vector<double> desc;
  int modelImageIndex;
  std::vector<double> bestSqDists;        // ascending squared distances of the last search
  std::vector<keypoint*> bestMatches;     // parallel to bestSqDists
  keypoint* matchedKeypoint;
  std::vector<keypoint*> matchedBy;       // reverse links of matchedKeypoint
  std::vector<keypoint*> transformMatches;
  std::vector<double> transformErrors;    // parallel to transformMatches
  bool inlier;

  // Takes the next process-wide keypoint ID.
  keypoint();
  // Keeps the given ID; the process-wide counter does not move.
  explicit keypoint(int id);

  int getID();
  // Squared Euclidean distance over exactly 128 descriptor values of each side.
  double sqDist(keypoint& other);
  void print();
  // The keypoint's record of the knowledge-base file.
  void writeToFile(std::ofstream& out);
  // Writes only the descriptor count (no line end) when flag is true.
  void writeToFile(std::ofstream& out, bool flag);

  // Keypoints come by the million: their records share the slabs of a pool
  // instead of taking a heap block each (new and delete work as ever).
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;
};

// The process-wide ID that the next default-constructed keypoint receives.
// The functions below read and move it atomically, so keypoints made on
// several threads at once still get IDs of their own.
extern int keypointID;
int getNewKeypointID();
int getKeypointID();
void setKeypointID(int id);

#endif
