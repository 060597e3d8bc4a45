#ifndef TAVORIN_KNOWLEDGE_HOUGH_H
#define TAVORIN_KNOWLEDGE_HOUGH_H

// Internal to the knowledge base (not installed): the pose bins of Hough
// clustering, exposed so that the binning can be checked on its own.

#include "knowledge/HoughHash.h"

class model;

// Every correspondence votes for this many bins: two per dimension.
const int kHoughVotes = 16;

// The bins a correspondence with backward values (bx, by, bs, bo) votes for,
// keyed by the stored model m, in voting order: scale bin (lower, upper),
// then orientation bin (lower, upper), then x bin, then y bin. A scale that
// is zero, negative or not finite gives not-a-number bins, which never equal
// another bin.
void houghVoteBins(double bx, double by, double bs, double bo, ::model* m,
                   HoughKey out[kHoughVotes]);

#endif
